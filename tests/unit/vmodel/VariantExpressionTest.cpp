/*
 * Checks the values and errors of VariantExpression against known ones, from two forms of a
 * record: the VCF text of an event, and the VariantContext built from it by VariantGetter or
 * fillVariantContext. A list of texts is compiled once against a header; evaluate then fills one
 * double per text, NaN where a value is missing. A shared fixture supplies header and records, and
 * several tests put their own records under its header lines. Others cover the order of compile
 * errors, the nesting limit, refused field values and one compiled list used by several threads.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "algo/vmodel/ExpressionCode.h"
#include "algo/vmodel/VariantExpression.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "readdata/vcf/VariantContext.h"
#include "VmodelTestUtil.h"

using vmodeltest::VcfText;

namespace {

// Parsed on the first call and kept until the program ends, so tests can hold references to its
// header and records. It is shared between tests, hence const.
const VcfText& fixture() {
    static const VcfText text(testutil::readFile(vmodeltest::fixturePath("expr.vcf")));
    return text;
}

// One line of the table: an expression, the position of the record, the selected alleles, and the
// value expected from each form of the record.
struct GoldenRow {
    std::string text;
    uint32_t pos;
    std::vector<unsigned> alleles;
    double textForm, structured;
};

std::vector<GoldenRow> golden() {
    std::vector<GoldenRow> rows;
    std::istringstream in(testutil::readFile(vmodeltest::fixturePath("expr_golden.tsv")));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> c;
        std::istringstream cols(line);
        for (std::string f; std::getline(cols, f, '\t');) c.push_back(f);
        // ASSERT_EQ cannot be used in a function that returns a value, so a malformed line is
        // reported and then skipped. An empty last column is caught as well, since getline yields
        // nothing after the final tab.
        EXPECT_EQ(c.size(), 5u) << line;
        if (c.size() != 5) continue;
        GoldenRow r{c[0], uint32_t(std::stoul(c[1])), {}, std::strtod(c[3].c_str(), nullptr),
                    std::strtod(c[4].c_str(), nullptr)};
        // A dash means that no allele is selected; "1,2" becomes {1, 2}.
        if (c[2] != "-") {
            std::istringstream al(c[2]);
            for (std::string a; std::getline(al, a, ',');) r.alleles.push_back(unsigned(std::stoul(a)));
        }
        rows.push_back(r);
    }
    return rows;
}

// Compiles the list and returns the outcome as text: empty on success, otherwise the message. An
// exception of another type gets a prefix, so it cannot match an expected message.
std::string what(const VCFHeader& header, const std::vector<std::string>& texts) {
    try {
        VariantExpression e(&header, texts);
    } catch (const RuntimeError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("not a RuntimeError: ") + e.what();
    }
    return "";
}

std::vector<double> evalText(const VariantExpression& e, const VCFCache::Event& ev,
                             const std::vector<unsigned>& sel) {
    // Starts with a stale value, because evaluate must replace the contents rather than append: an
    // empty expression list has to give an empty result. An empty selection goes in as null with
    // length 0.
    std::vector<double> out{-1.0};
    EXPECT_TRUE(e.evaluate(ev, out, sel.empty() ? nullptr : sel.data(), sel.size()));
    return out;
}

std::string repr(const std::vector<unsigned>& sel) {
    std::string s;
    for (unsigned a : sel) s += (s.empty() ? "" : ",") + std::to_string(a);
    return "{" + s + "}";
}

}  // namespace

// Every expression of the golden table, compiled as one list, on every
// fixture record and allele selection, from the text and from the record
// VariantGetter builds; the table comes from bcftools and a Python
// recomputation of the rules.
TEST(VariantExpression, GoldenTableBothForms) {
    const VcfText& vcf = fixture();
    const std::vector<GoldenRow> rows = golden();
    // A table that was cut short or hardly parsed would let the loop below pass with little
    // checked.
    ASSERT_GT(rows.size(), 1000u);
    std::vector<std::string> texts;
    std::map<std::string, size_t> index;
    // emplace succeeds only for a text not seen before, so index gives each text its place in the
    // compiled list: A, B, A yields places 0 and 1.
    for (const GoldenRow& r : rows)
        if (index.emplace(r.text, texts.size()).second) texts.push_back(r.text);
    const VariantExpression expr(&vcf.header, texts);

    size_t differing = 0;
    VariantContext record;
    std::vector<double> fromStruct;
    for (const GoldenRow& r : rows) {
        const VCFCache::Event& ev = vcf.at(r.pos);
        const std::vector<double> fromText = evalText(expr, ev, r.alleles);
        // The getter fills the same record on every turn, so values left from the previous row
        // would show up as wrong results here.
        VariantGetter getter(&ev, &vcf.header, &record);
        ASSERT_TRUE(expr.evaluate(*getter.record, fromStruct, r.alleles.data(), r.alleles.size()));
        ASSERT_EQ(fromText.size(), texts.size());
        ASSERT_EQ(fromStruct.size(), texts.size());
        // Every row evaluates the whole list but checks only its own expression.
        const size_t i = index[r.text];
        EXPECT_PRED2(vmodeltest::sameValue, fromText[i], r.textForm)
            << r.text << " at " << r.pos << " alleles " << repr(r.alleles) << " (text form)";
        EXPECT_PRED2(vmodeltest::sameValue, fromStruct[i], r.structured)
            << r.text << " at " << r.pos << " alleles " << repr(r.alleles) << " (structured form)";
        differing += !vmodeltest::sameValue(r.textForm, r.structured);
    }
    // The table does exercise the one place the two forms part: FORMAT ".".
    EXPECT_GT(differing, 0u);
}

TEST(VariantExpression, SelectedGenotypeEdgeCases) {
    const VcfText& vcf = fixture();
    const VariantExpression expr(&vcf.header, {"PL<0>[4]", "PL<0>", "AF", "QUAL", "DP/AD<0>[1]"});
    const VCFCache::Event& diploid = vcf.at(100);
    // The PL values are 0,10,20,30,40,50. Genotype a/b with a <= b is element b * (b + 1) / 2 + a,
    // so 1/2 is 2 * 3 / 2 + 1 = 4. Selecting allele 2 sums 0/0, 0/2 and 2/2, elements 0, 3 and 5:
    // 0 + 30 + 50 = 80. The member which is an index into the expression list above.
    struct Case {
        std::vector<unsigned> sel;
        size_t which;
        double expect;
    } cases[] = {
        {{1, 2}, 0, 40}, {{2, 1}, 0, 40},       // element 4 is 1/2 either way
        {{1}, 1, 0 + 10 + 20}, {{2}, 1, 0 + 30 + 50},  // 0/0, 0/a, a/a
        {{}, 2, 0.75}, {{2}, 2, 0.5},           // AF summed, or the selected one
        {{}, 4, 10.0 / 3},
    };
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(evalText(expr, diploid, c.sel)[c.which], c.expect) << c.which << " " << repr(c.sel);
    EXPECT_TRUE(std::isnan(evalText(expr, vcf.at(200), {})[3]));  // QUAL "."
}

// Some lists hold several errors, and the case fixes which one is reported. AD<4> comes ahead of
// AD<5> although it stands later in the list. In the last case INFO references go by name: AF[9]
// is open and passes, then DP[0] fails before NAME is reached. "nanDP" and "Infinity_x" must fail
// to parse, not be taken for a number or an unknown field.
TEST(VariantExpression, CompileErrorsInTheirOrder) {
    const VCFHeader& h = fixture().header;
    struct Case {
        std::vector<std::string> texts;
        const char* error;
    } cases[] = {
        {{"DP +"}, "Failed to parse expression DP +"},
        {{"("}, "Failed to parse expression ("},
        {{"["}, "Failed to parse expression ["},
        {{"(DP"}, "Failed to parse expression (DP"},
        {{"AD<0"}, "Failed to parse expression AD<0"},
        {{"AD<0>[1"}, "Failed to parse expression AD<0>[1"},
        {{"AD<>"}, "Failed to parse expression AD<>"},
        {{"DP DP"}, "Failed to parse expression DP DP"},
        {{"--DP"}, "Failed to parse expression --DP"},
        {{"nanDP"}, "Failed to parse expression nanDP"},
        {{"Infinity_x"}, "Failed to parse expression Infinity_x"},
        {{"DP@"}, "Failed to parse expression DP@"},
        {{""}, "Failed to parse expression "},
        {{"XX"}, "Unknown info field XX"},
        {{"XX<0>"}, "Unknown genotype field XX"},
        {{"AD<3>"}, "Invalid sample index 3"},
        {{"GL"}, "Invalid info field GL with Number=G"},
        {{"NAME"}, "Non-numeric field NAME"},
        {{"GT<0>"}, "Non-numeric field GT"},
        {{"DB"}, "Non-numeric field DB"},
        {{"DP[0]"}, "Subscript for scalar field DP"},
        {{"DP<1>[0]"}, "Subscript for scalar field DP"},
        {{"PAIR[2]"}, "Subscript out of bound for array field PAIR"},
        {{"SB<0>[4]"}, "Subscript out of bound for array field SB"},
        // Every text parses before any field is checked.
        {{"XX", "DP +"}, "Failed to parse expression DP +"},
        // INFO references first, by name; then FORMAT ones by sample index.
        {{"AD<0> + ZZ", "AA"}, "Unknown info field AA"},
        {{"YY<0>", "ZZ"}, "Unknown info field ZZ"},
        {{"AD<5>", "AD<4>"}, "Invalid sample index 4"},
        {{"YY<1>", "XX<2>", "AD<0>"}, "Unknown genotype field YY"},
        {{"PAIR[1] + DP[0]", "AF[9] + NAME"}, "Subscript for scalar field DP"},
    };
    for (const Case& c : cases) EXPECT_EQ(what(h, c.texts), c.error) << c.texts.front();
    // Subscripts of A, R, G and "." fields are open; QUAL takes one and
    // ignores it.
    EXPECT_EQ(what(h, {"AF[9] + RD[9] + VAR[9] + PL<0>[99] + QUAL[7]"}), "");
}

// At most kExpressionMaxNesting parentheses may be open at once: one more is
// refused when parsed, before the parser's recursion could exhaust the C
// stack, in every build.
TEST(VariantExpression, StackDepthLimit) {
    const VCFHeader& h = fixture().header;
    // nested(2) is 1+(1+(1)): each level leaves an addition waiting for its right side, and the
    // value is parens + 1.
    auto nested = [](int parens) {
        std::string s;
        for (int i = 0; i < parens; ++i) s += "1+(";
        s += "1";
        s += std::string(size_t(parens), ')');
        return s;
    };
    // Parentheses with no operator between them, so a limit that counted only pending operations
    // would miss these.
    auto bare = [](int parens) { return std::string(size_t(parens), '(') + "DP" + std::string(size_t(parens), ')'); };
    const int most = kExpressionMaxNesting;
    // Each of the three has most + 1 parentheses open at its deepest point; in the last one the
    // extra pair wraps an expression that is itself allowed.
    for (const std::string& tooDeep : {nested(most + 1), bare(most + 1), "(" + bare(most) + ")+1"}) {
        SCOPED_TRACE(tooDeep.size());
        EXPECT_EQ(what(h, {tooDeep}), "Failed to parse expression " + tooDeep);
    }
    // Far deeper text is refused as fast, unbalanced or not.
    const std::string parens = std::string(100000, '(') + "1" + std::string(100000, ')');
    // The message shows the text's start and its length.
    EXPECT_EQ(what(h, {parens}), "Failed to parse expression " + std::string(1000, '(') + "... (200001 characters)");
    EXPECT_EQ(what(h, {std::string(100000, '(')}),
              "Failed to parse expression " + std::string(1000, '(') + "... (100000 characters)");
    // The bound counts parentheses open at once, not all of them.
    std::string many = "(1)";
    // Each term goes nine deep and closes again, so 1 + 2000 * 9 = 18001 pairs go by with at most
    // nine open. With DP = 10 the sum is 1 + 2000 * 10 = 20001.
    for (int i = 0; i < 2000; ++i) many += "+(" + bare(8) + ")";
    const VariantExpression ok(&h, {nested(most), bare(most), "((((((((DP))))))))", many});
    const std::vector<double> v = evalText(ok, fixture().at(100), {});
    EXPECT_EQ(v, (std::vector<double>{double(most + 1), 10, 10, 1 + 2000 * 10}));
    // A long left-leaning sum needs two values however long it is.
    std::string flat = "1";
    for (int i = 0; i < 10000; ++i) flat += "+1";
    EXPECT_EQ(evalText(VariantExpression(&h, {flat}), fixture().at(100), {}),
              (std::vector<double>{10001}));
}

// The deepest text allowed compiles on a thread with the 2 MiB stack that
// threads get by default when the stack limit is unlimited, in every build.
TEST(VariantExpression, DeepestNestingFitsASmallThreadStack) {
    // error starts as "not run", so a thread that never got to the compile cannot pass for a
    // success, which is the empty string.
    struct Job {
        const VCFHeader* header;
        std::string text, error;
    } job{&fixture().header, "", "not run"};
    for (int i = 0; i < kExpressionMaxNesting; ++i) job.text += "1*(";
    job.text += "DP" + std::string(size_t(kExpressionMaxNesting), ')');
    // std::thread has no setting for the stack size, so the thread is made with pthreads.
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t(2) << 20), 0);
    pthread_t t;
    // A lambda without captures converts to the plain function pointer that pthread_create takes,
    // so the job travels through arg. what turns compile errors into text; an exception leaving
    // the thread would end the program.
    auto body = [](void* arg) -> void* {
        Job& j = *static_cast<Job*>(arg);
        j.error = what(*j.header, {j.text});
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, body, &job), 0);
    // job lives in this stack frame, so the join has to come before error is read and before the
    // frame goes away.
    ASSERT_EQ(pthread_join(t, nullptr), 0);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.error, "");
}

// % is the C library's fmod(a, b): the sign of a, NaN for b = 0.
TEST(VariantExpression, RemainderIsFmod) {
    const VCFHeader& h = fixture().header;
    const VariantExpression e(&h, {"7 % 3", "-7 % 3", "7.5 % -2", "DP % 0", "2 * 7 % 4", "1 + 7 % 4 * 2"});
    const std::vector<double> v = evalText(e, fixture().at(100), {});
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0], std::fmod(7.0, 3.0));
    // fmod(-7, 3) is -1, where a remainder with the sign of the divisor would be 2. Likewise
    // fmod(7.5, -2) is 1.5, not -0.5.
    EXPECT_EQ(v[1], std::fmod(-7.0, 3.0));
    EXPECT_EQ(v[2], std::fmod(7.5, -2.0));
    EXPECT_TRUE(std::isnan(v[3]));
    EXPECT_EQ(v[4], 2.0);  // (2 * 7) % 4: left to right at one precedence
    EXPECT_EQ(v[5], 7.0);  // 1 + ((7 % 4) * 2)
}

TEST(VariantExpression, EmptyListAndWhitespace) {
    const VCFHeader& h = fixture().header;
    const VariantExpression none(&h, {});
    EXPECT_TRUE(evalText(none, fixture().at(100), {1}).empty());
    const VariantExpression spaced(&h, {" \t\n\v\f\rAD < 0 > [ 1 ] *\n2\r", "DP/ -2", "1.+.5e+1"});
    // The record has 3 at AD<0>[1] and DP 10, so the results are 3 * 2 = 6, 10 / -2 = -5 and 1 + 5
    // = 6. In the last text the second plus belongs to the exponent.
    EXPECT_EQ(evalText(spaced, fixture().at(100), {}), (std::vector<double>{6, -5, 6}));
}

// INFO values the fixture cannot hold for bcftools: a numeric field written
// as a flag, or with nothing after "=", reads NaN in both forms.
TEST(VariantExpression, FlagAndEmptyInfoValues) {
    const std::string head = testutil::readFile(vmodeltest::fixturePath("expr.vcf"));
    // Keeps the fixture's field declarations and replaces its column line and records. Three
    // samples are named but the records below carry S0 alone, so the expressions refer only to
    // sample 0.
    const std::string columns = head.substr(0, head.find("#CHROM")) +
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS0\tS1\tS2\n";
    // A key without "=" is no value: missing.
    {
        const VcfText vcf(columns + "chr1\t10\t.\tA\tC\t.\t.\tDP;RD=1,4\tGT:AD\t0/1:1,3\n");
        const VariantExpression e(&vcf.header, {"DP", "RD[1]", "AD<0>[1]"});
        std::vector<double> fromStruct;
        VariantContext rec;
        // Constructing the getter fills rec, which is then evaluated directly.
        VariantGetter g(&vcf.events[0], &vcf.header, &rec);
        ASSERT_TRUE(e.evaluate(rec, fromStruct));
        // The valueless DP must not disturb its neighbours: RD[1] still reads 4 and AD<0>[1] reads
        // 3.
        for (const std::vector<double>& v : {evalText(e, vcf.events[0], {}), fromStruct}) {
            ASSERT_EQ(v.size(), 3u);
            EXPECT_TRUE(std::isnan(v[0]));
            EXPECT_EQ(v[1], 4);
            EXPECT_EQ(v[2], 3);
        }
    }
    // "KEY=" and an empty element hold no number, and a list is as long as
    // the Number gives: each is refused, never read as missing or by its
    // first values, from the text and from the record alike.
    const struct {
        const char* info;
        const char* sample;
        const char* message;
    } bad[] = {
        {"AF=", "0/1:1,3", "Invalid INFO AF value \"\" at chr1:10"},
        {"RD=1,", "0/1:1,3", "Invalid INFO RD value \"\" at chr1:10"},
        {"RD=,4", "0/1:1,3", "Invalid INFO RD value \"\" at chr1:10"},
        {"RD=1,4", "0/1:1,", "Invalid FORMAT AD value \"\" of sample S0 at chr1:10"},
        {"AF=0.5,0.1", "0/1:1,3", "INFO AF value \"0.5,0.1\" at chr1:10 has 2 values, where Number=A gives 1"},
        {"RD=12", "0/1:1,3", "INFO RD value \"12\" at chr1:10 has 1 value, where Number=R gives 2"},
        {"RD=1,4", "0/1:1,3,1", "FORMAT AD value \"1,3,1\" of sample S0 at chr1:10 has 3 values, where Number=R gives 2"},
        {"RD=1,4", "0/1:1,-3", "Negative FORMAT AD count \"-3\" of sample S0 at chr1:10"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.info + std::string(" ") + c.sample);
        const VcfText vcf(columns + "chr1\t10\t.\tA\tC\t.\t.\t" + c.info + "\tGT:AD\t" + c.sample + "\n");
        // Names all three fields that the rows spoil, so the bad one is read whichever it is.
        const VariantExpression e(&vcf.header, {"AF", "RD", "AD<0>"});
        try {
            evalText(e, vcf.events[0], {});
            // Reached only if nothing was thrown. An exception of another type is not caught here
            // and fails the test as well.
            ADD_FAILURE() << "text read";
        } catch (const InvalidArgument& x) {
            EXPECT_STREQ(x.what(), c.message);
        }
        // Filling the record and evaluating it share one try block, so the error may come from
        // either step as long as the message is the same.
        try {
            VariantContext rec;
            VariantGetter g(&vcf.events[0], &vcf.header, &rec);
            std::vector<double> out;
            e.evaluate(rec, out);
            ADD_FAILURE() << "record read";
        } catch (const InvalidArgument& x) {
            EXPECT_STREQ(x.what(), c.message);
        }
        // A header read from a file names it after the record.
        VcfText named(columns + "chr1\t10\t.\tA\tC\t.\t.\t" + c.info + "\tGT:AD\t" + c.sample + "\n");
        // Set before the expression is compiled and the record read. The expected message changes
        // only by its ending, " of calls.vcf.gz".
        named.header.source = "calls.vcf.gz";
        const std::string withFile = std::string(c.message) + " of calls.vcf.gz";
        const VariantExpression n(&named.header, {"AF", "RD", "AD<0>"});
        try {
            evalText(n, named.events[0], {});
            ADD_FAILURE() << "named text read";
        } catch (const InvalidArgument& x) {
            EXPECT_EQ(x.what(), withFile);
        }
        try {
            VariantContext rec;
            VariantGetter g(&named.events[0], &named.header, &rec);
            std::vector<double> out;
            n.evaluate(rec, out);
            ADD_FAILURE() << "named record read";
        } catch (const InvalidArgument& x) {
            EXPECT_EQ(x.what(), withFile);
        }
    }
}

// One compiled expression list evaluated from 8 threads at once gives what
// one thread gives.
TEST(VariantExpression, SameValuesFromEightThreads) {
    const VcfText& vcf = fixture();
    std::vector<std::string> texts;
    // Drops only neighbouring repeats. A text that came back later would just be compiled and
    // compared twice, without changing the outcome.
    for (const GoldenRow& r : golden())
        if (texts.empty() || texts.back() != r.text) texts.push_back(r.text);
    const VariantExpression expr(&vcf.header, texts);
    const std::vector<std::vector<unsigned>> selections = {{}, {1}, {2}, {1, 2}, {2, 1}, {3}, {2, 3}};

    // Each call has its own record and output vector, so the threads share only the compiled list,
    // the fixture and the selections, which they read without writing. Results are appended in a
    // fixed order, text form before record form, which lets two runs be compared position by
    // position.
    auto pass = [&](std::vector<double>& all) {
        VariantContext rec;
        std::vector<double> out;
        for (const VCFCache::Event& ev : vcf.events)
            for (const std::vector<unsigned>& sel : selections) {
                expr.evaluate(ev, out, sel.data(), sel.size());
                all.insert(all.end(), out.begin(), out.end());
                VariantGetter g(&ev, &vcf.header, &rec);
                expr.evaluate(rec, out, sel.data(), sel.size());
                all.insert(all.end(), out.begin(), out.end());
            }
    };
    std::vector<double> single;
    pass(single);
    // Sized before the threads start and not resized afterwards, so the reference each thread
    // holds to its own vector stays valid.
    std::vector<std::vector<double>> results(8);
    std::vector<std::thread> threads;
    for (auto& r : results)
        threads.emplace_back([&pass, &r] {
            for (int round = 0; round < 50; ++round) {
                // Cleared in each round, so the comparison below sees the values of the last one;
                // the repeats give the threads more time to overlap.
                r.clear();
                pass(r);
            }
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), single.size());
        // Compares bytes because missing values are NaN, which == would call different.
        EXPECT_EQ(0, std::memcmp(r.data(), single.data(), r.size() * sizeof(double)));
    }
}

// Element texts read exactly as the C library's strtod reads them, on the
// fast path for plain decimals as past it (exponents, long mantissas, signs,
// trailing junk).
TEST(VariantExpression, NumbersReadWholeAsStrtodReadsThem) {
    std::vector<std::string> texts = {"0",     "-0",   "5.",     ".5",   "-.25", "+3",     "1e-3",   "2E+2",
                                      "0.1",   "0.3",  "123456789012345", "1234567890123456", "9.999999999999999",
                                      "0.000000000000001", "3.14159265358979", "."};
    // The sequence of mt19937 is fixed by the standard for a given seed, so a failing text turns
    // up again on the next run.
    std::mt19937 rng(64);
    for (int i = 0; i < 300; ++i) {
        std::string t = std::to_string(rng() % 100000);
        // The dot may land at either end: 123 becomes .123, 1.23, 12.3 or "123.".
        const size_t dot = rng() % (t.size() + 1);
        t.insert(dot, ".");
        if (rng() % 2) t = "-" + t;
        texts.push_back(t);
    }
    // Text that is no whole finite number is refused, never read by its
    // prefix, from the record text and from the filled record alike.
    const std::vector<std::pair<std::string, const char*>> bad = {
        {"1.2.3", "Invalid"}, {"7abc", "Invalid"}, {"abc", "Invalid"}, {"-", "Invalid"},   {"0x10", "Invalid"},
        {"inf", "Out-of-range"}, {"-nan", "Invalid"}, {" 4", "Invalid"}, {"1e999", "Out-of-range"}};
    // These go in last, so from index good onward texts[i] belongs to bad[i - good]. Record i sits
    // at POS i + 1, the position that the messages quote.
    for (const auto& b : bad) texts.push_back(b.first);
    std::string body;
    for (size_t i = 0; i < texts.size(); ++i)
        body += "chr1\t" + std::to_string(i + 1) + "\t.\tA\tC\t.\t.\tVAR=" + texts[i] + "\tGT\t0/1\n";
    const std::string fx = testutil::readFile(vmodeltest::fixturePath("expr.vcf"));
    // Keeps the fixture's text up to and including the newline before its first record, then adds
    // the new records.
    const VcfText vcf(fx.substr(0, fx.find("\nchr1\t") + 1) + body);
    const VariantExpression e(&vcf.header, {"VAR[0]"});
    VariantContext rec;
    std::vector<double> fromStruct;
    const size_t good = texts.size() - bad.size();
    for (size_t i = 0; i < good; ++i) {
        // A lone "." means missing and must give NaN, where strtod would find no number and return
        // 0.
        const double want = texts[i] == "." ? NAN : std::strtod(texts[i].c_str(), nullptr);
        const double got = evalText(e, vcf.events[i], {})[0];
        VariantGetter g(&vcf.events[i], &vcf.header, &rec);
        e.evaluate(rec, fromStruct);
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got) && std::isnan(fromStruct[0])) << texts[i];
        } else {
            // Byte equality also holds "-0" to its sign, which == would let slip.
            EXPECT_EQ(0, std::memcmp(&got, &want, sizeof got)) << texts[i] << " " << got << " " << want;
            EXPECT_EQ(0, std::memcmp(&fromStruct[0], &want, sizeof got)) << texts[i];
        }
    }
    for (size_t i = good; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        const std::string message = std::string(bad[i - good].second) + " INFO VAR value \"" + texts[i] +
                                    "\" at chr1:" + std::to_string(i + 1);
        try {
            evalText(e, vcf.events[i], {});
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgument& x) {
            EXPECT_EQ(x.what(), message);
        }
        try {
            VariantGetter g(&vcf.events[i], &vcf.header, &rec);
            e.evaluate(rec, fromStruct);
            ADD_FAILURE() << "no error";
        } catch (const InvalidArgument& x) {
            EXPECT_EQ(x.what(), message);
        }
    }
}

// A stencil's features read the same from the record text and from the
// record the model applier fills verbatim, sample by sample.
TEST(VariantExpression, TumorNormalFeaturesBothForms) {
    const VcfText vcf(
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "##INFO=<ID=TLOD,Number=A,Type=Float,Description=\"Tumor log odds\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
        "##FORMAT=<ID=AF,Number=A,Type=Float,Description=\"Allele fraction\">\n"
        "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n"
        "chr1\t21\t.\tG\tT\t.\t.\tDP=60;TLOD=7.97\tGT:AD:AF:DP\t0/1:18,4:0.202:22\t0/0:36,2:0.047:38\n");
    // DP is declared in both INFO and FORMAT: plain DP reads the record's 60, DP<0> the 22 of the
    // first sample. AF<0> and AF<1> show that samples are not mixed up, with 0.202 and 0.047. The
    // third expression is 4 / (18 + 4 + 1) = 4 / 23.
    const VariantExpression expr(&vcf.header, {"TLOD", "AF<0>[0]", "AD<0>[1] / (AD<0>[0] + AD<0>[1] + 1)", "DP",
                                               "DP<0>", "AF<1>[0]"});
    const double expect[] = {7.97, 0.202, 4.0 / 23, 60, 22, 0.047};
    std::vector<double> fromText, fromRecord;
    ASSERT_TRUE(expr.evaluate(vcf.events[0], fromText));
    VariantContext record;
    fillVariantContext(&vcf.events[0], &record, &vcf.header);
    ASSERT_TRUE(expr.evaluate(record, fromRecord));
    ASSERT_EQ(fromText.size(), 6u);
    ASSERT_EQ(fromRecord.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        // The tolerance is far finer than the roughly seven digits of a float, so a value rounded
        // to one on the way would normally show.
        EXPECT_NEAR(fromText[i], expect[i], 1e-12) << i;
        EXPECT_NEAR(fromRecord[i], expect[i], 1e-12) << i;
    }
}

// A genotype's ploidy is its number of alleles whatever its phase: a phased
// record (a haploid one with its phase mark) reads as its unphased form.
TEST(VariantExpression, PhasedGenotypesHaveTheirPloidy) {
    const std::string head = testutil::readFile(vmodeltest::fixturePath("expr.vcf"));
    const std::string columns = head.substr(0, head.find("#CHROM")) +
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS0\tS1\tS2\n";
    // Both records hold the same data, phased in the second. With three alleles a diploid genotype
    // has 3 * 4 / 2 = 6 PL values and a haploid one has 3, so counting the bar of "|2" as a
    // separator would give the wrong ploidy for its three values.
    const VcfText vcf(columns +
                      "chr1\t10\t.\tA\tC,G\t.\t.\t.\tGT:PL\t0/2:0,10,20,30,40,50\t2:0,10,20\t./.:0,1,2,3,4,5\n"
                      "chr1\t20\t.\tA\tC,G\t.\t.\t.\tGT:PL\t2|0:0,10,20,30,40,50\t|2:0,10,20\t.|.:0,1,2,3,4,5\n");
    const VariantExpression e(&vcf.header, {"PL<0>", "PL<1>", "PL<2>", "PL<0>[1]"});
    for (const std::vector<unsigned>& sel : {std::vector<unsigned>{2}, std::vector<unsigned>{1, 2}}) {
        SCOPED_TRACE(repr(sel));
        // Ends up as text form and record form of the unphased record, then the same two of the
        // phased one. The first entry is the reference for the other three.
        std::vector<std::vector<double>> forms;
        for (const VCFCache::Event& ev : vcf.events) {
            forms.push_back(evalText(e, ev, sel));
            VariantContext rec;
            VariantGetter g(&ev, &vcf.header, &rec);
            forms.emplace_back();
            ASSERT_TRUE(e.evaluate(rec, forms.back(), sel.data(), sel.size()));
        }
        ASSERT_EQ(forms.size(), 4u);
        // Without this check the haploid sample could pass by reading NaN in all four forms.
        EXPECT_FALSE(std::isnan(forms[0][1]));
        for (size_t i = 1; i < forms.size(); ++i)
            for (size_t k = 0; k < 4; ++k) EXPECT_PRED2(vmodeltest::sameValue, forms[i][k], forms[0][k]) << i << " " << k;
    }
}
