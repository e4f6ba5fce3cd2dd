/*
 * Replaces a read whose outer end is a palindromic clip with a copy that has this end
 * hard-clipped. For each read, findPalindromeWindow checks flags, positions and CIGAR and derives
 * the reference window at the far end of the fragment; apply then fetches that window, counts
 * reverse-complement matches and builds the new record. A read that fails a test is returned as it
 * came. The cached window and the scratch buffers change from read to read, so each walker needs
 * its own clone, and a reference must be set first.
 */
#include "readdata/filters/ClipPalindromeReadTransform.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "readdata/bam/BamRecord.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/filters/FilterOptions.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "base/TextUtil.h"

namespace {

// IUPAC complement by 4-bit base code ("=ACMGRSVTWYHKDBN").
const char kComplement[] = "=TGKCYWBASRDMHVN";

// The test of c matters because strchr also finds the terminating zero, which would give index 16.
// Characters outside the table get 15, whose complement entry is N.
int baseCode(char c) {
    const char* p = strchr(kBamBaseLetters, c);
    return (p && c) ? int(p - kBamBaseLetters) : 15;
}

}  // namespace

// The returned pointer lies inside bases_ and holds only until the next call, which may resize or
// clear it. With [100, 120) cached, a request for [105, 115) returns offset 5 without reading.
const char* ReferenceWindow::fetch(FAHandle* reference, const char* contig, uint32_t start, uint32_t end) {
    if (start >= end || !reference || !contig) return nullptr;
    if (contig != contig_) {
        contig_ = contig;
        contigLength_ = reference->contigLength(contig);
        bases_.clear();
        start_ = end_ = 0;
    }
    if (contigLength_ < int64_t(end)) return nullptr;
    if (!bases_.empty() && start_ <= start && end <= end_) return bases_.data() + (start - start_);
    bases_.resize(end - start);
    if (reference->fetch(contig, start, end, bases_.data()) != int(end - start)) {
        // An empty buffer marks the cache as invalid; otherwise the old start_ and end_ would
        // vouch for bases already overwritten.
        bases_.clear();
        return nullptr;
    }
    start_ = start;
    end_ = end;
    return bases_.data();
}

ClipPalindromeReadTransform::ClipPalindromeReadTransform(const std::string& name)
    : ReadFilter(name), scratch_(bam1_init()) {
    if (!scratch_) throw std::bad_alloc();
}

ClipPalindromeReadTransform::~ClipPalindromeReadTransform() { bam1_destroy(scratch_); }

// A bad option does not end the loop, so every faulty one is reported before false is returned.
bool ClipPalindromeReadTransform::setOptions(const char* args) {
    if (!args) return true;
    std::map<std::string, std::string> kv;
    parseKeyValueList(args, ",", "=", kv);
    bool ok = true;
    for (const auto& e : kv) {
        if (e.first == "min_palindrome_size") {
            ok &= parseIntOption(name, e.first, e.second, 2, 2147483647, &minPalindromeSize);
        } else if (e.first == "min_match_fraction") {
            ok &= parseDoubleOption(name, e.first, e.second, 0, 1, &minMatchFraction);
        } else {
            printUnknownOption(name, e.first);
            ok = false;
        }
    }
    return ok;
}

bool ClipPalindromeReadTransform::init(ReadFileHeader*, FAHandle* reference, thread_coop*) {
    reference_ = reference;
    if (!reference) {
        fprintf(stderr, "%s: requires reference\n", name.c_str());
        return false;
    }
    return true;
}

// The copy takes its reference here, without init, and starts with an empty window and its own
// scratch record.
std::unique_ptr<ReadTransform> ClipPalindromeReadTransform::clone(FAHandle* reference) const {
    auto f = std::make_unique<ClipPalindromeReadTransform>(name);
    f->minMatchFraction = minMatchFraction;
    f->minPalindromeSize = minPalindromeSize;
    f->reference_ = reference;
    return f;
}

void ClipPalindromeReadTransform::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,min_palindrome_size=INT,min_match_fraction=FLOAT\n", name);
    fprintf(stderr, "\n");
}

bool ClipPalindromeReadTransform::findPalindromeWindow(const Read* read, PalindromeWindow& w) const {
    if (!dynamic_cast<const BAMRead*>(read)) return false;
    const uint32_t f = read->flag;
    if (!(f & BAM_FPROPER_PAIR) || read->isize == 0 || !(f & BAM_FPAIRED) || (f & (BAM_FUNMAP | BAM_FMUNMAP)))
        return false;
    const bool reverse = f & BAM_FREVERSE;
    if (reverse == bool(f & BAM_FMREVERSE)) return false;
    const int64_t start = read->pos, end = read->end, mateStart = read->mpos, isize = read->isize;
    if (!reverse && start > isize + mateStart) return false;
    if (reverse && end <= mateStart + 1) return false;
    if (read->ncigar < 1) return false;
    // The sign of isize tells which end of the read is the outer one: positive means the first
    // CIGAR operation, negative the last. An end that is already hard-clipped fails the next test,
    // so a read replaced by apply is not clipped again at that end.
    const uint32_t clipWord = isize > 0 ? read->cigar[0] : read->cigar[read->ncigar - 1];
    const int op = bam_cigar_op(clipWord);
    if (op != BAM_CSOFT_CLIP && op != BAM_CINS) return false;
    w.clipLength = int(bam_cigar_oplen(clipWord));
    // A clip of every base would leave a record without bases.
    if (w.clipLength >= read->len) return false;
    // The comparison reaches minPalindromeSize bases past the clip, capped at the read length. The
    // sum is 64-bit because the option may be as large as an int.
    const int64_t g = std::min<int64_t>(read->len, int64_t(w.clipLength) + minPalindromeSize);
    w.compareLength = int(g);
    // A forward read at 1000 with isize 300, a clip of 10 and the default size 5 gets g = 15 and
    // window [1285, 1300). For a reverse read with negative isize and its mate at 700, the -1 here
    // and the +1 below cancel, giving [700, 715).
    const int64_t anchor = reverse ? mateStart - 1 : start + (isize < 0 ? -isize : isize);
    if (isize > 0) {
        w.start = anchor - g;
        w.end = anchor;
    } else {
        w.start = anchor + 1;
        w.end = anchor + 1 + g;
    }
    return true;
}

Read* ClipPalindromeReadTransform::apply(Read* read) {
    PalindromeWindow w;
    if (!findPalindromeWindow(read, w) || w.start < 0) return read;
    const bool atFront = read->isize > 0;
    // On a short fragment the window would run past the read's own outer aligned end; such reads
    // stay unchanged.
    if (atFront ? w.start < int64_t(read->pos) : w.end > int64_t(read->end)) return read;
    if (w.end > int64_t(UINT32_MAX)) return read;
    const char* ref = window_.fetch(reference_, read->getContigName(), uint32_t(w.start), uint32_t(w.end));
    if (!ref) return read;

    const char* bases = reinterpret_cast<const char*>(read->getBases());
    const int g = w.compareLength, len = read->len;
    int matches = 0;
    for (int j = 0; j < g && matches < g; ++j) {
        // The read is walked backwards while the reference runs forwards. With g = 5 at the front,
        // reference AACGT matches read bases ACGTT, starting with T at index 4 against A.
        const char rb = char(toupper(static_cast<unsigned char>(bases[atFront ? g - 1 - j : len - 1 - j])));
        if (rb == kComplement[baseCode(ref[j])]) ++matches;
    }
    // With g = 15 and the default 0.9, 14 matches pass (0.933) and 13 do not (0.867).
    if (double(matches) / g < minMatchFraction) return read;

    // The clip becomes a hard clip; its bases, qualities and BI/BD characters go.
    const BAMRead* br = static_cast<const BAMRead*>(read);
    // The cast above holds because findPalindromeWindow accepts nothing but a BAMRead.
    const bam1_t* b = &br->bam;
    // For 100 bases and a clip of 10, 90 are kept, from index 10 at the front or from 0 at the
    // tail.
    const int e = w.clipLength, keep = len - e, from = atFront ? e : 0;
    const int n = b->core.n_cigar_op;
    std::vector<uint32_t>& cig = cigar_;
    cig.assign(bam1_cigar(b), bam1_cigar(b) + n);
    // Only the operation changes. Neither a soft clip nor an insertion consumes reference, so
    // position and end carry over as they are.
    cig[atFront ? 0 : size_t(n - 1)] = uint32_t(e) << 4 | BAM_CHARD_CLIP;
    bases_.assign(bases + from, size_t(keep));
    uint8_t* aux = bam1_aux(b);
    const int auxLen = int(b->data + b->data_len - aux);
    int newAuxLen = auxLen;
    uint8_t* newAux = bam1_aux_trim_bibd(aux, auxLen, &newAuxLen, atFront ? e : 0, atFront ? 0 : e);
    if (!newAux) throw std::bad_alloc();
    const bam1_core_t& c = b->core;
    const int rc = bam1_fill(scratch_, bam1_qname(b), int(strlen(bam1_qname(b))), c.flag, c.refID, c.pos,
                             int32_t(read->end), c.mapq, n, cig.data(), c.next_refID, c.next_pos, c.tlen, keep,
                             bases_.data(), bam1_qual(b) + from, newAuxLen, newAux);
    // The trim may hand back aux itself, which belongs to the input record and must not be freed.
    // Freeing before the rc test keeps the throw from leaking the buffer.
    if (newAux != aux) free(newAux);
    if (rc < 0) throw std::bad_alloc();
    scratch_->cached_end = int32_t(read->end);
    const int spare = b->data_cap - b->data_len - len;
    BAMRead* out = new BAMRead(scratch_, read->rg, spare > 0 ? spare : 0);
    out->tid = read->tid;
    out->mtid = read->mtid;
    out->input = read->input;
    // Computed last, since it needs the tid set above.
    out->extFlags = Read::extendedFlags(&out->bam, out->rg, out->tid, out->end);
    return out;
}

namespace {
TemplateReadFilterBuilder<ClipPalindromeReadTransform> clipPalindromeBuilder("ClipPalindromeReadTransform",
                                                                             "__INTERNAL__", readFilterParamsOf("ClipPalindromeReadTransform"));
}  // namespace
