// The evaluation report: GATKReport v1.1 text tables, one per module.
#include <cerrno>
#include <cstring>

#include "algo/algo/TextOutput.h"
#include "algo/evaluation/VariantEvaluator.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"

namespace {

// Every stratum in order, the last stratifier turning fastest; f gets the
// stratum index and the state of each stratifier.
template <class F>
void forEachStratum(const std::vector<std::vector<std::string>>& states, F f) {
    // Without stratifiers the product stays 1 and f runs once with no digits; a stratifier with no
    // states makes it 0 and f never runs.
    size_t total = 1;
    for (const auto& s : states) total *= s.size();
    std::vector<size_t> digits(states.size(), 0);
    for (size_t stratum = 0; stratum < total; ++stratum) {
        size_t rest = stratum;
        // Splits the index like a number with mixed bases, last digit first. With 2 and 3 states,
        // stratum 5 gives 5 % 3 = 2, then 5 / 3 = 1, so the digits are {1, 2}.
        for (size_t k = states.size(); k-- > 0;) {
            digits[k] = rest % states[k].size();
            rest /= states[k].size();
        }
        f(stratum, digits);
    }
}

}  // namespace

void VariantEvaluator::writeReport(const std::string& path) const {
    FILE* out = fopenRunFile(path.c_str());
    if (!out) throw InvalidArgument(name + ": failed to open output file " + outputPath + ": " + strerror(errno));
    const size_t m = modules.size();
    fprintf(out, "#:GATKReport.v1.1:%zu\n", m);
    for (size_t k = 0; k < m; ++k) {
        const Evaluator& mod = *modules[k];
        const auto& cols = mod.columns();
        // The header states the row count ahead of the rows, so the strata are walked twice. Both
        // passes must skip the same null cells, or the count would not match the table.
        int rows = 0;
        forEachStratum(stratifierStates, [&](size_t s, const std::vector<size_t>&) {
            if (merged->cells[s * m + k]) rows += mod.rowsPerStratum();
        });
        // The extra column is the leading one that holds the module name; the loop below runs to
        // <= for the same reason.
        fprintf(out, "#:GATKTable:%d:%d:", int(stratifiers.size() + 1 + cols.size()), rows);
        for (size_t i = 0; i <= stratifiers.size(); ++i) fputs("%s:", out);
        for (const auto& c : cols) fprintf(out, "%s:", c.format);
        fputs(";\n", out);
        fprintf(out, "#:GATKTable:%s:%s\n", mod.name(), mod.description());
        fputs(mod.name(), out);
        for (const auto& st : stratifiers) fprintf(out, "\t%s", st->name());
        for (const auto& c : cols) fprintf(out, "\t%s", c.name);
        fputc('\n', out);
        forEachStratum(stratifierStates, [&](size_t s, const std::vector<size_t>& digits) {
            // Cells lie stratum by stratum, with m modules in each: with 8 modules, module 3 of
            // stratum 2 is at index 19.
            const Evaluation* cell = merged->cells[s * m + k].get();
            if (!cell) return;
            for (int r = 0; r < mod.rowsPerStratum(); ++r) {
                fputs(mod.name(), out);
                for (size_t d = 0; d < digits.size(); ++d) fprintf(out, "\t%s", stratifierStates[d][digits[d]].c_str());
                mod.print(out, cell, r);
                fputc('\n', out);
            }
        });
        fputc('\n', out);
    }
    closeTextOutput(out, name, outputPath);
}
