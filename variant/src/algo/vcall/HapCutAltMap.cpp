/*
 * Handles two kinds of interval data: alignments between contig and haplotype intervals, and
 * contig ranges that carry a count. Alignments are written to part files as raw structs, read back
 * into a list, joined where they meet on both sides, and can be widened within the sequence ends.
 * Counted ranges are sorted and compacted, merged pairwise and finally printed as a plain union
 * per contig. Joining and merging both rely on input sorted by contig and start.
 */
#include "algo/vcall/HapCutAltMap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "base/Exception.h"
#include "base/StringUtil.h"

std::string AltAlign::toString() const {
    std::string s;
    appendFormat(s, "%d:%d-%d<%c>%d:%d-%d", tid, int(rs), int(re), reverse ? '-' : '+', hid, int(hs), int(he));
    return s;
}

namespace {

// Contig and start lead the key, which gives the order that joinAltAligns needs; both operators
// share it, so equality and ordering agree.
auto key(const AltAlign& a) { return std::make_tuple(a.tid, a.rs, a.re, a.reverse, a.hid, a.hs, a.he); }

void dump(const std::list<AltAlign>& list) {
    fprintf(stderr, "AltAligns %d\n", int(list.size()));
    size_t i = 0;
    for (const AltAlign& a : list) {
        fprintf(stderr, "%s,", a.toString().c_str());
        if (++i % 10 == 0) fputc('\n', stderr);
    }
    fputc('\n', stderr);
}

}  // namespace

bool operator<(const AltAlign& a, const AltAlign& b) { return key(a) < key(b); }
bool operator==(const AltAlign& a, const AltAlign& b) { return key(a) == key(b); }

// Returns 0 when b was absorbed into a, -1 when b is on another contig or starts beyond a, and 1
// when they meet on the contig but cannot be joined. Touching ends count as meeting.
int join(AltAlign& a, const AltAlign& b, int maxSpan) {
    if (a.tid != b.tid) return -1;
    if (a.rs > b.rs) throw RuntimeError("AltAlign join out of order: " + a.toString() + " " + b.toString());
    if (b.rs > a.re) return -1;
    const int64_t m = maxSpan;
    // The limit applies to the inputs, not to the result: with maxSpan 1000, 0-900 and 500-1400
    // can join into 0-1400, which then takes no more. The 64-bit differences avoid unsigned
    // wraparound.
    if (int64_t(a.he) - a.hs > m || int64_t(a.re) - a.rs > m || int64_t(b.he) - b.hs > m ||
        int64_t(b.re) - b.rs > m)
        return 1;
    if (a.reverse != b.reverse || a.hid != b.hid || a.hs > b.he || a.he < b.hs) return 1;
    a.re = std::max(a.re, b.re);
    a.hs = std::min(a.hs, b.hs);
    a.he = std::max(a.he, b.he);
    return 0;
}

void joinAltAligns(std::list<AltAlign>& list, int maxSpan, int debug) {
    if (debug > 0) fprintf(stderr, "Before join : %zu\n", list.size());
    if (debug > 1) dump(list);
    for (auto cur = list.begin(); cur != list.end(); ++cur) {
        if (debug > 1) fprintf(stderr, "Merge %s ", cur->toString().c_str());
        // cur->re is read again on every turn, so chains grow: 100-200 takes 150-300 and can then
        // reach 250-400. Entries that do not join stay in the list and get their own turn as cur.
        for (auto it = std::next(cur); it != list.end() && it->tid == cur->tid && it->rs <= cur->re;) {
            if (join(*cur, *it, maxSpan) == 0) {
                if (debug > 1) fprintf(stderr, "%s,", it->toString().c_str());
                it = list.erase(it);
            } else {
                ++it;
            }
        }
        if (debug > 1) fprintf(stderr, "done %s\n", cur->toString().c_str());
    }
    if (debug > 0) fprintf(stderr, "After join : %zu\n", list.size());
    if (debug > 1) dump(list);
}

// Both intervals move by the same amount at each end, limited by whichever sequence runs out
// first: rs 50, hs 20 and ext 100 give a left shift of 20. The limits also keep the unsigned
// values from wrapping.
void extendAltAlign(AltAlign& a, uint32_t ext, uint32_t contigLength, uint32_t hapLength) {
    const uint32_t left = std::min({a.rs, a.hs, ext});
    const uint32_t right = std::min({contigLength > a.re ? contigLength - a.re : 0u,
                                     hapLength > a.he ? hapLength - a.he : 0u, ext});
    a.rs -= left;
    a.hs -= left;
    a.re += right;
    a.he += right;
}

void readAltAligns(const std::string& path, std::list<AltAlign>& list) {
    list.clear();
    FILE* f = fopen(path.c_str(), "r");
    if (!f) throw RuntimeError("Failed to read file " + path + ", " + strerror(errno));
    AltAlign a;
    while (fread(&a, sizeof a, 1, f) == 1) list.push_back(a);
    const bool bad = ferror(f) != 0;
    // errno is saved first because fclose may overwrite it.
    const int err = errno;
    fclose(f);
    if (bad) throw RuntimeError("Failed to read file " + path + ", " + strerror(err));
}

// Drops any error from fclose; call close() beforehand to have a failed final flush reported.
AltAlignPartWriter::~AltAlignPartWriter() {
    if (out_) fclose(out_);
}

void AltAlignPartWriter::add(const AltAlign& a, int64_t shard) {
    // With max_ 2, records of shards 7, 7, 7, 8 go to parts of 2, 1 and 1 records. shards.back()
    // is read only while a part is open, when shards cannot be empty.
    if (!out_ || shards.back() != shard || inPart_ >= max_) {
        close();
        const std::string path = name_(paths.size());
        out_ = fopen(path.c_str(), "w");
        if (!out_) throw RuntimeError("Failed to write file " + path + ", " + strerror(errno));
        // Recorded only after the open succeeds, so paths and shards stay parallel, one entry per
        // part.
        paths.push_back(path);
        shards.push_back(shard);
        inPart_ = 0;
    }
    if (fwrite(&a, sizeof a, 1, out_) != 1)
        throw RuntimeError("Failed to write file " + paths.back() + ", " + strerror(errno));
    ++inPart_;
    ++total;
}

void AltAlignPartWriter::close() {
    if (!out_) return;
    FILE* f = out_;
    // Cleared before fclose, so that a throw here does not make the destructor close the same file
    // twice.
    out_ = nullptr;
    if (fclose(f) != 0) throw RuntimeError("Failed to write file " + paths.back() + ", " + strerror(errno));
}

bool operator<(const CountedRange& a, const CountedRange& b) {
    return std::make_tuple(a.contig, a.start, a.end, a.count) < std::make_tuple(b.contig, b.start, b.end, b.count);
}

bool rangesMeet(const CountedRange& a, const CountedRange& b) {
    return a.contig == b.contig && a.end >= b.start && b.end >= a.start;
}

namespace {

CountedRange joined(const CountedRange& a, const CountedRange& b) {
    CountedRange r;
    r.count = a.count + b.count;
    r.end = std::max(a.end, b.end);
    r.start = std::min(a.start, b.start);
    r.contig = a.contig;
    return r;
}

// Looks only at the last range, so ranges must arrive in sorted order.
void appendJoined(std::vector<CountedRange>& out, const CountedRange& r) {
    if (!out.empty() && rangesMeet(out.back(), r))
        out.back() = joined(out.back(), r);
    else
        out.push_back(r);
}

}  // namespace

// Ranges 10-20 with count 1 and 20-30 with count 2 become 10-30 with count 3.
void compactRanges(std::vector<CountedRange>& v) {
    if (v.size() < 2) return;
    std::sort(v.begin(), v.end());
    std::vector<CountedRange> out;
    out.reserve(v.size());
    for (const CountedRange& r : v) appendJoined(out, r);
    v.swap(out);
}

// Both inputs must be sorted and compacted. Results are appended to out, which is not cleared and
// must be neither input.
void mergeRanges(const std::vector<CountedRange>& a, const std::vector<CountedRange>& b,
                 std::vector<CountedRange>& out) {
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size()) {
            appendJoined(out, a[i++]);
        } else if (i == a.size()) {
            appendJoined(out, b[j++]);
        } else if (a[i].contig != b[j].contig) {
            appendJoined(out, a[i].contig < b[j].contig ? a[i++] : b[j++]);
        } else if (a[i].end < b[j].start) {
            appendJoined(out, a[i++]);
        } else if (b[j].end < a[i].start) {
            appendJoined(out, b[j++]);
        } else {
            // The joined range may reach further ones, which appendJoined then absorbs: 10-50
            // against 5-20 and 30-60 ends as a single 5-60 with all three counts added.
            appendJoined(out, joined(a[i++], b[j++]));
        }
    }
}

// Parts may overlap each other, so they are pooled and united again per contig, without their
// counts. Lines follow the order of contigNames, and ranges whose contig has no name there are
// skipped.
bool writeRangeFile(FILE* out, const std::vector<std::vector<CountedRange>>& parts,
                    const std::vector<std::string>& contigNames) {
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> byContig(contigNames.size());
    for (const auto& part : parts)
        for (const CountedRange& r : part)
            if (r.contig >= 0 && size_t(r.contig) < byContig.size()) byContig[size_t(r.contig)].emplace_back(r.start, r.end);
    for (size_t c = 0; c < byContig.size(); ++c) {
        auto& v = byContig[c];
        std::sort(v.begin(), v.end());
        for (size_t k = 0; k < v.size();) {
            uint32_t s = v[k].first, e = v[k].second;
            for (++k; k < v.size() && v[k].first <= e; ++k) e = std::max(e, v[k].second);
            // The zero-based start becomes one-based while the exclusive end already equals the
            // last one-based position: 99-200 prints as 100 and 200.
            if (fprintf(out, "%s\t%u\t%u\n", contigNames[c].c_str(), s + 1, e) < 0) return false;
        }
    }
    return true;
}
