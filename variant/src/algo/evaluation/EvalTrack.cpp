// Record typing, matching and the record facts the evaluation modules share.
#include <cstring>

#include "algo/evaluation/VariantEvaluator.h"
#include "readdata/vcf/VariantContext.h"
#include "readdata/vcf/VcfAlts.h"
#include "readdata/vcf/VcfGenotype.h"

namespace {

// "<...>" of more than two characters: a symbolic allele.
bool enclosed(const char* p, int32_t n) { return n > 2 && p[0] == '<' && p[n - 1] == '>'; }

// Known symbolic alleles compare by their interned code, one byte long.
// Others keep their text: two different unknown kinds must not compare equal.
void internIfSymbolic(const char*& p, int32_t& n) {
    if (!enclosed(p, n)) return;
    const char* code = internSymbolicAllele(p, size_t(n));
    // An empty code means the kind is not in the interned set, so p and n stay on the original
    // text and are compared byte by byte.
    if (*code) {
        p = code;
        n = 1;
    }
}

// Classifies one ALT allele by its length against REF, then by its bytes. With REF "AC", ALT "AT"
// has equal length 2 and is MNP, ALT "A" is INDEL, and ALT "<DEL>" has five bytes and is SYMBOLIC.
// An empty allele or one equal to REF adds no bit.
int32_t typeBit(const char* allele, int32_t n, const char* ref, int32_t refLength) {
    if (n == 0) return 0;
    if (n == refLength) {
        if (std::memcmp(allele, ref, size_t(n)) == 0) return 0;
        if (n == 1) return TrackVariant::SNP;
        if (n == 2) return TrackVariant::MNP;
        return enclosed(allele, n) ? TrackVariant::SYMBOLIC : TrackVariant::MNP;
    }
    if (n <= 2) return TrackVariant::INDEL;
    return enclosed(allele, n) ? TrackVariant::SYMBOLIC : TrackVariant::INDEL;
}

bool sameBytes(const char* a, int32_t na, const char* b, int32_t nb) {
    return na == nb && (na == 0 || std::memcmp(a, b, size_t(na)) == 0);
}

}  // namespace

// ref is left pointing into the event's own text unless it was interned, so the event has to
// outlive this part.
void TrackVariant::set(const VCFCache::Event* ev, int32_t t) {
    // The reset comes first so that a null ev still leaves the track number in the slot; the
    // stratifiers select by that number.
    clear(t);
    if (!ev) return;
    event = ev;
    // The parser ends REF and ALT with a zero each.
    const char* rawRef = ev->column(VCFCache::Event::REF);
    const int32_t rawRefLength = int32_t(std::strlen(rawRef));
    ref = rawRef;
    refLength = rawRefLength;
    internIfSymbolic(ref, refLength);
    thread_local VcfAlts alts;
    alts.read(*ev);
    // The any-other allele and "*" are no alleles: a gVCF block and an ALT
    // "." record list none.
    if (alts.alleles() > 0) {
        const std::string_view a = alts.text(alts.firstAllele());
        alt = a.data();
        altLength = int32_t(a.size());
    } else {
        // With no real allele, alt still gets some text: the first listed entry, or "." of length
        // 1. altCount stays 0, and that is what callers test.
        alt = alts.listed() > 0 ? alts.text(0).data() : ".";
        altLength = int32_t(alts.listed() > 0 ? alts.text(0).size() : 1);
    }
    internIfSymbolic(alt, altLength);
    for (size_t i = 0; i < alts.listed(); ++i) {
        if (!alts.isAllele(i)) continue;
        ++altCount;
        // The types are taken against the raw REF because interning can shrink ref to one byte,
        // which would upset the length comparison. REF "G" with ALT "A,GT" gives 1 | 2 = 3.
        typeMask |= typeBit(alts.text(i).data(), int32_t(alts.text(i).size()), rawRef, rawRefLength);
    }
}

// An empty slot has typeMask 0 and therefore counts as compatible. G>A against G>T shares the SNP
// mask but not the allele and gives 1; G>A,T against G>A gives 2, since just the first ALT is
// compared.
int matchQuality(const TrackVariant& a, const TrackVariant& b) {
    // A record without an allele (a reference block, ALT ".") calls no variant to match.
    if ((a.event && a.altCount == 0) || (b.event && b.altCount == 0)) return 0;
    if (a.typeMask == 0 || b.typeMask == 0) return 1;
    // The masks must agree as a whole: a record with SNP and indel alleles (3) does not match a
    // plain SNP (1).
    if (a.typeMask != b.typeMask) return 0;
    if (sameBytes(a.alt, a.altLength, b.alt, b.altLength) && sameBytes(a.ref, a.refLength, b.ref, b.refLength))
        return 2;
    return 1;
}

bool EvalAllele::operator==(const EvalAllele& o) const { return sameBytes(bases, length, o.bases, o.length); }

bool isFiltered(const VCFCache::Event* event) {
    const char* f = event->column(VCFCache::Event::FILTER);
    return !(f[0] == 0 || std::strcmp(f, ".") == 0 || std::strcmp(f, "PASS") == 0);
}

// Walks the sample columns from tab to tab and reads each up to its first colon. "0/1:35" followed
// by "1/1:20" gives GT_HET, GT_HOMVAR.
void parseGenotypes(const VCFCache::Event* event, std::vector<int8_t>& codes) {
    codes.clear();
    const char* p = event->samplesColumn();
    if (!*p) {
        codes.push_back(GT_UNKNOWN);
        return;
    }
    // The first value of each sample column is its GT.
    thread_local VcfGenotype gt;
    for (;;) {
        // Text that cannot be read keeps GT_UNKNOWN and is still pushed, so codes[i] belongs to
        // sample i.
        int8_t code = GT_UNKNOWN;
        // A haploid call is homozygous; one with a missing allele unknown.
        if (gt.read(p, std::strcspn(p, ":\t"))) {
            switch (gt.zygosity()) {
                case VcfGenotype::kNoCall: code = GT_NOCALL; break;
                case VcfGenotype::kHomRef: code = GT_HOMREF; break;
                case VcfGenotype::kHet: code = GT_HET; break;
                case VcfGenotype::kHomAlt: code = GT_HOMVAR; break;
                default: break;
            }
        }
        codes.push_back(code);
        const char* tab = std::strchr(p, '\t');
        if (!tab) break;
        p = tab + 1;
    }
}

// ALT alleles are interned here just as set() interned REF, so lists from two records compare on
// equal terms. An empty slot gives one allele of length 0. The entries are pointers, not copies.
void alleleList(const TrackVariant& part, std::vector<EvalAllele>& out) {
    out.clear();
    out.push_back({part.ref, part.refLength});
    if (!part.event) return;
    thread_local VcfAlts alts;
    alts.read(*part.event);
    for (size_t i = 0; i < alts.listed(); ++i) {
        if (!alts.isAllele(i)) continue;
        EvalAllele a{alts.text(i).data(), int32_t(alts.text(i).size())};
        internIfSymbolic(a.bases, a.length);
        out.push_back(a);
    }
}

bool isTransition(char x, char y) {
    return (x == 'A' && y == 'G') || (x == 'G' && y == 'A') || (x == 'C' && y == 'T') || (x == 'T' && y == 'C');
}

// Compares whole keys between colons, so "D" is not found in "GT:AD:DP".
bool formatHasKey(const VCFCache::Event* event, const char* key) {
    const size_t n = std::strlen(key);
    const char* p = event->formatColumn();
    for (;;) {
        const char* colon = std::strchr(p, ':');
        const size_t len = colon ? size_t(colon - p) : std::strlen(p);
        if (len == n && std::memcmp(p, key, n) == 0) return true;
        if (!colon) return false;
        p = colon + 1;
    }
}

// The flag belongs to this view but the vector to the shared scratch, so the returned reference
// holds until another view on that scratch refills it. The event must be set, as parseGenotypes
// reads it unchecked; see hasEval().
const std::vector<int8_t>& PairView::evalGenotypes() {
    if (!haveEvalGt) parseGenotypes(pair.eval.event, scratch.evalGt);
    haveEvalGt = true;
    return scratch.evalGt;
}

const std::vector<int8_t>& PairView::compGenotypes() {
    if (!haveCompGt) parseGenotypes(pair.comp.event, scratch.compGt);
    haveCompGt = true;
    return scratch.compGt;
}

const std::vector<EvalAllele>& PairView::evalAlleles() {
    if (!haveEvalAl) alleleList(pair.eval, scratch.evalAl);
    haveEvalAl = true;
    return scratch.evalAl;
}

const std::vector<EvalAllele>& PairView::compAlleles() {
    if (!haveCompAl) alleleList(pair.comp, scratch.compAl);
    haveCompAl = true;
    return scratch.compAl;
}

// Asks whether each eval allele, REF included, occurs in the comp list, not the reverse: eval A>G
// against comp A>G,T matches, while eval A>G,T against comp A>G does not. With one ALT on both
// sides the same test runs without building the lists.
bool PairView::allelesMatch() {
    const TrackVariant& a = pair.eval;
    const TrackVariant& b = pair.comp;
    if (a.altCount == 1 && b.altCount == 1) {
        const EvalAllele ar{a.ref, a.refLength}, aa{a.alt, a.altLength};
        const EvalAllele br{b.ref, b.refLength}, ba{b.alt, b.altLength};
        return (ar == br || ar == ba) && (aa == br || aa == ba);
    }
    const std::vector<EvalAllele>& la = evalAlleles();
    const std::vector<EvalAllele>& lb = compAlleles();
    for (const EvalAllele& x : la) {
        bool found = false;
        for (const EvalAllele& y : lb)
            if (x == y) {
                found = true;
                break;
            }
        if (!found) return false;
    }
    return true;
}
