// The in-memory aligned read. Interim form: the decoded fields and the virtual
// interface only; the BAM-backed read joins when BAM reading lands.
#pragma once

#include <cstdint>

#include "Locus.h"

class ReadGroup;

class Read {
public:
    virtual ~Read() {}

    virtual const uint8_t* getBases() const { return bases; }
    virtual const uint8_t* getQuals() const { return quals; }
    virtual const char* getBIQuals() const { return nullptr; }
    virtual const char* getBDQuals() const { return nullptr; }

    int getLength() const { return len; }
    Locus getAlignmentStart() const { return pos; }
    Locus getAlignmentEnd() const { return end; }

    // Extended flag bits above the 16 SAM bits.
    uint32_t combinedFlag() const { return (uint32_t(extFlags) << 16) | flag; }

    int32_t input = 0;  // index of the input file
    const char* qname = nullptr;
    const uint8_t* bases = nullptr;
    const uint8_t* quals = nullptr;
    int32_t len = 0;
    uint8_t mapq = 0;
    uint8_t extFlags = 0;
    uint16_t flag = 0;
    int32_t tid = -1;
    Locus pos = 0;
    Locus end = 0;  // exclusive alignment end
    int32_t mtid = -1;
    int32_t mpos = -1;
    int32_t isize = 0;
    const uint32_t* cigar = nullptr;
    int32_t ncigar = 0;
    ReadGroup* rg = nullptr;
    // Entry number given by the read cache that holds the read (from 1; 0 for
    // reads no cache has taken). Unlike the address, it is never reused, so
    // per-read memos can key on it.
    uint64_t serial = 0;
};
