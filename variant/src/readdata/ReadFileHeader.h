// The merged header of all input alignment files. Interim form: contig table
// and read groups stay empty until BAM headers can be read.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Interval.h"

class BAMHandle;
class FAHandle;
class ReadFileHeader;
class RawReadFilter;

class ReadGroup {
public:
    const char* id = nullptr;
    std::map<std::string, std::string> attributes;
    const char* sample = nullptr;
    const char* platform = nullptr;
    const char* center = nullptr;
    const char* library = nullptr;
    const char* platformUnit = nullptr;
    int32_t index = 0;
    int32_t sampleIndex = -1;
    ReadFileHeader* header = nullptr;
};

// Rewrites header lines of one input while the merged header is built.
class ReadHeaderModifier {
public:
    virtual ~ReadHeaderModifier() {}
    // Replaces the attributes of a matching header line; true when changed.
    virtual bool modify(const char* type, std::map<std::string, std::string>& attributes,
                        int input) = 0;
    // The record rewrite that goes with the header change, or null. Returns a
    // RawReadFilter owned by the caller.
    virtual RawReadFilter* createTransform() = 0;
};

class ReadFileHeader {
public:
    // Merges the headers of the inputs (not owned). flag 1: the contig table
    // is the first input's, in its order.
    ReadFileHeader(const std::vector<BAMHandle*>& inputs, FAHandle* reference, int flag,
                   const std::vector<ReadHeaderModifier*>* modifiers = nullptr);
    ReadFileHeader(const ReadFileHeader&) = delete;
    ReadFileHeader& operator=(const ReadFileHeader&) = delete;
    ~ReadFileHeader();

    // Negative (after printing which input) when the contigs of some input
    // are not in the order of the reference contigs; else 0.
    static int checkContigOrder(const ReadFileHeader* header, const std::vector<Contig>& reference,
                                int flag);

    std::vector<BAMHandle*> inputs;
    std::vector<std::vector<int32_t>> inputTids;
    std::vector<std::vector<const char*>> inputContigNames;
    std::map<std::string, int32_t> contigIndex;
    std::vector<Contig> contigs;
    std::map<std::string, int32_t> readGroupIndex;
    std::vector<ReadGroup*> readGroups;
    std::map<std::string, int32_t> sampleIndex;
    std::vector<const char*> samples;
};
