/*
 * Selects reads by their flag word in two ways and turns flag text into bits. ReadFlagFilter keeps
 * a read whose masked flags equal one of a set of values. AlgoFlagFilterModifier reads an ordered
 * list of drop and pass steps and folds them into a mode and a bit set, which its apply tests.
 * parseReadFlagMask reuses the same steps and foldStep, but starts from a given mask and returns a
 * new mask instead of judging reads. Names and numbers both go through parseFlagPart.
 */
#include "readdata/filters/ReadFlagFilter.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/bam/BamRecord.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"
#include "readdata/filters/FilterOptions.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "base/TextUtil.h"
#include "base/Settings.h"

// The row with the null name ends the table, and the loops over it stop there, so it must stay
// last. The names are also the words accepted in flag options.
const BamFlagInfo bamFlagTable[] = {
    {"PAIRED", 0x1, "paired-end (or multiple-segment) sequencing technology"},
    {"PROPER_PAIR", 0x2, "each segment properly aligned according to the aligner"},
    {"UNMAP", 0x4, "segment unmapped"},
    {"MUNMAP", 0x8, "next segment in the template unmapped"},
    {"REVERSE", 0x10, "SEQ is reverse complemented"},
    {"MREVERSE", 0x20, "SEQ of the next segment in the template is reversed"},
    {"READ1", 0x40, "the first segment in the template"},
    {"READ2", 0x80, "the last segment in the template"},
    {"SECONDARY", 0x100, "secondary alignment"},
    {"QCFAIL", 0x200, "not passing quality controls"},
    {"DUP", 0x400, "PCR or optical duplicate"},
    {"SUPPLEMENTARY", 0x800, "supplementary alignment"},
    {nullptr, 0, nullptr},
};

namespace {

// The bits a read's flag word can carry: the SAM flags and the extended bits.
// A number with any other bit would select or drop nothing without a word.
constexpr uint32_t kFlagWordBits = 0xFFFu | READ_FBADMATE | READ_FMALFORMED_NCIGAR | READ_FNOMAPQUAL |
                                   READ_FZEROMAPQUAL | READ_FBADCIGAR | READ_FNCIGAR | READ_FZEROREFLEN;

// One part of a flag expression: 0 and *bit set, or -1.
int parseFlagPart(const char* part, uint32_t* bit) {
    // A number is tried before the names and may carry several bits: 0x3 stands for PAIRED and
    // PROPER_PAIR together. A number with a bit outside kFlagWordBits fails at once, while names
    // match in either case.
    uint32_t v = 0;
    if (parseUIntInRange(part, 0, 0xFFFFFFFFu, &v) == 0) {
        if (v & ~kFlagWordBits) return -1;
        *bit = v;
        return 0;
    }
    for (const BamFlagInfo* f = bamFlagTable; f->name; ++f) {
        if (strcasecmp(f->name, part) == 0) {
            *bit = f->bit;
            return 0;
        }
    }
    return -1;
}

void printInvalidFlagValue(const std::string& name, const char* args) {
    REPORT_ERROR("%s: Invalid value %s. Should be \"mask:v1[,v2,v3]\"\n", name.c_str(), args);
}

}  // namespace

// Joins the parts with OR, so PAIRED+0x10 gives 0x1 | 0x10 = 0x11. After a failure *out holds the
// bits of the parts before the bad one and must not be used.
int parseFlagExpression(const char* text, uint32_t* out) {
    *out = 0;
    std::vector<std::string> parts;
    splitString(text, "+", parts);
    for (const std::string& part : parts) {
        uint32_t bit = 0;
        if (parseFlagPart(part.c_str(), &bit) < 0) return -1;
        *out |= bit;
    }
    return 0;
}

void printReadFlagBits(int, char**) {
    fprintf(stderr, "  %*s\tflag\tdescr\n", 12, "abbr");
    fprintf(stderr, "  --------------------------------------------------------------------\n");
    for (const BamFlagInfo* f = bamFlagTable; f->name; ++f)
        fprintf(stderr, "  %*s\t0x%x\t%s\n", 12, f->name, f->bit, f->description);
    fprintf(stderr, "\n");
}

void printReadFlagFilterHelp(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,mask:v1[,v2,v3...]\n\n", name);
    fprintf(stderr, "  %s option supports one flag mask against one or multiple values\n", name);
    fprintf(stderr, "  that reads will pass through if (mask & flag) is one of the listed values.\n");
    fprintf(stderr, "  Multiple %s will be applied one by one in order.\n", name);
    fprintf(stderr, "  Examples:\n");
    fprintf(stderr, "  1. Proper paired reads only\n");
    fprintf(stderr, "\t--read_filter %s,0x2:0x2\n", name);
    fprintf(stderr, "  2. No unmapped or mate unmapped\n");
    fprintf(stderr, "\t--read_filter %s,12:0\n", name);
    fprintf(stderr, "\n  BAM flag description:\n");
    printReadFlagBits();
}

void printFlagModifierHelp(const char* name) {
    fprintf(stderr,
            "  %s option supports any combinations of drop and pass,\n"
            "  separated by ',', while drop/pass value could be 'all' or \n"
            "  combination of bam flags separated by '+'.\n"
            "  bam flag can be abbreviation (case-insensitive) or bits as: \n\n",
            name);
    printReadFlagBits();
}

// The masked flags must equal a listed value, not merely share a bit with it. With 12:0, flag 5
// gives 5 & 12 = 4, which is not listed, so the read is dropped; flag 3 gives 0 and passes.
Read* ReadFlagFilter::apply(Read* read) { return values.count(read->combinedFlag() & mask) ? read : nullptr; }

bool ReadFlagFilter::setOptions(const char* args) {
    if (!args) return true;
    std::vector<std::string> pieces;
    splitString(args, ":", pieces);
    uint32_t m = 0;
    if (pieces.size() != 2 || parseFlagExpression(pieces[0].c_str(), &m) < 0) {
        printInvalidFlagValue(name, args);
        return false;
    }
    mask = m;
    std::vector<std::string> items;
    splitString(pieces[1].c_str(), ",", items);
    for (const std::string& item : items) {
        uint32_t v = 0;
        if (parseFlagExpression(item.c_str(), &v) < 0) {
            printInvalidFlagValue(name, args);
            return false;
        }
        // A value with a bit outside the mask could never equal flag & mask. For 0x2:0x3 the test
        // finds 3 & ~2 = 1 and refuses it.
        if (v & ~mask) {
            REPORT_ERROR("%s: Invalid value %u, having bits not included mask\n", name.c_str(), v);
            return false;
        }
        // Values are added to those already in the set, whereas the mask is replaced, so a second
        // call on one object mixes old values with a new mask.
        values.insert(v);
    }
    return true;
}

std::unique_ptr<ReadTransform> ReadFlagFilter::clone(FAHandle*) const {
    return std::make_unique<ReadFlagFilter>(name, mask, values);
}

// In drop mode, bits are the flags that reject a read; otherwise they are the flags of which a
// read needs at least one. A step with all twelve bits starts afresh: drop=all rejects everything
// until a pass step adds flags, pass=all accepts everything until a drop step does. Other steps
// add or remove bits within the current mode, so drop=UNMAP+DUP,pass=DUP goes from 0x404 to 0x4.
void AlgoFlagFilterModifier::foldStep(const FlagStep& step, bool& dropMode, uint32_t& bits) {
    if (step.bits == 0xFFF) {
        bits = 0;
        dropMode = step.pass;
    } else if (step.pass) {
        if (dropMode)
            bits &= ~step.bits;
        else
            bits |= step.bits;
    } else {
        if (dropMode)
            bits |= step.bits;
        else
            bits &= ~step.bits;
    }
}

Read* AlgoFlagFilterModifier::apply(Read* read) {
    const bool hit = (read->combinedFlag() & bits) != 0;
    // Keeps a read without a hit in drop mode, or with a hit in the other mode.
    return hit != dropMode ? read : nullptr;
}

bool AlgoFlagFilterModifier::setOptions(const char* args) {
    if (!args) return true;
    steps.clear();
    // A list of pairs, not a map, because order matters and drop or pass may occur repeatedly:
    // drop=all,pass=DUP keeps only duplicates, while pass=DUP,drop=all keeps nothing.
    std::vector<std::pair<std::string, std::string>> items;
    parseKeyValuePairs(args, ",", "=", items);
    bool ok = true;
    for (const auto& item : items) {
        const std::string& key = item.first;
        if (key != "drop" && key != "pass") {
            REPORT_ERROR("%s: Unknown option %s\n", name.c_str(), key.c_str());
            ok = false;
            continue;
        }
        std::vector<std::string> parts;
        splitString(item.second.c_str(), "+", parts);
        FlagStep step{key == "pass", 0};
        if (parts.empty()) {
            REPORT_ERROR("%s: Empty %s\n", name.c_str(), key.c_str());
            ok = false;
        }
        for (const std::string& part : parts) {
            if (part == "all") {
                if (parts.size() == 1) {
                    // Same bits as a typed 0xfff, so foldStep treats both as a fresh start.
                    step.bits = 0xFFF;
                } else {
                    REPORT_ERROR("%s: \"all\" cannot be combined with other flags with \"+\"\n", name.c_str());
                    ok = false;
                }
                continue;
            }
            uint32_t bit = 0;
            if (parseFlagPart(part.c_str(), &bit) < 0) {
                REPORT_ERROR("%s: Unknown bam flag value %s\n", name.c_str(), part.c_str());
                ok = false;
                continue;
            }
            // The steps fold over the twelve SAM bits alone: another bit
            // would be taken and do nothing.
            if (bit & ~0xFFFu) {
                REPORT_ERROR("%s: %s value %s is no SAM flag bit: %s takes the bits of 0xfff\n", name.c_str(),
                             key.c_str(), part.c_str(), key.c_str());
                ok = false;
                continue;
            }
            step.bits |= bit;
        }
        // Added even when one of its parts was faulty, so the steps count only if the call returns
        // true.
        steps.push_back(step);
    }
    // Folding starts from drop mode with no bits, where each read passes; an empty list of steps
    // therefore filters nothing.
    dropMode = true;
    bits = 0;
    for (const FlagStep& s : steps) foldStep(s, dropMode, bits);
    return ok;
}

std::unique_ptr<ReadTransform> AlgoFlagFilterModifier::clone(FAHandle*) const {
    auto f = std::make_unique<AlgoFlagFilterModifier>(name);
    f->steps = steps;
    f->dropMode = dropMode;
    f->bits = bits;
    return f;
}

void AlgoFlagFilterModifier::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,drop=xxx,pass=yyy\n\n", name);
    printFlagModifierHelp(name);
}

const char kReadFlagMaskHelp[] =
    "Steps drop=FLAGS or pass=FLAGS joined by commas, which change\nwhich SAM flags' reads the algo leaves out: "
    "flags joined by '+'\n(driver --help read_flag_bits names them) or all; by default\nthe algo's own mask";

// Returns the mask of flags whose reads are left out. Without a value there are no steps and mask
// comes back unchanged. Bits in fixedMask keep their state from mask whatever the steps say.
unsigned parseReadFlagMask(int mask, const char* value, int fixedMask) {
    AlgoFlagFilterModifier modifier("read_flag_mask");
    // Null is the option not given; an empty value given would read as no
    // change at all.
    if ((value && !*value) || !modifier.setOptions(value))
        throw InvalidArgument(formatError(ERR_FMT("%s: Invalid value \"%s\"\n"), "read_flag_mask", value));
    const unsigned m = unsigned(mask), fixed = unsigned(fixedMask);
    unsigned result = m;
    bool dropMode = true;
    // The steps are folded again from the given mask, because setOptions folded them from an empty
    // one. With mask 0x400, drop=UNMAP gives 0x404 here but only 0x4 in the modifier.
    uint32_t bits = m;
    for (const FlagStep& s : modifier.steps) {
        AlgoFlagFilterModifier::foldStep(s, dropMode, bits);
        // The result can only list flags to leave out, so outside drop mode it becomes the
        // complement: drop=all,pass=PAIRED has bits 0x1 and yields 0xFFE, which also leaves out a
        // paired read that carries any other SAM flag.
        const unsigned x = dropMode ? bits : (~bits & 0xFFFu);
        // With mask 0x404, fixed 0x4 and pass=UNMAP+DUP, x is 0 and the result is 0x4: DUP is
        // freed, UNMAP stays.
        result = (m & fixed) | (x & ~fixed);
    }
    if (settingIsSet(Setting::PrintReadFlagMask)) {
        char abbrev[64];
        flag_to_abbrev(result, abbrev);
        fprintf(stderr, "%s: %s\n", "read_flag_mask", abbrev);
    }
    return result;
}

namespace {
// These builders are constructed during static initialisation, so readFilterParamsOf must already
// work at that time.
TemplateReadFilterBuilder<AlgoFlagFilterModifier> algoFlagFilterModifierBuilder("AlgoFlagFilterModifier",
                                                                                "__INTERNAL__", readFilterParamsOf("AlgoFlagFilterModifier"));
TemplateReadFilterBuilder<ReadFlagFilter> readFlagFilterBuilder("ReadFlagFilter", "__INTERNAL__", readFilterParamsOf("ReadFlagFilter"));
TemplateReadFilterBuilder<MalformedReadFilter> malformedReadFilterBuilder("MalformedReadFilter", "__INTERNAL__", readFilterParamsOf("MalformedReadFilter"));
TemplateReadFilterBuilder<WellformedReadFilter> wellformedReadFilterBuilder("WellformedReadFilter", "__INTERNAL__", readFilterParamsOf("WellformedReadFilter"));
TemplateReadFilterBuilder<BadCigarReadFilter> badCigarReadFilterBuilder("BadCigarReadFilter", "__INTERNAL__", readFilterParamsOf("BadCigarReadFilter"));
TemplateReadFilterBuilder<GoodCigarReadFilter> goodCigarReadFilterBuilder("GoodCigarReadFilter", "__INTERNAL__", readFilterParamsOf("GoodCigarReadFilter"));
}  // namespace
