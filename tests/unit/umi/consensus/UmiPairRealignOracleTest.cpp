// Pair families of the seeded UMI simulator, each the copies of one fragment
// with one planted indel (homopolymers, dinucleotide repeats, plain
// sequence), aligned by bwa mem so that reads ending near the indel come back
// soft-clipped. After indel projection every rewritten read carries the
// planted indel (the same haplotype over its span); after the local
// realignment every read lies ungapped on the common reference (or on its
// template read) at its true offset along the fragment; bases and qualities
// never change; samtools accepts every record.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../UmiSimUtil.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/consensus/UmiPairProjection.h"
#include "algo/umi/consensus/UmiPairRealign.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/reads/Read.h"

namespace {

struct Truth {
    int overlapping = 0;
    int64_t site = 0;
    std::string type;
    int length = 0;
    std::string ins;
    int64_t fs = 0, fe = 0;
};

// The haplotype the alignment spells over its reference span: reference
// bases under M, the read's bases for insertions, nothing for deletions.
std::string alignedHaplotype(const Read& r, const std::string& ref) {
    std::string out;
    int64_t p = r.pos;
    int q = 0;
    const char* b = reinterpret_cast<const char*>(r.getBases());
    for (int i = 0; i < r.ncigar; ++i) {
        const int op = bam_cigar_op(r.cigar[i]);
        const int len = int(bam_cigar_oplen(r.cigar[i]));
        if (op == BAM_CMATCH) out += ref.substr(size_t(p), size_t(len));
        if (op == BAM_CINS) out.append(b + q, size_t(len));
        if (bam_cigar_consumes_ref(op)) p += len;
        if (bam_cigar_consumes_query(op)) q += len;
    }
    return out;
}

// The truth's haplotype over [a, b).
std::string truthHaplotype(const Truth& t, const std::string& ref, int64_t a, int64_t b) {
    std::string out;
    for (int64_t p = a; p < b; ++p) {
        if (t.type == "ins" && p == t.site) out += t.ins;
        if (t.type == "del" && p >= t.site && p < t.site + t.length) continue;
        out += ref[size_t(p)];
    }
    return out;
}

// The length of the read's first insertion (type 1) or deletion (type 2), 0
// without one.
int indelLength(const Read& r, int type) {
    for (int i = 0; i < r.ncigar; ++i)
        if (bam_cigar_op(r.cigar[i]) == (type == 1 ? BAM_CINS : BAM_CDEL)) return int(bam_cigar_oplen(r.cigar[i]));
    return 0;
}

bool hasIndel(const Read& r) {
    for (int i = 0; i < r.ncigar; ++i)
        if (bam_cigar_op(r.cigar[i]) == BAM_CINS || bam_cigar_op(r.cigar[i]) == BAM_CDEL) return true;
    return false;
}

int64_t unclippedStart(const Read& r) {
    int lead, trail;
    r.getSoftClips(lead, trail);
    return int64_t(r.pos) - lead;
}

}  // namespace

TEST(UmiPairRealignOracle, SimulatedIndelFamiliesAlignedByBwa) {
    QV_NEED(umisim::havePysam(), "python3 with pysam and numpy");
    QV_NEED(testutil::haveTool("bwa"), "bwa");
    QV_NEED(testutil::haveTool("samtools"), "samtools");
    testutil::TempDir dir("umipairs");
    const std::string d = dir.path();
    const std::string sim = std::string(QV_TESTDATA_DIR) + "/../scripts/umi_sim.py";
    ASSERT_EQ(system(("/usr/bin/python3 '" + sim + "' --out '" + d + "' --seed 123 --indel-pairs 60").c_str()), 0);
    ASSERT_EQ(system(("cd '" + d + "' && bwa index ref.fa 2>/dev/null && bwa mem -C -v 1 ref.fa reads_1.fq reads_2.fq "
                      "2>/dev/null | samtools view -b -o aln.bam -")
                         .c_str()),
              0);
    const std::string ref = umisim::fastaSequence(d + "/ref.fa");

    std::map<int, Truth> truth;
    {
        std::ifstream in(d + "/truth_indels.tsv");
        int fid;
        Truth t;
        while (in >> fid >> t.overlapping >> t.site >> t.type >> t.length >> t.ins >> t.fs >> t.fe) truth[fid] = t;
    }
    ASSERT_EQ(truth.size(), 60u);
    std::map<std::pair<std::string, int>, int> offsetOf;
    {
        std::ifstream in(d + "/truth_mates.tsv");
        std::string name;
        int mate, fid, off, len;
        while (in >> name >> mate >> fid >> off >> len) offsetOf[{name, mate}] = off;
    }

    std::unique_ptr<BAMHandle> h = openBamFile((d + "/aln.bam").c_str(), nullptr, 0);
    ASSERT_NE(h->header(), nullptr) << h->errorText();
    std::vector<std::unique_ptr<BAMRead>> reads;
    bam1_t* b = bam1_init();
    while (h->bam_read1(b) > 0)
        if (!(b->core.flag & 0x904)) reads.emplace_back(new BAMRead(b, nullptr, 0));
    bam1_destroy(b);
    // Pairs by name, families by MI.
    std::map<std::string, std::pair<BAMRead*, BAMRead*>> byName;
    for (const auto& r : reads) (r->flag & 0x40 ? byName[r->qname].first : byName[r->qname].second) = r.get();
    std::map<int, std::vector<ReadPair>> families;
    for (const auto& [name, pr] : byName)
        if (pr.first && pr.second)
            families[atoi(aux_string_value(bam1_aux_find(&pr.first->bam, "MI")))].push_back(pr);

    UMIParam param;
    std::vector<std::unique_ptr<Read>> kept;
    std::vector<const Read*> written;
    int projected = 0, overlapRealigned = 0, apartRealigned = 0, clippedAtIndel = 0;
    for (auto& [fid, pairs] : families) {
        SCOPED_TRACE("family " + std::to_string(fid));
        const Truth& t = truth[fid];
        std::map<const Read*, const BAMRead*> origin;
        // Whether the aligner placed the planted indel in some read.
        bool carried = false;
        for (const ReadPair& p : pairs) {
            for (const Read* r : {p.first, p.second})
                carried = carried || indelLength(*r, t.type == "ins" ? 1 : 2) == t.length;
            origin[p.first] = static_cast<const BAMRead*>(p.first);
            origin[p.second] = static_cast<const BAMRead*>(p.second);
            for (const Read* r : {p.first, p.second}) {
                int lead, trail;
                r->getSoftClips(lead, trail);
                if ((trail && std::abs(int64_t(r->end) - t.site) < 15) || (lead && std::abs(int64_t(r->pos) - t.site) < 15))
                    ++clippedAtIndel;
            }
        }
        CreatedReads created;
        int64_t range[2] = {INT64_MAX, INT64_MIN};
        for (const ReadPair& p : pairs)
            for (const Read* r : {p.first, p.second}) {
                range[0] = std::min<int64_t>(range[0], r->pos);
                range[1] = std::max<int64_t>(range[1], r->end);
            }
        project_pair_indels(param, range, pairs, created);
        // A rewritten read takes its mate's indel: the planted one, where
        // the aligner placed it in the mate or at an equivalent position.
        for (const ReadPair& p : pairs)
            for (int side = 0; side < 2; ++side) {
                const Read& r = side ? *p.second : *p.first;
                const Read& mate = side ? *p.first : *p.second;
                bool made = false;
                for (const auto& c : created) made = made || c.get() == &r;
                if (!made) continue;
                ++projected;
                SCOPED_TRACE(std::string(r.qname) + " " + r.getCigarString() + " at " + std::to_string(r.pos));
                EXPECT_EQ(cigar_query_length(r.cigar, r.ncigar), r.len);
                const int type = t.type == "ins" ? 1 : 2;
                EXPECT_EQ(indelLength(r, type), t.length);
                if (alignedHaplotype(r, ref) != truthHaplotype(t, ref, r.pos, r.end)) {
                    ReadEventMap rm, mm;
                    build_event_map(r, rm);
                    build_event_map(mate, mm);
                    bool shared = false;
                    for (const auto& [pos, ev] : rm)
                        if (ev.type == type && mm.count(pos) && mm[pos].type == type && mm[pos].length == ev.length)
                            shared = true;
                    EXPECT_TRUE(shared) << "neither the planted indel nor the mate's";
                }
            }
        // The realigned reads descend from the reads they replace.
        for (const auto& c : created)
            for (const ReadPair& p : pairs)
                if (p.first == c.get() || p.second == c.get()) {
                    const Read* old = nullptr;
                    for (const auto& [o, src] : origin)
                        if (std::string(o->qname) == c->qname && (o->flag & 0xc0) == (c->flag & 0xc0)) old = src;
                    if (old) origin[c.get()] = static_cast<const BAMRead*>(old);
                }
        const size_t before = created.size();
        const std::vector<ReadPair> projectedPairs = pairs;
        const int got = realign_pair_group(param, range, pairs, created);
        const bool realigned = created.size() > before;
        if (realigned) (got > 0 ? overlapRealigned : apartRealigned) += 1;

        for (const ReadPair& p : pairs)
            for (const Read* r : {p.first, p.second}) {
                SCOPED_TRACE(std::string(r->qname) + (r->flag & 0x40 ? "/1" : "/2"));
                const BAMRead* src = nullptr;
                for (const auto& [o, s] : origin)
                    if (std::string(o->qname) == r->qname && (o->flag & 0xc0) == (r->flag & 0xc0)) src = s;
                ASSERT_NE(src, nullptr);
                ASSERT_EQ(r->len, src->len);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->getBases()), size_t(r->len)),
                          std::string(reinterpret_cast<const char*>(src->getBases()), size_t(src->len)));
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->getQuals()), size_t(r->len)),
                          std::string(reinterpret_cast<const char*>(src->getQuals()), size_t(src->len)));
                EXPECT_EQ(cigar_query_length(r->cigar, r->ncigar), r->len);
                written.push_back(r);
            }
        for (auto& c : created) kept.push_back(std::move(c));
        if (!realigned || !carried) continue;
        if (got > 0) {
            // On the common reference, the fragment itself: no gaps, and
            // every read at its offset along the fragment.
            const Read* anchor = pairs.empty() ? nullptr : pairs[0].first;
            for (const ReadPair& p : pairs)
                for (const Read* r : {p.first, p.second}) {
                    SCOPED_TRACE(std::string(r->qname) + " " + r->getCigarString());
                    EXPECT_FALSE(hasIndel(*r));
                    const int want = offsetOf[{r->qname, r->flag & 0x40 ? 1 : 2}] -
                                     offsetOf[{anchor->qname, anchor->flag & 0x40 ? 1 : 2}];
                    EXPECT_EQ(unclippedStart(*r) - unclippedStart(*anchor), want);
                }
        } else {
            // Apart: first reads share the fragment's start, second reads its
            // end, each side laid on its template read.
            for (const ReadPair& p : pairs) {
                EXPECT_FALSE(hasIndel(*p.first)) << p.first->qname << " " << p.first->getCigarString();
                EXPECT_EQ(unclippedStart(*p.first), unclippedStart(*pairs[0].first)) << p.first->qname;
                int lead, trail;
                p.second->getSoftClips(lead, trail);
                int lead0, trail0;
                pairs[0].second->getSoftClips(lead0, trail0);
                EXPECT_EQ(int64_t(p.second->end) + trail, int64_t(pairs[0].second->end) + trail0) << p.second->qname;
            }
        }
    }
    // Every kind of family was met.
    EXPECT_GT(clippedAtIndel, 10);
    EXPECT_GT(projected, 5);
    EXPECT_GT(overlapRealigned, 5);
    EXPECT_GT(apartRealigned, 5);

    const std::string out = d + "/rewritten.bam";
    std::unique_ptr<ReadWriter> w(createReadWriter(out, nullptr, WriterOptions(), "bam"));
    w->open(nullptr, h->header(), 1, 0);
    bam1_t* rec = bam1_init();
    for (const Read* r : written) {
        r->toBam(rec);
        ASSERT_EQ(w->write(rec), 0);
    }
    bam1_destroy(rec);
    ASSERT_EQ(w->doneBam(), 0);
    EXPECT_EQ(system(("samtools quickcheck '" + out + "'").c_str()), 0);
    EXPECT_EQ(testutil::runOutput("samtools view '" + out + "' | wc -l"), std::to_string(written.size()) + "\n");
}
