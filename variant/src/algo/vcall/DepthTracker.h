// Per-position depth (and a second counter) over the stretch of the contig
// a calling engine is walking: smoothed minimum, median and ratio queries
// for active regions, and release of the positions left behind.
#pragma once

#include <cstdint>
#include <deque>

class DepthTracker {
public:
    // Starts over at start - window/2 (0 when start is smaller); returns
    // window/2.
    int reset(unsigned start, int window);
    // Drops the positions before pos - window/2; the origin never moves back.
    void advance(unsigned pos);
    // depth holds exactly [origin, end) afterwards; values[0, end - begin)
    // go to positions begin..end-1 (those before the origin are dropped).
    void setDepth(unsigned begin, unsigned end, const int* values);
    void setCount(unsigned begin, unsigned end, const int* values);
    // Smallest mean depth of a full window centred in [begin, end] (both
    // included), rounded up; 0 when fewer than two centres fit.
    int minWindowDepth(unsigned begin, unsigned end) const;
    // Sum of count over sum of depth on [begin, end), integer division.
    uint64_t meanRatio(unsigned begin, unsigned end) const;
    // Upper median of the depth on [begin, end).
    int medianDepth(unsigned begin, unsigned end) const;

    std::deque<int32_t> depth;
    std::deque<int32_t> count;
    uint32_t origin = 0;
    int32_t window = 0;

private:
    void set(std::deque<int32_t>& q, unsigned begin, unsigned end, const int* values);
};
