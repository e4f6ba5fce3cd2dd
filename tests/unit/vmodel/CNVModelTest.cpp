/*
 * Checks a five-class segment model from its JSON document through configuration, row collection
 * and scoring to the VCF text it writes. A stencil or trained document is loaded into a model
 * bound to a ModelInputSet. For data work, that master model is cloned onto a second set that
 * holds the VCF cache. The clone walks a region set on that set, then either returns rows for the
 * master to merge or writes scored records. Segment coordinates are 1-based in the VCF texts and
 * 0-based, half-open in the regions, so many expected values differ from the input positions by
 * one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "algo/vmodel/CNVModel.h"
#include "algo/vmodel/CNVModelApply.h"
#include "algo/vmodel/ModelFiles.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "base/JsonParse.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VariantContext.h"
#include "../readdata/VcfTestUtil.h"
#include "VmodelTestUtil.h"

namespace {

// CNVModel whose training state and members a test can reach.
class TestCNV : public CNVModel {
public:
    using CNVModel::CNVModel;
    // Serialization writes the booster text once this flag is set, so the round-trip test calls it
    // after loading a trained document.
    void markTrained() { is_train = true; }
    // Index 0 is the sub-model that the documents call "diploid"; the accessors below use the same
    // index for its hyperparameters and rows.
    const SubModel& sub() const { return subModels[0]; }
    const std::vector<int>& counts() const { return featureCounts; }
    const HyperParamSet& hyper() const { return hyperParams[0]; }
    const std::vector<TrainingRows>& rows() const { return trainingRows; }
    // Replaces the booster after a successful load, so the failure shows up in the clone and not
    // in the document checks. The text keeps a closing NUL, like the fixture's, so that only its
    // content is at fault.
    void spoilModelText() { boosterSlots[0].modelText = std::string("{\"learner\": 1}") + '\0'; }
};

// One sample column, S, so a full record has ten columns. A, B and C serve as features. LABEL is
// declared a String, which lets texts such as "2x" reach the model's own parsing. CN, ML_PROB,
// PROBS and SVTYPE are the keys that scoring writes.
const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=100000>\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##INFO=<ID=A,Number=1,Type=Float,Description=\"A\">\n"
    "##INFO=<ID=B,Number=1,Type=Float,Description=\"B\">\n"
    "##INFO=<ID=C,Number=1,Type=Float,Description=\"C\">\n"
    "##INFO=<ID=LABEL,Number=1,Type=String,Description=\"Label\">\n"
    "##INFO=<ID=CN,Number=1,Type=Integer,Description=\"CN\">\n"
    "##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"ML\">\n"
    "##INFO=<ID=PROBS,Number=5,Type=Float,Description=\"P\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"T\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";

// The static local lives to the end of the process, so the input sets can hold its address without
// owning it.
const VCFHeader& header() {
    static const vmodeltest::VcfText text{std::string(kHeader)};
    return text.header;
}

std::string multi5Text() {
    return testutil::readFile(std::string(QV_TESTDATA_DIR) + "/gbdt/multi5.json") + std::string(1, '\0');
}

// A trained document over the fixture's five-class booster of three
// features: A of the segment, B of the previous, C of the next.
nlohmann::json trainedDoc() {
    nlohmann::json doc = {{"StencilID", "S1"}, {"ModelType", "CNVModel"}, {"ModelVersion", 20240615}, {"ambit", 300}};
    // nlohmann turns a braced list into an object when every element is a pair that starts with a
    // string, so this is an object of four fields, while {"A"} inside a pair is an array of one
    // string.
    doc["Models"]["diploid"] = {
        {"Features", {"A"}}, {"Features_prev", {"B"}}, {"Features_next", {"C"}}, {"LGBM", multi5Text()}};
    return doc;
}

typedef vmodeltest::LoadOutcome Outcome;
using vmodeltest::load;

}  // namespace

// Each row loads one document into a fresh model and states both the outcome and what the model
// holds afterwards. Fields read before a refusal stay set: the "newer version" row still has its
// features and ambit 300, though it is not valid.
TEST(CNVModel, DocumentRules) {
    ModelInputSet inputs;
    // The entry gives the header, the cache, a pointer left null throughout, the writer and the
    // weight. Loading needs the header alone, to look up the feature names, so the cache and
    // writer are null.
    inputs.inputs.push_back({&header(), nullptr, nullptr, nullptr, 1.0});
    // Every call edits its own copy of the trained document, so one row's change cannot reach
    // another.
    auto doc = [](const std::function<void(nlohmann::json&)>& edit) {
        nlohmann::json d = trainedDoc();
        edit(d);
        return d.dump();
    };
    typedef std::vector<std::string> Texts;
    struct Case {
        const char* what;
        std::string text;
        // returned and valid are separate: an incomplete model or an unsupported version still
        // returns true with valid false, which ends the search for a model type, while a document
        // of another type returns false.
        bool returned, valid, untrained;
        // Compared whole, with its line end, so a row with "" also requires that nothing was
        // printed.
        const char* stderrText;
        // Matched as a prefix, because the booster error goes on with a detail that the row does
        // not fix.
        const char* errorStart;
        // An untrained stencil that names no version gets 20240615, the newest one accepted here;
        // 20240616 is refused. It is 0 where loading stopped before a version was set.
        uint64_t version;
        Texts features, prev, next;
        // Neutral class is 2 unless Neutral_CN says otherwise. A fractional ambit is cut, not
        // rounded: 7.9 gives 7, and an absent one gives 0.
        int neutral, ambit;
    } cases[] = {
        {"trained", doc([](nlohmann::json&) {}), true, true, false, "", "", 20240615, {"A"}, {"B"}, {"C"}, 2, 300},
        {"stencil, trailing comma", R"({"Models":{"diploid":{"Features":"A,B,","Features_next":"C"}},"ambit":7.9})",
         true, true, true, "", "", 20240615, {"A", "B"}, {}, {"C"}, 2, 7},
        {"neutral class 1", R"({"Models":{"diploid":{"Features":["A"],"Neutral_CN":1}}})", true, true, true, "", "",
         20240615, {"A"}, {}, {}, 1, 0},
        {"member without Features", R"({"Models":{"diploid":{"Features_prev":["A"]}}})", true, false, true,
         "The model is incomplete\n", "", 0, {}, {}, {}, 2, 0},
        {"other type", R"({"ModelType":"TNModelGB","Models":{"diploid":{"Features":["A"]}}})", false, false, true, "",
         "", 0, {}, {}, {}, 2, 0},
        {"no type, diploid", doc([](nlohmann::json& d) { d.erase("ModelType"); }), true, true, false, "", "",
         20240615, {"A"}, {"B"}, {"C"}, 2, 300},
        // A tumor/normal stencil without a type: "CNVModel" is tried first
        // and must leave it to its own model.
        {"no type, no diploid", R"({"Models":{"SNP":{"Features":["A"]},"INDEL":{"Features":["B"]}}})", false, false,
         true, "", "", 0, {}, {}, {}, 2, 0},
        {"empty", "{}", false, false, true, "", "", 0, {}, {}, {}, 2, 0},
        {"trained without version", doc([](nlohmann::json& d) { d.erase("ModelVersion"); }), true, false, false,
         "The model is not correctly formatted\n", "", 0, {"A"}, {"B"}, {"C"}, 2, 300},
        {"newer version", doc([](nlohmann::json& d) { d["ModelVersion"] = 20240616; }), true, false, false,
         "Model version 20240616 is not supported\n", "", 20240616, {"A"}, {"B"}, {"C"}, 2, 300},
        // A damaged model, not an untrained one.
        {"unloadable booster", doc([](nlohmann::json& d) { d["Models"]["diploid"]["LGBM"] = "tree\n"; }), false,
         false, true, "", "its diploid booster does not load: ", 20240615, {"A"}, {"B"}, {"C"}, 2, 300},
        {"ambit of another type", R"({"ModelType":"CNVModel","ambit":"9"})", false, false, true, "",
         "field /ambit should be a number, not a string", 0, {}, {}, {}, 2, 0},
        {"unknown field", R"({"Models":{"diploid":{"Features":["A"],"Features_next":["NOPE"]}}})", false, true, true,
         "", "Unknown info field NOPE. Error loading model.", 20240615, {"A"}, {}, {"NOPE"}, 2, 0},
    };
    for (const Case& c : cases) {
        TestCNV m(&inputs);
        const Outcome o = load(m, c.text);
        EXPECT_EQ(o.returned, c.returned) << c.what;
        EXPECT_EQ(o.valid, c.valid) << c.what;
        EXPECT_EQ(o.untrained, c.untrained) << c.what;
        EXPECT_EQ(o.stderrText, c.stderrText) << c.what;
        EXPECT_EQ(o.error.substr(0, std::string(c.errorStart).size()), c.errorStart) << c.what << ": " << o.error;
        EXPECT_EQ(m.modelVersion, c.version) << c.what;
        EXPECT_EQ(m.sub().features, c.features) << c.what;
        EXPECT_EQ(m.sub().featuresPrev, c.prev) << c.what;
        EXPECT_EQ(m.sub().featuresNext, c.next) << c.what;
        EXPECT_EQ(m.sub().neutralCN, c.neutral) << c.what;
        EXPECT_EQ(m.getAmbit(), c.ambit) << c.what;
        // The type and the counts are compared for valid models alone. Counts come in the order
        // own, previous, next: the "trailing comma" row gives 2, 0, 1, as the empty piece after
        // "A,B," is no feature.
        if (c.valid) {
            EXPECT_EQ(m.modelType, "CNVModel") << c.what;
            EXPECT_EQ(m.counts(), (std::vector<int>{int(c.features.size()), int(c.prev.size()), int(c.next.size())}))
                << c.what;
        }
    }
}

// The registry tries "CNVModel" first: a tumor/normal stencil that names no
// type still goes to the tumor/normal model.
TEST(CNVModel, RegistryLeavesOtherStencils) {
    ModelInputSet inputs;
    inputs.inputs.push_back({&header(), nullptr, nullptr, nullptr, 1.0});
    // Captured to keep messages of the attempted loads out of the test log; the text is dropped,
    // as the types are what matters here.
    testing::internal::CaptureStderr();
    std::unique_ptr<VariantModel> tn =
        deserializeModel(&inputs, R"({"Models":{"SNP":{"Features":["A"]},"INDEL":{"Features":["B"]}}})");
    std::unique_ptr<VariantModel> cnv = deserializeModel(&inputs, R"({"Models":{"diploid":{"Features":["A"]}}})");
    testing::internal::GetCapturedStderr();
    // Must come first: the next two lines dereference both pointers, and a null one means that no
    // model took the document.
    ASSERT_TRUE(tn && cnv);
    EXPECT_EQ(tn->modelType, "TNModelGB");
    EXPECT_EQ(cnv->modelType, "CNVModel");
}

TEST(CNVModel, SerializeRoundTrip) {
    ModelInputSet inputs;
    inputs.inputs.push_back({&header(), nullptr, nullptr, nullptr, 1.0});
    TestCNV stencil(&inputs);
    // Uses the loose input forms on purpose: "A," as a string, no type and no version. The text
    // expected below has the normal form, with an array, both fields filled in and empty lists for
    // the neighbours.
    ASSERT_TRUE(load(stencil, R"({"StencilID":"S","Models":{"diploid":{"Features":"A,","Neutral_CN":1}},"ambit":7})")
                    .valid);
    // The bare JSON value "0" is accepted as a configuration, and no hyperparameter appears in the
    // serialized text.
    ASSERT_TRUE(stencil.configure("0"));
    std::string text;
    ASSERT_TRUE(stencil.serialize(text));
    EXPECT_EQ(text, R"({"ModelType":"CNVModel","ModelVersion":20240615,"Models":{"diploid":{"Features":["A"],)"
                    R"("Features_next":[],"Features_prev":[],"Neutral_CN":1}},"StencilID":"S","ambit":7})");

    TestCNV first(&inputs);
    ASSERT_TRUE(load(first, trainedDoc().dump()).valid);
    // Without this the document would be written as a stencil, as above, and the booster text
    // would be missing.
    first.markTrained();
    ASSERT_TRUE(first.serialize(text));
    // The escaped NUL must still be the last character of the booster text, directly before the
    // closing quote.
    EXPECT_NE(text.find("\\u0000\",\"Neutral_CN\":2}"), std::string::npos);
    nlohmann::json want = trainedDoc();
    // trainedDoc names no neutral class; the serializer writes the default 2 explicitly, so the
    // expected document needs it too.
    want["Models"]["diploid"]["Neutral_CN"] = 2;
    EXPECT_TRUE(parseJson(text) == want);
    TestCNV second(&inputs);
    ASSERT_TRUE(load(second, text).valid);
    second.markTrained();
    std::string again;
    ASSERT_TRUE(second.serialize(again));
    // Byte equality, not just equal JSON: once normalized, a document comes through another load
    // and save unchanged.
    EXPECT_EQ(again, text);
}

TEST(CNVModel, ConfigureDefaultsAndSections) {
    ModelInputSet inputs;
    TestCNV m(&inputs);
    ASSERT_TRUE(m.configure("{}"));
    const HyperParamSet& h = m.hyper();
    // Booster parameters are kept as strings, numbers included, which is why the values below are
    // compared as text. The weights and train_percent are separate float members.
    EXPECT_EQ(h.boosterParams.size(), 21u);
    EXPECT_EQ(h.boosterParams.at("objective"), "multiclass");
    EXPECT_EQ(h.boosterParams.at("num_class"), "5");
    EXPECT_EQ(h.boosterParams.at("metric"), "multi_logloss,multi_error");
    EXPECT_EQ(h.boosterParams.at("learning_rate"), "0.01");
    EXPECT_EQ(h.boosterParams.at("max_bin"), "256");
    EXPECT_FLOAT_EQ(h.neutralWeight, 0.05f);
    EXPECT_FLOAT_EQ(h.gainWeight, 1.0f);
    EXPECT_FLOAT_EQ(h.trainPercent, 0.8f);

    TestCNV t(&inputs);
    // The two kinds of value differ in JSON type: the model's own settings are numbers, the
    // booster's are strings. What the section leaves out keeps its default, as gain_weight does
    // below.
    ASSERT_TRUE(t.configure(
        R"({"diploid":{"train_percent":0.5,"neutral_weight":0.2,"learning_rate":"0.05"}})"));
    EXPECT_FLOAT_EQ(t.hyper().trainPercent, 0.5f);
    EXPECT_FLOAT_EQ(t.hyper().neutralWeight, 0.2f);
    EXPECT_FLOAT_EQ(t.hyper().gainWeight, 1.0f);
    EXPECT_EQ(t.hyper().boosterParams.at("learning_rate"), "0.05");

    // One broken rule each: a share above 1, a string where a number belongs, a number where a
    // string belongs, then an unknown key.
    for (const char* bad : {R"({"diploid":{"train_percent":1.5}})", R"({"diploid":{"gain_weight":"2"}})",
                            R"({"diploid":{"learning_rate":0.1}})", R"({"diploid":{"other":1}})",
                            // a section of no sub-model: a misspelling would train with the defaults
                            R"({"diploid":{},"SNP":{}})", R"({"dipliod":{"train_percent":0.5}})"}) {
        // A new model per text, so a setting taken from one refused configuration cannot influence
        // the next.
        TestCNV b(&inputs);
        EXPECT_ANY_THROW(b.configure(bad)) << bad;
    }
}

namespace {

// A VCF file of segments on chr1 with the cache that reads it. Members are destroyed in reverse
// order, so the cache goes before dir, which holds its file. Input sets keep pointers to h and to
// the cache, so a Segments must outlive them.
struct Segments {
    testutil::TempDir dir{"cnvmodel"};
    std::string path;
    std::unique_ptr<VCFCache> cache;
    VCFHeader h;

    explicit Segments(const std::vector<std::string>& records) {
        std::string text = kHeader;
        // seg() supplies the columns from POS to INFO; this adds the contig in front and FORMAT
        // with an empty genotype behind, ten columns in all.
        for (const std::string& r : records) text += "chr1\t" + r + "\tGT\t./.\n";
        path = dir.write("segs.vcf", text);
        // The order matters: the file is written, then indexed, and only then opened by the cache.
        EXPECT_TRUE(vcftest::writeLinearIndex(path, 1));
        cache.reset(new VCFCache(path.c_str()));
        cache->setContig("chr1");
        cache->readHeader(h);
    }
};

// seg(1001, 2000, "A=1") gives POS 1001 and END=2000;A=1, a segment over the 0-based range [1000,
// 2000).
std::string seg(int pos, int end, const std::string& info) {
    return std::to_string(pos) + "\t.\tA\t.\t.\t.\tEND=" + std::to_string(end) + ";" + info;
}

// One row is own A, previous B, next C, a key made of position and class, and the weight last.
typedef std::vector<std::vector<double>> Rows;

// The rows a clone collects from [begin, end) with the stencil A / B / C.
Rows collect(Segments& s, double weight, bool negate, Locus begin, Locus end, int margin) {
    // The master set has no cache: this model holds the document and the configuration and
    // receives the rows, while the clone does the reading.
    ModelInputSet master;
    master.inputs.push_back({&s.h, nullptr, nullptr, nullptr, weight});
    TestCNV m(&master);
    EXPECT_TRUE(load(m, R"({"Models":{"diploid":{"Features":["A"],"Features_prev":["B"],"Features_next":["C"]}}})")
                    .valid);
    // Comes before the clone is made, since the class weights used for the rows, such as 0.05 for
    // neutral, are set here.
    m.configure("{}");
    ModelInputSet walker;
    walker.inputs.push_back({&s.h, s.cache.get(), nullptr, nullptr, weight});
    walker.negateWeights = negate;
    walker.margin = margin;
    std::unique_ptr<VariantModel> clone = m.clone(&walker);
    // The calls run in a fixed order: init, set the region on the walker, accumulate, then done,
    // whose result the master merges. The margin is set before the region, as it widens what the
    // walker can see around it.
    clone->init();
    walker.setRegion(begin, end);
    clone->accumulate(begin, end);
    std::unique_ptr<VariantModel::Result> r = clone->done();
    m.merge(r.get());
    // Copied out, because the model and its rows end with this function.
    return Rows(m.rows()[0].begin(), m.rows()[0].end());
}

}  // namespace

// Labels, class weights and neighbours: a neighbour's values only where the
// two segments touch.
TEST(CNVModel, CollectsLabelledSegments) {
    // The third (label -1) and fourth (no label) segments give no row, yet the fourth still serves
    // as a neighbour: the fifth row takes B=40 from it. Segment two ends at 2100 and the next
    // starts at 2102, so one missing base is enough to break the contact.
    Segments s({seg(1001, 2000, "A=1;B=10;C=100;LABEL=2"), seg(2001, 2100, "A=2;B=20;C=200;LABEL=7"),
                seg(2102, 2200, "A=3;B=30;C=300;LABEL=-1"), seg(2201, 2300, "A=4;B=40;C=400"),
                seg(2301, 2400, "A=5;B=50;C=500;LABEL=2"), seg(2401, 2500, "A=6;B=60;C=600;LABEL=0"),
                seg(2501, 2600, "A=7;B=70;C=700;LABEL=3")});
    const double nan = NAN;
    // The key is 256 times the 0-based start plus the class: the segment at 1001 with label 2
    // gives 256 * 1000 + 2.
    const Rows want = {
        {1, nan, 200, 256.0 * 1000 + 2, 0.05f},    // neutral: 0.05
        {2, 10, nan, 256.0 * 2000 + 4, 1.0},       // 7 trained as 4; the next one has a gap
        {5, 40, 600, 256.0 * 2300 + 2, 0.05f},
        {6, 50, 700, 256.0 * 2400 + 0, 1.0},       // below neutral: the input weight
        {7, 60, nan, 256.0 * 2500 + 3, 1.0},       // the last has no next
    };
    // Rows hold NaN, which is unequal to itself, so the plain vector comparison would fail on
    // matching rows. Sizes are compared first to keep the indexes in range.
    auto same = [](const Rows& a, const Rows& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i].size() != b[i].size()) return false;
            for (size_t j = 0; j < a[i].size(); ++j)
                if (!vmodeltest::sameValue(a[i][j], b[i][j])) return false;
        }
        return true;
    };
    EXPECT_TRUE(same(collect(s, 1.0, false, 0, 100000, 0), want));
    Rows negated = want;
    // Negation changes the sign of the weight and nothing else; key, class and features stay as
    // they are.
    for (auto& r : negated) r.back() = -r.back();
    EXPECT_TRUE(same(collect(s, 1.0, true, 0, 100000, 0), negated));
    // A shard starting at the second segment: its previous neighbour only
    // with a margin that reaches it.
    EXPECT_TRUE(std::isnan(collect(s, 1.0, false, 2000, 100000, 0)[0][1]));
    // The first segment covers [1000, 2000), so its last base is 1999, and a margin of 1 before
    // 2000 just reaches it.
    EXPECT_EQ(collect(s, 1.0, false, 2000, 100000, 1)[0][1], 10);
}

TEST(CNVModel, LabelThatIsNoNumberNamesTheRecord) {
    // Read whole: "2x" is no label 2.
    for (const std::string label : {"abc", "2x", "1e3", "99999999999"}) {
        SCOPED_TRACE(label);
        // The bad label is on the second record, so the message has to name 2001, the 1-based
        // position from the file, and not the first record's.
        Segments s({seg(1001, 2000, "A=1;LABEL=2"), seg(2001, 2100, "A=2;LABEL=" + label)});
        try {
            collect(s, 1.0, false, 0, 100000, 0);
            ADD_FAILURE() << "no error";
        } catch (const RuntimeError& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid LABEL value '" + label + "' at chr1:2001 in " + s.path);
        }
    }
    // "." is no label, as when LABEL is absent.
    Segments dot({seg(1001, 2000, "A=1;LABEL=.")});
    EXPECT_TRUE(collect(dot, 1.0, false, 0, 100000, 0).empty());
}

// The class rule: the first of the largest probabilities; the record as
// written.
TEST(CNVModel, AnnotatesByClass) {
    // Traced through the first row: class 2 has the largest value, 0.6, so CN=2 and ML_PROB = 1 -
    // 0.6 = 0.40. QUAL comes from the neutral probability, -10 * log10(0.6) = 2.22. Classes 0 to 4
    // give GT 1/1, 0/1, 0/0, 0/1 and ./. in turn.
    struct Case {
        std::vector<double> p;
        // Decides whether a neutral record is kept: a neutral probability of 0.95 is left out at
        // 0.9 but written at 1.0, while 0.6 is written at 0.9.
        double threshold;
        const char* info;    // "" when the record is left out
        const char* before;  // the record's INFO and FILTER before
        bool written;
        const char* line;    // ALT, QUAL, FILTER, INFO, then the GT value
    } cases[] = {
        {{0.1, 0.2, 0.6, 0.05, 0.05}, 0.9, "", "A=1\t.", true,
         ".\t2.22\tMLrejected\tA=1;CN=2;ML_PROB=0.40;PROBS=0.10,0.20,0.60,0.05,0.05;SVTYPE=CNV\t0/0"},
        {{0.01, 0.02, 0.95, 0.01, 0.01}, 0.9, "", "A=1\t.", false, ""},
        {{0.01, 0.02, 0.95, 0.01, 0.01}, 1.0, "", "A=1\t.", true,
         ".\t0.22\tMLrejected\tA=1;CN=2;ML_PROB=0.05;PROBS=0.01,0.02,0.95,0.01,0.01;SVTYPE=CNV\t0/0"},
        {{0.7, 0.1, 0.1, 0.05, 0.05}, 0.9, "", "A=1\t.", true,
         "<DEL>\t10.00\tPASS\tA=1;CN=0;ML_PROB=0.30;PROBS=0.70,0.10,0.10,0.05,0.05;SVTYPE=CNV\t1/1"},
        {{0.1, 0.7, 0.1, 0.05, 0.05}, 0.9, "", "A=1\t.", true,
         "<DEL>\t10.00\tPASS\tA=1;CN=1;ML_PROB=0.30;PROBS=0.10,0.70,0.10,0.05,0.05;SVTYPE=CNV\t0/1"},
        {{0.05, 0.05, 0.1, 0.7, 0.1}, 0.9, "", "A=1\tLowQual", true,
         "<DUP>\t10.00\tLowQual;PASS\tA=1;CN=3;ML_PROB=0.30;PROBS=0.05,0.05,0.10,0.70,0.10;SVTYPE=CNV\t0/1"},
        {{0.05, 0.05, 0.1, 0.1, 0.7}, 0.9, "", "A=1\t.", true,
         "<DUP>\t10.00\tPASS\tA=1;CN=4;ML_PROB=0.30;PROBS=0.05,0.05,0.10,0.10,0.70;SVTYPE=CNV\t./."},
        {{0.1, 0.35, 0.1, 0.35, 0.1}, 0.9, "", "A=1\t.", true,
         "<DEL>\t10.00\tPASS\tA=1;CN=1;ML_PROB=0.65;PROBS=0.10,0.35,0.10,0.35,0.10;SVTYPE=CNV\t0/1"},
        // A scored record scored again: the new values replace the old
        // under every key the model writes, so each holds one value.
        {{0.05, 0.05, 0.1, 0.7, 0.1}, 0.9, "", "CN=1;ML_PROB=0.5;SVTYPE=CNV\tPASS", true,
         "<DUP>\t10.00\tPASS\tCN=3;ML_PROB=0.30;PROBS=0.05,0.05,0.10,0.70,0.10;SVTYPE=CNV\t0/1"},
    };
    for (const Case& c : cases) {
        const std::string before = c.before;
        const size_t tab = before.find('\t');
        // before lists INFO first and FILTER second, but a VCF line has them the other way round,
        // hence the swapped pieces. The line stops at INFO, so the genotype in the output comes
        // from annotate.
        const std::string text = std::string(kHeader) + "chr1\t101\t.\tA\t.\t5\t" + before.substr(tab + 1) + "\t" +
                                 before.substr(0, tab) + "\n";
        const vmodeltest::VcfText vcf(text);
        VariantContext record;
        fillVariantContext(&vcf.events[0], &record, &vcf.header);
        // The 2 is the neutral class, and "S" is the sample that receives the genotype.
        const bool written = CNVModel::annotate(record, c.p.data(), 2, c.threshold, "S");
        EXPECT_EQ(written, c.written) << c.line;
        if (!written) continue;
        MallocIOHandle out;
        record.write(&out, {"S"});
        const std::string line(reinterpret_cast<const char*>(out.bytes()), out.length());
        std::string want = c.line;
        // The last tab stands before the GT value, so the insertion makes the FORMAT column:
        // SVTYPE=CNV, GT, 0/0.
        want.insert(want.rfind('\t'), "\tGT");
        EXPECT_EQ(line, "chr1\t101\t.\tA\t" + want + "\n") << c.line;
    }
}

// The threshold is one minus the confidence: "0.1" gives 0.9, and both ends of the range, 0 and 1,
// are accepted.
TEST(CNVModelApply, EmitConfValues) {
    struct Case {
        const char* text;
        double threshold;
    } cases[] = {{"0.1", 0.9}, {"0", 1.0}, {"1", 0.0}};
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(CNVModelApply::emitThresholdOf("CNVModelApply", c.text), c.threshold) << c.text;
    // A confidence outside [0, 1], NaN or a number with a tail would emit
    // every segment or none.
    for (const char* bad : {"7", "-0.5", "lots", "nan", "0.5x", "inf", ""}) {
        try {
            CNVModelApply::emitThresholdOf("CNVModelApply", bad);
            ADD_FAILURE() << bad << " accepted";
        } catch (const InvalidArgument& e) {
            // The message has to name the option, so a user can tell which argument was refused.
            EXPECT_NE(std::string(e.what()).find("emit_conf"), std::string::npos) << e.what();
        }
    }
}

namespace {

// The written data lines of a clone scoring [begin, end) of the segments
// with the five-class fixture booster; "error: ..." when it throws.
std::vector<std::string> applyShard(Segments& s, const nlohmann::json& doc, Locus begin, Locus end, int margin,
                                    bool spoil = false) {
    const std::string out = s.dir.file("scored.vcf");
    VCFWriter writer("CNVModelApply");
    writer.open(out);
    writer.writeHeader(s.h);
    writer.startContig("chr1");
    ModelInputSet master;
    master.inputs.push_back({&s.h, nullptr, nullptr, nullptr, 0});
    TestCNV model(&master);
    // The outcome is not checked, so that a document without a booster gets as far as apply and
    // its error can be seen there.
    load(model, doc.dump());
    // Has to stand between load and clone: earlier, load would overwrite it; later, the clone
    // would already exist.
    if (spoil) model.spoilModelText();
    ModelInputSet walker;
    walker.inputs.push_back({&s.h, s.cache.get(), nullptr, &writer, 0});
    walker.margin = margin;
    std::vector<std::string> lines;
    try {
        std::unique_ptr<VariantModel> clone = model.clone(&walker);
        // The setter belongs to CNVModel, while clone returns the base type. A threshold of 1.0
        // keeps confident neutral records, so missing lines are not due to filtering.
        static_cast<CNVModel*>(clone.get())->setEmitThreshold(1.0);
        walker.setRegion(begin, end);
        clone->apply(begin, end);
    } catch (const RuntimeError& e) {
        // Pushed before the file is read, so an error is the first entry, ahead of any data line.
        lines.push_back(std::string("error: ") + e.what());
    }
    // Runs after an error as well; the file must be finished and closed before it is read back.
    writer.finishContig();
    writer.close();
    for (const std::string& l : testutil::lines(testutil::readFile(out)))
        if (l[0] != '#') lines.push_back(l);
    return lines;
}

}  // namespace

// Each record gets its own row: the fixture booster's known outputs for the
// rows (0.7, -1, 2) (class 3) and (2, NaN, -1) (class 4, after a gap).
TEST(CNVModel, AppliesRowByRecord) {
    Segments s({seg(101, 200, "A=0;B=-1;C=0"), seg(201, 300, "A=0.7;B=0;C=0"), seg(301, 400, "A=0;B=0;C=2"),
                seg(411, 500, "A=2;B=0;C=0"), seg(501, 600, "A=-2;B=0;C=-1")});
    // A record belongs to the shard that holds its start. In [150, 450) those are 201, 301 and
    // 411; the segment at 101 reaches in but starts earlier. It and the one at 501 are still read
    // through the margin of 300, as neighbours: 201 takes B=-1 from the first, 411 takes C=-1 from
    // the last.
    const std::vector<std::string> lines = applyShard(s, trainedDoc(), 150, 450, 300);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("CN=3;"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("PROBS=0.05,0.05,0.06,0.78,0.05;"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\t<DUP>\t"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1].substr(0, 9), "chr1\t301\t");
    EXPECT_NE(lines[2].find("PROBS=0.06,0.06,0.06,0.06,0.77;"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find("\t<DUP>\t"), std::string::npos) << lines[2];
    // A shard without a record of its own writes nothing.
    EXPECT_TRUE(applyShard(s, trainedDoc(), 610, 900, 300).empty());
    // A clone whose booster does not load, or a model without one, stops.
    const std::vector<std::string> spoilt = applyShard(s, trainedDoc(), 150, 450, 300, true);
    ASSERT_FALSE(spoilt.empty());
    EXPECT_EQ(spoilt[0].substr(0, 34), "error: Failed to load the diploid ");
    nlohmann::json stencil = trainedDoc();
    stencil["Models"]["diploid"].erase("LGBM");
    // The whole result is compared, so this also requires that no record was written before the
    // error.
    EXPECT_EQ(applyShard(s, stencil, 150, 450, 300),
              (std::vector<std::string>{"error: No trained diploid model to score records with"}));
}
