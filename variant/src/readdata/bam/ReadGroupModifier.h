// Read-group replacement of the driver option replace_rg: the @RG line of one
// read-group ID of one input is replaced by a new line.
#pragma once

#include <map>
#include <string>

#include "readdata/bam/ReadFileHeader.h"
#include "readdata/bam/RawReadFilter.h"

class ReadGroupModifier : public ReadHeaderModifier {
public:
    // value: OLD_ID=KEY:VALUE\tKEY:VALUE... (escapes \t, \n, \r, \\ and \<CR>
    // unescaped); input: index of the input it applies to. Throws
    // InvalidArgument for a null value, an unknown escape, a value without
    // '=' and attributes without ID.
    ReadGroupModifier(const char* value, int input);

    bool modify(const char* type, std::map<std::string, std::string>& attributes,
                int input) override;
    std::unique_ptr<RawReadFilter> createTransform() override;

    int32_t input;
    std::string text;
    std::string oldId;
    std::string newId;
    std::map<std::string, std::string> attributes;
    bool changesId = false;
};

// Rewrites the RG tag of the records of one input: records tagged oldId (or,
// with an empty oldId, records without RG) get RG newId as their last aux
// field. Never drops a record.
class ReadGroupReadTransform : public RawReadFilter {
public:
    ReadGroupReadTransform(const std::string& oldId, const std::string& newId, int input);
    bam1_t* apply(bam1_t* record, int inputIndex) override;
    std::unique_ptr<RawReadFilter> clone() const override;

    std::string oldId;
    std::string newId;
    int32_t input;
};

// Replaces \t, \n, \r, \\ and backslash-CR by the character they stand for;
// a trailing backslash is kept. A backslash before any other character is no
// escape: the pair is copied as given and *bad is the offset of the first
// such backslash (npos when there is none), for the caller to refuse the text.
std::string unescapeString(const char* text, size_t* bad);
