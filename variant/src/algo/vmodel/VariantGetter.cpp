/*
 * Turns one cached VCF line into a VariantContext in either of two shapes, and reads typed numbers
 * back out of such records. VariantGetter splits INFO and FORMAT values at ',' into lists and can
 * cut the record to the alleles a VcfAlts keeps, while fillVariantContext stores a value as one
 * uncut string. Both set chrom, pos and ALT before any field is judged, because refusals name the
 * place and length checks count the ALT entries. The header's Type decides which fields are judged
 * as numbers, and a bad number throws InvalidArgument. The getters at the end return the caller's
 * default for a value that is absent or ".".
 */
#include "algo/vmodel/VariantGetter.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/vmodel/GenotypeSelect.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "readdata/vcf/VcfAlts.h"
#include "readdata/vcf/VcfNumber.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

typedef VCFCache::Event E;

// The second character is looked at only once the first has matched, so an empty column is not
// read past its end.
bool isDot(const char* s) { return s[0] == '.' && s[1] == 0; }

// A symbolic allele ("<...>", longer than two characters) becomes its one-byte
// code, the any-other allele in either spelling that of <NON_REF>; everything
// else points into the line.
Allele makeAllele(const char* text, size_t length, bool intern) {
    // Tested before the general symbolic case, which would otherwise intern this allele under its
    // own text instead of giving NON_REF.
    if (intern && isAnyOtherAllele(text, length)) return Allele::NON_REF;
    if (intern && length > 2 && text[0] == '<' && text[length - 1] == '>')
        return Allele(internSymbolicAllele(text, length), 1);
    return Allele(text, static_cast<int32_t>(length));
}

// Appends every listed ALT entry, even one keepAlleles drops later, so entry number a of the line
// stands at alts[a - 1]. Nothing is cleared here.
void readAlts(const VCFCache::Event& event, bool intern, VariantContext* record) {
    // One list per thread, refilled by read() on each call, so parallel readers do not disturb
    // each other.
    thread_local VcfAlts alts;
    alts.read(event);
    for (size_t i = 0; i < alts.listed(); ++i)
        record->alts.push_back(makeAllele(alts.text(i).data(), alts.text(i).size(), intern));
}

// After copySite: a refusal names the record's place and file ("" when not
// known).
double readQual(const char* qual, const VariantContext& record, const std::string& file) {
    double v = NAN;
    const VcfNumber what = readVcfDouble(qual, &v);
    // A "." becomes NaN, so a missing QUAL cannot be mistaken for a quality of 0.
    if (what == VcfNumber::Missing) return NAN;
    // Messages count positions from 1: a stored pos of 999 is reported as 1000. Widening to 64
    // bits comes first, so the addition cannot overflow.
    if (what != VcfNumber::Ok)
        throw InvalidArgument(vcfNumberMessage(what, "QUAL", std::string(), qual, std::string(), record.chrom,
                                               int64_t(record.pos) + 1, file));
    return v;
}

// The Number of a header's Integer or Float field; null for other fields and
// fields the header lacks. *integer tells an Integer field.
const char* numericNumber(const VCFHeader* header, const char* section, const std::string& key,
                          bool* integer = nullptr) {
    const char *number = nullptr, *type = nullptr, *description = nullptr;
    // Only the first letter of section is tested, so anything not starting with 'I' is looked up
    // among the FORMAT fields.
    const bool found = section[0] == 'I' ? header->getInfoDef(key.c_str(), number, type, description)
                                         : header->getFormatDef(key.c_str(), number, type, description);
    // Callers take null as "do not judge this field", which is how String fields pass through
    // unchecked. *integer is left untouched then, so callers set it beforehand.
    if (!found || !number || !type || (std::strcmp(type, "Integer") != 0 && std::strcmp(type, "Float") != 0))
        return nullptr;
    if (integer) *integer = std::strcmp(type, "Integer") == 0;
    return number;
}

// Every value of a numeric field through the one value rule, whether a
// reader uses it or the record is copied on: a count below 0, a fraction or a
// number past the range of an Integer field, or no number, is refused with
// the field, the record and the file; "." is missing.
void checkValues(const VariantContext& record, const char* kind, const std::string& key, bool integer,
                 const std::vector<std::string>& values, const std::string& sample, const std::string& file) {
    for (const std::string& v : values) {
        double x = 0;
        // The parsed x is discarded: the record keeps the strings as written, and the only effect
        // of this pass is the refusal.
        const VcfNumber what = readVcfFieldDouble(key, v.c_str(), &x, integer);
        if (what != VcfNumber::Ok && what != VcfNumber::Missing)
            throw InvalidArgument(
                vcfNumberMessage(what, kind, key, v, sample, record.chrom, int64_t(record.pos) + 1, file));
    }
}

// The same over a value text as it stands in the line, cut at ','.
void checkValueText(const VariantContext& record, const char* kind, const std::string& key, bool integer,
                    const char* p, const char* end, const std::string& sample, const std::string& file) {
    // Takes at least one piece, even from an empty text. "3,,5" yields "3", "" and "5", each
    // judged by itself, and the loop ends at the piece with no ',' after it.
    for (;;) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', size_t(end - p)));
        const char* e = comma ? comma : end;
        double x = 0;
        // The reader wants a C string, but in the line the piece is followed by ',' or by the next
        // field, so it goes through a VcfNumberPiece.
        const VcfNumberPiece piece(p, size_t(e - p));
        const VcfNumber what = readVcfFieldDouble(key, piece.c_str(), &x, integer);
        if (what != VcfNumber::Ok && what != VcfNumber::Missing)
            throw InvalidArgument(vcfNumberMessage(what, kind, key, std::string(p, e), sample, record.chrom,
                                                   int64_t(record.pos) + 1, file));
        if (!comma) return;
        p = comma + 1;
    }
}

// A value list of a length its Number does not allow is refused; a lone "."
// is the value missing.
void checkLength(const VariantContext& record, const char* number, const char* kind, const std::string& key,
                 const std::vector<std::string>& values, const std::string& sample, const std::string& file) {
    // number is null for fields that are not numeric, so lists of strings are not measured here.
    if (!number || (values.size() == 1 && values[0] == ".")) return;
    // A record without ALT is passed over unjudged: its per-allele lists
    // are not read.
    if (record.alts.empty() && !std::isdigit(static_cast<unsigned char>(number[0]))) return;
    // Measured against all listed ALT entries, so this has to run before keepAlleles shortens
    // record->alts. With two ALT entries, Number=A means two values and Number=R three.
    if (vcfListLengthFits(number, values.size(), record.alts.size())) return;
    std::string text;
    for (const std::string& v : values) text += (text.empty() ? "" : ",") + v;
    throw InvalidArgument(vcfListLengthMessage(kind, key, text, sample, record.chrom, int64_t(record.pos) + 1,
                                               number, values.size(), record.alts.size(), file));
}

// Must come before the first check that can throw, since the messages take chrom and pos from the
// record.
void copySite(const VCFCache::Event* event, VariantContext* record) {
    record->chrom = event->chrom();
    record->pos = static_cast<int32_t>(event->pos);
    record->end = static_cast<int32_t>(event->end);
}

// The Number of a header's INFO or FORMAT field of any type; null when the
// header lacks it.
const char* fieldNumber(const VCFHeader* header, const char* section, const std::string& key) {
    // Unlike numericNumber this ignores the Type: a String field with one entry per allele has to
    // be cut along with the numeric ones.
    const char *number = nullptr, *type = nullptr, *description = nullptr;
    const bool found = section[0] == 'I' ? header->getInfoDef(key.c_str(), number, type, description)
                                         : header->getFormatDef(key.c_str(), number, type, description);
    return found ? number : nullptr;
}

// A per-allele list cut to the kept entries; a list of another length than
// its Number gives for the listed entries (a lone ".") stays as it is.
void keepValues(const char* number, const VcfAlts& alts, std::vector<std::string>& values) {
    // Only the one-letter Numbers A, R and G are cut. A longer Number such as "12" leaves here,
    // and a single digit or "." falls through to the last branch, unchanged.
    if (!number || number[0] == '\0' || number[1] != '\0') return;
    // These are 1-based numbers over the listed ALT entries; 0 would be REF. Hence a - 1 in a list
    // without REF and plain a in one with it.
    const std::vector<unsigned>& kept = alts.alleleNumbers();
    const size_t listed = alts.listed(), n = values.size();
    thread_local std::vector<std::string> out;
    out.clear();
    // With two entries listed and only the second kept, an A list "5,7" becomes "7" and an R list
    // "10,5,7" becomes "10,7".
    if (number[0] == 'A' && n == listed) {
        for (unsigned a : kept) out.push_back(std::move(values[a - 1]));
    } else if (number[0] == 'R' && n == listed + 1) {
        out.push_back(std::move(values[0]));
        for (unsigned a : kept) out.push_back(std::move(values[a]));
    } else if (number[0] == 'G') {
        // The ploidy is worked out from the list length: with two ALT entries, six values mean
        // diploid. A result of 0 means no ploidy fits, and the list stays whole.
        const int ploidy = vcfPloidyOfGLength(n, listed);
        if (ploidy == 0) return;
        // One value per genotype of REF and the kept alleles. For a diploid with only entry 2 of
        // two kept, that is three values, 0/0, 0/2 and 2/2, taken from places 0, 3 and 5 of the
        // old list.
        const uint64_t count = genotypeChoose(kept.size() + uint64_t(ploidy), uint64_t(ploidy));
        for (uint64_t j = 0; j < count; ++j)
            out.push_back(std::move(values[size_t(selectedGenotypeIndex(j, ploidy, kept.data(), kept.size()))]));
    } else {
        return;
    }
    // The old strings end up in the per-thread buffer, which the next call clears before use.
    values.swap(out);
}

// GT numbered over the kept alleles; a number of an entry left out is ".".
void renumberGenotype(const VcfAlts& alts, std::string& gt) {
    std::string out;
    for (size_t i = 0; i < gt.size();) {
        // Separators and "." are copied as they are, so phasing and the number of alleles in the
        // call do not change.
        if (!std::isdigit(static_cast<unsigned char>(gt[i]))) {
            out += gt[i++];
            continue;
        }
        size_t j = i;
        uint64_t a = 0;
        // Adding digits stops once a passes UINT32_MAX, so a very long number cannot wrap round to
        // a valid allele; the second loop skips its remaining digits.
        while (j < gt.size() && std::isdigit(static_cast<unsigned char>(gt[j])) && a <= UINT32_MAX)
            a = a * 10 + uint64_t(gt[j++] - '0');
        while (j < gt.size() && std::isdigit(static_cast<unsigned char>(gt[j]))) ++j;
        // REF is not part of the kept list and keeps its number.
        if (a == 0) {
            out += '0';
        } else if (a > alts.listed() || !alts.isAllele(size_t(a - 1))) {
            out += '.';
        } else {
            const std::vector<unsigned>& kept = alts.alleleNumbers();
            // The new number is the place in the ascending kept list, plus one. With entries 1 and
            // 3 kept, "0/3" becomes "0/2" and "0/2" becomes "0/.". The search surely finds a,
            // because isAllele has already ruled out entries that were dropped.
            out += std::to_string(size_t(std::lower_bound(kept.begin(), kept.end(), unsigned(a)) - kept.begin()) + 1);
        }
        i = j;
    }
    gt.swap(out);
}

// The record cut to the alleles of alts.
void keepAlleles(const VcfAlts& alts, const VCFHeader* header, VariantContext* record) {
    // With nothing left out, all lists and GT numbers already fit.
    if (alts.alleles() == alts.listed()) return;
    std::vector<Allele> kept;
    for (unsigned a : alts.alleleNumbers()) kept.push_back(record->alts[a - 1]);
    record->alts.swap(kept);
    // keepValues takes the old length from alts.listed(), not from record->alts, which is already
    // shortened at this point.
    for (auto& kv : record->info) keepValues(fieldNumber(header, "INFO", kv.first), alts, kv.second);
    for (auto& sample : record->format)
        for (auto& kv : sample.second) {
            // GT holds allele numbers rather than one value per allele, so it is rewritten instead
            // of cut.
            if (kv.first == "GT") {
                for (std::string& gt : kv.second) renumberGenotype(alts, gt);
            } else {
                keepValues(fieldNumber(header, "FORMAT", kv.first), alts, kv.second);
            }
        }
}

}  // namespace

// Keeps all listed ALT entries. The record belongs to the caller and is overwritten.
VariantGetter::VariantGetter(const VCFCache::Event* event, const VCFHeader* header, VariantContext* rec)
    : record(rec) {
    read(event, header);
}

// The order matters: read() measures the lists against the full ALT column, list->read() then
// settles which entries are kept, and keepAlleles cuts last. list must not be null.
VariantGetter::VariantGetter(const VCFCache::Event* event, const VCFHeader* header, VariantContext* rec,
                             VcfAlts* list)
    : record(rec), alts(list) {
    read(event, header);
    list->read(*event);
    keepAlleles(*list, header, record);
}

void VariantGetter::read(const VCFCache::Event* event, const VCFHeader* header) {
    record->clear();
    copySite(event, record);

    const char* id = event->column(E::ID);
    if (!isDot(id)) record->id = id;

    const char* ref = event->column(E::REF);
    const size_t refLength = std::strlen(ref);
    record->ref = makeAllele(ref, refLength, true);
    // ALT goes in before INFO and FORMAT because checkLength needs the number of entries.
    readAlts(*event, true, record);
    record->qual = readQual(event->column(E::QUAL), *record, header->source);

    const char* filter = event->column(E::FILTER);
    // "PASS" is stored here as a filter name like any other, whereas fillVariantContext leaves it
    // out.
    if (!isDot(filter) && *filter)
        for (const std::string& name : splitByChar(filter, ';')) record->filters.insert(name);

    // Index -1 walks the INFO column; indexes from 0 walk the samples.
    for (EventFieldIterator it(event, -1); it.valid(); it.next()) {
        // Passes over empty entries and the lone "." of an INFO column without data, which would
        // otherwise become a flag named ".".
        if (it.keyLength == 0 || (it.keyLength == 1 && it.key[0] == '.')) continue;
        const std::string key(it.key, size_t(it.keyLength));
        bool integer = false;
        const char* number = numericNumber(header, "INFO", key, &integer);
        // "KEY=" of a number carries none: refused, never read as missing.
        if (number && it.value && it.valueLength == 0)
            throw InvalidArgument(vcfNumberMessage(VcfNumber::NotANumber, "INFO", key, std::string(), std::string(),
                                                   record->chrom, int64_t(record->pos) + 1, header->source));
        // If a key is repeated in the line, the later value list replaces the earlier one.
        if (it.value && it.valueLength > 0) {
            std::vector<std::string>& values = record->info[key];
            values = splitByChar(std::string(it.value, size_t(it.valueLength)), ',');
            checkLength(*record, number, "INFO", key, values, std::string(), header->source);
            if (number) checkValues(*record, "INFO", key, integer, values, std::string(), header->source);
        } else {
            // Reached by a key without a value, and by "KEY=" when the field is not numeric.
            record->setInfoFlag(key, true);
        }
    }

    for (size_t i = 0; i < header->samples.size(); ++i) {
        EventFieldIterator it(event, static_cast<int32_t>(i));
        if (!it.valid()) break;  // fewer sample columns than the header
        // The sample's map is created at its first real value, so a sample with nothing but
        // missing fields gets no entry and formatValues returns null for it.
        VariantContext::ValueMap* values = nullptr;
        for (; it.valid(); it.next()) {
            const bool gt = it.keyLength == 2 && it.key[0] == 'G' && it.key[1] == 'T';
            // A value the sample's column does not reach is missing, like ".".
            if (it.valueLength == 0) continue;
            // A GT of "." is kept, since it is a call of its own; for other fields "." is the same
            // as no entry.
            if (!gt && it.valueLength == 1 && it.value[0] == '.') continue;
            if (!values) values = &record->format[header->samples[i]];
            const std::string key(it.key, size_t(it.keyLength));
            std::vector<std::string>& list = (*values)[key] =
                splitByChar(std::string(it.value, size_t(it.valueLength)), ',');
            if (!gt) {
                bool integer = false;
                const char* number = numericNumber(header, "FORMAT", key, &integer);
                checkLength(*record, number, "FORMAT", key, list, header->samples[i], header->source);
                if (number) checkValues(*record, "FORMAT", key, integer, list, header->samples[i], header->source);
            }
        }
    }
}

// The record is not cleared here: ALT and FILTER entries are added to what it already holds, so
// callers pass an empty one.
void fillVariantContext(const VCFCache::Event* event, VariantContext* record, const VCFHeader* header) {
    copySite(event, record);

    const char* ref = event->column(E::REF);
    record->ref = makeAllele(ref, std::strlen(ref), true);
    // Symbolic ALT alleles keep their text here instead of a one-byte code; REF is interned as in
    // VariantGetter.
    readAlts(*event, false, record);
    record->qual = readQual(event->column(E::QUAL), *record, header->source);
    // A missing ID is copied as ".", while VariantGetter leaves the id unset.
    record->id = event->column(E::ID);

    const char* filter = event->column(E::FILTER);
    if (!isDot(filter) && std::strcmp(filter, "PASS") != 0 && *filter)
        for (const std::string& name : splitByChar(filter, ';')) record->filters.insert(name);

    const char* info = event->infoColumn();
    for (const char* p = info; *p;) {
        const char* e = std::strchr(p, ';');
        const size_t n = e ? size_t(e - p) : std::strlen(p);
        // The search is limited to this entry, so a flag does not pick up the '=' of the entry
        // after it. Only the first '=' splits: "A=b=c" has the value "b=c".
        const char* eq = static_cast<const char*>(std::memchr(p, '=', n));
        // Copied whole, yet every value of a number judged as VariantGetter
        // judges it: "KEY=" carries none, "DP=-5" is no count.
        if (eq) {
            const std::string key(p, size_t(eq - p));
            bool integer = false;
            if (numericNumber(header, "INFO", key, &integer)) {
                if (eq + 1 == p + n)
                    throw InvalidArgument(vcfNumberMessage(VcfNumber::NotANumber, "INFO", key, std::string(),
                                                           std::string(), record->chrom, int64_t(record->pos) + 1,
                                                           header->source));
                checkValueText(*record, "INFO", key, integer, eq + 1, p + n, std::string(), header->source);
            }
        }
        // The value stays one string: "AF=0.1,0.2" is stored as a single element, so index 1 finds
        // nothing in a record filled this way.
        if (eq && eq + 1 < p + n)
            record->info[std::string(p, size_t(eq - p))].assign(1, std::string(eq + 1, size_t(p + n - eq - 1)));
        else if (n > 0)
            record->setInfoFlag(std::string(p, n), true);
        if (!e) break;
        p = e + 1;
    }

    if (!event->hasSamples()) return;
    const char* format = event->formatColumn();
    if (!*format) return;
    const std::vector<std::string> keys = splitByChar(format, ':');
    // Which keys are numbers (and Integers), once per record.
    std::vector<signed char> numeric(keys.size(), 0);
    // 0 marks a key that is not judged, 1 a Float and 2 an Integer. GT is left at 0 whatever the
    // header says of it.
    for (size_t k = 0; k < keys.size(); ++k) {
        bool integer = false;
        if (keys[k] != "GT" && numericNumber(header, "FORMAT", keys[k], &integer)) numeric[k] = integer ? 2 : 1;
    }
    const char* column = event->samplesColumn();
    for (size_t j = 0; j < header->samples.size() && column; ++j) {
        const char* tab = std::strchr(column, '\t');
        const char* end = tab ? tab : column + std::strlen(column);
        // Creates an entry for each sample that has a column, even if all its values are missing.
        VariantContext::ValueMap& values = record->format[header->samples[j]];
        const char* p = column;
        // For keys GT:DP:GQ and the column "0/1:12", p is one past end after DP, so GQ gets no
        // entry. The "<=" lets a trailing ':' still yield an empty value for its key.
        for (size_t k = 0; k < keys.size() && p <= end; ++k) {
            const char* colon = static_cast<const char*>(std::memchr(p, ':', size_t(end - p)));
            const char* ve = colon ? colon : end;
            if (numeric[k] && ve > p)
                checkValueText(*record, "FORMAT", keys[k], numeric[k] == 2, p, ve, header->samples[j],
                               header->source);
            values[keys[k]].assign(1, std::string(p, size_t(ve - p)));
            p = ve + 1;
        }
        column = tab ? tab + 1 : nullptr;
    }
}

namespace {

// The message carries no file name, because the record alone does not tell it.
[[noreturn]] void badNumber(const VariantContext& record, VcfNumber what, const char* kind, const char* key,
                            const std::string& text, const std::string& sample) {
    throw InvalidArgument(vcfNumberMessage(what, kind, key, text, sample, record.chrom, int64_t(record.pos) + 1));
}

// A whole value; "." is missing.
bool parseInteger(const VariantContext& record, const char* kind, const char* key, const std::string& text,
                  const std::string& sample, int64_t lo, int64_t hi, int64_t* out) {
    // A number outside lo..hi is refused with an exception, not clamped, so callers can narrow the
    // result without loss.
    const VcfNumber what = readVcfInt<int64_t>(text.c_str(), lo, hi, out);
    if (what == VcfNumber::Missing) return false;
    if (what != VcfNumber::Ok) badNumber(record, what, kind, key, text, sample);
    return true;
}

bool parseReal(const VariantContext& record, const char* kind, const char* key, const std::string& text,
               double* out) {
    const VcfNumber what = readVcfFieldDouble(key, text.c_str(), out);
    if (what == VcfNumber::Missing) return false;
    if (what != VcfNumber::Ok) badNumber(record, what, kind, key, text, std::string());
    return true;
}

// The pointer refers to a string inside the record and holds only while that list is unchanged.
// Null covers both an absent key and an index past the end.
const std::string* infoValue(const VariantContext& record, const char* key, size_t index) {
    const std::vector<std::string>* values = infoValues(record, key);
    return values && index < values->size() ? &(*values)[index] : nullptr;
}

}  // namespace

const std::vector<std::string>* infoValues(const VariantContext& record, const char* key) {
    auto it = record.info.find(key);
    return it == record.info.end() ? nullptr : &it->second;
}

const std::vector<std::string>* formatValues(const VariantContext& record, const std::string& sample,
                                             const char* key) {
    auto s = record.format.find(sample);
    if (s == record.format.end()) return nullptr;
    auto it = s->second.find(key);
    return it == s->second.end() ? nullptr : &it->second;
}

double getInfoDouble(const VariantContext& record, const char* key, size_t index, double missing) {
    const std::string* v = infoValue(record, key, index);
    double out = missing;
    return v && parseReal(record, "INFO", key, *v, &out) ? out : missing;
}

// Only absence and "." give the default; text that is no number throws. The lower bound is picked
// by key, starting from INT_MIN.
int getInfoInt(const VariantContext& record, const char* key, size_t index, int missing) {
    const std::string* v = infoValue(record, key, index);
    int64_t out = missing;
    return v && parseInteger(record, "INFO", key, *v, std::string(), vcfLeastValue<int64_t>(key, INT_MIN), INT_MAX, &out) ? int(out) : missing;
}

// For values past 32 bits: 3000000000 is returned here but refused by getInfoInt.
int64_t getInfoInt64(const VariantContext& record, const char* key, size_t index, int64_t missing) {
    const std::string* v = infoValue(record, key, index);
    int64_t out = missing;
    return v && parseInteger(record, "INFO", key, *v, std::string(), vcfLeastValue<int64_t>(key, INT64_MIN), INT64_MAX,
                         &out) ? out : missing;
}

// An unknown sample, an absent key and a list that is too short all give the default, as does ".".
int getFormatInt(const VariantContext& record, const std::string& sample, const char* key, size_t index,
                 int missing) {
    const std::vector<std::string>* values = formatValues(record, sample, key);
    if (!values || index >= values->size()) return missing;
    int64_t out = missing;
    return parseInteger(record, "FORMAT", key, (*values)[index], sample, vcfLeastValue<int64_t>(key, INT_MIN), INT_MAX,
                        &out) ? int(out)
                                                                                                 : missing;
}

// Reads one number and leaves *end on its separator: for "10/12" it returns 10 with *end at "/",
// which the caller steps over itself. end may be null.
int parseIntAt(const VariantContext& record, const std::string& sample, const char* kind, const char* key,
               const char* text, const char** end) {
    // One number of a list such as a GT, up to its separator.
    size_t n = 0;
    while (text[n] && text[n] != '/' && text[n] != '|' && text[n] != ',') ++n;
    int v = 0;
    const VcfNumber what = readVcfInt<int>(text, n, INT_MIN, INT_MAX, &v);
    // A "." is an error here, as there is no default to return, so callers have to deal with
    // missing alleles first.
    if (what != VcfNumber::Ok)
        badNumber(record, what == VcfNumber::Missing ? VcfNumber::NotANumber : what, kind, key, text, sample);
    if (end) *end = text + n;
    return v;
}
