// The raw-record filter of the large-span read cache: it keeps only the
// mapped, primary ends of pairs whose insert size reaches a threshold, so
// that a second cache over a wide range holds just those few reads.
#pragma once

#include <memory>

#include "readdata/bam/RawReadFilter.h"

class LargeSpanRawReadFilter : public RawReadFilter {
public:
    explicit LargeSpanRawReadFilter(int threshold = 20000)
        : RawReadFilter("LargeSpanRawReadFilter"), threshold(threshold) {}

    bam1_t* apply(bam1_t* record, int inputIndex) override;
    bool setOptions(const char*) override { return true; }
    bool init() override { return true; }
    std::unique_ptr<RawReadFilter> clone() const override;

    int threshold;
};
