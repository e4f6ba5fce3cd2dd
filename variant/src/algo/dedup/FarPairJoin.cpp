/*
 * Matches the two halves of a far pair by read name, recomputes their mate fields together and
 * keeps a patch for each half that this changes. add() holds a half in pending_ until the other
 * arrives, then lets resolve() fill patches_. seal() must run between the last add() and the first
 * apply(), because apply() finds its patch by binary search in the sorted list.
 */
#include "algo/dedup/FarPairJoin.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "algo/umi/consensus/UmiRecordFixups.h"

namespace {

bool sameRecord(const bam1_t* a, const bam1_t* b) {
    return bam1_core_compare(a, b, false, 0) == 0 && a->core.l_seq == b->core.l_seq &&
           a->core.n_cigar_op == b->core.n_cigar_op && a->data_len == b->data_len &&
           std::memcmp(a->data, b->data, size_t(a->data_len)) == 0;
}

// Gives 0 for a first mate and 1 for a second; -1 for an unpaired, secondary or supplementary
// record, or one with both or neither mate bit.
int mateSlot(const bam1_t* b) {
    const uint16_t f = b->core.flag;
    if (!(f & BAM_FPAIRED) || (f & 0x900)) return -1;
    const uint16_t bits = f & 0xC0;
    return bits == 0x40 ? 0 : bits == 0x80 ? 1 : -1;
}

// Contigs are compared as unsigned, so contig -1 becomes 4294967295 and sorts last, as unplaced
// records do in a coordinate-sorted BAM file. seal() and apply() must share this order.
bool patchLess(int32_t tidA, int32_t posA, int32_t tidB, int32_t posB) {
    if (tidA != tidB) return uint32_t(tidA) < uint32_t(tidB);
    return posA < posB;
}

BamRecordPtr copyOf(const bam1_t* b) {
    BamRecordPtr c(bam1_clone(b));
    if (!c) throw std::bad_alloc();
    return c;
}

}  // namespace

void FarPairJoin::add(BamRecordPtr record) {
    const int slot = record ? mateSlot(record.get()) : -1;
    if (slot < 0) return;
    const std::string name(bam1_qname(record.get()));
    Halves& h = pending_[name];
    if (h.ambiguous) return;
    // A second record for the same mate leaves the choice open: both halves are freed, but the
    // entry stays so that later records of this name are ignored.
    if (h.mate[slot]) {
        h.mate[0].reset();
        h.mate[1].reset();
        h.ambiguous = true;
        return;
    }
    h.mate[slot] = std::move(record);
    if (!h.mate[1 - slot]) return;
    // h refers into the map, so the entry may be erased only after resolve() is done with it.
    resolve(h);
    pending_.erase(name);
}

void FarPairJoin::resolve(Halves& h) {
    // Works on copies, since the written halves are still needed to see what changed.
    BamRecordPtr fixed[2] = {copyOf(h.mate[0].get()), copyOf(h.mate[1].get())};
    bam1_t* two[2] = {fixed[0].get(), fixed[1].get()};
    fix_pair_mate_fields(two, 2);
    // A record the fix-up would move (an unmapped mate placed) keeps both
    // halves as written: the output's order stands.
    for (int k = 0; k < 2; ++k)
        if (fixed[k]->core.refID != h.mate[k]->core.refID || fixed[k]->core.pos != h.mate[k]->core.pos) return;
    for (int k = 0; k < 2; ++k) {
        if (sameRecord(fixed[k].get(), h.mate[k].get())) continue;
        patches_.push_back(Patch{h.mate[k]->core.refID, h.mate[k]->core.pos, std::move(fixed[k]), false});
    }
}

size_t FarPairJoin::pendingCount() const {
    size_t n = 0;
    for (const auto& e : pending_) n += !e.second.ambiguous;
    return n;
}

void FarPairJoin::seal() {
    std::stable_sort(patches_.begin(), patches_.end(), [](const Patch& a, const Patch& b) {
        return patchLess(a.refID, a.pos, b.refID, b.pos);
    });
}

bool FarPairJoin::apply(bam1_t* record) {
    if (patches_.empty() || mateSlot(record) < 0) return false;
    const int32_t tid = record->core.refID, pos = record->core.pos;
    auto it = std::lower_bound(patches_.begin(), patches_.end(), record, [](const Patch& p, const bam1_t* r) {
        return patchLess(p.refID, p.pos, r->core.refID, r->core.pos);
    });
    for (; it != patches_.end() && it->refID == tid && it->pos == pos; ++it) {
        const bam1_t* p = it->record.get();
        // The XOR leaves a mate bit set when one record is a first and the other a second mate. A
        // used patch is passed over, so it replaces one record at most.
        if (it->applied || ((p->core.flag ^ record->core.flag) & 0xC0) ||
            std::strcmp(bam1_qname(p), bam1_qname(record)) != 0)
            continue;
        if (!bam1_assign(record, p)) throw std::bad_alloc();
        it->applied = true;
        return true;
    }
    return false;
}

size_t FarPairJoin::unapplied() const {
    size_t n = 0;
    for (const Patch& p : patches_) n += !p.applied;
    return n;
}
