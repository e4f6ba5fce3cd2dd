/*
 * Cuts reads into runs of usable bases and records each run as an entry pointing into the bases it
 * was given. addReadWindow rebases a window to index 0 and passes it to addSequence, which stores
 * runs through add and tallies them through countSequence; add alone leaves the totals untouched.
 * The list should be filled before the first lengthCdf that builds the length table, because add
 * does not reset it.
 */
#include "algo/assembler/haplotype/ReadSequenceList.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "algo/assembler/haplotype/BaseCode.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadFileHeader.h"

namespace GRAPH {

const char UNNAMED_SAMPLE[] = "XXX_UNNAMED_XXX";

void ReadSequenceList::add(const char* name, const char* sample, const char* bases, int start,
                           int stop, int count, bool isRef, int alignedStart, int alignedEnd) {
    Entry e;
    e.sample = sample;
    e.sequence.name = name;
    e.sequence.bases = bases;
    e.sequence.start = start;
    e.sequence.stop = stop;
    e.sequence.alignedStart = alignedStart;
    e.sequence.alignedEnd = alignedEnd;
    e.sequence.count = count;
    e.sequence.isRef = isRef;
    entries.push_back(e);
}

void ReadSequenceList::addSequence(const Read& read, const char* bases, const uint8_t* quals,
                                   int length, int alignedStart, int alignedEnd) {
    const char N = baseLetterTable[BASE_N];
    const char* sample = read.rg ? read.rg->sample : nullptr;
    auto usable = [&](int i) { return bases[i] != N && quals[i] >= minBaseQuality; };
    int p = 0;
    // With minLength 3 and good qualities, ACGTNAC gives the run 0 to 4, which is kept, and the
    // run 5 to 7, which is dropped as too short.
    while (p < length) {
        int i = p;
        while (i < length && !usable(i)) ++i;
        if (i == length) break;
        int j = i + 1;
        while (j < length && usable(j)) ++j;
        p = j + 1;  // the base that ended the run never starts the next one
        if (j - i >= minLength) {
            add(read.qname, sample, bases, i, j, 1, false, alignedStart, alignedEnd);
            countSequence(j - i);
        }
    }
}

void ReadSequenceList::addReadWindow(const Read& read, int pos, int end, const uint8_t* quals,
                                     int alignedStart, int alignedEnd) {
    assert(0 <= pos && pos <= end && end <= read.getLength());
    const char* bases = reinterpret_cast<const char*>(read.getBases());
    // The aligned bounds move with the pointers: for pos 10, an alignedStart of 15 becomes 5, and
    // one that lies before the window turns negative.
    addSequence(read, bases + pos, quals + pos, end - pos, alignedStart - pos, alignedEnd - pos);
}

void ReadSequenceList::countSequence(int length) {
    longest = std::max(longest, length);
    totalBases += length;
    count += 1;
}

// Gives the share of non-reference bases that lie in sequences of length n or less, weighting by
// bases rather than by sequences. Lengths 2, 2 and 4 give 4/8 = 0.5 for n = 2 and 1 from n = 4 on.
double ReadSequenceList::lengthCdf(size_t n) const {
    if (entries.empty()) return 0;
    if (lengthTable_.empty()) {
        int32_t L = 0;
        for (const Entry& e : entries)
            if (!e.sequence.isRef) L = std::max(L, e.sequence.length());
        if (L > 0) {
            std::vector<double> hist(size_t(L) + 1, 0.0);
            for (const Entry& e : entries)
                if (!e.sequence.isRef && e.sequence.length() > 0) hist[size_t(e.sequence.length())] += 1;
            lengthTable_.assign(size_t(L) + 1, 0.0);
            double sum = 0;
            for (size_t i = 1; i <= size_t(L); ++i) {
                sum += double(i) * hist[i];
                lengthTable_[i] = sum;
            }
            // sum cannot be zero here, since some entry has length L, which is above 0.
            for (size_t i = 1; i <= size_t(L); ++i) lengthTable_[i] /= sum;
        }
    }
    const size_t L = lengthTable_.empty() ? 0 : lengthTable_.size() - 1;
    return n < L ? lengthTable_[n] : 1.0;
}

// The characters sit in their own heap block, so the returned pointer stays valid when
// ownedSequences_ grows.
const char* ReadSequenceList::keepSequence(const std::string& text) {
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    memcpy(copy.get(), text.c_str(), text.size() + 1);
    ownedSequences_.push_back(std::move(copy));
    return ownedSequences_.back().get();
}

std::string ReadSequenceList::elementToString(const ReadSequence& s) {
    // A null name would be undefined behaviour to print; it gives no text.
    if (!s.name) return std::string();
    std::string out = s.name;
    out += ':' + std::to_string(s.start) + '-' + std::to_string(s.stop) + ":(" +
           std::to_string(s.alignedStart) + ',' + std::to_string(s.alignedEnd) +
           "):" + std::to_string(s.count) + ':';
    if (s.bases && s.stop > s.start) out.append(s.bases + s.start, size_t(s.stop - s.start));
    out += ':';
    out += s.isRef ? "r" : "-";
    return out;
}

}  // namespace GRAPH
