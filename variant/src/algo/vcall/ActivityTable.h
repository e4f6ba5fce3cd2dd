// Per base quality (rows 0..255), the indel row (256) and the rows of the
// activity test (257..512): log10 P(reference base | j of n copies carry
// another allele), n + 1 entries a row. Haploid samples get diploid rows
// in the activity set.
#pragma once

#include <cstddef>
#include <vector>

class ActivityTable {
public:
    explicit ActivityTable(int ploidy = 2);
    const double* row(int i) const { return data_.data() + offset_[size_t(i)]; }
    static constexpr int kIndelRow = 256;
    static constexpr int kActivityRows = 257;

private:
    std::vector<double> data_;
    std::vector<size_t> offset_;
};
