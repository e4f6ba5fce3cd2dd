#include "algo/vcall/pairhmm/PcrIndelModel.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/io/TextLines.h"

namespace {

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The next blank-separated field, read whole as a decimal number (never as
// its prefix); kept wide so that negative and huge values can be told apart
// instead of wrapping.
bool parseField(const char*& p, long long& out) {
    while (isBlank(*p)) ++p;
    const char* end = p;
    while (*end && !isBlank(*end)) ++end;
    int64_t v = 0;
    const std::string field(p, size_t(end - p));
    const NumberText t = readWholeInt64(field.c_str(), INT64_MIN, INT64_MAX, &v);
    if (t == NumberText::NotANumber) return false;
    out = t == NumberText::OutOfRange ? (field[0] == '-' ? -1 : (1LL << 62)) : v;
    p = end;
    return true;
}

}  // namespace

IndelQualCalTable::IndelQualCalTable(const char* path) {
    const std::unique_ptr<TextLineReader> f = TextLineReader::open(path);
    if (!f)
        throw std::runtime_error(std::string("PairHMM failed to load PCR indel model file ") + path + ": " +
                                 strerror(errno));
    std::string held;
    unsigned lineNo = 0, firstBad = 0;
    RowKeys seen("PCR indel model row");
    for (std::string_view text; f->next(&text);) {
        ++lineNo;
        held.assign(text);
        if (f->lineEnded()) held += '\n';
        const char* const line = held.c_str();
        int n = 0;
        // Reads no number: the length of the line's first word only.
        if (sscanf(line, "%*s%n", &n) < 0 || n == 0) {
            fprintf(stderr, "Invalid data format at line %u of PCR indel model file %s\n", lineNo, path);
            if (!firstBad) firstBad = lineNo;
            continue;
        }
        const char* p = line + n;
        long long rl, iq, dq;
        if (!parseField(p, rl) || !parseField(p, iq) || !parseField(p, dq)) {
            fprintf(stderr, "Invalid data format at line %u of PCR indel model file %s\n", lineNo, path);
            if (!firstBad) firstBad = lineNo;
            continue;
        }
        if (rl < 0 || rl > (long long)kMaxRepeatLength)
            throw RuntimeError(formatError(ERR_FMT("Repeat length %lld at line %u of PCR indel model file %s is "
                                                   "out of range (0 to %u)\n"),
                                           rl, lineNo, path, kMaxRepeatLength));
        if (iq < 0 || iq > 127 || dq < 0 || dq > 127)
            throw RuntimeError(formatError(ERR_FMT("Quality %lld at line %u of PCR indel model file %s is out of "
                                                   "range (0 to 127)\n"),
                                           iq < 0 || iq > 127 ? iq : dq, lineNo, path));
        const std::string unit(line, size_t(n));
        // One unit and length twice: the second's qualities would be lost.
        const std::string repeat = seen.repeat(std::string("PCR indel model file ") + path, lineNo,
                                               "unit " + unit + " and repeat length " + std::to_string(rl));
        if (!repeat.empty()) throw RuntimeError(repeat);
        auto& entries = table[unit];
        // Lengths of one unit must grow; a line that cannot extend its unit
        // is reported and left out.
        if (size_t(rl) <= entries.size()) {
            fprintf(stderr, "Repeat length %lld at line %u of PCR indel model file %s does not extend its unit\n", rl,
                    lineNo, path);
            continue;
        }
        entries.resize(size_t(rl), std::make_pair(uint8_t(iq), uint8_t(dq)));
    }
    // Units whose every line was left out hold no entry.
    for (auto it = table.begin(); it != table.end();) {
        if (it->second.empty()) it = table.erase(it);
        else ++it;
    }
    // A file of another kind (a VCF, say) would run as no model at all.
    if (table.empty())
        throw RuntimeError(formatError(ERR_FMT("PCR indel model file %s holds no model line (a unit, a repeat length, "
                                               "an insertion and a deletion quality)%s\n"),
                                       path, firstBad ? ("; line " + std::to_string(firstBad) + " is not one").c_str()
                                                      : ""));
}

IndelQualCalTable::~IndelQualCalTable() {}

void IndelQualCalTable::capQuals(const char* unit, int unitLength, int repeatCount, uint8_t* insQual,
                                 uint8_t* delQual) const {
    if (repeatCount <= 0 || unitLength <= 0) return;
    auto it = table.find(std::string(unit, size_t(unitLength)));
    if (it == table.end() || it->second.empty()) return;
    const auto& e = it->second[std::min<size_t>(size_t(repeatCount), it->second.size()) - 1];
    *insQual = std::min(*insQual, e.first);
    *delQual = std::min(*delQual, e.second);
}
