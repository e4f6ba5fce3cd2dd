// One read seen through the phased sites under it: the read's base and base
// quality at each site of an index range of the site list. The read phaser
// and region phasing share it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "readdata/reads/Read.h"

namespace PHASER {

struct ReadEvtThread {
    const Read* read = nullptr;
    const char* name = nullptr;
    uint32_t start = 0, end = 0;  // aligned span, end exclusive
    uint32_t readLen = 0;
    size_t iEvt_s = 0;
    size_t iEvt_e = 0;
    std::vector<std::pair<char, uint8_t>> basequals;
};

// Fills basequals for the sites [iEvt_s, iEvt_e) of totLocus (sorted
// positions) under the read's matched bases; a site inside a deletion or a
// skip shows ('N', 10). Returns the index past the last site the walk
// reached: sites after the read's last aligned base are not appended.
template <class Loci>
size_t walkReadEvents(const Read* read, const Loci& totLocus, ReadEvtThread& thread) {
    thread.basequals.clear();
    size_t j = thread.iEvt_s;
    if (j >= thread.iEvt_e) return j;
    const uint8_t* bases = read->getBases();
    const uint8_t* quals = read->getQuals();
    Read::AlignEvent ev;
    read->beginAlign(ev, read->pos, read->end, Read::SNP);
    while (j < thread.iEvt_e && read->nextAlign(ev)) {
        while (j < thread.iEvt_e && Locus(totLocus[j]) < ev.sloc) {
            thread.basequals.emplace_back('N', uint8_t(10));
            ++j;
        }
        while (j < thread.iEvt_e && Locus(totLocus[j]) < ev.eloc) {
            const int64_t off = int64_t(ev.soff) + int64_t(Locus(totLocus[j]) - ev.sloc);
            if (off < 0 || off >= read->len) return j;
            thread.basequals.emplace_back(char(bases[off]), quals[off]);
            ++j;
        }
    }
    return j;
}

}  // namespace PHASER

namespace PHASER {

// The read's fields and its site range [iEvt_s, iEvt_e) in totLocus.
// fillReadEvtThread adds the read's thread over all sites of totLocus inside its aligned span;
// sites the CIGAR does not reach (a trailing deletion or skip) show
// ('N', 10) like any other uncovered site.
template <class Loci>
void initReadEvtThread(const Read* read, const Loci& totLocus, ReadEvtThread& t) {
    t.read = read;
    t.name = read->qname;
    t.start = uint32_t(read->pos);
    t.end = uint32_t(read->end);
    t.readLen = uint32_t(read->len);
    t.iEvt_s = size_t(std::lower_bound(totLocus.begin(), totLocus.end(), read->pos) - totLocus.begin());
    t.iEvt_e = size_t(std::lower_bound(totLocus.begin(), totLocus.end(), read->end) - totLocus.begin());
    if (t.iEvt_e < t.iEvt_s) t.iEvt_e = t.iEvt_s;
}

template <class Loci>
void fillReadEvtThread(const Read* read, const Loci& totLocus, ReadEvtThread& t) {
    initReadEvtThread(read, totLocus, t);
    for (size_t j = walkReadEvents(read, totLocus, t); j < t.iEvt_e; ++j) t.basequals.emplace_back('N', uint8_t(10));
}

}  // namespace PHASER
