/*
 * Joins partial gVCF outputs into one stream, so that a reference block cut at a part border can
 * come out whole. Two things carry over between parts: pending_, the block still open, and ci_,
 * the index of the contig being written. merge(path) splits each contig of a part file into a head
 * block, indexed records and a tail block. merge(Result*) joins pending_ with the head, writes
 * what is finished, copies the records and leaves the tail pending, with mergeGQBlock deciding
 * what is finished. Parts must arrive in order, with the pieces of a contig together.
 */
#include "readdata/vcf/GVCFWriter.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/genome/VcfInfoEnd.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VariantContext.h"

namespace {

void emptyAt(GQBlock& b, uint32_t at) {
    // The end is set first because clear() moves start to it.
    b.end = at;
    b.clear();
}

// b2 takes b1: b1's content moves into b2; b1 is left empty at b2's old end.
void takeOver(GQBlock& b1, GQBlock& b2) {
    const uint32_t e2 = b2.end;
    b2 = std::move(b1);
    // The vectors of a moved-from block are in an unspecified state, so it is replaced by a fresh
    // one.
    b1 = GQBlock();
    emptyAt(b1, e2);
}

void cutAt(GQBlock& b, uint32_t x) {
    // An x before the start leaves a reversed block without per-position values, a state that
    // mergeGQBlock handles separately. The band and minPL stay as they are.
    b.end = x;
    const size_t n = x >= b.start ? size_t(x - b.start) : 0;
    if (b.GQs.size() > n) b.GQs.resize(n);
    if (b.DPs.size() > n) b.DPs.resize(n);
    if (b.bases.size() > n) b.bases.resize(n);
}

void dropFirst(GQBlock& b, uint32_t k) {
    // Clamped, as the vectors may hold fewer than k values; start moves by the full k regardless.
    auto drop = [k](auto& v) { v.erase(v.begin(), v.begin() + long(std::min<size_t>(k, v.size()))); };
    drop(b.GQs);
    drop(b.DPs);
    drop(b.bases);
    b.start += k;
}

// Columns of one line, at most `max`, the last one holding the rest.
int splitColumns(char* line, const char** cols, int max) {
    int n = 0;
    cols[n++] = line;
    // Cuts the line in place. With max 3, the columns a, b, c, d yield a, b and the unsplit rest
    // holding c and d.
    for (char* p = line; *p && n < max; ++p) {
        if (*p == '\t') {
            *p = 0;
            cols[n++] = p + 1;
        }
    }
    return n;
}

}  // namespace

// Fills b from a record's FORMAT and sample columns; the caller must have set start and end. For
// [10, 13) with DP:GQ:PL and 30:45:0,45,600 the result has three depths of 30, three qualities of
// 45 and those PLs. A missing DP or GQ, unequal column counts or an empty range give false; a
// missing PL leaves minPL as it was.
bool parseGQBlock(GQBlock& b, const char* keys, const char* values) {
    std::vector<std::string> k, v;
    auto split = [](const char* s, std::vector<std::string>& out) {
        if (!s) return;
        const char* p = s;
        for (;;) {
            const char* c = std::strchr(p, ':');
            if (!c) {
                out.emplace_back(p);
                return;
            }
            out.emplace_back(p, size_t(c - p));
            p = c + 1;
        }
    };
    split(keys, k);
    split(values, v);
    if (k.size() != v.size()) return false;
    if (b.end <= b.start) return false;
    const size_t n = b.end - b.start;
    b.DPs.clear();
    b.GQs.clear();
    // Our own text: the block values this writer formatted into its temp records.
    for (size_t i = 0; i < k.size(); ++i) {
        if (k[i] == "DP") {
            b.DPs.assign(n, int32_t(std::strtol(v[i].c_str(), nullptr, 10)));
        } else if (k[i] == "GQ") {
            b.GQs.assign(n, int32_t(std::strtol(v[i].c_str(), nullptr, 10)));
        } else if (k[i] == "PL") {
            b.minPL.clear();
            const char* p = v[i].c_str();
            for (;;) {
                char* e;
                b.minPL.push_back(int32_t(std::strtol(p, &e, 10)));
                if (*e != ',') break;
                p = e + 1;
            }
        }
    }
    if (b.DPs.empty() || b.GQs.empty()) return false;
    b.bases.assign(n, '.');
    // The record does not tell its band, so its GQ stands in as bandLow, the value mergeGQBlock
    // compares.
    b.bandLow = b.bandHigh = b.GQs[0];
    return true;
}

// Joins b2 to b1. Afterwards b1 holds what is complete and can be written, possibly nothing, and
// b2 the block that may still grow. An empty b1 still counts by its place: standing at 150, it
// trims a b2 of [140, 200) to [150, 200), so positions already written are not repeated.
void mergeGQBlock(GQBlock& b1, GQBlock& b2) {
    const uint32_t s1 = b1.start, e1 = b1.end, s2 = b2.start, e2 = b2.end;
    // A reversed block holds no positions, just two borders. As b2 it cuts b1 back to its end; as
    // b1 it swallows b2 up to its start, so with start 200 a b2 of [140, 260) is left with [200,
    // 260).
    if (b2.reversed() && b1.reversed()) {
        if (!(e2 > e1 && s2 > s1)) takeOver(b1, b2);
        return;
    }
    if (b2.reversed()) {
        if (e2 < s1)
            takeOver(b1, b2);
        else if (e2 <= e1)
            cutAt(b1, e2);
        return;
    }
    if (b1.reversed()) {
        if (e2 <= s1)
            takeOver(b1, b2);
        else if (s2 <= s1)
            dropFirst(b2, s1 - s2);
        return;
    }
    // b2 ends before b1 begins: b1 goes on as the open block and b2's content is dropped.
    if (e2 <= s1) {
        takeOver(b1, b2);
        return;
    }
    // b2 ends inside b1, so b1 is shortened to that end and stays open with its own values.
    if (e2 <= e1) {
        cutAt(b1, e2);
        takeOver(b1, b2);
        return;
    }
    if (s2 > e1) return;
    // The number of positions in both, where b1's values win. [100, 150) and [140, 200) give 10:
    // in the same band b2's last 50 values are appended and the open block becomes [100, 200);
    // otherwise b2 shrinks to [150, 200).
    const uint32_t k = e1 - s2;
    // A different ploidy (number of genotypes) cannot share a block: it is a
    // band change like a different GQ band.
    if (b1.bandLow != b2.bandLow || b1.minPL.size() != b2.minPL.size()) {
        dropFirst(b2, k);
        return;
    }
    auto appendTail = [k](auto& dst, const auto& src) {
        if (src.size() > k) dst.insert(dst.end(), src.begin() + long(k), src.end());
    };
    appendTail(b1.GQs, b2.GQs);
    appendTail(b1.DPs, b2.DPs);
    appendTail(b1.bases, b2.bases);
    for (size_t i = 0; i < b1.minPL.size(); ++i) b1.minPL[i] = std::min(b1.minPL[i], b2.minPL[i]);
    b1.end = e2;
    takeOver(b1, b2);
}

// ---------------------------------------------------------------- writer

GVCFWriter::Result::Result() {}
GVCFWriter::Result::~Result() {}

GVCFWriter::GVCFWriter(const std::string& tool) : VCFWriter(tool) {}
GVCFWriter::~GVCFWriter() {}

std::unique_ptr<VCFWriter> GVCFWriter::clone() {
    std::unique_ptr<GVCFWriter> w(new GVCFWriter(name_));
    w->param = param;
    w->template_ = out_;
    // Copied as a bare pointer while ownIndex_ stays behind, so the index has to live as long as
    // the clone uses it.
    w->index_ = index_;
    w->is_clone = true;
    return w;
}

// Mode 0 writes a VCF record and skips an empty block. Mode 1 writes a block line, even for an
// empty block. Mode -1 does the same and then moves the contig's index start behind the line, so
// the line leads the contig without counting as its data. In all modes b ends up empty at its old
// end, which marks how far the output has come.
void GVCFWriter::writeBlock(GQBlock& b, int mode) {
    if (mode == 0) {
        if (!b.empty()) {
            static const std::vector<std::string> kSamples{"samples"};
            VariantContext vc(b, contigName_, kSamples[0]);
            vc.write(out_, kSamples);
            cache_.add(b.start, b.end);
        }
    } else {
        b.write(out_, contigName_.c_str());
        if (mode < 0 && ci_) {
            cache_.flush();
            ci_->start(tell());
        }
    }
    if (out_->error()) throwWrite();
    b.clear();
}

// Overwrites ci_, so merge has to hand over or delete the previous one first. In a partial output
// blockLine_ turns the contig's first block into a block line, as it may continue the part before.
void GVCFWriter::startNewContig(const std::string& contig) {
    ci_ = index_->newContigIndex(contig.c_str());
    ci_->start(tell());
    contigName_ = contig;
    blockLine_ = param.noOptimize;
}

// Settles the part's first records against the pending block P. Records that P covers or takes in
// are consumed, that is counted and left out of the copy; the first one to be kept ends the scan.
// H comes back either as a block built from a record or empty, marking a place.
void GVCFWriter::overlapScan(IOHandle* src, GenomeIndex::ContigIndex* tci, GQBlock& H) {
    GQBlock& P = pending_;
    if (src->seek(off_t(tci->begin), 0) < 0)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to read from temp file, %s\n"),
                                       name_.c_str(), src->strerror()));
    uint32_t count = 0;
    int64_t resume = tci->begin;
    char* line = nullptr;
    size_t cap = 0;
    std::unique_ptr<char, decltype(&std::free)> guard(nullptr, &std::free);
    for (;;) {
        ssize_t n = IOHandle::getline(src, &line, &cap, '\n');
        // getline may have moved the buffer, so the guard lets go of the old pointer without
        // freeing it.
        guard.release();
        guard.reset(line);
        if (n < 0)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to read from temp file, %s\n"),
                                           name_.c_str(), src->strerror()));
        if (n == 0) break;
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
        const char* col[10];
        const int nfld = splitColumns(line, col, 10);
        if (nfld < 4) continue;
        if (tci->name != col[0]) break;
        // Our own text: the POS this writer printed into its temp file.
        const uint32_t s = uint32_t(std::strtoul(col[1], nullptr, 10)) - 1;
        // Without END a record spans its REF letters: POS 100 with three letters covers [99, 102).
        uint32_t e = s + uint32_t(std::strlen(col[3]));
        const bool hasEnd = nfld >= 8 && vcfInfoEnd(col[7], e) == InfoEnd::Found;
        H.start = H.end = s;

        auto fromRecord = [&](uint32_t x) {
            if (nfld <= 9)
                throw RuntimeError(formatError(
                    ERR_FMT("%s: Invalid reference block record at %s:%u in temp file\n"),
                    name_.c_str(), col[0], s + 1));
            H.start = x;
            H.end = e;
            if (!parseGQBlock(H, col[8], col[9]))
                throw RuntimeError(formatError(
                    ERR_FMT("%s: Invalid reference block record at %s:%u in temp file\n"),
                    name_.c_str(), col[0], s + 1));
            if (!P.bases.empty()) H.bases[0] = P.bases[0];
        };

        bool consume = false;
        if (s < P.start) {
            // P.end < s < P.start means that P is reversed; a record that ends by P.start lies in
            // the stretch P swallows.
            if (P.end < s && e <= P.start) {
                consume = true;
            } else if (P.end < s && !hasEnd) {
                // A record without END is not shortened: it stays for the copy, with H empty at
                // P.start.
                H.start = H.end = P.start;
            } else if (P.end < s) {
                fromRecord(P.start);
                consume = true;
            } else if (e <= P.start || e <= P.end) {
                consume = true;
            } else if (!hasEnd) {
                if (!P.empty()) {
                    // The record reaches past P, which takes over its range: P [100, 110) and an
                    // end of 115 give 15 values, the last five repeating P's last GQ and DP.
                    const size_t len = size_t(e - P.start);
                    P.end = e;
                    P.bases.resize(len, '.');
                    P.GQs.resize(len, P.GQs.empty() ? 0 : P.GQs.back());
                    P.DPs.resize(len, P.DPs.empty() ? 0 : P.DPs.back());
                }
                consume = true;
            } else if (P.empty()) {
                fromRecord(P.start);
                consume = true;
            } else {
                // The piece beyond P.end is turned into values and appended, while P keeps its own
                // band and PLs. H is emptied afterwards so that the scan goes on with the next
                // record.
                fromRecord(P.end);
                P.bases.insert(P.bases.end(), H.bases.begin(), H.bases.end());
                P.GQs.insert(P.GQs.end(), H.GQs.begin(), H.GQs.end());
                P.DPs.insert(P.DPs.end(), H.DPs.begin(), H.DPs.end());
                P.end = e;
                H.clear();
                consume = true;
            }
        } else if (s < P.end) {
            // The record starts inside P, so P gives way and the record is left for the copy.
            cutAt(P, s);
        } else if (hasEnd && P.empty() && s > P.start) {
            fromRecord(P.start);
            consume = true;
        }
        if (!consume) break;
        ++count;
        resume = src->seek(0, 1);
        // A block built from a record becomes the next block to merge, so the records after it are
        // left to the copy.
        if (!H.empty()) break;
    }
    // The last line read may be one to keep, so the stream goes back to just after the last
    // consumed record.
    if (src->seek(off_t(resume), 0) < 0)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to read from temp file, %s\n"),
                                       name_.c_str(), src->strerror()));
    if (count > 0) tci->skip(count, resume);
}

// Takes one contig's piece of a part; without a contig index in r0 it closes the current contig
// and returns. With P at [100, 150), no head, no records and a tail of [150, 200) in the same
// band, nothing is written and [100, 200) is left pending.
void GVCFWriter::merge(VCFWriter::Result* r0, IOHandle* src) {
    Result* r = dynamic_cast<Result*>(r0);
    GenomeIndex::ContigIndex* tci = r ? r->ci : nullptr;
    GQBlock& P = pending_;
    if (!(tci && ci_ && tci->name == ci_->name)) {
        // In a partial output the block pending at a contig switch may go on
        // in the next part (the part's range can end mid-contig), and it may
        // also be the contig's first block: either way only the file merge
        // can tell, so it stays an "#FGQB" line like the one at the end.
        const bool blockAtEnd = param.noOptimize;
        if (!blockAtEnd) writeBlock(P, 0);
        cache_.flush();
        // A contig without records is registered just for a partial output, where merge(path)
        // needs it to find the block lines; otherwise its index is deleted.
        if (ci_ && (ci_->count > 0 || param.noOptimize)) {
            ci_->done();
            GenomeIndex::ContigIndex* ci = ci_;
            ci_ = nullptr;
            index_->addContigIndex(ci);
            // Written after done(), so the line lies behind the contig's indexed range, where
            // merge(path) looks for the tail.
            if (blockAtEnd) writeBlock(P, 1);
        } else if (ci_) {
            delete ci_;
            ci_ = nullptr;
        }
        if (tci) startNewContig(tci->name);
        P = GQBlock();
        // Has to come before r is used, as r may be null here.
        if (!tci) return;
    }
    GQBlock& H = r->head;
    GQBlock& T = r->tail;
    // The head ends no later than P does, so the records themselves may overlap P and have to be
    // looked at.
    if (tci->count > 0 && (P.start >= H.end || P.end >= H.end)) {
        H.clear();
        overlapScan(src, tci, H);
    }
    mergeGQBlock(P, H);
    if (!P.empty()) {
        writeBlock(P, blockLine_ ? -1 : 0);
        blockLine_ = false;
    }
    std::swap(P, H);
    mergeGQBlock(P, T);
    bool copyData = tci->count > 0;
    if (!P.empty()) {
        writeBlock(P, blockLine_ ? -1 : 0);
        blockLine_ = false;
    } else if (copyData && blockLine_) {
        // P is empty here, but the records of a partial output still get a leading line before
        // them.
        writeBlock(P, -1);
        blockLine_ = false;
    }
    // Both merges come first, as the blocks they finish have to stand before the copied records.
    if (copyData) copy(src, tci);
    std::swap(P, T);
}

void GVCFWriter::merge(const std::string& path) {
    const bool outputEmpty = tell() == 0;
    std::unique_ptr<GenomeIndex> loaded(index_->clone());
    if (!loaded->load(path.c_str()))
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to load index for file %s\n"),
                                       name_.c_str(), path.c_str()));
    const bool hasRecords = loaded->recordCount > 0;
    // A part without records may still carry a block that spans it (its
    // contigs are registered empty): only a part without any contig adds
    // nothing once the output has its header.
    if (!hasRecords && !outputEmpty && loaded->contigs().empty()) return;
    // An output index without records is replaced by a clone of the loaded one, but not while ci_
    // is open, as that came from the index in use.
    if (hasRecords && index_->recordCount == 0 && !ci_) {
        ownIndex_ = loaded->clone();
        index_ = ownIndex_.get();
    }
    std::unique_ptr<IOHandle> in(openLikeHandle(out_, path.c_str(), "r"));
    if (!in)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open file %s, %s\n"), name_.c_str(),
                                       path.c_str(), std::strerror(errno)));
    int64_t p = takeHeader(in.get(), path, outputEmpty, true);

    auto invalid = [&]() {
        return RuntimeError(formatError(ERR_FMT("%s: Invalid FGQB line format in file %s\n"),
                                        name_.c_str(), path.c_str()));
    };
    auto outOfOrder = [&]() {
        return RuntimeError(formatError(ERR_FMT("%s: Input file %s out of order\n"),
                                        name_.c_str(), path.c_str()));
    };
    auto readFailed = [&]() {
        return RuntimeError(formatError(ERR_FMT("%s: Failed to read from file %s, %s\n"),
                                        name_.c_str(), path.c_str(), in->strerror()));
    };
    auto seekTo = [&](int64_t off) {
        if (in->seek(off_t(off), 0) < 0) throw readFailed();
    };
    // One offset may name one place in two ways (in a compressed file the end
    // of a block is also the start of the next one), so offsets from the index
    // and from reading are compared by the place of the byte they lead to.
    auto place = [&](int64_t off) -> int64_t {
        seekTo(off);
        char c;
        const ssize_t n = in->read(&c, 1);
        if (n < 0) throw readFailed();
        if (n == 0) return INT64_MAX;
        const int64_t at = in->seek(0, 1);
        if (at < 0) throw readFailed();
        return at;
    };

    // F is the block line at p, which leads the contig it names; afterF is
    // where the data after it starts.
    char nameBuf[1024];
    char tailName[1024];
    GQBlock F;
    int64_t afterF = p;
    auto readLead = [&](int64_t at) {
        seekTo(at);
        p = at;
        if (!F.read(in.get(), nameBuf, sizeof nameBuf)) throw invalid();
        // No name means no block line at this place, and the data starts right there.
        afterF = nameBuf[0] ? int64_t(in->seek(0, 1)) : at;
        if (afterF < 0) throw readFailed();
    };
    readLead(p);

    Result R;
    const std::vector<Contig> order = loaded->contigs();
    for (const Contig& c : order) {
        GenomeIndex::ContigIndex* tci = loaded->getContigIndex(c.name);
        if (!tci) continue;
        // Gives the contig index back on every way out of the pass, continue and throw included.
        struct Release {
            GenomeIndex* idx;
            GenomeIndex::ContigIndex* ci;
            ~Release() { idx->releaseContigIndex(ci); }
        } release{loaded.get(), tci};
        R.head = GQBlock();
        R.tail = GQBlock();
        bool leadTaken = false;
        if (nameBuf[0] == 0) {
        } else if (tci->name == nameBuf) {
            R.head = std::move(F);
            F = GQBlock();
            nameBuf[0] = 0;
            leadTaken = true;
        } else {
            // The block line belongs to a later contig: this one has no data.
            if (tci->count != 0) throw outOfOrder();
            continue;
        }
        // A loaded index gives a contig without records no offsets at all.
        const bool noData = tci->count == 0 || tci->end < tci->begin;
        const int64_t pAt = noData ? 0 : place(p);
        const int64_t endAt = noData ? 0 : place(tci->end);
        if (noData || endAt == pAt) {
            // No data: the contig's leading block is also its last one, and
            // the next contig's leading line follows it.
            if (tci->count != 0) throw invalid();
            if (leadTaken) readLead(afterF);
            if (nameBuf[0] && tci->name == nameBuf) {
                // A second line of the contig: the block still open at the
                // part's end, after a first block completed inside the part.
                R.tail = std::move(F);
                F = GQBlock();
                nameBuf[0] = 0;
                readLead(afterF);
            } else {
                // The single block is still open, so it is passed as the tail and the next part
                // can extend it.
                R.tail = std::move(R.head);
                R.head = GQBlock();
            }
        } else if (endAt < pAt) {
            throw outOfOrder();
        } else {
            // Behind the records stands this contig's closing line, the next contig's leading line
            // or neither.
            seekTo(tci->end);
            if (!R.tail.read(in.get(), tailName, sizeof tailName)) throw invalid();
            if (tailName[0] && tci->name != tailName) {
                // The next contig's leading block line.
                F = std::move(R.tail);
                // The line is already read, so the name, p and afterF are set here instead of by
                // readLead.
                std::memcpy(nameBuf, tailName, sizeof nameBuf);
                p = tci->end;
                afterF = in->seek(0, 1);
                if (afterF < 0) throw readFailed();
                R.tail = GQBlock();
                // An empty block at the highest position looks to mergeGQBlock like a gap after
                // what is pending, so that block is written instead of staying open.
                emptyAt(R.tail, 0xFFFFFFFFu);
            } else if (!tailName[0]) {
                p = tci->end;
                R.tail = GQBlock();
                emptyAt(R.tail, 0xFFFFFFFFu);
            } else {
                const int64_t after = in->seek(0, 1);
                if (after < 0) throw readFailed();
                readLead(after);
            }
        }
        GenomeIndex::ContigIndex* have = index_->getContigIndex(tci->name.c_str());
        if (have) index_->releaseContigIndex(have);
        // A contig that is registered but is not the open one was finished earlier, so its pieces
        // did not arrive together.
        if (have && have != ci_) throw outOfOrder();
        R.ci = tci;
        try {
            merge(&R, in.get());
        } catch (...) {
            // R outlives the pass while tci is released at its end, so the borrowed pointer is
            // dropped on both ways out.
            R.ci = nullptr;
            throw;
        }
        R.ci = nullptr;
    }
}
