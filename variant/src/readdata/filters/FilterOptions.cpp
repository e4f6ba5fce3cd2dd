/*
 * Parses and reports option values for read filters, and holds the table of parameters that each
 * filter kind accepts. The number parsers write straight into the caller's field and return false
 * after printing a message, so a caller can go on and report further bad options. The parameter
 * lists are constant arrays closed by an empty entry, tied to kind names in one table. Filter
 * builders fetch their list through readFilterParamsOf, by exact name.
 */
#include "readdata/filters/FilterOptions.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/DataNumber.h"
#include "base/Exception.h"
#include "readdata/reads/ReadFilter.h"

namespace {

// The value without the blanks after it, which the filters' texts may carry.
std::string withoutTrailingBlanks(const std::string& value) {
    // The cast matters: isspace is undefined for a negative char. A value of blanks alone becomes
    // empty.
    size_t n = value.size();
    while (n > 0 && isspace(static_cast<unsigned char>(value[n - 1]))) --n;
    return value.substr(0, n);
}

// Gives the side on which a number was too large to be read, when its text is all there is to go
// by. Leading blanks are skipped to reach the sign.
bool negativeText(const std::string& value) {
    size_t i = 0;
    while (i < value.size() && isspace(static_cast<unsigned char>(value[i]))) ++i;
    return i < value.size() && value[i] == '-';
}

void printInvalid(const std::string& filter, const std::string& key, const std::string& value) {
    fprintf(stderr, "%s: Invalid %s value %s\n", filter.c_str(), key.c_str(), value.c_str());
}

void printOutOfRange(const std::string& filter, const std::string& key, const std::string& value, uint32_t lo,
                     uint32_t hi) {
    fprintf(stderr, "%s: %s val %s is %s\n", filter.c_str(), key.c_str(), value.c_str(),
            outOfRangeText(lo, hi).c_str());
}

}  // namespace

// Text that is no number leaves the field as it was. A number outside lo to hi also returns false,
// but the field is then set to the nearer bound.
bool parseIntOption(const std::string& filter, const std::string& key, const std::string& value, int32_t lo,
                    int32_t hi, int32_t* field, int base) {
    const std::string text = withoutTrailingBlanks(value);
    int64_t v = 0;
    // The C notation less its octal: "061" would read as 49 without a word.
    const NumberText t = readWholeInt64(text.c_str(), INT64_MIN, INT64_MAX, &v, base == 0 ? kDecimalOrHex : base);
    if (t == NumberText::NotANumber) {
        printInvalid(filter, key, value);
        return false;
    }
    // A value too big even for 64 bits is moved to the end its sign points to, so the range test
    // below handles it like any other.
    if (t == NumberText::OutOfRange) v = negativeText(text) ? INT64_MIN : INT64_MAX;
    // With bounds 0 and 255, the text 300 stores 255 and -4 stores 0, and both print a message and
    // fail.
    if (v < lo || v > hi) {
        *field = v < lo ? lo : hi;
        printOutOfRange(filter, key, value, uint32_t(lo), uint32_t(hi));
        return false;
    }
    *field = int32_t(v);
    return true;
}

// Works like parseIntOption, clamping included: with bounds 0 and 1, the text 1.5 stores 1 and
// returns false.
bool parseDoubleOption(const std::string& filter, const std::string& key, const std::string& value, double lo,
                       double hi, double* field) {
    const std::string text = withoutTrailingBlanks(value);
    double v = 0;
    const NumberText t = readFiniteDouble(text.c_str(), &v);
    if (t == NumberText::NotANumber) {
        printInvalid(filter, key, value);
        return false;
    }
    // HUGE_VAL stands in for a magnitude no double can hold, so that the comparison with the
    // bounds still picks the right side.
    if (t == NumberText::OutOfRange) v = negativeText(text) ? -HUGE_VAL : HUGE_VAL;
    if (v < lo || v > hi) {
        *field = v < lo ? lo : hi;
        printOutOfRange(filter, key, value, uint32_t(lo), uint32_t(hi));
        return false;
    }
    *field = v;
    return true;
}

// Only prints; the caller has to mark its own parse as failed.
void printUnknownOption(const std::string& filter, const std::string& key) {
    REPORT_ERROR("%s: Unknown option %s\n", filter.c_str(), key.c_str());
}

namespace {

// Range texts start with the bounds in brackets, both included. Words after the bracket tell what
// a value near the upper bound would mean.
const char* const kQual = "[0,255]";
const char* const kBool = "true|false";

// Holds nothing but the closing entry, so a filter without options still has a list, unlike the
// kinds whose list is null below.
const ReadFilterParam kNone[] = {{}};
const ReadFilterParam kMapQual[] = {
    {"min_map_qual", RF_NUMBER, kQual}, {"max_map_qual", RF_NUMBER, kQual}, {}};
// The upper bound is the largest unsigned 32-bit number, not the signed limit used for most counts
// in these tables.
const ReadFilterParam kReadLength[] = {
    {"min_read_len", RF_NUMBER, "[0,4294967295] a minimum to reach: a higher one only keeps fewer"},
    {"max_read_len", RF_NUMBER, "[0,4294967295] a maximum to allow: a higher one only keeps more"}, {}};
const ReadFilterParam kOverclipping[] = {
    {"min_align_len", RF_NUMBER, "[0,2147483647] a minimum to reach: a higher one only keeps fewer"},
    {"count_both_ends", RF_KEYWORD, kBool},
    {}};
// Of N buckets of read names, buckets L to M are kept (L 1 when left out).
const ReadFilterField kRatio[] = {
    {"L", '-', "[1,2147483647] a first bucket: bounded by M", true, "M"},
    {"M", '/', "[1,2147483647] a last bucket: bounded by N", false, "N"},
    {"N", '\0', "[1,2147483647] a count of buckets: a higher one only splits finer", false, nullptr},
    {}};
// The ratio is one text split into the fields of kRatio: 2-3/10 is L 2, M 3 and N 10, and 3/10
// leaves L out, which makes it 1.
const ReadFilterParam kDownSample[] = {
    {"ratio", RF_FIELDS, nullptr, kRatio},
    {"seed", RF_NUMBER, "[-2147483648,2147483647] a seed: any value is as good as another"},
    {"rgid", RF_TEXT, nullptr},
    {}};
const ReadFilterParam kFlagModifier[] = {{"drop", RF_TEXT, nullptr}, {"pass", RF_TEXT, nullptr}, {}};
// The two keywords take true or false, whereas mark_dup is a flag. The kind's row below also names
// the characters that separate items.
const ReadFilterParam kReadName[] = {
    {"read_name_file", RF_INPUT, nullptr}, {"read_name", RF_TEXT, nullptr}, {"include", RF_KEYWORD, kBool},
    {"exclude", RF_KEYWORD, kBool},        {"mark_dup", RF_FLAG, nullptr},  {}};
const ReadFilterParam kUltima[] = {
    {"flat_base_qual", RF_NUMBER, kQual}, {"flat_ins_qual", RF_NUMBER, kQual}, {"flat_del_qual", RF_NUMBER, kQual},
    {"keep_oq", RF_KEYWORD, kBool},       {"use_oq", RF_KEYWORD, kBool},       {"remove_bi_bd", RF_KEYWORD, kBool},
    {"remove_oq", RF_KEYWORD, kBool},     {"rgid", RF_TEXT, nullptr},          {}};
// The levels text allows up to 94 numbers joined by a slash, such as 10/20/30. Since each lies in
// 0 to 93, 94 is also the count of different values.
const ReadFilterParam kQualCal[] = {
    {"table", RF_INPUT, nullptr},
    // 0 leaves each reported quality its own prior.
    {"prior", RF_NUMBER, "[0,100]"},
    {"min_qual", RF_NUMBER, kQual},
    // Levels joined by '/', each also held to the table's highest quality.
    {"levels", RF_NUMBER, "list<=94/:[0,93]"},
    {"rounding_down", RF_KEYWORD, kBool},
    {"indel", RF_KEYWORD, kBool},
    {"keep_oq", RF_KEYWORD, kBool},
    {"use_oq", RF_KEYWORD, kBool},
    {"remove_bi_bd", RF_KEYWORD, kBool},
    {"remove_oq", RF_KEYWORD, kBool},
    {}};
// Large values are harmless to the meaning: no repeat in a read can be longer than the read, so
// past that length a higher number changes nothing.
const ReadFilterParam kTrimRepeat[] = {
    {"max_repeat_unit", RF_NUMBER, "[0,2147483647] bases of the longest repeat unit looked for: past the read's length none is "
                          "longer"},
    {"min_repeat_span", RF_NUMBER, "[0,2147483647] bases a repeat must span to be trimmed: past the read's length none is"},
    {"rgid", RF_TEXT, nullptr},
    {}};
const ReadFilterParam kClipPalindrome[] = {
    {"min_palindrome_size", RF_NUMBER, "[2,2147483647] bases a palindrome must span to be clipped: past the read's length none is"},
    {"min_match_fraction", RF_NUMBER, "[0,1]"}, {}};
// The lower bounds 4, 1 and 0 and the upper bound are the same as in the setOptions of this
// filter, which checks them by itself, so a change to one side needs the other.
const ReadFilterParam kClip3End[] = {
    {"min_hp_len", RF_NUMBER, "[4,2147483647] bases a homopolymer must span: past the read's length none is"},
    {"max_dist_to_hp", RF_NUMBER, "[1,2147483647] bases a homopolymer may lie from the clip: past the read's length every one does"},
    {"debug", RF_NUMBER, "[0,2147483647] a diagnostic level: a higher one only prints more"}, {}};
// Numbers with the range [0,1] act as switches or choose between two modes, while clip takes one
// of three words, separated here by a bar.
const ReadFilterParam kTrimPrimer[] = {
    {"amplicon_table", RF_INPUT, nullptr},   {"metrics", RF_OUTPUT, nullptr},
    {"trim_base_qual", RF_NUMBER, kQual},    {"align_tol", RF_NUMBER, "[0,100]"},
    {"match_mode", RF_NUMBER, "[0,1]"},      {"trim_mode", RF_NUMBER, "[0,1]"},
    {"discard_unmatched", RF_NUMBER, "[0,1]"}, {"advanced_match", RF_NUMBER, "[0,9]"},
    {"calc_stat", RF_NUMBER, "[0,1]"},       {"clip", RF_KEYWORD, "low_bq|soft|hard"},
    {"amplicon_tag", RF_TEXT, nullptr},      {}};
// The names must match the keys in CorrectBarcode::setOptions. That method passes over a key it
// does not know without an error, so a misspelling on either side would go unnoticed there.
const ReadFilterParam kCorrectBarcode[] = {
    {"whitelist", RF_INPUT, nullptr},
    // 0: the whole raw barcode.
    {"barcode_len", RF_NUMBER, "[0,1000]"},
    {"umi_len", RF_NUMBER, "[0,1000]"},
    // 0 leaves ecc_dist the bound of edits.
    {"ecc_lev_dist", RF_NUMBER, "[0,16]"},
    {"ecc_dist", RF_NUMBER, "[0,16]"},
    {"ecc_dangling", RF_NUMBER, "[0,16]"},
    // 0 corrects; above 0 keeps the reads whose barcodes lie farther apart.
    {"check_ed", RF_NUMBER, "[0,1000]"},
    {"rm_no_cb", RF_NUMBER, "[0,1]"},
    {"uncorrected_barcode_tag", RF_TEXT, nullptr},
    {"corrected_barcode_tag", RF_TEXT, nullptr},
    {"corrected_umi_tag", RF_TEXT, nullptr},
    {}};
const ReadFilterParam kAssignGene[] = {
    {"gtf", RF_INPUT, nullptr},           {"type", RF_TEXT, nullptr},
    // A bin width of 0 labels no bin (NA).
    {"min_mapq", RF_NUMBER, kQual},       {"ref_interval", RF_NUMBER, "[0,2147483647] bases of the bins that label reads of no gene (0: none): past the contig one bin holds it"},
    {"split_on_N", RF_NUMBER, "[0,1]"},   {"debug", RF_NUMBER, "[0,1]"},
    {}};
// Either up to 32 phases joined by a plus, such as 0+1 with each in 0 to 31, or the word tag. That
// second form is no number although the entry is typed as one.
const ReadFilterParam kPhased[] = {
    {"phased_vcf", RF_INPUT, nullptr},
    // Phases joined by '+', or tag[:TAG] (no number: the filter reads it).
    {"phase_select", RF_NUMBER, "list<=32+:[0,31]|tag"},
    {"dbg", RF_FLAG, nullptr},
    {}};

// Ties a kind's name to its list. The list is held by pointer to the constant arrays above, which
// last as long as the program.
struct KindParams {
    const char* kind;
    ReadFilterParams params;
};

// The names must equal, letter by letter, those the builders pass to readFilterParamsOf. A null
// list marks a kind for which no parameter entries are given.
const KindParams kKinds[] = {
    {"MapQualFilter", {kMapQual}},
    {"ReadLengthFilter", {kReadLength}},
    {"OverclippingFilter", {kOverclipping}},
    {"DownSampleFilter", {kDownSample}},
    {"ReadTagFilter", {nullptr}},
    {"ReadFlagFilter", {nullptr}},
    {"GoodCigarReadFilter", {nullptr}},
    {"BadCigarReadFilter", {nullptr}},
    {"WellformedReadFilter", {nullptr}},
    {"MalformedReadFilter", {nullptr}},
    {"AlgoFlagFilterModifier", {kFlagModifier}},
    // Groups of items joined by ';'.
    {"ReadNameFilter", {kReadName, ",;"}},
    {"UltimaReadFilter", {kUltima}},
    {"QualCalFilter", {kQualCal}},
    {"TrimRepeat", {kTrimRepeat}},
    {"ClipPalindromeReadTransform", {kClipPalindrome}},
    {"SimplifyCigarTransform", {kNone}},
    {"Clip3EndSoftclipNearHomopolymerReadTransform", {kClip3End}},
    {"TrimPrimerReadTransform", {kTrimPrimer}},
    {"CorrectBarcodeReadTransform", {kCorrectBarcode}},
    {"AssignGeneReadTransform", {kAssignGene}},
    {"PhasedReadFilter", {kPhased}},
};

}  // namespace

// Compares text, not pointers, since equal literals in different source files need not share an
// address. The row is returned by value, and the arrays behind it are static, so the caller may
// keep it.
ReadFilterParams readFilterParamsOf(const char* kind) {
    for (const KindParams& k : kKinds)
        if (!strcmp(k.kind, kind)) return k.params;
    // A kind missing here is a fault of the table, found by the tests.
    throw RuntimeError(std::string("read filter kind ") + kind + " states no parameters");
}
