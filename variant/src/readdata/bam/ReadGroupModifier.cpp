/*
 * Turns one replace_rg option into a header change and the matching record change. The constructor
 * parses and checks the text, modify puts the parsed attributes in place of the matching @RG line
 * of one input, and createTransform gives the filter that moves that input's records to the new
 * ID. Both must take effect together: getReadGroup throws for a record whose RG the header does
 * not list.
 */
#include "readdata/bam/ReadGroupModifier.h"

#include <cstring>

#include "readdata/bam/BamRecord.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "base/TextUtil.h"

std::string unescapeString(const char* text, size_t* bad) {
    *bad = std::string::npos;
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p != '\\') {
            out += *p;
            continue;
        }
        char c = p[1];
        if (c == 't') {
            out += '\t';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == '\\') {
            out += '\\';
        } else if (c == 'r' || c == '\r') {
            out += '\r';
        } else if (c == 0) {
            out += '\\';  // a trailing backslash stays
            // Going on would advance p twice and step over the terminating zero.
            break;
        } else {
            // No escape of these: the caller refuses the text rather than
            // reading it with the backslash dropped.
            if (*bad == std::string::npos) *bad = size_t(p - text);
            out += '\\';
            out += c;
        }
        ++p;
    }
    return out;
}

ReadGroupModifier::ReadGroupModifier(const char* value, int in) : input(in) {
    if (!value) throw InvalidArgument(formatError(ERR_FMT("%s: Empty option\n"), "replace_rg"));
    size_t bad = 0;
    text = unescapeString(value, &bad);
    // The offset counts in value, not in text. A trailing backslash never sets it, so a character
    // follows it.
    if (bad != std::string::npos)
        throw InvalidArgument(formatError(
            ERR_FMT("%s: Invalid option \"%s\": unknown escape \\%c (the escapes read are \\t, \\n, \\r and \\\\)\n"),
            "replace_rg", value, value[bad + 1]));
    size_t eq = text.find('=');
    if (eq == std::string::npos)
        throw InvalidArgument(formatError(ERR_FMT("%s: Invalid option \"%s\"\n"), "replace_rg", value));
    // The first '=' ends the old ID. With rg1=ID:rg2\tSM:s1, oldId is rg1 and attributes hold ID
    // rg2 and SM s1. Nothing before the '=' leaves oldId empty, which apply takes as records
    // without RG.
    oldId = text.substr(0, eq);
    parseKeyValueList(text.c_str() + eq + 1, "\t", ":", attributes);
    auto id = attributes.find("ID");
    if (id == attributes.end())
        throw InvalidArgument(formatError(ERR_FMT("%s: Invalid option \"%s\", no ID for readgroup %s\n"),
                                          "replace_rg", value, oldId.c_str()));
    // Each field stays one field of the one @RG line (and a sample name one
    // column of a VCF).
    for (const auto& kv : attributes)
        for (const std::string* part : {&kv.first, &kv.second})
            if (const char* why = headerTextBreak(*part, true))
                throw InvalidArgument(formatError(ERR_FMT("%s: Invalid option \"%s\": the %s field holds %s\n"),
                                                  "replace_rg", value, kv.first.c_str(), why));
    newId = id->second;
    changesId = newId != oldId;
}

bool ReadGroupModifier::modify(const char* type, std::map<std::string, std::string>& attrs, int in) {
    if (strcmp(type, "RG") != 0 || in != input) return false;
    auto id = attrs.find("ID");
    if (id == attrs.end() || id->second != oldId) return false;
    if (attrs == attributes) return false;
    // The whole set is replaced, so a field of the old line that the option leaves out is gone.
    attrs = attributes;
    return true;
}

std::unique_ptr<RawReadFilter> ReadGroupModifier::createTransform() {
    // With the ID kept, only the header line differs and the records' tags still match it.
    if (!changesId) return nullptr;
    return std::make_unique<ReadGroupReadTransform>(oldId, newId, input);
}

ReadGroupReadTransform::ReadGroupReadTransform(const std::string& o, const std::string& n, int in)
    : RawReadFilter("ReadGroupReadTransform"), oldId(o), newId(n), input(in) {}

bam1_t* ReadGroupReadTransform::apply(bam1_t* record, int inputIndex) {
    if (inputIndex != input) return record;
    uint8_t* rg = bam1_aux_find(record, "RG");
    if (rg) {
        const char* value = aux_string_value(rg);
        if (!value || oldId != value) return record;
        // The old tag goes first, so the add below leaves no second RG beside it.
        bam1_aux_erase(record, rg);
    } else if (!oldId.empty()) {
        return record;
    }
    // The length includes the terminating null of a Z value: rg2 is added as 4 bytes.
    if (bam1_aux_add(record, "RG", 'Z', int(newId.size() + 1), reinterpret_cast<const uint8_t*>(newId.c_str())) < 0)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to set the read group of read %s\n"), "replace_rg",
                                       bam1_qname(record)));
    return record;
}

std::unique_ptr<RawReadFilter> ReadGroupReadTransform::clone() const {
    return std::make_unique<ReadGroupReadTransform>(oldId, newId, input);
}
