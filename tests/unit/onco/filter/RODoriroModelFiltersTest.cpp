// The model-based somatic filters on hand-made records against the values
// scipy gives (RODoriroModelFilterCases.h), their GERMQ and STRQ, the
// contamination and segmentation table readers (with ContaminationModel's own
// writer as a source), the strand-bias learning step, and concurrent
// filtering over indels longer than the clustering model's priors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "algo/onco/contamination/ContaminationFiles.h"
#include "algo/onco/filter/RODoriroModelFilters.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"
#include "../../vmodel/VmodelTestUtil.h"
#include "../RODoriroModelFilterCases.h"

namespace {

// One record under the cases' header.
struct Record {
    // The constructor hands the getter the addresses of text's first event, text's header and
    // record, so these members must stay declared before getter: C++ initializes members in
    // declaration order, whatever the initializer list says.
    vmodeltest::VcfText text;
    VariantContext record;
    VariantGetter getter;
    // The line is given without its newline, which is added here. Its sample columns are T first
    // and N second, the names make() puts in the context.
    explicit Record(const std::string& line)
        : text(std::string(kModelFilterHeader) + line + "\n"), getter(&text.events.at(0), &text.header, &record) {}
};

// GoogleTest builds a new fixture object for each test, so each one has its own directory and its
// own fresh model, and a test may change the priors without touching the others.
class ModelFilters : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/rodoriro_model_XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir = pattern;
        // std::to_string prints six decimals, so kCaseContamination must need no more than that.
        // ContaminationTable compares predictions from this file exactly with those from a table
        // holding the constant itself.
        cont = write("cont.tsv", "sample\tcontamination\terror\nT\t" + std::to_string(kCaseContamination) + "\t0.01\n");
        seg = write("seg.tsv", kCaseSegments);
    }
    // TearDown also runs when SetUp failed. In that case dir is still empty and the quotes turn it
    // into an empty argument, so rm has no path to remove.
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Gives the full path of a file it creates or overwrites; tests that loop over bad tables
    // reuse one name this way.
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir + "/" + name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the caller can open the path at once.
        std::ofstream(path) << text;
        return path;
    }
    // Builds a filter the way the registry does for tumor T. Passing normal = false leaves the
    // normal's name empty. The filter is given a pointer to the fixture's model, so it must not
    // outlive the fixture.
    std::unique_ptr<RODoriro> make(const std::string& key, const std::map<std::string, std::string>& params,
                                   bool normal = true) {
        const RODoriroContext ctx{"T", normal ? "N" : "", &model, nullptr};
        return roDoriroRegistry().at(key)->create(params, ctx, key);
    }
    // Turns the one-string params of a case into the map that create() takes. Paths are only known
    // at run time, so the word "seg" stands for the segment file written in SetUp, and
    // contamination cases get the contamination table whatever their params say.
    std::map<std::string, std::string> caseParams(const ModelFilterCase& c) {
        std::map<std::string, std::string> out;
        const std::string p = c.params;
        if (std::string(c.key) == "contamination") out["contamination"] = cont;
        if (p == "seg") {
            out["tumor_segments"] = seg;
        } else if (!p.empty()) {
            // One name=value pair is supported, split at the first '='. So "min_slippage_length=1"
            // gives the value 1 under that name, while a comma would stay inside the value. Text
            // without '=' would map to itself, because npos + 1 is 0.
            out[p.substr(0, p.find('='))] = p.substr(p.find('=') + 1);
        }
        return out;
    }

    // Filters made in one test share this model, and the tests read its priors directly to see
    // what the filters did to it.
    SomaticClustering model{2.5e7};
    std::string dir, cont, seg;
};

// Gives the first value of an INFO key, or "-" both when the key is absent and when its list is
// empty, so that a missing annotation can be compared as text.
std::string annotation(const VariantContext& v, const char* key) {
    const std::vector<std::string>* values = infoValues(v, key);
    return values && !values->empty() ? (*values)[0] : std::string("-");
}

TEST_F(ModelFilters, PredictAndAnnotateMatchScipy) {
    for (const ModelFilterCase& c : kModelFilterCases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.params + " " + c.record);
        // A new filter is built for every case, so nothing carries over from one case to the next
        // except the shared model.
        const auto filter = make(c.key, caseParams(c), c.normal);
        const Record r(c.record);
        const std::vector<double> probs = filter->predict(r.getter, {}, 0);
        // A negative count marks a case where the filter has no opinion. That is an empty vector,
        // which is not the same as a probability of 0.
        if (c.count < 0) {
            EXPECT_TRUE(probs.empty());
        } else {
            // This has to be an ASSERT: the loop below indexes probs up to c.count and would read
            // past the end of a shorter vector.
            ASSERT_EQ(probs.size(), size_t(c.count));
            // The tolerance is absolute up to 1 and relative above it: an expected 0.2 may be off
            // by 1e-9, an expected 50 by 5e-8.
            for (int i = 0; i < c.count; ++i) EXPECT_NEAR(probs[i], c.values[i], 1e-9 * std::max(1.0, c.values[i]));
        }
        VariantContext out;
        // The annotation step runs even on an empty probability vector, so the cases also cover
        // what it writes when there was no opinion.
        filter->annotateRecord(r.getter, out, probs, 0.5);
        // Every key but germline is looked up under STRQ. For a filter that writes neither value,
        // a negative phred in the case then checks that STRQ stayed absent.
        const char* key = std::string(c.key) == "germline" ? "GERMQ" : "STRQ";
        EXPECT_EQ(annotation(out, key), c.phred < 0 ? "-" : std::to_string(c.phred));
    }
    // Shared lookups never add a length to the model.
    EXPECT_EQ(model.log_length_priors.size(), 21u);
}

TEST_F(ModelFilters, WordsCategoriesAndHeaderLines) {
    struct Case {
        const char* key;
        // The number errorCategory() has to return for this filter.
        unsigned category;
        // True if the filter names single alleles through alleleFilters() and adds nothing to the
        // site; false if it does the reverse. A filter that did both, or neither, fails below.
        bool perAllele;
        // The FILTER and INFO lines exactly as written, in their order in the header, each with
        // its newline.
        const char* lines;
    };
    const Case cases[] = {
        {"contamination", 1, true, "##FILTER=<ID=contamination,Description=\"contamination\">\n"},
        {"germline", 1, false,
         "##FILTER=<ID=germline,Description=\"Evidence indicates this site is germline, not somatic\">\n"
         "##INFO=<ID=GERMQ,Number=1,Type=Integer,Description=\"Phred-scaled quality that alt alleles are not germline "
         "variants\">\n"},
        {"weak_evidence", 2, true,
         "##FILTER=<ID=weak_evidence,Description=\"Mutation does not meet likelihood threshold\">\n"},
        {"normal_artifact", 0, false, "##FILTER=<ID=normal_artifact,Description=\"artifact_in_normal\">\n"},
        {"slippage", 0, false,
         "##FILTER=<ID=slippage,Description=\"Alt allele likely arises from polymerase slippage in a tandem "
         "repeat\">\n##INFO=<ID=STRQ,Number=1,Type=Integer,Description=\"Phred-scaled quality that alt alleles in STRs "
         "are not polymerase slippage errors\">\n"},
        {"strand_bias", 0, true,
         "##FILTER=<ID=strand_bias,Description=\"Evidence for alt allele comes from one read direction only\">\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // An empty parameter map has to be enough to build each of these filters; the
        // contamination filter, for one, is then built without a table.
        const auto f = make(c.key, {});
        EXPECT_EQ(f->errorCategory(), c.category);
        // With threshold 0.5 the first allele (0.9) gets the filter's key and the second (0.1)
        // gets the word SITE, so a per-allele filter keeps one word for every allele.
        EXPECT_EQ(f->alleleFilters({0.9, 0.1}, 0.5),
                  c.perAllele ? std::vector<std::string>({c.key, "SITE"}) : std::vector<std::string>());
        // A site filter gives its one entry here although the second allele is at 0.1, so it does
        // not wait for all alleles to be over the threshold.
        EXPECT_EQ(f->siteFilters({0.9, 0.1}, 0.5).size(), c.perAllele ? 0u : 1u);
        VCFHeader header;
        f->addHeaderLines(header);
        MallocIOHandle io;
        ASSERT_TRUE(header.write(&io));
        // The string is built from pointer and length, so the buffer needs no terminating NUL.
        std::stringstream written(std::string(reinterpret_cast<const char*>(io.bytes()), io.length()));
        // Other header lines, whichever the writer adds, are skipped. getline drops the newline,
        // so it is put back before comparing with c.lines.
        std::string text, line;
        while (std::getline(written, line))
            if (line.rfind("##FILTER", 0) == 0 || line.rfind("##INFO", 0) == 0) text += line + "\n";
        EXPECT_EQ(text, c.lines);
    }
}

// The value is -10 log10 of the probability, rounded and held between 1 and 93. A probability of 1
// would give 0 and is raised to 1; a probability of 0 would be infinite and is cut to 93, which is
// also the answer for an empty list.
TEST(FilterPhred, RoundsCapsAndFloors) {
    EXPECT_EQ(filterPhred({1.0}), 1);
    EXPECT_EQ(filterPhred({0.0}), 93);
    EXPECT_EQ(filterPhred({}), 93);
    // -10 log10(0.5) is 3.01, giving 3. The 0.1 alone would have given 10, so the less certain
    // allele sets the quality here.
    EXPECT_EQ(filterPhred({0.5, 0.1}), 3);
    EXPECT_EQ(filterPhred({0.001}), 30);
    // This is 93.5 before rounding and would become 94, so the cap is what gives 93. The next line
    // is 92.5 and reaches 93 by rounding alone.
    EXPECT_EQ(filterPhred({std::pow(10.0, -9.35)}), 93);
    EXPECT_EQ(filterPhred({std::pow(10.0, -9.25)}), 93);
    EXPECT_EQ(filterPhred({std::pow(10.0, -0.25)}), 3);  // 2.5 rounds away from zero
}

TEST_F(ModelFilters, GetFormatInts) {
    // AD is present, DP is not in FORMAT, and X is not a sample of the header. The last argument
    // of the readers is what they return for a missing field.
    const Record r("chr1\t10\t.\tA\tC\t.\t.\t.\tGT:AD:AF\t0/1:30,4:0.1\t0/0:40,2:0");
    EXPECT_EQ(getFormatInts(r.getter, "T", "AD", {7}), (std::vector<int>{30, 4}));
    EXPECT_EQ(getFormatInts(r.getter, "T", "DP", {7}), (std::vector<int>{7}));
    EXPECT_EQ(getFormatInts(r.getter, "X", "AD", {}), std::vector<int>());
    // "." (all of the list or part of it) is the field missing.
    const Record dots("chr1\t10\t.\tA\tC,G\t.\t.\tTLOD=.;POPAF=2,.\tGT:AD:AF\t0/1:.,.,.:.\t0/0:40,.,1:0,0");
    EXPECT_EQ(getFormatInts(dots.getter, "T", "AD", {7}), (std::vector<int>{7}));
    // One dot makes the whole list missing. Dropping only the dot would leave 40 and 1, with the
    // second ALT's count in the first one's place.
    EXPECT_EQ(getFormatInts(dots.getter, "N", "AD", {}), std::vector<int>());
    // A lone dot is accepted as missing although the record has two ALTs; the length check applies
    // to real values only.
    EXPECT_EQ(getFormatDoubles(dots.getter, "T", "AF", {}), std::vector<double>());
    EXPECT_EQ(getInfoDoubles(dots.getter, "TLOD", {}), std::vector<double>());
    EXPECT_EQ(getInfoDoubles(dots.getter, "POPAF", {5}), (std::vector<double>{5}));
    // Anything else that is not one whole number in range is refused with
    // the field, the sample and the place.
    const struct {
        const char* line;
        // The lambdas capture nothing and so convert to plain function pointers. The integer
        // readers return an empty vector of doubles only to share this signature, as each call is
        // expected to throw first.
        std::vector<double> (*read)(const VariantGetter&);
        // The number of values is checked before the values themselves: "12x" alone for AD is
        // reported as one value where two are due, not as a bad number. A trailing comma counts as
        // one more, empty value, so "5," has two.
        const char* message;
    } bad[] = {
        {"chr1\t10\t.\tA\tC\t.\t.\t.\tGT:AD\t0/1:30,4\t0/0:x,2",
         [](const VariantGetter& g) { getFormatInts(g, "N", "AD", {}); return std::vector<double>(); },
         "Invalid FORMAT AD value \"x\" of sample N at chr1:10"},
        {"chr1\t10\t.\tA\tC\t.\t.\t.\tGT:AD\t0/1:30,99999999999999999999\t0/0:1,2",
         [](const VariantGetter& g) { getFormatInts(g, "T", "AD", {}); return std::vector<double>(); },
         "Out-of-range FORMAT AD value \"99999999999999999999\" of sample T at chr1:10"},
        {"chr1\t10\t.\tA\tC\t.\t.\t.\tGT:AD:AF\t0/1:30,4:abc\t0/0:1,2:0",
         [](const VariantGetter& g) { return getFormatDoubles(g, "T", "AF", {}); },
         "Invalid FORMAT AF value \"abc\" of sample T at chr1:10"},
        {"chr1\t10\t.\tA\tC\t.\t.\tTLOD=1e999\tGT\t0/1\t0/0",
         [](const VariantGetter& g) { return getInfoDoubles(g, "TLOD", {}); },
         "Out-of-range INFO TLOD value \"1e999\" at chr1:10"},
        {"chr1\t10\t.\tA\tC\t.\t.\tTLOD=nan\tGT\t0/1\t0/0",
         [](const VariantGetter& g) { return getInfoDoubles(g, "TLOD", {}); },
         "Invalid INFO TLOD value \"nan\" at chr1:10"},
        {"chr1\t10\t.\tA\tC\t.\t.\tMBQ=30,2x\tGT\t0/1\t0/0",
         [](const VariantGetter& g) { return getInfoDoubles(g, "MBQ", {}); },
         "Invalid INFO MBQ value \"2x\" at chr1:10"},
        {"chr1\t10\t.\tA\tC\t.\t.\tECNT=1e3\tGT\t0/1\t0/0",
         [](const VariantGetter& g) { getInfoInts(g, "ECNT"); return std::vector<double>(); },
         "Invalid INFO ECNT value \"1e3\" at chr1:10"},
        // An empty value is no number, and a list is as long as its Number
        // gives, "." aside: neither is read as missing or by its first values.
        {"chr1\t10\t.\tA\tC\t.\t.\tTLOD=\tGT\t0/1\t0/0",
         [](const VariantGetter& g) { return getInfoDoubles(g, "TLOD", {}); },
         "Invalid INFO TLOD value \"\" at chr1:10"},
        {"chr1\t10\t.\tA\tC\t.\t.\tTLOD=72.26,1\tGT\t0/1\t0/0",
         [](const VariantGetter& g) { return getInfoDoubles(g, "TLOD", {}); },
         "INFO TLOD value \"72.26,1\" at chr1:10 has 2 values, where Number=A gives 1"},
        {"chr1\t10\t.\tA\tC\t.\t.\tTLOD=5,\tGT\t0/1\t0/0",
         [](const VariantGetter& g) { return getInfoDoubles(g, "TLOD", {}); },
         "INFO TLOD value \"5,\" at chr1:10 has 2 values, where Number=A gives 1"},
        {"chr1\t10\t.\tA\tC\t.\t.\tMBQ=30\tGT\t0/1\t0/0",
         [](const VariantGetter& g) { return getInfoDoubles(g, "MBQ", {}); },
         "INFO MBQ value \"30\" at chr1:10 has 1 value, where Number=R gives 2"},
        {"chr1\t10\t.\tA\tC\t.\t.\t.\tGT:AD\t0/1:30,4\t0/0:12x",
         [](const VariantGetter& g) { getFormatInts(g, "N", "AD", {}); return std::vector<double>(); },
         "FORMAT AD value \"12x\" of sample N at chr1:10 has 1 value, where Number=R gives 2"},
        {"chr1\t10\t.\tA\tC,G\t.\t.\t.\tGT:AF\t0/1:0.1\t0/0:0,0",
         [](const VariantGetter& g) { return getFormatDoubles(g, "T", "AF", {}); },
         "FORMAT AF value \"0.1\" of sample T at chr1:10 has 1 value, where Number=A gives 2"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.line);
        try {
            // The record is built inside the try, so an error from parsing would be held to the
            // same message as one from reading.
            const Record rec(c.line);
            c.read(rec.getter);
            // ADD_FAILURE does not end the test, so the remaining lines are still tried after one
            // that was wrongly accepted.
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST_F(ModelFilters, ContaminationTable) {
    const Record r("chr1\t100\t.\tA\tC\t.\t.\tPOPAF=1.3\tGT:AD:AF\t0/1:60,3:0.05\t0/0:40,0:0");
    // The table ContaminationModel writes.
    FILE* f = fopen((dir + "/real.tsv").c_str(), "w");
    // The error column is 0.004 here and 0.01 in cont.tsv. The equal predictions below show that
    // it has no part in the result.
    contamination::writeContaminationTable(f, "T", kCaseContamination, 0.004);
    // The table must be closed before it is read, since its text may still sit in the stdio
    // buffer.
    fclose(f);
    EXPECT_EQ(readContaminationTable(dir + "/real.tsv"), (std::map<std::string, double>{{"T", kCaseContamination}}));
    const auto real = make("contamination", {{"contamination", dir + "/real.tsv"}});
    const auto given = make("contamination", {{"contamination", cont}});
    // Exact equality is meant: both tables have to give the same double for the contamination.
    EXPECT_EQ(real->predict(r.getter, {}, 0), given->predict(r.getter, {}, 0));
    // Two empty vectors would also be equal, so this makes sure the comparison above was between
    // real predictions.
    EXPECT_EQ(real->predict(r.getter, {}, 0).size(), 1u);

    // Header only reads as no rows; several samples are kept.
    const std::string head = "sample\tcontamination\terror\n";
    // The reader itself accepts a table without rows. Refusing it for lack of the tumor's row is
    // left to the filter, as checked further down.
    EXPECT_TRUE(readContaminationTable(write("h.tsv", head)).empty());
    EXPECT_EQ(readContaminationTable(write("rows.tsv", head + "A\t0.1\t0\nB\t0\t0.5\n")),
              (std::map<std::string, double>{{"A", 0.1}, {"B", 0.0}}));
    // No table: no opinion.
    EXPECT_TRUE(make("contamination", {})->predict(r.getter, {}, 0).empty());
    // Anything but a whole table of fractions is refused naming the file,
    // never read as 0 or by a number's prefix.
    const struct {
        std::string text, message;
    } bad[] = {
        {"h\nT\t0.1\t0\n", "is not a contamination table"},
        {"##fileformat=VCFv4.2\n", "is not a contamination table"},
        {head + "T\tnan\t0\n", "has contamination nan at line 2, not a fraction from 0 to 1"},
        {head + "T\t1.7\t0\n", "has contamination 1.7 at line 2"},
        {head + "T\t-0.1\t0\n", "has contamination -0.1 at line 2"},
        {head + "T\t0.1x\t0\n", "has contamination 0.1x at line 2"},
        {head + "T\t0.1\n", "has no sample, contamination and error at line 2"},
        {head + "T\t0.1\t0\tx\n", "has no sample, contamination and error at line 2"},
        {head + "T\t0.1\t0", "is cut short at line 2"},
        {head + "T\t0.1\t0\nU\t0.1\t0\nT\t0.2\t0\n",
         "line 4: a second contamination row for sample T (the first is at line 2)"},
    };
    for (const auto& c : bad) {
        const std::string path = write("bad.tsv", c.text);
        try {
            readContaminationTable(path);
            ADD_FAILURE() << c.text;
        } catch (const InvalidArgument& e) {
            // The path is part of the fixed beginning, so every refusal has to name the file as
            // well as the problem.
            const std::string prefix = "ContaminationRODoriro: contamination file " + path + " ";
            EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // A table with no row of the tumor (header only, or another sample's)
    // would turn the filter off unseen: the filter refuses it.
    for (const std::string& text : {head, head + "X\t0.2\t0\n"}) {
        const std::string path = write("o.tsv", text);
        try {
            // The check happens while the filter is created, before any record is seen, so the
            // result does not need to be kept.
            make("contamination", {{"contamination", path}});
            ADD_FAILURE() << text;
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "ContaminationRODoriro: contamination file " + path + " has no row for tumor sample T");
        }
    }

    // A file of no bytes is told apart from a malformed table by its exception type: RuntimeError
    // here, InvalidArgument for the rest.
    const std::string empty = write("empty.tsv", "");
    try {
        readContaminationTable(empty);
        ADD_FAILURE();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "ContaminationRODoriro: Empty input contamination file " + empty);
    }
    try {
        readContaminationTable(dir + "/none.tsv");
        ADD_FAILURE();
    } catch (const InvalidArgument& e) {
        EXPECT_EQ(std::string(e.what()), "ContaminationRODoriro: cannot open contamination file " + dir +
                                             "/none.tsv, No such file or directory");
    }
}

TEST_F(ModelFilters, SegmentationTable) {
    typedef GermlineRODoriro::Segment S;
    // Starts are 1-based in the file and stored one lower, while ends are kept: 5 to 9 becomes 4
    // to 9, a half-open range of five positions. Overlapping segments are both kept, in file
    // order.
    EXPECT_EQ(readSegmentationTable(seg, "T"), (std::vector<S>{{"chr1", 0, 1000, 0.3}, {"chr1", 499, 2000, 0.2}}));
    // Contigs named "contig_1" are data; a comment line alone is a table.
    EXPECT_EQ(readSegmentationTable(write("c.tsv", "#x\ncontig\tstart\tend\tf\ncontig_1\t5\t9\t0.25\n"), "T"),
              (std::vector<S>{{"contig_1", 4, 9, 0.25}}));
    // The sample name in the metadata line is compared with the tumor's name given as the second
    // argument; U in place of T is refused below.
    EXPECT_TRUE(readSegmentationTable(write("only.tsv", "#<METADATA>SAMPLE=T\n"), "T").empty());

    struct Case {
        const char* text;
        const char* message;  // with FILE for the path; or the standard error's what()
    };
    // The messages are compared as prefixes, so some stop before the explanation of the allowed
    // range. A table whose first line does not start with # counts as empty even though rows
    // follow.
    const Case cases[] = {
        {"#<METADATA>SAMPLE=U\n", "GermlineRODoriro: sample name in segmentation table file FILE does not match "
                                  "tumor sample name."},
        {"#x\ncontig\tstart\tend\tf\nchr1\t5\t9\n", "GermlineRODoriro: Incomplete line 3 in segmentation table file FILE"},
        {"contig\tstart\tend\tf\nchr1\t5\t9\t0.2\n", "GermlineRODoriro: Empty segmentation table file FILE"},
        {"#x\nchr1\t0\t9\t0.2\n", "GermlineRODoriro: segment start 0 below 1 at line 2 of segmentation table file FILE"},
        // Read whole, with the file and the line: no number's prefix, no
        // wrapped sign, no NaN, nothing cut to 32 bits.
        {"#x\nchr1\tx\t9\t0.2\n", "GermlineRODoriro: segmentation table file FILE has segment start x at line 2, "
                                   "not a position from 1 to 4294967295"},
        {"#x\nchr1\t1e3\t9\t0.2\n", "GermlineRODoriro: segmentation table file FILE has segment start 1e3 at line 2"},
        {"#x\nchr1\t-5\t9\t0.2\n", "GermlineRODoriro: segment start -5 below 1 at line 2 of segmentation table "
                                    "file FILE"},
        {"#x\nchr1\t5\t99999999999\t0.2\n", "GermlineRODoriro: segmentation table file FILE has segment end "
                                              "99999999999 at line 2, not a position from its start to 4294967295"},
        {"#x\nchr1\t5\t4\t0.2\n", "GermlineRODoriro: segmentation table file FILE has segment end 4 at line 2"},
        {"#x\nchr1\t5\t9x\t0.2\n", "GermlineRODoriro: segmentation table file FILE has segment end 9x at line 2"},
        {"#x\nchr1\t1\t9\tf\n", "GermlineRODoriro: segmentation table file FILE has minor allele fraction f at "
                                 "line 2, not a fraction from 0 to 1"},
        {"#x\nchr1\t1\t9\tnan\n", "GermlineRODoriro: segmentation table file FILE has minor allele fraction nan"},
        {"#x\nchr1\t1\t9\t0.3x\n", "GermlineRODoriro: segmentation table file FILE has minor allele fraction 0.3x"},
        {"#x\nchr1\t1\t9\t1.5\n", "GermlineRODoriro: segmentation table file FILE has minor allele fraction 1.5"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each case writes its own file (bad0.tsv, bad1.tsv and so on), and that path has to
        // appear in its message.
        const std::string path = write("bad" + std::to_string(i++) + ".tsv", c.text);
        std::string what;
        try {
            readSegmentationTable(path, "T");
        } catch (const Exception& e) {
            // Both the project's exceptions and the standard library's conversion errors are
            // caught into one string. If nothing is thrown it stays empty, and the checks below
            // fail.
            what = e.what();
        } catch (const std::logic_error& e) {
            what = e.what();
        }
        std::string expected = c.message;
        // The path differs from run to run, so FILE is replaced only now. A single replacement is
        // enough, since each message names the file at most once.
        if (expected.find("FILE") != std::string::npos) expected.replace(expected.find("FILE"), 4, path);
        EXPECT_EQ(what.substr(0, expected.size()), expected);
        // No system error text left over from an earlier call.
        EXPECT_EQ(what.find("out of range"), std::string::npos) << what;
        EXPECT_FALSE(what.empty());
    }
}

TEST_F(ModelFilters, StrandBiasLearnsOneStepPerPass) {
    auto filter = make("strand_bias", {});
    // prior(), learnedAlpha() and learnedBeta() are reached through the derived type. The pointer
    // does not own the filter: it dangles as soon as filter is reassigned and must then be taken
    // again.
    auto* strand = static_cast<StrandBiasRODoriro*>(filter.get());
    // A pass without records: prior 1/1001 and mean 1/21.
    strand->finishLearning();
    EXPECT_DOUBLE_EQ(strand->prior(), 1.0 / 1001);
    // The mean of a beta distribution is alpha / (alpha + beta), so a mean of 1/21 is the same as
    // beta being 20 times alpha.
    EXPECT_NEAR(strand->learnedBeta() / strand->learnedAlpha(), 20.0, 1e-9);

    // A new filter is built so that the step above leaves nothing behind in the one that learns
    // from records.
    filter = make("strand_bias", {});
    strand = static_cast<StrandBiasRODoriro*>(filter.get());
    // Two engines' copies each learn half of the records, in either order.
    auto first = filter->clone(), second = filter->clone();
    // Counts the strand_bias cases only and deals them out in turn: the first goes to the second
    // copy, the next to the first copy.
    int k = 0;
    for (const ModelFilterCase& c : kModelFilterCases) {
        if (std::string(c.key) != "strand_bias") continue;
        const Record r(c.record);
        (k++ % 2 ? first : second)->learn(r.getter, {}, {}, {});
    }
    // The copies are merged in the reverse of the order they were made in. Only after both merges
    // does finishLearning() run, so the step sees all records at once.
    filter->merge(*second);
    filter->merge(*first);
    filter->finishLearning();
    EXPECT_NEAR(strand->prior(), kStrandLearnedPrior, 1e-12);
    const double mean = strand->learnedAlpha() / (strand->learnedAlpha() + strand->learnedBeta());
    // The mean is held to 1e-12 although alpha is not: alpha comes from a search that stops within
    // a tolerance. For an alpha of 2 the check below allows 0.06.
    EXPECT_NEAR(mean, kStrandLearnedMean, 1e-12);
    // Brent's tolerance at alpha: 0.01 |alpha| + 0.01.
    EXPECT_NEAR(strand->learnedAlpha(), kStrandLearnedAlpha, 2 * (0.01 * kStrandLearnedAlpha + 0.01));
    // The records are used once: a second step without records falls back.
    filter->finishLearning();
    EXPECT_DOUBLE_EQ(strand->prior(), 1.0 / 1001);
}

TEST_F(ModelFilters, ClonesOwnTheirModelAndMergeItsPriors) {
    for (const char* key : {"contamination", "weak_evidence"}) {
        SCOPED_TRACE(key);
        // Both filters are given the same map; weak_evidence is built with the contamination
        // parameter as well and does not reject it.
        auto filter = make(key, {{"contamination", cont}});
        auto copy = filter->clone();
        ASSERT_TRUE(copy);
        // The change comes after clone(), so the copy's model still holds the earlier prior.
        // merge() then writes the copy's priors over the filter's model and the -2 disappears. If
        // the copy shared the model, the -2 would stay.
        model.log_length_priors[3] = -2;  // the copy keeps its own priors
        filter->merge(*copy);
        EXPECT_NE(model.log_length_priors[3], -2);
    }
}

// Engines share the filters and the model; lengths beyond the model's
// priors must be looked up only (run under ThreadSanitizer in the tsan
// preset).
TEST_F(ModelFilters, ConcurrentFilteringOfLongIndels) {
    std::vector<std::unique_ptr<RODoriro>> filters;
    filters.push_back(make("contamination", {{"contamination", cont}}));
    filters.push_back(make("weak_evidence", {}));
    filters.push_back(make("slippage", {{"min_slippage_length", "1"}}));
    filters.push_back(make("germline", {}));
    // The ALT is 15 bases longer than the REF, and the deletion below removes 20. A fresh model
    // has priors for lengths -10 to 10 only, so both take the path for unknown lengths.
    const Record ins("chr1\t100\t.\tA\tACCCCCCCCCCCCCCC\t.\t.\tTLOD=8;POPAF=3;RPA=5,6;RU=CCCCCCCCCCCCCCC\t"
                     "GT:AD:AF\t0/1:40,9:0.18\t0/0:40,0:0");
    const Record del("chr1\t200\t.\tACCCCCCCCCCCCCCCCCCCC\tA\t.\t.\tTLOD=8;POPAF=3;RPA=5,4;RU=CCCCCCCCCCCCCCCCCCCC\t"
                     "GT:AD:AF\t0/1:40,9:0.18\t0/0:40,0:0");
    // The expected values are computed on this thread before any other starts, filter by filter
    // and record by record. The workers walk in the same order, so one running index is enough.
    std::vector<std::vector<double>> expected;
    for (const auto& f : filters)
        for (const Record* r : {&ins, &del}) expected.push_back(f->predict(r->getter, {}, 0));
    std::vector<std::thread> threads;
    // Each thread adds only to its own element and the vector is not resized, so the counting
    // itself needs no lock.
    std::vector<int> mismatches(4, 0);
    // The lambda captures t by value, because the loop changes it while the threads run; the rest
    // is captured by reference and outlives them through the joins.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Each thread makes 200 x 4 x 2 = 1600 predictions, compared exactly, so that the
            // calls overlap many times.
            for (int round = 0; round < 200; ++round) {
                size_t i = 0;
                for (const auto& f : filters)
                    for (const Record* r : {&ins, &del}) mismatches[t] += f->predict(r->getter, {}, 0) != expected[i++];
            }
        });
    // The joins must come before mismatches and the priors are read.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
    // count() is used since operator[] on the map would insert the very key whose absence is
    // checked.
    EXPECT_EQ(model.log_length_priors.count(15), 0u);
    EXPECT_EQ(model.log_length_priors.count(-20), 0u);
    // An unlisted length still has a prior, ln(1e-7), computed without being stored.
    EXPECT_DOUBLE_EQ(model.log_prior(15), std::log(1e-7));
}

}  // namespace
