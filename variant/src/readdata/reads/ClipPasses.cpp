// The clip passes shared by the region callers.
#include "readdata/reads/ClipPasses.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <utility>

namespace {

// The first event of the types of mask over [start, end), or false.
bool firstEvent(const Read* r, Locus start, Locus end, int mask, Read::AlignEvent& ev) {
    r->beginAlign(ev, start, end, mask);
    while (r->nextAlign(ev))
        if (ev.type & uint32_t(mask)) return true;
    return false;
}

// Moves the clip's start back over a deletion of more than a bases that ends
// right at it; true when moved.
bool extendOverDeletionBefore(ReadClip& c, Locus wstart, int a) {
    const Read* r = c.read;
    if (!(wstart < c.sloc && wstart >= r->pos && Locus(a) < c.sloc && a < c.soff)) return false;
    const Locus from = c.sloc - Locus(a) - 1;
    Read::AlignEvent ev;
    if (!firstEvent(r, from, c.sloc, Read::DEL, ev)) return false;
    // Cut to the searched span: starting at its start, it is longer than a.
    if (ev.eloc != c.sloc || ev.sloc != from) return false;
    const int o = std::min({ev.soff, int(c.sloc), a});
    const Locus old = c.sloc;
    c.soff = ev.soff - o;
    c.sloc = old - Locus(o);
    c.s0 = old;
    return true;
}

// Moves the clip's end forward over a deletion of more than a bases that
// starts right at it; true when moved.
bool extendOverDeletionAfter(ReadClip& c, Locus wend, int a) {
    const Read* r = c.read;
    if (!(c.eloc < wend && r->end >= wend && c.eoff + a < r->len)) return false;
    const Locus to = c.eloc + Locus(a) + 1;
    Read::AlignEvent ev;
    if (!firstEvent(r, c.eloc, to, Read::DEL, ev)) return false;
    if (ev.sloc != c.eloc || ev.eloc != to) return false;
    const int n = std::min(a, r->len - ev.soff);
    const Locus old = c.eloc;
    c.eoff = ev.soff + n;
    c.eloc = old + Locus(n);
    c.e0 = old;
    return true;
}

// Cuts the clip at insertions and soft clips longer than a (the split-off
// heads go to added); true when the clip changed.
bool cutAtInsertions(ReadClip& c, int a, std::vector<ReadClip>& added) {
    const Read* r = c.read;
    bool changed = false;
    Read::AlignEvent ev;
    r->beginAlign(ev, c.sloc, c.eloc, Read::INS | Read::SCL);
    while (r->nextAlign(ev)) {
        if (!(ev.type & (Read::INS | Read::SCL))) continue;
        if (ev.soff < c.soff) {
            assert((ev.type == Read::SCL || ev.sloc == ev.eloc) && "a.type == Read::SCL || a.sloc == a.eloc");
            if (ev.eoff >= c.eoff || ev.eoff - c.soff <= a) continue;
            const int w = int(std::min<Locus>(ev.sloc, Locus(a)));
            c.soff = ev.eoff - w;
            c.sloc = ev.sloc - Locus(w);
            c.s0 = ev.sloc;
            changed = true;
        } else if (ev.eoff > c.eoff) {
            assert((ev.type == Read::SCL || ev.sloc == ev.eloc) && "a.type == Read::SCL || a.sloc == a.eloc");
            if (ev.soff > c.soff && c.eoff - ev.soff > a) {
                c.eoff = ev.soff + a;
                c.eloc = ev.sloc + Locus(a);
                c.e0 = ev.sloc;
                changed = true;
            }
        } else {
            assert(ev.sloc == ev.eloc && "a.sloc == a.eloc");
            if (ev.eoff - ev.soff <= 2 * a) continue;
            ReadClip head = c;
            head.eoff = ev.soff + a;
            head.eloc = ev.sloc + Locus(a);
            head.e0 = ev.sloc;
            added.push_back(head);
            const int w = int(std::min<Locus>(ev.sloc, Locus(a)));
            c.soff = ev.eoff - w;
            c.sloc = ev.sloc - Locus(w);
            c.s0 = ev.sloc;
            changed = true;
        }
        assert(c.sloc <= c.eloc && c.soff <= c.eoff && "c.sloc <= c.eloc && c.soff <= c.eoff");
    }
    return changed;
}

}  // namespace

void sortClipsKeepingMates(std::vector<ReadClip>& clips, const std::vector<ReadClip>& added) {
    const size_t n = clips.size();
    std::vector<size_t> mateOf(n, SIZE_MAX);
    for (size_t i = 0; i < n; ++i)
        if (clips[i].mate) mateOf[i] = size_t(clips[i].mate - clips.data());
    std::vector<std::pair<ReadClip, size_t>> all;
    all.reserve(n + added.size());
    for (size_t i = 0; i < n; ++i) all.emplace_back(clips[i], i);
    for (const ReadClip& c : added) all.emplace_back(c, SIZE_MAX);
    std::stable_sort(all.begin(), all.end(), [](const std::pair<ReadClip, size_t>& x,
                                                const std::pair<ReadClip, size_t>& y) {
        return readClipLess(x.first, y.first);
    });
    std::vector<size_t> newPlace(n);
    clips.clear();
    clips.reserve(all.size());
    for (size_t k = 0; k < all.size(); ++k) {
        if (all[k].second != SIZE_MAX) newPlace[all[k].second] = k;
        clips.push_back(all[k].first);
    }
    for (size_t k = 0; k < all.size(); ++k) {
        const size_t old = all[k].second;
        clips[k].mate = old != SIZE_MAX && mateOf[old] != SIZE_MAX ? &clips[newPlace[mateOf[old]]] : nullptr;
    }
}

void clipLargeIndel(std::vector<ReadClip>& clips, Locus start, Locus end, int keep) {
    std::vector<ReadClip> added;
    bool changed = false;
    for (ReadClip& c : clips) {
        if (c.mate) continue;
        changed |= extendOverDeletionBefore(c, start, keep);
        changed |= extendOverDeletionAfter(c, end, keep);
        changed |= cutAtInsertions(c, keep, added);
        assert(c.sloc <= c.eloc && c.soff <= c.eoff && "c.sloc <= c.eloc && c.soff <= c.eoff");
    }
    if (changed) sortClipsKeepingMates(clips, added);
}
