/*
 * Builds the two kinds of read the hybrid stages write: an owning, editable copy of an input read
 * and a read made from a haplotype sequence. In both, the fields inherited from Read are pointers
 * into storage held elsewhere: ClonedRead points them at its own vectors and must re-aim them
 * after those change, while SeqRead borrows bases and CIGAR from its caller. For output,
 * Read::toBam writes the fields first and the tags are appended after it.
 */
#include "algo/hybrid/haputil/HybridRead.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadFileHeader.h"

namespace {

std::array<uint8_t, 256> makeBaseCodes() {
    std::array<uint8_t, 256> t;
    t.fill(78);
    const char* letters = "ACGTND";
    // A letter's place in the string is its code, and hybridComplement indexes its own string by
    // that code, so the two must keep the same order.
    for (uint8_t i = 0; letters[i]; ++i) {
        t[uint8_t(letters[i])] = i;
        t[uint8_t(letters[i] + ('a' - 'A'))] = i;
    }
    return t;
}

// Filled during static initialisation, so the two lookups below should not be called from static
// initialisers of other source files, which may run earlier.
const std::array<uint8_t, 256> kBaseCodes = makeBaseCodes();

// A tag's Z text of exactly n bytes in b, or null.
char* tagText(bam1_t* b, const char tag[2], int n) {
    uint8_t* t = bam1_aux_find(b, tag);
    if (!t || *t != 'Z') return nullptr;
    char* s = reinterpret_cast<char*>(t + 1);
    // Bytes left after the type byte; bounds the search for the terminator to the record's data.
    // The returned pointer is writable and points into that data, so it is lost once the record is
    // reallocated.
    const size_t room = size_t(b->data + b->data_len - (t + 1));
    return strnlen(s, room) == size_t(n) ? s : nullptr;
}

void checkNameLength(const std::string& name) {
    // BAM keeps the name length, terminating zero included, in one byte.
    if (name.size() >= 255)
        throw InvalidArgument(formatError(ERR_FMT("Read name %s is longer than 254 characters\n"), name.c_str()));
}

}  // namespace

uint8_t hybridBaseCode(uint8_t b) { return kBaseCodes[b]; }

char hybridComplement(uint8_t b) {
    const uint8_t c = kBaseCodes[b];
    // The other bytes have code 78, past the string, and give N.
    return c < 6 ? "TGCANN"[c] : 'N';
}

std::string hapReadName(const Interval& itv, int index) {
    char buf[64];
    const std::string contig = itv.contig ? itv.contig : "";
    // Only numbers go through the fixed buffer; the contig, which can have any length, is joined
    // as a string. A null contig gives "HAP_:100-200_0".
    snprintf(buf, sizeof buf, ":%d-%d_%d", int(itv.start), int(itv.end), index);
    return "HAP_" + contig + buf;
}

void setXRTag(bam1_t* b, const std::string& text) {
    const uint8_t* t = bam1_aux_find(b, "XR");
    // Equal text leaves the record untouched. The length passed below counts the terminating zero.
    if (t && *t == 'Z' && text == aux_string_value(t)) return;
    if (bam1_aux_set(b, "XR", 'Z', int(text.size() + 1), reinterpret_cast<const uint8_t*>(text.c_str())) < 0)
        throw std::bad_alloc();
}

// ---------------------------------------------------------------- ClonedRead

namespace {

// The source's record: its own for a BAMRead, else one written from it.
struct SourceRecord {
    // Zeroed, so that the free in the destructor gets null when the source has its own record.
    bam1_t tmp{};
    const bam1_t* rec = nullptr;
    explicit SourceRecord(const Read* src) {
        if (const BAMRead* br = dynamic_cast<const BAMRead*>(src)) {
            rec = &br->bam;
        } else {
            src->toBam(&tmp);
            rec = &tmp;
        }
    }
    ~SourceRecord() { free(tmp.data); }
};

}  // namespace

// The temporary SourceRecord lives until the base constructor returns, so a record written into
// tmp can be copied there but not kept.
ClonedRead::ClonedRead(const Read* src) : BAMRead(SourceRecord(src).rec, src->rg, 0) {
    // The source's fields win over its record: filters may have changed them.
    static_cast<Read&>(*this) = *src;
    // The assignment above also copied the source's pointers; they refer to the source's storage
    // until pointFields runs, which must come after the vectors are filled.
    serial = 0;
    name = src->qname ? src->qname : "";
    const uint8_t* b = src->getBases();
    const uint8_t* q = src->getQuals();
    bases.assign(b, b + std::max(src->len, 0));
    quals.assign(q, q + std::max(src->len, 0));
    cigar.assign(src->cigar, src->cigar + std::max(src->ncigar, 0));
    pointFields();
    const char* contig = src->getContigName();
    char buf[64];
    // Positions are stored 0-based, so pos 99 is written as 100. The text is fixed here, before
    // any setter can move or flip the copy.
    snprintf(buf, sizeof buf, ",%d,%c,", int(src->pos) + 1, (src->flag & BAM_FREVERSE) ? '-' : '+');
    orgAlign = std::string(contig ? contig : "*") + buf + src->getCigarString() + "," + std::to_string(int(src->mapq)) +
               ",0;";
}

// Must run after any change that may reallocate or resize the vectors or the name; len and ncigar
// are taken from them too.
void ClonedRead::pointFields() {
    qname = name.c_str();
    Read::bases = reinterpret_cast<const uint8_t*>(bases.data());
    Read::quals = reinterpret_cast<const uint8_t*>(quals.data());
    Read::cigar = cigar.data();
    ncigar = int32_t(cigar.size());
    len = int32_t(bases.size());
}

void ClonedRead::setAlignment(int t, Locus p, Locus e, const Cigar& cig) {
    tid = t;
    pos = p;
    end = e;
    // The read's own CIGAR may be passed in, and assigning a vector from its own range is not
    // allowed.
    if (cig.data() != cigar.data()) cigar.assign(cig.begin(), cig.end());
    pointFields();
}

void ClonedRead::setAlignment(int t, Locus p, Locus e, const Cigar& cig, int m, Locus mp) {
    setAlignment(t, p, e, cig);
    mtid = m;
    mpos = int32_t(mp);
}

// Changes only the flag; the bases stay as they are until reverseComplement is called.
void ClonedRead::setReverse(bool r) { flag = uint16_t(r ? (flag | BAM_FREVERSE) : (flag & ~BAM_FREVERSE)); }

void ClonedRead::setMateReverse(bool r) { flag = uint16_t(r ? (flag | BAM_FMREVERSE) : (flag & ~BAM_FMREVERSE)); }

// "ACG" becomes "CGT". The size and storage stay the same, so the Read pointers remain valid. The
// flag and the CIGAR are left to the caller. Lower case comes back as upper case and other letters
// as N, so two calls need not restore the input.
void ClonedRead::reverseComplement() {
    std::reverse(bases.begin(), bases.end());
    for (char& c : bases) c = hybridComplement(uint8_t(c));
    std::reverse(quals.begin(), quals.end());
    // The insertion and deletion qualities belong to the bases: they turn too.
    for (const char* tag : {"BI", "BD"})
        if (char* s = tagText(&bam, tag, len)) std::reverse(s, s + len);
}

// Levels add up, and 3 gives the same as 2. The position here is 0-based, unlike the one inside
// orgAlign.
std::string ClonedRead::describe(int level) const {
    std::string s = name;
    if (level >= 1) {
        const char* contig = getContigName();
        char buf[64];
        snprintf(buf, sizeof buf, ":%d-%d", int(pos), int(end));
        s += " " + std::string(contig ? contig : "*") + buf;
    }
    if (level >= 2) {
        s += ',';
        s += (flag & BAM_FREVERSE) ? '-' : '+';
        s += ',' + getCigarString();
    }
    if (level >= 4) s += ",ORG:" + orgAlign;
    return s;
}

void ClonedRead::toBam(bam1_t* out) const {
    checkNameLength(name);
    Read::toBam(out);
    // Only the tags are taken from the copied record; the other fields come from Read, where the
    // edits are. That is how BI and BD turned by reverseComplement reach the output.
    const uint8_t* aux = bam1_aux(&bam);
    const size_t auxLen = size_t(bam.data + bam.data_len - aux);
    if (auxLen) {
        if (bam1_realloc_data(out, size_t(out->data_len) + auxLen) < 0) throw std::bad_alloc();
        // The address is computed after the reallocation, which may have moved the data.
        memcpy(out->data + out->data_len, aux, auxLen);
        out->data_len += int32_t(auxLen);
        out->aux_len += int32_t(auxLen);
    }
    // Runs after the tags are in place, so that an XR tag from the input is found and replaced
    // instead of doubled.
    if (writeOrgAlign) setXRTag(out, orgAlign);
}

// ---------------------------------------------------------------- SeqRead

SeqRead::SeqRead(const Interval& itv, int t, const std::string& seq, const Cigar& cig, int index, ReadGroup* group)
    : name(hapReadName(itv, index)), quals(seq.size(), '<') {
    // The fill character '<' is byte 60, one for each base.
    init(itv, t, seq, cig, group);
}

SeqRead::SeqRead(const Interval& itv, int t, const std::string& seq, const Cigar& cig, const std::vector<char>& qv,
                 int index, ReadGroup* group)
    : name(hapReadName(itv, index)), quals(qv) {
    init(itv, t, seq, cig, group);
}

SeqRead::SeqRead(const Interval& itv, int t, const std::string& seq, const Cigar& cig, const std::vector<char>& qv,
                 const std::string& readName, ReadGroup* group)
    : name(readName), quals(qv) {
    init(itv, t, seq, cig, group);
}

void SeqRead::init(const Interval& itv, int t, const std::string& seq, const Cigar& cig, ReadGroup* group) {
    // Checked before any pointer is set: readers of the qualities rely on len, which is taken from
    // the bases.
    if (quals.size() != seq.size())
        throw InvalidArgument(formatError(ERR_FMT("Read %s has %zu qualities for %zu bases\n"), name.c_str(),
                                          quals.size(), seq.size()));
    qname = name.c_str();
    Read::bases = reinterpret_cast<const uint8_t*>(seq.data());
    Read::quals = reinterpret_cast<const uint8_t*>(quals.data());
    len = int32_t(seq.size());
    mapq = 60;
    flag = 0;
    tid = t;
    // The read takes the whole window as its alignment, so cig is expected to span exactly that
    // much reference.
    pos = itv.start;
    end = itv.end;
    mtid = -1;
    mpos = -1;
    isize = 0;
    Read::cigar = cig.data();
    ncigar = int32_t(cig.size());
    rg = group;
}

void SeqRead::toBam(bam1_t* out) const {
    // Checked first, so that out is untouched when the name is too long.
    checkNameLength(name);
    Read::toBam(out);
    // An input without read groups gives reads without one: no RG then.
    if (rg && rg->id && bam1_aux_add(out, "RG", 'Z', int(strlen(rg->id) + 1),
                                     reinterpret_cast<const uint8_t*>(rg->id)) < 0)
        throw std::bad_alloc();
}
