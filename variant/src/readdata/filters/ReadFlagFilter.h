// Filters deciding by a read's flag word: (extended flags << 16) | SAM flag.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "readdata/reads/ReadFilter.h"

struct BamFlagInfo {
    const char* name;
    uint32_t bit;
    const char* description;
};

// The 12 SAM flags in bit order, ended by a row with a null name.
extern const BamFlagInfo bamFlagTable[];

// Sets *out to the OR of the "+"-separated parts, each a number or a flag name
// (any case). -1 for a part that is neither, or a number of 0x80000000 and
// above (parts before it are ORed in already); otherwise 0.
int parseFlagExpression(const char* text, uint32_t* out);

// The flag table, to standard error; also the "read_flag_bits" help topic.
void printReadFlagBits(int count = 0, char** words = nullptr);
void printReadFlagFilterHelp(const char* name);
void printFlagModifierHelp(const char* name);

// Passes reads whose flag word under mask is one of values.
class ReadFlagFilter : public ReadFilter {
public:
    explicit ReadFlagFilter(const std::string& name, uint32_t mask = 0, std::set<uint32_t> values = {})
        : ReadFilter(name), mask(mask), values(std::move(values)) {}
    Read* apply(Read* read) override;
    // MASK:V1[,V2,...]; accepted values join the ones already held.
    bool setOptions(const char* args) override;
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override;
    static void printUsage(const char* name) { printReadFlagFilterHelp(name); }

    uint32_t mask;
    std::set<uint32_t> values;
};

class GoodCigarReadFilter : public ReadFlagFilter {
public:
    explicit GoodCigarReadFilter(const std::string& name) : ReadFlagFilter(name, 0x100000, {0}) {}
};

class BadCigarReadFilter : public ReadFlagFilter {
public:
    explicit BadCigarReadFilter(const std::string& name) : ReadFlagFilter(name, 0x100000, {0x100000}) {}
};

class WellformedReadFilter : public ReadFlagFilter {
public:
    explicit WellformedReadFilter(const std::string& name) : ReadFlagFilter(name, 0x220000, {0}) {}
};

class MalformedReadFilter : public ReadFlagFilter {
public:
    explicit MalformedReadFilter(const std::string& name)
        : ReadFlagFilter(name, 0x220000, {0x20000, 0x200000, 0x220000}) {}
};

struct FlagStep {
    bool pass;
    uint32_t bits;  // 12 SAM bits; 0xFFF stands for "all"
};

// Ordered drop=FLAGS / pass=FLAGS rules folded into one mode and bit set.
class AlgoFlagFilterModifier : public ReadFilter {
public:
    explicit AlgoFlagFilterModifier(const std::string& name) : ReadFilter(name) {}
    Read* apply(Read* read) override;
    bool setOptions(const char* args) override;
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override;
    static void printUsage(const char* name);

    // Folds the steps into (dropMode, bits).
    static void foldStep(const FlagStep& step, bool& dropMode, uint32_t& bits);

    std::vector<FlagStep> steps;
    bool dropMode = true;
    uint32_t bits = 0;
};

// The help of an algo's read_flag_mask row.
extern const char kReadFlagMaskHelp[];

// An algo's read_flag_mask option applied to its default mask; the bits of
// fixedMask keep their value from mask. Throws InvalidArgument on a bad value,
// an empty one among them; a null value (not given) changes nothing.
unsigned parseReadFlagMask(int mask, const char* value, int fixedMask);
