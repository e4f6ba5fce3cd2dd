/*
 * Handles alternate alignments, each a reference range paired with a haplotype range, from sorted
 * records to BAM output. Records are widened, sorted, joined where they overlap on both sides, and
 * cut into part files that are later read back whole. writeOutAltAlign realigns one record's
 * haplotype bases to its reference window, writes the result and reports which reference range the
 * haplotype stretch itself came from. The CountedRange functions collapse reference ranges and
 * print them as text. Joining and merging look only at neighbours, so their input must already be
 * sorted; compactRanges and writeRangeFile sort for themselves.
 */
#include "algo/vcall/altmap/HapCutAltMap.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "algo/assembler/sw/SmithWaterman.h"
#include "algo/hybrid/haputil/HybridRead.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "base/OutputStaging.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "base/StringUtil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/io/IOHandle.h"

std::string AltAlign::toString() const {
    std::string s;
    appendFormat(s, "%d:%d-%d<%c>%d:%d-%d", tid, int(rs), int(re), reverse ? '-' : '+', hid, int(hs), int(he));
    return s;
}

namespace {

// Both comparisons go through this one tuple, so they can't disagree. tid and rs must stay in
// front: joinAltAligns stops scanning on them. The padding bytes take no part.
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

// The two refusals differ: in a sorted list, -1 means no later record can meet a either, while 1
// rejects only this pair. a.rs needs no update since it is already the smaller. Example: reference
// 100-200 with haplotype 10-110, joined with 150-260 and 60-170, gives 100-260 and 10-170.
int join(AltAlign& a, const AltAlign& b, int maxSpan) {
    if (a.tid != b.tid) return -1;
    if (a.rs > b.rs) throw RuntimeError("AltAlign join out of order: " + a.toString() + " " + b.toString());
    if (b.rs > a.re) return -1;
    // The limit tests the two inputs, not their union. With maxSpan 1500, two spans of 1000
    // overlapping by 100 still join into 1900, and that record then refuses further joins.
    const int64_t m = maxSpan;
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
        // cur->re is read afresh each round because a join can move it right and bring more
        // records into reach. Joins leave rs alone, so the list stays ordered by tid and rs and
        // join's order check holds. A record passed over stays in the list and later gets its own
        // turn as cur.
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

void extendAltAlign(AltAlign& a, uint32_t ext, uint32_t contigLength, uint32_t hapLength) {
    // One shared amount moves both starts, limited by whichever side has less room. With rs 500,
    // hs 30 and ext 100, left is 30, giving rs 470 and hs 0.
    const uint32_t left = std::min({a.rs, a.hs, ext});
    // The fields are unsigned, so an end already at or past its limit must yield 0 room; a plain
    // subtraction would wrap to a huge value.
    const uint32_t right = std::min({contigLength > a.re ? contigLength - a.re : 0u,
                                     hapLength > a.he ? hapLength - a.he : 0u, ext});
    a.rs -= left;
    a.hs -= left;
    a.re += right;
    a.he += right;
}

void readAltAligns(const std::string& path, std::list<AltAlign>& list) {
    list.clear();
    FILE* f = fopenInput(path.c_str());
    if (!f) throw RuntimeError("Failed to read file " + path + ", " + strerror(errno));
    AltAlign a;
    while (fread(&a, sizeof a, 1, f) == 1) list.push_back(a);
    // The error state and errno are taken before fclose, which may overwrite errno.
    const bool bad = ferror(f) != 0;
    const int err = errno;
    fclose(f);
    if (bad) throw RuntimeError("Failed to read file " + path + ", " + strerror(err));
}

// A destructor must not throw, so a failing fclose goes unreported here. Call close() first to
// learn whether the last buffered records reached the file.
AltAlignPartWriter::~AltAlignPartWriter() {
    if (out_) fclose(out_);
}

void AltAlignPartWriter::add(const AltAlign& a, int64_t shard) {
    // out_ is tested first because an open file guarantees that shards has a last entry. With max_
    // 2 and shards 0, 0, 0, 1, the parts hold 2, 1 and 1 records.
    if (!out_ || shards.back() != shard || inPart_ >= max_) {
        close();
        const std::string path = name_(paths.size());
        out_ = fopenRunFile(path.c_str());
        if (!out_) throw RuntimeError("Failed to write file " + path + ", " + strerror(errno));
        // Path and shard are recorded only once the file is open, which keeps both vectors the
        // same length and makes paths.size() the next part's number.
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
    // Cleared before fclose, so that a throw below doesn't lead the destructor to close the same
    // file again. A second close() does nothing.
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

// Adds the counts, so a range keeps the number of records behind it. The contig is taken from a;
// callers make sure that both are on the same one.
CountedRange joined(const CountedRange& a, const CountedRange& b) {
    CountedRange r;
    r.count = a.count + b.count;
    r.end = std::max(a.end, b.end);
    r.start = std::min(a.start, b.start);
    r.contig = a.contig;
    return r;
}

// Compares r with the last range only, which suffices as long as ranges arrive by contig and
// start.
void appendJoined(std::vector<CountedRange>& out, const CountedRange& r) {
    if (!out.empty() && rangesMeet(out.back(), r))
        out.back() = joined(out.back(), r);
    else
        out.push_back(r);
}

}  // namespace

// Example on one contig: 10-20, 15-30 and 40-50, each with count 1, become 10-30 with count 2 and
// 40-50 with count 1.
void compactRanges(std::vector<CountedRange>& v) {
    if (v.size() < 2) return;
    std::sort(v.begin(), v.end());
    std::vector<CountedRange> out;
    out.reserve(v.size());
    for (const CountedRange& r : v) appendJoined(out, r);
    v.swap(out);
}

// Appends to out without clearing it, so a range already at its end can absorb the first one
// merged here.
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
            // The union may reach over the next ranges of either input; appendJoined folds those
            // in. With a = 10-50 and b = 5-20, 30-40, this step yields 5-50, then 30-40 is
            // absorbed, for a count of 3.
            appendJoined(out, joined(a[i++], b[j++]));
        }
    }
}

bool writeRangeFile(FILE* out, const std::vector<std::vector<CountedRange>>& parts,
                    const std::vector<std::string>& contigNames) {
    // Ranges from different parts may overlap, so they are regrouped by contig and joined again.
    // Contig indices without a name are dropped.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> byContig(contigNames.size());
    for (const auto& part : parts)
        for (const CountedRange& r : part)
            if (r.contig >= 0 && size_t(r.contig) < byContig.size()) byContig[size_t(r.contig)].emplace_back(r.start, r.end);
    for (size_t c = 0; c < byContig.size(); ++c) {
        auto& v = byContig[c];
        std::sort(v.begin(), v.end());
        for (size_t k = 0; k < v.size();) {
            uint32_t s = v[k].first, e = v[k].second;
            // Touching ranges join too: 99-200 and 200-250 print as 100 and 250, the start being
            // shifted to 1-based.
            for (++k; k < v.size() && v[k].first <= e; ++k) e = std::max(e, v[k].second);
            if (fprintf(out, "%s\t%u\t%u\n", contigNames[c].c_str(), s + 1, e) < 0) return false;
        }
    }
    return true;
}

namespace {

// The length includes the terminating zero, which a Z tag stores as part of its value.
void addZ(bam1_t* b, const char tag[2], const std::string& value) {
    if (bam1_aux_add(b, tag, 'Z', int(value.size() + 1), reinterpret_cast<const uint8_t*>(value.c_str())) < 0)
        throw std::bad_alloc();
}

}  // namespace

// Use out only when this returns true. False doesn't mean that nothing was written: the final
// contig lookup comes after the record has gone to the writer.
bool writeOutAltAlign(HapBamWriter* writer, FAHandle* ref, const std::vector<Contig>& contigs,
                      const std::map<std::string, int>& contigIndex, const ReadGroup* rg,
                      const std::deque<Contig>& hapContigs, const std::map<int, HapReadInfo*>& infos,
                      AltAlign& aa, AltAlign& out, int debug) {
    static ProfileCounter* fetchCounter = getProfileCounter("writeOutAltAlign_fetch");
    static ProfileCounter* alignCounter = getProfileCounter("writeOutAltAlign_align");
    static ProfileCounter* trimCounter = getProfileCounter("writeOutAltAlign_trim");
    static ProfileCounter* saveCounter = getProfileCounter("writeOutAltAlign_save");
    writer->flush(int(aa.rs));
    if (aa.tid < 0 || size_t(aa.tid) >= contigs.size()) return false;
    const Contig& contig = contigs[size_t(aa.tid)];
    aa.re = std::min(aa.re, contig.length);
    // The ranges reported are those of the record as clipped.
    out = aa;
    if (aa.rs >= aa.re) return false;

    std::string window(aa.re - aa.rs, '\0');
    {
        ProfileTimer t(fetchCounter);
        const int n = ref->fetch(contig.name, aa.rs, aa.re, &window[0]);
        if (n != int(aa.re - aa.rs)) {
            fprintf(stderr, "ERROR: failed to fetch ref for %s:%d-%d\n", contig.name, int(aa.rs), int(aa.re));
            return false;
        }
    }
    const auto found = infos.find(aa.hid);
    if (found == infos.end() || !found->second) {
        const std::string hapName =
            aa.hid >= 0 && size_t(aa.hid) < hapContigs.size() && hapContigs[size_t(aa.hid)].name
                ? hapContigs[size_t(aa.hid)].name
                : std::to_string(aa.hid);
        if (debug == 0) throw RuntimeError("Failed to find hap " + hapName);
        fprintf(stderr, "INFO: Failed to find hap %s, skip\n", hapName.c_str());
        return false;
    }
    const HapReadInfo& info = *found->second;
    // This check keeps substr within the bases and rules out an empty stretch.
    if (aa.he > info.bases.size() || aa.hs >= aa.he) return false;
    std::string stretch = info.bases.substr(aa.hs, aa.he - aa.hs);
    const std::vector<char> quals(stretch.size(), 40);
    // The bases are turned to the reference's strand before aligning, and flag 16 records that
    // below. The qualities are all equal, so they need no reversal.
    if (aa.reverse) stretch = seq_reverse_complement_acgt(stretch);

    Cigar cigar;
    SMITHWATERMAN::SWPairwiseAlignmentResult res(&cigar);
    {
        ProfileTimer t(alignCounter);
        SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::OVERHANG_GLOBAL);
        const int64_t diff = int64_t(window.size()) - int64_t(stretch.size());
        // The band grows with the length difference: a window of 300 against a stretch of 280
        // gives 20 * 1.5 + 10 = 40, equal lengths give 10.
        const int band = int(double(diff < 0 ? -diff : diff) * 1.5 + 10);
        sw.align(res, window.data(), int(window.size()), stretch.data(), int(stretch.size()), band,
                 SMITHWATERMAN::defaultParameters);
    }
    if (res.alignment_offset < 0) {
        fprintf(stderr, "ERROR: failed to calc cigar for AltAlign %s\n", aa.toString().c_str());
        return false;
    }
    const int refLen = cigar.getReferenceLength();
    if (debug > 1)
        fprintf(stderr, "Cigar : %s start %d refLen %d\n", cigar.toString().c_str(), res.alignment_offset, refLen);

    Cigar trimmed;
    uint32_t s = 0, e = 0;
    {
        ProfileTimer t(trimCounter);
        // hs and he count along the haplotype as stored, so they are used unreversed even for a
        // reverse record. s and e come back relative to the haplotype's start, hence the shift by
        // info.start.
        trimCigarByQuery(info.cigar, int(aa.hs), int(aa.he), trimmed, s, e);
        s += info.start;
        e += info.start;
        if (s >= e) return false;
    }

    {
        ProfileTimer t(saveCounter);
        // The alignment may begin inside the window: rs 1000, offset 5 and refLen 290 place the
        // record at 1005-1295, while out keeps the window's rs and re.
        const Locus pos = aa.rs + Locus(res.alignment_offset);
        const Interval span(contig.name, pos, pos + Locus(refLen));
        SeqRead read(span, aa.tid, stretch, cigar, quals, hapReadName(span, 0), const_cast<ReadGroup*>(rg));
        if (aa.reverse) read.flag = 16;
        // The unique_ptr frees the record if adding a tag throws; release() then hands it to the
        // writer.
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam1_init(), bam1_destroy);
        read.toBam(b.get());
        std::string zh, zt;
        appendFormat(zh, "A%u_%u_H%zu", aa.rs, aa.re, size_t(0));
        appendFormat(zt, "%s,%d,%s", info.contig.c_str(), int(s), cigarVectorToString(trimmed).c_str());
        addZ(b.get(), "ZH", zh);
        addZ(b.get(), "XT", "ALT_HAP");
        addZ(b.get(), "ZT", zt);
        writer->add(b.release());
    }

    const auto it = contigIndex.find(info.contig);
    if (it == contigIndex.end()) return false;
    out.hid = it->second;
    out.hs = s;
    out.he = e;
    return true;
}
