// The header of a VCF file: free meta lines, structured definitions grouped by
// section (INFO, FORMAT, FILTER, contig, ...) and the sample names. Parsed
// from a file or built by a caller, and written back with the file format
// line first, the definitions by section, the meta lines and the column line.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "readdata/genome/Interval.h"

class IOHandle;

class VCFHeader {
public:
    struct Definition {
        std::string id;
        std::vector<std::string> fields;  // "key=value" as in the file, quotes kept
    };

    // Parses header lines from the stream's position. True when a file-format
    // line was seen and a column line with FORMAT and samples was read; in any
    // case the stream is left at the first data line (or after the column
    // line).
    bool read(IOHandle* h);
    bool write(IOHandle* h);

    void addMeta(const char* key, const char* value);
    void addSample(const char* name);
    // Pairs key, value, ... up to a null; an existing definition of the ID is
    // reused in place.
    void addDef(const char* section, const char* id, ...) __attribute__((sentinel));
    // A structured-field value in double quotes, with '"' and '\\' escaped
    // by a backslash so that readers find where the value ends.
    static std::string quoteValue(const std::string& text);
    void addInfo(const char* id, const char* number, const char* type, const char* description);
    void addFormat(const char* id, const char* number, const char* type, const char* description);
    // AD, DP, GQ, GT or PL from the built-in table; other IDs add nothing.
    void addStandardFormat(const char* id);
    void addContigs(const std::vector<Contig>& contigs, const char* assembly);

    void removeMeta(const char* key);
    void removeDef(const char* section, const char* id);
    void removeInfo(const char* id) { removeDef("INFO", id); }
    void removeFormat(const char* id) { removeDef("FORMAT", id); }

    // Iterates the values of "key=" meta lines (whole lines with a null key).
    const char* getMeta(const char* key, size_t& pos) const;
    // Iterates the definitions of a section (those of one ID when given).
    const Definition* findDef(const char* section, const char* id, size_t& pos) const;
    bool getInfoDef(const char* id, const char*& number, const char*& type,
                    const char*& description) const;
    bool getFormatDef(const char* id, const char*& number, const char*& type,
                      const char*& description) const;
    // Contig lines grouped by their "assembly=" value ("" without one); a
    // length of 0xFFFFFFFF means none was given. Names point into the header.
    // A "length=" that is not a whole number is refused (RuntimeError naming
    // the contig and `source`).
    std::map<std::string, std::vector<Contig>> getContigs() const;

    // Appends the other header's samples, new meta lines and definitions;
    // sampleMap[i] = column of the other header's sample i here. False when
    // the other header has a contig this one lacks (named in missingContig).
    bool merge(const VCFHeader& other, std::vector<int>& sampleMap, std::string* missingContig = nullptr);
    // Renames repeated sample names to name:N so that all names are distinct;
    // true when a name changed.
    bool uniquifySamples();

    std::vector<std::string> meta;
    std::vector<std::string> samples;
    std::map<std::string, std::vector<Definition>> defs;
    // The file the header was read from, for messages ("" when not known).
    std::string source;

private:
    bool getDef(const char* section, const char* id, const char*& number, const char*& type,
                const char*& description) const;
};

// Splits the inside of "<...>" at commas outside double quotes.
void splitDefinitionFields(const char* text, size_t len, std::vector<std::string>& out);
