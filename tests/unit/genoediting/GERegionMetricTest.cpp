/*
 * Runs one five-base window through the per-target gene-edit metrics and compares the committed
 * text tables and the summary counters with literal values. Window holds the state of a case: a
 * test fills its region read sets, calls make() to build the metrics, add() for each candidate and
 * finish() to close and commit, and only then reads files and counters. Index 0 is the treatment
 * sample and index 1 the control. Reads are given by name and turned into keys, so one read can
 * support several candidates and the counters show whether it was counted once.
 */
#include "algo/genoediting/GERegionMetric.h"

#include "base/Exception.h"
#include "base/OutputStaging.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"

namespace {

ReadKeySet reads(std::initializer_list<const char*> names) {
    ReadKeySet s;
    for (const char* n : names) s.insert(readNameKey(n));
    return s;
}

bool exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// One target window chr1:[100, 105) "T" with its region reads and the four
// metrics as the per-target evaluation drives them.
struct Window {
    // The member order matters: prefix is initialised from dir, and metrics, declared last, is
    // destroyed first, so the read sets, the summary and the directory outlive the metrics that
    // were given them.
    testutil::TempDir dir{"gemetric"};
    std::string prefix = dir.path() + "/out";
    IntervalList::Target target;
    ReadKeySet region[2];
    TargetSummary summary;
    std::vector<std::unique_ptr<GERegionMetric>> metrics;

    Window() {
        target.contig = "chr1";
        target.start = 100;
        target.end = 105;
        target.name = "T";
    }
    // With omit set only the MutationFreq metric is built, and it receives the flag as well, which
    // leaves the summary as the sole result. The debug level reaches the Mutations metric alone.
    void make(bool mock, bool omit, int debug = 0) {
        if (!omit) {
            metrics.emplace_back(new GERegionMetric_Mutations(target, prefix, debug));
            metrics.emplace_back(new GERegionMetric_IndelSize(target, prefix));
            metrics.emplace_back(new GERegionMetric_Nucleotide(target, prefix, region, "ACGTN", mock));
        }
        metrics.emplace_back(new GERegionMetric_MutationFreq(target, prefix, region, &summary, mock, omit));
    }
    // A candidate whose edited reads are its supporters.
    void add(const char* ref, const char* alt, Locus adjStart, Locus adjEnd, ReadKeySet t, ReadKeySet m,
             uint32_t flags = 0, bool nonRef = false) {
        GeneEditVariant v;
        v.ref = Allele(ref, int32_t(strlen(ref)));
        v.alt = nonRef ? Allele::NON_REF : Allele(alt, int32_t(strlen(alt)));
        GeneEditEvaluator::CandidateInfo info;
        info.adjStart = adjStart;
        info.adjEnd = adjEnd;
        info.readHashes[0] = t;
        info.readHashes[1] = m;
        // The depths are fixed and differ from the region set sizes, so an expected row shows
        // which of the two a table prints: _mutations.txt prints 40 and 30, while the frequency
        // tables divide by the region reads.
        info.depth[0] = 40;
        info.altCnt[0] = int(t.size());
        info.depth[1] = 30;
        info.altCnt[1] = int(m.size());
        info.pvalue = 0.01234;
        info.flags = flags;
        // The position handed over is one before adjStart. Expected rows take Start from adjStart
        // and End from adjEnd - 1: the deletion spanning 102 to 104 is listed as 102 and 103.
        for (auto& x : metrics) x->processVariant(adjStart - 1, v, info, info.readHashes);
    }
    void finish() {
        // Every metric is told it is done, then destroyed, and only then are the outputs
        // committed; the tables are read under their final paths after that. The assertion leaves
        // finish() alone, so the calling test still runs on after a failed commit.
        for (auto& x : metrics) x->done();
        metrics.clear();
        ASSERT_TRUE(commitRunOutputs());
    }
    std::string table(const char* suffix) { return testutil::readFile(prefix + "_T" + suffix); }
    // Copies the counters of one sample for a comparison as a whole. Their order is total,
    // substitutions, deletions, insertions, indels, non-ref, modified without non-ref, modified
    // with non-ref.
    std::vector<uint32_t> counts(int s) {
        return std::vector<uint32_t>(summary.counts[s], summary.counts[s] + GE_COUNTERS);
    }
};

// Has no newline at its end because a debug run appends a flag column to the header; tests without
// debug add the newline themselves.
const char* kMutHeader =
    "#CHROM\tStart\tEnd\tRef\tAlt\ttreatment_ReadHash\tcontrol_ReadHash\tregion\ttotal_reads_treatment\t"
    "edit_reads_treatment\ttotal_reads_control\tedit_reads_control\tpvalue\tdiff_len";
const char* kNucHeader = "POS\tNucleotide\tA\tG\tC\tT\t-\tA%\tG%\tC%\tT%\t-%\n";
const char* kFreqHeader =
    "POS\tSubstitutions\tInsertions\tDeletions\tIndels\tModified\tSubstitutions%\tInsertions%\tDeletions%\t"
    "Indels%\tModified%\n";

}  // namespace

TEST(GERegionMetric, TargetWithoutCandidates) {
    Window w;
    w.region[0] = reads({"r1", "r2"});
    w.region[1] = reads({"m1"});
    w.make(true, false);
    w.finish();
    EXPECT_EQ(w.table("_mutations.txt"), std::string(kMutHeader) + "\n");
    EXPECT_EQ(w.table("_non_ref.txt"), std::string(kMutHeader) + "\n");
    // The indel size table is not even created when there is no indel, whereas the other tables
    // appear with a bare header or with rows of zeros.
    EXPECT_FALSE(exists(w.prefix + "_T_normalized_indel_size_ratio_treatment.txt"));
    // every read counts as the reference base; N counts as A
    EXPECT_EQ(w.table("_nucleotide_frequency_treatment.txt"),
              std::string(kNucHeader) +
                  "100\tA\t2\t0\t0\t0\t0\t100.00\t0.00\t0.00\t0.00\t0.00\n"
                  "101\tC\t0\t0\t2\t0\t0\t0.00\t0.00\t100.00\t0.00\t0.00\n"
                  "102\tG\t0\t2\t0\t0\t0\t0.00\t100.00\t0.00\t0.00\t0.00\n"
                  "103\tT\t0\t0\t0\t2\t0\t0.00\t0.00\t0.00\t100.00\t0.00\n"
                  "104\tN\t2\t0\t0\t0\t0\t100.00\t0.00\t0.00\t0.00\t0.00\n");
    EXPECT_NE(w.table("_nucleotide_frequency_control.txt").find("\n101\tC\t0\t0\t1\t0\t0\t"), std::string::npos);
    std::string zeros = kFreqHeader;
    // The window is half-open, so the last row is 104, and positions without an edit still get a
    // row.
    for (int p = 100; p < 105; ++p) zeros += std::to_string(p) + "\t0\t0\t0\t0\t0\t0.00\t0.00\t0.00\t0.00\t0.00\n";
    EXPECT_EQ(w.table("_mutations_frequency_treatment.txt"), zeros);
    EXPECT_EQ(w.table("_mutations_frequency_control.txt"), zeros);
    EXPECT_EQ(w.counts(0), (std::vector<uint32_t>{2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(w.counts(1), (std::vector<uint32_t>{1, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(GERegionMetric, ReadWithSubstitutionAndDeletionCountsOnceEach) {
    Window w;
    w.region[0] = reads({"r1", "r2", "r3"});
    w.region[1] = reads({"m1", "m2"});
    w.make(true, false);
    w.add("C", "T", 101, 102, reads({"r1"}), reads({}));              // substitution at 101
    w.add("GT", "", 102, 104, reads({"r1", "r2"}), reads({"m2"}));    // 2-base deletion at 102..103
    w.add("", "AC", 104, 105, reads({"r3"}), reads({}));              // insertion after 103
    w.add("A", "", 105, 106, reads({"r3"}), reads({}), 0, true);      // NON_REF: outside the window
    w.add("A", "", 104, 105, reads({"r2"}), reads({"m1"}), 0, true);  // NON_REF at 104
    w.finish();
    // Traced by read: r1 has the substitution, r1 and r2 the deletion, r3 the insertion and r2 the
    // NON_REF at 104. That makes 3 indel reads and 3 modified ones, although r1 and r2 are named
    // by two events each. The NON_REF of r3 at 105 lies past the end and adds nothing.
    EXPECT_EQ(w.counts(0), (std::vector<uint32_t>{3, 1, 2, 1, 3, 1, 3, 3}));
    // In the control m2 has the deletion and m1 only the NON_REF, so the modified count is 1
    // without non-ref and 2 with it.
    EXPECT_EQ(w.counts(1), (std::vector<uint32_t>{2, 0, 1, 0, 1, 1, 1, 2}));
    const std::string freq = w.table("_mutations_frequency_treatment.txt");
    EXPECT_NE(freq.find("\n101\t1\t0\t0\t0\t1\t33.33\t0.00\t0.00\t0.00\t33.33\n"), std::string::npos) << freq;
    EXPECT_NE(freq.find("\n103\t0\t0\t2\t2\t2\t0.00\t0.00\t66.67\t66.67\t66.67\n"), std::string::npos) << freq;
    // Only the insertion of r3 counts here, 1 of 3 reads; r2 has a NON_REF at this position, which
    // does not enter the Modified column.
    EXPECT_NE(freq.find("\n104\t0\t1\t0\t1\t1\t0.00\t33.33\t0.00\t33.33\t33.33\n"), std::string::npos) << freq;
    // the inserted bases never show; the deletion at its two deleted positions
    const std::string nuc = w.table("_nucleotide_frequency_treatment.txt");
    EXPECT_NE(nuc.find("\n101\tC\t0\t0\t2\t1\t0\t0.00\t0.00\t66.67\t33.33\t0.00\n"), std::string::npos) << nuc;
    EXPECT_NE(nuc.find("\n102\tG\t0\t1\t0\t0\t2\t0.00\t33.33\t0.00\t0.00\t66.67\n"), std::string::npos) << nuc;
    EXPECT_NE(nuc.find("\n103\tT\t0\t0\t0\t1\t2\t"), std::string::npos) << nuc;
    EXPECT_NE(nuc.find("\n104\tN\t3\t0\t0\t0\t0\t"), std::string::npos) << nuc;
    // Sizes are signed, deletions negative. The 2 deletion reads and the 1 insertion read give
    // 66.67 and 33.33, far from the 5.00 that 2 of the depth 40 would give.
    EXPECT_EQ(w.table("_normalized_indel_size_ratio_treatment.txt"),
              "Indel size\tNormalized ratio%\n-2\t66.67\n2\t33.33\n");
    const std::string mut = w.table("_mutations.txt");
    // An empty allele is printed as "-" and an empty read set as "."; the p-value 0.01234 is cut
    // to three decimals, and diff_len is alt length minus ref length, here 0 - 2.
    EXPECT_NE(mut.find("\nchr1\t102\t103\tGT\t-\t" + reads({"r1", "r2"}).join('|') + "\t" +
                       reads({"m2"}).join('|') + "\tT\t40\t2\t30\t1\t0.012\t-2\n"),
              std::string::npos)
        << mut;
    EXPECT_NE(mut.find("\nchr1\t104\t104\t-\tAC\t" + reads({"r3"}).join('|') + "\t.\tT\t40\t1\t30\t0\t0.012\t2\n"),
              std::string::npos)
        << mut;
    const std::string nonRef = w.table("_non_ref.txt");
    EXPECT_NE(nonRef.find("\tA\t<NON_REF>\t"), std::string::npos) << nonRef;
    EXPECT_EQ(nonRef.find("\tC\t"), std::string::npos);
}

TEST(GERegionMetric, FlaggedCandidates) {
    // A flagged candidate is left out of the mutation table unless debug is on; with debug each
    // row also ends in a letter, E for flags of 0 and C for 0x40.
    struct Case {
        int debug;
        uint32_t flags;
        bool listed;
        const char* mark;
    } cases[] = {
        {0, 0, true, ""},
        {0, 0x08, false, ""},
        {1, 0, true, "\tE"},
        {1, 0x40, true, "\tC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.debug) + "/" + std::to_string(c.flags));
        Window w;
        w.region[0] = reads({"r1", "r2"});
        w.make(false, false, c.debug);
        w.add("C", "T", 101, 102, reads({"r1"}), reads({}), c.flags);
        w.finish();
        const std::string mut = w.table("_mutations.txt");
        EXPECT_EQ(mut.find("\tflag\n") != std::string::npos, c.debug != 0);
        EXPECT_EQ(mut.find("\nchr1\t101\t101\tC\tT\t") != std::string::npos, c.listed) << mut;
        if (c.listed) {
            EXPECT_NE(mut.find("\t0.012\t0" + std::string(c.mark) + "\n"), std::string::npos) << mut;
        }
        // only passing candidates count as edits
        EXPECT_EQ(w.counts(0)[GE_SUBSTITUTIONS], c.flags ? 0u : 1u);
        // the nucleotide table takes flagged candidates as well
        EXPECT_NE(w.table("_nucleotide_frequency_treatment.txt").find("\n101\tC\t0\t0\t1\t1\t0\t"),
                  std::string::npos);
        // no mock: no control tables
        EXPECT_FALSE(exists(w.prefix + "_T_nucleotide_frequency_control.txt"));
        EXPECT_FALSE(exists(w.prefix + "_T_mutations_frequency_control.txt"));
        // The control counters, its total included, stay at zero when there is no mock.
        EXPECT_EQ(w.counts(1), std::vector<uint32_t>(GE_COUNTERS, 0));
    }
}

TEST(GERegionMetric, OmittedTablesStillFillTheSummary) {
    Window w;
    w.region[0] = reads({"r1", "r2"});
    w.region[1] = reads({"m1"});
    w.make(true, true);
    w.add("", "A", 102, 103, reads({"r1"}), reads({}));
    w.finish();
    // The insertion of r1 still reaches the insertion, indel and both modified counters, though no
    // table is written.
    EXPECT_EQ(w.counts(0), (std::vector<uint32_t>{2, 0, 0, 1, 1, 0, 1, 1}));
    for (const char* s : {"_mutations.txt", "_non_ref.txt", "_nucleotide_frequency_treatment.txt",
                          "_mutations_frequency_treatment.txt", "_normalized_indel_size_ratio_treatment.txt"})
        EXPECT_FALSE(exists(w.prefix + "_T" + s)) << s;
}

TEST(GERegionMetric, UnwritableTableNamesItsPath) {
    Window w;
    w.prefix = w.dir.path() + "/no/such/dir/out";
    try {
        // The error must come from constructing the metrics, before any candidate is processed.
        // The path in the message is that of the Mutations table, the first metric built.
        w.make(false, false);
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find(w.prefix + "_T_mutations.txt: No such file or directory"),
                  std::string::npos)
            << e.what();
    }
}
