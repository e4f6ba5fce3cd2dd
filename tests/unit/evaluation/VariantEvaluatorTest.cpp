// The algo: its options and their errors, track naming, and whole runs over
// small indexed VCFs shard by shard, judged from the report text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../support/TestUtil.h"
#include "EvalTestUtil.h"
#include "algo/evaluation/VariantEvaluator.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/vcf/VCFIndexing.h"

namespace {

// The contigs have to suit ref.fa, since the evaluator refuses an eval or comp file whose contigs
// do not. One sample is declared, so a data line under this header has ten tab-separated fields.
const char* kHeader =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n##contig=<ID=chr2,length=15000>\n"
    "##contig=<ID=chr3,length=13502>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

// Holds what a run needs: a folder, a reference and a context. ctx keeps the address of ref, so
// the Fixture has to outlive the algos built from it; the tests declare it first for that reason.
struct Fixture {
    testutil::TempDir dir{"evaltest"};
    FAHandle ref{QV_TESTDATA_DIR "/ref.fa"};
    AlgoContext ctx;
    Fixture() { ctx.reference = &ref; }

    // An indexed bgzipped VCF of the data lines (CHROM to the first sample).
    std::string vcf(const std::string& name, const std::vector<std::string>& lines) {
        std::string text = kHeader;
        // Lines are written in the order given and nothing sorts them, so a caller lists them by
        // contig and position, as the index needs. An empty list leaves a VCF of the header alone,
        // which serves as a track without records.
        for (const auto& l : lines) text += l + "\n";
        const std::string plain = dir.write(name + ".vcf", text);
        const std::string gz = dir.file(name + ".vcf.gz");
        indexVcfFile("test", nullptr, plain.c_str(), gz.c_str());
        return gz;
    }

    // Constructs the algo from a command line without its program name. args is taken by value
    // because argv needs writable characters and the name is put in front.
    std::unique_ptr<VariantEvaluator> build(std::vector<std::string> args) {
        args.insert(args.begin(), "VariantEvaluator");
        std::vector<char*> argv;
        // These pointers lead into the strings of args, so the insert above has to come first: it
        // moves the strings. They are valid only until build() returns.
        for (std::string& s : args) argv.push_back(&s[0]);
        // The closing null is not part of the count: {"--eval", e, "out"} gives an argument count
        // of 4 and an argv of 5 entries.
        argv.push_back(nullptr);
        return std::make_unique<VariantEvaluator>(ctx, int(args.size()), argv.data());
    }

    // Returns the message of a failed construction, or an empty string when it succeeds. Only the
    // constructor is tried here; what init() refuses needs a test of its own.
    std::string error(std::vector<std::string> args) {
        try {
            build(args);
        } catch (const Exception& e) {
            return e.what();
        }
        return "";
    }

    // A zero-based, half-open stretch of one contig: {"chr1", 0, 99} holds the VCF positions 1 to
    // 99, and position 100 is the first of a span beginning at 99.
    struct Span {
        const char* contig;
        Locus begin, end;
    };
    // Runs the algo over the spans, one engine, merged in order; the report.
    std::string run(std::vector<std::string> args, const std::vector<Span>& spans) {
        // Runs of one Fixture share this path. The report is returned as text, so an earlier
        // result can still be compared after a later run.
        const std::string out = dir.file("report.txt");
        args.push_back(out);
        auto algo = build(args);
        // init() comes before any engine is made; it is also where a missing comparison track and
        // an output that cannot be opened are refused.
        algo->init();
        // The shard is set in a copy of the context, so ctx stays as it was for the next run.
        AlgoContext ectx = ctx;
        std::unique_ptr<Algo::Engine> engine(algo->createEngine(ectx));
        for (const Span& s : spans) {
            ectx.shard.contig = s.contig;
            ectx.shard.begin = s.begin;
            ectx.shard.end = s.end;
            // The one engine goes through init, exec and done for each span, and its result is
            // merged under that span's shard before the next begins. Counts left over from an
            // earlier span would show up as a difference between a cut run and a whole one.
            engine->init();
            engine->exec(s.begin, s.end);
            algo->merge(ectx.shard, engine->done());
        }
        engine.reset();
        algo->done();
        // The report is read only after the commit, which has to succeed for the test to pass.
        EXPECT_TRUE(commitRunOutputs());
        return testutil::readFile(out);
    }
    // Covers chr1 alone, so records on other contigs do not enter the report; a test that needs
    // them calls run() with its own spans.
    std::string runWhole(std::vector<std::string> args) { return run(args, {{"chr1", 0, 20000}}); }
};

// Rows of one module's table: each row's fields by column name.
std::vector<std::map<std::string, std::string>> table(const std::string& report, const std::string& module) {
    std::vector<std::map<std::string, std::string>> rows;
    std::vector<std::string> header;
    for (const std::string& line : testutil::lines(report)) {
        // Splits at each tab and keeps empty fields. Even an empty line yields one empty field, so
        // f[0] below always exists.
        std::vector<std::string> f;
        size_t start = 0;
        for (;;) {
            size_t tab = line.find('\t', start);
            f.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (f[0] != module) continue;
        // The first line that starts with the module's name holds the column names and is not
        // returned. A table with a header and no rows therefore gives the same empty result as a
        // table that is absent.
        if (header.empty()) {
            header = f;
            continue;
        }
        std::map<std::string, std::string> row;
        // Stops at the shorter of the two lines, so a short row lacks its last columns instead of
        // shifting them.
        for (size_t i = 0; i < f.size() && i < header.size(); ++i) row[header[i]] = f[i];
        rows.push_back(row);
    }
    return rows;
}

// The value of column in the row of the stratum comp/eval/novelty.
std::string cell(const std::string& report, const std::string& module, const std::string& comp, const std::string& eval,
                 const std::string& novelty, const std::string& column) {
    for (auto& row : table(report, module))
        if (row["CompRod"] == comp && row["EvalRod"] == eval && row["Novelty"] == novelty) return row[column];
    return "<none>";
}

// --------------------------------------------------------------- options

TEST(VariantEvaluatorOptions, Errors) {
    Fixture f;
    const std::string e = f.vcf("e", {"chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1"});
    // A well-formed VCF whose only contig, chrX, is not among those of the other test files, so
    // the contig check is what refuses it.
    const std::string foreign = f.dir.write("foreign.vcf", std::string(
        "##fileformat=VCFv4.2\n##contig=<ID=chrX,length=100>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
        "chrX\t10\t.\tA\tG\t50\tPASS\t.\n"));
    const std::string foreignGz = f.dir.file("foreign.vcf.gz");
    indexVcfFile("test", nullptr, foreign.c_str(), foreignGz.c_str());
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Messages are compared whole, so each command line carries a single fault. The path in the
    // contig messages shows which file was refused.
    const std::vector<Case> cases = {
        {{"--eval", e, "--bogus", "x", "out"}, "VariantEvaluator: unknown option"},
        {{"--eval", e}, "VariantEvaluator: missing output file"},
        {{"--eval", e, "a", "b"}, "VariantEvaluator: extra argument after output"},
        {{"--comp", e, "out"}, "VariantEvaluator: no evaluation track"},
        {{"--eval", foreignGz, "out"}, "VariantEvaluator: Contigs in vcf " + foreignGz + " are not compatible with reference"},
        {{"--eval", e, "--comp", foreignGz, "out"},
         "VariantEvaluator: Contigs in vcf " + foreignGz + " are not compatible with reference"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(f.error(c.args), c.message);
    }
    // dbSNP is checked leniently; --known names a track and is never opened.
    EXPECT_EQ(f.error({"--eval", e, "--dbsnp", foreignGz, "--known", "dbsnp", "out"}), "");
    // The default context replaces the one that g's constructor gave a reference. f is still
    // alive, so the file e exists and the missing reference is the only fault.
    AlgoContext noRef;
    Fixture g;
    g.ctx = noRef;
    EXPECT_EQ(g.error({"--eval", e, "out"}), "Error: VariantEvaluator: Missing reference");
}

TEST(VariantEvaluatorOptions, TrackNames) {
    Fixture f;
    // Files without records are enough, as this test looks at names and paths and runs nothing.
    const std::string a = f.vcf("a", {});
    const std::string b = f.vcf("b", {});
    const std::string c = f.vcf("c", {});
    struct Case {
        std::vector<std::string> args;
        // Names and files are parallel lists: entry i of one belongs to entry i of the other.
        // known holds indexes into compNames, not names.
        std::vector<std::string> evalNames, evalFiles, compNames, compFiles;
        std::set<int32_t> known;
    };
    // Tracks come out sorted by name, and a repeated name keeps its last file. In the last case b2
    // is given before a1, yet the lists are {a1, b2} and {a, b}. In the case before it, z sorts
    // after dbsnp, so --known z gives index 1. The --dbsnp track is called dbsnp even while the
    // name z is pending.
    const std::vector<Case> cases = {
        // The pending name stays for every later file.
        {{"--name", "X", "--eval", a, "--eval", b, "out"}, {"X"}, {b}, {}, {}, {}},
        {{"--name", "X", "--eval", a, "--comp", b, "out"}, {"X"}, {a}, {"X"}, {b}, {}},
        {{"--eval", a, "--eval", b, "out"}, {"eval"}, {b}, {}, {}, {}},
        {{"--eval", a, "--comp", b, "--comp", c, "out"}, {"eval"}, {a}, {"comp"}, {c}, {}},
        {{"--eval", a, "--name", "z", "--comp", b, "-d", c, "--known", "z", "out"},
         {"eval"}, {a}, {"dbsnp", "z"}, {c, b}, {1}},
        {{"--name", "b2", "--eval", b, "--name", "a1", "--eval", a, "--dbsnp", c, "-k", "dbsnp", "out"},
         {"a1", "b2"}, {a, b}, {"dbsnp"}, {c}, {0}},
    };
    for (const Case& k : cases) {
        auto algo = f.build(k.args);
        EXPECT_EQ(algo->evalNames, k.evalNames);
        EXPECT_EQ(algo->evalFiles, k.evalFiles);
        EXPECT_EQ(algo->compNames, k.compNames);
        EXPECT_EQ(algo->compFiles, k.compFiles);
        EXPECT_EQ(algo->knownComps, k.known);
        EXPECT_EQ(algo->outputPath, "out");
    }
    // A --known naming no track would make every call "novel": refused.
    EXPECT_EQ(f.error({"--eval", a, "--comp", b, "--known", "nothing", "out"}),
              "VariantEvaluator: --known nothing names no --comp or --dbsnp track");
}

// ------------------------------------------------------------------ runs

TEST(VariantEvaluatorRun, NoCompTrackIsRefusedBeforeAnyOutput) {
    Fixture f;
    const std::string e = f.vcf("e", {"chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1"});
    // Every table is stratified by comparison track: without one all eight
    // would be empty.
    const std::string out = f.dir.file("nocomp.txt");
    // The constructor accepts this command line; the refusal comes from init().
    auto algo = f.build({"--eval", e, out});
    try {
        algo->init();
        FAIL() << "init accepted a run without a comparison track";
    } catch (const InvalidArgument& ex) {
        EXPECT_STREQ(ex.what(), "VariantEvaluator: no comparison track (--comp or --dbsnp)");
    }
    // The algo is destroyed before the check, so a file made by its cleanup would be noticed too.
    algo.reset();
    EXPECT_NE(access(out.c_str(), F_OK), 0);
}

TEST(VariantEvaluatorRun, ReportLayoutWithAnEmptyCompTrack) {
    Fixture f;
    const std::string e = f.vcf("e", {"chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1"});
    const std::string k = f.vcf("k", {});
    const std::string report = f.runWhole({"--eval", e, "--comp", k});
    const auto lines = testutil::lines(report);
    // The 8 is the number of tables, one for each module.
    EXPECT_EQ(lines[0], "#:GATKReport.v1.1:8");
    // The prefix of 13 characters ends at the first digit of the column count. The formats checked
    // next name eleven columns: five texts that identify the row and six values.
    EXPECT_EQ(lines[1].substr(0, 13), "#:GATKTable:1");
    EXPECT_NE(lines[1].find(":%s:%s:%s:%s:%s:%d:%d:%d:%.2f:%d:%.2f:;"), std::string::npos);
    EXPECT_EQ(lines[2], "#:GATKTable:CompOverlap:The overlap between eval and comp sites");
    // The one call is novel: no comp record matches it.
    EXPECT_EQ(cell(report, "CompOverlap", "comp", "eval", "all", "nEvalVariants"), "1");
    EXPECT_EQ(cell(report, "CompOverlap", "comp", "eval", "all", "nVariantsAtComp"), "0");
    // Every table ends with an empty line, the last one included.
    EXPECT_EQ(report.substr(report.size() - 2), "\n\n");
}

TEST(VariantEvaluatorRun, NoveltyAndTypeClash) {
    Fixture f;
    const std::string e = f.vcf("e", {
        "chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1",   // same alleles in comp
        "chr1\t200\t.\tA\tG\t50\tPASS\t.\tGT\t1/1",   // comp holds an indel here
        "chr1\t300\t.\tC\tT\t50\tPASS\t.\tGT\t0/1",   // novel
    });
    const std::string k = f.vcf("k", {
        "chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1",
        "chr1\t200\t.\tA\tAT\t50\tPASS\t.\tGT\t0/1",
        "chr1\t400\t.\tG\tA\t50\tPASS\t.\tGT\t0/1",   // comp only
    });
    // Without --known nothing is known.
    std::string report = f.runWhole({"--eval", e, "--comp", k});
    EXPECT_EQ(cell(report, "CompOverlap", "comp", "eval", "all", "nEvalVariants"), "3");
    // Only position 100 counts. At 200 the comp track does have a record, but an indel does not
    // match a SNP.
    EXPECT_EQ(cell(report, "CompOverlap", "comp", "eval", "all", "nVariantsAtComp"), "1");
    EXPECT_EQ(cell(report, "CompOverlap", "comp", "eval", "novel", "nEvalVariants"), "3");
    EXPECT_EQ(cell(report, "CompOverlap", "comp", "eval", "known", "nEvalVariants"), "<none>");
    // Comp-only records count for the comp side: the indel at 200 under the
    // strata of the SNP there, the SNP at 400 on its own.
    EXPECT_EQ(cell(report, "ValidationReport", "comp", "eval", "all", "nComp"), "3");
    // The two are the indel at 200 and the SNP at 400, neither of them matched by an eval record.
    // The third comp record, at 100, is matched.
    EXPECT_EQ(cell(report, "ValidationReport", "comp", "eval", "all", "CompPolyEvalNoCall"), "2");
    // A>G at 100 and G>A at 400 are transitions; the indel at 200 is neither a transition nor a
    // transversion.
    EXPECT_EQ(cell(report, "TiTvVariantEvaluator", "comp", "eval", "all", "nTiInComp"), "2");
    report = f.runWhole({"--eval", e, "--comp", k, "--known", "comp"});
    EXPECT_EQ(cell(report, "CompOverlap", "comp", "eval", "known", "nEvalVariants"), "1");
    // The calls at 200 and 300 are novel: the first has only an unmatched indel beside it, the
    // second nothing. With the known call at 100 they make up the three.
    EXPECT_EQ(cell(report, "CompOverlap", "comp", "eval", "novel", "nEvalVariants"), "2");
    // The eval side has no indel, and the comp indel at 200 adds no rows to this table.
    EXPECT_EQ(table(report, "IndelLengthHistogram").size(), 0u);
}

TEST(VariantEvaluatorRun, ComparisonPerCompTrack) {
    Fixture f;
    const std::string e = f.vcf("e", {"chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1"});
    const std::string k = f.vcf("k", {
        "chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1",
        "chr1\t100\t.\tA\tAT\t50\tPASS\t.\tGT\t1/1",  // unmatched: counted under the SNP's strata
    });
    const std::string d = f.vcf("d", {"chr1\t300\t.\tC\tT\t50\tPASS\t.\tGT\t0/1"});
    const std::string report = f.runWhole({"--eval", e, "--comp", k, "--dbsnp", d, "--known", "comp"});
    // Matched in comp, absent from dbsnp: counted under both, with an empty
    // comp part under dbsnp.
    EXPECT_EQ(cell(report, "CompOverlap", "comp", "eval", "known", "nConcordant"), "1");
    // Novelty is judged for each comparison track: the call that is known under comp is novel
    // under dbsnp.
    EXPECT_EQ(cell(report, "CompOverlap", "dbsnp", "eval", "novel", "nEvalVariants"), "1");
    EXPECT_EQ(cell(report, "CompOverlap", "dbsnp", "eval", "novel", "nVariantsAtComp"), "0");
    // The comp-only indel takes the novelty of the eval record at its position.
    EXPECT_EQ(cell(report, "ValidationReport", "comp", "eval", "known", "nComp"), "2");
    // Of the two comp records at 100 the SNP is matched and the indel is not, so nComp is 2 and
    // this count is 1.
    EXPECT_EQ(cell(report, "ValidationReport", "comp", "eval", "known", "CompPolyEvalNoCall"), "1");
    EXPECT_EQ(cell(report, "ValidationReport", "comp", "eval", "novel", "nComp"), "<none>");
    // The dbsnp record at 300 has no eval record anywhere near: novel.
    EXPECT_EQ(cell(report, "ValidationReport", "dbsnp", "eval", "novel", "nComp"), "1");
}

TEST(VariantEvaluatorRun, TwoEvalRecordsAtOnePosition) {
    Fixture f;
    // The genotypes tell the two records apart in the counts: 0/1 makes the first polymorphic and
    // 0/0 makes the second monomorphic. The comp genotype is 0/1, so the comp side is polymorphic
    // for both.
    const std::string e = f.vcf("e", {
        "chr1\t100\t.\tA\tT\t50\tPASS\t.\tGT\t0/1",
        "chr1\t100\t.\tA\tC\t50\tPASS\t.\tGT\t0/0",
    });
    const std::string k = f.vcf("k", {"chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1"});
    const std::string report = f.runWhole({"--eval", e, "--comp", k});
    // Both carry the comp record (compatible, not the same alleles) ...
    EXPECT_EQ(cell(report, "CompOverlap", "comp", "eval", "all", "nVariantsAtComp"), "2");
    // The alternate alleles are T and C against G in comp, so the records overlap without
    // agreeing.
    EXPECT_EQ(cell(report, "CompOverlap", "comp", "eval", "all", "nConcordant"), "0");
    // ... and the comp record is matched, so it is not counted on its own;
    // each eval record counts it once with its own status.
    EXPECT_EQ(cell(report, "ValidationReport", "comp", "eval", "all", "nComp"), "2");
    EXPECT_EQ(cell(report, "ValidationReport", "comp", "eval", "all", "CompPolyEvalPoly"), "1");
    EXPECT_EQ(cell(report, "ValidationReport", "comp", "eval", "all", "CompPolyEvalMono"), "1");
}

TEST(VariantEvaluatorRun, RecordsWithNoAlleleAreNoSites) {
    // ALT "." (an all-sites VCF) and a gVCF block of the any-other allele
    // alone call nothing: no table counts them, on the eval side or the
    // comp side, and the report is that of the VCF of the same calls. A
    // block at a missed comp variant leaves it missed. A hom-ref call at a
    // real ALT is a site as before.
    Fixture f;
    const std::vector<std::string> evalCalls = {
        "chr1\t100\t.\tC\tA\t50\tPASS\t.\tGT\t0/0",
        "chr1\t300\t.\tA\tG,<NON_REF>\t50\tPASS\t.\tGT\t0/1",
    };
    // The calls of evalCalls with four records added that call no allele. The one at 400 lies on a
    // comp variant and must not turn it from missed into called.
    const std::vector<std::string> evalWithBlocks = {
        "chr1\t100\t.\tC\tA\t50\tPASS\t.\tGT\t0/0",
        "chr1\t200\t.\tA\t.\t50\tPASS\t.\tGT\t0/0",
        "chr1\t250\t.\tG\t<NON_REF>\t50\tPASS\t.\tGT\t0/0",
        "chr1\t260\t.\tG\t<*>\t50\tPASS\t.\tGT\t0/0",
        "chr1\t300\t.\tA\tG,<NON_REF>\t50\tPASS\t.\tGT\t0/1",
        "chr1\t400\t.\tT\t<NON_REF>\t50\tPASS\t.\tGT\t0/0",
    };
    const std::vector<std::string> compCalls = {
        "chr1\t100\t.\tC\tA\t50\tPASS\t.\tGT\t0/1",
        "chr1\t300\t.\tA\tG\t50\tPASS\t.\tGT\t0/1",
        "chr1\t400\t.\tT\tC\t50\tPASS\t.\tGT\t0/1",
    };
    const std::vector<std::string> compWithBlocks = {
        "chr1\t100\t.\tC\tA\t50\tPASS\t.\tGT\t0/1",
        "chr1\t200\t.\tA\t.\t50\tPASS\t.\tGT\t0/0",
        "chr1\t250\t.\tG\t<NON_REF>\t50\tPASS\t.\tGT\t0/0",
        "chr1\t300\t.\tA\tG\t50\tPASS\t.\tGT\t0/1",
        "chr1\t400\t.\tT\tC\t50\tPASS\t.\tGT\t0/1",
    };
    const std::string e = f.vcf("e", evalCalls), eb = f.vcf("eb", evalWithBlocks);
    const std::string k = f.vcf("k", compCalls), kb = f.vcf("kb", compWithBlocks);
    const std::string plain = f.runWhole({"--eval", e, "--comp", k});
    // Each key is module/column, with its value over all records. Positions 100 and 300 are the
    // called loci, one hom-ref and one het. The three comp records are monomorphic in eval at 100,
    // polymorphic at 300 and not called at 400. These figures come first because the forms below
    // are only compared with this report.
    const std::pair<const char*, const char*> columns[] = {
        {"CountVariants/nCalledLoci", "2"}, {"CountVariants/nRefLoci", "0"},  {"CountVariants/nVariantLoci", "2"},
        {"CountVariants/nSNPs", "2"},       {"CountVariants/nHomRef", "1"},   {"CountVariants/nHets", "1"},
        {"CompOverlap/nEvalVariants", "2"}, {"CompOverlap/nConcordant", "2"}, {"ValidationReport/nComp", "3"},
        {"ValidationReport/CompPolyEvalMono", "1"}, {"ValidationReport/CompPolyEvalNoCall", "1"},
    };
    for (const auto& [where, want] : columns) {
        const std::string w = where;
        const size_t slash = w.find('/');
        EXPECT_EQ(cell(plain, w.substr(0, slash), "comp", "eval", "all", w.substr(slash + 1)), want) << where;
    }
    const struct {
        const char* form;
        std::string eval, comp;
    } forms[] = {{"eval blocks", eb, k}, {"comp blocks", e, kb}, {"both", eb, kb}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.form);
        // The whole text is compared, so a count added to any table fails. The files differ while
        // the default track names stay the same, so the report cannot depend on the paths.
        EXPECT_EQ(f.runWhole({"--eval", form.eval, "--comp", form.comp}), plain);
    }
}

TEST(VariantEvaluatorRun, ShardsCountRecordsByTheirPosition) {
    Fixture f;
    // With the anchor base the REF is 21 bases long, so the deletion at 95 reaches position 115.
    const std::string longRef(20, 'A');  // a deletion of 20 bases
    const std::string e = f.vcf("e", {
        "chr1\t95\t.\tA" + longRef + "\tA\t50\tPASS\t.\tGT\t0/1",  // spans the cut at 100
        "chr1\t100\t.\tA\tG\t50\tPASS\t.\tGT\t0/1",
        "chr1\t101\t.\tA\tG\t50\tPASS\t.\tGT\t0/1",
        "chr2\t5\t.\tC\tT\t50\tPASS\t.\tGT\t1/1",
    });
    const std::string k = f.vcf("k", {"chr1\t95\t.\tA" + longRef + "\tA\t50\tPASS\t.\tGT\t0/1"});
    const std::vector<std::string> args = {"--eval", e, "--comp", k};
    const std::string whole = f.run(args, {{"chr1", 0, 20000}, {"chr2", 0, 15000}});
    // The cuts put position 95 in the first span, 100 alone in the second and 101 in the third.
    // The deletion reaches into all three but must be counted once, where it starts.
    const std::string cut = f.run(args, {{"chr1", 0, 99}, {"chr1", 99, 100}, {"chr1", 100, 20000}, {"chr2", 0, 15000}});
    EXPECT_EQ(cut, whole);
    EXPECT_EQ(cell(whole, "CountVariants", "comp", "eval", "all", "nCalledLoci"), "4");
    // The sum of the span lengths, 20000 and 15000; chr3 is not run and adds nothing.
    EXPECT_EQ(cell(whole, "CountVariants", "comp", "eval", "all", "nProcessedLoci"), "35000");
    EXPECT_EQ(cell(whole, "CompOverlap", "comp", "eval", "all", "nConcordant"), "1");
}

TEST(VariantEvaluatorRun, StrataOrderAndHistogramRows) {
    Fixture f;
    const std::string e = f.vcf("e", {"chr1\t100\t.\tA\tAT\t50\tPASS\t.\tGT\t0/1"});
    // One file serves as all three tracks, so the call matches in both comparisons and only
    // --known separates them. --dbsnp is given before --comp to show that the rows do not follow
    // the command line.
    const std::string report = f.runWhole({"--eval", e, "--dbsnp", e, "--comp", e, "--known", "dbsnp"});
    const auto rows = table(report, "CompOverlap");
    ASSERT_EQ(rows.size(), 4u);
    std::vector<std::string> got;
    for (auto row : rows) got.push_back(row["CompRod"] + "/" + row["Novelty"]);
    // The call also matches in comp, yet it is novel there, because only dbsnp was named as known.
    EXPECT_EQ(got, (std::vector<std::string>{"comp/all", "comp/novel", "dbsnp/all", "dbsnp/known"}));
    EXPECT_EQ(table(report, "IndelLengthHistogram").size(), 80u);
    // The table line gives 7 columns and 80 rows, then one format for each column.
    EXPECT_NE(report.find("#:GATKTable:7:80:%s:%s:%s:%s:%s:%d:%.2f:;\n"), std::string::npos);
}

TEST(VariantEvaluatorRun, UnwritableOutput) {
    Fixture f;
    const std::string e = f.vcf("e", {});
    const std::string out = f.dir.file("no/such/dir/report.txt");
    // A comparison track is given so that the missing folder is the only fault init() can meet.
    auto algo = f.build({"--eval", e, "--comp", e, out});
    try {
        algo->init();
        FAIL() << "init accepted an output in a missing folder";
    } catch (const InvalidArgument& ex) {
        // The end of the message is the system's text for a path that does not exist.
        EXPECT_EQ(std::string(ex.what()),
                  "VariantEvaluator: failed to open output file " + out + ": No such file or directory");
    }
}

}  // namespace
