/*
 * Checks option values the haplotype callers share and turns them into numbers or limits. The ALT
 * limit of a site is derived from the ploidy by defaultMaxAltAlleles, and siteAltLimit holds the
 * user's value to it. The key tables state the accepted range of each model parameter, while
 * parsePhmmParams checks just the shape of the text and that values are finite.
 */
#include "algo/vcall/CallerOptions.h"
#include "base/DataNumber.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "algo/algo/OptionParser.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Logger.h"
#include "base/StringUtil.h"

namespace {
const Logger genotypingLog("Genotyping");
}  // namespace

// Needs a ploidy of at least 1, or the count would stay at 1 and the loop would not end. Ploidy 2
// gives 1412 (998,991 genotypes; 1413 would give 1,000,405) and ploidy 32 gives 5.
int defaultMaxAltAlleles(int ploidy) {
    for (int k = 2;; ++k) {
        // C(ploidy + k, k) as a running product; exact in doubles near 1e6
        double c = 1;
        const int lo = std::min(ploidy, k), hi = std::max(ploidy, k);
        // After step i the product is C(hi + i, i), a whole number that grows with i, so it can
        // stop once past 1e7 without changing the comparison below.
        for (int i = 1; i <= lo && c <= 1e7; ++i) c = c * double(hi + i) / double(i);
        if (std::llround(c) > 1000000) return k - 1;
    }
}

// Caps of 255 and a map quality cap of 0 mean no cap; the log10 values are
// those of probabilities (at most 0, and no smaller than a double holds).
#define HAPLO_PHMM_KEYS(P)                                                      \
    {P "insQualCap", 1, 0, nullptr, OPT_NUMBER, "[0,255]"},                     \
    {P "delQualCap", 1, 0, nullptr, OPT_NUMBER, "[0,255]"},                     \
    {P "constantGCP", 1, 0, nullptr, OPT_NUMBER, "[0,127]"},                    \
    {P "mapQualCap", 1, 0, nullptr, OPT_NUMBER, "[0,255]"},                     \
    {P "baseQualThresh", 1, 0, nullptr, OPT_NUMBER, "[0,255]"},                 \
    {P "log10MismapRate", 1, 0, nullptr, OPT_NUMBER, "[-308,0]"},               \
    {P "maxErrorRatePerBase", 1, 0, nullptr, OPT_NUMBER, "[0,1]"},              \
    {P "maxErrorsForRead", 1, 0, nullptr, OPT_NUMBER, "[0,1000000]"},           \
    {P "log10QualPerBase", 1, 0, nullptr, OPT_NUMBER, "[-308,0]"},              \
    {P "filterPoorlyModeledRead", 1, 0, nullptr, OPT_NUMBER, "0|1"},            \
    {P "useSymmetricalCap", 1, 0, nullptr, OPT_NUMBER, "0|1"}

const OptionSpec kHaploPhmmKeys[] = {HAPLO_PHMM_KEYS(""), {nullptr, 0, 0, nullptr}};
// The same keys three times; the prefix is joined to each name as adjacent string literals, and
// the null row ends the table.
const OptionSpec kTumorNormalPhmmKeys[] = {HAPLO_PHMM_KEYS(""), HAPLO_PHMM_KEYS("tumor:"),
                                           HAPLO_PHMM_KEYS("normal:"), {nullptr, 0, 0, nullptr}};
const OptionSpec kIndelPhmmKeys[] = {{"indelGOP", 1, 0, nullptr, OPT_NUMBER, "[0,127]"},
                                     {"indelGCP", 1, 0, nullptr, OPT_NUMBER, "[0,127]"},
                                     {nullptr, 0, 0, nullptr}};

#undef HAPLO_PHMM_KEYS
int siteAltLimit(const std::string& algo, int maxAlts, int ploidy) {
    const int bound = defaultMaxAltAlleles(ploidy);
    if (maxAlts <= 0) return bound;
    if (maxAlts <= bound) return maxAlts;
    genotypingLog.warn("%s: --max_alt_alleles %d at ploidy %d is held to %d alternate alleles a site (at most "
                       "1000000 genotypes); the ALTs with the least support are dropped",
                       algo.c_str(), maxAlts, ploidy, bound);
    return bound;
}

// Items before a malformed one are already stored when this returns false, and a repeated key
// keeps its last value.
bool parsePhmmParams(const std::string& text, std::map<std::string, double>& params) {
    for (const std::string& item : splitByChar(text, ',')) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq + 1 >= item.size()) return false;
        const char* value = item.c_str() + eq + 1;
        double v = 0;
        if (readFiniteDouble(value, &v) != NumberText::Ok) return false;
        params[item.substr(0, eq)] = v;
    }
    return true;
}

int32_t callerIntOption(const std::string& algo, const char* opt, const char* arg, long lo, long hi,
                        const char* message) {
    int32_t v = 0;
    // The limits are clamped to 32 bits before the casts, while the out-of-range text below shows
    // them as the caller gave them.
    const NumberText t = readWholeInt<int32_t>(arg, int32_t(std::max<long>(lo, INT32_MIN)),
                                               int32_t(std::min<long>(hi, INT32_MAX)), &v);
    if (t == NumberText::Ok) return v;
    if (message) throw InvalidArgument(formatError(ERR_FMT("%s%s%s\n"), algo.c_str(), message, arg ? arg : ""));
    if (t == NumberText::NotANumber) throwInvalidValue(algo, opt, arg ? arg : "");
    throwOutOfRange(algo, opt, arg, std::to_string(lo), std::to_string(hi));
}
