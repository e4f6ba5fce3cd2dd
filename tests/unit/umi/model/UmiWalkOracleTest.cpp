// The base observation walk over the simulator's families, judged by a walk
// of pysam's aligned pairs against each family's consensus.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../../readdata/ReadTestUtil.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "algo/umi/model/UmiObservations.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"

using namespace UMI_MODEL;

namespace {

// The mask of a consensus CIGAR: 2 on deleted positions, 4 on clipped ones.
std::vector<uint8_t> maskOf(const std::vector<uint32_t>& cigar, int& length) {
    // The mask and length run on different axes. Insertions add to length but get no mask entry;
    // deletions get entries but add no length; soft clips count in both. For 60M2I40M3D50M the
    // length is 152 and the mask has 153 entries.
    std::vector<uint8_t> mask;
    length = 0;
    for (uint32_t w : cigar) {
        const int op = int(bam_cigar_op(w));
        const int n = int(bam_cigar_oplen(w));
        if (bam_cigar_type(op) & 1) length += n;
        if (op != BAM_CINS) mask.insert(mask.end(), size_t(n), op == BAM_CDEL ? 2 : op == BAM_CSOFT_CLIP ? 4 : 0);
    }
    return mask;
}

void addCounts(std::map<std::tuple<std::string, int, char>, int>& out, const std::string& key,
               const std::vector<int>& counts) {
    // Counts are stored four to a column, so index 9 is column 2, base C. Zero counts are left
    // out, which lets the number of keys be compared with the oracle's later.
    for (size_t i = 0; i < counts.size(); ++i)
        if (counts[i]) out[{key, int(i / 4), "ACGT"[i % 4]}] = counts[i];
}

// The command succeeds only if both imports work, and it uses the same interpreter path as the
// simulator and the oracle below.
bool havePysam() { return system("/usr/bin/python3 -c 'import pysam, numpy' >/dev/null 2>&1") == 0; }

}  // namespace

TEST(UmiWalkOracle, BaseReadingsOfSimulatedFamilies) {
    QV_NEED(havePysam(), "python3 with pysam and numpy");
    testutil::TempDir dir("umiwalk");
    const std::string sim = std::string(QV_TESTDATA_DIR) + "/../scripts/umi_sim.py";
    const std::string oracle = std::string(QV_TESTDATA_DIR) + "/../tests/unit/umi/umi_model_oracle.py";
    // The fixed seed makes every run ask for the same simulated families.
    ASSERT_EQ(system(("/usr/bin/python3 '" + sim + "' --out '" + dir.path() + "' --seed 121 --families 200 --pairs 4")
                         .c_str()),
              0);
    std::unique_ptr<BAMHandle> h = openBamFile((dir.path() + "/families.bam").c_str(), nullptr, 0);
    ASSERT_NE(h->header(), nullptr) << h->errorText();
    // Holds the reads for the whole test, since both maps keep only raw pointers to them.
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::map<std::string, std::vector<Read*>> families;
    std::map<std::string, std::vector<Read*>> pairs;  // mate 1, mate 2
    bam1_t* b = bam1_init();
    while (h->bam_read1(b) > 0) {
        owned.emplace_back(new BAMRead(b, nullptr, 0));
        BAMRead* r = owned.back().get();
        if (r->flag & 0x4) continue;
        if (r->flag & 0x1) {
            auto& p = pairs[r->qname];
            // Both slots exist from the first mate on, and a slot stays null if its mate never
            // arrives, for example because it was skipped as unmapped. The pair loop tests for
            // that before using the reads.
            p.resize(2);
            p[(r->flag & 0x40) ? 0 : 1] = r;
            continue;
        }
        // Reads without the paired flag are grouped by their MI tag, which has to match the family
        // names in the truth table.
        families[aux_string_value(bam1_aux_find(&r->bam, "MI"))].push_back(r);
    }
    bam1_destroy(b);

    std::map<std::tuple<std::string, int, char>, int> ours;
    std::ifstream truth(dir.path() + "/truth_families.tsv");
    std::string fam, cigarText, kind;
    int64_t start, end;
    int walked = 0;
    while (truth >> fam >> start >> end >> cigarText >> kind) {
        if (!families.count(fam)) continue;
        const std::vector<Read*>& reads = families[fam];
        std::vector<std::pair<int, int>> clips;
        for (const Read* r : reads) {
            int l, t;
            r->getSoftClips(l, t);
            clips.emplace_back(l, t);
        }
        const std::vector<uint32_t> cigar = readtest::parseCigar(cigarText);
        int length = 0;
        // maskOf also sets length, so it must run before the count vector is sized from it.
        const std::vector<uint8_t> mask = maskOf(cigar, length);
        ASSERT_EQ(int64_t(mask.size()), end - start) << fam;
        std::vector<int> counts(size_t(length) * 4, 0);
        RepAwareErrorModel ctx;
        ctx.initContext(0, length, nullptr);
        // No likelihoods are passed and the context has no model set: this walk is used only for
        // its base counts.
        accumBaseObservations(ctx, 10, reads, nullptr, clips, start, end, length, mask, cigar, nullptr,
                              counts.data(), nullptr, true);
        addCounts(ours, fam, counts);
        ++walked;
    }
    // Truth rows without reads are passed over, so this floor keeps the test from succeeding on a
    // handful of families.
    EXPECT_GE(walked, 150);

    // Each mate pair as a family of two reads in a row, over the consensus
    // its two reads make.
    std::ofstream pairTable(dir.path() + "/pairs.tsv");
    ErrorModelParam params;
    int paired = 0, overlapped = 0;
    for (const auto& kv : pairs) {
        if (kv.second.size() != 2 || !kv.second[0] || !kv.second[1]) continue;
        UMIErrorModel::DatumWithReads d(&params, kv.second);
        d.prepare();
        // Pairs without a consensus are skipped before the table row is written, so the oracle is
        // never asked about a pair that was not walked here.
        if (d.cons_len <= 0) continue;
        const std::string cigarText = Read::cigarToString(int(d.cigar.size()), d.cigar.data());
        // The oracle gets the very window and CIGAR used here, so a difference in the counts comes
        // from the walk and not from the consensus.
        pairTable << kv.first << "\t" << d.win_start << "\t" << d.win_end << "\t" << cigarText << "\n";
        int length = 0;
        const std::vector<uint8_t> mask = maskOf(d.cigar, length);
        ASSERT_EQ(int64_t(mask.size()), d.win_end - d.win_start) << kv.first;
        std::vector<int> counts(size_t(length) * 4, 0);
        RepAwareErrorModel ctx;
        ctx.initContext(0, length, nullptr);
        accumBaseObservations(ctx, 10, d.reads, nullptr, d.clips, d.win_start, d.win_end, length, mask, d.cigar,
                              nullptr, counts.data(), nullptr, true);
        // The accumulator is read straight after the walk, before the next pair's walk reuses it.
        // Each column that is not empty is one where the two mates were taken together.
        for (const auto& col : baseAccumulator().pairs) overlapped += !col.empty();
        addCounts(ours, kv.first, counts);
        ++paired;
    }
    // Closing writes out the buffered rows; the oracle, a separate process, could otherwise read a
    // truncated table.
    pairTable.close();
    EXPECT_GE(paired, 4);
    EXPECT_GT(overlapped, 0);

    std::map<std::tuple<std::string, int, char>, int> theirs;
    // The 10 given to the oracle is the same value that both walks above receive, and the two have
    // to be changed together.
    const std::string out = testutil::runOutput("/usr/bin/python3 '" + oracle + "' walk '" + dir.path() +
                                                "/families.bam' '" + dir.path() + "/truth_families.tsv' 10 '" + dir.path() + "/pairs.tsv'");
    for (const std::string& line : testutil::lines(out)) {
        std::istringstream in(line);
        std::string tag, f;
        int c, n;
        char base;
        in >> tag >> f >> c >> base >> n;
        theirs[{f, c, base}] = n;
    }
    // A script that fails and prints nothing stops the test here, before the comparison.
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ours.size(), theirs.size());
    // One counter limits the detailed messages of both loops to ten in total. It rises only on a
    // difference, because the comparison is evaluated first.
    int shown = 0;
    for (const auto& kv : theirs) {
        auto it = ours.find(kv.first);
        // A key the walk did not produce is taken as a count of 0, since addCounts leaves zeros
        // out.
        const int have = it == ours.end() ? 0 : it->second;
        if (have != kv.second && shown++ < 10)
            ADD_FAILURE() << "family " << std::get<0>(kv.first) << " column " << std::get<1>(kv.first) << " base "
                          << std::get<2>(kv.first) << ": " << have << " against " << kv.second;
    }
    // The loop above visits only the oracle's keys, so this one looks for readings that the walk
    // counted and the oracle did not.
    for (const auto& kv : ours)
        if (!theirs.count(kv.first) && shown++ < 10)
            ADD_FAILURE() << "family " << std::get<0>(kv.first) << " column " << std::get<1>(kv.first)
                          << ": only ours";
}
