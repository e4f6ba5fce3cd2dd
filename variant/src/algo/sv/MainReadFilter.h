// Keeps only the primary record of one read name: used to fetch the full
// sequence of a read whose record at hand is clipped.
#pragma once

#include <memory>

#include "readdata/reads/ReadFilter.h"

class Read;

class MainReadFilter : public ReadFilter {
public:
    // target must outlive the filter and its clones.
    explicit MainReadFilter(const Read* target) : ReadFilter("MainReadFilter"), target_(target) {}
    Read* apply(Read* read) override;
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override;

private:
    const Read* target_;
};
