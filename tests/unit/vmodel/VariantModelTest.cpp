/*
 * Tests how models are registered and built by name, and how a ModelInputSet picks the records of
 * one region. Stub builders register themselves during static initialisation, so the registry test
 * needs no set-up. The input-set tests set a margin and a region: reading uses the region widened
 * by the margin, while writing keeps to the region itself. Coordinates in code are 0-based and
 * half-open, whereas the VCF text they go through is 1-based, so expected numbers differ by one
 * between the two.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vmodel/ModelInputSet.h"
#include "algo/vmodel/VariantModel.h"
#include "base/Exception.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VariantContext.h"
#include "../readdata/VcfTestUtil.h"
#include "VmodelTestUtil.h"

namespace {

// A model that only says which builder made it.
template <int Kind>
class StubModel : public VariantModel {
public:
    explicit StubModel(ModelInputSet* in) : VariantModel(in) {}
    // The copy keeps the same Kind but is bound to the set passed in, not to this model's own.
    std::unique_ptr<VariantModel> clone(ModelInputSet* in) override {
        return std::unique_ptr<VariantModel>(new StubModel(in));
    }
    void accumulate(Locus, Locus) override {}
    void apply(Locus, Locus) override {}
    bool configure(const std::string&) override { return true; }
    void calibrate(thread_coop*) override {}
    void merge(Result*) override {}
    // The text is just Kind, which lets a test tell through the base interface which builder made
    // a model.
    bool serialize(std::string& text) const override {
        text = std::to_string(Kind);
        return true;
    }
    bool deserialize(const std::string&) override { return false; }
    std::string report() override { return ""; }
    ModelInputSet* boundTo() const { return inputs; }
};

// Objects in one source file are constructed in the order they are defined, so the order of these
// three lines decides which registration is the later one.
TemplateVariantModelBuilder<StubModel<1>> firstStub("StubModelTest");
TemplateVariantModelBuilder<StubModel<2>> secondStub("StubModelTest");  // replaces the first
// Registered last but sorting first, so the order check can tell name order from registration
// order.
TemplateVariantModelBuilder<StubModel<3>> earlierName("AStubModelTest");

const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=100000>\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS0\n";

}  // namespace

TEST(VariantModelRegistry, NamesInOrderLaterRegistrationWins) {
    const VariantModelRegistry::Map& map = VariantModelRegistry::builders();
    // Both names must be present before their iterators are compared; a missing one would give
    // end() and make the distances meaningless.
    ASSERT_TRUE(map.count("StubModelTest") && map.count("AStubModelTest"));
    EXPECT_LT(std::distance(map.begin(), map.find("AStubModelTest")),
              std::distance(map.begin(), map.find("StubModelTest")));
    ModelInputSet inputs;
    VariantModelBuilder* b = VariantModelRegistry::find("StubModelTest");
    ASSERT_EQ(b, &secondStub);
    std::unique_ptr<VariantModel> m = b->create(&inputs);
    std::string text;
    ASSERT_TRUE(m->serialize(text));
    EXPECT_EQ(text, "2");
    // The downcast is valid only because the builder was just shown to be secondStub, whose models
    // have Kind 2.
    EXPECT_EQ(static_cast<StubModel<2>*>(m.get())->boundTo(), &inputs);
    // A new model is neither valid nor trained, and has no shard result.
    EXPECT_FALSE(m->isValid());
    EXPECT_TRUE(m->isUntrained());
    EXPECT_EQ(m->done(), nullptr);
    EXPECT_EQ(m->getAmbit(), 0);

    // An unknown name gives null and one line on stderr rather than an exception.
    testing::internal::CaptureStderr();
    EXPECT_EQ(VariantModelRegistry::find("NoSuchModel"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown variant model NoSuchModel\n");
}

TEST(ModelInputSet, WindowOfRegionAndMargin) {
    struct Case {
        int margin;
        Locus begin, end, windowBegin, windowEnd;
    } cases[] = {
        {100, 50, 1000, 0, 1100},
        {0, 50, 1000, 50, 1000},
        {10, 50, 1000, 40, 1010},
        {-10, 50, 1000, 60, 990},
        {-2000, 50, 1000, 2050, 0},
        // "To the contig's end" stays so: widening does not wrap.
        {100, 500, LOCUS_MAX, 400, LOCUS_MAX},
    };
    for (const Case& c : cases) {
        ModelInputSet s;
        s.margin = c.margin;
        s.setRegion(c.begin, c.end);
        EXPECT_EQ(s.begin, c.begin);
        EXPECT_EQ(s.end, c.end);
        // The start is clamped at 0: begin 50 with margin 100 gives 0, not -50. A negative margin
        // narrows, so -10 gives 60.
        EXPECT_EQ(s.windowBegin(), c.windowBegin) << c.margin << " " << c.begin;
        // The end is clamped too: 1000 with margin -2000 gives 0, below the start of 2050, which
        // leaves an empty window.
        EXPECT_EQ(s.windowEnd(), c.windowEnd) << c.margin << " " << c.end;
    }
}

// Records come from the window of every reader an input has; an absent
// reader is false and adds nothing.
TEST(ModelInputSet, FetchesTheWindow) {
    testutil::TempDir dir("modelinputs");
    std::string body;
    for (int pos : {1, 50, 51, 900, 1000, 1001, 1100, 1101, 5000})
        body += "chr1\t" + std::to_string(pos) + "\t.\tA\tC\t.\t.\t.\tGT\t0/1\n";
    const std::string path = dir.write("calls.vcf", std::string(kHeader) + body);
    ASSERT_TRUE(vcftest::writeLinearIndex(path, 1));
    VCFCache cache(path.c_str());
    cache.setContig("chr1");
    VCFHeader header;
    cache.readHeader(header);

    auto starts = [](const std::vector<const VCFCache::Event*>& v) {
        std::vector<uint32_t> s;
        // Event positions are 0-based, one less than the POS written above.
        for (const VCFCache::Event* e : v) s.push_back(e->pos);
        return s;
    };
    ModelInputSet set;
    set.inputs.push_back({&header, &cache, nullptr, nullptr, 1.0});
    std::vector<const VCFCache::Event*> got;
    set.margin = 0;
    set.setRegion(50, 1000);
    ASSERT_TRUE(set.fetch(0, got, false));
    // The window is [50, 1000): POS 50 is position 49 and falls out, POS 51 is 50 and is in, POS
    // 1001 is 1000 and is out.
    EXPECT_EQ(starts(got), (std::vector<uint32_t>{50, 899, 999}));
    // Emptied so that the next check shows the failed fetch added nothing.
    got.clear();
    EXPECT_FALSE(set.fetch(0, got, true));
    EXPECT_TRUE(got.empty());
    set.margin = 100;
    set.setRegion(50, 1000);
    ASSERT_TRUE(set.fetch(0, got, false));
    // With margin 100 the window is [0, 1100), so POS 1100 at position 1099 is the last one in and
    // POS 1101 is out.
    EXPECT_EQ(starts(got), (std::vector<uint32_t>{0, 49, 50, 899, 999, 1000, 1099}));
}

// Only records starting in the region are written, into the output and its
// index; those fetched through the margin belong to another shard.
TEST(ModelInputSet, WritesRecordsStartingInTheRegion) {
    testutil::TempDir dir("modelwrite");
    // Only the header is used here; the single record merely completes the text.
    const vmodeltest::VcfText text(std::string(kHeader) + "chr1\t1\t.\tA\tC\t.\t.\t.\tGT\t0/1\n");
    const std::string out = dir.file("out.vcf");
    VCFWriter writer("TNModelApply");
    writer.open(out);
    writer.writeHeader(text.header);
    writer.startContig("chr1");

    ModelInputSet set;
    set.inputs.push_back({&text.header, nullptr, nullptr, &writer, 1.0});
    set.margin = 100;
    set.setRegion(50, 1000);
    VariantContext rec;
    rec.chrom = "chr1";
    rec.ref = Allele("A", 1);
    rec.alts = {Allele("C", 1)};
    rec.addFormatf("S0", "GT", "%s", "0/1");
    // One start on either side of each region boundary. A record outside the region is skipped,
    // yet write still returns true.
    for (int32_t start : {49, 50, 999, 1000}) {
        rec.pos = start;
        rec.end = start + 1;
        EXPECT_TRUE(set.write(0, rec)) << start;
    }
    writer.finishContig();
    writer.close();
    std::vector<std::string> positions;
    for (const std::string& line : testutil::lines(testutil::readFile(out)))
        if (line[0] != '#') positions.push_back(line.substr(0, line.find('\t', 5)));
    EXPECT_EQ(positions, (std::vector<std::string>{"chr1\t51", "chr1\t1000"}));
    // The index the writer saved finds both through their entries.
    VCFCache reread(out.c_str());
    reread.setContig("chr1");
    reread.prefetch(0, 2000);
    std::vector<const VCFCache::Event*> found;
    reread.fetchRecords(0, 2000, found);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1]->pos, 999u);

    // Without an output the record cannot be written.
    set.inputs[0].output = nullptr;
    // Position 500 lies inside the region, so the false below comes from the missing output; a
    // record outside could be skipped with true.
    rec.pos = 500;
    EXPECT_FALSE(set.write(0, rec));
    // Its failure names the file and the reason, and the output it stands for.
    const std::string target = "calls.vcf.gz";
    // The writer was closed above, which is why the expected message gives "it is not open" as the
    // reason.
    set.inputs[0].output = &writer;
    set.inputs[0].target = &target;
    try {
        set.failWrite(0);
        ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Failed to write the records of output calls.vcf.gz to its temporary VCF " +
                                             out + ": it is not open\n");
    }
}
