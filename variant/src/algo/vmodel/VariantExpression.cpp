/*
 * Evaluates feature expressions over VCF records, giving one number per expression text. The
 * constructor compiles the texts into stack code with one slot per distinct reference, then checks
 * the references against the header and sorts them into field tables. Each evaluate call fills the
 * slots from a record, either a raw event or a parsed VariantContext, and runs the code over them.
 * A slot the record does not fill stays NaN, while a malformed value or a list of the wrong length
 * throws. Scratch space is per thread, so threads can evaluate at the same time.
 */
#include "algo/vmodel/VariantExpression.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "algo/vmodel/BoostSpiritEvaluator.h"
#include "algo/vmodel/GenotypeSelect.h"
#include "base/Exception.h"
#include "readdata/vcf/VcfAlts.h"
#include "readdata/vcf/VcfGenotype.h"
#include "readdata/vcf/VcfNumber.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

VariantExpression::VariantExpression(const VCFHeader* header, const std::vector<std::string>& texts)
    : evaluator(new BoostSpiritEvaluator(header, texts)) {}

// Defined here because deleting the evaluator needs the complete type.
VariantExpression::~VariantExpression() = default;

namespace {

typedef VCFCache::Event E;
typedef BoostSpiritEvaluator::Ref Ref;
typedef BoostSpiritEvaluator::Field Field;

// Per-thread scratch, grown to the largest record seen and then reused, so
// that evaluation allocates nothing per call.
struct Scratch {
    // One value per distinct reference, set to NaN at the start of each record.
    std::vector<double> slots;
    // The value list parsed last; it is overwritten by the next field, so references must be
    // resolved before another list is read.
    std::vector<double> values;
    std::vector<int32_t> keyField;  // FORMAT key position -> field, or -1
    VcfGenotype gt;
};
thread_local Scratch scratch;


// An element of a value list that is no number (nor "."): thrown by the list
// readers, turned into the refusal where the field and record are known.
struct BadElement {
    VcfNumber what;
    std::string text;
};

// The decimal number of an element, read whole; "." is NaN, the value
// missing, and an empty element ("5,") no number at all. Plain decimals
// of up to 15 digits without exponent skip the C library: an exact integer
// mantissa divided by an exact power of ten rounds once, as strtod does.
double elementValue(const char* p, const char* e) {
    // This must come before the digit loop, which would find no digit in a lone point.
    if (e - p == 1 && *p == '.') return NAN;
    if (p == e) throw BadElement{VcfNumber::NotANumber, std::string()};
    static const double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* s = p;
    const bool negative = *s == '-';
    if (negative) ++s;
    int64_t mantissa = 0;
    // A fraction of -1 means that no point has been seen; after one it counts the digits behind
    // it. "-12.50" gives mantissa 1250 and fraction 2, hence 1250 / 100 = 12.5 and then -12.5.
    int digits = 0, fraction = -1;
    const char* d = s;
    // The loop may take a 16th digit, which still fits the int64 mantissa but fails the test
    // below, so longer numbers go to the slow path instead of being cut.
    for (; d < e && digits <= 15; ++d) {
        if (*d >= '0' && *d <= '9') {
            mantissa = mantissa * 10 + (*d - '0');
            ++digits;
            if (fraction >= 0) ++fraction;
        } else if (*d == '.' && fraction < 0) {
            fraction = 0;
        } else {
            break;
        }
    }
    // Only a text read to its end with at least one digit counts here. "1e-5", "+3" and "-" stop
    // early or have no digit and are left to readVcfDouble.
    if (d == e && digits > 0 && digits <= 15) {
        const double v = fraction > 0 ? double(mantissa) / kPow10[fraction] : double(mantissa);
        // The double is negated rather than the mantissa, so "-0" keeps its sign as it would from
        // strtod.
        return negative ? -v : v;
    }
    double v = NAN;
    const VcfNumber what = readVcfDouble(p, size_t(e - p), &v);
    if (what != VcfNumber::Ok) throw BadElement{what, std::string(p, e)};
    return v;
}

// file: the one the record is of (the header's source), "" when not known.
[[noreturn]] void refuse(const BadElement& bad, const char* kind, std::string_view key, const std::string& sample,
                         const std::string& contig, int64_t pos1, const std::string& file) {
    throw InvalidArgument(vcfNumberMessage(bad.what, kind, std::string(key), bad.text, sample, contig, pos1, file));
}

// A value list whose length the field's Number does not allow ("TLOD=72.26,1"
// of one ALT): refused, never scored by its first values.
// The texts are made only for the refusal: evaluation allocates nothing.
[[noreturn]] void refuseLength(const char* number, size_t n, size_t alts, const char* kind, std::string_view key,
                               const std::string& text, const std::string& sample, const std::string& contig,
                               int64_t pos1, const std::string& file) {
    throw InvalidArgument(
        vcfListLengthMessage(kind, std::string(key), text, sample, contig, pos1, number, n, alts, file));
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) out += (out.empty() ? "" : ",") + t;
    return out;
}

// The entries Number=A/R lists give values for.
size_t altCountOf(const VCFCache::Event& event) {
    thread_local VcfAlts alts;
    alts.read(event);
    return alts.listed();
}

// A value text cut at ','; exactly "." (or no text: a sample column that
// ends early) is the empty list.
// A value its field's rule refuses (a negative count, a fraction or a number
// past the range of an Integer) is refused as the rule says; "." stays NaN.
double elementValue(const char* p, const char* e, const VcfFieldRule& rule) {
    const double v = elementValue(p, e);
    // NaN is the one value unequal to itself, so a missing element skips the rule.
    if (v == v) {
        const VcfNumber what = rule.judge(v);
        if (what != VcfNumber::Ok) throw BadElement{what, std::string(p, e)};
    }
    return v;
}

// "18,4" gives {18, 4} and ".,3" gives {NaN, 3}, whereas a lone "." gives an empty list.
void parseList(const char* p, const char* e, std::vector<double>& out, const VcfFieldRule& rule) {
    out.clear();
    if (p == e || (e - p == 1 && *p == '.')) return;
    for (;;) {
        const char* c = p;
        while (c < e && *c != ',') ++c;
        out.push_back(elementValue(p, c, rule));
        // The end is tested after the element is stored, so a trailing comma still yields a last,
        // empty element, and "5," is refused.
        if (c == e) break;
        p = c + 1;
    }
}

void parseList(const std::vector<std::string>& texts, std::vector<double>& out, const VcfFieldRule& rule) {
    // A record filled verbatim keeps a value list as one text ("18,4").
    if (texts.size() == 1) return parseList(texts[0].data(), texts[0].data() + texts[0].size(), out, rule);
    // With several texts each is one element already, and none is searched for commas.
    out.clear();
    for (const std::string& t : texts) out.push_back(elementValue(t.data(), t.data() + t.size(), rule));
}

// The number of alleles of a GT value, "." ones included; an empty value
// counts one.
int ploidyOf(const char* p, const char* e) {
    // The genotype is kept in its own scratch member, so reading a GT does not disturb the value
    // list.
    VcfGenotype& gt = scratch.gt;
    gt.readLoose(p, size_t(e - p), -1);
    return std::max(1, int(gt.alleles.size()));
}

// A single value past the end of the list is NaN, but in a sum it adds nothing. A "." inside the
// list is NaN in both cases and so makes the sum NaN.
inline double at(const double* v, size_t n, uint64_t i) { return i < n ? v[i] : NAN; }
inline double addAt(const double* v, size_t n, uint64_t i) { return i < n ? v[i] : 0.0; }
// The place of an unordered genotype in a Number=G list, in the VCF order 0/0, 0/1, 1/1, 0/2, 1/2,
// 2/2: for 1/2 it is 2 x 3 / 2 + 1 = 4.
inline uint64_t diploid(uint64_t a, uint64_t b) {
    if (a > b) std::swap(a, b);
    return b * (b + 1) / 2 + a;
}

// The value of one reference given its field's value list.
double referenceValue(const double* v, size_t n, const Ref& r, const unsigned* q, size_t t, int ploidy) {
    // q lists the t selected alleles by their VCF numbers. Without a selection the field's Number
    // plays no part: a subscript is then a plain place in the list.
    const char L = t ? r.number : 0;
    // The reference comes first and the selected alleles follow. For the values 10,3,7 and q =
    // {2}, subscript 1 reads 7 and no subscript gives 10 + 7 = 17.
    if (L == 'R') {
        if (r.hasSubscript) {
            const uint64_t j = r.subscript;
            if (j > t) return NAN;
            return at(v, n, j == 0 ? 0 : q[j - 1]);
        }
        double sum = addAt(v, n, 0);
        for (size_t i = 0; i < t; ++i) sum += addAt(v, n, q[i]);
        return sum;
    }
    // The list has no entry for the reference, so allele a is at a - 1. For 0.1,0.4 and q = {2},
    // subscript 0 reads 0.4. An allele number of 0 has no value here.
    if (L == 'A') {
        if (r.hasSubscript) {
            if (r.subscript >= t || q[r.subscript] == 0) return NAN;
            return at(v, n, uint64_t(q[r.subscript]) - 1);
        }
        double sum = 0;
        for (size_t i = 0; i < t; ++i)
            if (q[i] > 0) sum += addAt(v, n, uint64_t(q[i]) - 1);
        return sum;
    }
    if (L == 'G') {
        // The layout of a genotype list depends on the ploidy, so without a GT nothing can be read
        // from it.
        if (ploidy <= 0) return NAN;
        if (r.hasSubscript)
            return at(v, n, r.subscript == 0 ? 0 : selectedGenotypeIndex(r.subscript, ploidy, q, t));
        // A haploid list has one value per allele, so the allele number is itself the place.
        if (ploidy == 1) {
            double sum = addAt(v, n, 0);
            for (size_t i = 0; i < t; ++i) sum += addAt(v, n, q[i]);
            return sum;
        }
        // The genotypes made of the reference and the selected allele: for q = {2} these are
        // places 0, 3 and 5. The common cases are written out here, and others go to
        // selectedGenotypeSum.
        if (ploidy == 2 && t == 1)
            return addAt(v, n, 0) + addAt(v, n, diploid(0, q[0])) + addAt(v, n, diploid(q[0], q[0]));
        if (ploidy == 2 && t == 2)
            return addAt(v, n, 0) + addAt(v, n, diploid(0, q[0])) + addAt(v, n, diploid(q[0], q[0])) +
                   addAt(v, n, diploid(0, q[1])) + addAt(v, n, diploid(q[0], q[1])) +
                   addAt(v, n, diploid(q[1], q[1]));
        return selectedGenotypeSum(v, n, ploidy, q, t);
    }
    // A scalar is a list of one, so its sum is its value. An empty list sums to 0, while a
    // subscript into it gives NaN.
    if (r.hasSubscript) return at(v, n, r.subscript);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += v[i];
    return sum;
}

const Field* findField(const std::vector<Field>& fields, std::string_view name) {
    // The binary search needs the fields in name order, which checkReferences gets by walking a
    // map sorted by name.
    auto it = std::lower_bound(fields.begin(), fields.end(), name,
                               [](const Field& f, std::string_view n) { return std::string_view(f.name) < n; });
    return it != fields.end() && it->name == name ? &*it : nullptr;
}

}  // namespace

BoostSpiritEvaluator::BoostSpiritEvaluator(const VCFHeader* h, const std::vector<std::string>& texts)
    : header(h) {
    // Every text is parsed and compiled before any field is checked, so a
    // syntax error is reported ahead of an unknown field in an earlier text.
    for (const std::string& text : texts) compileExpression(text, program);
    checkReferences();
}

void BoostSpiritEvaluator::checkReferences() {
    for (auto& kv : program.slots) {
        const ast::variable& v = kv.first;
        // The low 24 bits of a slot entry are its index; the high byte is filled further down.
        const uint32_t index = uint32_t(kv.second) & 0xFFFFFFu;
        const char *number = nullptr, *type = nullptr, *description = nullptr;
        if (v.hasSample) {
            if (!header->getFormatDef(v.name.c_str(), number, type, description))
                throw RuntimeError("Unknown genotype field " + v.name);
            if (v.sample >= header->samples.size())
                throw RuntimeError("Invalid sample index " + std::to_string(v.sample));
        } else {
            // QUAL is a fixed column without a header definition, so it skips the checks and the
            // field tables and is filled through qualSlots.
            if (v.name == "QUAL") {
                qualSlots.push_back(index);
                continue;
            }
            if (!header->getInfoDef(v.name.c_str(), number, type, description))
                throw RuntimeError("Unknown info field " + v.name);
            // Genotype lists need a sample's ploidy, which an INFO field does not have.
            if (number[0] == 'G') throw RuntimeError("Invalid info field " + v.name + " with Number=" + number);
        }
        if (std::strcmp(type, "Integer") != 0 && std::strcmp(type, "Float") != 0)
            throw RuntimeError("Non-numeric field " + v.name);
        if (v.hasSubscript) {
            if (std::strcmp(number, "1") == 0) throw RuntimeError("Subscript for scalar field " + v.name);
            // A fixed count can be checked now: Number=4 allows subscripts 0 to 3. For A, R, G and
            // "." the length varies by record, so a subscript past the end becomes NaN at
            // evaluation.
            if (std::isdigit(static_cast<unsigned char>(number[0]))) {
                int64_t bound = 0;
                if (readWholeInt64(number, 0, INT64_MAX, &bound) != NumberText::Ok)
                    throw RuntimeError("Invalid Number=" + std::string(number) + " of field " + v.name);
                if (v.subscript >= uint64_t(bound))
                    throw RuntimeError("Subscript out of bound for array field " + v.name);
            }
        }
        // The first character of Number goes into the high byte, so 'R' (0x52) with slot 3 is
        // stored as 0x52000003. The table loop below unpacks it into Ref::number.
        kv.second = int((uint32_t(static_cast<unsigned char>(number[0])) << 24) | index);
        byName.emplace(v.name, v);
    }

    // Flat tables for the record walks, by name; within a name the multimap
    // keeps reference order (FORMAT references by sample index).
    for (auto it = byName.begin(); it != byName.end();) {
        const std::string& name = it->first;
        const char *infoNumber = nullptr, *formatNumber = nullptr, *infoType = nullptr, *formatType = nullptr,
                   *description = nullptr;
        // Both kinds are looked up because INFO and FORMAT may define the same name differently. A
        // name known to one kind only leaves the other's pointers null, which the fields below
        // replace by ".".
        header->getInfoDef(name.c_str(), infoNumber, infoType, description);
        header->getFormatDef(name.c_str(), formatNumber, formatType, description);
        auto integer = [](const char* type) { return type && std::strcmp(type, "Integer") == 0; };
        // Each field starts where the reference arrays end now; its end is set once the inner loop
        // has added this name's references.
        Field info{name, uint32_t(infoRefs.size()), 0, infoNumber ? infoNumber : ".",
                   vcfFieldRule(name, integer(infoType))},
            format{name, uint32_t(formatRefs.size()), 0, formatNumber ? formatNumber : ".",
                   vcfFieldRule(name, integer(formatType))};
        // This advances the outer loop's iterator too, so each round handles one name completely.
        for (; it != byName.end() && it->first == name; ++it) {
            const ast::variable& v = it->second;
            const uint32_t slot = uint32_t(program.slots.at(v));
            const Ref r{slot & 0xFFFFFFu, char(slot >> 24), v.hasSample, v.sample, v.hasSubscript, v.subscript};
            if (v.hasSample) {
                formatRefs.push_back(r);
                // The event walk stops after this many sample columns, so later ones are not read.
                maxSample = std::max(maxSample, v.sample + 1);
            } else {
                infoRefs.push_back(r);
            }
        }
        info.end = uint32_t(infoRefs.size());
        format.end = uint32_t(formatRefs.size());
        // Fields without references are left out, so a lookup that succeeds always has a slot to
        // fill.
        if (info.end > info.begin) infoFields.push_back(info);
        if (format.end > format.begin) formatFields.push_back(format);
    }
}

// Runs each expression's code on a small stack and appends one result per entry. For a / b two
// LOADs push the values, DIV folds them into the lower place and END takes the top. The code must
// fit in kExpressionStackSize, since the depth is not tested here.
void BoostSpiritEvaluator::run(const double* slots, std::vector<double>& out) const {
    double stack[kExpressionStackSize];
    const int32_t* code = program.code.data();
    const double* constants = program.constants.data();
    for (int entry : program.entries) {
        const int32_t* pc = code + entry;
        int sp = -1;
        double result = NAN;
        for (bool done = false; !done;) {
            switch (*pc++) {
            case NEG: stack[sp] = -stack[sp]; break;
            case ADD: stack[sp - 1] += stack[sp]; --sp; break;
            case SUB: stack[sp - 1] -= stack[sp]; --sp; break;
            case MUL: stack[sp - 1] *= stack[sp]; --sp; break;
            case DIV:
                // The inner break only leaves the switch; done ends the loop, with result still at
                // its initial NaN.
                if (stack[sp] == 0) {
                    done = true;  // a division by zero makes the whole result NaN
                    break;
                }
                stack[sp - 1] /= stack[sp];
                --sp;
                break;
            // The % operator is the C library's remainder fmod(a, b): the sign
            // of a, NaN for b = 0.
            case REM: stack[sp - 1] = std::fmod(stack[sp - 1], stack[sp]); --sp; break;
            // The operand follows its opcode in the code array, so pc moves on twice.
            case CONST: stack[++sp] = constants[*pc++]; break;
            case LOAD: stack[++sp] = slots[*pc++]; break;
            default:  // END
                result = stack[sp];
                done = true;
                break;
            }
        }
        out.push_back(result);
    }
}

bool BoostSpiritEvaluator::evaluate(const VCFCache::Event& event, std::vector<double>& out,
                                    const unsigned* q, size_t t) const {
    out.clear();
    Scratch& s = scratch;
    // Fields the record lacks are thus NaN, and arithmetic carries that into the result.
    s.slots.assign(program.slots.size(), NAN);

    if (!qualSlots.empty()) {
        const char* qual = event.column(E::QUAL);
        double value = NAN;
        const VcfNumber what = readVcfDouble(qual, &value);
        // A missing QUAL is allowed and leaves value at NaN; other failures are refused.
        if (what != VcfNumber::Ok && what != VcfNumber::Missing)
            refuse(BadElement{what, qual}, "QUAL", std::string_view(), std::string(), event.chrom(), event.pos + 1,
                   header->source);
        for (uint32_t slot : qualSlots) s.slots[slot] = value;
    }

    if (!infoFields.empty()) {
        const size_t alts = altCountOf(event);
        for (EventFieldIterator it(&event, -1); it.valid(); it.next()) {
            // A flag has no value and is passed over, unlike a key with "=" and nothing behind it,
            // which is refused below.
            if (!it.value) continue;
            const std::string_view key(it.key, size_t(it.keyLength));
            const Field* f = findField(infoFields, key);
            if (!f) continue;
            // "TLOD=" holds no number: refused, never read as missing.
            if (it.valueLength == 0) refuse(BadElement{VcfNumber::NotANumber, std::string()}, "INFO", key,
                                            std::string(), event.chrom(), event.pos + 1, header->source);
            try {
                parseList(it.value, it.value + it.valueLength, s.values, f->rule);
            } catch (const BadElement& bad) {
                refuse(bad, "INFO", key, std::string(), event.chrom(), event.pos + 1, header->source);
            }
            // The length is judged against all ALT entries the record lists, not against the t
            // selected ones, because the lists are written for the whole record.
            if (!vcfListLengthFits(f->number, s.values.size(), alts))
                refuseLength(f->number, s.values.size(), alts, "INFO", key, std::string(it.value, it.valueLength),
                             std::string(), event.chrom(), event.pos + 1, header->source);
            // The list is parsed once for all references to the field. Ploidy 0 is enough, as INFO
            // fields with Number=G were refused at construction.
            for (uint32_t i = f->begin; i < f->end; ++i)
                s.slots[infoRefs[i].slot] = referenceValue(s.values.data(), s.values.size(), infoRefs[i], q, t, 0);
        }
    }

    if (!formatFields.empty() && event.hasSamples()) {
        // The key list once; then each sample column up to the last one
        // referenced, value by value.
        s.keyField.clear();
        // The place of the first GT key, or -1 when the record has none.
        int gtKey = -1;
        for (const char* k = event.formatColumn();;) {
            const char* c = k;
            while (*c && *c != ':') ++c;
            const std::string_view key(k, size_t(c - k));
            if (key == "GT" && gtKey < 0) gtKey = int(s.keyField.size());
            const Field* f = findField(formatFields, key);
            s.keyField.push_back(f ? int32_t(f - formatFields.data()) : -1);
            if (!*c) break;
            k = c + 1;
        }
        const char* column = event.samplesColumn();
        for (uint32_t sample = 0; sample < maxSample && column; ++sample) {
            const char* tab = std::strchr(column, '\t');
            const char* end = tab ? tab : column + std::strlen(column);
            int ploidy = 0;
            const char* p = column;
            // A sample may drop its trailing values: p then lies past end and the loop stops,
            // leaving those slots NaN. With p equal to end there is still one value, an empty one.
            for (size_t k = 0; k < s.keyField.size() && p <= end; ++k) {
                const char* c = static_cast<const char*>(std::memchr(p, ':', size_t(end - p)));
                const char* ve = c ? c : end;
                // VCF puts GT first when it is present, so the ploidy is known before a genotype
                // list is read; for keys ahead of GT it would still be 0.
                if (int(k) == gtKey) ploidy = ploidyOf(p, ve);
                if (s.keyField[k] >= 0) {
                    const Field& f = formatFields[size_t(s.keyField[k])];
                    bool parsed = false;
                    for (uint32_t i = f.begin; i < f.end; ++i) {
                        const Ref& r = formatRefs[i];
                        if (r.sample != sample) continue;
                        // Parsing waits for the first reference to this sample, so values of
                        // samples no expression names are neither read nor refused.
                        if (!parsed) {
                            try {
                                parseList(p, ve, s.values, f.rule);
                            } catch (const BadElement& bad) {
                                refuse(bad, "FORMAT", f.name, header->samples[sample], event.chrom(),
                                       event.pos + 1, header->source);
                            }
                            const size_t alts = altCountOf(event);
                            if (!vcfListLengthFits(f.number, s.values.size(), alts))
                                refuseLength(f.number, s.values.size(), alts, "FORMAT", f.name, std::string(p, ve),
                                             header->samples[sample], event.chrom(), event.pos + 1,
                                             header->source);
                            parsed = true;
                        }
                        s.slots[r.slot] = referenceValue(s.values.data(), s.values.size(), r, q, t, ploidy);
                    }
                }
                p = ve + 1;
            }
            column = tab ? tab + 1 : nullptr;
        }
    }

    run(s.slots.data(), out);
    return true;
}

// Does the same for a parsed record, whose INFO and FORMAT are maps: here the referenced fields
// are looked up by name, where the event version walks the record's text.
bool BoostSpiritEvaluator::evaluate(const VariantContext& record, std::vector<double>& out, const unsigned* q,
                                    size_t t) const {
    out.clear();
    Scratch& s = scratch;
    s.slots.assign(program.slots.size(), NAN);
    for (uint32_t slot : qualSlots) s.slots[slot] = record.qual;

    for (const Field& f : infoFields) {
        auto it = record.info.find(f.name);
        // An absent field, or one without values, leaves its slots NaN.
        if (it == record.info.end() || it->second.empty()) continue;
        try {
            parseList(it->second, s.values, f.rule);
        } catch (const BadElement& bad) {
            refuse(bad, "INFO", f.name, std::string(), record.chrom, int64_t(record.pos) + 1, header->source);
        }
        if (!vcfListLengthFits(f.number, s.values.size(), record.alts.size()))
            refuseLength(f.number, s.values.size(), record.alts.size(), "INFO", f.name, joined(it->second),
                    std::string(), record.chrom, int64_t(record.pos) + 1, header->source);
        for (uint32_t i = f.begin; i < f.end; ++i)
            s.slots[infoRefs[i].slot] = referenceValue(s.values.data(), s.values.size(), infoRefs[i], q, t, 0);
    }

    for (const Field& f : formatFields) {
        const VariantContext::ValueMap* values = nullptr;
        const std::vector<std::string>* list = nullptr;
        int ploidy = 0;
        for (uint32_t i = f.begin; i < f.end; ++i) {
            const Ref& r = formatRefs[i];
            // References of one sample are adjacent: look it up once.
            if (i == f.begin || r.sample != formatRefs[i - 1].sample) {
                // Reset for each sample, or one without the field would reuse the list and ploidy
                // of the sample before it.
                list = nullptr;
                ploidy = 0;
                auto sm = record.format.find(header->samples[r.sample]);
                values = sm == record.format.end() ? nullptr : &sm->second;
                if (values) {
                    auto v = values->find(f.name);
                    if (v != values->end() && !v->second.empty()) {
                        list = &v->second;
                        try {
                            parseList(*list, s.values, f.rule);
                        } catch (const BadElement& bad) {
                            refuse(bad, "FORMAT", f.name, header->samples[r.sample], record.chrom,
                                   int64_t(record.pos) + 1, header->source);
                        }
                    }
                    auto gt = values->find("GT");
                    // Ploidy matters only when alleles are selected, so without a selection the GT
                    // is not read.
                    if (t && gt != values->end() && !gt->second.empty()) {
                        const std::string& g = gt->second[0];
                        ploidy = ploidyOf(g.data(), g.data() + g.size());
                    }
                    if (list && !vcfListLengthFits(f.number, s.values.size(), record.alts.size()))
                        refuseLength(f.number, s.values.size(), record.alts.size(), "FORMAT", f.name,
                                     joined(*list), header->samples[r.sample], record.chrom,
                                     int64_t(record.pos) + 1, header->source);
                }
            }
            // s.values still holds this sample's list, since nothing is parsed between adjacent
            // references.
            if (list) s.slots[r.slot] = referenceValue(s.values.data(), s.values.size(), r, q, t, ploidy);
        }
    }

    run(s.slots.data(), out);
    return true;
}
