// The contamination, segmentation and pileup tables byte for byte, and the
// partial files: their exact bytes, a round trip, the merge in either order
// and its refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "algo/onco/contamination/ContaminationFiles.h"
#include "base/Exception.h"
#include "../../../support/TestUtil.h"

namespace {

using namespace contamination;

// The contigs of every record the tests make.
ContigNames names;

// The contig is stored as its id in the shared names table, so a record means nothing without that
// table. pos is 0-based: the tables print it plus one, so 4 shows up as 5.
PileupRecord rec(const std::string& contig, uint32_t pos, int ref, int alt, int other, double af, int excluded = 0) {
    PileupRecord r;
    r.contig = names.id(contig);
    r.position = pos;
    r.ref_count = ref;
    r.alt_count = alt;
    r.other_alt_count = other;
    r.allele_frequency = af;
    r.excluded_count = excluded;
    return r;
}

// An empty normal stands for a tumor-only run, which the partial file records as a zero flag byte.
PartialRun partial(const char* tumor, const char* normal = "") {
    PartialRun run;
    run.tumor_sample = tumor;
    run.normal_sample = normal;
    return run;
}

// Writes run, whose records' contigs are numbers in names.
void writePart(const std::string& path, PartialRun run) {
    // The name table is copied at this moment, so the records must have been made with rec before
    // the call. run is a by-value copy, so the caller's own contigs stay as they were.
    run.contigs = names;
    writePartialFile(path, run);
}

template <class F>
std::string captured(F write) {
    // open_memstream sets text and size reliably only once the stream is flushed or closed, so
    // fclose must come before the string is built. The buffer belongs to the caller, hence the
    // free after the copy.
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    write(out);
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

TEST(ContaminationFiles, Tables) {
    // The estimate is cut to 0.0123456789, while 0.001 is printed without trailing zeros.
    EXPECT_EQ(captured([](FILE* f) { writeContaminationTable(f, "T", 0.0123456789012, 0.001); }),
              "sample\tcontamination\terror\nT\t0.0123456789\t0.001\n");
    // A model without records has no segments, and its table still carries the sample line and the
    // column heads.
    Contamination none(std::vector<PileupRecord>{});
    EXPECT_EQ(captured([&](FILE* f) { writeSegmentTable(f, "T", none, names); }),
              "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\n");
    // Ranges into the model's records; the record between them is in none.
    none.records = {rec("chr1", 99, 5, 5, 0, 0.1), rec("chr1", 200, 5, 5, 0, 0.1), rec("chr2", 9, 5, 5, 0, 0.1),
                    rec("chr2", 19, 9, 1, 0, 0.1)};
    // The ranges are half-open indices into records: {0, 1} is record 0 alone, {2, 4} is records 2
    // and 3. A segment prints the 1-based positions of its first and last record, so positions 9
    // and 19 become 10 and 20. Each range pairs with the fraction at the same index.
    none.segmentation.segment_ranges = {{0, 1}, {2, 4}};
    none.minor_allele_fractions = {0.5, 0.3};
    EXPECT_EQ(captured([&](FILE* f) { writeSegmentTable(f, "T", none, names); }),
              "#<METADATA>SAMPLE=T\ncontig\tstart\tend\tminor_allele_fraction\n"
              "chr1\t100\t100\t0.5\nchr2\t10\t20\t0.3\n");
    // The second record has no counted read but three excluded ones, the third has no read at all.
    // The excluded reads are enough to keep the second in both tables, while the third is printed
    // just when mergeRun is true. The fraction 0.012345 is shortened to 0.0123.
    const std::vector<PileupRecord> records = {rec("chr1", 4, 10, 2, 1, 0.012345), rec("chr1", 8, 0, 0, 0, 0.1, 3),
                                               rec("chr1", 9, 0, 0, 0, 0.1)};
    testutil::TempDir dir("contamination_files");
    for (bool mergeRun : {false, true}) {
        const std::string path = dir.file("pileup.tsv");
        // The stream is opened in the argument list and the test keeps no handle to it, so reading
        // the file back straight after relies on the writer having finished with the stream. Mode
        // "w" empties the file left by the first pass.
        writePileupTable(fopen(path.c_str(), "w"), path, "N", records, names, mergeRun);
        EXPECT_EQ(testutil::readFile(path),
                  std::string("#<METADATA>SAMPLE=N\ncontig\tposition\tref_count\talt_count\tother_alt_count\t"
                              "allele_frequency\nchr1\t5\t10\t2\t1\t0.0123\nchr1\t9\t0\t0\t0\t0.1\n") +
                      (mergeRun ? "chr1\t10\t0\t0\t0\t0.1\n" : ""));
    }
}

TEST(ContaminationFiles, PartialFileBytesAndRoundTrip) {
    testutil::TempDir dir("contamination_partial");
    PartialRun run = partial("T");
    // The second record has no reads and is not stored, so the file's count is 1 and one record
    // comes back.
    run.tumor_records = {rec("c1", 7, 1, 2, 3, 0.5), rec("c1", 8, 0, 0, 0, 0.5)};
    const std::string path = dir.file("p.bin");
    writePart(path, run);
    // The layout is a 64-bit length and the tumor name, a one-byte normal flag, a 32-bit record
    // count, then per record a 64-bit length and the contig name, the position, three counts and
    // the frequency. The name is stored rather than the id, because ids hold only within one run's
    // table. Integers and the double are in the host's own byte order.
    std::string expected;
    // The length is passed explicitly because most of these bytes are zero and would end a C
    // string.
    auto add = [&expected](const void* p, size_t n) { expected.append(static_cast<const char*>(p), n); };
    const uint64_t one = 1, two = 2;
    const uint8_t noNormal = 0;
    const int32_t count = 1, ref = 1, alt = 2, other = 3;
    const uint32_t pos = 7;
    const double af = 0.5;
    add(&one, 8);
    add("T", 1);
    add(&noNormal, 1);
    add(&count, 4);
    add(&two, 8);
    add("c1", 2);
    add(&pos, 4);
    add(&ref, 4);
    add(&alt, 4);
    add(&other, 4);
    add(&af, 8);
    EXPECT_EQ(testutil::readFile(path), expected);

    PartialRun back;
    mergePartialFiles("ContaminationModel", {path}, {}, back);
    EXPECT_EQ(back.tumor_sample, "T");
    EXPECT_TRUE(back.normal_sample.empty());
    ASSERT_EQ(back.tumor_records.size(), 1u);
    // back has its own name table, filled by the merge, so contigs are compared by name and never
    // by id.
    EXPECT_EQ(back.contigs.name(back.tumor_records[0].contig), "c1");
    EXPECT_EQ(back.tumor_records[0].position, 7u);
    EXPECT_EQ(back.tumor_records[0].other_alt_count, 3);
}

// Without a given order the files' own orders decide: chrB before chrA in
// one file puts every chrB record first, whichever file comes first.
TEST(ContaminationFiles, MergeKeepsTheFilesContigOrder) {
    testutil::TempDir dir("contamination_order");
    PartialRun head = partial("T"), tail = partial("T"), last = partial("T");
    head.tumor_records = {rec("chrB", 8, 1, 0, 0, 0.1)};
    tail.tumor_records = {rec("chrB", 30, 1, 0, 0, 0.1), rec("chrA", 2, 1, 0, 0, 0.1)};
    // This file ties chrA to chrC as the previous one ties chrB to chrA, and together they settle
    // the order chrB, chrA, chrC.
    last.tumor_records = {rec("chrA", 9, 1, 0, 0, 0.1), rec("chrC", 1, 1, 0, 0, 0.1)};
    const std::string a = dir.file("a.bin"), b = dir.file("b.bin"), c = dir.file("c.bin");
    writePart(a, head);
    writePart(b, tail);
    writePart(c, last);
    const std::vector<std::pair<std::string, uint32_t>> want = {{"chrB", 8}, {"chrB", 30}, {"chrA", 2}, {"chrA", 9},
                                                                {"chrC", 1}};
    // Two of the path lists start with the file that lacks chrB, so taking contigs in the order
    // they are first met would fail here.
    for (const auto& paths : std::vector<std::vector<std::string>>{{a, b, c}, {c, b, a}, {c, a, b}}) {
        PartialRun out;
        mergePartialFiles("CM", paths, {}, out);
        std::vector<std::pair<std::string, uint32_t>> got;
        for (const PileupRecord& r : out.tumor_records) got.emplace_back(out.contigs.name(r.contig), r.position);
        EXPECT_EQ(got, want) << paths[0];
    }
    // A given order wins over the files'.
    PartialRun out;
    // The map gives each contig its rank, here the reverse of alphabetical order and unlike any
    // order in the files.
    mergePartialFiles("CM", {c, b, a}, {{"chrC", 0}, {"chrA", 1}, {"chrB", 2}}, out);
    EXPECT_EQ(out.contigs.name(out.tumor_records.front().contig), "chrC");
    EXPECT_EQ(out.contigs.name(out.tumor_records.back().contig), "chrB");
}

TEST(ContaminationFiles, MergeInEitherOrderAndRefusals) {
    testutil::TempDir dir("contamination_merge");
    PartialRun first = partial("T", "N"), second = partial("T", "N");
    first.tumor_records = {rec("chr1", 5, 1, 1, 0, 0.1), rec("chr1", 9, 2, 0, 0, 0.1)};
    first.normal_records = {rec("chr1", 5, 3, 0, 0, 0.1)};
    second.tumor_records = {rec("chr2", 1, 1, 0, 0, 0.1), rec("chr2", 4, 0, 1, 0, 0.1)};
    const std::string a = dir.file("a.bin"), b = dir.file("b.bin");
    writePart(a, first);
    writePart(b, second);
    const std::map<std::string, int> order = {{"chr1", 0}, {"chr2", 1}};
    PartialRun forward, backward;
    mergePartialFiles("CM", {a, b}, order, forward);
    mergePartialFiles("CM", {b, a}, order, backward);
    ASSERT_EQ(forward.tumor_records.size(), 4u);
    ASSERT_EQ(backward.tumor_records.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(forward.contigs.name(forward.tumor_records[i].contig),
                  backward.contigs.name(backward.tumor_records[i].contig));
        EXPECT_EQ(forward.tumor_records[i].position, backward.tumor_records[i].position);
    }
    // File b holds just chr2 records and is read first here, so plain concatenation would put chr2
    // in front.
    EXPECT_EQ(backward.contigs.name(backward.tumor_records.front().contig), "chr1");
    // The second run names the normal sample but has no records for it. That is accepted, and the
    // one record of the first run is what remains.
    EXPECT_EQ(forward.normal_records.size(), 1u);

    // Each copy differs from first in one respect, so a refusal can be traced to that change.
    PartialRun tumorOnly = first, renamed = first, longName = first;
    tumorOnly.normal_sample.clear();
    renamed.tumor_sample = "X";
    // Writing a 128-character contig name goes through; it is the reading side that refuses it as
    // malformed.
    longName.tumor_records.push_back(rec(std::string(128, 'c'), 1, 1, 0, 0, 0.1));
    const std::string c = dir.file("c.bin"), d = dir.file("d.bin"), e = dir.file("e.bin");
    writePart(c, tumorOnly);
    writePart(d, renamed);
    writePart(e, longName);
    // The depth is the sum of three 32-bit counts: a record whose counts are
    // negative or add up past an int32 is refused, not wrapped.
    std::vector<std::string> badCounts;
    // The first sum is one past INT32_MAX, the second is 3221225472. The third adds up to a
    // harmless 4, so it is refused for the negative count itself.
    for (const PileupRecord& r : {rec("chr1", 3, INT32_MAX, 1, 0, 0.1), rec("chr1", 3, 1 << 30, 1 << 30, 1 << 30, 0.1),
                                  rec("chr1", 3, 5, -1, 0, 0.1)}) {
        PartialRun bad = partial("T", "N");
        bad.tumor_records = {r};
        badCounts.push_back(dir.file("bad" + std::to_string(badCounts.size()) + ".bin"));
        writePart(badCounts.back(), bad);
    }
    struct Case {
        std::vector<std::string> paths;
        std::string message;
    };
    // For a pair of files the message names the second one, since the first sets the sample names
    // to compare with. The single-file cases fail while that file is opened or read, before any
    // comparison.
    const std::vector<Case> cases = {
        {{a, c}, "CM: " + c + " has inconsistent normal sample."},
        {{a, d}, "CM: " + d + " has inconsistent tumor sample name."},
        {{e}, "Error: Failed to read file " + e + ": truncated or malformed file\n"},
        {{badCounts[0]}, "Error: Failed to read file " + badCounts[0] + ": truncated or malformed file\n"},
        {{badCounts[1]}, "Error: Failed to read file " + badCounts[1] + ": truncated or malformed file\n"},
        {{badCounts[2]}, "Error: Failed to read file " + badCounts[2] + ": truncated or malformed file\n"},
        {{dir.file("none.bin")}, "CM: cannot open file " + dir.file("none.bin") + ", No such file or directory"},
    };
    for (const Case& k : cases) {
        PartialRun out;
        // This stays empty when nothing is thrown, and since every expected message has text, a
        // merge that wrongly succeeds fails the comparison.
        std::string what;
        try {
            mergePartialFiles("CM", k.paths, order, out);
        } catch (const Exception& ex) {
            what = ex.what();
        }
        EXPECT_EQ(what, k.message);
    }
}

}  // namespace
