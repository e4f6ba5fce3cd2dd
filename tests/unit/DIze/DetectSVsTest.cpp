// The detection run: its derived settings (thresholds, seed length, types),
// loading of breakpoint files, and whole runs on small files for the empty
// file, the sample columns, the support threshold, the refused read-pair
// mode and the scratch files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "ClipFixtures.h"
#include "algo/DIze/DetectSVs.h"
#include "algo/DIze/junction/SvTypes.h"
#include "base/Exception.h"
#include "algo/DIze/junction/SvVcfWriter.h"
#include "base/Exception.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VcfSorter.h"

namespace {

// A breakpoint record line as the evidence stage writes it.
struct Bp {
    const char* contig;
    uint32_t pos;  // 1-based
    char side;
    // Read count and summed mapping quality: the loader compares tmapq / rct, so the usual 10 and
    // 600 mean an average of 60.
    uint32_t rct, tmapq;
    uint32_t span = 1;  // bases the record covers
    // The default lengths of 20 and 30 bases are enough for a record to be seeded with the minimum
    // match length of 30 that run() sets.
    std::string alt = std::string(20, 'A');
    std::string ref = std::string(30, 'C');
};

std::string line(const Bp& b) {
    // The buffer takes the part up to "ref=", including a REF column of span letters. snprintf
    // cuts longer text off, so span has to stay well below 4096; the two sequences are appended
    // afterwards and have no such limit.
    char head[4096];
    // A record reaches as far as its REF column: "*" one base.
    const std::string refColumn = b.span > 1 ? std::string(b.span, 'N') : "*";
    std::snprintf(head, sizeof head, "%s\t%u\t*\t%s\t*\t*\t*\tend=%u;rct=%u;type=%c;ref=", b.contig, b.pos,
                  refColumn.c_str(), b.pos + 1, b.rct, b.side);
    return head + b.ref + ";alt=" + b.alt + ";tmapq=" + std::to_string(b.tmapq) + ";rd=20\n";
}

struct Files {
    testutil::TempDir dir{"qv_detect_svs"};
    // Two default contigs, which the constructor then fills in. Their names and lengths must match
    // the ##contig lines that evidence() writes.
    std::vector<Contig> contigs{2};
    Files() {
        contigs[0].name = "chr1";
        contigs[0].length = 200000;
        contigs[1].name = "chr2";
        contigs[1].length = 100000;
    }
    // An indexed evidence file of the records.
    std::string evidence(const std::string& name, const std::vector<Bp>& records) {
        std::string text = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=200000>\n##contig=<ID=chr2,length=100000>\n"
                           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        for (const Bp& b : records) text += line(b);
        const std::string plain = dir.write(name + ".txt", text);
        const std::string out = dir.file(name + ".vcf.gz");
        // Sorts and compresses the plain file and leaves an index beside it. The plain text stays
        // in the directory, which is why the listings below show three files for one evidence
        // name.
        sortVcfFile("test", contigs, {plain}, out, dir.path(), nullptr, nullptr);
        return out;
    }
    // Whole contigs as 0-based, half-open ranges, while the records' positions are 1-based.
    std::vector<SvContigRange> regions() const { return {{"chr1", 0, 200000}, {"chr2", 0, 100000}}; }
};

std::string gunzip(const std::string& path) { return testutil::runOutput("gzip -dc '" + path + "'"); }

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

TEST(DetectSVs, AutomaticSupportThreshold) {
    // Steps with inclusive upper bounds: up to 100000 breakpoints ask for 3 reads, up to 1000000
    // for 5, up to 1500000 for 7, up to 1800000 for 10, and more for 12. Each bound is tested at
    // its value and one above.
    const struct {
        uint64_t n3;
        int t;
    } cases[] = {{0, 3},        {100000, 3},   {100001, 5},   {1000000, 5},  {1000001, 7},
                 {1500000, 7},  {1500001, 10}, {1800000, 10}, {1800001, 12}};
    for (const auto& c : cases) EXPECT_EQ(svAutoSupportThreshold(c.n3), c.t) << c.n3;
}

TEST(DetectSVs, SeedLength) {
    // Rounded up to a multiple of four and capped at 20: 13 gives 16, and 30 gives 20. The
    // read-pair clustering rounds down instead, so the two lengths must not be interchanged.
    const unsigned cases[][2] = {{30, 20}, {20, 20}, {13, 16}, {12, 12}, {10, 12}, {8, 8}, {0, 0}};
    for (const auto& c : cases) EXPECT_EQ(svKmerSize(c[0]), c[1]) << c[0];
}

TEST(DetectSVs, Seeding) {
    BaseBlockPool pool;
    // Being seeded and entering the map are separate results. The offset is the clip length less
    // half the seed, 20 - 10 = 10, or -1 for a record that cannot be seeded: clip or anchor under
    // 10 bases, or fewer than 30 together. Entering the map also needs rct strictly above the
    // support, so 3 against 3 is seeded but stays out.
    const struct {
        const char* name;
        size_t alt, ref;
        uint32_t rct;
        int support;
        int offset;
        bool inMap;
    } cases[] = {
        {"seeded, well supported", 20, 30, 4, 3, 10, true},
        {"seeded, support at the threshold", 20, 30, 3, 3, 10, false},
        {"alt 9", 9, 40, 10, 3, -1, false},
        {"ref 9", 40, 9, 10, 3, -1, false},
        {"alt 10, ref 10, short of minMatchLen", 10, 10, 10, 3, -1, false},
        {"alt 10, ref 20", 10, 20, 10, 3, 0, true},
        {"support -999", 12, 18, 0, -999, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two parts are runs of different letters, so a middle seed taken from the wrong
        // offset would hold another mix of A and G and fail the comparison below.
        PointMtStruct r = clipfix::clip(pool, 'L', 1000, std::string(c.alt, 'A') + "", std::string(c.ref, 'G'), c.rct);
        EXPECT_EQ(seedBreakpoint(r, 30, 20, c.support), c.inMap);
        EXPECT_EQ(r.seedOffset, c.offset);
        if (c.inMap) {
            EXPECT_EQ(r.seedMid, packedKmer(r.bases, r.seedOffset, 20));
        }
    }
}

TEST(DetectSVs, EffectiveSettings) {
    SVDetectParam p;
    SvEffectiveSettings s = svEffectiveSettings(p);
    EXPECT_EQ(s.maxSvSize, 2147483647u);
    // By default fusions are the one type looked for, with no practical size limit and a mean
    // mapping quality threshold of 6.
    EXPECT_EQ(s.types, unsigned(kSvFus));
    EXPECT_EQ(s.mapqThreshold, 6.0f);
    // Synthetic mode changes three defaults at once: a size limit of 1000000, deletions,
    // inversions and duplications in place of fusions, and a quality threshold of -1, which no
    // mean of non-negative values falls below.
    p.syn_mode = 1;
    s = svEffectiveSettings(p);
    EXPECT_EQ(s.maxSvSize, 1000000u);
    EXPECT_EQ(s.types, unsigned(kSvDel | kSvInv | kSvDup));
    EXPECT_EQ(s.mapqThreshold, -1.0f);
    p.MaxSVSize = 5000;
    // The _given flags mark a value as set by the user. With them set, 5000 and 20 win over the
    // defaults of synthetic mode.
    p.MaxSVSize_given = true;
    p.min_mapQ = 20;
    p.min_mapQ_given = true;
    p.sv_type = "ALL,-DUP";
    s = svEffectiveSettings(p);
    EXPECT_EQ(s.maxSvSize, 5000u);
    EXPECT_EQ(s.mapqThreshold, 20.0f);
    // "-DUP" takes duplications out of what "ALL" put in. The mask limits the comparison to the
    // low four bits, so further bits that "ALL" may set do not matter here.
    EXPECT_EQ(s.types & 15u, unsigned(kSvDel | kSvInv | kSvFus));
}

TEST(DetectSVs, LoadingWindowsAndMappingQuality) {
    Files f;
    std::vector<Bp> recs = {
        {"chr1", 999, 'L', 10, 600}, {"chr1", 1000, 'R', 10, 600}, {"chr1", 1001, 'L', 10, 600},
        // Reaches over three windows: taken once, where it starts.
        {"chr1", 1500, 'R', 10, 600, 2600},
        {"chr1", 3000, 'L', 10, 600},
        // tmapq / rct against 6.0: 6.0 dropped, 6.1 kept, rct 0 kept when
        // tmapq is positive, dropped when it is 0.
        {"chr2", 100, 'L', 10, 60}, {"chr2", 200, 'L', 10, 61}, {"chr2", 300, 'L', 0, 5}, {"chr2", 400, 'L', 0, 0},
    };
    const std::string path = f.evidence("bp", recs);
    {
        BaseBlockPool pool;
        ClipLists out;
        // The return value counts the records read, not those kept: 9 here, of which 5 on chr1 and
        // 2 on chr2 are stored and 2 fall to the quality threshold.
        EXPECT_EQ(loadBreakpoints(path, f.regions(), 0, 6.0f, pool, out), recs.size());
        std::vector<uint32_t> pos1, pos2;
        for (const PointMtStruct& r : out["chr1"]) pos1.push_back(r.pos);
        for (const PointMtStruct& r : out["chr2"]) pos2.push_back(r.pos);
        EXPECT_EQ(pos1, (std::vector<uint32_t>{999, 1000, 1001, 1500, 3000}));
        // The quality test is strict: 60 / 10 equals 6.0 and is dropped, 61 / 10 passes. A count
        // of 0 must not be divided by, so there the sign of tmapq decides.
        EXPECT_EQ(pos2, (std::vector<uint32_t>{200, 300}));
        const PointMtStruct& r = out["chr1"][3];
        EXPECT_EQ(r.side, 'R');
        // The end follows from the length of the REF column, 1500 + 2600. The INFO field of this
        // record says end=1501 and is not what is used.
        EXPECT_EQ(r.end, 1500u + 2600u);
        EXPECT_EQ(r.altSequence(), std::string(20, 'A'));
        EXPECT_EQ(r.refSequence(), std::string(30, 'C'));
        EXPECT_EQ(r.rd, 20u);
        EXPECT_TRUE(r.available);
        // -1 stands for "not set" until a later step assigns an index.
        EXPECT_EQ(r.pmuIndex, -1);
    }
    {
        // Synthetic mode keeps every record; a region takes the records that
        // start inside it; an empty region nothing.
        BaseBlockPool pool;
        ClipLists out;
        // The range 999 to 1600 is 0-based, so the record at 1-based 999 (0-based 998) lies just
        // before it and the ones at 1000, 1001 and 1500 are taken. With the four of chr2 that
        // makes 7, including the one whose tmapq is 0.
        const std::vector<SvContigRange> regions = {{"chr1", 999, 1600}, {"chr2", 500, 500}, {"chr2", 0, 450}};
        EXPECT_EQ(loadBreakpoints(path, regions, 1, -1.0f, pool, out), 7u);
        EXPECT_EQ(out["chr1"].size(), 3u);
        EXPECT_EQ(out["chr2"].size(), 4u);
    }
}

TEST(DetectSVs, DamagedRecordsAreRefused) {
    // Each row spoils a single INFO key: three leave one out, one has a letter before the number,
    // one is empty, and one holds a number too large for 32 bits.
    const struct {
        const char* info;
        const char* key;
    } cases[] = {
        {"end=101;rct=3;ref=ACGT;alt=ACGT;tmapq=60;rd=9", "type"},
        {"end=101;rct=3;type=L;alt=ACGT;tmapq=60;rd=9", "ref"},
        {"end=101;rct=3;type=L;ref=ACGT;tmapq=60;rd=9", "alt"},
        {"end=101;rct=x3;type=L;ref=ACGT;alt=ACGT;tmapq=60;rd=9", "rct"},
        {"end=101;rct=3;type=L;ref=ACGT;alt=ACGT;tmapq=;rd=9", "tmapq"},
        {"end=101;rct=3;type=L;ref=ACGT;alt=ACGT;tmapq=60;rd=99999999999", "rd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info);
        Files f;
        // Written by hand because line() can only produce well-formed records.
        const std::string plain =
            f.dir.write("bad.txt", std::string("##fileformat=VCFv4.2\n##contig=<ID=chr1,length=200000>\n"
                                               "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                               "chr1\t100\t*\t*\t*\t*\t*\t") +
                                       c.info + "\n");
        const std::string path = f.dir.file("bad.vcf.gz");
        sortVcfFile("test", f.contigs, {plain}, path, f.dir.path(), nullptr, nullptr);
        BaseBlockPool pool;
        ClipLists out;
        try {
            // Synthetic mode with a threshold of -1, so the record cannot be dropped for its
            // mapping quality before its damage is noticed.
            loadBreakpoints(path, f.regions(), 1, -1.0f, pool, out);
            FAIL() << "no error";
        } catch (const RuntimeError& e) {
            // The message has to name the file, the 1-based position and the key, so that a user
            // can find the bad line.
            EXPECT_EQ(std::string(e.what()),
                      path + ": breakpoint record at chr1:100 has no valid INFO " + c.key);
        }
    }
}

struct RunSettings {
    // An empty name means a run without a normal sample, which also removes its output column.
    std::string normal = "NORMAL";
    // -1000 and below ask for the automatic threshold; from -999 up the number is used as it
    // stands.
    int minReadSupport = -1000;
    int pairendMode = 0;
    int synMode = 0;
    const char* command = nullptr;
};

// A whole run over the evidence file; standard error is returned.
std::string run(Files& f, const std::string& evidence, const std::string& output, const RunSettings& s) {
    SVDetectParam p;
    p.minMatchLen = 30;
    p.MinSVSize = 50;
    p.gaptolinit = 10;
    // This default goes in as it is; the run itself replaces it by the threshold that fits the
    // number of breakpoints.
    p.min_read_support = s.minReadSupport;
    p.pairend_mode = s.pairendMode;
    p.syn_mode = s.synMode;
    // The normal sample comes first here, although the output columns put the tumour first.
    const std::string samples[2] = {s.normal, "TUMOR"};
    std::vector<BAMHandle*> none;
    // A cache over no files: the run finds no reads, so the calls rest on the evidence file alone.
    ReadCache reads(none);
    DIze::OncoSVAlgoParam block;
    // The run is given this file as its temporary base and is expected to delete it; the listing
    // for the empty evidence file checks that.
    const std::string tempBase = f.dir.write("base.tmp", "");
    testing::internal::CaptureStderr();
    try {
        // The same evidence file is passed for both evidence arguments.
        DetectSVs("SVDetect", nullptr, evidence, evidence, output, p, samples, s.command, "ref.fa", tempBase, {},
                  f.regions(), true, nullptr, reads, 0, block, f.dir.path());
    } catch (...) {
        // The capture has to be ended before the exception leaves: GoogleTest allows one stderr
        // capture at a time, and the next run() in the process would abort on starting a second.
        testing::internal::GetCapturedStderr();
        throw;
    }
    return testing::internal::GetCapturedStderr();
}

TEST(DetectSVs, EmptyEvidenceGivesTheHeaderAlone) {
    Files f;
    const std::string evidence = f.evidence("empty", {});
    const std::string out = f.dir.file("out.vcf.gz");
    const std::string err = run(f, evidence, out, RunSettings());
    // No evidence is not an error: the output is still a complete file with its header, compressed
    // and indexed.
    EXPECT_EQ(gunzip(out), svVcfHeaderText(0, "TUMOR", "NORMAL"));
    EXPECT_NE(err.find("SV detections with FUS \n"), std::string::npos) << err;
    EXPECT_NE(err.find("With default min_read_support (3), there are 0 breaking points\n"), std::string::npos);
    // The automatic choice for 0 breakpoints is 3. The leading carriage return is part of the
    // text, as the line overwrites itself on a terminal.
    EXPECT_NE(err.find("\rmin_read_support = 3 "), std::string::npos) << err;
    EXPECT_NE(err.find("Read 0 records\n"), std::string::npos);
    EXPECT_EQ(err.find("Realigning"), std::string::npos);
    // The side file and the temporary base are gone; no realignment files.
    EXPECT_EQ(testutil::listDir(f.dir.path()),
              (std::vector<std::string>{"empty.txt", "empty.vcf.gz", "empty.vcf.gz.tbi", "out.vcf.gz",
                                        "out.vcf.gz.tbi"}));
}

TEST(DetectSVs, SampleColumnsAndSupportThreshold) {
    // -1000 and -1001 both turn into the automatic 3, whereas -999 and 7 are reported unchanged,
    // which fixes the border between a request for the automatic value and a real setting.
    const struct {
        const char* normal;
        int support;
        const char* shown;
    } cases[] = {{"NORMAL", -1000, "= 3 "}, {"NORMAL", -999, "= -999 "}, {"", -1001, "= 3 "}, {"", 7, "= 7 "}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.normal) + " " + std::to_string(c.support));
        Files f;
        const std::string evidence = f.evidence("bp", {{"chr1", 5000, 'L', 10, 600}, {"chr1", 9000, 'R', 10, 600}});
        const std::string out = f.dir.file("out.vcf.gz");
        RunSettings s;
        s.normal = c.normal;
        s.minReadSupport = c.support;
        const std::string err = run(f, evidence, out, s);
        EXPECT_NE(err.find(std::string("\rmin_read_support ") + c.shown), std::string::npos) << err;
        const std::vector<std::string> lines = testutil::lines(gunzip(out));
        ASSERT_FALSE(lines.empty());
        // These two clips give no call, so the column line is the last one in the file. It ends at
        // TUMOR when the normal name is empty.
        EXPECT_EQ(lines.back(), std::string("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR") +
                                    (*c.normal ? "\tNORMAL" : ""));
    }
}

TEST(DetectSVs, ReadPairModeRunsTheThirdStage) {
    // Without reads the clustering finds no support: the opposite-side pair
    // of clips is left to the later passes and nothing is written, in either
    // mode that counts read pairs.
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        Files f;
        const std::string evidence = f.evidence("bp", {{"chr1", 5000, 'L', 10, 600}, {"chr1", 9000, 'R', 10, 600}});
        const std::string out = f.dir.file("out.vcf.gz");
        RunSettings s;
        s.pairendMode = mode;
        const std::string err = run(f, evidence, out, s);
        // Only the fixed parts of the progress texts are looked for, since times and memory
        // figures differ from run to run.
        for (const char* text : {"Cluster pairs\n", "Elapsed time before clustering ", "Set seed 32 takes ",
                                 "Before ClusterPairs2: Current mem: ", "DIze 3rd stage: progress 100%",
                                 "Elapsed time during clustering "})
            EXPECT_NE(err.find(text), std::string::npos) << text << "\n" << err;
        EXPECT_EQ(gunzip(out), svVcfHeaderText(0, "TUMOR", "NORMAL"));
        // The unsorted scratch output must be gone once the sorted file is written.
        for (const std::string& name : testutil::listDir(f.dir.path()))
            EXPECT_EQ(name.find(".unsorted"), std::string::npos) << name;
    }
}

TEST(DetectSVs, AFailingAlignerFailsTheRun) {
    Files f;
    // A deletion's two clips with no mapping quality: they become
    // realignment candidates, so the aligner runs.
    const std::string alt1 = "TTGACCGTAGGCATCAGGTACCGATTGCAA", ref1 = "GATCCTAGGACTTCAGGCTATTGCCAGTAC";
    // The records are mirror images: the clip of one is the anchor of the other, as the two ends
    // of one deletion give. Their tmapq of 0 would fail the default threshold of 6.
    const std::string evidence = f.evidence("bp", {{"chr1", 5000, 'R', 10, 0, 1, alt1, ref1},
                                                    {"chr1", 9000, 'L', 10, 0, 1, ref1, alt1}});
    const std::string out = f.dir.file("out.vcf.gz");
    RunSettings s;
    // Needed to get the records past loading: synthetic mode's threshold of -1 keeps them despite
    // their quality of 0.
    s.synMode = 1;
    // The shell leaves at "exit 3", and the semicolon keeps text appended behind it from becoming
    // an argument of exit.
    s.command = "exit 3;";
    try {
        run(f, evidence, out, s);
        // ADD_FAILURE records the failure but goes on, so the check on the output file below still
        // runs; FAIL would return from the test here.
        ADD_FAILURE() << "the run went on without its realigned records";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("The realignment command exit 3; failed: exit status 3"),
                  std::string::npos)
            << e.what();
    }
    // A failed run must leave no output file that could be taken for a finished result.
    EXPECT_FALSE(exists(out));
}

}  // namespace
