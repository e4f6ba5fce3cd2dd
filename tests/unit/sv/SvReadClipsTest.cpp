#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "../../support/TestUtil.h"
#include "../readdata/BamTestUtil.h"
#include "../readdata/ReadTestUtil.h"
#include "algo/sv/SvCaller.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/OutputHeader.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

namespace {

std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

std::string revcomp(const std::string& s) { return seq_reverse_complement_acgt(s); }

// Reads of one contig c1 (5000 bases) in a sorted, indexed BAM; the window
// is [1000, 1200).
struct ClipFixture {
    testutil::TempDir dir{"svclips"};
    std::mt19937 rng{17};
    std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:5000\n@RG\tID:g\tSM:s\n";
    std::map<std::string, std::string> seqs;  // bases as sequenced, per read
    std::unique_ptr<BAMHandle> input;
    std::vector<BAMHandle*> inputs;
    std::unique_ptr<ReadCache> cache;
    SvContigTable contigs;
    LongReadSV::Param param;

    // A record holding bases [from, to) of the read as sequenced (stored
    // reverse-complemented on the reverse strand).
    void record(const std::string& name, int flag, int pos0, const std::string& cigar, int from, int to,
                const std::string& extra = "") {
        std::string s = seqs[name].substr(size_t(from), size_t(to - from));
        if (flag & 16) s = revcomp(s);
        sam += name + "\t" + std::to_string(flag) + "\tc1\t" + std::to_string(pos0 + 1) + "\t60\t" + cigar +
               "\t*\t0\t0\t" + s + "\t*\tRG:Z:g" + extra + "\n";
    }
    void open() {
        // samtools sorts the records.
        const std::string raw = dir.file("raw.bam"), bam = dir.file("in.bam");
        bamtest::samToBam(sam, raw, false);
        ASSERT_EQ(system(("samtools sort -o '" + bam + "' '" + raw + "' 2>/dev/null && samtools index '" + bam + "'")
                             .c_str()),
                  0);
        input = openBamFile(bam.c_str(), nullptr, 1);
        inputs = {input.get()};
        cache = std::make_unique<ReadCache>(inputs);
        cache->setContig("c1");
        cache->advance(0, 5000);
        param.min_map_qual = 20;
    }
    // The windows of [1000, 1200) without support check; clips receives the
    // ends per read.
    std::vector<AlignedClip> cut(SvCaller::Engine& engine, std::map<std::string, ReadSvClip>& clips) {
        std::list<Read*> reads;
        std::vector<AlignedClip> out;
        engine.getReadClips(cache.get(), 1000, 1200, false, {}, 1000, 1200, reads, clips, out);
        return out;
    }
};

}  // namespace

TEST(SvReadClips, WindowsOfReadsThroughTheWindow) {
    ClipFixture f;
    for (const char* n : {"span", "rev", "soft", "split", "hard", "nonsupp_head", "nonsupp_tail"})
        f.seqs[n] = randomBases(f.rng, 700);
    f.record("span", 0, 900, "400M", 0, 400);
    f.record("rev", 16, 900, "400M", 0, 400);
    // Starts 20 bases into the window behind 30 soft-clipped bases.
    f.record("soft", 0, 1020, "30S300M", 0, 330);
    // Head on the primary, tail on a supplementary record.
    f.record("split", 0, 800, "300M200S", 0, 500, "\tSA:Z:c1,1151,+,300H200M,60,0;");
    f.record("split", 0x800, 1150, "300H200M", 300, 500, "\tSA:Z:c1,801,+,300M200S,60,0;");
    // Head and tail on hard-clipped supplementary records; the primary,
    // elsewhere, holds all bases.
    f.record("hard", 0x800, 800, "300M300H", 0, 300, "\tSA:Z:c1,3001,+,400S200M,60,0;");
    f.record("hard", 0x800, 1150, "400H200M", 400, 600, "\tSA:Z:c1,3001,+,400S200M,60,0;");
    f.record("hard", 0, 3000, "400S200M", 0, 600, "\tSA:Z:c1,801,+,300M300H,60,0;");
    f.record("nonsupp_head", 0, 1020, "30S300M", 0, 330);
    f.record("nonsupp_tail", 0, 900, "280M", 0, 280);
    f.open();
    SvCaller caller(f.param, nullptr, f.contigs);
    SvCaller::Engine engine(caller, f.cache.get());
    std::list<Read*> reads;
    std::map<std::string, ReadSvClip> clips;
    std::vector<AlignedClip> out;
    const std::map<std::string, int> supporting = {{"span", 1}, {"rev", 1}, {"soft", 1}, {"split", 1}, {"hard", 1}};
    engine.getReadClips(f.cache.get(), 1000, 1200, true, supporting, 1010, 1190, reads, clips, out);

    std::map<std::string, std::string> want = {{"span", f.seqs["span"].substr(100, 200)},
                                               {"rev", f.seqs["rev"].substr(100, 200)},
                                               {"soft", f.seqs["soft"].substr(30, 180)},
                                               {"split", f.seqs["split"].substr(200, 150)},
                                               {"hard", f.seqs["hard"].substr(200, 250)}};
    std::map<std::string, std::string> got;
    for (AlignedClip& c : out) {
        const auto s = c.getSeq();
        got[c.rc.read->qname] = std::string(s.first, size_t(s.second));
        EXPECT_TRUE(c.two_sided);
    }
    for (const auto& [name, bases] : want) {
        // Reads on the reverse strand give their stored bases: compare in
        // stored orientation.
        const std::string stored = name == "rev" ? revcomp(f.seqs[name].substr(0, 400)).substr(100, 200) : bases;
        EXPECT_EQ(got[name], stored) << name;
    }
    EXPECT_EQ(got.size(), want.size());
    // The primary record was fetched for "hard": both ends moved there.
    EXPECT_EQ(engine.ownedReads(), 1u);
    EXPECT_LT(clips["hard"].bnds[0].idx, 0);
    EXPECT_LT(clips["hard"].bnds[1].idx, 0);
    EXPECT_EQ(clips["hard"].bnds[0].read, clips["hard"].bnds[1].read);
    // Non-supporting reads lose their unstable ends.
    EXPECT_FALSE(clips["nonsupp_head"].bnds[0].read);
    EXPECT_TRUE(clips["nonsupp_head"].bnds[1].read);
    EXPECT_TRUE(clips["nonsupp_tail"].bnds[0].read);
    EXPECT_FALSE(clips["nonsupp_tail"].bnds[1].read);
    // Without the support check both keep them.
    clips.clear();
    EXPECT_EQ(f.cut(engine, clips).size(), want.size() + 2);
    EXPECT_TRUE(clips["nonsupp_head"].bnds[0].read);
}

TEST(SvReadClips, DebugText) {
    ClipFixture f;
    for (const char* n : {"span", "split", "nonsupp_head"}) f.seqs[n] = randomBases(f.rng, 500);
    f.record("split", 0, 800, "300M200S", 0, 500, "\tSA:Z:c1,1151,+,300H200M,60,0;");
    f.record("span", 0, 900, "400M", 0, 400);
    f.record("nonsupp_head", 0, 1020, "30S300M", 0, 330);
    f.record("split", 0x800, 1150, "300H200M", 300, 500, "\tSA:Z:c1,801,+,300M200S,60,0;");
    f.open();
    f.param.debug = 10;
    SvCaller caller(f.param, nullptr, f.contigs);
    SvCaller::Engine engine(caller, f.cache.get());
    std::list<Read*> reads;
    std::map<std::string, ReadSvClip> clips;
    std::vector<AlignedClip> out;
    testing::internal::CaptureStderr();
    engine.getReadClips(f.cache.get(), 1000, 1200, true, {{"span", 1}, {"split", 1}}, 1010, 1190, reads, clips,
                        out);
    const std::string text = testing::internal::GetCapturedStderr();
    ASSERT_EQ(out.size(), 2u);
    const std::string spanClip = "R1span+400/400(P1000/O100/A100)<===>R1span+400/400(P1200/O300/A300) dist=200";
    const std::string none = "R-1NULL0/0(P0/O0/A0)";
    const std::string splitHead = "R0split+500/500(P1000/O200/A200)";
    const std::string splitTail = "R3split+200/500(P1200/O50/A350)";
    // Ends per record, joined by name, the tail moved onto the record
    // holding both ends, then the windows.
    for (const std::string& line : {
             std::string("R1 span 900-1300, clip loc 1000-1200, off 100-300 softclip (0,0) hardclip(0,0)\n"),
             std::string("Skip unstable head for non-supporting read nonsupp_head\n"),
             std::string("org read clips : mem="),
             "R1 " + spanClip,
             "Combine " + none + "<===>" + splitTail + " and " + splitHead + "<===>" + none + "\n",
             "replace(f,t) combined clip " + splitHead + "<===>" + splitTail + " dist=150\n",
             "Adjust reads in clip " + splitHead + "<===>" + splitTail + " dist=150",
             "adjusted to " + splitHead + "<===>R0split+500/500(P1200/O350/A350) dist=150",
             std::string("combined read clips : mem="),
             std::string("Solid read clips : mem="),
             "span len=400 Off:100-300 dist 200 supporting\n fetched=f seq=" + f.seqs["span"].substr(100, 200) + "\n",
             "split len=500 Off:200-350 dist 150 supporting\n fetched=f seq=" + f.seqs["split"].substr(200, 150) +
                 "\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
    // The stages in order.
    EXPECT_LT(text.find("org read clips"), text.find("Combine "));
    EXPECT_LT(text.find("Combine "), text.find("combined read clips"));
    EXPECT_LT(text.find("combined read clips"), text.find("Solid read clips"));
}

TEST(SvReadClips, LongestWindowAndHardClippedPrimary) {
    ClipFixture f;
    f.seqs["span"] = randomBases(f.rng, 400);
    f.seqs["clipped"] = randomBases(f.rng, 600);
    f.record("span", 0, 900, "400M", 0, 400);
    // The primary record is hard-clipped too: the window's bases are not
    // stored anywhere, so no window.
    f.record("clipped", 0x800, 800, "300M300H", 0, 300, "\tSA:Z:c1,3001,+,400H200M,60,0;");
    f.record("clipped", 0x800, 1150, "400H200M", 400, 600, "\tSA:Z:c1,3001,+,400H200M,60,0;");
    f.record("clipped", 0, 3000, "400H200M", 400, 600, "\tSA:Z:c1,801,+,300M300H,60,0;");
    f.open();
    for (int maxLen : {200, 199}) {
        f.param.max_clip_len = maxLen;
        SvCaller caller(f.param, nullptr, f.contigs);
        SvCaller::Engine engine(caller, f.cache.get());
        std::map<std::string, ReadSvClip> clips;
        EXPECT_EQ(f.cut(engine, clips).size(), maxLen == 200 ? 1u : 0u);
        EXPECT_EQ(engine.ownedReads(), 1u);
    }
}

TEST(SvReadClips, EndsAgainstTheStrandGiveAReversedWindow) {
    ClipFixture f;
    f.seqs["dup"] = randomBases(f.rng, 600);
    // The read's first half lies right of its second half on the reference:
    // the tail (offset 50 in the read) comes before the head (offset 500).
    f.record("dup", 0, 1150, "300M300S", 0, 600, "\tSA:Z:c1,801,+,300H300M,60,0;");
    f.record("dup", 0x800, 800, "300H300M", 300, 600, "\tSA:Z:c1,1151,+,300M300S,60,0;");
    f.open();
    SvCaller caller(f.param, nullptr, f.contigs);
    SvCaller::Engine engine(caller, f.cache.get());
    std::map<std::string, ReadSvClip> clips;
    std::vector<AlignedClip> out = f.cut(engine, clips);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].reversed);
    EXPECT_EQ(out[0].rc.soff, 51);
    EXPECT_EQ(out[0].rc.eoff, 501);
    const auto s = out[0].getSeq();
    EXPECT_EQ(std::string(s.first, size_t(s.second)), revcomp(f.seqs["dup"].substr(51, 450)));
}

namespace {

// A read of 600 random bases seen at the window start only, 100 bases in,
// and an engine without reads.
struct OneEdgeRead {
    std::mt19937 rng;
    std::string seq;
    std::unique_ptr<BAMRead> read;
    SvContigTable contigs;
    LongReadSV::Param param;
    SvCaller caller{param, nullptr, contigs};
    SvCaller::Engine engine{caller, nullptr};
    std::map<std::string, ReadSvClip> clips;
    explicit OneEdgeRead(unsigned seed) : rng(seed), seq(randomBases(rng, 600)) {
        read = readtest::makeRead(readtest::RecordSpec("d", 0, 0, 1000, "600M", -1, -1, 0, seq));
        ClipBnd& b = clips["d"].bnds[0];
        b.read = read.get();
        b.off = 100;
        b.abs_off = 100;
        b.idx = 0;
    }
};

}  // namespace

TEST(SvReadClips, DanglingReadsGoToTheClusterSharingTheirKmers) {
    OneEdgeRead f(8);
    std::mt19937& rng = f.rng;
    const std::string& seq = f.seq;
    const std::string other = randomBases(rng, 250);
    struct Case {
        std::vector<std::string> consensuses;
        int chosen;
    } cases[] = {
        {{other, seq.substr(100, 250)}, 1},
        {{seq.substr(100, 250), seq.substr(100, 250)}, -1},
        {{seq.substr(100, 250)}, 0},
        {{other}, -1},
    };
    for (const Case& k : cases) {
        std::vector<SvConsensusCluster> clusters;
        for (const std::string& s : k.consensuses) clusters.emplace_back(s, std::vector<AlignedClip>());
        std::vector<AlignedClip> unused;
        f.engine.matchDanglingReadsByKmer(f.clips, clusters, unused);
        for (size_t i = 0; i < clusters.size(); ++i) {
            EXPECT_EQ(clusters[i].second.size(), int(i) == k.chosen ? 1u : 0u) << i;
            if (int(i) == k.chosen) {
                EXPECT_FALSE(clusters[i].second[0].two_sided);
                EXPECT_EQ(clusters[i].second[0].rc.soff, 100);
                EXPECT_EQ(clusters[i].second[0].rc.eoff, 350);
            }
        }
    }
}

TEST(SvReadClips, DanglingReadsGoToTheOneClusterTheirWindowAlignsTo) {
    OneEdgeRead f(9);
    std::mt19937& rng = f.rng;
    const std::string& seq = f.seq;
    const std::string other = randomBases(rng, 250), match = seq.substr(100, 250);
    std::string mismatch = match;
    mismatch[120] = mismatch[120] == 'A' ? 'C' : 'A';
    // A 12-base gap exceeds max_clip_gap (10) although identity holds.
    const std::string gapped = match.substr(0, 120) + randomBases(rng, 12) + match.substr(120, 118);
    struct Case {
        const char* what;
        std::vector<std::string> consensuses;
        int chosen;  // -1: the window cut for cluster 0 is unsupported
    } cases[] = {
        {"second cluster", {other, match}, 1},
        {"one mismatch", {mismatch}, 0},
        {"two clusters match", {match, match}, -1},
        {"no cluster matches", {other}, -1},
        {"gap too long", {gapped, other}, -1},
    };
    for (const Case& k : cases) {
        std::vector<SvConsensusCluster> clusters;
        for (const std::string& s : k.consensuses) clusters.emplace_back(s, std::vector<AlignedClip>());
        std::vector<AlignedClip> unsupported;
        f.engine.matchDanglingReadsByAlignment(f.clips, clusters, unsupported);
        for (size_t i = 0; i < clusters.size(); ++i) {
            ASSERT_EQ(clusters[i].second.size(), int(i) == k.chosen ? 1u : 0u) << k.what << " " << i;
            if (int(i) == k.chosen) {
                EXPECT_EQ(clusters[i].second[0].rc.soff, 100) << k.what;
                EXPECT_EQ(clusters[i].second[0].rc.eoff, 100 + int(k.consensuses[i].size())) << k.what;
            }
        }
        ASSERT_EQ(unsupported.size(), k.chosen < 0 ? 1u : 0u) << k.what;
        if (k.chosen < 0) {
            EXPECT_EQ(unsupported[0].rc.eoff - unsupported[0].rc.soff, int(k.consensuses[0].size())) << k.what;
        }
    }
}

TEST(SvReadClips, DanglingReadsFetchTheirPrimaryRecordWhenClipped) {
    ClipFixture f;
    for (const char* n : {"soft", "hard", "tailhard", "nosa", "clipped"}) f.seqs[n] = randomBases(f.rng, 500);
    // Seen at the window start only; the stored bases end 100 bases past
    // it, behind a soft clip: never fetched.
    f.record("soft", 0, 800, "300M200S", 0, 500);
    // The same behind a hard clip: the primary record holds the rest.
    f.record("hard", 0x800, 800, "300M200H", 0, 300, "\tSA:Z:c1,3001,+,300S200M,60,0;");
    f.record("hard", 0, 3000, "300S200M", 0, 500, "\tSA:Z:c1,801,+,300M200H,60,0;");
    // Seen at the window end only, 50 bases behind a hard clip.
    f.record("tailhard", 0x800, 1150, "200H200M", 200, 400, "\tSA:Z:c1,3001,+,200M200S,60,0;");
    f.record("tailhard", 0, 3000, "200M200S", 0, 400, "\tSA:Z:c1,1151,+,200H200M,60,0;");
    // No primary record to fetch.
    f.record("nosa", 0x800, 800, "300M200H", 0, 300);
    // A primary record hard-clipped itself: the window falls outside its
    // stored bases and scores 0.
    f.record("clipped", 0x800, 800, "300M200H", 0, 300, "\tSA:Z:c1,3001,+,300H200M,60,0;");
    f.record("clipped", 0, 3000, "300H200M", 300, 500, "\tSA:Z:c1,801,+,300M200H,60,0;");
    f.open();
    SvCaller caller(f.param, nullptr, f.contigs);
    SvCaller::Engine engine(caller, f.cache.get());
    std::map<std::string, ReadSvClip> clips;
    EXPECT_TRUE(f.cut(engine, clips).empty());
    EXPECT_EQ(engine.ownedReads(), 0u);
    std::vector<SvConsensusCluster> clusters = {{f.seqs["soft"].substr(200, 250), {}},
                                                {f.seqs["hard"].substr(200, 250), {}},
                                                {f.seqs["tailhard"].substr(0, 250), {}},
                                                {f.seqs["clipped"].substr(200, 250), {}}};
    std::vector<AlignedClip> unused;
    caller.param.debug = 2;
    testing::internal::CaptureStderr();
    engine.matchDanglingReadsByKmer(clips, clusters, unused);
    const std::string err = testing::internal::GetCapturedStderr();
    caller.param.debug = 0;
    EXPECT_NE(err.find("Anchor L off 200 read hard (800,1100) + len 300 hc_head 0 hc_tail 200 Max_hap_len 250, "
                       "need to fetch main read hard (3000,3200) + len=500\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(", need to fetch main read failed \n"), std::string::npos) << err;
    const char* want[] = {"soft", "hard", "tailhard"};
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(clusters[i].second.size(), 1u) << i;
        AlignedClip& w = clusters[i].second[0];
        EXPECT_STREQ(w.rc.read->qname, want[i]);
        EXPECT_FALSE(w.two_sided);
        EXPECT_EQ(std::string(w.getSeq().first, size_t(w.getSeq().second)), clusters[i].first) << i;
        // The fetched primary records hold all bases.
        EXPECT_EQ(w.rc.read->len, i ? (i == 1 ? 500 : 400) : 500) << i;
    }
    EXPECT_TRUE(clusters[3].second.empty());
    // "hard", "tailhard" and "clipped" were fetched.
    EXPECT_EQ(engine.ownedReads(), 3u);
}

namespace {

// Clusters of windows that need no read bases (depth counts only).
SvConsensusCluster cluster(const std::string& consensus, int windows, int flagged = 0) {
    SvConsensusCluster c{consensus, std::vector<AlignedClip>(size_t(windows))};
    for (int i = 0; i < flagged; ++i) c.second[size_t(i)].weighted = true;
    return c;
}

// A caller and its engine over one contig, c1, without reads or reference.
struct OneContigCaller {
    SvContigTable contigs;
    SvCaller caller;
    SvCaller::Engine engine;
    explicit OneContigCaller(const LongReadSV::Param& param)
        : contigs(oneContig()), caller(param, nullptr, contigs), engine(caller, nullptr) {}
    static SvContigTable oneContig() {
        SvContigTable t;
        Contig c1;
        c1.name = "c1";
        c1.length = 100000;
        t.contigs.push_back(c1);
        return t;
    }
};

}  // namespace

TEST(SvCallFromConsensus, RecordsFromConsensusHaplotypes) {
    const std::list<Read*> noReads;
    std::vector<AlignedClip> noWindows;
    std::mt19937 rng(21);
    const std::string ref = randomBases(rng, 1200);
    const std::vector<uint8_t> window(ref.begin(), ref.end());
    LongReadSV::Param param;
    OneContigCaller one(param);
    SvCaller::Engine& engine = one.engine;
    const std::string del = ref.substr(0, 500) + ref.substr(800);
    std::deque<SVCalledCandidate> out;
    engine.callFromConsensus(0, 10000, 11200, window, noReads, {cluster(ref, 6), cluster(del, 4, 2)},
                             noWindows, true, false, false, out);
    ASSERT_EQ(out.size(), 1u);
    const SVCalledCandidate& r = out[0];
    // The record's REF (anchor and deleted bases) replaced by its ALT gives
    // the haplotype (the deletion may sit anywhere it can slide to).
    const int at = r.bnds[0].pos - 10000;
    EXPECT_EQ(r.bnds[1].pos - r.bnds[0].pos, 301);
    ASSERT_EQ(r.consensuses.size(), 1u);
    EXPECT_EQ(r.consensuses[0].size(), 1u);
    EXPECT_EQ(ref.substr(0, size_t(at)) + r.consensuses[0] + ref.substr(size_t(at) + 301), del);
    EXPECT_EQ(r.ad, (std::vector<int>{6, 4}));
    EXPECT_EQ(r.allele_haps, (std::vector<std::vector<int>>{{0}, {1}}));
    EXPECT_EQ(r.phase_mode, 2);
    EXPECT_EQ(r.name, "c1_10000_11200");
    EXPECT_TRUE(r.is_split);
    // The debug lines of one haplotype against the reference.
    {
        LongReadSV::Param verbose;
        verbose.debug = 2;
        OneContigCaller loud(verbose);
        SvCaller::Engine& e = loud.engine;
        std::deque<SVCalledCandidate> again;
        testing::internal::CaptureStderr();
        e.callFromConsensus(0, 10000, 11200, window, noReads, {cluster(ref, 6), cluster(del, 4, 2)}, noWindows,
                            true, false, false, again);
        const std::string text = testing::internal::GetCapturedStderr();
        const std::string cigar = std::to_string(at + 1) + "M300D" + std::to_string(1200 - at - 301) + "M";
        for (const std::string& line : {"hap 1 align to ref at 0, cigar " + cigar + ", matching score (3251) \n",
                                        std::string("H0 : "), std::string("H1 : "),
                                        "Events at loc " + std::to_string(10000 + at + 1) + "\n", std::string("0\t: 6\n1\t: 4\n")})
            EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
    }
    // Weighted: the two flagged windows count twice, halved: (2 * 2 + 2) / 2.
    out.clear();
    engine.callFromConsensus(0, 10000, 11200, window, noReads, {cluster(ref, 6), cluster(del, 4, 2)},
                             noWindows, true, true, true, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ad, (std::vector<int>{3, 3}));
    // A consensus equal to the reference, or a 30-base insertion below
    // min_sv_size, gives no record.
    out.clear();
    engine.callFromConsensus(0, 10000, 11200, window, noReads, {cluster(ref, 6)}, noWindows, true, false, false, out);
    const std::string ins30 = ref.substr(0, 600) + randomBases(rng, 30) + ref.substr(600);
    engine.callFromConsensus(0, 10000, 11200, window, noReads, {cluster(ins30, 5)}, noWindows, true, false, false, out);
    EXPECT_TRUE(out.empty());
    // Two haplotypes with one insertion and the deletion: two records, each
    // with the other haplotype under REF and phase count 3.
    const std::string ins = ref.substr(0, 200) + randomBases(rng, 120) + ref.substr(200);
    engine.callFromConsensus(0, 10000, 11200, window, noReads, {cluster(ins, 3), cluster(del, 4)},
                             noWindows, true, false, false, out);
    ASSERT_EQ(out.size(), 2u);
    const int insAt = out[0].bnds[0].pos - 10000;
    EXPECT_EQ(ref.substr(0, size_t(insAt)) + out[0].consensuses[0] + ref.substr(size_t(insAt) + 1), ins);
    EXPECT_EQ(out[0].allele_haps, (std::vector<std::vector<int>>{{0, 2}, {1}}));
    EXPECT_EQ(out[0].ad, (std::vector<int>{4, 3}));
    EXPECT_EQ(out[0].consensuses[0].size(), 121u);
    EXPECT_EQ(out[1].allele_haps, (std::vector<std::vector<int>>{{0, 1}, {2}}));
    EXPECT_EQ(out[1].phase_mode, 3);
    // A haplotype opening with an insertion is anchored behind the first
    // base: 5I...M becomes 1M5I...M.
    out.clear();
    param.min_sv_size = 5;
    OneContigCaller small(param);
    SvCaller::Engine& e2 = small.engine;
    e2.callFromConsensus(0, 10000, 11200, window, noReads, {cluster("GATTA" + ref, 2)},
                         noWindows, true, false, false, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bnds[0].pos, 10000);
    EXPECT_EQ(out[0].consensuses[0], std::string("GATTA" + ref).substr(0, 6));
}

TEST(SvCallFromConsensus, LongWindowsAlignWithinABand) {
    // 6 kb haplotypes against a 6 kb window (more cells than the full matrix
    // is used for): a 300-base deletion on one, a 200-base insertion and a
    // 250-base deletion 400 bases apart on the other.
    std::mt19937 rng(23);
    const std::string ref = randomBases(rng, 6000);
    const std::vector<uint8_t> window(ref.begin(), ref.end());
    const std::string del = ref.substr(0, 3000) + ref.substr(3300);
    const std::string inserted = randomBases(rng, 200);
    const std::string both = ref.substr(0, 1000) + inserted + ref.substr(1000, 400) + ref.substr(1650);
    LongReadSV::Param param;
    OneContigCaller one(param);
    SvCaller::Engine& engine = one.engine;
    const std::list<Read*> noReads;
    std::vector<AlignedClip> noWindows;
    std::deque<SVCalledCandidate> out;
    engine.callFromConsensus(0, 0, 6000, window, noReads, {cluster(del, 4), cluster(both, 3)}, noWindows, false,
                             false, false, out);
    ASSERT_EQ(out.size(), 3u);
    const int at[] = {1000, 1400, 3000};
    const int span[] = {1, 251, 301};
    const size_t altLen[] = {201, 1, 1};
    const std::vector<std::vector<int>> carriers[] = {{{0, 1}, {2}}, {{0, 1}, {2}}, {{0, 2}, {1}}};
    for (size_t i = 0; i < 3; ++i) {
        // Events may slide by a few bases in repeats of the random window.
        EXPECT_NEAR(out[i].bnds[0].pos, at[i], 3) << i;
        EXPECT_EQ(out[i].bnds[1].pos - out[i].bnds[0].pos, span[i]) << i;
        ASSERT_EQ(out[i].consensuses.size(), 1u) << i;
        EXPECT_EQ(out[i].consensuses[0].size(), altLen[i]) << i;
        EXPECT_EQ(out[i].allele_haps, carriers[i]) << i;
    }
}

TEST(SvCallFromConsensus, SharedInsertionReExpressedThroughTheOtherHaplotype) {
    // A 500-base tandem duplication can sit anywhere in its repeat; a base
    // change inside one copy makes the second haplotype place it elsewhere
    // on its own. Re-expressed through the first haplotype, both report the
    // insertion at one start.
    std::mt19937 rng(5);
    const std::string ref = randomBases(rng, 1400);
    const std::vector<uint8_t> window(ref.begin(), ref.end());
    const std::string dup = ref.substr(0, 700) + ref.substr(200, 500) + ref.substr(700);
    LongReadSV::Param param;
    param.debug = 2;
    OneContigCaller one(param);
    SvCaller::Engine& engine = one.engine;
    const std::list<Read*> noReads;
    std::vector<AlignedClip> noWindows;
    for (int changed : {250, 1150}) {
        std::string other = dup;
        other[size_t(changed)] = other[size_t(changed)] == 'A' ? 'C' : 'A';
        std::deque<SVCalledCandidate> apart, together;
        testing::internal::CaptureStderr();
        engine.callFromConsensus(0, 0, 1400, window, noReads, {cluster(dup, 3), cluster(other, 2)}, noWindows, false,
                                 false, false, apart);
        testing::internal::GetCapturedStderr();
        if (apart.size() != 2) continue;  // the change did not move the insertion
        EXPECT_NE(apart[0].bnds[0].pos, apart[1].bnds[0].pos);
        testing::internal::CaptureStderr();
        engine.callFromConsensus(0, 0, 1400, window, noReads, {cluster(dup, 3), cluster(other, 2)}, noWindows, true,
                                 false, false, together);
        const std::string text = testing::internal::GetCapturedStderr();
        // Equal largest indels: the second haplotype goes through the first.
        EXPECT_NE(text.find("hap 2 align to hap1 at 0, cigar 1900M, matching score ("), std::string::npos) << text;
        EXPECT_NE(text.find("comine hap2tohap1(1900M) on hap1 cigar("), std::string::npos) << text;
        ASSERT_EQ(together.size(), 1u);
        const SVCalledCandidate& r = together[0];
        EXPECT_EQ(r.bnds[1].pos - r.bnds[0].pos, 1);
        // Both haplotypes carry the insertion: an allele each when the
        // changed base lies in the inserted copy, one allele otherwise.
        std::vector<int> carriers;
        for (size_t i = 1; i < r.allele_haps.size(); ++i)
            carriers.insert(carriers.end(), r.allele_haps[i].begin(), r.allele_haps[i].end());
        std::sort(carriers.begin(), carriers.end());
        EXPECT_EQ(carriers, (std::vector<int>{1, 2}));
        EXPECT_EQ(r.allele_haps[0], std::vector<int>{0});
        for (const std::string& a : r.consensuses) EXPECT_EQ(a.size(), 501u);
        EXPECT_EQ(r.ad[0], 0);
        return;
    }
    FAIL() << "no base change moved the insertion";
}

TEST(SvCallFromConsensus, ReExpressionWithLinkedIndelsIsRejected) {
    // Both haplotypes carry one 300-base insertion (two bases differ in the
    // second's copy); the first also lacks 60 bases further on. The second
    // aligns better to the first than to the reference, but through the
    // first its extra 60 bases become a deletion beside an insertion: it
    // keeps its own alignment.
    std::mt19937 rng(31);
    const std::string ref = randomBases(rng, 2000);
    const std::vector<uint8_t> window(ref.begin(), ref.end());
    const std::string ins = randomBases(rng, 300);
    std::string ins2 = ins;
    ins2[100] = ins2[100] == 'A' ? 'C' : 'A';
    ins2[200] = ins2[200] == 'A' ? 'C' : 'A';
    const std::string hap1 = ref.substr(0, 500) + ins + ref.substr(500, 1000) + ref.substr(1560);
    const std::string hap2 = ref.substr(0, 500) + ins2 + ref.substr(500);
    LongReadSV::Param param;
    param.debug = 2;
    OneContigCaller one(param);
    SvCaller::Engine& engine = one.engine;
    const std::list<Read*> noReads;
    std::vector<AlignedClip> noWindows;
    std::deque<SVCalledCandidate> out;
    testing::internal::CaptureStderr();
    engine.callFromConsensus(0, 0, 2000, window, noReads, {cluster(hap1, 3), cluster(hap2, 2)}, noWindows, true,
                             false, false, out);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("hap 2 align to hap1 at 0, cigar "), std::string::npos) << text;
    EXPECT_NE(text.find("comine hap2tohap1("), std::string::npos) << text;
    EXPECT_NE(text.find("newStart!=0 or hasLinkedIndel in combined cigar, skip\n"), std::string::npos) << text;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].bnds[1].pos - out[0].bnds[0].pos, 1);
    EXPECT_EQ(out[0].allele_haps, (std::vector<std::vector<int>>{{0}, {1}, {2}}));
    EXPECT_EQ(out[0].ad, (std::vector<int>{0, 3, 2}));
    EXPECT_EQ(out[1].bnds[1].pos - out[1].bnds[0].pos, 61);
    EXPECT_EQ(out[1].allele_haps, (std::vector<std::vector<int>>{{0, 2}, {1}}));
}

TEST(SvCallFromConsensus, HaplotypeBamHoldsHaplotypesAndRealignedWindows) {
    ClipFixture f;
    f.seqs["dup"] = randomBases(f.rng, 600);
    // The reversed window of SvReadClips.EndsAgainstTheStrandGiveAReversedWindow.
    f.record("dup", 0, 1150, "300M300S", 0, 600, "\tSA:Z:c1,801,+,300H300M,60,0;");
    f.record("dup", 0x800, 800, "300H300M", 300, 600, "\tSA:Z:c1,1151,+,300M300S,60,0;");
    f.seqs["other"] = randomBases(f.rng, 400);
    f.record("other", 0, 1000, "400M", 0, 400);
    f.open();
    SvCaller caller(f.param, nullptr, f.contigs);
    SvCaller::Engine engine(caller, f.cache.get());
    std::map<std::string, ReadSvClip> clips;
    std::list<Read*> reads;
    std::vector<AlignedClip> windows;
    engine.getReadClips(f.cache.get(), 1000, 1200, false, {}, 1000, 1200, reads, clips, windows);
    std::vector<AlignedClip> dup, unsupported;
    for (AlignedClip& w : windows) (w.reversed ? dup : unsupported).push_back(w);
    ASSERT_EQ(dup.size(), 1u);
    ASSERT_EQ(unsupported.size(), 1u);
    // The reference lacks 40 bases of the reversed window.
    const std::string hap = revcomp(f.seqs["dup"].substr(51, 450));
    const std::string refBases = hap.substr(0, 200) + hap.substr(240);
    const std::vector<uint8_t> window(refBases.begin(), refBases.end());

    std::vector<BAMHandle*> in{f.input.get()};
    ReadFileHeader header(in, nullptr, 1);
    OutputHeader desc(&header);
    caller.hapWriter.reset(new HapBamWriter(nullptr, desc, {}));
    const std::string bam = f.dir.file("hap.bam");
    caller.hapWriter->open(bam.c_str());
    std::deque<SVCalledCandidate> out;
    engine.callFromConsensus(0, 1000, 1410, window, reads, {{hap, dup}}, unsupported, true, false, false, out);
    caller.hapWriter->close();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(bamtest::run("samtools quickcheck '" + bam + "' && echo ok"), "ok\n");
    // Name, flag, position, CIGAR, bases, ZH.
    const std::string got = bamtest::run("samtools view '" + bam + "' | cut -f 1,2,4,6,10,12-");
    const std::string oth = f.seqs["other"];
    // The 40 inserted bases may sit one base either way.
    const size_t h1 = got.find("HAPLOTYPE\t0\t1001\t");
    std::string cigar1;
    for (const char* c : {"200M40I210M", "199M40I211M"})
        if (got.find("HAPLOTYPE\t0\t1001\t" + std::string(c) + "\t" + hap + "\tZH:Z:A1000_1410_H1\n") !=
            std::string::npos)
            cigar1 = c;
    ASSERT_FALSE(cigar1.empty()) << got;
    ASSERT_NE(h1, std::string::npos);
    // Haplotypes carry no read group; the reversed window, its bases as
    // aligned, is on the other strand.
    for (const std::string& line : {"HAPLOTYPE\t0\t1001\t410M\t" + refBases + "\tZH:Z:A1000_1410_H0\n",
                                    "dup\t16\t1001\t" + cigar1 + "\t" + hap + "\tRG:Z:g\tZH:Z:A1000_1410_H1\n"})
        EXPECT_NE(got.find(line), std::string::npos) << line << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 4) << got;
    // The unsupported window against the reference.
    EXPECT_NE(got.find("other\t0\t1001\t"), std::string::npos) << got;
    EXPECT_NE(got.find("ZH:Z:A1000_1410_H-1"), std::string::npos) << got;
}
