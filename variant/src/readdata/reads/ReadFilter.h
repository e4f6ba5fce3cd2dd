// Read filters and transforms: a filter looks at one Read and passes it
// (possibly changed in place), replaces it by a new read, or drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/RawReadFilter.h"

struct bam1_t;
class FAHandle;
class Read;
class ReadFileHeader;
class ReadGroup;
class thread_coop;

// What a read-filter parameter takes: a number or one of keywords (held to
// its values), free text, a file read or written, nothing (a flag that
// stands alone), or integer fields joined by separators ("L-M/N").
enum ReadFilterParamKind { RF_NUMBER, RF_KEYWORD, RF_TEXT, RF_INPUT, RF_OUTPUT, RF_FLAG, RF_FIELDS };

// One integer field of an RF_FIELDS parameter: its name, the character that
// ends it ('\0' for the last), its values in the text form of
// base/values/StatedValues.h, whether it may be left out with its separator
// (the first field only), and the name of a later field it may not exceed
// (null for none). A row with a null name ends the fields.
struct ReadFilterField {
    const char* name;
    char separator;
    const char* values;
    bool optional;
    const char* atMost;
};

// One parameter of a read filter, a "name=value" item of its option text:
// its kind and, for a number or keyword, its values in the text form of
// base/values/StatedValues.h; for RF_FIELDS its fields. A row with a null
// name ends a table.
struct ReadFilterParam {
    const char* name;
    int kind;  // a ReadFilterParamKind
    const char* values;
    const ReadFilterField* fields = nullptr;
};

// The form of an RF_FIELDS parameter's value, "[L-]M/N".
std::string readFilterFieldsForm(const ReadFilterField* fields);

// The parameters a filter kind states: its table, null for a filter whose
// option text has a form of its own rather than items (a tag, a flag mask),
// and the characters that separate the items.
struct ReadFilterParams {
    const ReadFilterParam* rows = nullptr;
    const char* separators = ",";
};

class ReadFilter;
// The name the interface goes by when clone hands out a copy.
typedef ReadFilter ReadTransform;

class ReadFilter {
public:
    explicit ReadFilter(const std::string& name) : name(name) {}
    virtual ~ReadFilter() {}

    // The same read when it passes, a new read (owned by the caller) when it
    // is replaced, null when it is dropped. Never deletes its argument.
    virtual Read* apply(Read* read) = 0;
    // Parses the option string (null when none). Base: true for null or "",
    // false (silently) for any other text.
    // The builder holds args to the kind's parameters before this is called.
    virtual bool setOptions(const char* args);
    // Called once before the first read; false means the filter cannot run
    // (it has printed why).
    virtual bool init(ReadFileHeader* header, FAHandle* reference, thread_coop* pool) { return true; }
    // Bytes this filter may append to the record's data while applying.
    virtual int extraSize(const ReadGroup* readGroup, const bam1_t* record) { return 0; }
    // An independent copy with the same name and options for one walker.
    virtual std::unique_ptr<ReadTransform> clone(FAHandle* reference) const = 0;
    // Called once on the instance init was called on, after all its clones
    // are gone: writes what the filter reports at the end of the run. False
    // means the report failed (the filter has printed why).
    virtual bool finish() { return true; }

    const std::string& getName() const { return name; }

    std::string name;  // instance name; prefix of the filter's messages
    // Files named in the options, which the run treats as its own inputs
    // and outputs: no output may overwrite an input, none may repeat.
    std::vector<std::string> inputFiles;
    std::vector<std::string> outputFiles;
};

// The whole text one decimal or "0x" hexadecimal number. 0 when the value
// lies in [lo, hi]; 22 when the text is no such number; 34 when outside or
// overflowed, with *out set to the nearer bound.
int parseUIntInRange(const char* text, uint32_t lo, uint32_t hi, uint32_t* out);

// "out of range [lo, hi]" with both bounds printed as unsigned numbers.
std::string outOfRangeText(uint32_t lo, uint32_t hi);

// Runs a chain of filters over one read. Intermediate replacements are
// deleted; the read itself is deleted only when ownsInput is set and a filter
// replaced or dropped it. Returns the final read or null. The replacement
// takes over the input index of the read it replaced. Filters come as plain
// or owning pointers (ReadFilter* or std::unique_ptr<ReadFilter>).
template <class FilterPtr>
Read* applyFilterChain(const FilterPtr* filters, size_t count, Read* read, bool ownsInput);
