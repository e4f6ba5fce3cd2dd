/*
 * Judges variant calls by hard limits on their VCF annotations. A filter's constructor takes its
 * limits from a parameter map and checks them, so a bad value throws before a record is judged.
 * Its predict then reads INFO or FORMAT values through the helpers here, where an absent field or
 * a "." gives the fallback and a malformed number throws, and returns one score per allele, or an
 * empty vector for no verdict. The haplotype filter alone keeps state between records: learn and
 * merge fill a table that finishLearning hands to the next pass. Builder objects at the end enter
 * the filters in a shared registry during static initialization.
 */
#include "algo/onco/filter/RODoriro.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "algo/vmodel/VariantGetter.h"
#include "base/DataNumber.h"
#include "base/Exception.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"
#include "readdata/vcf/VcfAlts.h"
#include "readdata/vcf/VcfNumber.h"

// The registry is built on the first call, so a builder that is a global object can register
// itself whatever the order in which translation units are initialized.
RODoriroRegistry& roDoriroRegistry() {
    static RODoriroRegistry registry;
    return registry;
}

// The registry keeps this object's address, so a builder has to live as long as the registry is
// used. Those below are namespace-scope objects for that reason.
RODoriroBuilder::RODoriroBuilder(const char* key, const char* name, const RODoriroParameter* rows)
    : displayName(name), parameters(rows) {
    roDoriroRegistry().emplace(key, this);
}

namespace {

// A parameter read whole: "12x" is a typo, not 12, and NaN passes every check.
[[noreturn]] void throwParameterNotANumber(const char* name, const std::string& text) {
    throw InvalidArgument("ROdoriro: Invalid " + std::string(name) + " value " + text + ".");
}

[[noreturn]] void throwParameterOutOfRange(const char* name, const std::string& text, const std::string& range) {
    throw InvalidArgument("ROdoriro: " + std::string(name) + " " + text + " is " + range + ".");
}

// DBL_MAX stands for "no upper limit" and then only the lower bound is named. A max of 255 gives
// "out of range [0, 255]".
std::string doubleRange(double max) {
    char text[128];
    if (max == DBL_MAX) snprintf(text, sizeof text, "not a double >= %g", 0.0);
    else snprintf(text, sizeof text, "out of range [%g, %g]", 0.0, max);
    return text;
}

}  // namespace

void checkIntParameter(const char* name, int min, int value) {
    if (value < min) {
        char text[256];
        snprintf(text, sizeof text, "ROdoriro: %s %d is not an int >= %d.", name, value, min);
        throw InvalidArgument(text);
    }
}

// Zero and max themselves are accepted. A NaN makes both comparisons false, so the value must
// already be known to be a number; doubleParameter sees to that by reading the text with
// readFiniteDouble first.
void checkDoubleParameter(const char* name, double max, double value) {
    char text[256];
    if (value < 0 && max == DBL_MAX) {
        snprintf(text, sizeof text, "ROdoriro: %s %g is not a double >= %g.", name, value, 0.0);
        throw InvalidArgument(text);
    }
    if (value < 0 || value > max) {
        snprintf(text, sizeof text, "ROdoriro: %s %g is out of range [%g, %g].", name, value, 0.0, max);
        throw InvalidArgument(text);
    }
}

// The default is returned as it is, without the check against min; only a value given in params is
// tested.
int intParameter(const std::map<std::string, std::string>& params, const char* name, int def, int min) {
    auto it = params.find(name);
    if (it == params.end()) return def;
    int value = 0;
    // The text is read over the whole int range and min is applied afterwards. A number that fits
    // an int but is too small is thus reported by checkIntParameter, and one that does not fit is
    // quoted as written. The throwing cases need no break because both helpers are noreturn.
    switch (readWholeInt<int>(it->second.c_str(), INT_MIN, INT_MAX, &value)) {
        case NumberText::NotANumber: throwParameterNotANumber(name, it->second);
        case NumberText::OutOfRange: throwParameterOutOfRange(name, it->second, "not an int >= " + std::to_string(min));
        case NumberText::Ok: break;
    }
    checkIntParameter(name, min, value);
    return value;
}

// The default skips the range check here too, and the N ratio filter relies on it: its fallback of
// 2 lies above the maximum of 1 that a given value may have, and leaves the filter switched off.
double doubleParameter(const std::map<std::string, std::string>& params, const char* name, double def,
                       double max) {
    auto it = params.find(name);
    if (it == params.end()) return def;
    double value = 0;
    switch (readFiniteDouble(it->second.c_str(), &value)) {
        case NumberText::NotANumber: throwParameterNotANumber(name, it->second);
        case NumberText::OutOfRange: throwParameterOutOfRange(name, it->second, doubleRange(max));
        case NumberText::Ok: break;
    }
    checkDoubleParameter(name, max, value);
    return value;
}

// Gives one word per allele in the order of probs. A probability equal to the threshold does not
// fail: with 0.5 as threshold, 0.9 and 0.5 give id and "SITE".
std::vector<std::string> alleleFilterWords(const std::vector<double>& probs, double threshold, const std::string& id) {
    std::vector<std::string> words;
    words.reserve(probs.size());
    for (double p : probs) words.push_back(p > threshold ? id : "SITE");
    return words;
}

// One allele at or below the threshold keeps the whole site, and so does an empty probs. The test
// is negated so that a NaN also counts as not failing. The value stored is a plain 1.0, not a
// probability.
std::map<std::string, double> siteFilterIfAllAlleles(const std::vector<double>& probs, double threshold,
                                                     const std::string& id) {
    if (probs.empty()) return {};
    for (double p : probs)
        if (!(p > threshold)) return {};
    return {{id, 1.0}};
}

// Judges the site by its first allele alone, which is enough where a filter gives the same score
// to every allele. Unlike siteFilterIfAllAlleles it stores the probability itself.
std::map<std::string, double> siteFilterFromFirst(const std::vector<double>& probs, double threshold,
                                                  const std::string& id) {
    if (probs.empty() || !(probs[0] > threshold)) return {};
    return {{id, probs[0]}};
}

namespace {

// The two overloads differ in the type of out, which lets readValues be a single template for both
// number types.
VcfNumber readVcfValue(const char* key, const std::string& text, double* out) {
    return readVcfFieldDouble(key, text.c_str(), out);
}
// The lower limit depends on the key, by way of vcfLeastValue, so the same negative number may be
// accepted in one field and refused in another.
VcfNumber readVcfValue(const char* key, const std::string& text, int* out) {
    return readVcfInt<int>(text.c_str(), vcfLeastValue<int>(key, INT_MIN), INT_MAX, out);
}

// The values of a field read whole; a "." among them reads as the field
// absent (false, out empty): a filter judges no allele on part of its data.
template <class T>
bool readValues(const VariantContext& record, const char* kind, const char* key, const std::string& sample,
                const std::vector<std::string>& values, std::vector<T>& out) {
    out.clear();
    out.reserve(values.size());
    for (const std::string& v : values) {
        T x{};
        const VcfNumber what = readVcfValue(key, v, &x);
        // Values are read in order and the first "." ends the reading, so in "1,.,x" the malformed
        // "x" is never reached and the field simply counts as absent. A malformed value before the
        // "." throws. The message gives the position plus one, as VCF counts from 1.
        if (what == VcfNumber::Missing) {
            out.clear();
            return false;
        }
        if (what != VcfNumber::Ok)
            throw InvalidArgument(vcfNumberMessage(what, kind, key, v, sample, record.chrom, int64_t(record.pos) + 1));
        out.push_back(x);
    }
    return true;
}

// The default stands in for a missing key, an empty list and a list with a "." in it alike; the
// caller cannot tell these apart. It replaces the whole list, never single values.
template <class T>
std::vector<T> infoNumbers(const VariantGetter& record, const char* key, const std::vector<T>& def) {
    const std::vector<std::string>* values = infoValues(*record.record, key);
    std::vector<T> out;
    if (!values || values->empty() || !readValues(*record.record, "INFO", key, std::string(), *values, out))
        return def;
    return out;
}

// Works as infoNumbers does, but on one sample's column; the sample's name also goes into the
// message for a malformed value.
template <class T>
std::vector<T> formatNumbers(const VariantGetter& record, const std::string& sample, const char* key,
                             const std::vector<T>& def) {
    const std::vector<std::string>* values = formatValues(*record.record, sample, key);
    std::vector<T> out;
    if (!values || values->empty() || !readValues(*record.record, "FORMAT", key, sample, *values, out)) return def;
    return out;
}

size_t altCount(const VariantGetter& record) { return record.record->alts.size(); }

}  // namespace

std::vector<int> getInfoInts(const VariantGetter& record, const char* key) { return infoNumbers<int>(record, key, {}); }

std::vector<int> getFormatInts(const VariantGetter& record, const std::string& sample, const std::string& key,
                               const std::vector<int>& fallback) {
    return formatNumbers<int>(record, sample, key.c_str(), fallback);
}

// Looks only at whether strings are stored, without reading them as numbers. It can therefore be
// true for a field from which getInfoInts returns nothing because one of its values is ".".
bool hasInfoValues(const VariantGetter& record, const char* key) {
    const std::vector<std::string>* values = infoValues(*record.record, key);
    return values && !values->empty();
}

// Such an allele is held as a single byte below 32, which no base letter can be. The cast matters
// where char is signed: a byte of 128 or more would otherwise be negative and pass the test.
// Filters that check this give the allele 0.0 instead of judging its values.
bool isSymbolicAllele(const Allele& a) { return a.length == 1 && (unsigned char)a.bases[0] < 32; }

// Turns the first probability into a Phred value from 1 to 93: 0.001 gives 30, and 1 gives 0,
// which is raised to 1. An empty probs counts as probability 0, whose logarithm makes q infinite;
// the negated comparison sends that and a NaN to 93 before lround could see them.
int filterPhred(const std::vector<double>& probs) {
    const double q = -10 * std::log10(probs.empty() ? 0.0 : probs[0]);
    if (!(q <= 93)) return 93;
    return std::max(1, int(std::lround(q)));
}

std::vector<double> getInfoDoubles(const VariantGetter& record, const char* key, const std::vector<double>& def) {
    return infoNumbers<double>(record, key, def);
}

std::vector<double> getFormatDoubles(const VariantGetter& record, const std::string& sample, const char* key,
                                     const std::vector<double>& def) {
    return formatNumbers<double>(record, sample, key, def);
}

// Splits the text into one group of counts per allele, REF first: "[10,12|3,0]" becomes {10,12}
// and {3,0}. An empty result means that a count was "."; a malformed count throws with the raw
// text in the message.
std::vector<std::vector<int>> parseAlleleStrandCounts(const VariantGetter& record, const std::string& raw) {
    std::string text;
    text.reserve(raw.size());
    for (char c : raw)
        if (c != '[' && c != ']') text += c;
    std::vector<std::vector<int>> groups;
    std::vector<int> group;
    // One count; false for "." (the table reads as absent).
    auto count = [&](size_t start, size_t length) {
        const std::string piece = text.substr(start, length);
        int v = 0;
        const VcfNumber what = readVcfInt<int>(piece.c_str(), 0, INT_MAX, &v);
        if (what == VcfNumber::Missing) return false;
        if (what != VcfNumber::Ok)
            throw InvalidArgument(vcfNumberMessage(what, "INFO", "AS_SB_TABLE", raw, std::string(),
                                                   record.record->chrom, int64_t(record.record->pos) + 1));
        group.push_back(v);
        return true;
    };
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != ',' && c != '|') continue;
        // Two separators in a row enclose no text, and such an empty piece is skipped rather than
        // read as a number.
        if (i > start && !count(start, i - start)) return {};
        start = i + 1;
        if (c == '|') {
            if (!group.empty()) groups.push_back(group);
            group.clear();
        }
    }
    if (start < text.size()) {
        // The last count has no separator after it, so it is read here and its group is closed by
        // hand.
        if (!count(start, std::string::npos)) return {};
        groups.push_back(group);
    }
    // A table with a group for every listed entry gives those of the alleles.
    const VcfAlts* alts = record.alts;
    // Entries of the ALT column that are no alleles, such as "*", may have groups of their own,
    // which must go before groups are matched to alleles by index. For ALT "A,*,C" with four
    // groups, groups 0, 1 and 3 remain. The exact size test keeps groups[a] in range; a table of
    // another size is returned as parsed and left to the caller to compare.
    if (alts && alts->alleles() < alts->listed() && groups.size() == alts->listed() + 1) {
        std::vector<std::vector<int>> kept(1, groups[0]);
        for (unsigned a : alts->alleleNumbers()) kept.push_back(groups[a]);
        groups.swap(kept);
    }
    return groups;
}

// A filter without a description adds no header line. The quotes are part of the value because VCF
// writes a Description as a quoted string.
void KeyedRODoriro::addHeaderLines(VCFHeader& header) const {
    if (!description_) return;
    const std::string quoted = std::string("\"") + description_ + "\"";
    header.addDef("FILTER", id_.c_str(), "Description", quoted.c_str(), nullptr);
}

namespace {

// Spreads one verdict on the site over n alleles, so that filters judging a site as a whole return
// the same shape of result as those judging each allele.
std::vector<double> same(size_t n, bool fail) { return std::vector<double>(n, fail ? 1.0 : 0.0); }

// Fails an ALT allele whose median base quality is below the limit. The first MBQ value is the
// REF's and is skipped: 30,18,25 with a limit of 20 gives 1.0 and 0.0. A missing field, or one
// with the REF value alone, gives no verdict.
class BaseQualityRODoriro : public Cloned<BaseQualityRODoriro> {
public:
    BaseQualityRODoriro(const std::map<std::string, std::string>& p, const RODoriroContext&, const std::string& id)
        : Cloned(id, kArtifactCategory, true, "alt median base quality"),
          minQual_(doubleParameter(p, "min_median_base_qual", 20, 255)) {}
    std::vector<double> predict(const VariantGetter& r, const std::vector<unsigned char>&, Locus) const override {
        const std::vector<double> mbq = getInfoDoubles(r, "MBQ", {});
        std::vector<double> out;
        for (size_t i = 1; i < mbq.size(); ++i) out.push_back(mbq[i] < minQual_ ? 1.0 : 0.0);
        return out;
    }

private:
    double minQual_;
};

// Fails an ALT allele whose median mapping quality is below the limit, except that a long
// insertion is judged by the REF's value, the first in MMQ.
class MappingQualityRODoriro : public Cloned<MappingQualityRODoriro> {
public:
    MappingQualityRODoriro(const std::map<std::string, std::string>& p, const RODoriroContext&,
                           const std::string& id)
        : Cloned(id, kArtifactCategory, true, "ref - alt median mapping quality"),
          minQual_(doubleParameter(p, "min_median_map_qual", 30, 255)),
          longIndel_(intParameter(p, "long_indel_length", 5, 0)) {}
    std::vector<double> predict(const VariantGetter& r, const std::vector<unsigned char>&, Locus) const override {
        const std::vector<double> mmq = getInfoDoubles(r, "MMQ", {});
        std::vector<double> out;
        if (mmq.size() < 2) return out;
        const VariantContext& v = *r.record;
        // Values beyond the last ALT allele belong to no allele.
        const size_t n = std::min(mmq.size() - 1, v.alts.size());
        for (size_t i = 1; i <= n; ++i) {
            const Allele& alt = v.alts[i - 1];
            // The allele still gets a score, since leaving it out would shift the scores of the
            // alleles after it.
            if (isSymbolicAllele(alt)) {
                out.push_back(0.0);
                continue;
            }
            // Both lengths are made signed before the subtraction, so a deletion gives a negative
            // difference and keeps its own quality. With the default of 5, REF "A" and ALT
            // "ACGTTA" differ by exactly 5 and the REF's quality is used; one base less and the
            // ALT's own is.
            const long diff = long(alt.length) - long(v.ref.length);
            const double q = diff >= longIndel_ ? mmq[0] : mmq[i];
            out.push_back(q < minQual_ ? 1.0 : 0.0);
        }
        return out;
    }

private:
    double minQual_;
    int longIndel_;
};

// Fails an allele whose median distance is below the limit. MPOS has no REF value, so the loop
// starts at the first entry.
class ReadPositionRODoriro : public Cloned<ReadPositionRODoriro> {
public:
    ReadPositionRODoriro(const std::map<std::string, std::string>& p, const RODoriroContext&, const std::string& id)
        : Cloned(id, kArtifactCategory, true, "median distance of alt variants from end of reads"),
          minPos_(intParameter(p, "min_median_pos", 1, 0)) {}
    std::vector<double> predict(const VariantGetter& r, const std::vector<unsigned char>&, Locus) const override {
        std::vector<double> out;
        // Values of -1 and below are not judged and score 0.0. With the default limit of 1, a
        // distance of 0 fails and a distance of 1 passes.
        for (double v : getInfoDoubles(r, "MPOS", {})) out.push_back(v < double(minPos_) && v > -1 ? 1.0 : 0.0);
        return out;
    }

private:
    int minPos_;
};

// Compares the REF with the first ALT allele only and gives the result to all alleles of the
// record. The difference has to exceed the limit: at the default, exactly 10000 bases still pass.
class FragmentLengthRODoriro : public Cloned<FragmentLengthRODoriro> {
public:
    FragmentLengthRODoriro(const std::map<std::string, std::string>& p, const RODoriroContext&,
                           const std::string& id)
        : Cloned(id, kArtifactCategory, false, "abs(ref - alt) median fragment length"),
          maxDiff_(intParameter(p, "max_mfrl_diff", 10000, 0)) {}
    std::vector<double> predict(const VariantGetter& r, const std::vector<unsigned char>&, Locus) const override {
        const std::vector<double> mfrl = getInfoDoubles(r, "MFRL", {});
        // The test needs the REF's and the first ALT's value.
        if (mfrl.size() < 2) return {};
        return same(altCount(r), std::fabs(mfrl[1] - mfrl[0]) > double(maxDiff_));
    }

private:
    int maxDiff_;
};

// Fails an allele with fewer unique reads than the limit. At the default of 0 an allele without
// unique reads still passes, so the filter has an effect on counts from zero up only once a higher
// limit is set.
class DuplicateReadRODoriro : public Cloned<DuplicateReadRODoriro> {
public:
    DuplicateReadRODoriro(const std::map<std::string, std::string>& p, const RODoriroContext&,
                          const std::string& id)
        : Cloned(id, kArtifactCategory, true, "evidence for alt allele is overrepresented by apparent duplicates"),
          minUnique_(intParameter(p, "unique_alt_reads", 0, 0)) {}
    std::vector<double> predict(const VariantGetter& r, const std::vector<unsigned char>&, Locus) const override {
        std::vector<double> out;
        for (int c : getInfoInts(r, "AS_UNIQ_ALT_READ_COUNT")) out.push_back(c < minUnique_ ? 1.0 : 0.0);
        return out;
    }

private:
    int minUnique_;
};

class StrictStrandBiasRODoriro : public Cloned<StrictStrandBiasRODoriro> {
public:
    StrictStrandBiasRODoriro(const std::map<std::string, std::string>& p, const RODoriroContext&,
                             const std::string& id)
        : Cloned(id, kArtifactCategory, true, "Evidence for alt allele is not represented in both directions"),
          minPerStrand_(intParameter(p, "min_alt_reads_per_strand", 0, 0)) {}
    std::vector<double> predict(const VariantGetter& r, const std::vector<unsigned char>&, Locus) const override {
        // A limit of 0, the default, switches the filter off before the table is parsed, so a
        // malformed table throws only when the filter is in use.
        if (minPerStrand_ == 0) return {};
        const std::vector<std::string>* values = infoValues(*r.record, "AS_SB_TABLE");
        if (!values || values->empty()) return {};
        // The INFO values come as a list, but commas also separate the counts inside the table, so
        // the pieces are joined again before parsing: "10", "12|3" and "0" become "10,12|3,0".
        std::string text = (*values)[0];
        for (size_t i = 1; i < values->size(); ++i) text += "," + (*values)[i];
        if (text.empty()) return {};
        const std::vector<std::vector<int>> groups = parseAlleleStrandCounts(r, text);
        const std::vector<Allele>& alts = r.record->alts;
        // Without one group per allele the counts cannot be matched to alleles.
        if (groups.size() != alts.size() + 1) return {};
        std::vector<double> out;
        // Stays false when every ALT allele is symbolic. The result is then empty, meaning no
        // verdict, instead of a row of zeros that would read as passing.
        bool judged = false;
        for (size_t i = 1; i < groups.size(); ++i) {
            if (isSymbolicAllele(alts[i - 1])) {
                out.push_back(0.0);
                continue;
            }
            judged = true;
            bool empty = false;
            for (int c : groups[i]) empty = empty || c <= 0;
            out.push_back(empty ? 1.0 : 0.0);
        }
        return judged ? out : std::vector<double>();
    }

private:
    int minPerStrand_;
};

class NRatioRODoriro : public Cloned<NRatioRODoriro> {
public:
    NRatioRODoriro(const std::map<std::string, std::string>& p, const RODoriroContext& ctx, const std::string& id)
        : Cloned(id, kArtifactCategory, false, "Ratio of N to alt exceeds specified ratio"),
          tumor_(ctx.tumor_sample), normal_(ctx.normal_sample), maxRatio_(doubleParameter(p, "max_n_ratio", 2, 1)) {}
    std::vector<double> predict(const VariantGetter& r, const std::vector<unsigned char>&, Locus) const override {
        // A limit of 1 or more, as with the fallback of 2, switches the filter off before a field
        // is read.
        if (maxRatio_ >= 1) return {};
        const std::vector<int> ncount = getInfoInts(r, "NCount");
        if (ncount.empty() || ncount[0] == 0) return {};
        const std::vector<double> tumorAd = getFormatDoubles(r, tumor_, "AD", {});
        if (tumorAd.empty()) return {};
        int32_t depth = 0;
        for (double v : tumorAd) depth = int32_t(depth + v);
        depth = int32_t(depth - tumorAd[0]);
        if (!normal_.empty()) {
            const std::vector<double> normalAd = getFormatDoubles(r, normal_, "AD", {});
            if (normalAd.empty()) return {};
            depth = int32_t(depth - normalAd[0]);
        }
        if (depth == 0) return {};
        return same(altCount(r), double(ncount[0]) / double(depth) >= maxRatio_);
    }

private:
    std::string tumor_, normal_;
    double maxRatio_;
};

// Reads the tumor sample's AF alone, one value per ALT allele and none for the REF. A fraction
// equal to the limit passes, so the default of 0 fails no allele whose fraction is zero or more.
class AlleleFractionRODoriro : public Cloned<AlleleFractionRODoriro> {
public:
    AlleleFractionRODoriro(const std::map<std::string, std::string>& p, const RODoriroContext& ctx,
                           const std::string& id)
        : Cloned(id, kArtifactCategory, true, "Allele fraction is below specified threshold"),
          tumor_(ctx.tumor_sample), minAf_(doubleParameter(p, "min_tumor_af", 0, 1)) {}
    std::vector<double> predict(const VariantGetter& r, const std::vector<unsigned char>&, Locus) const override {
        std::vector<double> out;
        for (double af : getFormatDoubles(r, tumor_, "AF", {})) out.push_back(af < minAf_ ? 1.0 : 0.0);
        return out;
    }

private:
    std::string tumor_;
    double minAf_;
};

// Counts the alleles whose TLOD is above the fixed limit and fails the site when there are more
// than allowed. TLOD 6.3,2.0,4.1 has two such alleles; with the default of 1 all three get 1.0,
// the weak one included. The result is as long as TLOD, so without that field it is empty.
class MultiAllelicFilter : public Cloned<MultiAllelicFilter> {
public:
    MultiAllelicFilter(const std::map<std::string, std::string>& p, const RODoriroContext&, const std::string& id)
        : Cloned(id, kArtifactCategory, false, "Site filtered because too many alt alleles pass tumor LOD"),
          maxAlts_(intParameter(p, "max_alt_count", 1, 1)) {}
    std::vector<double> predict(const VariantGetter& r, const std::vector<unsigned char>&, Locus) const override {
        const std::vector<double> tlod = getInfoDoubles(r, "TLOD", {});
        int confident = 0;
        for (double t : tlod) confident += t > kTlodLimit;
        return same(tlod.size(), confident > maxAlts_);
    }

private:
    // A natural-log likelihood ratio of 5 in log10 units.
    static constexpr double kTlodLimit = 2.171472409516259;
    int maxAlts_;
};

// Uses the first ECNT value for the whole record. With the default of 2, a count of 2 passes and a
// count of 3 fails every allele.
class ClusteredEventsRODoriro : public Cloned<ClusteredEventsRODoriro> {
public:
    ClusteredEventsRODoriro(const std::map<std::string, std::string>& p, const RODoriroContext&,
                            const std::string& id)
        : Cloned(id, kArtifactCategory, false, "Clustered events observed in the tumor"),
          maxEvents_(intParameter(p, "max_event_count", 2, 1)) {}
    std::vector<double> predict(const VariantGetter& r, const std::vector<unsigned char>&, Locus) const override {
        const std::vector<int> ecnt = getInfoInts(r, "ECNT");
        if (ecnt.empty()) return {};
        return same(altCount(r), ecnt[0] > maxEvents_);
    }

private:
    int maxEvents_;
};

class PanelofNormalRODoriro : public Cloned<PanelofNormalRODoriro> {
public:
    PanelofNormalRODoriro(const std::map<std::string, std::string>&, const RODoriroContext&, const std::string& id)
        : Cloned(id, kArtifactCategory, false, "Blacklisted site in panel of normals") {}
    std::vector<double> predict(const VariantGetter& r, const std::vector<unsigned char>&, Locus) const override {
        // The presence of the key decides; its value is not read, so a bare flag without a value
        // works as well.
        if (!infoValues(*r.record, "PON")) return {};
        return same(altCount(r), true);
    }
};

// Marks a phased variant near one that the other filters judged an artifact
// in the previous learning pass: learn records each phased record's worst
// artifact probability under its haplotype; finishLearning installs it.
class FilteredHaplotypeRODoriro : public Cloned<FilteredHaplotypeRODoriro> {
public:
    // Haplotype key to position to worst artifact probability. Positions are a multimap because
    // several records may start at the same one, and their order lets predict scan just the window
    // around a record.
    typedef std::map<std::string, std::multimap<int32_t, double>> Table;

    FilteredHaplotypeRODoriro(const std::map<std::string, std::string>& p, const RODoriroContext& ctx,
                              const std::string& id)
        : Cloned(id, kArtifactCategory, false, "Variant near filtered variant on same haplotype."),
          tumor_(ctx.tumor_sample), maxDistance_(intParameter(p, "max_haplotype_distance", 100, 0)) {}

    // Takes the highest probability over all alleles and all other artifact filters. A record
    // without a haplotype key is passed over; one that no filter objected to is stored with 0,
    // which predict later treats as nothing found.
    void learn(const VariantGetter& r, const std::vector<double>&, const std::array<std::vector<double>, 3>&,
               const Probabilities& all) override {
        const std::string key = haplotypeKey(r);
        if (key.empty()) return;
        double learned = 0;
        for (const auto& f : all) {
            // This filter's own score is left out: it comes from neighbouring records, and
            // counting it would let one bad call spread along the haplotype from pass to pass.
            if (f.first->errorCategory() == kWeakEvidenceCategory || f.first->id() == id()) continue;
            for (double v : f.second) learned = std::max(learned, v);
        }
        learning_[key].emplace(r.record->pos, learned);
    }
    // The cast requires other to be a filter of this same class. Only the tables still being
    // learned are joined, so all merges have to come before finishLearning; an entry merged later
    // would count towards the next pass.
    void merge(const RODoriro& other) override {
        for (const auto& h : static_cast<const FilteredHaplotypeRODoriro&>(other).learning_)
            learning_[h.first].insert(h.second.begin(), h.second.end());
    }
    // Until this is called predict keeps using the table of the pass before, so results do not
    // change while learning goes on. The swap leaves the old table in learning_, where it is
    // cleared for the next pass. Before the first call haplotypes_ is empty and predict gives no
    // verdict.
    void finishLearning() override {
        haplotypes_.swap(learning_);
        learning_.clear();
    }
    std::vector<double> predict(const VariantGetter& r, const std::vector<unsigned char>&, Locus) const override {
        const std::string key = haplotypeKey(r);
        if (key.empty()) return {};
        auto h = haplotypes_.find(key);
        if (h == haplotypes_.end()) return {};
        const int64_t pos = r.record->pos;
        double worst = -1;
        // The window includes both ends: position 1000 with a distance of 100 covers 900 to 1100,
        // and the record's own entry from the previous pass with it. The sums are done in 64 bits
        // because the distance may be as large as an int allows, and the lower end is clamped
        // before it is narrowed to the key's type.
        for (auto it = h->second.lower_bound(int32_t(std::max<int64_t>(INT32_MIN, pos - maxDistance_)));
             it != h->second.end() && int64_t(it->first) <= pos + maxDistance_; ++it)
            worst = std::max(worst, it->second);
        // No neighbour leaves worst at -1, and neighbours without an artifact leave it at 0; both
        // mean no verdict. Otherwise every allele gets the neighbour's probability itself, not a
        // plain 1.0.
        if (!(worst > 0)) return {};
        return std::vector<double>(altCount(r), worst);
    }

private:
    // PGT then PID of the tumor, concatenated; empty when either is absent.
    std::string haplotypeKey(const VariantGetter& r) const {
        // PGT is part of the key so that calls of one phase set lying on different haplotypes stay
        // apart: "0|1" and "1|0" with the same PID give two keys.
        const std::vector<std::string>* pgt = formatValues(*r.record, tumor_, "PGT");
        const std::vector<std::string>* pid = formatValues(*r.record, tumor_, "PID");
        if (!pgt || pgt->empty() || !pid || pid->empty()) return std::string();
        return (*pgt)[0] + (*pid)[0];
    }

    std::string tumor_;
    int maxDistance_;
    Table haplotypes_;
    Table learning_;
};

// The default here is a text of its own, separate from the number that the filter's constructor
// falls back on, so a changed default has to be changed in both places.
#define RODORIRO_PARAM(name, help, values, def) {name, 1, 0, help, OPT_NUMBER, values, def, OPT_TUNING}
// A row with a null name ends each table. The builders receive a bare pointer without a length, so
// a table without this row would have no end to stop at.
#define RODORIRO_END {nullptr, 0, 0, nullptr}
const RODoriroParameter kNone[] = {RODORIRO_END};
const RODoriroParameter kBaseQual[] = {
    RODORIRO_PARAM("min_median_base_qual", "Least median base quality of a call's ALT reads", "[0,255]", "20"),
    RODORIRO_END};
const RODoriroParameter kFragment[] = {
    RODORIRO_PARAM("max_mfrl_diff", "Most difference in bases of the median fragment lengths of the\nALT and REF reads",
                   "[0,2147483647] a maximum to allow: a higher one only keeps more", "10000"),
    RODORIRO_END};
const RODoriroParameter kMapQual[] = {
    RODORIRO_PARAM("min_median_map_qual", "Least median mapping quality of a call's ALT reads", "[0,255]", "30"),
    RODORIRO_PARAM("long_indel_length", "Indels longer than this many bases use the REF reads' mapping\nquality",
                   "[0,2147483647] indel bases past which the reference mapping quality is used: past the longest "
                   "indel none is", "5"),
    RODORIRO_END};
const RODoriroParameter kLowAf[] = {
    RODORIRO_PARAM("min_tumor_af", "Least tumor allele fraction", "[0,1]", "0"), RODORIRO_END};
const RODoriroParameter kPosition[] = {
    RODORIRO_PARAM("min_median_pos", "Least median distance in bases of the ALT to its read's end",
                   "[0,2147483647] a minimum to reach: a higher one only keeps fewer", "1"),
    RODORIRO_END};
const RODoriroParameter kMultiallelic[] = {
    RODORIRO_PARAM("max_alt_count", "Most ALT alleles at a site",
                   "[1,2147483647] a maximum to allow: a higher one only keeps more", "1"),
    RODORIRO_END};
const RODoriroParameter kClustered[] = {
    RODORIRO_PARAM("max_event_count", "Most events in an active region",
                   "[1,2147483647] a maximum to allow: a higher one only keeps more", "2"),
    RODORIRO_END};
const RODoriroParameter kHaplotype[] = {
    RODORIRO_PARAM("max_haplotype_distance", "Bases within which calls of one haplotype share the worst\n"
                   "call's artifact score", "[0,2147483647] bases within which calls count as one haplotype: past the contig "
                   "all do", "100"),
    RODORIRO_END};
const RODoriroParameter kDuplicate[] = {
    RODORIRO_PARAM("unique_alt_reads", "Fewest ALT reads of distinct fragments",
                   "[0,2147483647] a minimum to reach: a higher one only keeps fewer", "0"),
    RODORIRO_END};
const RODoriroParameter kStrictStrand[] = {
    RODORIRO_PARAM("min_alt_reads_per_strand", "Fewest ALT reads on each strand",
                   "[0,2147483647] a minimum to reach: a higher one only keeps fewer", "0"),
    RODORIRO_END};
const RODoriroParameter kNRatio[] = {
    RODORIRO_PARAM("max_n_ratio", "Most ratio of N bases to ALT bases at a site", "[0,1]", "1"), RODORIRO_END};
#undef RODORIRO_PARAM
#undef RODORIRO_END

// Registration order; the registry orders by key.
TemplateRODoriroBuilder<BaseQualityRODoriro> baseQualBuilder("base_qual", "Median Base Quality Filter", kBaseQual);
// Constructing such an object is what registers the filter, so nothing else needs to refer to it
// by name. Its parameter table is passed by pointer and, as a namespace-scope constant, lasts as
// long as the builder.
TemplateRODoriroBuilder<FragmentLengthRODoriro> fragmentBuilder("fragment", "Median Fragment Length Difference Filter",
                                                                kFragment);
TemplateRODoriroBuilder<MappingQualityRODoriro> mapQualBuilder("map_qual", "Median Mapping Quality Filter", kMapQual);
TemplateRODoriroBuilder<AlleleFractionRODoriro> lowAfBuilder("low_allele_frac", "Low Allele Fraction Filter", kLowAf);
TemplateRODoriroBuilder<ReadPositionRODoriro> positionBuilder("position", "Median Read Position Filter", kPosition);
TemplateRODoriroBuilder<MultiAllelicFilter> multiallelicBuilder("multiallelic", "Multi-Allelic Filter",
                                                                kMultiallelic);
TemplateRODoriroBuilder<ClusteredEventsRODoriro> clusteredBuilder("clustered_events", "Clustered Events Filter",
                                                                  kClustered);
TemplateRODoriroBuilder<FilteredHaplotypeRODoriro> haplotypeBuilder("haplotype", "Haplotype Filter", kHaplotype);
TemplateRODoriroBuilder<DuplicateReadRODoriro> duplicateBuilder("duplicate", "Duplicate Read Filter", kDuplicate);
TemplateRODoriroBuilder<StrictStrandBiasRODoriro> strictStrandBuilder("strict_strand", "Hard Strand Bias Filter",
                                                                      kStrictStrand);
TemplateRODoriroBuilder<NRatioRODoriro> nRatioBuilder("n_ratio", "N-base Ratio Filter", kNRatio);
TemplateRODoriroBuilder<PanelofNormalRODoriro> ponBuilder("panel_of_normals", "Panel of Normal Filter", kNone);

}  // namespace
