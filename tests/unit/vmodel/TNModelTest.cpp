/*
 * Checks how TNModel turns VCF records into training rows, kept apart for SNP and INDEL, through a
 * subclass whose learning methods do nothing. A master holds the features and collects rows; a
 * clone reads one region at a time and hands its rows over in a Result that the master merges.
 * Small VCF files in a temporary directory feed both. Features must be set before deserialize,
 * which reports their errors, and the training tests call configure before they clone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "algo/vmodel/TNModel.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"
#include "../readdata/VcfTestUtil.h"
#include "VmodelTestUtil.h"

namespace {

// TNModel with the learning method left out.
class RowModel : public TNModel {
public:
    explicit RowModel(ModelInputSet* in) : TNModel(in) {}
    RowModel(ModelInputSet* in, const RowModel& master) : TNModel(in, master) {}
    std::unique_ptr<VariantModel> clone(ModelInputSet* in) override {
        return std::unique_ptr<VariantModel>(new RowModel(in, *this));
    }
    void apply(Locus, Locus) override {}
    void calibrate(thread_coop*) override {}
    bool serialize(std::string&) const override { return true; }
    std::string report() override { return ""; }
    // Writes the feature texts straight into the submodels, 0 for SNP and 1 for INDEL. A bad text
    // goes unnoticed here and throws in deserialize, so call this first.
    void setFeatures(const std::vector<std::string>& snp, const std::vector<std::string>& indel) {
        subModels[0].features = snp;
        subModels[1].features = indel;
    }
};

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=100000>\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=LABEL,Number=1,Type=String,Description=\"Label\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\n";

struct Vcf {
    std::unique_ptr<VCFCache> cache;
    VCFHeader header;
};

void openVcf(const testutil::TempDir& dir, const std::string& name, const std::vector<std::string>& records,
             Vcf& v) {
    std::string text = kHeader;
    for (const std::string& r : records) text += "chr1\t" + r + "\tGT\t0/1\n";
    const std::string path = dir.write(name, text);
    ASSERT_TRUE(vcftest::writeLinearIndex(path, 1));
    v.cache.reset(new VCFCache(path.c_str()));
    v.cache->setContig("chr1");
    v.cache->readHeader(v.header);
}

// pos is the 1-based VCF position, while rows carry 0-based starts: rec(101, ...) comes out as 100
// * 256 + label. openVcf appends FORMAT and the genotype.
std::string rec(int pos, const char* ref, const char* alt, const char* qual, const char* info) {
    return std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t" + qual + "\t.\t" + info;
}

// Calls with truth, calls with LABEL, and calls with neither.
struct Inputs {
    // Members are destroyed in reverse order, so the directory outlives the caches opened on its
    // files, and set goes before the caches and headers it points to.
    testutil::TempDir dir{"tnmodel"};
    Vcf calls, truth, labelled, bare;
    ModelInputSet set;

    Inputs() {
        openVcf(dir, "calls.vcf",
                {rec(101, "A", "C", "50", "DP=10"), rec(201, "A", "G", "60", "DP=20"),
                 rec(950, std::string(100, 'A').c_str(), "A", "5", "DP=25"),  // spans 949..1049
                 rec(1001, "G", "C,T", "70", "DP=30"), rec(1501, "AT", "A", ".", "DP=40")},
                calls);
        // Agrees with the calls at 101 and 1501. At 201 the ALT is T where the call has G, so that
        // call gets label 0, as do the calls at 950 and 1001, which have no truth record.
        openVcf(dir, "truth.vcf",
                {rec(101, "A", "C", ".", "."), rec(201, "A", "T", ".", "."), rec(1501, "AT", "A", ".", ".")},
                truth);
        // LABEL=0 gives 0; LABEL=1, the bare flag and LABEL=yes give 1. The record at 401 has no
        // LABEL and makes no row. LABEL stands before DP or after it, so its place in INFO must
        // not matter.
        openVcf(dir, "labelled.vcf",
                {rec(101, "A", "C", "1", "LABEL=0;DP=5"), rec(201, "A", "C", "2", "DP=6;LABEL=1"),
                 rec(301, "A", "C", "3", "LABEL;DP=7"), rec(401, "A", "C", "4", "DP=8"),
                 rec(1001, "A", "C", "5", "LABEL=yes;DP=9")},
                labelled);
        openVcf(dir, "bare.vcf", {rec(101, "A", "C", "1", "DP=1")}, bare);
        // The third pointer is the truth cache and the last number the weight that ends each row.
        // Without a truth cache the labels come from LABEL.
        set.inputs.push_back({&calls.header, calls.cache.get(), truth.cache.get(), nullptr, 2.0});
        set.inputs.push_back({&labelled.header, labelled.cache.get(), nullptr, nullptr, 1.0});
        set.inputs.push_back({&bare.header, bare.cache.get(), nullptr, nullptr, 1.0});
    }
};

typedef std::vector<std::vector<double>> Rows;

Rows rowsOf(const TNModel::RowStore& s) { return Rows(s.begin(), s.end()); }

// One walker's training over the given shards; returns the master's rows.
std::vector<Rows> train(Inputs& in, RowModel& master, const std::vector<std::pair<Locus, Locus>>& shards) {
    // One clone serves all shards, so init must leave it ready for reuse: rows left from an
    // earlier shard would reach the master twice.
    std::unique_ptr<VariantModel> clone = master.clone(&in.set);
    for (const auto& s : shards) {
        clone->init();
        in.set.setRegion(s.first, s.second);
        clone->accumulate(s.first, s.second);
        std::unique_ptr<VariantModel::Result> r = clone->done();
        EXPECT_EQ(r->size(), 1024u);
        for (const auto& store : static_cast<TNModel*>(clone.get())->getRows()) EXPECT_TRUE(store.empty());
        // The master gets a plain pointer and r frees the Result at the end of this turn, so merge
        // must not hold on to it.
        master.merge(r.get());
    }
    return {rowsOf(master.getRows()[0]), rowsOf(master.getRows()[1])};
}

const double NaN = NAN;

// Uses sameValue because a missing QUAL gives NaN, which == never matches, not even with itself.
// The order of the rows counts too.
bool sameRows(const Rows& a, const Rows& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size()) return false;
        for (size_t j = 0; j < a[i].size(); ++j)
            if (!vmodeltest::sameValue(a[i][j], b[i][j])) return false;
    }
    return true;
}

std::string show(const Rows& rows) {
    std::string s;
    for (const auto& r : rows) {
        s += "[";
        for (double v : r) s += std::to_string(v) + " ";
        s += "]";
    }
    return s;
}

}  // namespace

// The rows of one training pass: labels from truth (same span, REF and ALT)
// or from LABEL, start x 256 + label, then the weight; a one-base REF with
// ALT "C,G" is an INDEL; records without a label make no row.
TEST(TNModel, RowsFromTruthAndLabels) {
    Inputs in;
    RowModel master(&in.set);
    master.setFeatures({"DP", "QUAL"}, {"DP * 2"});
    ASSERT_TRUE(master.deserialize(""));
    ASSERT_TRUE(master.configure(""));
    const std::vector<Rows> rows = train(in, master, {{0, 100000}});
    const Rows snp = {
        {10, 50, 100 * 256 + 1, 2}, {20, 60, 200 * 256 + 0, 2},                      // truth
        {5, 1, 100 * 256 + 0, 1},   {6, 2, 200 * 256 + 1, 1},   {7, 3, 300 * 256 + 1, 1},  // LABEL
        {9, 5, 1000 * 256 + 1, 1},
    };
    // The feature is DP * 2, so DP=25 at start 949 gives 50. The G to C,T site at 1000 lands here
    // although its alleles are one base long.
    const Rows indel = {{50, 949 * 256 + 0, 2}, {60, 1000 * 256 + 0, 2}, {80, 1500 * 256 + 1, 2}};
    EXPECT_PRED2(sameRows, rows[0], snp) << show(rows[0]);
    EXPECT_PRED2(sameRows, rows[1], indel) << show(rows[1]);
}

// Rows come only from records that start in the shard: the same data cut
// into shards (with a margin that fetches neighbours, and a deletion across
// the cut) gives the rows of one pass, in shard order.
TEST(TNModel, ShardsGiveTheRowsOfOnePass) {
    Inputs whole;
    RowModel one(&whole.set);
    one.setFeatures({"DP"}, {"DP"});
    ASSERT_TRUE(one.deserialize("") && one.configure(""));
    const std::vector<Rows> expect = train(whole, one, {{0, 100000}});

    Inputs cut;
    cut.set.margin = 100;
    RowModel sharded(&cut.set);
    sharded.setFeatures({"DP"}, {"DP"});
    ASSERT_TRUE(sharded.deserialize("") && sharded.configure(""));
    // The shards touch without overlapping: the record starting at 1000 belongs to the third
    // alone, and the deletion over 949..1049 to the second, where it starts. A record taken on
    // both sides of a cut would add a row.
    const std::vector<Rows> got = train(cut, sharded, {{0, 150}, {150, 1000}, {1000, 1200}, {1200, 100000}});
    // Shard order puts the second input's early rows after the first input's
    // rows of the same shard: compare as sets of rows.
    for (size_t c = 0; c < 2; ++c) {
        Rows a = expect[c], b = got[c];
        // Sorting is possible because DP is set in every record that makes a row; a NaN would
        // break the ordering std::sort relies on.
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_PRED2(sameRows, a, b) << c << " " << show(b);
    }
}

TEST(TNModel, WeightsNegatedAndClassesWithoutFeatures) {
    Inputs in;
    in.set.negateWeights = true;
    RowModel master(&in.set);
    master.setFeatures({}, {"QUAL"});  // SNP records make no row
    ASSERT_TRUE(master.deserialize("") && master.configure(""));
    const std::vector<Rows> rows = train(in, master, {{0, 100000}});
    EXPECT_TRUE(rows[0].empty());
    // The parentheses stop the macro from splitting the braced list at its commas. The last record
    // has "." for QUAL, hence the NaN.
    EXPECT_PRED2(sameRows, rows[1], (Rows{{5, 949 * 256 + 0, -2}, {70, 1000 * 256 + 0, -2}, {NaN, 1500 * 256 + 1, -2}}))
        << show(rows[1]);
}

TEST(TNModel, MergeKeepsShardOrderAndIgnoresOtherResults) {
    Inputs in;
    RowModel master(&in.set);
    master.setFeatures({"DP"}, {"DP"});
    ASSERT_TRUE(master.deserialize("") && master.configure(""));
    TNModel::Result first, second;
    // Outermost come the SNP store and the INDEL store, each a list of rows. second has no INDEL
    // rows, so merging it must leave that store as it was.
    first.rows = {{{1}}, {{2}}};
    second.rows = {{{3}, {4}}, {}};
    VariantModel::Result other;
    master.merge(&first);
    master.merge(&other);
    master.merge(nullptr);
    master.merge(&second);
    EXPECT_EQ(rowsOf(master.getRows()[0]), (Rows{{1}, {3}, {4}}));
    EXPECT_EQ(rowsOf(master.getRows()[1]), (Rows{{2}}));
}

TEST(TNModel, FeatureErrorsCarryTheHint) {
    Inputs in;
    RowModel master(&in.set);
    master.setFeatures({"DP"}, {"DP + NOPE"});
    try {
        master.deserialize("");
        FAIL() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_STREQ(e.what(), "Unknown info field NOPE. Please use Quorvane Pardune tumor/normal vcf as input.");
    }
    master.setFeatures({"DP +"}, {"DP"});
    EXPECT_THROW(master.deserialize(""), RuntimeError);
}

TEST(TNModel, VariantClassOfBothForms) {
    const vmodeltest::VcfText vcf(std::string(kHeader) +
                                  "chr1\t1\t.\tA\tC\t.\t.\t.\tGT\t0/1\n"
                                  "chr1\t2\t.\tA\tC,G\t.\t.\t.\tGT\t0/1\n"
                                  "chr1\t3\t.\tAT\tA\t.\t.\t.\tGT\t0/1\n"
                                  "chr1\t4\t.\tA\t.\t.\t.\t.\tGT\t0/0\n"
                                  "chr1\t5\t.\tA\tC,<NON_REF>\t.\t.\t.\tGT\t0/1\n"
                                  "chr1\t6\t.\tA\t<*>,C\t.\t.\t.\tGT\t0/2\n"
                                  "chr1\t7\t.\tA\tC,*\t.\t.\t.\tGT\t0/1\n"
                                  "chr1\t8\t.\tA\t*,CT\t.\t.\t.\tGT\t0/2\n"
                                  "chr1\t9\t.\tA\t<NON_REF>\t.\t.\t.\tGT\t0/0\n");
    // The text form needs one allele of one base; the structured form looks
    // at the first allele only. The any-other allele and "*" are no alleles,
    // and a record without one is no SNP.
    const int text[] = {1, 2, 2, 2, 1, 1, 1, 2, 2};
    const int structured[] = {1, 1, 2, 2, 1, 1, 1, 2, 2};
    VariantContext r;
    VcfAlts alts;
    for (size_t i = 0; i < 9; ++i) {
        alts.read(vcf.events[i]);
        EXPECT_EQ(TNModel::variantClass(vcf.events[i], alts), text[i]) << i;
        r.clear();
        fillVariantContext(&vcf.events[i], &r, &vcf.header);
        EXPECT_EQ(TNModel::variantClass(r), structured[i]) << i;
    }
}

TEST(TNModelDeathTest, RolesAreAsserted) {
    Inputs in;
    RowModel master(&in.set);
    // EXPECT_DEATH runs the statement in a child process and searches its error output for the
    // pattern, so master is still usable for the next check.
    EXPECT_DEATH(master.accumulate(0, 10), "is_clone && is_train");
    // is_train is the part that fails: the merge test makes the same call without dying, after
    // deserialize and configure.
    EXPECT_DEATH(master.merge(nullptr), "!is_clone && is_train");
    std::unique_ptr<VariantModel> clone = master.clone(&in.set);
    EXPECT_DEATH(clone->configure(""), "!is_clone");
}
