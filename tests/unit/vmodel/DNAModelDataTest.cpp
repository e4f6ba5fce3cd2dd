// The DNA model catalogue, default lists, encoders, feature selection,
// encoding, input rows and the record text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "algo/vmodel/DNAModelData.h"
#include "base/Exception.h"
#include "DNAModelTestUtil.h"

namespace {

using dnamodeltest::kNew;
using dnamodeltest::kOld;
using Record = DNAModelData::Record;

// In byte order; the loops below rely on it, since an encoder's code is the position in the
// listing.
const char* const kBases = "ACGT";

// Tries each length that divides the string: "AA" is "A" twice, so true; "ACA" is not "AAA", and 2
// does not divide 3, so false. A string of one letter never enters the loop and gives false.
bool repeatsShorter(const std::string& s) {
    for (size_t k = 1; k < s.size(); ++k) {
        if (s.size() % k) continue;
        std::string r;
        while (r.size() < s.size()) r += s.substr(0, k);
        if (r == s) return true;
    }
    return false;
}

// Strings over ACGT of length 1 to 3 that repeat no shorter string, in byte
// order; with firstLastDiffer also without equal first and last letters.
std::vector<std::string> words(bool firstLastDiffer) {
    // 4 + 16 + 64 = 84 strings are built. Dropping AA, AAA and their like removes 8 and leaves 76
    // repeat units; dropping equal ends removes 12 more, such as ACA, and leaves 64 alleles.
    std::vector<std::string> out;
    std::vector<std::string> all;
    for (int a = 0; a < 4; ++a) {
        all.push_back(std::string(1, kBases[a]));
        for (int b = 0; b < 4; ++b) {
            all.push_back(std::string{kBases[a], kBases[b]});
            for (int c = 0; c < 4; ++c) all.push_back(std::string{kBases[a], kBases[b], kBases[c]});
        }
    }
    for (const std::string& s : all) {
        if (repeatsShorter(s)) continue;
        // The size test keeps the single letters, whose first and last letter are the same one.
        if (firstLastDiffer && s.size() > 1 && s.front() == s.back()) continue;
        out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Feature indexes are positions in the catalogue, so inserting or moving a name shifts them. The
// anchors pin chosen positions, and the loop after them checks that name and index map to each
// other for the whole list.
TEST(DNAModelCatalogue, NamesIndexAndDefaultLists) {
    DNAModelData data;
    ASSERT_EQ(data.catalogue.size(), 82u);
    const std::vector<std::pair<int, const char*>> anchors = {
        {0, "QUAL"},          {4, "MQ0"},          {12, "AC"},          {21, "PL_1_r"},   {41, "mq_prev_diff_r"},
        {47, "UDP_diff"},     {48, "GC"},          {49, "NB_20"},       {53, "NB_QUAL_MEAN_100"},
        {64, "NB_GQ_MEAN_1000"}, {70, "NB_AD_diff_DP_MEAN_1000"}, {71, "REF_ALT_inter"}, {77, "RU"},
        {78, "RPA_0"},        {81, "DB_present"}};
    for (const auto& [i, name] : anchors) {
        SCOPED_TRACE(name);
        EXPECT_EQ(data.catalogue[size_t(i)], name);
        EXPECT_EQ(data.catalogueIndex.at(name), i);
    }
    for (size_t i = 0; i < data.catalogue.size(); ++i) EXPECT_EQ(data.catalogueIndex.at(data.catalogue[i]), int(i));

    // Both default lists start with entries 0 to 70 without 4 (MQ0) and 48 (GC), 71 - 2 = 69
    // names. SNPs add 2 for 71, indels add 5 for 74. The order counts too, as the lists are
    // compared element by element.
    std::vector<std::string> base;
    for (int i = 0; i <= 70; ++i)
        if (i != 4 && i != 48) base.push_back(data.catalogue[size_t(i)]);
    ASSERT_EQ(base.size(), 69u);
    std::vector<std::string> snp = base, indel = base;
    snp.insert(snp.end(), {"REF_ALT_inter", "AC_MLEAF_inter"});
    indel.insert(indel.end(), {"RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU"});
    EXPECT_EQ(DNAModelData::defaultSnpFeatures(), snp);
    EXPECT_EQ(DNAModelData::defaultIndelFeatures(), indel);
    EXPECT_EQ(snp.size(), 71u);
    EXPECT_EQ(indel.size(), 74u);

    // Collected by asking about every catalogue name, so a feature that becomes categorical by
    // mistake fails as surely as one that stops being so.
    std::set<std::string> categorical;
    for (const std::string& name : data.catalogue)
        if (DNAModelData::isCategorical(name)) categorical.insert(name);
    EXPECT_EQ(categorical, (std::set<std::string>{"AC", "DB", "REF", "ALT", "REF_ALT_inter", "AC_MLEAF_inter", "RU",
                                                  "DB_present"}));
}

// Rebuilds each listing from its rule and compares it in order, because a changed order changes
// the codes that go into the rows. A value outside the listing gets the number of distinct values
// as its code, one past the last.
TEST(DNAModelEncoders, TablesByRuleAndTheirSizes) {
    DNAModelData data;
    const DNAModelData::SnpEncoders& snp = data.snpEncoders;
    const DNAModelData::IndelEncoders& indel = data.indelEncoders;

    // ALT: a base, or two different bases; REF_ALT_inter: REF, "_", such an ALT without REF's base.
    std::vector<std::string> alt, refAlt;
    // Each base is followed by its pairs: A, "A,C", "A,G", "A,T", then C, "C,A". That gives "C,A"
    // code 5, and with 4 * 4 = 16 values the unlisted "A,A" gets 16.
    for (int x = 0; x < 4; ++x) {
        alt.push_back(std::string(1, kBases[x]));
        for (int y = 0; y < 4; ++y)
            if (y != x) alt.push_back(std::string{kBases[x], ',', kBases[y]});
    }
    // Per REF there are 3 single bases and 3 * 2 ordered pairs, 9 in all, so 36 over the four
    // bases and 36 as the code for an unknown text.
    for (int r = 0; r < 4; ++r)
        for (int x = 0; x < 4; ++x) {
            if (x == r) continue;
            refAlt.push_back(std::string{kBases[r], '_', kBases[x]});
            for (int y = 0; y < 4; ++y)
                if (y != r && y != x) refAlt.push_back(std::string{kBases[r], '_', kBases[x], ',', kBases[y]});
        }
    EXPECT_EQ(snp.alt.values(), alt);
    EXPECT_EQ(snp.refAlt.values(), refAlt);
    EXPECT_EQ(snp.ref.values(), (std::vector<std::string>{"A", "C", "G", "T"}));
    EXPECT_EQ(snp.ac.values(), (std::vector<std::string>{"1,1", "1", "2"}));
    EXPECT_EQ(snp.acMleaf.values(),
              (std::vector<std::string>{"1,1_[0.5, 0.5]", "1_[0.5]", "2_[0.5]", "2_[1.0]"}));
    EXPECT_EQ(snp.db.values(), (std::vector<bool>{false, true}));
    EXPECT_EQ(indel.ac.values(), snp.ac.values());

    std::vector<std::string> alleles = words(true);
    // Appended after the sorted words, so "multi" has code 64 and an unknown allele 65.
    alleles.push_back("multi");
    EXPECT_EQ(indel.ref.values(), alleles);
    EXPECT_EQ(indel.alt.values(), alleles);
    ASSERT_EQ(alleles.size(), 65u);
    // The listing's own corners.
    EXPECT_EQ(alleles[1], "AAC");
    // Sixteen words start with A: A itself, 3 of two letters and 4 * 3 of three letters, so C
    // comes at 16.
    EXPECT_EQ(alleles[16], "C");
    EXPECT_EQ(alleles[63], "TTG");

    // The empty text and the lengths 4 to 14, sorted as text, which puts "10" before "4". With 76
    // units and "multi" that makes 12 + 76 + 1 = 89.
    std::vector<std::string> ru = {"", "10", "11", "12", "13", "14", "4", "5", "6", "7", "8", "9"};
    const std::vector<std::string> units = words(false);
    ASSERT_EQ(units.size(), 76u);
    EXPECT_EQ(std::vector<std::string>(units.begin(), units.begin() + 6),
              (std::vector<std::string>{"A", "AAC", "AAG", "AAT", "AC", "ACA"}));
    EXPECT_EQ(units.back(), "TTG");
    ru.insert(ru.end(), units.begin(), units.end());
    ru.push_back("multi");
    EXPECT_EQ(indel.ru.values(), ru);
    EXPECT_EQ(ru.size(), 89u);

    struct Case {
        const char* what;
        int code, want;
    };
    // Covers the first, inner and unlisted values of the tables; a code equal to the table size
    // marks an unknown value, as for "AA", which is A repeated and so no unit of its own.
    const Case cases[] = {
        {"SNP ALT A,C", snp.alt.encode(std::string("A,C")), 1},
        {"SNP ALT C,A", snp.alt.encode(std::string("C,A")), 5},
        {"SNP ALT A", snp.alt.encode(std::string("A")), 0},
        {"SNP ALT A,A", snp.alt.encode(std::string("A,A")), 16},
        {"SNP AC 3", snp.ac.encode(std::string("3")), 3},
        {"SNP REF N", snp.ref.encode(std::string("N")), 4},
        {"SNP REF_ALT_inter A_A", snp.refAlt.encode(std::string("A_A")), 36},
        {"SNP AC_MLEAF_inter 1,1_[1.0]", snp.acMleaf.encode(std::string("1,1_[1.0]")), 4},
        {"DB true", snp.db.encode(true), 1},
        {"INDEL REF ACA", indel.ref.encode(std::string("ACA")), 65},
        {"INDEL REF multi", indel.ref.encode(std::string("multi")), 64},
        {"INDEL RU AA", indel.ru.encode(std::string("AA")), 89},
        {"INDEL RU none", indel.ru.encode(std::string("")), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.code, c.want) << c.what;

    // A value listed twice keeps its first code; the size counts distinct values.
    const DNAModelData::Encoder<std::string> twice({"a", "b", "a"});
    // Two distinct values, so an unknown one gets 2, not 3 as the length of the list would
    // suggest.
    EXPECT_EQ(twice.encode(std::string("a")), 0);
    EXPECT_EQ(twice.encode(std::string("b")), 1);
    EXPECT_EQ(twice.encode(std::string("z")), 2);
}

TEST(DNAModelSelection, ColumnsExpressionsAndVersions) {
    // The name with "=" is an expression: it leaves the columns, so six names give five columns,
    // and it is kept without the sign. MQ0 is in no default list but can still be asked for by
    // name.
    const std::vector<std::string> names = {"QUAL", "=DP*2", "FS", "MQ0", "RU", "DB_present"};
    {
        DNAModelData data;
        // Set before the selection, because the version decides whether expressions are accepted.
        data.modelVersion = kNew;
        const DNAModelData::FeatureSelection s = data.selectFeatures(names);
        ASSERT_EQ(s.columns.size(), 5u);
        // The index is the position in the catalogue, not in the request; the columns themselves
        // keep the order of the request.
        const std::vector<std::pair<std::string, int>> want = {{"QUAL", 0}, {"FS", 2}, {"MQ0", 4}, {"RU", 77},
                                                               {"DB_present", 81}};
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(s.columns[i].name, want[i].first);
            EXPECT_EQ(s.columns[i].index, want[i].second);
            EXPECT_EQ(s.columns[i].categorical, want[i].first == "RU" || want[i].first == "DB_present");
        }
        EXPECT_EQ(s.expressions, std::vector<std::string>{"DP*2"});
    }
    for (const std::vector<std::string>& bad : {names, std::vector<std::string>{"QUAL", "NoSuchFeature"}}) {
        DNAModelData data;
        // Under this version the expression counts as an unknown name. It is the second of the
        // names, and the ones after it are not reported.
        data.modelVersion = kOld;
        try {
            (void)data.selectFeatures(bad);
            ADD_FAILURE() << "accepted " << bad.back();
        } catch (const InvalidArgument& e) {
            // The first name this version does not know: the expression of
            // a newer model, or the unknown feature.
            const std::string unknown = bad.back() == "NoSuchFeature" ? "NoSuchFeature" : "=DP*2";
            EXPECT_EQ(e.what(), "DNAModel: model file does not match the software version: it names the feature '" +
                                    unknown + "', which this version does not know. You may want to use a newer "
                                              "software version.");
        }
    }
}

TEST(DNAModelSelection, ConfigureSetsVersionMirrorModeAndBothLists) {
    struct Case {
        uint64_t version;
        const char* mirror;
        int mode;
    };
    // Without a parameter the version decides: up to 20220111 the mode is 0, from 20220112 it is
    // 2. A given parameter wins over either default, and its number is taken as it is, even 7.
    const Case cases[] = {{20220111, nullptr, 0}, {20220112, nullptr, 2}, {kNew, nullptr, 2},
                          {20220101, "1", 1},     {kNew, "0", 0},         {kNew, "7", 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        std::map<std::string, std::string> params;
        // A null pointer leaves the key out of the map, which is a different case from giving it
        // the value "0".
        if (c.mirror) params["mirror"] = c.mirror;
        dnamodeltest::Model m(c.version, params, {"QUAL"}, {"FS", "RU"});
        EXPECT_EQ(m.data.modelVersion, c.version);
        EXPECT_EQ(m.data.mirrorMode, c.mode);
        EXPECT_EQ(m.data.snpSelection.columns.size(), 1u);
        EXPECT_EQ(m.data.indelSelection.columns.size(), 2u);
    }
    DNAModelData data;
    // The SNP list is good and the indel list is not, so both have to be checked.
    EXPECT_THROW(data.configure(kNew, {}, {"QUAL"}, {"Nope"}), InvalidArgument);
}

TEST(DNAModelEncode, IndelRepeatUnitAndAlleleCategories) {
    DNAModelData data;
    struct Case {
        const char *ru, *ref, *alt;
        int ruLength;
        double a, c, g, t;
        int ruCode, refCode, altCode;
    };
    // Each share is (count + 0.25) / (length + 1). In CAG, C, A and G occur once, 1.25 / 4, and T
    // not at all, 0.25 / 4. An empty unit gives 0.25 / 1 for every base.
    const double q = 1.25 / 4, e = 0.25 / 4;
    // A unit of up to 3 letters is looked up itself, CAG at 12 + 23. A longer one goes by its
    // length: 5 letters are "5", code 7, and 15 letters are beyond the listed 14, so "multi", code
    // 88. Lower-case letters are neither counted nor found. Alleles of 4 letters become "multi",
    // while ACA, with equal ends, is unknown, 65.
    const Case cases[] = {
        {"CAG", "A", "ACAG", 3, q, q, q, e, 12 + 23, 0, 64},
        {"ACGTA", "ACGT", "A", 5, 2.25 / 6, 1.25 / 6, 1.25 / 6, 1.25 / 6, 7, 64, 0},
        {"ACGTACGTACGTACG", "AC", "A", 15, 4.25 / 16, 4.25 / 16, 4.25 / 16, 3.25 / 16, 88, 4, 0},
        {"", "ACA", "A", 0, 0.25, 0.25, 0.25, 0.25, 0, 65, 0},
        {"acg", "A", "AT", 3, 0.25 / 4, 0.25 / 4, 0.25 / 4, 0.25 / 4, 89, 0, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ru);
        Record r;
        // Selects the indel branch of encodeRecord, which fills the repeat unit fields and uses
        // the indel tables.
        r.isIndel = 1;
        r.ruText = c.ru;
        r.refText = c.ref;
        r.altText = c.alt;
        r.acText = "1";
        data.encodeRecord(r);
        EXPECT_EQ(r.ruLength, c.ruLength);
        EXPECT_DOUBLE_EQ(r.RU_A_r, c.a);
        EXPECT_DOUBLE_EQ(r.RU_C_r, c.c);
        EXPECT_DOUBLE_EQ(r.RU_G_r, c.g);
        EXPECT_DOUBLE_EQ(r.RU_T_r, c.t);
        EXPECT_EQ(r.ruCode, c.ruCode);
        EXPECT_EQ(r.refCode, c.refCode);
        EXPECT_EQ(r.altCode, c.altCode);
        EXPECT_EQ(r.acCode, 1);
        EXPECT_EQ(r.refAltCode, DNAModelData::kMissing);  // SNP-only codes stay unwritten
        EXPECT_EQ(r.refAltText, "");
    }
}

TEST(DNAModelEncode, SnpInteractionTexts) {
    DNAModelData data;
    Record r;
    r.isIndel = 0;
    r.refText = "C";
    r.altText = "T,A";
    r.acText = "1,1";
    r.mleafText = "[0.5, 0.5]";
    r.DB = 1;
    // The texts are joined with "_" and then looked up. REF C starts at 9 in its table, and "T,A"
    // is the eighth of its nine entries, so the code is 9 + 7 = 16. In the ALT table T starts at
    // 12, so "T,A" is 13.
    data.encodeRecord(r);
    EXPECT_EQ(r.refAltText, "C_T,A");
    EXPECT_EQ(r.acMleafText, "1,1_[0.5, 0.5]");
    EXPECT_EQ(r.refAltCode, 16);
    EXPECT_EQ(r.acMleafCode, 0);
    EXPECT_EQ(r.altCode, 13);
    EXPECT_EQ(r.refCode, 1);
    EXPECT_EQ(r.acCode, 0);
    EXPECT_EQ(r.dbCode, 1);
    EXPECT_EQ(r.ruLength, DNAModelData::kMissing);  // indel-only fields stay unwritten
}

TEST(DNAModelRecord, NewRecordHoldsMissingValues) {
    const Record r;
    EXPECT_TRUE(std::isnan(r.QUAL));
    EXPECT_EQ(r.label, -1);
    EXPECT_EQ(r.isIndel, -1);
    EXPECT_TRUE(r.refText.empty() && r.altText.empty() && r.acText.empty() && r.ruText.empty());
    EXPECT_TRUE(r.exprValues.empty());
    for (int i = 0; i < DNAModelData::kFeatureCount; ++i) {
        // QUAL, index 0, starts as NaN, which equals nothing; it was checked above. All other
        // features start at -999.
        if (i == 0) continue;
        EXPECT_EQ(DNAModelData::featureValue(r, i), -999) << i;
    }
}

TEST(DNAModelRows, QualAcCodeAndExpression) {
    // The features are the SNP list's, which the A to G site uses; the indel list just has to be
    // valid.
    dnamodeltest::Model m(kNew, {}, {"QUAL", "AC", "=DP*2"}, {"QUAL"});
    dnamodeltest::Site site(
        dnamodeltest::line("100", "A", "G", "50.5", "DP=18;AC=1", "GT:AD:PL", "0/1:10,8:120,0,200"));
    Record r = site.extract(m.data);
    // Has to come before appendRow: the AC column holds the code, which is filled in here from the
    // text.
    m.data.encodeRecord(r);
    // The 7 shows that appendRow adds behind what the row already holds. After it come QUAL, the
    // code 1 for AC "1", and the expression 18 * 2 = 36, behind the columns.
    std::vector<double> row = {7};
    m.data.appendRow(r, row);
    EXPECT_EQ(row, (std::vector<double>{7, 50.5, 1, 36}));
    // The label leads the record text; left unset it would print as -1, as in the next test.
    r.label = 2;
    EXPECT_EQ(m.data.recordToString(r), "2,QUAL=50.5,AC=1,DP*2=36");
}

TEST(DNAModelRows, RecordTextUsesSixSignificantDigits) {
    dnamodeltest::Model m(kNew, {}, {"QUAL", "PLdiffOverDP", "MQ"}, {"QUAL"});
    dnamodeltest::Site site(
        dnamodeltest::line("100", "A", "G", "1234567.8", "DP=18", "GT:AD:PL", "0/1:10,8:120,0,200"));
    // No encoding is needed, as none of the three features is categorical. PLdiffOverDP is 120 /
    // (18 + 1) = 6.31579, and MQ, absent from the record, prints its missing value.
    Record r = site.extract(m.data);
    EXPECT_EQ(m.data.recordToString(r), "-1,QUAL=1.23457e+06,PLdiffOverDP=6.31579,MQ=-999");
}

}  // namespace
