/*
 * Keeps one private copy per distinct base string. add looks the candidate up by length and bytes
 * and copies it only when new, so the ordered set, the insertion-order list and the reference
 * pointer all refer to objects held by owned_.
 */
#include "algo/assembler/haplotype/AssemblyResultSet.h"

#include <cassert>
#include <cstring>

bool AssemblyResultSet::Less::operator()(const Haplotype* a, const Haplotype* b) const {
    if (a->length != b->length) return a->length < b->length;
    // memcmp, not a string compare: bases are counted, not NUL-terminated.
    return a->bases != b->bases && a->length && memcmp(a->bases, b->bases, a->length) < 0;
}

bool AssemblyResultSet::add(const Haplotype* h) {
    assert(h != nullptr);
    if (haplotypeSet_.count(h)) return false;
    std::unique_ptr<Haplotype> copy(new Haplotype());
    copy->bases = h->bases;
    copy->length = h->length;
    copy->loc = h->loc;
    copy->isRef = h->isRef;
    copy->score = h->score;
    copy->cigar = h->cigar;
    // Has to come before the insert below, because the set compares through bases.
    copy->copyBases();
    Haplotype* p = copy.get();
    owned_.push_back(std::move(copy));
    haplotypeSet_.insert(p);
    haplotypes_.push_back(p);
    if (p->isRef && !refHaplotype_) refHaplotype_ = p;
    return true;
}
