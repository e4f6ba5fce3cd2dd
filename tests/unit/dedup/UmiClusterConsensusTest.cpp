// Consensus of duplicate clusters in UMI mode: clusters cut from signature
// runs, single-read and paired clusters, duplex groups and the region
// scheduler (batches, thread counts); written records checked with samtools.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "../readdata/ReadTestUtil.h"
#include "../umi/UmiSimUtil.h"
#include "algo/algo/AlgoContext.h"
#include "algo/dedup/DedupImpl.h"
#include "algo/dedup/UmiContext.h"
#include "algo/umi/cluster/BarcodeECCModel.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/consensus/UmiConsensusCaller.h"
#include "algo/umi/consensus/UmiRecordFixups.h"
#include "algo/umi/train/UmiTrainingStats.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/vcf/VCFHeader.h"

using namespace readtest;

namespace {

const std::string& genome() {
    static const std::string g = [] {
        // The seed is fixed and the generator's sequence is set by the standard, so the genome is
        // the same on each run and platform.
        std::mt19937 rng(125);
        std::string s(4000, 'A');
        for (char& c : s) c = "ACGT"[rng() % 4];
        return s;
    }();
    return g;
}

// Reads owned by the test; bases from the genome under the CIGAR's aligned
// part (only M and S here: clipped bases are T).
struct Pool {
    // The vector may move its elements as it grows, but the reads stay where they are on the heap,
    // so pointers returned earlier by add remain valid.
    std::vector<std::unique_ptr<BAMRead>> owned;
    // Without mpos the read has no mate, with contig and position -1. With it the mate lies on
    // contig 0 unless mtid says otherwise.
    BAMRead* add(const std::string& name, uint16_t flag, int pos, const std::string& cigar, const std::string& umi = "",
                 int mpos = -1, uint8_t q = 35, int mtid = -1) {
        std::string seq;
        int64_t r = pos;
        for (uint32_t w : parseCigar(cigar)) {
            const int op = bam_cigar_op(w), len = int(bam_cigar_oplen(w));
            // The aligned part has to end within the 4000 bases of the genome, or the sequence
            // would come out shorter than its CIGAR.
            if (op == BAM_CMATCH) seq += genome().substr(size_t(r), size_t(len));
            if (op == BAM_CSOFT_CLIP || op == BAM_CINS) seq += std::string(size_t(len), 'T');
            // Deletions and skipped regions land here too: they move the reference position and
            // add no bases, so 30M100N30M takes its second block 130 bases after its start.
            if (bam_cigar_consumes_ref(op)) r += len;
        }
        // An empty UMI leaves the tag out altogether instead of writing an empty one.
        const std::string aux = umi.empty() ? "" : zTag("XR", umi);
        owned.push_back(makeRead(RecordSpec(name, flag, 0, pos, cigar, mpos >= 0 ? (mtid >= 0 ? mtid : 0) : -1, mpos,
                                            0, seq, std::vector<uint8_t>(seq.size(), q), aux)));
        return owned.back().get();
    }
};

UMIParam callerSettings() {
    UMIParam p;
    p.finalize();
    return p;
}

// A missing tag reads as "-", and integers become text, so tests can compare XZ with "3" and with
// "2,2" in the same way.
std::string tagText(const bam1_t* b, const char* tag) {
    const uint8_t* p = bam1_aux_find(b, tag);
    if (!p) return "-";
    if (*p == 'Z') return aux_string_value(p);
    return std::to_string(aux_int_value(p));
}

// The outputs of consensus calls, records freed at the end.
struct Sink {
    // This set goes into the consensus calls and may come back changed: a test can fill it
    // beforehand and see which reads were taken out.
    std::set<Read*> dups;
    ConsensusOutput out;
    std::vector<const Read*> called;
    // The consensus calls append records and leave them to the caller, so the Sink frees them.
    // Code that takes a record out must not free it as well.
    ~Sink() {
        for (auto& r : out) bam1_destroy(r.first);
    }
    // The callback is a plain function, so the Sink itself travels through the untyped argument; a
    // call that passes cb must pass its Sink next to it.
    static void cb(void* arg, const Read* r) { static_cast<Sink*>(arg)->called.push_back(r); }
};

struct Ctx {
    // Members are built in the order they are declared, so the settings have to stand before the
    // callers made from them. The context comes last and is destroyed first, while the callers it
    // points to still exist.
    UMIParam settings = callerSettings();
    UMIParam duplexSettings = callerSettings();
    UMIConsensusCaller caller{settings, nullptr, nullptr};
    UMIConsensusCaller duplexCaller{duplexSettings, nullptr, nullptr};
    BarcodeECCModelBase exact{"XR"};
    UmiContext c{nullptr};
    explicit Ctx(bool withCaller = true) {
        c.param.umi_tag = "XR";
        // Polishing of soft clips is off here, so most tests need no reference bases;
        // scoreMolecules turns it on and supplies them.
        c.polishSoftClips = 0;
        // Without a caller the context picks an existing read to represent a cluster instead of
        // building a consensus.
        if (withCaller) c.consensusCaller = &caller;
    }
    // The duplex path takes both a second caller and the duplex parameter, so they are set
    // together.
    void duplex() {
        c.duplexConsensusCaller = &duplexCaller;
        c.param.duplex = 1;
    }
};

// Scores, position, tag and the mismatch mark keep their defaults; tests that need them set them
// on the finished cluster.
SingleReadCluster cluster(const std::vector<BAMRead*>& reads, const std::string& key = "k1") {
    SingleReadCluster s;
    s.key = key;
    s.reads = reads;
    return s;
}

// The paired consensus records (0x1, no 0x400) of bam in name order, and the
// same after samtools fixmate -m: columns 1 (name) to 9 (insert size).
std::pair<std::vector<std::string>, std::vector<std::string>> fixmateColumns(const std::string& bam,
                                                                               const std::string& scratch) {
    auto cols = [](const std::vector<std::string>& lines) {
        std::vector<std::string> out;
        for (const std::string& l : lines) {
            size_t b = 0;
            // Each round moves b to the next tab, so after nine rounds it stands at the one that
            // ends column 9. A line with fewer tabs leaves b at npos and is kept whole.
            for (int k = 0; k < 9 && b != std::string::npos; ++k) b = l.find('\t', b + (k > 0));
            out.push_back(l.substr(0, b));
        }
        return out;
    };
    const std::string sorted = scratch + "/consensus_by_name.bam";
    // fixmate needs the mates of a pair next to each other, hence the sort by name. Unpaired and
    // duplicate records are left out first.
    const std::string cmd = "samtools view -b -f 0x1 -F 0x400 '" + bam + "' | samtools sort -n -o '" + sorted + "' -";
    // On failure both lists are empty and would compare as equal, so callers check the size of the
    // first list before they compare.
    if (system(cmd.c_str()) != 0) return {};
    return {cols(testutil::lines(testutil::runOutput("samtools view '" + sorted + "'"))),
            cols(testutil::lines(testutil::runOutput("samtools fixmate -m '" + sorted + "' - | samtools view -")))};
}

}  // namespace

// ---------------------------------------------------------------------------
// Clusters from signature runs

TEST(UmiReadClusters, PairRunsSingleRunsAndIds) {
    Pool p;
    std::vector<PairInfo> pairs;
    // With half set the second read is missing, which makes the pair a half pair.
    auto pair = [&](const std::string& name, int pos1, int pos2, bool half) {
        PairInfo pi;
        pi.pos1 = pos1;
        pi.pos2 = pos2;
        pi.orientation = 2;
        pi.read1 = p.add(name, 0x1 | 0x40 | 0x20, pos1, "50M", "", pos2);
        // pos2 is the last base of the reverse read: 50M from pos2 - 49 covers pos2 - 49 to pos2.
        // For pos2 = 300 the read starts at 251.
        pi.read2 = half ? nullptr : p.add(name, 0x1 | 0x80 | 0x10, pos2 - 49, "50M", "", pos1);
        // Scores follow the input order from 7 on, so the first run, a and b, has to carry 7 and
        // 8.
        pi.score = int(pairs.size()) + 7;
        pairs.push_back(pi);
    };
    pair("a", 100, 300, false);
    pair("b", 100, 300, false);
    pair("c", 500, 2000, true);  // far half pairs
    pair("d", 500, 2000, true);
    pair("e", 700, 650, false);  // reverse read ends before the forward one starts
    pairs[4].read2 = p.add("e", 0x1 | 0x80 | 0x10, 601, "50M", "", 700);
    std::vector<SingleInfo> singles(2);
    for (int i = 0; i < 2; ++i) {
        singles[size_t(i)].pos = 900;
        singles[size_t(i)].read = p.add("s" + std::to_string(i), 0, 900, "50M");
        singles[size_t(i)].score = 3 + i;
    }
    PairedReadClusterArray po;
    SingleReadClusterArray so;
    // Pairs with equal signatures lie next to each other: a b, then c d, then e, followed by the
    // two singles at 900. That makes four clusters.
    buildReadClusters(pairs, singles, po, so);
    ASSERT_EQ(po.size(), 2u);
    ASSERT_EQ(so.size(), 2u);
    // Both arrays share one id sequence in the order the runs are met: 0 for a and b, 1 for c and
    // d, 2 for e, 3 for the singles.
    EXPECT_EQ(po[0].id, 0);
    EXPECT_EQ(po[0].pairs.size(), 2u);
    EXPECT_EQ(po[0].spanBegin, 100);
    // The end of the span is exclusive: the reverse reads end on base 300, so it is 301.
    EXPECT_EQ(po[0].spanEnd, 301);
    // The key is that of the signature, so either pair of the run gives the same one.
    EXPECT_EQ(po[0].key, signatureKey(pairs[1]));
    EXPECT_EQ(po[0].scores, (std::vector<int32_t>{7, 8}));
    // Half pairs become a single-read cluster at the position of the read that is there, pos1 =
    // 500.
    EXPECT_EQ(so[0].id, 1);
    EXPECT_EQ(so[0].position, 500);
    ASSERT_EQ(so[0].reads.size(), 2u);
    EXPECT_STREQ(so[0].reads[1]->qname, "d");
    EXPECT_EQ(so[0].spanMismatch, 0u);
    EXPECT_EQ(po[1].id, 2);
    // For e the reverse read ends at 650, before the forward one starts at 700, so there is no
    // proper span and the widest limits are set instead.
    EXPECT_EQ(po[1].spanBegin, INT64_MIN);
    EXPECT_EQ(po[1].spanEnd, INT64_MAX);
    EXPECT_EQ(so[1].id, 3);
    EXPECT_EQ(so[1].position, 900);
    EXPECT_EQ(so[1].reads.size(), 2u);
    EXPECT_TRUE(so[1].tag.empty());

    // Ids restart per call.
    PairedReadClusterArray po2;
    SingleReadClusterArray so2;
    buildReadClusters({}, singles, po2, so2);
    ASSERT_EQ(so2.size(), 1u);
    EXPECT_EQ(so2[0].id, 0);
}

TEST(UmiReadClusters, SplicedHalfPairsOutsideTheSpanAreMarked) {
    Pool p;
    PairedReadCluster run;
    SingleReadCluster single;
    PairInfo info;
    info.pos1 = 100;
    info.pos2 = 400;
    info.orientation = 2;
    info.nsections = {{200, 300}};
    run.pairs.emplace_back(nullptr, p.add("r", 0x1 | 0x80 | 0x10, 50, "20M"));
    run.scores.push_back(5);
    // The read covers 50 to 69 and the signature spans 100 to 400, so it lies outside. The first
    // read is the missing one, so the position comes from pos2.
    EXPECT_EQ(reclassify_pc(run, single, info), -1);
    EXPECT_EQ(single.position, 400);
    ASSERT_EQ(single.reads.size(), 1u);
    // Inside the span, or without sections: an ordinary single cluster.
    run.pairs[0].second = p.add("r", 0x1 | 0x80 | 0x10, 150, "20M");
    // The same cluster object is filled again, so the result must not depend on what the previous
    // call left in it.
    EXPECT_EQ(reclassify_pc(run, single, info), 1);
    // Without sections the span is not checked, and the read at 50 that was marked before is now
    // ordinary.
    info.nsections.clear();
    run.pairs[0].second = p.add("r", 0x1 | 0x80 | 0x10, 50, "20M");
    EXPECT_EQ(reclassify_pc(run, single, info), 1);

    // buildReadClusters carries the mark.
    info.nsections = {{200, 300}};
    // Read 1 is not set, so this is a half pair with just its second read, the one at 50 outside
    // the span.
    info.read2 = run.pairs[0].second;
    PairedReadClusterArray po;
    SingleReadClusterArray so;
    buildReadClusters({info}, {}, po, so);
    ASSERT_EQ(so.size(), 1u);
    EXPECT_EQ(so[0].spanMismatch, 1u);
}

TEST(UmiReadClusters, DuplexStrandBit) {
    Pool p;
    // The bit is set for digit 0 when the leftmost read is first of pair, and for digit 1 when it
    // is second. Other digits, a missing digit and the disabled switch give 0.
    const struct {
        const char* umi;
        uint16_t leftFlag;
        bool half;
        bool disabled;
        uint8_t want;
    } rows[] = {
        {"ACGT-0", 0x40, false, false, 1}, {"ACGT-0", 0x80, false, false, 0}, {"ACGT-1", 0x80, false, false, 1},
        {"ACGT-1", 0x40, false, false, 0}, {"ACGT-2", 0x40, false, false, 0}, {"ACGT", 0x40, false, false, 0},
        {"ACGT-0", 0x40, false, true, 0},
        // Half pair: the second read's opposite bits stand for the leftmost.
        {"ACGT-0", 0x80, true, false, 1}, {"ACGT-1", 0x40, true, false, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.umi) + (r.half ? " half" : ""));
        BAMRead* read = p.add("q", uint16_t(0x1 | r.leftFlag), 100, "10M", r.umi);
        // The info 0x92 goes in and 0x90 plus the strand bit must come out: 0x10 and 0x80 pass
        // through, while 0x2 is not carried over. In a half pair flagged 0x80 the leftmost read
        // counts as first of pair, so digit 0 gives 1.
        const uint8_t got = r.half ? duplexStrandInfo(0x10 | 0x80 | 0x2, nullptr, read, "XR", r.disabled)
                                   : duplexStrandInfo(0x10 | 0x80 | 0x2, read, nullptr, "XR", r.disabled);
        EXPECT_EQ(got, uint8_t(0x90 | r.want));
    }
}

TEST(UmiReadClusters, GroupSingleClustersByPosition) {
    Pool p;
    SingleReadClusterArray cs;
    cs.push_back(cluster({p.add("a", 0, 100, "30M"), p.add("b", 0, 102, "30M"), p.add("c", 0, 110, "30M")}, "kk"));
    cs[0].tag = "ACGT";
    cs.push_back(cluster({p.add("d", 0, 300, "30M")}, "one"));
    DedupParams params;
    // The grouping rewrites the array in place, so the default tolerance is tried on a copy. There
    // the reads at 100, 102 and 110 stay together.
    SingleReadClusterArray same = cs;
    DedupImpl::groupSingleClustersByUmi(params, same, nullptr);
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(same[0].reads.size(), 3u);

    params.coord_tol = 3;
    DedupImpl::groupSingleClustersByUmi(params, cs, nullptr);
    // With a tolerance of 3, 100 and 102 stay together and 110, which is 8 further on, splits off:
    // two parts plus the untouched second cluster.
    ASSERT_EQ(cs.size(), 3u);
    std::vector<size_t> sizes;
    // Each part inherits the key and the tag of the cluster it was cut from.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(cs[size_t(i)].key, "kk");
        EXPECT_EQ(cs[size_t(i)].tag, "ACGT");
        sizes.push_back(cs[size_t(i)].reads.size());
    }
    // The sizes are sorted because the order of the two parts is not fixed by this test.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 2}));
    EXPECT_EQ(cs[2].key, "one");
}

// ---------------------------------------------------------------------------
// Single-read clusters

TEST(UmiSingleConsensus, NamesTagsDuplicatesAndCallbacks) {
    struct Row {
        const char* what;
        bool barcode;
        int minReads;
        bool rmdup;
        const char* name;
        const char* mi;  // a UMI group's key: barcode, "-", cluster key
        size_t records;  // consensus records
        size_t duplicates;
        size_t callbacks;
    };
    // One cluster of three equal reads gives one consensus, three flagged copies and a callback
    // for the two reads that do not lend their name. Removing duplicates drops the copies but not
    // the callbacks. A minimum of 4 leaves the copies without consensus or callbacks.
    const Row rows[] = {
        {"plain", false, 1, false, "CSS-k1-a", "k1", 1, 3, 2},
        {"barcode model", true, 1, false, "UMI-AACC-k1-a", "AACC-k1", 1, 3, 2},
        {"rmdup", false, 1, true, "CSS-k1-a", "k1", 1, 0, 2},
        {"below the minimum", false, 4, false, nullptr, "k1", 0, 3, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Pool p;
        Ctx ctx;
        ctx.c.rmdup = r.rmdup;
        ctx.c.param.min_reads = r.minReads;
        if (r.barcode) ctx.c.eccModel = &ctx.exact;
        SingleReadClusterArray cs;
        // The reads go in as c, a, b, so the name ending in a shows that the choice does not
        // follow the input order.
        cs.push_back(cluster({p.add("c", 0, 100, "40M", "AACC"), p.add("a", 0, 100, "40M", "AACC"),
                              p.add("b", 0, 100, "40M", "AACC")}));
        Sink s;
        // The numbers after the array are the first and last cluster, then begin, statBegin and
        // end of the window. The last cluster index is exclusive.
        ctx.c.consensusOneSingle(cs, 0, 1, 0, 0, 1000, s.dups, s.out, Sink::cb, &s, nullptr, nullptr);
        size_t records = 0, duplicates = 0;
        for (auto& o : s.out) {
            const bam1_t* b = o.first;
            EXPECT_EQ(tagText(b, "MI"), r.mi);
            // Copies of the input reads carry 0x400 and the consensus does not; the tests below
            // tell them apart in the same way.
            if (b->core.flag & 0x400) {
                ++duplicates;
                EXPECT_EQ(tagText(b, "XR"), "AACC");
                continue;
            }
            ++records;
            EXPECT_STREQ(bam1_qname(b), r.name);
            EXPECT_EQ(tagText(b, "XZ"), "3");
            EXPECT_EQ(b->core.pos, 100);
            if (r.barcode) {
                EXPECT_EQ(tagText(b, "XR"), "AACC");
            }
        }
        EXPECT_EQ(records, r.records);
        EXPECT_EQ(duplicates, r.duplicates);
        EXPECT_EQ(s.called.size(), r.callbacks);
        for (const Read* c : s.called) EXPECT_STRNE(c->qname, "a");
        // The group is counted with its size of 3 even in the row where it stays below the
        // minimum.
        EXPECT_EQ(ctx.c.unpairedStat.groupSizeHist[3], 1);
        // Reads without the paired flag are counted in the unpaired block, so the paired one stays
        // empty.
        EXPECT_TRUE(ctx.c.pairedStat.groupSizeHist.empty());
    }
}

TEST(UmiSingleConsensus, SkipGroupIndexAndWindow) {
    Pool p;
    Ctx ctx;
    SingleReadClusterArray cs;
    // Cluster k1 lies at 100, inside the window that ends at 300, and k2 at 500 beyond it.
    cs.push_back(cluster({p.add("a", 0, 100, "40M"), p.add("b", 0, 100, "40M")}));
    cs.push_back(cluster({p.add("c", 0, 500, "40M"), p.add("d", 0, 500, "40M")}, "k2"));
    Sink s;
    // The second cluster lies outside [0, 300): nothing of it, uncounted.
    ctx.c.consensusOneSingle(cs, 0, 2, 0, 0, 300, s.dups, s.out, Sink::cb, &s, nullptr, nullptr);
    // One consensus and two flagged copies, all from the first cluster.
    ASSERT_EQ(s.out.size(), 3u);
    for (auto& o : s.out) EXPECT_EQ(tagText(o.first, "MI"), "k1");
    EXPECT_EQ(ctx.c.unpairedStat.groupSizeHist.size(), 1u);
    EXPECT_EQ(ctx.c.unpairedStat.groupSizeHist[2], 1);
    // Two reads, one of which gives the consensus its name, leave a single callback.
    EXPECT_EQ(s.called.size(), 1u);
    // first >= last: nothing at all.
    Sink none;
    ctx.c.consensusOneSingle(cs, 1, 1, 0, 0, 300, none.dups, none.out, Sink::cb, &none, nullptr, nullptr);
    EXPECT_TRUE(none.out.empty());
    EXPECT_TRUE(none.called.empty());
}

TEST(UmiSingleConsensus, WithoutCallerTheBestReadRepresents) {
    Pool p;
    Ctx ctx(false);
    SingleReadClusterArray cs;
    BAMRead* a = p.add("a", 0, 100, "40M");
    BAMRead* b = p.add("b", 0, 100, "40M");
    BAMRead* c = p.add("c", 0, 100, "40M");
    cs.push_back(cluster({a, b, c}));
    // Read a has the lowest score, so it loses even though its name comes first: the name decides
    // just between equal scores.
    cs[0].scores = {5, 9, 9};  // b and c tie on score: b by name
    Sink s;
    // The set starts with all three reads, which shows that the chosen read is taken out of it.
    s.dups = {a, b, c};
    ctx.c.consensusOneSingle(cs, 0, 1, 0, 0, 1000, s.dups, s.out, Sink::cb, &s, nullptr, nullptr);
    // The representative comes first and is a copy of read b under its own name, without the CSS
    // prefix of a called consensus.
    ASSERT_EQ(s.out.size(), 3u);
    EXPECT_STREQ(bam1_qname(s.out[0].first), "b");
    EXPECT_FALSE(s.out[0].first->core.flag & 0x400);
    EXPECT_EQ(tagText(s.out[0].first, "XZ"), "3");
    EXPECT_EQ(tagText(s.out[0].first, "MI"), "k1");
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_TRUE(s.out[i].first->core.flag & 0x400);
        EXPECT_STRNE(bam1_qname(s.out[i].first), "b");
    }
    EXPECT_EQ(s.dups, (std::set<Read*>{a, c}));
    std::set<const Read*> called(s.called.begin(), s.called.end());
    EXPECT_EQ(called, (std::set<const Read*>{a, c}));
    // Each record goes with the read it copies, so that mate fixes reach it.
    ASSERT_EQ(ctx.c.readCopies.size(), 3u);
    std::set<const Read*> copied;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ctx.c.readCopies[i].first, s.out[i].first);
        EXPECT_STREQ(bam1_qname(ctx.c.readCopies[i].first), ctx.c.readCopies[i].second->qname);
        copied.insert(ctx.c.readCopies[i].second);
    }
    EXPECT_EQ(copied, (std::set<const Read*>{a, b, c}));
}

TEST(UmiSingleConsensus, MarkedClusterKeepsOnlyDuplicates) {
    Pool p;
    Ctx ctx;
    SingleReadClusterArray cs;
    cs.push_back(cluster({p.add("a", 0, 100, "40M"), p.add("b", 0, 100, "40M")}));
    // The mark that buildReadClusters sets for a spliced half pair outside its span. Such a
    // cluster yields no consensus, no matter how many reads it has.
    cs[0].spanMismatch = 1;
    Sink s;
    ctx.c.consensusOneSingle(cs, 0, 1, 0, 0, 1000, s.dups, s.out, Sink::cb, &s, nullptr, nullptr);
    // Both reads are still written as flagged copies, so the reads are not lost.
    ASSERT_EQ(s.out.size(), 2u);
    for (auto& o : s.out) EXPECT_TRUE(o.first->core.flag & 0x400);
    EXPECT_TRUE(s.called.empty());
}

TEST(UmiSingleConsensus, CorrectionTablesAndDebugText) {
    Pool p;
    Ctx ctx;
    BarcodeECCModelByMatch model("XR", 1, 0, 0);
    // With tag format 0 the whole tag is the barcode, without a strand digit at its end.
    model.tagFormat = 0;
    ctx.c.eccModel = &model;
    ctx.c.debug = 11;
    SingleReadClusterArray cs;
    cs.push_back(cluster({p.add("a", 0, 100, "40M", "AAAACCCC"), p.add("b", 0, 100, "40M", "AAAACCCC"),
                          p.add("c", 0, 100, "40M", "AAAACCCC"), p.add("d", 0, 100, "40M", "AAAACCCA")}));
    Sink s;
    // The cluster text goes to standard error, so the capture has to enclose the call.
    testing::internal::CaptureStderr();
    ctx.c.consensusOneSingle(cs, 0, 1, 0, 0, 1000, s.dups, s.out, Sink::cb, &s, nullptr, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    // AAAACCCA differs from AAAACCCC in one base and is corrected: one group with one corrected
    // read. The group then has all four reads, so the size histogram counts under 4 and not 3.
    EXPECT_EQ(ctx.c.unpairedStat.eccGroups[0], 1);
    EXPECT_EQ(ctx.c.unpairedStat.eccReads[0], 1);
    EXPECT_EQ(ctx.c.unpairedStat.groupSizeHist[4], 1);
    EXPECT_EQ(err.find("cluster UMI-AAAACCCC-k1 "), 0u) << err;
    EXPECT_NE(err.find(" (4):\n"), std::string::npos) << err;
    EXPECT_NE(err.find("d\t100\t0\t40M\n"), std::string::npos) << err;
    // The corrected UMI goes onto every record of the group.
    for (auto& o : s.out) EXPECT_EQ(tagText(o.first, "XR"), "AAAACCCC");

    // Outside [statBegin, end) the correction is not counted.
    Ctx late;
    late.c.eccModel = &model;
    Sink s2;
    // The reads cover 100 to 139 and statistics start at 200. The cluster is still processed, as
    // begin is 0, but its correction does not count.
    late.c.consensusOneSingle(cs, 0, 1, 0, 200, 1000, s2.dups, s2.out, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(late.c.unpairedStat.eccGroups[0], 0);
}

TEST(UmiSingleConsensus, DuplexNamesSizesAndHistogram) {
    struct Row {
        const char* what;
        std::vector<std::pair<const char*, uint16_t>> reads;  // UMI, mate flag
        std::vector<std::string> names;
        const char* sizes;
        int hist;
    };
    // XZ lists the reads of strand 0 and strand 1. The last digit of the histogram code is the
    // number of strands seen, and 30 is added when class 2 reads took part: one class 2 read moved
    // to strand 0 beside an AC-0 read gives "2,0" and 31.
    const Row rows[] = {
        {"one strand", {{"AC-0", 0x40}, {"AC-0", 0x40}}, {"CSS-k1-r0-D0"}, "2,0", 1},
        {"other strand", {{"AC-1", 0x40}}, {"CSS-k1-r0-D1"}, "0,1", 1},
        {"both strands", {{"AC-0", 0x40}, {"AC-1", 0x40}, {"AC-1", 0x40}}, {"CSS-k1-r0"}, "1,2", 2},
        // Class 2: first-of-pair reads with the mate after them go to 0.
        {"class 2 to one strand", {{"AC-2", 0x40}, {"AC-0", 0x40}}, {"CSS-k1-r0-D2-D0"}, "2,0", 31},
        {"class 2 to both", {{"AC-2", 0x80}, {"AC-0", 0x40}}, {"CSS-k1-r0-D2"}, "1,1", 32},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Pool p;
        Ctx ctx;
        ctx.duplex();
        std::vector<BAMRead*> reads;
        // The mate position 900 lies after the read at 100. Together with the first or second flag
        // this decides which strand a class 2 read joins.
        for (size_t i = 0; i < r.reads.size(); ++i)
            reads.push_back(p.add("r" + std::to_string(i), uint16_t(0x1 | r.reads[i].second), 100, "40M",
                                  r.reads[i].first, 900));
        SingleReadClusterArray cs;
        cs.push_back(cluster(reads));
        Sink s;
        ctx.c.consensusOneSingle(cs, 0, 1, 0, 0, 1000, s.dups, s.out, nullptr, nullptr, nullptr, nullptr);
        std::vector<std::string> names;
        for (auto& o : s.out)
            if (!(o.first->core.flag & 0x400)) {
                names.push_back(bam1_qname(o.first));
                EXPECT_EQ(tagText(o.first, "XZ"), r.sizes);
            }
        // A name ends in -D0 or -D1 when one strand alone is present; a class 2 group has -D2
        // before that.
        EXPECT_EQ(names, r.names);
        EXPECT_EQ(ctx.c.pairedStat.duplexHist[r.hist], 1);
        // Reads flagged as paired count in the paired block even in a single-read cluster.
        EXPECT_EQ(ctx.c.pairedStat.duplexNonOverlappedGroups, 1);
        // Differences between strands can be observed just where both are present, which is code 2
        // or 32.
        if (r.hist % 10 == 2) {
            EXPECT_GT(ctx.c.pairedStat.duplexNobs, 0);
        }
    }
}

TEST(UmiSingleConsensus, DuplexWithoutStrandDigitTakesSimplex) {
    Pool p;
    Ctx ctx;
    ctx.duplex();
    SingleReadClusterArray cs;
    // Untagged and digit 7: neither is a strand; no read out of bounds.
    cs.push_back(cluster({p.add("a", 0x1 | 0x40, 100, "40M", "", 900), p.add("b", 0x1 | 0x40, 100, "40M", "AC-7", 900)}));
    Sink s;
    ctx.c.consensusOneSingle(cs, 0, 1, 0, 0, 1000, s.dups, s.out, nullptr, nullptr, nullptr, nullptr);
    // One consensus and two flagged copies: both reads fall back to the plain consensus, so the
    // name has no strand suffix and XZ is a single number.
    ASSERT_EQ(s.out.size(), 3u);
    EXPECT_STREQ(bam1_qname(s.out[0].first), "CSS-k1-a");
    EXPECT_EQ(tagText(s.out[0].first, "XZ"), "2");
    EXPECT_TRUE(ctx.c.pairedStat.duplexHist.empty());
}

// ---------------------------------------------------------------------------
// Paired clusters

namespace {

struct PairSet {
    Pool p;
    PairedReadClusterArray cs;
    // n pairs of one fragment [start, start + len) with reads of rl bases.
    void add(const std::string& key, int n, int start, int len, int rl, const char* umi = "",
             const char* umi2 = nullptr) {
        PairedReadCluster c;
        c.key = key;
        c.spanBegin = start;
        c.spanEnd = start + len;
        for (int i = 0; i < n; ++i) {
            const std::string name = key + "_" + std::to_string(i);
            // Given a second UMI, the odd pairs take it: four pairs with AC-0 and AC-1 make two
            // pairs per strand.
            const char* u = (umi2 && i % 2) ? umi2 : umi;
            BAMRead* a = p.add(name, 0x1 | 0x2 | 0x40 | 0x20, start, std::to_string(rl) + "M", u, start + len - rl);
            // The reverse mate starts at start + len - rl, so it ends exactly where the fragment
            // does.
            BAMRead* b = p.add(name, 0x1 | 0x2 | 0x80 | 0x10, start + len - rl, std::to_string(rl) + "M", u, start);
            c.pairs.emplace_back(a, b);
        }
        cs.push_back(c);
    }
};

}  // namespace

TEST(UmiPairConsensus, MergedAndSeparateMates) {
    struct Row {
        const char* what;
        int len;
        int overlapped;
        std::vector<uint16_t> flags;
    };
    // With reads of 100 bases, a fragment of 150 makes the mates overlap by 50 and one merged
    // record covers it. At 400 there is a gap of 200 and each mate keeps its own record.
    const Row rows[] = {
        {"overlapping mates merge", 150, 0, {0}},
        {"written twice on request", 150, 1, {0, 0}},
        {"apart", 400, 0, {0x1 | 0x40 | 0x20, 0x1 | 0x80 | 0x10}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        PairSet ps;
        ps.add("pk", 3, 1000, r.len, 100);
        Ctx ctx;
        ctx.c.param.output_overlapped_pairs = r.overlapped;
        // The reference window and its bases belong together: refBases has to hold refEnd -
        // refStart bases.
        ctx.c.refStart = 0;
        ctx.c.refEnd = uint32_t(genome().size());
        ctx.c.refBases.assign(genome().begin(), genome().end());
        Sink s;
        ctx.c.consensusOnePair(ps.cs, 0, 1, 0, 0, 4000, s.dups, s.out, Sink::cb, &s, nullptr, nullptr);
        std::vector<const bam1_t*> recs;
        for (auto& o : s.out)
            if (!(o.first->core.flag & 0x400)) recs.push_back(o.first);
        ASSERT_EQ(recs.size(), r.flags.size());
        for (size_t i = 0; i < recs.size(); ++i) {
            EXPECT_EQ(tagText(recs[i], "MI"), "pk");
            EXPECT_EQ(tagText(recs[i], "XZ"), "3");
            if (r.flags.size() == 1) {
                // The mask covers the paired, mate unmapped, mate reverse, first, second and
                // duplicate bits. A merged record has no mate, so these must be clear along with
                // the mate fields and the insert size.
                EXPECT_EQ(recs[i]->core.flag & 0x4E9, 0);
                EXPECT_EQ(recs[i]->core.next_refID, -1);
                EXPECT_EQ(recs[i]->core.next_pos, -1);
                EXPECT_EQ(recs[i]->core.tlen, 0);
                EXPECT_EQ(tagText(recs[i], "MC"), "-");
                // The merged record spans the whole fragment of 150 bases, more than either read.
                EXPECT_EQ(recs[i]->core.l_seq, r.len);
            } else if (!r.overlapped) {
                // The mask leaves out 0x2, so the test makes no demand on the proper-pair bit.
                EXPECT_EQ(recs[i]->core.flag & 0xF1, r.flags[i] & 0xF1);
            }
        }
        if (r.overlapped) {
            // The two copies of a merged consensus stand for the two mates, so they must lie on
            // opposite strands.
            EXPECT_NE(recs[0]->core.flag & 0x10, recs[1]->core.flag & 0x10);
        }
        // 3 pairs of duplicates; callbacks: both mates of the other pairs.
        EXPECT_EQ(s.out.size() - recs.size(), 6u);
        EXPECT_EQ(s.called.size(), 4u);
        const ConsensusStat& st = ctx.c.pairedStat;
        // Counted once per mate (a merged record stands for both); Dedup
        // halves group counts at the end.
        EXPECT_EQ(st.groupSizeHist.at(3), 2);
        EXPECT_EQ(st.simplexOverlappedGroups + st.simplexNonOverlappedGroups, 2);
        // Two reads of 100 bases overlap when the fragment is shorter than 200.
        EXPECT_EQ(st.simplexOverlappedGroups, r.len < 200 ? 2 : 0);
    }
}

TEST(UmiPairConsensus, SplicedMatesGoThroughTheSegmentConsensus) {
    Pool p;
    PairedReadClusterArray cs(1);
    cs[0].key = "sk";
    cs[0].spanBegin = 1000;
    cs[0].spanEnd = 1500;
    for (int i = 0; i < 3; ++i) {
        const std::string name = "n" + std::to_string(i);
        // The first mate covers 1000 to 1159 with a gap of 100 in it, and the second lies at 1400
        // without a splice. Both go through the call that needs the RNA caller.
        cs[0].pairs.emplace_back(p.add(name, 0x1 | 0x40 | 0x20, 1000, "30M100N30M", "", 1400),
                                 p.add(name, 0x1 | 0x80 | 0x10, 1400, "60M", "", 1000));
    }
    Ctx ctx;
    UMIConsensusCaller rna(ctx.settings, nullptr, nullptr);
    Sink bad;
    // A spliced read without an RNA caller raises an error, and the output must still be empty
    // after it.
    EXPECT_THROW(
        ctx.c.consensusOnePair(cs, 0, 1, 0, 0, 4000, bad.dups, bad.out, nullptr, nullptr, nullptr, nullptr),
        RuntimeError);
    EXPECT_TRUE(bad.out.empty());
    ctx.c.rnaConsensusCaller = &rna;
    Sink s;
    ctx.c.consensusOnePair(cs, 0, 1, 0, 0, 4000, s.dups, s.out, nullptr, nullptr, nullptr, nullptr);
    std::vector<std::string> cigars;
    for (auto& o : s.out)
        if (!(o.first->core.flag & 0x400)) cigars.push_back(bam_cigar_string(o.first));
    // The skipped region survives in the consensus, and the unspliced mate stays a plain 60M.
    EXPECT_EQ(cigars, (std::vector<std::string>{"30M100N30M", "60M"}));
}

TEST(UmiPairConsensus, ConsensusPairsAgreeWithSamtoolsFixmate) {
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    PairSet ps;
    ps.add("f1", 3, 1000, 400, 100);
    ps.add("f2", 2, 2000, 350, 120);
    Ctx ctx;
    Sink s;
    // Both fragments are longer than two reads, so their mates do not merge and two records each
    // are expected.
    ctx.c.consensusOnePair(ps.cs, 0, 2, 0, 0, 4000, s.dups, s.out, nullptr, nullptr, nullptr, nullptr);
    testutil::TempDir dir("umi_pairs");
    const std::string d = dir.path();
    // The header declares one contig of 4000 bases, matching the genome and the contig index 0 of
    // the reads in the pool. The writer below needs such a header.
    dir.write("h.sam", "@HD\tVN:1.6\tSO:queryname\n@SQ\tSN:chr1\tLN:4000\n");
    ASSERT_EQ(system(("samtools view -b -o '" + d + "/h.bam' '" + d + "/h.sam'").c_str()), 0);
    std::unique_ptr<BAMHandle> h = openBamFile((d + "/h.bam").c_str(), nullptr, 0);
    ASSERT_NE(h->header(), nullptr);
    {
        // The writer lives in a block of its own, so it is finished and destroyed before samtools
        // opens the file.
        std::unique_ptr<ReadWriter> w(createReadWriter(d + "/all.bam", nullptr, WriterOptions(), "bam"));
        w->open(nullptr, h->header(), 1, 0);
        for (auto& o : s.out) ASSERT_EQ(w->write(o.first), 0);
        ASSERT_EQ(w->doneBam(), 0);
    }
    EXPECT_EQ(system(("samtools quickcheck '" + d + "/all.bam'").c_str()), 0);
    // The file holds everything the call produced, flagged copies included.
    EXPECT_EQ(testutil::lines(testutil::runOutput("samtools view '" + d + "/all.bam'")).size(), s.out.size());
    // Only the consensus pairs (flag 0x400 filtered out), in name order.
    const auto cols = fixmateColumns(d + "/all.bam", d);
    // The size is asserted first because two empty lists would also compare as equal: two
    // fragments with two mates make 4.
    ASSERT_EQ(cols.first.size(), 4u);
    EXPECT_EQ(cols.first, cols.second);
}

TEST(UmiPairConsensus, PairIndelsAgree) {
    // Indels are compared by place on the reference, and just within the overlap. The deletion in
    // 50M2D10M from 1000 starts at 1050, and so does the one in 12M2D50M from 1038. An insertion
    // at 1010 lies before a mate that starts at 1038 and does not count.
    const struct {
        const char* what;
        const char* cigarA;
        const char* cigarB;
        int posB;
        bool want;
    } rows[] = {
        {"no indels", "60M", "60M", 1040, true},
        {"same deletion", "50M2D10M", "12M2D50M", 1038, true},
        {"deletion in one mate only", "50M2D10M", "62M", 1038, false},
        {"different length", "50M2D10M", "12M3D50M", 1038, false},
        {"insertion in both", "50M2I10M", "12M2I50M", 1038, true},
        {"insertion outside the overlap", "10M2I50M", "62M", 1038, true},
        {"no overlap", "30M2D10M", "30M", 2000, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Pool p;
        BAMRead* a = p.add("q", 0x1 | 0x40 | 0x20, 1000, r.cigarA);
        BAMRead* b = p.add("q", 0x1 | 0x80 | 0x10, r.posB, r.cigarB);
        // The answer must not depend on which mate is passed first.
        EXPECT_EQ(pairIndelsAgree(a, b), r.want);
        EXPECT_EQ(pairIndelsAgree(b, a), r.want);
    }
}

TEST(UmiPairConsensus, RealignConsensusRecordOnEmptyWindowLeavesIt) {
    Ctx ctx;
    Pool p;
    bam1_t* b = bam1_init();
    p.add("q", 0, 100, "40M")->toBam(b);
    // Equal bounds mean that no reference is loaded; the record then has to stay as it is.
    ctx.c.refStart = ctx.c.refEnd = 0;
    realignConsensusRecord(ctx.c, b, 50, 200);
    EXPECT_EQ(b->core.pos, 100);
    // With the reference, a shifted record finds its place again.
    ctx.c.refStart = 0;
    ctx.c.refEnd = uint32_t(genome().size());
    ctx.c.refBases.assign(genome().begin(), genome().end());
    // The bases still belong to 100, so the record is 10 bases off and has to move back within the
    // window from 50 to 200.
    b->core.pos = 90;
    realignConsensusRecord(ctx.c, b, 50, 200);
    EXPECT_EQ(b->core.pos, 100);
    EXPECT_EQ(bam_cigar_string(b), "40M");
    bam1_destroy(b);
}

TEST(UmiPairConsensus, DuplexRunsPerMate) {
    PairSet ps;
    // The mates of the 400-base fragment lie apart, so the duplex is made once for the first mates
    // and once for the second ones, each from two pairs per strand.
    ps.add("dk", 4, 1000, 400, 100, "AC-0", "AC-1");
    Ctx ctx;
    ctx.duplex();
    Sink s;
    ctx.c.consensusOnePair(ps.cs, 0, 1, 0, 0, 4000, s.dups, s.out, nullptr, nullptr, nullptr, nullptr);
    std::vector<const bam1_t*> recs;
    for (auto& o : s.out)
        if (!(o.first->core.flag & 0x400)) recs.push_back(o.first);
    ASSERT_EQ(recs.size(), 2u);
    for (const bam1_t* b : recs) {
        EXPECT_STREQ(bam1_qname(b), "CSS-dk-dk_0");
        EXPECT_EQ(tagText(b, "XZ"), "2,2");
    }
    // The record of the first mate comes before that of the second.
    EXPECT_TRUE(recs[0]->core.flag & 0x40);
    EXPECT_TRUE(recs[1]->core.flag & 0x80);
    // Once per mate record; Dedup halves group counts at the end.
    EXPECT_EQ(ctx.c.pairedStat.duplexHist[2], 2);
    EXPECT_EQ(ctx.c.pairedStat.duplexNonOverlappedGroups, 2);
    EXPECT_GT(ctx.c.pairedStat.duplexNobs, 0);
}

TEST(UmiPairConsensus, DuplexNeedsTheSameMatesOnBothStrands) {
    // Strand 0's first mates and strand 1's second mates lie outside the
    // range and yield no record: the strands' records stand for different
    // mates, so they stay as they are instead of entering the duplex.
    Pool p;
    UmiPairGroup g;
    for (int i = 0; i < 2; ++i) {
        const std::string n0 = "s0_" + std::to_string(i), n1 = "s1_" + std::to_string(i);
        g.pairs.emplace_back(p.add(n0, 0x1 | 0x2 | 0x40 | 0x20, 100, "80M", "AC-0", 300),
                             p.add(n0, 0x1 | 0x2 | 0x80 | 0x10, 300, "80M", "AC-0", 100));
        g.pairs.emplace_back(p.add(n1, 0x1 | 0x2 | 0x40 | 0x10, 300, "80M", "AC-1", 100),
                             p.add(n1, 0x1 | 0x2 | 0x80 | 0x20, 100, "80M", "AC-1", 300));
    }
    // The range takes in the 80M reads at 300, which end at 380. Those at 100 end at 180, before
    // 250, and drop out.
    g.range[0] = 250;
    g.range[1] = 400;
    Ctx ctx;
    ctx.duplex();
    std::deque<bam1_t*> records;
    ConsensusStat stat;
    // Two records come back, one per strand, holding the second mates of strand 0 and the first
    // mates of strand 1.
    EXPECT_EQ(ctx.c.consensusPairDuplex(g, "x", records, stat, 0), 2);
    std::vector<std::string> names;
    for (bam1_t* b : records) {
        names.push_back(bam1_qname(b));
        EXPECT_EQ(tagText(b, "XZ"), "2");
        // These records are in a plain deque and not in a Sink, so the test frees them itself.
        bam1_destroy(b);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"x-D0", "x-D1"}));
    // The strands were not compared with each other, so no observation may be counted.
    EXPECT_EQ(stat.duplexNobs, 0);
}

// ---------------------------------------------------------------------------
// Region scheduler

TEST(UmiConsensusRegion, BatchPlans) {
    std::vector<std::pair<int, int>> r;
    // The ranges are half-open cluster indices. At two threads a total of 2000 stays in one batch
    // with the answer false.
    EXPECT_FALSE(planConsensusBatches({1000, 1000}, 2, true, r));
    EXPECT_EQ(r, (std::vector<std::pair<int, int>>{{0, 2}}));
    // One more than 2000 is enough for a cut, and the plan answers true.
    EXPECT_TRUE(planConsensusBatches({1000, 1001}, 2, true, r));
    EXPECT_EQ(r, (std::vector<std::pair<int, int>>{{0, 1}, {1, 2}}));
    // The third argument set to false keeps the same clusters in one batch.
    EXPECT_FALSE(planConsensusBatches({1000, 1001}, 2, false, r));
    EXPECT_EQ(r, (std::vector<std::pair<int, int>>{{0, 2}}));
    // A large cluster is its own batch.
    EXPECT_TRUE(planConsensusBatches({10, 5000, 10, 10}, 1, true, r));
    EXPECT_EQ(r, (std::vector<std::pair<int, int>>{{0, 2}, {2, 4}}));
    // The answer can be true with a single range, so it does not tell how many batches there are.
    EXPECT_TRUE(planConsensusBatches({3000}, 1, true, r));
    EXPECT_EQ(r, (std::vector<std::pair<int, int>>{{0, 1}}));
    // No clusters still give one range, an empty one, so the list itself is not empty.
    EXPECT_FALSE(planConsensusBatches({}, 1, true, r));
    EXPECT_EQ(r, (std::vector<std::pair<int, int>>{{0, 0}}));
}

namespace {

// A region of many clusters of both kinds; the same for every run.
struct Region {
    PairSet ps;
    SingleReadClusterArray singles;
    explicit Region(int clusters) {
        std::mt19937 rng(7);
        for (int k = 0; k < clusters; ++k) {
            // The latest start is 3099 and the fragment 300 long, so the pairs stay inside the
            // genome; the singles below end at 3659 at the latest.
            const int start = 100 + int(rng() % 3000);
            ps.add("p" + std::to_string(k), 1 + int(rng() % 30), start, 300, 100, k % 3 ? "AC-0" : "AC-1");
            std::vector<BAMRead*> reads;
            const int n = 1 + int(rng() % 30);
            const int pos = 100 + int(rng() % 3500);
            for (int i = 0; i < n; ++i)
                reads.push_back(ps.p.add("s" + std::to_string(k) + "_" + std::to_string(i), 0, pos, "60M", "GG",
                                         -1, uint8_t(20 + rng() % 20)));
            singles.push_back(cluster(reads, "s" + std::to_string(k)));
        }
    }
};

struct RunResult {
    std::vector<std::string> records;
    std::vector<std::string> dups;
    std::vector<std::string> called;
    std::string report;
};

std::string recordText(const bam1_t* b) {
    // The whole record is printed as text, so comparing runs covers its fields and not just names
    // and positions.
    char buf[4096];
    bam1_print(b, buf, sizeof buf, 0, nullptr, 0);
    return buf;
}

RunResult runRegion(Region& region, int threads, Locus begin = 0, Locus statBegin = 0, Locus end = 4000) {
    std::unique_ptr<thread_coop> pool;
    // Zero threads pass a null pool, which is the serial run the others are compared with.
    if (threads > 0) {
        pool.reset(new thread_coop);
        for (int i = 0; i < threads; ++i) pool->startWorker([] {});
    }
    Ctx ctx;
    Sink s;
    // The first mates go into the set beforehand, so the comparison also covers which reads the
    // run takes out of it.
    for (auto& c : region.ps.cs)
        for (auto& p : c.pairs) s.dups.insert(p.first);
    ctx.c.consensusRegion(region.ps.cs, region.singles, begin, statBegin, end, s.dups, s.out, Sink::cb, &s,
                          pool.get());
    if (pool) pool->stopPool();
    RunResult r;
    // The records are not sorted: their order is part of what has to be equal for different thread
    // counts.
    for (auto& o : s.out) r.records.push_back(recordText(o.first));
    for (Read* d : s.dups) r.dups.push_back(std::string(d->qname) + "/" + std::to_string(d->flag));
    std::sort(r.dups.begin(), r.dups.end());
    // Callbacks come in read-address order per batch: compare them as a set.
    for (const Read* c : s.called) r.called.push_back(std::string(c->qname) + "/" + std::to_string(c->flag));
    std::sort(r.called.begin(), r.called.end());
    // Both blocks are merged before printing, so one text stands for the statistics of the run.
    r.report = testutil::fileText([&](FILE* f) { ctx.c.pairedStat.merge(ctx.c.unpairedStat).print(f); });
    return r;
}

}  // namespace

TEST(UmiConsensusRegion, SameOutputsForAnyThreadCount) {
    Region region(400);
    size_t pairs = 0;
    for (auto& c : region.ps.cs) pairs += c.pairs.size();
    // The bound makes sure that the region is large enough to be cut into batches at two threads,
    // where a total above 2000 is split.
    ASSERT_GT(pairs, 2000u);
    const RunResult one = runRegion(region, 0);
    EXPECT_FALSE(one.records.empty());
    EXPECT_NE(one.report.find("input reads: "), std::string::npos);
    // The same region object is used for each run, so a run must not leave changes in it that
    // alter the next one.
    for (int threads : {2, 8}) {
        SCOPED_TRACE(threads);
        const RunResult r = runRegion(region, threads);
        EXPECT_EQ(r.records, one.records);
        EXPECT_EQ(r.dups, one.dups);
        EXPECT_EQ(r.called, one.called);
        EXPECT_EQ(r.report, one.report);
    }
}

TEST(UmiConsensusRegion, CountsReadsAndQualitiesInTheWindow) {
    Pool p;
    PairedReadClusterArray pairs;
    SingleReadClusterArray singles;
    // Two reads of 10 bases with quality 30 lie inside the window; they alone make up the 2 input
    // reads and 20 input bases expected below.
    singles.push_back(cluster({p.add("a", 0, 100, "10M", "", -1, 30), p.add("b", 0, 100, "10M", "", -1, 30)}));
    singles.push_back(cluster({p.add("c", 0, 50, "10M", "", -1, 30)}, "k2"));  // ends before statBegin
    singles.push_back(cluster({p.add("d", 0, 900, "10M", "", -1, 30)}, "k3"));  // past end
    Ctx ctx;
    Sink s;
    // The window runs from 0 to 500 and statistics start at 80: the read at 50 ends at 60 and is
    // processed without being counted as input, and the one at 900 is left out entirely.
    ctx.c.consensusRegion(pairs, singles, 0, 80, 500, s.dups, s.out, nullptr, nullptr, nullptr);
    EXPECT_EQ(ctx.c.unpairedStat.inputReads, 2);
    EXPECT_EQ(ctx.c.unpairedStat.inputBqHist[30], 20);
    // Consensus of a and b, its two duplicates and c's lone consensus and
    // duplicate; the consensus records, not the duplicates, are counted as
    // output, into the paired block.
    int64_t made = 0;
    for (const auto& o : s.out) made += (o.first->core.flag & 0x400) ? 0 : 1;
    EXPECT_EQ(made, 2);
    EXPECT_EQ(ctx.c.pairedStat.outputReads, made);
    int64_t bases = 0;
    for (int q = 0; q < ConsensusStat::kQualBins; ++q) bases += ctx.c.pairedStat.outputBqHist[q];
    // Each consensus record has 10 bases, so the quality bins must add up to 20.
    EXPECT_EQ(bases, 10 * made);
    // No clusters: nothing.
    PairedReadClusterArray np;
    SingleReadClusterArray ns;
    Ctx empty;
    Sink e;
    // Without any cluster the call has to return cleanly from one empty batch.
    empty.c.consensusRegion(np, ns, 0, 0, 500, e.dups, e.out, nullptr, nullptr, nullptr);
    EXPECT_TRUE(e.out.empty());
    EXPECT_EQ(empty.c.pairedStat.inputReads + empty.c.unpairedStat.inputReads, 0);
}

TEST(UmiConsensusRegion, FailingBatchRaisesAfterAllAndAddsNothing) {
    Region region(200);
    // A spliced read without an RNA caller fails its batch.
    region.singles.push_back(cluster({region.ps.p.add("n1", 0, 100, "20M100N20M"),
                                      region.ps.p.add("n2", 0, 100, "20M100N20M")}, "spliced"));
    // The serial run and the pooled one must treat the failure alike.
    for (int threads : {0, 2}) {
        SCOPED_TRACE(threads);
        std::unique_ptr<thread_coop> pool;
        if (threads) {
            pool.reset(new thread_coop);
            for (int i = 0; i < threads; ++i) pool->startWorker([] {});
        }
        Ctx ctx;
        Sink s;
        EXPECT_THROW(ctx.c.consensusRegion(region.ps.cs, region.singles, 0, 0, 4000, s.dups, s.out, Sink::cb, &s,
                                           pool.get()),
                     RuntimeError);
        // The pool has to remain usable after the error, so that it can still be stopped before it
        // is destroyed.
        if (pool) pool->stopPool();
        // The other batches can succeed, but their counts and records must not reach the context
        // or the output once one batch has failed.
        EXPECT_EQ(ctx.c.pairedStat.inputReads + ctx.c.unpairedStat.inputReads, 0);
        EXPECT_EQ(ctx.c.pairedStat.outputReads, 0);
        EXPECT_TRUE(s.out.empty());
    }
}

// ---------------------------------------------------------------------------
// Simulated barcoded molecules, scored by the MI scorer (pysam)

namespace {

struct ScoredRun {
    // This stays false on each early return, so a test has to check it before it reads the
    // numbers.
    bool ok = false;
    std::string json;
    double raw = 0, consensus = 0;
    double twoStrandRaw = 0, twoStrand = 0;  // molecules read on both strands
    std::string bam;                         // the records written
};

double jsonNumber(const std::string& json, const std::string& key) {
    // The opening quote is part of the search, so raw_rate does not match inside
    // two_strand_raw_rate. The 4 added to the key length skips two quotes, the colon and the
    // space. A missing key gives -1.
    const size_t at = json.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : std::atof(json.c_str() + at + key.size() + 4);
}

// The simulator's molecules through the region consensus (barcode
// correction, 2 threads), written to a BAM and scored. With models, the
// callers are those the set-up makes from the header's model lines (duplex
// exactly when it holds a duplex model); else the test's model-less callers.
// mates: the molecules are read pairs, in pair clusters.
ScoredRun scoreMolecules(const std::string& dir, bool suffixed, bool duplex, const VCFHeader* models = nullptr,
                         bool mates = false) {
    ScoredRun run;
    std::unique_ptr<BAMHandle> h = openBamFile((dir + "/molecules.bam").c_str(), nullptr, 0);
    if (!h || !h->header()) return run;
    std::vector<std::unique_ptr<BAMRead>> reads;
    // One record buffer serves the whole loop and is freed before the reads are used, so each
    // BAMRead must not depend on it any more.
    bam1_t* b = bam1_init();
    while (h->bam_read1(b) > 0) reads.emplace_back(new BAMRead(b, nullptr, 0));
    bam1_destroy(b);
    SingleReadClusterArray singles;
    PairedReadClusterArray pairs;
    if (mates) {
        // One pair cluster per fragment start, the left mate first, span as
        // the signature runs give it.
        std::map<std::string, BAMRead*> left;
        for (auto& r : reads) {
            // The first record seen under a name is kept as the left mate, and the second one
            // completes the pair. This relies on input in position order.
            auto it = left.find(r->qname);
            if (it == left.end()) {
                left[r->qname] = r.get();
                continue;
            }
            BAMRead* l = it->second;
            // Just the latest cluster is compared, so pairs with the same left start have to be
            // completed one after another to share a cluster. The span is taken from the first of
            // them.
            if (pairs.empty() || pairs.back().spanBegin != int64_t(l->pos)) {
                pairs.emplace_back();
                pairs.back().key = "c" + std::to_string(l->pos);
                pairs.back().spanBegin = l->pos;
                pairs.back().spanEnd = r->end;
            }
            pairs.back().pairs.emplace_back(l, r.get());
        }
    } else {
        for (auto& r : reads) {
            // A new cluster starts when the position changes, so reads with the same start have to
            // follow each other in the file.
            if (singles.empty() || singles.back().position != int64_t(r->pos)) {
                singles.emplace_back();
                singles.back().key = "c" + std::to_string(r->pos);
                singles.back().position = r->pos;
            }
            singles.back().reads.push_back(r.get());
        }
    }
    Ctx ctx;
    // The simulator writes its barcodes to RX, while the context is set up for the XR of the
    // hand-made reads.
    ctx.c.param.umi_tag = "RX";
    // Graph matching: an error group of two joins its molecule too.
    BarcodeECCModelByMatch model("RX", 1, 0, 1);
    model.tagFormat = suffixed ? 1 : 0;
    if (models) {
        ctx.c.tempDir = dir;
        ctx.c.loadErrorModels(*models);
        // A header whose models do not fit the requested mode ends the run with ok still false, so
        // a simplex run cannot pass as a duplex one.
        if ((ctx.c.duplexConsensusCaller != nullptr) != duplex) return run;
    } else if (duplex) {
        ctx.duplex();
    }
    ctx.c.eccModel = &model;
    // The sequence lines are joined and the name lines skipped, which gives the right reference
    // for a file with one contig.
    const std::string ref = [&] {
        std::ifstream in(dir + "/ref.fa");
        std::string line, seq;
        while (std::getline(in, line))
            if (!line.empty() && line[0] != '>') seq += line;
        return seq;
    }();
    // Polishing is switched on here, which is why the window and its bases are filled in next.
    ctx.c.polishSoftClips = 1;
    ctx.c.refStart = 0;
    ctx.c.refEnd = uint32_t(ref.size());
    ctx.c.refBases.assign(ref.begin(), ref.end());
    thread_coop pool;
    for (int i = 0; i < 2; ++i) pool.startWorker([] {});
    Sink s;
    ctx.c.consensusRegion(pairs, singles, 0, 0, uint32_t(ref.size()), s.dups, s.out, nullptr, nullptr, &pool);
    pool.stopPool();
    // Mode and models go into the file name, so the runs a test makes in one directory do not
    // overwrite each other.
    const std::string out = dir + (duplex ? "/duplex" : "/simplex") + (models ? "_models.bam" : ".bam");
    {
        std::unique_ptr<ReadWriter> w(createReadWriter(out, nullptr, WriterOptions(), "bam"));
        w->open(nullptr, h->header(), 1, 0);
        for (auto& o : s.out)
            if (w->write(o.first) != 0) return run;
        // The writer is finished and checked inside its block; quickcheck and the scorer then read
        // a complete file.
        if (w->doneBam() != 0) return run;
    }
    if (system(("samtools quickcheck '" + out + "'").c_str()) != 0) return run;
    run.bam = out;
    const std::string score = std::string(QV_TESTDATA_DIR) + "/../scripts/umi_mi_score.py";
    run.json = testutil::runOutput("/usr/bin/python3 '" + score + "' '" + dir + "/truth_molecules.tsv' '" + out +
                                   "' '" + dir + "/ref.fa' && echo scored");
    // The word is echoed just when the scorer exits with 0, so its presence in the captured text
    // stands for success.
    run.ok = run.json.find("scored") != std::string::npos;
    run.raw = jsonNumber(run.json, "raw_rate");
    run.consensus = jsonNumber(run.json, "consensus_rate");
    run.twoStrandRaw = jsonNumber(run.json, "two_strand_raw_rate");
    run.twoStrand = jsonNumber(run.json, "two_strand_consensus_rate");
    return run;
}

// Error models trained the way Dedup trains them, on the simulator's deep
// target (exact UMIs), as the score-info header's model lines: without and
// with the duplex models. The duplex counts are those the molecules plant:
// the strands of a molecule differ at one base in 80.
struct TrainedHeaders {
    VCFHeader simplex, duplex;
    bool ok = false;
    TrainedHeaders() {
        testutil::TempDir dir("umi_models");
        // The simulator's default rate, spelled as the collection tests ask
        // for it, so that the run makes the deep target once.
        const std::string sim = umisim::sharedSimulation("umitrain", 11, "--deep-target 700 --mu1 " + std::to_string(1e-3));
        if (sim.empty()) return;
        std::unique_ptr<BAMHandle> h = openBamFile((sim + "/deep.bam").c_str(), nullptr, 0);
        if (!h) return;
        // The header supplies the read group for each read below, so it is built before the reads
        // are.
        ReadFileHeader header(std::vector<BAMHandle*>{h.get()}, nullptr, 1);
        std::vector<std::unique_ptr<BAMRead>> owned;
        std::vector<Read*> reads;
        bam1_t* b = bam1_init();
        while (h->bam_read1(b) > 0) {
            // This vector owns the reads, and the second one holds the plain pointers that the
            // collection takes; both must last until the counts are made.
            owned.emplace_back(new BAMRead(b, header.getReadGroup(b, 0), 0));
            reads.push_back(owned.back().get());
        }
        bam1_destroy(b);
        BarcodeECCModelBase exact("RX");
        UmiContext umi(&header);
        umi.param.umi_tag = "RX";
        umi.eccModel = &exact;
        umi.modelMinBaseQual = 20;
        umi.tempDir = dir.path();
        AlgoContext ctx;
        DedupImpl::collectUmiModelData(ctx, 0, 2600, reads, 0x20B04, {0}, DedupParams(), umi);
        if (!umi.alleleCounts) return;
        // The text printed while the models are built is caught and dropped, to keep it out of the
        // test output.
        testing::internal::CaptureStderr();
        // The simplex header is built first, before the duplex counts and the tag format with
        // strand digits are in place, so it gets no duplex model.
        umi.buildErrorModels(simplex);
        UMI_MODEL::DuplexCount& d = umi.alleleCounts->duplex;
        // 100 differences in 8000 compared bases are the one in 80 named above.
        d.nDuplex = 8000;
        d.nDiff = 100;
        // The model builder sees the strand digit through the tag format, so it changes between
        // the two builds.
        exact.tagFormat = 1;
        umi.buildErrorModels(duplex);
        testing::internal::GetCapturedStderr();
        size_t at = 0;
        // Both builds have to succeed: consensus models in the first header, and model 3, the
        // duplex one, in the second.
        ok = hasConsensusModel(simplex) && duplex.getMeta("consensus_mod_3", at) != nullptr;
    }
    // Training is slow, so it runs once per process and both rounds of the test share its headers.
    static const TrainedHeaders& get() {
        static const TrainedHeaders t;
        return t;
    }
};

}  // namespace

TEST(UmiClusterConsensusOracle, SimulatedMoleculesMapToOneMi) {
    QV_NEED(umisim::havePysam(), "python3 pysam and numpy");
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    testutil::TempDir dir("umi_molecules");
    const std::string sim = std::string(QV_TESTDATA_DIR) + "/../scripts/umi_sim.py";
    ASSERT_EQ(system(("/usr/bin/python3 '" + sim + "' --out '" + dir.path() + "' --seed 11 --molecules 120").c_str()),
              0);
    const ScoredRun r = scoreMolecules(dir.path(), false, false);
    ASSERT_TRUE(r.ok) << r.json;
    // The count of 120 matches the number of molecules simulated, so a molecule lost or left
    // unscored shows up here.
    EXPECT_EQ(jsonNumber(r.json, "molecules"), 120) << r.json;
    EXPECT_LT(r.consensus, r.raw) << r.json;
}

TEST(UmiClusterConsensusOracle, DuplexMoleculesMapToOneMi) {
    QV_NEED(umisim::havePysam(), "python3 pysam and numpy");
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    testutil::TempDir dir("umi_duplex");
    const std::string sim = std::string(QV_TESTDATA_DIR) + "/../scripts/umi_sim.py";
    ASSERT_EQ(system(("/usr/bin/python3 '" + sim + "' --out '" + dir.path() + "' --seed 12 --molecules 120 --duplex")
                         .c_str()),
              0);
    // Both modes run on the same simulated reads, so their error rates can be compared directly.
    const ScoredRun simplex = scoreMolecules(dir.path(), true, false);
    const ScoredRun duplex = scoreMolecules(dir.path(), true, true);
    ASSERT_TRUE(simplex.ok) << simplex.json;
    ASSERT_TRUE(duplex.ok) << duplex.json;
    EXPECT_EQ(jsonNumber(duplex.json, "molecules"), 120) << duplex.json;
    // With the strand-1 PCR errors the duplex consensus must not do worse.
    EXPECT_LE(duplex.consensus, simplex.consensus) << simplex.json << duplex.json;
}

// Over the molecules read on both strands, the strand-1 PCR error is in the
// simplex records; the duplex consensus sees the strands disagree. Unpaired
// reads, and read pairs (mates overlapping or apart).
TEST(UmiClusterConsensusOracle, DuplexBelowSimplexWithTrainedModels) {
    QV_NEED(umisim::havePysam(), "python3 pysam and numpy");
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    // The training run uses a different simulation from the one scored below, so the models are
    // not fitted to the molecules they are judged on.
    const TrainedHeaders& models = TrainedHeaders::get();
    ASSERT_TRUE(models.ok);
    for (bool mates : {false, true}) {
        SCOPED_TRACE(mates ? "read pairs" : "unpaired reads");
        testutil::TempDir dir("umi_duplex_models");
        const std::string sim = std::string(QV_TESTDATA_DIR) + "/../scripts/umi_sim.py";
        const std::string run = "/usr/bin/python3 '" + sim + "' --out '" + dir.path() +
                                "' --seed 12 --molecules 120 --duplex" + (mates ? " --mates" : "");
        ASSERT_EQ(system(run.c_str()), 0);
        const ScoredRun simplex = scoreMolecules(dir.path(), true, false, &models.simplex, mates);
        const ScoredRun duplex = scoreMolecules(dir.path(), true, true, &models.duplex, mates);
        ASSERT_TRUE(simplex.ok) << simplex.json;
        ASSERT_TRUE(duplex.ok) << duplex.json;
        EXPECT_EQ(jsonNumber(duplex.json, "molecules"), 120) << duplex.json;
        // The comparisons of two-strand rates mean something just when enough molecules were read
        // on both strands, so more than 50 are demanded first.
        ASSERT_GT(jsonNumber(duplex.json, "two_strand_molecules"), 50) << duplex.json;
        // Either consensus has to beat the raw reads before the two are compared with each other.
        EXPECT_LT(simplex.twoStrand, simplex.twoStrandRaw) << simplex.json;
        EXPECT_LT(duplex.twoStrand, duplex.twoStrandRaw) << duplex.json;
        EXPECT_LT(duplex.twoStrand, simplex.twoStrand) << simplex.json << duplex.json;
        EXPECT_LT(duplex.consensus, simplex.consensus) << simplex.json << duplex.json;
        // Unpaired reads leave no mate fields to compare with fixmate.
        if (!mates) continue;
        // The duplex mates of the fragments whose mates are apart.
        const auto cols = fixmateColumns(duplex.bam, dir.path());
        // 120 lines are 60 pairs: fragments whose mates overlap give a merged record without the
        // paired flag and are filtered out. The size also guards against two empty lists.
        EXPECT_EQ(cols.first.size(), 120u);
        EXPECT_EQ(cols.first, cols.second);
    }
}
