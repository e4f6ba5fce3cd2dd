// Mirrowen's segment VCF records, read back by bcftools and queried with
// tabix through our index and through its own.
#include "algo/cnv/mirrowen/MirrowenSegmentVcf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "readdata/genome/Interval.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VariantContext.h"
#include "../../../support/TestUtil.h"

namespace {

// The kind decides how many values a segment holds for an annotation: 1 gives two, one for each
// edge, 0 gives one for each position of the feature, and -1 gives a single mean.
const std::map<std::string, int> kKinds{{"ISIZE", 1}, {"SC", 1}, {"OB", 0}, {"OB0", 0}, {"MQ", -1}, {"GC", -1}};
const std::map<std::string, int> kCounts{{"ISIZE", 1}, {"SC", 1}, {"OB", 4}, {"OB0", 4}, {"MQ", 1}, {"GC", 1}};
const std::vector<std::string> kSamples{"S1"};

// The header and the index both take this list, so they agree on the order of the contigs.
std::vector<Contig> contigs() {
    std::vector<Contig> v(2);
    v[0].name = "chr1";
    v[0].length = 100000;
    v[1].name = "chr2";
    v[1].length = 50000;
    return v;
}

// The segment header's definitions for the given annotations.
VCFHeader segmentHeader(const std::vector<std::string>& annotations) {
    VCFHeader h;
    h.addContigs(contigs(), nullptr);
    h.addSample("S1");
    h.addFormat("DPS", "4", "Float", "\"Normalized read depth statistics\"");
    h.addFormat("DP0S", "4", "Float", "\"Normalized read depth statistics for reads with non-zero mapping quality\"");
    const std::map<std::string, std::pair<const char*, const char*>> defs{
        {"ISIZE", {"2", "Float"}}, {"SC", {"2", "Float"}}, {"OB", {"4", "Integer"}},
        {"OB0", {"4", "Integer"}}, {"MQ", {"1", "Float"}}, {"GC", {"1", "Float"}}};
    // The FORMAT key is the annotation's name with an S added, as in OBS for OB. An annotation
    // absent from the table makes at() throw.
    for (const std::string& a : annotations)
        h.addFormat((a + "S").c_str(), defs.at(a).first, defs.at(a).second, "\"statistics\"");
    h.addInfo("CNT", "1", "Integer", "\"Probe count\"");
    h.addInfo("SVLEN", "1", "Integer", "\"SV Length\"");
    h.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    return h;
}

cnv::TargetRecord segment(const char* contig, uint32_t start, uint32_t end, std::vector<double> f) {
    // The base is lower case on purpose: the records are expected to show G as REF.
    return cnv::TargetRecord{contig, start, end, 'g', std::move(f)};
}

// Writes the segments and returns the records as bcftools prints them, without the header. The
// index gets its contigs before anything is written, and the writer is closed before bcftools
// reads the file.
std::string write(const std::string& path, const cnv::ContigRecords& segments, const cnv::SegmentVcfLayout& layout) {
    VCFWriter w("Mirrowen");
    w.open(path);
    w.index()->setContigs(contigs());
    w.writeHeader(segmentHeader(layout.annotations));
    VariantContext scratch;
    cnv::writeSegmentRecords(w, scratch, kSamples, segments, layout, "Mirrowen");
    w.close();
    return testutil::runOutput("bcftools view -H '" + path + "' 2>/dev/null");
}

TEST(MirrowenSegmentVcf, RecordsWithDefaultAnnotations) {
    QV_NEED(testutil::haveTool("bcftools"), "bcftools");
    QV_NEED(testutil::haveTool("tabix"), "tabix");
    testutil::TempDir dir;
    const cnv::SegmentVcfLayout layout{{"DP", "DP0"}, {"ISIZE", "SC", "OB", "OB0", "MQ", "GC"}, &kKinds, &kCounts};
    // The 23 values in order: four depth statistics for DP, four for DP0, two each for ISIZE and
    // SC, four each for OB and OB0, then MQ, GC and the target count. Each group of four is mean,
    // SD and the scores at both ends.
    std::vector<double> f{1.0, 0.1, 3, 5, 0.9, 0.05, 3, 5, 12.9, -3.7, 0.75, 2,
                          10, 11, 12, 13, 9, 8, 7, 6, 59.6, 41.25, 20};
    cnv::ContigRecords segs(2);
    segs[0].push_back(segment("chr1", 5000, 15000, f));
    f[0] = 0.5;
    f[22] = 7;
    segs[0].push_back(segment("chr1", 15000, 40000, f));
    // A segment of one target: no mean, boundary scores.
    segs[1].push_back(segment("chr2", 100, 600, {NAN, NAN, 1, 1, NAN, NAN, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 1,
                                                  1, 1, 1, 60, 40, 1}));
    const std::string path = dir.path() + "/seg.vcf.gz";
    const std::string body = write(path, segs, layout);
    // The order of the redirections matters: stderr goes to the captured output and stdout is
    // dropped, so the empty string means that bcftools had no complaint, also about the NAN means
    // on chr2.
    EXPECT_EQ(testutil::runOutput("bcftools view '" + path + "' 2>&1 >/dev/null"), "");
    std::istringstream lines(body);
    std::string first;
    std::getline(lines, first);
    // Start 5000 counts from 0 and becomes POS 5001, while the exclusive end 15000 is END
    // unchanged. QUAL 4 is the mean of the scores 3, 5, 3 and 5. Annotations lose their fraction
    // towards zero: 12.9 gives 12, -3.7 gives -3 and 0.75 gives 0. FORMAT keys are in sorted
    // order, so DP0S precedes DPS.
    EXPECT_EQ(first,
              "chr1\t5001\t.\tG\t.\t4\t.\tCNT=20;END=15000;SVLEN=10000\t"
              "DP0S:DPS:GCS:ISIZES:MQS:OB0S:OBS:SCS\t"
              "0.9,0.05,3,5:1,0.1,3,5:41:12,-3:59:9,8,7,6:10,11,12,13:0,2");
    // Our text itself, before bcftools reformats it.
    const std::string text = testutil::runOutput("gzip -dc '" + path + "' | grep -v '^#' | head -1");
    EXPECT_EQ(text,
              "chr1\t5001\t.\tG\t.\t4.00\t.\tCNT=20;END=15000;SVLEN=10000\t"
              "DP0S:DPS:GCS:ISIZES:MQS:OB0S:OBS:SCS\t"
              "0.900000,0.050000,3.000000,5.000000:1.000000,0.100000,3.000000,5.000000:41:12,-3:59:9,8,7,6:"
              "10,11,12,13:0,2\n");
    // Our index answers as tabix's own does.
    const std::string copy = dir.path() + "/copy.vcf.gz";
    // The copy has a name of its own, so the index that tabix builds for it doesn't replace ours.
    testutil::runOutput("cp '" + path + "' '" + copy + "' && tabix -p vcf '" + copy + "'");
    // The regions cover a segment's start, the single base just after a border, the inside of a
    // segment that starts earlier, a whole contig and a stretch with no record.
    for (const char* region : {"chr1:1-6000", "chr1:15001-15001", "chr1:20000-30000", "chr2", "chr1:50000-60000"})
        EXPECT_EQ(testutil::runOutput("tabix '" + path + "' " + region),
                  testutil::runOutput("tabix '" + copy + "' " + region))
            << region;
    // Two indexes that both found nothing would also agree, so this one answer is checked by
    // value. The record starts before the region and is found through its END.
    EXPECT_EQ(testutil::runOutput("tabix '" + path + "' chr1:20000-30000 | cut -f2"), "15001\n");
}

TEST(MirrowenSegmentVcf, OnlyDepthStatisticsWithoutAnnotations) {
    QV_NEED(testutil::haveTool("bcftools"), "bcftools");
    testutil::TempDir dir;
    const cnv::SegmentVcfLayout layout{{"DP", "DP0"}, {}, &kKinds, &kCounts};
    cnv::ContigRecords segs(2);
    // Without annotations the target count follows the eight depth statistics directly, at
    // position 8. QUAL is the mean of 1, 27, 1 and 27, which is 14.
    segs[1].push_back(segment("chr2", 0, 500, {1, 0.1, 1, 27, 1, 0.1, 1, 27, 5}));
    const std::string path = dir.path() + "/seg.vcf";
    const std::string body = write(path, segs, layout);
    EXPECT_EQ(testutil::runOutput("bcftools view '" + path + "' 2>&1 >/dev/null"), "");
    EXPECT_EQ(body, "chr2\t1\t.\tG\t.\t14\t.\tCNT=5;END=500;SVLEN=500\tDP0S:DPS\t1,0.1,1,27:1,0.1,1,27\n");
}

}  // namespace
