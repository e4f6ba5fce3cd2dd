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

#include "../../support/TestUtil.h"
#include "../readdata/ReadTestUtil.h"
#include "algo/umi/UmiObservations.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"

using namespace UMI_MODEL;

namespace {

// Compares the base counts that accumBaseObservations gathers per consensus column with counts a
// Python script derives from the same simulated BAM file. The test groups the kept reads by MI
// tag, rebuilds each family's mask from its true CIGAR and walks the reads over it. Both sides end
// as maps from family, column and base to a count, which are then compared in both directions.
// This check decides whether the test has the Python modules it needs.
bool havePysam() { return system("/usr/bin/python3 -c 'import pysam, numpy' >/dev/null 2>&1") == 0; }

}  // namespace

TEST(UmiWalkOracle, BaseReadingsOfSimulatedFamilies) {
    QV_NEED(havePysam(), "python3 with pysam and numpy");
    testutil::TempDir dir("umiwalk");
    const std::string sim = std::string(QV_TESTDATA_DIR) + "/../scripts/umi_sim.py";
    const std::string oracle = std::string(QV_TESTDATA_DIR) + "/../tests/unit/umi/umi_model_oracle.py";
    ASSERT_EQ(system(("/usr/bin/python3 '" + sim + "' --out '" + dir.path() + "' --seed 121 --families 200 --pairs 4")
                         .c_str()),
              0);
    std::unique_ptr<BAMHandle> h = openBamFile((dir.path() + "/families.bam").c_str(), nullptr, 0);
    ASSERT_NE(h->header(), nullptr) << h->errorText();
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::map<std::string, std::vector<Read*>> families;
    bam1_t* b = bam1_init();
    while (h->bam_read1(b) > 0) {
        owned.emplace_back(new BAMRead(b, nullptr, 0));
        BAMRead* r = owned.back().get();
        // Paired (0x1) and unmapped (0x4) records are left out of the families, though owned still
        // holds them.
        if (r->flag & (0x1 | 0x4)) continue;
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
        std::vector<uint8_t> mask;
        int length = 0;
        for (uint32_t w : cigar) {
            const int op = int(bam_cigar_op(w));
            const int n = int(bam_cigar_oplen(w));
            if (bam_cigar_type(op) & 1) length += n;
            // The mask has one entry per position outside insertions: 0 for aligned bases, 2 for
            // deletions, 4 for soft clips. The length counts consensus bases instead. For
            // 5M1I3M2D4M the mask gets 5+3+2+4 = 14 entries and the length is 5+1+3+4 = 13.
            if (op != BAM_CINS) mask.insert(mask.end(), size_t(n), op == BAM_CDEL ? 2 : op == BAM_CSOFT_CLIP ? 4 : 0);
        }
        ASSERT_EQ(int64_t(mask.size()), end - start) << fam;
        // Four counters per column in the order A, C, G, T, so G in column 3 is at 3*4+2 = 14.
        std::vector<int> counts(size_t(length) * 4, 0);
        RepAwareErrorModel ctx;
        ctx.initContext(0, length, nullptr);
        // The 10 is also the last argument of the oracle's walk command below; the two have to
        // change together.
        accumBaseObservations(ctx, 10, reads, nullptr, clips, start, end, length, mask, cigar, nullptr,
                              counts.data(), nullptr, true);
        for (int c = 0; c < length; ++c)
            for (int k = 0; k < 4; ++k)
                if (counts[size_t(c * 4 + k)]) ours[{fam, c, "ACGT"[k]}] = counts[size_t(c * 4 + k)];
        ++walked;
    }
    // Keeps the comparison from passing on a handful of families when most truth rows find no
    // reads.
    EXPECT_GE(walked, 150);

    std::map<std::tuple<std::string, int, char>, int> theirs;
    const std::string out = testutil::runOutput("/usr/bin/python3 '" + oracle + "' walk '" + dir.path() +
                                                "/families.bam' '" + dir.path() + "/truth_families.tsv' 10");
    for (const std::string& line : testutil::lines(out)) {
        std::istringstream in(line);
        std::string tag, f;
        int c, n;
        char base;
        in >> tag >> f >> c >> base >> n;
        theirs[{f, c, base}] = n;
    }
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(ours.size(), theirs.size());
    // Both loops share this limit of ten messages. It cannot turn a failure into a pass, because
    // the first difference is always reported.
    int shown = 0;
    for (const auto& kv : theirs) {
        // A key missing on our side counts as 0, as zero counts were not stored. The loop after
        // this one finds keys missing on the other side.
        auto it = ours.find(kv.first);
        const int have = it == ours.end() ? 0 : it->second;
        if (have != kv.second && shown++ < 10)
            ADD_FAILURE() << "family " << std::get<0>(kv.first) << " column " << std::get<1>(kv.first) << " base "
                          << std::get<2>(kv.first) << ": " << have << " against " << kv.second;
    }
    for (const auto& kv : ours)
        if (!theirs.count(kv.first) && shown++ < 10)
            ADD_FAILURE() << "family " << std::get<0>(kv.first) << " column " << std::get<1>(kv.first)
                          << ": only ours";
}
