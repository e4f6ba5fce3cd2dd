// The distinct haplotypes of one assembly of one active region, in the order
// they were found. The set owns its copies; callers keep what they add.
#pragma once

#include <memory>
#include <set>
#include <vector>

#include "algo/assembler/haplotype/Haplotype.h"

class AssemblyResultSet {
public:
    AssemblyResultSet() = default;
    AssemblyResultSet(const AssemblyResultSet&) = delete;
    AssemblyResultSet& operator=(const AssemblyResultSet&) = delete;

    // Adds a copy of h (its own bases included) unless a haplotype of the same
    // length and bases is present; true when added. h must not be null.
    bool add(const Haplotype* h);

    // The copies in insertion order; they live as long as the set.
    const std::vector<Haplotype*>& haplotypes() const { return haplotypes_; }
    // The first added copy marked isRef; null until then.
    Haplotype* refHaplotype() const { return refHaplotype_; }

private:
    // Shorter first; equal lengths by their bases.
    struct Less {
        bool operator()(const Haplotype* a, const Haplotype* b) const;
    };

    std::vector<std::unique_ptr<Haplotype>> owned_;
    std::set<const Haplotype*, Less> haplotypeSet_;
    std::vector<Haplotype*> haplotypes_;  // views of owned_
    Haplotype* refHaplotype_ = nullptr;
};
