/*
 * Turns bad option values and unusable tumor/normal pairs into InvalidArgument exceptions with
 * finished messages. parseIntValue reads a number and on failure hands over to one of the throw
 * helpers, with intRangeText supplying the end of the sentence. The two tumor/normal checks are
 * independent of the parsing and return quietly when no normal is named.
 */
#include "algo/algo/OptionValueText.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>

#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/bam/ReadFileHeader.h"

void throwInvalidOptionValue(const std::string& algo, const char* option, const char* value) {
    throw InvalidArgument(formatError(ERR_FMT("%s: Invalid %s value %s.\n"), algo.c_str(), option, value));
}

void throwOptionValueIs(const std::string& algo, const char* option, const char* value,
                        const std::string& requirement) {
    throw InvalidArgument(formatError(ERR_FMT("%s: %s value %s is %s.\n"), algo.c_str(), option, value,
                                      requirement.c_str()));
}

void throwOptionValueOutOfRange(const std::string& algo, const char* option, const char* value) {
    throw InvalidArgument(formatError(ERR_FMT("%s: %s value %s is out of range.\n"), algo.c_str(), option, value));
}

int parseIntValue(const std::string& algo, const char* option, const char* value, int lo, int hi) {
    int out = 0;
    switch (readWholeInt<int>(value, lo, hi, &out, kDecimalOnly)) {
        // Neither failing case has a break: the helpers are [[noreturn]], so control can't run on
        // into the next case. A null value is shown as an empty text because %s needs a real
        // string.
        case NumberText::NotANumber: throwInvalidOptionValue(algo, option, value ? value : "");
        // With lo 1 and hi INT_MAX, the text "0" gives "value 0 is not an integer >= 1."
        case NumberText::OutOfRange: throwOptionValueIs(algo, option, value, intRangeText(lo, hi));
        case NumberText::Ok: break;
    }
    return out;
}

std::string intRangeText(const int& lower, const int& upper) {
    // With both bounds absent the last form below prints the full int range, which is what an
    // overflowing text gets from an unbounded option.
    const bool hasLo = lower != INT_MIN, hasHi = upper != INT_MAX;
    char buf[96];
    if (hasLo && !hasHi)
        snprintf(buf, sizeof buf, "not an integer >= %d", lower);
    else if (hasHi && !hasLo)
        snprintf(buf, sizeof buf, "not an integer <= %d", upper);
    else
        snprintf(buf, sizeof buf, "out of range [%d, %d]", lower, upper);
    return buf;
}

std::string doubleRangeText(const double& lower, const double& upper) {
    const bool hasLo = lower != -DBL_MAX, hasHi = upper != DBL_MAX;
    // Sized for %f at the extremes: DBL_MAX prints 309 digits, a point and 6 decimals, so two such
    // bounds with a sign and the words around them take about 650 characters.
    char buf[800];
    if (hasLo && !hasHi)
        snprintf(buf, sizeof buf, "not a double >= %f", lower);
    else if (hasHi && !hasLo)
        snprintf(buf, sizeof buf, "not a double <= %f", upper);
    else
        snprintf(buf, sizeof buf, "out of range [%f, %f]", lower, upper);
    return buf;
}

void checkTumorIsNotNormal(const std::string& algo, const std::string& tumor, const std::string& normal) {
    if (!normal.empty() && tumor == normal)
        throw InvalidArgument(algo + ": --tumor_sample and --normal_sample are the same sample \"" + tumor +
                              "\"; the normal sample must be another sample");
}

void checkNormalHasTumorContigs(const std::string& algo, const ReadFileHeader* reads, const std::string& tumor,
                                const std::string& normal) {
    // Equal names return here as well; that clash is left to checkTumorIsNotNormal.
    if (!reads || normal.empty() || tumor == normal) return;
    std::string contig, tumorFile, normalFile;
    if (reads->contigMissingFor(tumor, normal, &contig, &tumorFile, &normalFile))
        throw InvalidArgument(algo + ": contig " + contig + " of the tumor input " + tumorFile +
                              " is not in the header of the normal input " + normalFile + " (sample " + normal +
                              "): the tumor's reads there would be compared with no normal");
}
