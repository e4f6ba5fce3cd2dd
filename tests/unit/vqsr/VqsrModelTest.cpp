/*
 * Pins down, with literal expected text, how INFO columns and record lines are rewritten and how a
 * VQSR model turns a score into a FILTER value. Most tests run a table of rows through parse, edit
 * and write, then compare the whole result, so a change of order or separator fails too. Line
 * keeps the parsed text alive for the RecordEdit tests, and tranches() builds the list a model
 * takes over. The model tests set sensitivity or cutoff first, then call keepTranches, and ask for
 * filters and header lines last.
 */
#include "algo/vqsr/VqsrModel.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../support/TestUtil.h"
#include "base/Exception.h"

namespace {

std::string infoText(const char* info) {
    InfoMap m;
    m.parse(info);
    std::string out;
    m.appendText(out);
    return out;
}

// A record line parsed in place; the text must outlive the event.
struct Line {
    // Declared before event, so it is built first and destroyed last.
    std::vector<char> text;
    VCFCache::Event event;
    explicit Line(const std::string& s) : text(s.begin(), s.end()) {
        // The iterator range leaves out the terminator. It has to go in before data() is taken,
        // because push_back may move the buffer.
        text.push_back(0);
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // parse is reported and the test carries on.
        EXPECT_EQ(event.parse(text.data()), 0) << s;
    }
};

// The Line stays in scope until appendLine is done, because the event refers to its text. Filters
// are added one by one in the order given, and the result ends with a newline.
std::string rewrite(const std::string& line, const std::vector<std::string>& addFilters = {}) {
    Line l(line);
    RecordEdit e;
    e.parse(l.event);
    for (const auto& f : addFilters) e.addFilter(f);
    std::string out;
    e.appendLine(out);
    return out;
}

}  // namespace

TEST(InfoMap, SortsDeduplicatesAndWrites) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {".", "."},
        {"", "."},
        {"B=1;A=2", "A=2;B=1"},
        {"A=1;B;A=3", "A=3;B"},        // later duplicate wins, flag kept
        {"K=;Z=x=y", "K;Z=x=y"},         // empty value written as a flag, value split once
        {"A=1;;B=2;", "A=1;B=2"},        // empty items dropped
        {"=5;C=1", "C=1"},               // an item without a key is dropped
        {"b=1;B=2;_=3", "B=2;_=3;b=1"},  // byte order
    };
    for (const auto& c : cases) EXPECT_EQ(infoText(c.first), c.second) << c.first;
}

// Long INFO columns take the other sorting path: the same rules.
TEST(InfoMap, ManyKeys) {
    std::string in, expected;
    std::map<std::string, std::string> model;
    for (int i = 0; i < 150; ++i) {
        // 37 and 90 share no factor, so the first 90 rounds hit 90 different keys and the last 60
        // repeat some of them. K0 comes at i = 0 and again at i = 90, and must end up as K0=90.
        const std::string key = "K" + std::to_string((i * 37) % 90);
        const std::string value = std::to_string(i);
        in += (i ? ";" : "") + key + "=" + value;
        // Assignment overwrites, which models the rule that the later duplicate wins. The map also
        // sorts by bytes, so K10 comes before K2.
        model[key] = value;
    }
    for (const auto& kv : model) expected += (expected.empty() ? "" : ";") + kv.first + "=" + kv.second;
    EXPECT_EQ(infoText(in.c_str()), expected);
}

TEST(InfoMap, AddIfAbsentAndErase) {
    InfoMap m;
    m.parse("VQSLOD=7;DP=3");
    // A refused add must leave the old value alone: VQSLOD is still 7 below.
    EXPECT_FALSE(m.addIfAbsent("VQSLOD", "1"));
    EXPECT_TRUE(m.addIfAbsent("END", "10"));
    EXPECT_TRUE(m.addIfAbsent("culprit", "QD"));
    // An empty value is written as a bare flag, and although added last it sorts to the front.
    EXPECT_TRUE(m.addIfAbsent("AA", ""));
    m.erase("END");
    // Erasing a key that is not there changes nothing.
    m.erase("missing");
    std::string out;
    m.appendText(out);
    EXPECT_EQ(out, "AA;DP=3;VQSLOD=7;culprit=QD");
    ASSERT_NE(m.find("VQSLOD"), nullptr);
    EXPECT_EQ(*m.find("VQSLOD"), "7");
    EXPECT_EQ(m.find("END"), nullptr);
}

TEST(RecordEdit, TypeBitsAndRewrite) {
    struct Case {
        std::string line;
        // The bits of the alternative alleles are combined: AT against A gives 2 and G gives 1, so
        // AT,G gives 3. AC to GT gives 4, and an allele equal to the reference adds nothing.
        int bits;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"chr1\t5\trs1\tA\tG\t30\t.\tB=1;A=2", 1, "chr1\t5\trs1\tA\tG\t30\t.\tA=2;B=1\n"},
        {"chr1\t5\t.\tA\tAT,G\t30\tPASS\t.\tGT\t0/1", 3, "chr1\t5\t.\tA\tAT,G\t30\tPASS\t.\tGT\t0/1\n"},
        {"chr1\t5\t.\tAC\tGT\t.\tq10;LowQual\tDP=4\tGT:DP\t0/1:4\t1/1:3", 4,
         "chr1\t5\t.\tAC\tGT\t.\tq10;LowQual\tDP=4\tGT:DP\t0/1:4\t1/1:3\n"},
        {"chr1\t5\t.\tA\tA\t30\t.\t.", 0, "chr1\t5\t.\tA\tA\t30\t.\t.\n"},
    };
    for (const auto& c : cases) {
        Line l(c.line);
        RecordEdit e;
        e.parse(l.event);
        EXPECT_EQ(e.typeBits, c.bits) << c.line;
        std::string out;
        e.appendLine(out);
        EXPECT_EQ(out, c.out);
    }
}

// A column of "." or PASS, in either letter case, counts as no filter and is replaced by the first
// name added. After a real filter a new name is appended with a semicolon, PASS included, and a
// name already there is not repeated.
TEST(RecordEdit, AddFilter) {
    const std::string base = "chr1\t5\t.\tA\tG\t30\t";
    struct Case {
        std::string filter;
        std::vector<std::string> add;
        std::string result;
    };
    const std::vector<Case> cases = {
        {".", {"PASS"}, "PASS"},
        {"PASS", {"VQSRTrancheSNP99.00to99.90"}, "VQSRTrancheSNP99.00to99.90"},
        {"pass", {"LOW_VQSLOD"}, "LOW_VQSLOD"},
        {"LowQual", {"PASS"}, "LowQual;PASS"},
        {"LowQual;SB", {"SB"}, "LowQual;SB"},
        {"LowQual", {"X", "X"}, "LowQual;X"},
        {"PASS;LowQual", {"X"}, "X"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rewrite(base + c.filter + "\t.", c.add), base + c.result + "\t.\n") << c.filter;
}

// One name outside the ignored set is enough to reject the record, as in LowQual;q10. Ignored
// names match by exact case, while PASS is also accepted as Pass.
TEST(RecordEdit, FiltersAccepted) {
    const std::set<std::string> ignored = {"LowQual", "SB"};
    const std::vector<std::pair<std::string, bool>> cases = {
        {".", true},          {"PASS", true},        {"Pass", true},     {"LowQual", true},
        {"LowQual;SB", true}, {"LowQual;q10", false}, {"lowqual", false}, {"q10", false},
    };
    for (const auto& c : cases) {
        Line l("chr1\t5\t.\tA\tG\t30\t" + c.first + "\t.");
        RecordEdit e;
        e.parse(l.event);
        EXPECT_EQ(e.filtersAccepted(ignored), c.second) << c.first;
        EXPECT_EQ(e.filtersAccepted({}), c.first == "." || c.first == "PASS" || c.first == "Pass") << c.first;
    }
}

// Takes targets in descending order. It walks them from the lowest up, so that previous holds the
// next lower target for the name: 99 is named 90.00to99.00 and 99.9 is named 99.00to99.90.
// Inserting at the front restores the descending order.
std::vector<std::unique_ptr<Tranche>> tranches(const std::vector<std::pair<double, double>>& targetsAndCutoffs) {
    std::vector<std::unique_ptr<Tranche>> out;
    double previous = 90;
    for (auto it = targetsAndCutoffs.rbegin(); it != targetsAndCutoffs.rend(); ++it) {
        char name[64];
        snprintf(name, sizeof name, "VQSRTrancheSNP%.2fto%.2f", previous, it->first);
        previous = it->first;
        out.insert(out.begin(), std::make_unique<Tranche>(it->first, it->second, 0, 0, 0, 0, 0, 0, VM_SNP, name));
    }
    return out;
}

// Tranches 100, 99.9, 99, 90 (descending target, rising cut-offs); with
// sensitivity 99 the 90 tranche goes.
TEST(VqsrModel, FilterForTranches) {
    VqsrModel m("m");
    m.sensitivity = 99;
    m.keepTranches(tranches({{100, -5}, {99.9, -1}, {99, 2}, {90, 6}}));
    ASSERT_EQ(m.tranches.size(), 3u);
    // A score gets the name of the strictest tranche whose cut-off it reaches, and PASS from the
    // 99 tranche's cut-off of 2 upwards. Below the last cut-off, -5, the last name gets a plus
    // sign. NaN reaches no cut-off and is grouped with those scores.
    const std::vector<std::pair<double, std::string>> cases = {
        {10, "PASS"},
        {6, "PASS"},
        {2, "PASS"},  // the cut-off itself is inside
        {1.99, "VQSRTrancheSNP99.00to99.90"},
        {-1, "VQSRTrancheSNP99.00to99.90"},
        {-1.0001, "VQSRTrancheSNP99.90to100.00"},
        {-5, "VQSRTrancheSNP99.90to100.00"},
        {-5.0001, "VQSRTrancheSNP99.90to100.00+"},
        {NAN, "VQSRTrancheSNP99.90to100.00+"},
    };
    for (const auto& c : cases) EXPECT_EQ(m.filterFor(c.first), c.second) << c.first;

    // The map is keyed by filter ID, so the joined text comes in ID order, with the plus name
    // right after the plain one. The 99 tranche has no line of its own, as its scores pass.
    std::map<std::string, std::string> lines;
    m.addFilterLines(lines);
    std::string all;
    for (const auto& l : lines) all += l.second;
    EXPECT_EQ(all,
              "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n"
              "##FILTER=<ID=VQSRTrancheSNP99.00to99.90,Description=\"Truth sensitivity tranche level for SNP model "
              "at VQS Lod: -1.000000 <= x < 2.000000\">\n"
              "##FILTER=<ID=VQSRTrancheSNP99.90to100.00,Description=\"Truth sensitivity tranche level for SNP model "
              "at VQS Lod: -5.000000 <= x < -1.000000\">\n"
              "##FILTER=<ID=VQSRTrancheSNP99.90to100.00+,Description=\"Truth sensitivity tranche level for SNP model "
              "at VQS Lod < -5.000000\">\n");
}

TEST(VqsrModel, FilterForCutoffAndNoTranche) {
    VqsrModel cut("m");
    // With a cut-off set, the tranche's own value of 2 plays no part: a score of 0 lies below it
    // and still passes.
    cut.cutoff = 0;
    cut.keepTranches(tranches({{99, 2}}));
    for (const auto& c : std::vector<std::pair<double, const char*>>{
             {-0.5, "LOW_VQSLOD"}, {0, "PASS"}, {3, "PASS"}, {NAN, "LOW_VQSLOD"}})
        EXPECT_EQ(cut.filterFor(c.first), c.second) << c.first;
    std::map<std::string, std::string> lines;
    cut.addFilterLines(lines);
    // Checked before the lookup, because operator[] would insert an empty line for a missing ID.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines["LOW_VQSLOD"], "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < 0.000000\">\n");

    // No tranche reaching the sensitivity would PASS everything: refused,
    // naming the file.
    VqsrModel none("m");
    // Needed for the message alone, since the tranches are handed over in memory.
    none.tranchesPath = "t.tranches";
    none.sensitivity = 99.5;
    const struct {
        std::vector<std::pair<double, double>> rows;
        const char* message;
    } refused[] = {
        {{{99, 2}},
         "m: Tranches file t.tranches has no tranche at truth sensitivity 99.5 or above (its targets: 99.00)"},
        {{{99.4, -1}, {99, 2}},
         "m: Tranches file t.tranches has no tranche at truth sensitivity 99.5 or above (its targets: 99.40, 99.00)"},
        {{}, "m: Tranches file t.tranches holds no tranche (VarCal found no truth site); --sensitivity needs one"},
    };
    // The same model serves each row, so a refused list must leave no trace in the next message.
    for (const auto& c : refused) {
        try {
            none.keepTranches(tranches(c.rows));
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const InvalidArgument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // The cut-off mode reads the tranches but needs none.
    VqsrModel cutNone("m");
    cutNone.cutoff = 0;
    cutNone.keepTranches(tranches({}));
    EXPECT_EQ(cutNone.filterFor(1), "PASS");
}

TEST(VqsrModel, ParseParamsMessages) {
    struct Case {
        std::map<std::string, std::string> params;
        bool ok;
        std::vector<std::string> messages;
        // Checked after failures too: a missing or invalid var_type is expected to leave VM_SNP.
        int varType;
    };
    const std::map<std::string, std::string> base = {{"recal", "r.vcf.gz"}, {"tranches_file", "t"}};
    // Extras overwrite the base entries, so an empty recal replaces r.vcf.gz and gives the "Empty"
    // message instead of the "Missing" one.
    auto with = [&](std::map<std::string, std::string> extra) {
        auto m = base;
        for (auto& kv : extra) m[kv.first] = kv.second;
        return m;
    };
    const std::vector<Case> cases = {
        {with({{"var_type", "indel"}}), true, {}, VM_INDEL},
        {with({{"var_type", "Both"}, {"sensitivity", "99"}}), true, {}, VM_BOTH},
        {with({{"var_type", "MNP"}}), false, {"m: Invalid var_type value MNP"}, VM_SNP},
        {with({{"var_type", "SNP"}, {"sensitivity", "120"}}),
         false,
         {"m: sensitivity val 120 is out of range [0.000000, 100.000000]"},
         VM_SNP},
        {with({{"var_type", "SNP"}, {"sensitivity", "x"}}), false, {"m: Invalid sensitivity value x"}, VM_SNP},
        {with({{"var_type", "SNP"}, {"vqslod_cutoff", "nan"}}), false, {"m: Invalid vqslod_cutoff value nan"}, VM_SNP},
        {with({{"var_type", "SNP"}, {"sensitivity", "nan"}}), false, {"m: Invalid sensitivity value nan"}, VM_SNP},
        {with({{"var_type", "SNP"}, {"bogus", "1"}}), false, {"m: Unknown param bogus"}, VM_SNP},
        {with({{"var_type", "SNP"}, {"recal", ""}}), false, {"m: Empty recal param"}, VM_SNP},
        {{{"var_type", "SNP"}}, false, {"m: Missing param recal", "m: Missing param tranches_file"}, VM_SNP},
        {{}, false, {"m: Missing param recal", "m: Missing param var_type", "m: Missing param tranches_file"}, VM_SNP},
    };
    for (const auto& c : cases) {
        VqsrModel m("m");
        testing::internal::CaptureStderr();
        const bool ok = m.parseParams(c.params);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.ok) << err;
        EXPECT_EQ(m.varType, c.varType) << err;
        // Each search starts where the last message was found, so the messages must appear in the
        // listed order. Several missing params are reported by a single call.
        size_t at = 0;
        for (const auto& msg : c.messages) {
            const size_t p = err.find(msg, at);
            EXPECT_NE(p, std::string::npos) << msg << " in " << err;
            if (p != std::string::npos) at = p;
        }
        // Accepted params must print nothing at all.
        if (c.messages.empty()) {
            EXPECT_EQ(err, "");
        }
    }
}
