/*
 * Turns the text lines at the head of a VCF into an editable model and back. Reading sorts the ##
 * lines into definitions grouped by section and plain meta lines, and takes the sample names from
 * the column line; writing puts them out again with the run's secrets masked in the ## lines. In
 * between, the add, remove and merge calls edit the same three stores, while the lookups hand out
 * pointers into them, so an edit can leave an earlier result dangling. Field text is kept raw,
 * quotes included, all the way through.
 */
#include "readdata/vcf/VCFHeader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/RunSecrets.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "readdata/io/IOHandle.h"

namespace {

const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t";
const size_t kColumnsLen = sizeof(kColumns) - 1;  // 46

struct StdFormat {
    const char* id;
    const char* number;
    const char* type;
    const char* description;
};

const StdFormat kStandardFormats[] = {
    {"AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {"DP", "1", "Integer", "\"Read depth\""},
    {"GQ", "1", "Integer", "\"Genotype quality\""},
    {"GT", "1", "String", "\"Genotype\""},
    {"PL", "G", "Integer", "\"The phred-scaled genotype likelihoods rounded to the closest integer\""},
};

// The '=' right after the key keeps a key from matching a longer one: "source" matches "source=x"
// but not "sourceVersion=x". The size test makes line[keyLen] a valid character.
bool startsWithKey(const std::string& line, const char* key, size_t keyLen) {
    return line.size() > keyLen && line.compare(0, keyLen, key) == 0 && line[keyLen] == '=';
}

}  // namespace

// Cuts at commas outside quotes and appends the raw pieces, so a caller that reuses out clears it
// first. ID=X,Description="a, b" gives two pieces, the second with its quotes. Empty text gives
// one empty piece.
void splitDefinitionFields(const char* text, size_t len, std::vector<std::string>& out) {
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i < len; ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '\\' && i + 1 < len)
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            out.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
    out.emplace_back(text + start, len - start);
}

// Escapes just the two characters that splitDefinitionFields treats specially inside quotes, so a
// value with commas or quotes stays one field when read back: a"b becomes "a\"b".
std::string VCFHeader::quoteValue(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Replaces the samples, definitions and meta lines with those read from the handle's current
// position on. True needs a fileformat line, then a column line that goes on past FORMAT, and no
// error on the handle. On false, what was read so far stays stored.
bool VCFHeader::read(IOHandle* h) {
    meta.clear();
    samples.clear();
    defs.clear();
    off_t restart = h->seek(0, 1);
    bool sawFormat = false;
    char* buf = nullptr;
    size_t cap = 0;
    bool result = false;
    std::vector<std::string> fields;
    for (;;) {
        ssize_t n = IOHandle::getline(h, &buf, &cap, '\n', IOHandle::kTextLineLimit);
        if (n == IOHandle::kLineTooLong) {
            fprintf(stderr, lookupErrorFormat(ERR_FMT("Cannot handle vcf header lines longer than %zu bytes\n")),
                    IOHandle::kTextLineLimit - 1);
            break;
        }
        if (n <= 0) break;
        if (buf[0] != '#') {
            // Puts the data line back: restart is the offset where it began, so the next read on
            // the handle gets it whole.
            h->seek(restart, 0);
            break;
        }
        size_t len = static_cast<size_t>(n);
        if (len >= kColumnsLen && memcmp(buf, kColumns, kColumnsLen) == 0) {
            while (len > kColumnsLen && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) --len;
            size_t p = kColumnsLen;
            while (p <= len) {
                size_t q = p;
                while (q < len && buf[q] != '\t') ++q;
                samples.emplace_back(buf + p, q - p);
                p = q + 1;
            }
            result = sawFormat && h->error() == 0;
            break;
        }
        // Taken before any skip below, so that it holds the start of the next line whatever this
        // line turns out to be.
        restart = h->seek(0, 1);
        while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\t' || buf[len - 1] == '\r')) --len;
        buf[len] = 0;
        if (len < 2 || buf[1] != '#') continue;
        const char* eq = static_cast<const char*>(memchr(buf + 2, '=', len - 2));
        if (eq && eq[1] == '<' && buf[len - 1] == '>') {
            std::string section(buf + 2, static_cast<size_t>(eq - buf - 2));
            Definition d;
            fields.clear();
            const char* inner = eq + 2;
            splitDefinitionFields(inner, static_cast<size_t>(buf + len - 1 - inner), fields);
            for (std::string& f : fields) {
                if (f.compare(0, 3, "ID=") == 0)
                    d.id = f.substr(3);
                else
                    d.fields.push_back(std::move(f));
            }
            defs[section].push_back(std::move(d));
        } else if (eq && static_cast<size_t>(eq - buf) == 12 && memcmp(buf + 2, "fileformat", 10) == 0) {
            // The version is not looked at and the line is not kept, since write puts out its own.
            sawFormat = true;
        } else {
            meta.emplace_back(buf + 2, len - 2);
        }
    }
    free(buf);
    return result;
}

// Sorts the INFO and FORMAT definitions by id in this header itself, so the order findDef walks
// changes too; other sections, contigs among them, keep theirs. Returns whether the handle is free
// of errors at the end.
bool VCFHeader::write(IOHandle* h) {
    IOHandle::printf(h, "##fileformat=VCFv4.2\n");
    for (auto& kv : defs) {
        if (kv.first == "INFO" || kv.first == "FORMAT")
            std::stable_sort(kv.second.begin(), kv.second.end(),
                             [](const Definition& a, const Definition& b) { return a.id < b.id; });
        for (const Definition& d : kv.second) {
            std::string line = "##" + kv.first + "=<ID=" + d.id;
            for (const std::string& f : d.fields) {
                line.push_back(',');
                line += f;
            }
            line += ">\n";
            line = maskRunSecrets(line);
            h->write(line.data(), line.size());
        }
    }
    // A line may carry a path the run was given (##reference): no secret
    // of the run goes into the file.
    for (const std::string& m : meta) {
        const std::string line = maskRunSecrets("##" + m + "\n");
        h->write(line.data(), line.size());
    }
    std::string cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    if (!samples.empty()) {
        cols += "\tFORMAT";
        for (const std::string& s : samples) {
            cols.push_back('\t');
            cols += s;
        }
    }
    cols.push_back('\n');
    h->write(cols.data(), cols.size());
    return h->error() == 0;
}

namespace {

// The last guard of the one-line rule: an input's text that would end a
// header line (or a sample's column) early never reaches the file.
void refuseHeaderBreak(const char* what, const std::string& text, bool field) {
    const char* why = headerTextBreak(text, field, false);
    if (!why) return;
    std::string shown;  // the breaks written as \n, \t
    appendCommandWord(shown, text.c_str());
    throw InvalidArgument(formatError(ERR_FMT("VCF header: the %s \"%s\" holds %s\n"), what, shown.c_str(), why));
}

// A name that goes into a structured field or a column: besides the line
// breaks, no control character (a carriage return shows as a line end to
// a reader of the text) and, for a contig, none of the characters that end
// or add a field of its ##contig line.
void refuseNameBreak(const char* what, const std::string& text, const char* specials) {
    const char* why = nullptr;
    char shownChar[40];
    for (char c : text) {
        // Unsigned, because where char is signed a UTF-8 byte such as 0xc3 would be negative and
        // pass for a control character.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) {
            why = headerTextBreak(std::string(1, c), true);
            if (!why) {
                snprintf(shownChar, sizeof shownChar, "control character 0x%02x", u);
                why = shownChar;
            }
            break;
        }
        if (strchr(specials, c)) {
            snprintf(shownChar, sizeof shownChar, "a '%c'", c);
            why = shownChar;
            break;
        }
    }
    if (!why) return;
    std::string shown;
    appendCommandWord(shown, text.c_str());
    throw InvalidArgument(formatError(ERR_FMT("VCF header: the %s \"%s\" holds %s\n"), what, shown.c_str(), why));
}

}  // namespace

// Appends without looking for the key, so a repeated key gives several lines; call removeMeta
// first to replace one.
void VCFHeader::addMeta(const char* key, const char* value) {
    refuseHeaderBreak("header line value", value, false);
    meta.push_back(std::string(key) + "=" + value);
}

void VCFHeader::addSample(const char* name) {
    refuseNameBreak("sample name", name, "");
    samples.emplace_back(name);
}

// Takes key and value pairs of C strings, closed by a null pointer. A definition with this id
// keeps its place in the section and gets the new fields; otherwise one is added at the end.
// Values are stored as given, so quotes are up to the caller.
void VCFHeader::addDef(const char* section, const char* id, ...) {
    std::vector<Definition>& list = defs[section];
    Definition* d = nullptr;
    for (Definition& x : list)
        if (x.id == id) {
            d = &x;
            break;
        }
    if (!d) {
        list.emplace_back();
        d = &list.back();
        d->id = id;
    }
    d->fields.clear();
    va_list ap;
    va_start(ap, id);
    for (;;) {
        const char* k = va_arg(ap, const char*);
        if (!k) break;
        const char* v = va_arg(ap, const char*);
        if (!v) break;
        // refuseHeaderBreak makes the same test and throws, so va_end has to run before it.
        if (headerTextBreak(v, false, false)) {
            va_end(ap);
            refuseHeaderBreak("header line value", v, false);
        }
        d->fields.push_back(std::string(k) + "=" + v);
    }
    va_end(ap);
}

void VCFHeader::addInfo(const char* id, const char* number, const char* type, const char* description) {
    addDef("INFO", id, "Number", number, "Type", type, "Description", description, nullptr);
}

void VCFHeader::addFormat(const char* id, const char* number, const char* type, const char* description) {
    addDef("FORMAT", id, "Number", number, "Type", type, "Description", description, nullptr);
}

void VCFHeader::addStandardFormat(const char* id) {
    for (const StdFormat& f : kStandardFormats)
        if (strcmp(f.id, id) == 0) addFormat(f.id, f.number, f.type, f.description);
}

// Makes the contig section exactly this list, in this order; earlier entries are overwritten or
// cut off.
void VCFHeader::addContigs(const std::vector<Contig>& contigs, const char* assembly) {
    std::vector<Definition>& list = defs["contig"];
    list.resize(contigs.size());
    char tmp[256];
    for (size_t i = 0; i < contigs.size(); ++i) {
        refuseNameBreak("contig name", contigs[i].name, ",<>=");
        Definition& d = list[i];
        d.id = contigs[i].name;
        d.fields.clear();
        // An unknown length, 0xFFFFFFFF, goes out as -1, and contigLength reads it back as the
        // same 32 bits.
        snprintf(tmp, sizeof tmp, "length=%d", static_cast<int>(contigs[i].length));
        d.fields.emplace_back(tmp);
        if (assembly) {
            snprintf(tmp, sizeof tmp, "assembly=%s", assembly);
            d.fields.emplace_back(tmp);
        }
    }
}

void VCFHeader::removeMeta(const char* key) {
    size_t kl = strlen(key);
    // From the back, so that an erase does not shift the entries still to be tested.
    for (size_t i = meta.size(); i-- > 0;)
        if (startsWithKey(meta[i], key, kl)) meta.erase(meta.begin() + static_cast<long>(i));
}

// A null id drops the whole section; a given one drops each definition that has it, and the
// section too once it is empty.
void VCFHeader::removeDef(const char* section, const char* id) {
    auto it = defs.find(section);
    if (it == defs.end()) return;
    if (!id) {
        defs.erase(it);
        return;
    }
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Definition& d) { return d.id == id; }),
               list.end());
    if (list.empty()) defs.erase(it);
}

// pos is the caller's cursor: start at 0 and pass it again to get the next match. A null key
// returns whole lines, a key only the text after "key=". The pointer holds until the meta lines
// change.
const char* VCFHeader::getMeta(const char* key, size_t& pos) const {
    if (!key) {
        if (pos >= meta.size()) return nullptr;
        return meta[pos++].c_str();
    }
    size_t kl = strlen(key);
    for (; pos < meta.size(); ++pos) {
        if (startsWithKey(meta[pos], key, kl)) return meta[pos++].c_str() + kl + 1;
    }
    return nullptr;
}

// Same cursor as getMeta; a null id walks through every definition of the section.
const VCFHeader::Definition* VCFHeader::findDef(const char* section, const char* id, size_t& pos) const {
    auto it = defs.find(section);
    if (it == defs.end()) return nullptr;
    const auto& list = it->second;
    if (!id) return pos < list.size() ? &list[pos++] : nullptr;
    for (; pos < list.size(); ++pos)
        if (list[pos].id == id) return &list[pos++];
    return nullptr;
}

// Looks at the first definition with this id. A part it lacks is null even when the result is
// true, and the texts point into the definition, the description with its quotes as stored.
bool VCFHeader::getDef(const char* section, const char* id, const char*& number, const char*& type,
                       const char*& description) const {
    number = type = description = nullptr;
    size_t pos = 0;
    const Definition* d = findDef(section, id, pos);
    if (!d) return false;
    for (const std::string& f : d->fields) {
        if (f.compare(0, 7, "Number=") == 0)
            number = f.c_str() + 7;
        else if (f.compare(0, 5, "Type=") == 0)
            type = f.c_str() + 5;
        else if (f.compare(0, 12, "Description=") == 0)
            description = f.c_str() + 12;
    }
    return true;
}

bool VCFHeader::getInfoDef(const char* id, const char*& number, const char*& type,
                           const char*& description) const {
    return getDef("INFO", id, number, type, description);
}

bool VCFHeader::getFormatDef(const char* id, const char*& number, const char*& type,
                             const char*& description) const {
    return getDef("FORMAT", id, number, type, description);
}

namespace {

// Lengths are written with "%d", so one past 2^31 reads back negative and an
// unknown one as -1: both are taken as the 32 bits they were written from.
uint32_t contigLength(const std::string& id, const char* text, const std::string& source) {
    int64_t v = 0;
    if (readWholeInt64(text, INT32_MIN, UINT32_MAX, &v) != NumberText::Ok)
        throw RuntimeError(formatError(ERR_FMT("Contig %s has the length \"%s\" in the header of the vcf file %s, "
                                               "which is not a whole number\n"),
                                       id.c_str(), text, source.empty() ? "(unnamed)" : source.c_str()));
    // A length of 3000000000 was written as -1294967296, and the cast gives 3000000000 again.
    return static_cast<uint32_t>(v);
}

}  // namespace

// Groups the contig lines by assembly, in header order within a group; lines without one go under
// the empty name. Throws RuntimeError on a length that is no whole number.
std::map<std::string, std::vector<Contig>> VCFHeader::getContigs() const {
    std::map<std::string, std::vector<Contig>> out;
    auto it = defs.find("contig");
    if (it == defs.end()) return out;
    for (const Definition& d : it->second) {
        Contig c;
        // Only the pointer is taken, so the result must not outlive this header or its contig
        // definitions.
        c.name = d.id.c_str();
        c.length = 0xFFFFFFFFu;
        std::string assembly;
        for (const std::string& f : d.fields) {
            if (f.compare(0, 7, "length=") == 0)
                c.length = contigLength(d.id, f.c_str() + 7, source);
            else if (f.compare(0, 9, "assembly=") == 0)
                assembly = f.substr(9);
        }
        out[assembly].push_back(c);
    }
    return out;
}

// Appends other's samples under their own names, repeated or not, and sets sampleMap[i] to the
// column its sample i got: with 2 samples here and 3 in other the map is 2, 3, 4. On false the
// samples and meta lines have already been added.
bool VCFHeader::merge(const VCFHeader& other, std::vector<int>& sampleMap, std::string* missingContig) {
    sampleMap.resize(other.samples.size());
    for (size_t i = 0; i < other.samples.size(); ++i) {
        sampleMap[i] = static_cast<int>(samples.size());
        samples.push_back(other.samples[i]);
    }
    for (const std::string& m : other.meta)
        if (std::find(meta.begin(), meta.end(), m) == meta.end()) meta.push_back(m);
    for (const auto& kv : other.defs) {
        std::vector<Definition>& mine = defs[kv.first];
        for (const Definition& d : kv.second) {
            // The definition already here wins, even when the fields differ.
            bool present = std::any_of(mine.begin(), mine.end(), [&](const Definition& x) { return x.id == d.id; });
            if (present) continue;
            // Contigs are not added: other may list only contigs this header has. Contigs of this
            // header that other lacks are no obstacle.
            if (kv.first == "contig") {
                if (missingContig) *missingContig = d.id;
                return false;
            }
            mine.push_back(d);
        }
    }
    return true;
}

// Renames in place, so the column numbers in a sampleMap from merge stay right. The first carrier
// of a name keeps it: A, A, A becomes A, A:1, A:2.
bool VCFHeader::uniquifySamples() {
    // Original names are reserved so that a generated name never takes one
    // that a later column carries (A, A, A:1 -> A, A:2, A:1).
    std::unordered_set<std::string> originals(samples.begin(), samples.end());
    std::unordered_map<std::string, unsigned long> seen;
    std::unordered_set<std::string> used;
    bool changed = false;
    char num[32];
    for (std::string& s : samples) {
        unsigned long& c = seen[s];
        unsigned long k = c++;
        if (used.insert(s).second) continue;
        std::string cand;
        for (;;) {
            if (k == 0) k = 1;
            snprintf(num, sizeof num, ":%lu", k);
            cand = s + num;
            if (!used.count(cand) && !originals.count(cand)) break;
            ++k;
        }
        used.insert(cand);
        s = cand;
        changed = true;
    }
    return changed;
}
