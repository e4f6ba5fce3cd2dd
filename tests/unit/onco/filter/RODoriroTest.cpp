// The somatic filters against the probabilities the fixture script computes
// from each record's fields, their registry and parameter checks, the shared
// word and strand-table helpers, and the clustering model's fresh state
// (likelihoods checked against scipy's beta-binomial) and its learning, the
// haplotype filter's learning, the threshold strategies, the record status and
// the filtering statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "algo/onco/filter/RODoriro.h"
#include "algo/onco/filter/RODoriroAlgo.h"
#include "algo/onco/filter/SomaticClustering.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "base/math/LogMath.h"
#include "base/ThreadCoop.h"
#include "readdata/vcf/VariantContext.h"
#include "readdata/vcf/VcfAlts.h"
#include "../../vmodel/VmodelTestUtil.h"

namespace {

std::string fixture(const char* name) { return std::string(QV_TESTDATA_DIR) + "/rodoriro/" + name; }

// The fixture VCF is parsed on first use and then shared by all tests until the program ends, so
// getters may keep using its events and header. It is const, so no test can change it for another.
const vmodeltest::VcfText& calls() {
    static const vmodeltest::VcfText text(testutil::readFile(fixture("calls.vcf")));
    return text;
}

// Reads the params column: "-" is no parameters, and "a=1,b=2" gives a to 1 and b to 2. A name
// given twice keeps its last value.
std::map<std::string, std::string> parseParams(const std::string& text) {
    std::map<std::string, std::string> out;
    if (text == "-") return out;
    std::stringstream in(text);
    std::string kv;
    while (std::getline(in, kv, ',')) out[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
    return out;
}

// No clustering model is given here. Every filter of the registry still has to be built and cloned
// this way, as the registry test does.
std::unique_ptr<RODoriro> make(const std::string& key, const std::map<std::string, std::string>& params,
                               bool normal = true) {
    const RODoriroContext ctx{"T", normal ? "N" : "", nullptr, nullptr};
    return roDoriroRegistry().at(key)->create(params, ctx, key);
}

// Writes probabilities as the expected file does: %g with six significant digits, joined by
// commas, and "-" for no opinion. So {0.5, 1} becomes "0.5,1".
std::string joined(const std::vector<double>& v) {
    std::string out;
    for (double x : v) {
        char buf[32];
        // The comma goes before every value but the first, told by out still being empty. A %g
        // number has at most 13 characters, so the buffer has room for it and the comma.
        snprintf(buf, sizeof buf, "%s%g", out.empty() ? "" : ",", x);
        out += buf;
    }
    return out.empty() ? "-" : out;
}

TEST(RODoriroFilters, PredictMatchesTheFieldRulesOnEveryFixtureRecord) {
    std::ifstream in(fixture("expected_predict.tsv"));
    std::string line;
    int rows = 0;
    VariantContext record;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::stringstream cols(line);
        // The columns are the record's position, the filter's key, its parameters, the normal and
        // the expected probabilities.
        std::string pos, key, params, normal, probs;
        std::getline(cols, pos, '\t');
        std::getline(cols, key, '\t');
        std::getline(cols, params, '\t');
        std::getline(cols, normal, '\t');
        std::getline(cols, probs, '\t');
        // Only "N" in the normal column builds the filter with a normal sample; any other text
        // builds it without one.
        const auto filter = make(key, parseParams(params), normal == "N");
        const VariantGetter getter(&calls().at(uint32_t(std::stoul(pos))), &calls().header, &record);
        // The comparison is on text, so the expected file has to hold the same rounding as
        // joined(). Differences beyond the sixth digit go unseen.
        EXPECT_EQ(joined(filter->predict(getter, {}, 0)), probs) << line;
        ++rows;
    }
    // If the file could not be opened, or was cut short, the loop would check little or nothing
    // and still pass; this count makes that a failure.
    EXPECT_GT(rows, 500);
}

TEST(RODoriroFilters, RegistryHoldsNineteenFiltersInKeyOrder) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"base_qual", "Median Base Quality Filter"},
        {"clustered_events", "Clustered Events Filter"},
        {"contamination", "Contamination Filter"},
        {"duplicate", "Duplicate Read Filter"},
        {"fragment", "Median Fragment Length Difference Filter"},
        {"germline", "Germline Risk Artifact Filter"},
        {"haplotype", "Haplotype Filter"},
        {"low_allele_frac", "Low Allele Fraction Filter"},
        {"map_qual", "Median Mapping Quality Filter"},
        {"multiallelic", "Multi-Allelic Filter"},
        {"n_ratio", "N-base Ratio Filter"},
        {"normal_artifact", "Normal Artifact Filter"},
        {"orientation", "Orientation Bias Filter"},
        {"panel_of_normals", "Panel of Normal Filter"},
        {"position", "Median Read Position Filter"},
        {"slippage", "Polymerase Slippage Filter"},
        {"strand_bias", "Model-based strand bias artifact Filter"},
        {"strict_strand", "Hard Strand Bias Filter"},
        {"weak_evidence", "Tumor Evidence Filter"},
    };
    std::vector<std::pair<std::string, std::string>> got;
    // The expected list has to be in the registry's iteration order, so a new filter's row goes in
    // at the place of its key, not at the end.
    for (const auto& kv : roDoriroRegistry()) got.emplace_back(kv.first, kv.second->displayName);
    EXPECT_EQ(got, expected);
    // Only the filters with a category other than 0 are listed; a key missing here is expected to
    // return 0.
    const std::map<std::string, unsigned> categories = {{"contamination", 1}, {"germline", 1}, {"weak_evidence", 2}};
    for (const auto& kv : roDoriroRegistry()) {
        const auto f = make(kv.first, {});
        EXPECT_EQ(f->id(), kv.first);
        EXPECT_EQ(f->errorCategory(), categories.count(kv.first) ? categories.at(kv.first) : 0u) << kv.first;
        // A clone must keep the id it was created under. The ASSERT comes first because the copy
        // is dereferenced right after it.
        const auto copy = f->clone();
        ASSERT_TRUE(copy) << kv.first;
        EXPECT_EQ(copy->id(), kv.first);
    }
    std::vector<std::string> mapQualRows;
    // The parameter table ends with an entry whose name is null, and this loop depends on it; a
    // table without that entry would be read past its end.
    for (const RODoriroParameter* p = roDoriroRegistry().at("map_qual")->parameters; p->name; ++p)
        mapQualRows.push_back(p->name);
    EXPECT_EQ(mapQualRows, (std::vector<std::string>{"min_median_map_qual", "long_indel_length"}));
}

TEST(RODoriroFilters, ParameterChecks) {
    struct Case {
        const char* key;
        const char* param;
        const char* value;
        const char* message;  // InvalidArgument text, or the standard error's what()
    };
    // Text that is not a whole number is reported as invalid, while a number outside the limits is
    // reported with the limits. "inf" counts as a number out of range and "nan" as invalid.
    // 99999999999 does not fit an int and gets the same message as a negative value.
    const Case cases[] = {
        {"multiallelic", "max_alt_count", "0", "ROdoriro: max_alt_count 0 is not an int >= 1."},
        {"clustered_events", "max_event_count", "0", "ROdoriro: max_event_count 0 is not an int >= 1."},
        {"position", "min_median_pos", "-1", "ROdoriro: min_median_pos -1 is not an int >= 0."},
        {"base_qual", "min_median_base_qual", "300", "ROdoriro: min_median_base_qual 300 is out of range [0, 255]."},
        {"low_allele_frac", "min_tumor_af", "-0.5", "ROdoriro: min_tumor_af -0.5 is out of range [0, 1]."},
        {"n_ratio", "max_n_ratio", "2", "ROdoriro: max_n_ratio 2 is out of range [0, 1]."},
        {"slippage", "slippage_rate", "1.5", "ROdoriro: slippage_rate 1.5 is out of range [0, 1]."},
        {"normal_artifact", "normal_p_value", "-1", "ROdoriro: normal_p_value -1 is out of range [0, 1]."},
        {"haplotype", "max_haplotype_distance", "-3", "ROdoriro: max_haplotype_distance -3 is not an int >= 0."},
        {"multiallelic", "max_alt_count", "abc", "ROdoriro: Invalid max_alt_count value abc."},
        {"multiallelic", "max_alt_count", "12abc", "ROdoriro: Invalid max_alt_count value 12abc."},
        {"fragment", "max_mfrl_diff", "99999999999", "ROdoriro: max_mfrl_diff 99999999999 is not an int >= 0."},
        {"map_qual", "min_median_map_qual", "x", "ROdoriro: Invalid min_median_map_qual value x."},
        {"base_qual", "min_median_base_qual", "nan", "ROdoriro: Invalid min_median_base_qual value nan."},
        {"n_ratio", "max_n_ratio", "inf", "ROdoriro: max_n_ratio inf is out of range [0, 1]."},
        {"contamination", "contamination", "/nonexistent/cont.tsv",
         "ContaminationRODoriro: cannot open contamination file /nonexistent/cont.tsv, No such file or directory"},
        {"germline", "tumor_segments", "/nonexistent/seg.tsv",
         "GermlineRODoriro: cannot open segmentation table file /nonexistent/seg.tsv, No such file or directory"},
        {"orientation", "orientation_priors", "/nonexistent/p.tsv",
         "Cannot open orientation bias prior table file /nonexistent/p.tsv, No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.param) + "=" + c.value);
        // If creation throws nothing the string stays empty, which matches no expected message, so
        // an accepted bad value fails the case.
        std::string what;
        try {
            make(c.key, {{c.param, c.value}});
        } catch (const Exception& e) {
            what = e.what();
        } catch (const std::logic_error& e) {
            what = e.what();
        }
        // Here the whole message is compared, not a prefix, so changing the wording of a check
        // means changing its row as well.
        EXPECT_EQ(what, c.message);
    }
    // The limits are inclusive: 1 is accepted for max_n_ratio, while 2 is refused above.
    EXPECT_NO_THROW(make("n_ratio", {{"max_n_ratio", "1"}}));
}

TEST(RODoriroHelpers, WordsAndSiteFilters) {
    // The comparison is strict: 0.5 at a threshold of 0.5 stays SITE, and only 0.9 gets the
    // filter's word.
    EXPECT_EQ(alleleFilterWords({0.5, 0.2, 0.9}, 0.5, "x"), (std::vector<std::string>{"SITE", "SITE", "x"}));
    EXPECT_TRUE(alleleFilterWords({}, 0.5, "x").empty());
    EXPECT_TRUE(siteFilterIfAllAlleles({0.9, 0.5}, 0.5, "x").empty());
    // When all alleles are over the threshold the site is given 1.0, not one of their
    // probabilities. One allele exactly at the threshold, as on the line above, is enough to
    // prevent it.
    EXPECT_EQ(siteFilterIfAllAlleles({0.9, 0.6}, 0.5, "x"), (std::map<std::string, double>{{"x", 1.0}}));
    // An empty list needs its own answer, since "all alleles are over" holds trivially when there
    // are none, and a filter without an opinion must not fail the site.
    EXPECT_TRUE(siteFilterIfAllAlleles({}, 0.5, "x").empty());
    // This rule passes on the first probability itself, 0.7. The next check shows that a later
    // allele, even at 0.9, does not count.
    EXPECT_EQ(siteFilterFromFirst({0.7, 0.1}, 0.5, "x"), (std::map<std::string, double>{{"x", 0.7}}));
    EXPECT_TRUE(siteFilterFromFirst({0.5, 0.9}, 0.5, "x").empty());
    EXPECT_TRUE(siteFilterFromFirst({}, 0.5, "x").empty());
    const auto pon = make("panel_of_normals", {});
    // The threshold is just below 1, so a probability of exactly 1 is still over it in a strict
    // comparison. Panel hits are reported for the site and not allele by allele.
    EXPECT_TRUE(pon->alleleFilters({1.0, 1.0}, 0.9999999999).empty());
    EXPECT_EQ(pon->siteFilters({1.0, 1.0}, 0.9999999999), (std::map<std::string, double>{{"panel_of_normals", 1.0}}));
}

TEST(RODoriroHelpers, AlleleStrandCounts) {
    typedef std::vector<std::vector<int>> G;
    VariantContext record;
    // The parser takes the table as an argument; the record supplies the place, chr1:201, for the
    // error messages.
    const VariantGetter r(&calls().at(201), &calls().header, &record);
    // Brackets are optional and a closing bar adds no group, so the bracketed form and the plain
    // one below give the same counts.
    EXPECT_EQ(parseAlleleStrandCounts(r, "[20,15]|[3,0]"), (G{{20, 15}, {3, 0}}));
    EXPECT_EQ(parseAlleleStrandCounts(r, "20,15|3,0|"), (G{{20, 15}, {3, 0}}));
    // Text that ends in a comma yields only the groups before its last bar.
    EXPECT_EQ(parseAlleleStrandCounts(r, "20,15|3,0,"), (G{{20, 15}}));
    EXPECT_EQ(parseAlleleStrandCounts(r, ""), G{});
    // Groups without any number are skipped, and a group of one count is kept as it is, so callers
    // cannot rely on every group having two entries.
    EXPECT_EQ(parseAlleleStrandCounts(r, "|,|5"), (G{{5}}));
    // A "." count is the table missing: no groups, as when it is absent.
    EXPECT_EQ(parseAlleleStrandCounts(r, "20,15|.,3"), G{});
    EXPECT_EQ(parseAlleleStrandCounts(r, "."), G{});
    // Counts are read whole and refused with the field and the place.
    for (const std::string bad : {"1,x|2,3", "1,2x|2,3", "20,15|3,99999999999", "1e3,15|3,0"}) {
        SCOPED_TRACE(bad);
        try {
            // Each bad table has to be quoted whole in the message, not just the count that could
            // not be read.
            parseAlleleStrandCounts(r, bad);
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgument& e) {
            EXPECT_NE(std::string(e.what()).find("INFO AS_SB_TABLE value \"" + bad + "\" at chr1:201"),
                      std::string::npos)
                << e.what();
        }
    }
}

// Of a record read to its alleles, a table with a group per listed entry
// gives the REF's and the alleles'; one with a group per allele is theirs.
TEST(RODoriroHelpers, AlleleStrandCountsOfTheAllelesOnly) {
    typedef std::vector<std::vector<int>> G;
    const std::string text = testutil::readFile(fixture("calls.vcf"));
    // Only the header of the fixture is kept: the + 1 keeps the newline before the first chr1
    // line, and one new record is added after it. Of its three ALT entries only C is an ordinary
    // allele.
    const vmodeltest::VcfText vcf(text.substr(0, text.find("\nchr1\t") + 1) +
                                  "chr1\t101\t.\tA\t<*>,C,*\t.\t.\tAS_SB_TABLE=20,15|0,0|3,0|1,1\tGT:AD\t0/2:30,0,10,0"
                                  "\t0/0:40,0,0,0\n");
    VariantContext record;
    VcfAlts alts;
    // With alts passed in, the getter works on the ordinary alleles alone, and alts keeps how they
    // relate to the entries listed in the line.
    const VariantGetter r(&vcf.at(101), &vcf.header, &record, &alts);
    // Four groups match the REF and three listed entries, so the first is taken for the REF and
    // the third for C. The groups of <*> and * are dropped.
    EXPECT_EQ(parseAlleleStrandCounts(r, "20,15|0,0|3,2|1,1"), (G{{20, 15}, {3, 2}}));
    // Two groups already match the REF and the one remaining allele, so nothing is dropped.
    EXPECT_EQ(parseAlleleStrandCounts(r, "20,15|3,2"), (G{{20, 15}, {3, 2}}));
    const auto strict = make("strict_strand", {{"min_alt_reads_per_strand", "1"}});
    // C's reads are all forward.
    EXPECT_EQ(joined(strict->predict(r, {}, 0)), "1");
    const std::vector<Allele> c = {Allele("C", 1)};
    const auto baseQual = make("base_qual", {});
    std::string status;
    std::vector<std::string> filter;
    // One filter gives one probability for the one remaining allele. Passing alts spreads the
    // status back over the three listed entries, with "." for the two that were set aside.
    RODoriroAlgo::setFilterStatus({baseQual.get()}, {{1}}, c, 0.1, status, filter, &alts);
    EXPECT_EQ(status, ".|base_qual|.");
    // The entries set aside have no vote on the record's FILTER: C is the only allele and it
    // fails, so its filter is named.
    EXPECT_EQ(filter, std::vector<std::string>{"base_qual"});
}

TEST(RODoriroHelpers, RecordReaders) {
    VariantContext record;
    const VariantGetter getter(&calls().at(201), &calls().header, &record);
    EXPECT_EQ(getInfoDoubles(getter, "MFRL", {}), (std::vector<double>{300, 450, 320}));
    // This record has no MBQ, so the given default comes back. The sample X and the key ZZ below
    // are treated the same way.
    EXPECT_EQ(getInfoDoubles(getter, "MBQ", {7}), (std::vector<double>{7}));
    // AD is read here through the reader for doubles, so whole numbers are accepted by it as well.
    EXPECT_EQ(getFormatDoubles(getter, "T", "AD", {}), (std::vector<double>{30, 10, 5}));
    EXPECT_TRUE(getFormatDoubles(getter, "X", "AD", {}).empty());
    EXPECT_TRUE(getFormatDoubles(getter, "T", "ZZ", {}).empty());
}

TEST(PhredErrorProbabilities, TableOfTenToTheMinusQOverTen) {
    EXPECT_EQ(phredErrorProbabilities[0], 1.0);
    EXPECT_DOUBLE_EQ(phredErrorProbabilities[10], 0.1);
    EXPECT_DOUBLE_EQ(phredErrorProbabilities[30], 1e-3);
    // The table is indexed by the quality itself, so index 127 must exist: 10 to the power -12.7.
    EXPECT_DOUBLE_EQ(phredErrorProbabilities[127], std::pow(10.0, -12.7));
}

// A record parsed from one line of text.
struct OneRecord {
    // parse() takes a plain char pointer, so the text is copied into a writable buffer. The buffer
    // is a member, so that it lives as long as the event parsed from it.
    std::vector<char> line;
    VCFCache::Event event;
    VariantContext record;
    // The getter can only be made once the event has been parsed, which happens in the
    // constructor's body; hence the pointer.
    std::unique_ptr<VariantGetter> getter;
    OneRecord(const std::string& text) : line(text.begin(), text.end()) {
        // A vector of characters has no terminator of its own, and parse() is given no length.
        line.push_back('\0');
        EXPECT_EQ(event.parse(line.data()), 0);
        // The header is that of the fixture VCF, so the sample names and the declared Number of
        // each field come from there.
        getter = std::make_unique<VariantGetter>(&event, &calls().header, &record);
    }
};

TEST(SomaticClusteringModel, FreshModelParameters) {
    SomaticClustering model(2.5e7);
    char* text = nullptr;
    size_t size = 0;
    // The stream grows a buffer that is put in text and size. Both are only valid after a flush or
    // close, so fclose comes before they are read, and the buffer then has to be freed here.
    FILE* out = open_memstream(&text, &size);
    model.write_parameters(out);
    fclose(out);
    std::string expected;
    // Every indel length from -10 to 10 starts at ln(1e-7) = -16.118, and the SNV line between
    // them at ln(1e-6) = -13.816.
    for (int l = -10; l <= -1; ++l)
        expected += "#<METADATA>Ln prior of deletion of length " + std::to_string(l) + "=-16.11809565\n";
    expected += "#<METADATA>Ln prior of SNV=-13.81551056\n";
    for (int l = 1; l <= 10; ++l)
        expected += "#<METADATA>Ln prior of insertion of length " + std::to_string(l) + "=-16.11809565\n";
    expected += "#<METADATA>Background beta-binomial cluster=weight = 1.0100, alpha = 1.00, beta = 1.00\n";
    expected += "#<METADATA>High-AF beta-binomial cluster=weight = 0.0100, alpha = 10.00, beta = 1.00\n";
    EXPECT_EQ(std::string(text, size), expected);
    free(text);
    EXPECT_DOUBLE_EQ(model.log_real_prior, std::log(0.1));
    // The subtracted number is ln 3, so the prior used for an SNV is a third of the 1e-6 that
    // write_parameters prints.
    EXPECT_DOUBLE_EQ(model.log_prior(0), std::log(1e-6) - 1.0986122886681098);
    // Length 25 is outside the stored range. It is checked before the lookup as well, so the later
    // check shows that the lookup added nothing.
    EXPECT_EQ(model.log_length_priors.count(25), 0u);
    EXPECT_DOUBLE_EQ(model.log_prior(25), std::log(1e-7));
    EXPECT_EQ(model.log_length_priors.count(25), 0u);  // looked up, not stored
    SomaticClustering::Cluster c = SomaticClustering::Cluster::binomial(0.995, 0);
    EXPECT_DOUBLE_EQ(c.alpha, 99.01000000000009);
    EXPECT_DOUBLE_EQ(c.beta, 1.0001010101010053);
}

TEST(SomaticClusteringModel, LikelihoodsMatchScipyBetaBinomial) {
    SomaticClustering model(1e6);
    // The arguments are the alt count and the depth: 3 of 20 reads here, 18 of 20 below. A low and
    // a high fraction exercise both starting clusters.
    EXPECT_NEAR(model.log_likelihood(3, 20), -3.0345705844034017, 1e-12);
    EXPECT_NEAR(model.log_likelihood(18, 20), -3.0026527163985643, 1e-12);
    const std::vector<double> r = model.responsibilities(3, 20);
    // There is one value per cluster, in the order of model.clusters, and together they add up to
    // 1. At 3 of 20 nearly all of it goes to the background cluster.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NEAR(r[0], 0.9999984775343059, 1e-12);
    EXPECT_NEAR(r[1], 1.5224656940902053e-06, 1e-15);
    // The log odds in a Datum are natural logarithms, not the log10 values of a VCF. This one has
    // no other evidence against it, as its last three fields are 0.
    const SomaticClustering::Datum snv{6.0, 3, 20, 0, 0, 0};
    EXPECT_NEAR(model.sequencing_error_probability(snv), 0.9998641971657152, 1e-12);
    const SomaticClustering::Datum ins{20.0, 8, 30, 0.5, 2, 0.5};
    EXPECT_NEAR(model.sequencing_error_probability(ins), 0.019999151647493014, 1e-12);
    // The two 0.5 values of the datum leave (1 - 0.5) x (1 - 0.5) = 0.25, which multiplies the
    // chance that the allele is not a sequencing error.
    EXPECT_NEAR(model.somatic_probability(ins), 0.25 * (1 - 0.019999151647493014), 1e-12);
}

TEST(SomaticClusteringModel, AccumulateAndMerge) {
    SomaticClustering model(1e6);
    // Artifact 0.95: counted; 0.9 and 0.9: stored; 0.5 and 0.95: dropped.
    OneRecord three("chr1\t500\t.\tA\tC,G,T\t.\t.\tTLOD=5,6,7\tGT:AD\t0/1:20,5,4,3\t0/0:30,0,0,0");
    model.accumulate(*three.getter, "T", {0.95, 0.9, 0.5}, {0, 0.9, 0.95});
    EXPECT_EQ(model.artifact_count, 1);
    // Positions are stored 0-based, so the record at 500 is found under 499. The ASSERT protects
    // the access to element 0 below.
    ASSERT_EQ(model.data["chr1"][499].size(), 1u);
    const SomaticClustering::Datum d = model.data["chr1"][499][0];
    // TLOD is log10 in the record and natural in the model: 6 becomes 6 x ln 10, about 13.8.
    EXPECT_DOUBLE_EQ(d.tlod, 6 * std::log(10.0));
    EXPECT_EQ(d.alt_count, 4);
    // The depth is the sum over the REF and all three alleles, 20 + 5 + 4 + 3, including the
    // alleles that were counted as artifacts or dropped.
    EXPECT_EQ(d.depth, 32);
    // The two probabilities of 0.9 are combined as independent: 1 - (1 - 0.9) x (1 - 0.9) = 0.99.
    EXPECT_NEAR(d.non_somatic_prob, 1 - 0.1 * 0.1, 1e-15);
    // A symbolic allele adds neither a datum nor its depth.
    OneRecord symbolic("chr1\t600\t.\tAC\t<DEL>,ACC\t.\t.\tTLOD=5,6\tGT:AD\t0/1:20,7,3\t0/0:30,0,0");
    model.accumulate(*symbolic.getter, "T", {0, 0}, {0, 0});
    ASSERT_EQ(model.data["chr1"][599].size(), 1u);
    // 23 is 20 + 3; the 7 reads of <DEL> are left out. The allele that remains is AC to ACC, an
    // insertion of one base.
    EXPECT_EQ(model.data["chr1"][599][0].depth, 23);
    EXPECT_EQ(model.data["chr1"][599][0].indel_length, 1);
    // Without TLOD or the tumor's AD nothing is added.
    OneRecord bare("chr1\t700\t.\tA\tC\t.\t.\tECNT=1\tGT:AD\t0/1:20,7\t0/0:30,0");
    model.accumulate(*bare.getter, "T", {0}, {0});
    // count() is needed here, as indexing with 699 would create an empty entry and hide the
    // answer.
    EXPECT_EQ(model.data["chr1"].count(699), 0u);
    // A TLOD list longer than the ALTs is refused where the record is read.
    try {
        OneRecord bad("chr1\t800\t.\tA\tC\t.\t.\tTLOD=5,6\tGT:AD\t0/1:20,7\t0/0:30,0");
        model.accumulate(*bad.getter, "T", {0, 0}, {0, 0});
        ADD_FAILURE() << "no error";
    } catch (const InvalidArgument& e) {
        EXPECT_STREQ(e.what(), "INFO TLOD value \"5,6\" at chr1:800 has 2 values, where Number=A gives 1");
    }
    SomaticClustering other(1e6);
    other.log_length_priors[3] = -5;
    OneRecord again("chr1\t500\t.\tA\tC\t.\t.\tTLOD=8\tGT:AD\t0/1:20,5\t0/0:30,0");
    // 0.99 as artifact probability adds to the count of artifacts only; the second call, with 0.1,
    // stores a datum. The other model therefore brings one of each to the merge.
    other.accumulate(*again.getter, "T", {0.99}, {0});
    other.accumulate(*again.getter, "T", {0.1}, {0});
    // Counts are added, 1 + 1, and data at the same position are appended after the model's own.
    // The length priors are not combined but replaced by the other model's, here -5, so the order
    // of merges matters for them.
    model.merge(other);
    EXPECT_EQ(model.artifact_count, 2);
    EXPECT_EQ(model.data["chr1"][499].size(), 2u);
    EXPECT_EQ(model.data["chr1"][499][1].alt_count, 5);
    EXPECT_EQ(model.log_length_priors[3], -5);
    model.clear_data();
    EXPECT_TRUE(model.data.empty());
    EXPECT_EQ(model.artifact_count, 0);
}

TEST(SomaticClusteringModel, PeaksAndQuantiles) {
    // One quantile: no peak; two valleys split three peaks, each at its top.
    EXPECT_TRUE(SomaticClustering::identify_peaks({0.2}, {5}).empty());
    EXPECT_TRUE(SomaticClustering::identify_peaks({}, {}).empty());
    // The valleys are at 0.3 and 0.6, and each peak's second value is its area by the trapezoid
    // rule with steps of 0.1. For the second peak this is 0.25 + 0.4 + 0.3, from the densities 1,
    // 4, 4 and 2.
    const auto peaks =
        SomaticClustering::identify_peaks({0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}, {1, 3, 1, 4, 4, 2, 6});
    ASSERT_EQ(peaks.size(), 3u);
    EXPECT_DOUBLE_EQ(peaks[0].first, 0.2);
    // The first peak also takes 0.05, half of 0.1 times the density 1, for the stretch below the
    // first quantile.
    EXPECT_NEAR(peaks[0].second, 0.05 + 0.2 + 0.2, 1e-12);
    // The top is flat, 4 at both 0.4 and 0.5, and the first of the two is reported.
    EXPECT_DOUBLE_EQ(peaks[1].first, 0.4);
    EXPECT_NEAR(peaks[1].second, 0.25 + 0.4 + 0.3, 1e-12);
    EXPECT_DOUBLE_EQ(peaks[2].first, 0.7);
    EXPECT_NEAR(peaks[2].second, 0.4, 1e-12);

    SomaticClustering model(1e6);
    // The quantiles are taken over the contigs listed here, not over whatever contigs the data
    // has, so the list has to be set before the call.
    model.contigs = {"chr1"};
    EXPECT_TRUE(model.af_quantiles(50).empty());
    for (int i = 0; i < 4; ++i) model.data["chr1"][uint32_t(i)].push_back({30.0, 20, 20, 0, 0, 0});
    const std::vector<double> q = model.af_quantiles(50);
    ASSERT_EQ(q.size(), 1u);
    // 20 of 20 reads is a fraction of 1, which comes back as a value just below 1.
    EXPECT_EQ(q[0], 0.9999999999);
    // Data on a contig outside the list is not visited.
    model.contigs = {"chr2"};
    EXPECT_TRUE(model.af_quantiles(50).empty());
}

TEST(SomaticClusteringModel, LearnDiscoversOnceAndClears) {
    SomaticClustering model(1e6);
    const std::vector<Contig> contigs = {{"chr1", 0, 1000}, {"chr2", 0, 1000}};
    // Without data learn() returns 0 and leaves the clusters as they were, and initialized stays
    // false, so a later pass can still discover clusters. The contig names are taken over even so.
    EXPECT_EQ(model.learn(contigs), 0);
    EXPECT_EQ(model.contigs, (std::vector<std::string>{"chr1", "chr2"}));
    EXPECT_FALSE(model.initialized);
    EXPECT_EQ(model.clusters.size(), 2u);
    // A depth-0 allele is not stored.
    OneRecord empty("chr1\t900\t.\tA\tC\t.\t.\tTLOD=5\tGT:AD\t0/1:0,0\t0/0:30,0");
    model.accumulate(*empty.getter, "T", {0}, {0});
    EXPECT_TRUE(model.data.empty());
    // Alleles at fractions 0.3 and 0.1 with a varying depth.
    uint32_t pos = 0;
    for (int i = 0; i < 400; ++i) {
        // (i * 7) % 21 only takes the values 0, 7 and 14, so the depths are 90, 97 and 104.
        const int depth = 90 + (i * 7) % 21;
        const double f = i % 2 ? 0.1 : 0.3;
        // The count is moved by -2 to 2 reads around the expected one. For i = 0 it is 90 x 0.3 -
        // 2 = 25; for i = 1 it is 97 x 0.1 - 2 = 7.7, rounded to 8.
        const int alt = int(std::lround(depth * f + ((i / 2) % 5 - 2)));
        model.data["chr1"][pos++].push_back({alt * 2.0 * std::log(10.0), alt, depth, 0, 0, 0});
    }
    EXPECT_EQ(model.learn(contigs), 5);
    EXPECT_TRUE(model.initialized);
    // learn() uses up the data, so each pass has to accumulate its own records again.
    EXPECT_TRUE(model.data.empty());
    const size_t clusters = model.clusters.size();
    // The first two clusters are the background and the high-fraction one. Discovered clusters
    // come after them, so the loop over means starts at 2.
    ASSERT_GT(clusters, 2u);
    for (size_t k = 2; k < clusters; ++k)
        EXPECT_LT(std::min(std::fabs(model.clusters[k].mean - 0.3), std::fabs(model.clusters[k].mean - 0.1)), 0.02);
    double weights = 0;
    // Weights are stored as logarithms; after learning they have to add up to 1 again.
    for (const auto& c : model.clusters) weights += std::exp(c.log_weight);
    EXPECT_NEAR(weights, 1, 1e-9);
    // SNVs only: every indel prior falls to its floor.
    EXPECT_DOUBLE_EQ(model.log_length_priors[3], std::log(1e-9));
    // One further datum makes the second learn() a real pass. As the model is already initialized,
    // the number of clusters must not change.
    model.data["chr1"][0].push_back({30.0, 30, 100, 0, 0, 0});
    EXPECT_EQ(model.learn(contigs), 5);
    EXPECT_EQ(model.clusters.size(), clusters);
}

// Cluster discovery over more data than one slice of its background sum,
// on a pool: the sums stay in visiting order, so the learned clusters keep
// the bits the sum over all data at once gave (pinned from it).
// Without a pool the same bits.
TEST(SomaticClusteringModel, DiscoveryOverManySlicesKeepsItsBits) {
    SomaticClustering model(1e6);
    // The number of rounds and of iterations is part of what the pinned values below depend on;
    // another setting gives other bits.
    model.discovery_rounds = 2;
    model.em_iterations = 1;
    uint32_t pos = 0;
    for (int i = 0; i < 40000; ++i) {
        // Depths run from 60 to 130, and the three fractions take turns with i. Both contigs share
        // one position counter, so no two data fall on the same position.
        const int depth = 60 + (i * 13) % 71;
        const double f = i % 3 == 0 ? 0.4 : i % 3 == 1 ? 0.12 : 0.25;
        const int alt = std::max(1, int(std::lround(depth * f + ((i / 3) % 7 - 3))));
        model.data[i % 2 ? "chr2" : "chr1"][pos++].push_back({alt * 1.5, alt, depth, 0.01 * (i % 5), 0, 0});
    }
    // The copy has to be taken before the first learn(), which clears the data and changes the
    // clusters.
    SomaticClustering serial = model;
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    model.learn({{"chr1", 0, 1000000}, {"chr2", 0, 1000000}}, &pool);
    // The workers are stopped before the serial run, which is given no pool and so uses this
    // thread alone.
    pool.stopPool();
    serial.learn({{"chr1", 0, 1000000}, {"chr2", 0, 1000000}});
    auto bits = [](const SomaticClustering& m) {
        std::string text;
        char line[160];
        for (const auto& c : m.clusters) {
            // %a prints a double exactly, so equal text means equal bits; a decimal format with
            // few digits would hide a change in the last place.
            snprintf(line, sizeof line, "%a %a %a %a\n", c.alpha, c.beta, c.log_weight, c.mean);
            text += line;
        }
        for (const auto& p : m.log_length_priors) {
            snprintf(line, sizeof line, "%d %a\n", p.first, p.second);
            text += line;
        }
        snprintf(line, sizeof line, "%a\n", m.log_real_prior);
        return text + line;
    };
    // This compares everything: clusters, length priors and the real-variant prior. The pinned
    // text below covers the clusters only.
    EXPECT_EQ(bits(serial), bits(model));
    const std::string all = bits(model);
    // The priors start with the line for length -10, the lowest key. Cutting there, with the + 1
    // keeping the newline, leaves the cluster lines.
    const std::string got = all.substr(0, all.find("\n-10 ") + 1);
    // The last number of each line is the mean: 0 for the two starting clusters, then about 0.40
    // and 0.25. Two of the three simulated fractions are thus found in the two rounds allowed.
    EXPECT_EQ(got,
              "0x1.23455b071c14ap+2 0x1.0143c14d8d99p+4 -0x1.2daa514e52dbbp-1 0x0p+0\n"
              "0x1.3f986ce9d85e2p+3 0x1.0ab17a6ae31bp+0 -0x1.4eecc4322bef9p+3 0x0p+0\n"
              "0x1.776e3ba8e98e1p+12 0x1.1a6dfd9830c36p+13 -0x1.49c2516f18d97p+0 0x1.98da870bd7773p-2\n"
              "0x1.d4d4999d9ee9cp+12 0x1.5fe94d09e8dbcp+14 -0x1.c68419bac9b26p+0 0x1.ffaf660947ba1p-3\n");
}

TEST(HaplotypeFilter, LearnsFromOtherFiltersOfThePreviousPass) {
    const std::string fmt = "\tGT:AD:PGT:PID\t0/1:30,10:";
    // Phase set and phased genotype together make a haplotype. This record and the next share
    // both, the third has the same PID but the opposite PGT, and the fourth has no PID at all.
    OneRecord first("chr1\t100\t.\tA\tC\t.\t.\tMBQ=30,10" + fmt + "0|1:100_A_G\t0/0:40,0:.:.");
    OneRecord second("chr1\t150\t.\tA\tC,G\t.\t.\tMBQ=30,30,30\tGT:AD:PGT:PID\t0/1:30,10,0:0|1:100_A_G\t0/0:40,0,0:.:.");
    OneRecord other("chr1\t120\t.\tA\tC\t.\t.\tMBQ=30,30" + fmt + "1|0:100_A_G\t0/0:40,0:.:.");
    OneRecord unphased("chr1\t130\t.\tA\tC\t.\t.\tMBQ=30,30\tGT:AD:PGT\t0/1:30,10:0|1\t0/0:40,0:.");
    const auto baseQual = make("base_qual", {});
    const auto weak = make("weak_evidence", {});
    // The first two records are 50 bases apart, so a distance of 100 links them and one of 40 does
    // not.
    for (const int distance : {100, 40}) {
        SCOPED_TRACE(distance);
        auto hap = make("haplotype", {{"max_haplotype_distance", std::to_string(distance)}});
        // Learning is done on a clone and merged back, the way an engine with its own copy would
        // do it.
        auto copy = hap->clone();
        const std::array<std::vector<double>, 3> none;
        // The value learned is base_qual's 0.8. Neither weak_evidence's 0.95 nor the haplotype
        // filter's own 0.9 enters, although both are higher; with the latter the filter would feed
        // on its own earlier result.
        copy->learn(*first.getter, {}, none, {{baseQual.get(), {0.8}}, {weak.get(), {0.95}}, {hap.get(), {0.9}}});
        copy->learn(*second.getter, {}, none, {{baseQual.get(), {0, 0}}});
        copy->learn(*other.getter, {}, none, {});
        copy->learn(*unphased.getter, {}, none, {{baseQual.get(), {1}}});
        EXPECT_TRUE(hap->predict(*second.getter, {}, 0).empty());  // nothing installed yet
        // merge() only collects. What was learned takes effect in finishLearning(), so both calls
        // are needed, in this order, before predict() has an opinion.
        hap->merge(*copy);
        hap->finishLearning();
        EXPECT_EQ(hap->predict(*first.getter, {}, 0), std::vector<double>({0.8}));
        if (distance == 100)
            EXPECT_EQ(hap->predict(*second.getter, {}, 0), std::vector<double>({0.8, 0.8}));
        else
            EXPECT_TRUE(hap->predict(*second.getter, {}, 0).empty());
        EXPECT_TRUE(hap->predict(*other.getter, {}, 0).empty());     // learned 0
        EXPECT_TRUE(hap->predict(*unphased.getter, {}, 0).empty());  // no PID
        // The filter speaks for the site through the first probability and never names single
        // alleles, so alleleFilters() stays empty even for 0.8.
        EXPECT_EQ(hap->siteFilters({0.8, 0.8}, 0.5), (std::map<std::string, double>{{"haplotype", 0.8}}));
        EXPECT_TRUE(hap->alleleFilters({0.8}, 0.5).empty());
        // The next pass installs only what that pass learned.
        hap->finishLearning();
        EXPECT_TRUE(hap->predict(*first.getter, {}, 0).empty());
    }
}

TEST(RODoriroThreshold, Strategies) {
    struct Case {
        RODoriroAlgo::ThresholdStrategy strategy;
        double beta, rate;
        std::vector<double> p;
        double expected;
    };
    // For {0.9, 0.1, 0.2, 0.8}, sorted, passing the first two gives TP 1.7, FP 0.3 and FN 0.3, so
    // F1 is 3.4 / 4 = 0.85. Passing one gives 0.6 and passing three 0.76, so the threshold is 0.2.
    // For precision, the running mean of 0.05, 0.1 and 0.3 is 0.05, 0.075 and 0.15, which first
    // exceeds a rate of 0.1 at the third value, so the threshold stays at 0.1.
    const std::vector<Case> cases = {
        {RODoriroAlgo::F_SCORE, 1, 0.05, {}, 0.25},                // no probabilities: the option
        {RODoriroAlgo::PRECISION, 1, 0.05, {}, 0.25},
        {RODoriroAlgo::F_SCORE, 1, 0.05, {0, 0, 0}, 1.0},          // the last index
        {RODoriroAlgo::F_SCORE, 1, 0.05, {0.9, 0.1, 0.2, 0.8}, 0.2},
        {RODoriroAlgo::F_SCORE, 0, 0.05, {0, 0, 0}, 1.0},          // F 1 thrice: the later index
        {RODoriroAlgo::F_SCORE, 0, 0.05, {1, 1, 0}, 0.0},
        {RODoriroAlgo::F_SCORE, 1, 0.05, {1, 1}, 1.0},
        {RODoriroAlgo::PRECISION, 1, 0.05, {0.5, 0.6}, 0.0},       // p[0] above the rate
        {RODoriroAlgo::PRECISION, 1, 0.1, {0.05, 0.1, 0.3}, 0.1},
        {RODoriroAlgo::PRECISION, 1, 0.5, {0.05, 0.1, 0.3}, 1.0},  // never above
        {RODoriroAlgo::CONSTANT, 1, 0.05, {0.9, 0.1}, 0.25},
    };
    for (const Case& c : cases) {
        ThresholdLearner learner;
        learner.strategy = c.strategy;
        learner.f_score_beta = c.beta;
        learner.max_fp_rate = c.rate;
        // Both values start at 0.25, a number no calculated case gives, so an unchanged threshold
        // can be told from a learned one.
        learner.threshold = learner.learned = 0.25;
        ThresholdLearner copy = learner;
        // The probabilities are put on two contigs in turn and so arrive out of order; the learner
        // has to gather and sort them across contigs.
        for (size_t i = 0; i < c.p.size(); ++i) copy.probabilities[i % 2 ? "chr2" : "chr1"].emplace(Locus(i), c.p[i]);
        learner.mergeProbabilities(copy);
        learner.learnThreshold({{"chr1", 0, 100}, {"chr2", 0, 100}});
        EXPECT_DOUBLE_EQ(learner.learned, c.expected) << c.strategy << " " << ::testing::PrintToString(c.p);
    }
    // Contigs missing from the list take no part.
    ThresholdLearner learner;
    learner.probabilities["chrX"].emplace(0, 0.0);
    learner.learnThreshold({{"chr1", 0, 100}});
    // With no probability on a listed contig the threshold keeps its starting value, 0.1. Had chrX
    // been used, its probability of 0 would have moved it.
    EXPECT_EQ(learner.learned, 0.1);
}

TEST(RODoriroStatus, RecordStatusRules) {
    const auto baseQual = make("base_qual", {});
    const auto mapQual = make("map_qual", {});
    const auto fragment = make("fragment", {});
    const std::vector<const RODoriro*> filters = {baseQual.get(), mapQual.get(), fragment.get()};
    // The third allele is symbolic and is there to be ignored by the status rules.
    const Allele c("C", 1), g("G", 1), del(internSymbolicAllele("<DEL>", 5), 1);
    struct Case {
        std::vector<Allele> alts;
        // The outer index follows the order of filters above and the inner one the alleles. An
        // empty list is a filter without an opinion.
        std::vector<std::vector<double>> probs;
        const char* status;
        std::vector<std::string> filter;
    };
    // If each allele fails but by different filters, no filter can be named for the record and
    // FILTER is FAIL. If one allele is clear of all filters, the record is PASS. A symbolic allele
    // keeps SITE even at probability 1 and has no say, so with C failing the record fails.
    const std::vector<Case> cases = {
        {{c, g}, {{0, 0}, {0, 0}, {}}, "SITE|SITE", {"PASS"}},
        {{c, g}, {{1, 0}, {0, 1}, {}}, "base_qual|map_qual", {"FAIL"}},
        {{c, g}, {{1, 0}, {1, 0}, {}}, "base_qual,map_qual|SITE", {"PASS"}},
        {{c}, {{1}, {1}, {}}, "base_qual,map_qual", {"base_qual", "map_qual"}},
        {{c}, {{0}, {}, {0.05}}, "SITE", {"PASS"}},
        {{c}, {{0}, {}, {0.5}}, "SITE", {"fragment"}},
        {{c}, {{1}, {}, {0.05}}, "base_qual", {"base_qual"}},
        {{del, c}, {{1, 1}, {}, {}}, "SITE|base_qual", {"base_qual"}},
        {{c}, {{}, {}, {}}, "SITE", {"PASS"}},
    };
    for (const Case& k : cases) {
        std::string status;
        std::vector<std::string> filter;
        // The threshold is 0.1, so fragment's 0.05 is not reported and its 0.5 is. As a site
        // filter it appears in FILTER while the allele's status stays SITE.
        RODoriroAlgo::setFilterStatus(filters, k.probs, k.alts, 0.1, status, filter);
        EXPECT_EQ(status, k.status);
        EXPECT_EQ(filter, k.filter) << k.status;
    }
}

TEST(RODoriroStatus, FilterStatistics) {
    const auto baseQual = make("base_qual", {});
    const auto fragment = make("fragment", {});
    const std::vector<const RODoriro*> filters = {baseQual.get(), fragment.get()};
    FilterStats a, b;
    // The last argument is the combined probability of each allele. At threshold 0.5 the first
    // allele (0.9) is filtered and adds 0.1 to the false negatives; the second (0.2) passes and
    // adds 0.2 to the false and 0.8 to the true positives.
    a.update(0.5, filters, {{0.9, 0.2}, {}}, {0.9, 0.2});
    b.update(0.5, filters, {{0.0}, {0.3}}, {0.3});
    // The second record's allele passes with 0.3, adding 0.3 and 0.7. The totals are therefore FP
    // 0.2 + 0.3 = 0.5 and TP 0.8 + 0.7 = 1.5.
    a.merge(b);
    EXPECT_EQ(a.passed, 2);
    EXPECT_NEAR(a.fp, 0.5, 1e-12);
    EXPECT_NEAR(a.tp, 1.5, 1e-12);
    EXPECT_NEAR(a.fn, 0.1, 1e-12);
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    a.write(out);
    fclose(out);
    // The rates are FP / passed = 0.5 / 2 and TP / (TP + FN) = 1.5 / 1.6 = 0.9375. A filter's FDR
    // is its FP over the 2 passed, and its FNR is its FN over 1.6, so base_qual's 0.1 gives
    // 0.0625, printed as 0.06.
    EXPECT_EQ(std::string(text, size),
              "#<METADATA>fdr=0.250\n#<METADATA>sensitivity=0.938\nfilter\tFP\tFDR\tFN\tFNR\n"
              "base_qual\t0.20\t0.10\t0.10\t0.06\nfragment\t0.30\t0.15\t0.00\t0.00\n");
    free(text);
    // With nothing counted both denominators are 0; the rates have to be written as 0.000 and not
    // as nan, and the column line is still there.
    FilterStats none;
    out = open_memstream(&text, &size);
    none.write(out);
    fclose(out);
    EXPECT_EQ(std::string(text, size), "#<METADATA>fdr=0.000\n#<METADATA>sensitivity=0.000\nfilter\tFP\tFDR\tFN\tFNR\n");
    free(text);
}

}  // namespace
