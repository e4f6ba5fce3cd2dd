/*
 * Counts, per library, how often reads show each base against a reference base and its neighbours,
 * and turns the counts into six tables of error rates and scores. The algo's constructor reads the
 * options, opens the six files and maps read groups to libraries. Each engine's exec() adds a
 * window's bases to dense per-library tables and notes the columns it touched; its done() hands
 * out just the nonzero cells and empties the tables for the next shard. merge() adds those cells
 * to the algo's own, and the algo's done() derives the summaries and writes everything. Cell
 * numbers from artifactCellIndex() are the shared key throughout.
 */
#include "algo/metrics/SequenceArtifactMetrics.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "algo/algo/OptionParser.h"
#include "algo/algo/TextOutput.h"
#include "algo/metrics/ReadMetrics.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

namespace {

// A row needs a matching strcmp branch in the constructor: a name with a row but no branch is
// accepted there and silently has no effect. The null-name row ends the table.
const OptionSpec kOptions[] = {
    {"dbsnp", 1, 0, "Known sites (VCF): bases at their positions are not counted", OPT_INPUT_FILE},
    {"min_base_qual", 1, 0, "Least base quality of a counted base", OPT_NUMBER, "[0,255]", "20", OPT_TUNING},
    {"min_map_qual", 1, 0, "Least mapping quality of a counted read", OPT_NUMBER, "[0,255]", "30", OPT_TUNING},
    {"min_insert_size", 1, 0, "Least insert size in bases of a counted pair", OPT_NUMBER,
     "[0,2147483647] a minimum to reach: a higher one only keeps fewer", "60", OPT_TUNING},
    {"max_insert_size", 1, 0, "Most insert size in bases of a counted pair; 0 for no maximum", OPT_NUMBER,
     "0|[1,2147483647] a maximum to allow: a higher one only keeps more", "600", OPT_TUNING},
    {"include_unpaired", 1, 0, "Count unpaired reads too, with no insert-size test", OPT_KEYWORD, "true|false",
     "false", OPT_TUNING},
    {"include_duplicates", 1, 0, "Count reads marked as duplicates too", OPT_KEYWORD, "true|false", "false",
     OPT_TUNING},
    {"include_non_pf_reads", 1, 0, "Count reads that failed quality checks (flag 0x200) too", OPT_KEYWORD,
     "true|false", "false", OPT_TUNING},
    {"tandem_reads", 1, 0, "Mates are sequenced from the same strand: orientation follows the\nread's strand alone",
     OPT_KEYWORD, "true|false", "false", OPT_TUNING},
    // Each more base multiplies the count tables by 16: 5 holds 1.5 GB in every thread and writes as much.
    {"context_size", 1, 0, "Reference bases of context on each side of a base, in bases,\nat most 4", OPT_NUMBER,
     "[0,4]", "1", OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

// Indexed by table kind, so the order must follow the ATK_ constants.
const char* const kSuffixes[ATK_COUNT] = {".pre_adapter_detail_metrics", ".bait_bias_detail_metrics",
                                          ".pre_adapter_summary_metrics", ".bait_bias_summary_metrics",
                                          ".error_summary_metrics",       ".oxog_metrics"};
// The order in which the tables are written and closed.
const int kCloseOrder[ATK_COUNT] = {ATK_PRE_ADAPTER_DETAIL, ATK_PRE_ADAPTER_SUMMARY, ATK_BAIT_BIAS_DETAIL,
                                    ATK_BAIT_BIAS_SUMMARY,  ATK_ERROR_SUMMARY,       ATK_OXOG};
// done() fills the files in this order, while staging, header lines and closing go by kCloseOrder.
// Each table has a file of its own, so the order does not change their contents.
const int kWriteOrder[ATK_COUNT] = {ATK_PRE_ADAPTER_DETAIL, ATK_BAIT_BIAS_DETAIL, ATK_PRE_ADAPTER_SUMMARY,
                                    ATK_BAIT_BIAS_SUMMARY,  ATK_ERROR_SUMMARY,    ATK_OXOG};

// The position of a base is its two-bit code, the inverse of artifactBaseIndex(). The order
// matters beyond naming: A and T are 0 and 3, C and G are 1 and 2, so 3 minus a code is the
// complement, which much of the code below relies on.
const char kBases[] = "ACGT";
// Unmapped and secondary reads are never fetched.
const int kFetchMask = 0x104;
// The text size, 1 MiB, at which formatArtifactRows() hands its buffer on. It is tested after a
// whole row, so the buffer can pass it by one row.
const size_t kFlushBytes = size_t(1) << 20;

// Four choices for each of c bases: c = 2 gives 16, c = 0 gives 1, the empty k-mer.
uint32_t kmerCount(int c) { return uint32_t(1) << (2 * c); }

// The reverse complement of a k-mer code of c bases.
uint32_t reverseComplementCode(uint32_t code, int c) {
    // Bases are taken from the low end, so the last one comes out first. With c = 2, AC is code 1:
    // the C gives 3 - 1 = 2, the A gives 3 - 0 = 3, and the result is 2 * 4 + 3 = 11, which is GT.
    uint32_t out = 0;
    for (int i = 0; i < c; ++i) {
        out = (out << 2) | (3 - (code & 3));
        code >>= 2;
    }
    return out;
}

// The first base sits in the highest two bits: code 6 with c = 2 gives 6 >> 2 = 1 and 6 & 3 = 2,
// so CG. With c = 0 nothing is appended.
void appendKmer(std::string& s, uint32_t code, int c) {
    for (int i = c - 1; i >= 0; --i) s += kBases[(code >> (2 * i)) & 3];
}

void appendInt(std::string& s, int64_t v) {
    char buf[24];
    // The longest 64-bit value takes 20 characters with its sign, so the conversion cannot run out
    // of room. to_chars writes no terminator, hence the append up to r.ptr.
    const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
    s.append(buf, r.ptr);
}

// A context code holds only the 2c flanking bases, those before the centre in the high half and
// those after it in the low half. Code 6 with c = 1 and centre G reads C, G, G.
void appendContextName(std::string& s, uint32_t code, char centre, int c) {
    appendKmer(s, code >> (2 * c), c);
    s += centre;
    appendKmer(s, code & (kmerCount(c) - 1), c);
}

// The rate as written: rounded to a millionth in single precision, then in
// fixed notation with six decimals. The rounded value is a whole number of
// millionths, so its digits are written directly.
void appendRate(std::string& s, double rate) {
    // A float holds whole numbers exactly up to 16777216, so for rates up to 1 the rounded count
    // of millionths has no further error.
    const float scaled = std::round(float(rate * 1e6));
    // Written as a negated range so that NaN, for which both comparisons are false, also takes the
    // printf path, along with negative and very large values that the integer path could not
    // format.
    if (!(scaled >= 0 && scaled < 1e15f)) {
        char buf[64];
        snprintf(buf, sizeof buf, "%.6f", double(scaled) / 1e6);
        s += buf;
        return;
    }
    const int64_t v = int64_t(scaled);
    appendInt(s, v / 1000000);
    char frac[8];
    int64_t f = v % 1000000;
    // Digits are filled from the right, which keeps the leading zeros: a rate of 0.0123456 becomes
    // 12346 millionths, whole part 0 and fraction .012346.
    for (int i = 6; i >= 1; --i) {
        frac[i] = char('0' + f % 10);
        f /= 10;
    }
    frac[0] = '.';
    s.append(frac, 7);
}

// The scores come from artifactQscore(), which has already rounded them, so this only drops the
// decimal point.
void appendScoreInt(std::string& s, double q) { appendInt(s, int64_t(std::lround(q))); }

// %g leaves a whole score without decimals.
void appendScore(std::string& s, double q) {
    char buf[32];
    snprintf(buf, sizeof buf, "%g", q);
    s += buf;
}

// The share of alt among both counts, never below kArtifactMinErrorRate. A column without bases
// gets that same floor, which also avoids dividing by zero.
double twoRate(int64_t alt, int64_t ref) {
    const int64_t n = ref + alt;
    return n >= 1 ? std::max(kArtifactMinErrorRate, double(alt) / double(n)) : kArtifactMinErrorRate;
}

double cellScore(const ArtifactCounts& c, bool baitBias) {
    const ArtifactRates r = artifactRates(c);
    return baitBias ? r.baitBiasQscore : r.preAdapterQscore;
}

// The lowest score is the worst. The strict comparison keeps the first of equal scores, so when no
// cell stands out the answer is index 0, the context made of A only. An empty run gives index 0
// with a score of -1.
std::pair<size_t, double> worstOf(const ArtifactCounts* cells, size_t n, bool baitBias) {
    if (n == 0) return {0, -1.0};
    size_t worst = 0;
    double score = cellScore(cells[0], baitBias);
    for (size_t i = 1; i < n; ++i) {
        const double s = cellScore(cells[i], baitBias);
        if (s < score) {
            score = s;
            worst = i;
        }
    }
    return {worst, score};
}

}  // namespace

// ---------------------------------------------------------------- counts

void ArtifactCounts::add(const ArtifactCounts& o) {
    proRefBases += o.proRefBases;
    proAltBases += o.proAltBases;
    conRefBases += o.conRefBases;
    conAltBases += o.conAltBases;
    fwdCxtRefBases += o.fwdCxtRefBases;
    fwdCxtAltBases += o.fwdCxtAltBases;
    revCxtRefBases += o.revCxtRefBases;
    revCxtAltBases += o.revCxtAltBases;
}

// The engine's done() compares cells with a zero record to leave out those without a count, so a
// field missing here could lose counts on the way to merge().
bool ArtifactCounts::operator==(const ArtifactCounts& o) const {
    return proRefBases == o.proRefBases && proAltBases == o.proAltBases && conRefBases == o.conRefBases &&
           conAltBases == o.conAltBases && fwdCxtRefBases == o.fwdCxtRefBases &&
           fwdCxtAltBases == o.fwdCxtAltBases && revCxtRefBases == o.revCxtRefBases &&
           revCxtAltBases == o.revCxtAltBases;
}

// Only upper-case letters have a code. Lower-case letters, N and the rest give -1, which callers
// must test before using the result as an index or in a shift.
int artifactBaseIndex(char base) {
    switch (base) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return -1;
    }
}

// Twelve substitutions, each with 16^c contexts: c = 1 gives 12 * 16 = 192 cells.
size_t artifactCellCount(int contextSize) { return size_t(12) << (4 * contextSize); }

// Cells run by reference base, then by alt base with the reference base left out, then by context.
// G>T is r = 2, a = 3, so s = 2; with c = 1 and u = 6 the cell is (3 * 2 + 2) * 16 + 6 = 134. a
// must differ from r: an equal pair would land on another substitution's cells, or past the end
// for T.
size_t artifactCellIndex(int r, int a, uint32_t u, int contextSize) {
    const size_t h = size_t(1) << (4 * contextSize);
    const int s = a > r ? a - 1 : a;
    return size_t(3 * r + s) * h + u;
}

// The inverse of artifactCellIndex(), the context aside. Cell 134 with c = 1: 134 / 48 = 2 is G;
// the remainder 38 / 16 = 2 is not below 2, so alt is 3, T.
void substitutionOfCell(size_t cell, int contextSize, int& ref, int& alt) {
    const size_t h = size_t(1) << (4 * contextSize);
    ref = int(cell / (3 * h));
    const int s = int((cell % (3 * h)) / h);
    alt = s < ref ? s : s + 1;
}

// A Phred score rounded to a whole number: a rate of 0.001 scores 30. A rate of 0 would score
// infinity, so the callers raise rates to kArtifactMinErrorRate first.
double artifactQscore(double rate) {
    // + 0.0: a rate of 1 scores 0, not -0.
    return std::round(-10 * std::log10(rate)) + 0.0;
}

ArtifactRates artifactRates(const ArtifactCounts& c) {
    ArtifactRates r;
    const int64_t total = c.proRefBases + c.proAltBases + c.conRefBases + c.conAltBases;
    // Alt bases in con reads are taken off those in pro reads, so errors equally common in both
    // cancel and only the pro excess counts. With 12 pro alts, 2 con alts and 10000 bases in total
    // the rate is 10 / 10000 = 0.001, score 30. When con reaches or passes pro, the floor applies.
    r.preAdapterErrorRate =
        total > 0 ? std::max(double(c.proAltBases - c.conAltBases) / double(total), kArtifactMinErrorRate)
                  : kArtifactMinErrorRate;
    r.preAdapterQscore = artifactQscore(r.preAdapterErrorRate);
    r.fwdErrorRate = twoRate(c.fwdCxtAltBases, c.fwdCxtRefBases);
    r.revErrorRate = twoRate(c.revCxtAltBases, c.revCxtRefBases);
    // Only an excess of the forward context over the reverse one shows here. A bias the other way
    // gives the floor in this cell.
    r.baitBiasErrorRate = std::max(kArtifactMinErrorRate, r.fwdErrorRate - r.revErrorRate);
    r.baitBiasQscore = artifactQscore(r.baitBiasErrorRate);
    return r;
}

// The k-mers come in code order, A before C before G before T. Length 0 yields one empty string,
// and the length must stay below 16 because the count is a 32-bit shift.
std::vector<std::string> allKmers(int length) {
    std::vector<std::string> out;
    const uint32_t n = kmerCount(length);
    out.reserve(n);
    for (uint32_t code = 0; code < n; ++code) {
        std::string s;
        appendKmer(s, code, length);
        out.push_back(std::move(s));
    }
    return out;
}

// Letters other than A, C, G and T keep their value and only change place, so the N padding of a
// context survives.
std::string reverseComplementContext(const std::string& context) {
    std::string out(context.rbegin(), context.rend());
    for (char& b : out) {
        switch (b) {
        case 'A': b = 'T'; break;
        case 'C': b = 'G'; break;
        case 'G': b = 'C'; break;
        case 'T': b = 'A'; break;
        default: break;
        }
    }
    return out;
}

std::string artifactContextName(uint32_t code, char centre, int c) {
    std::string s;
    appendContextName(s, code, centre, c);
    return s;
}

// The same substitution has a different name in each kind: G>T is OxoG for pre_adapt but Gref for
// bait_bias. Other pairs, and an unknown kind, give NA.
const char* artifactNameOf(char ref, char alt, const std::string& kind) {
    if (kind == "pre_adapt") {
        if (ref == 'G' && alt == 'T') return "OxoG";
        if (ref == 'C' && alt == 'T') return "Deamination";
    } else if (kind == "bait_bias") {
        if (ref == 'G' && alt == 'T') return "Gref";
        if (ref == 'C' && alt == 'A') return "Cref";
    }
    return "NA";
}

// ref must hold c extra bases on each side of the positions wanted: n bases yield n - 2c
// positions, and entry i describes ref[i + c]. When not even one full window fits, the arrays are
// emptied, so an earlier window's contexts cannot be read by mistake.
bool ArtifactContexts::build(const char* ref, size_t n, int c) {
    const size_t span = size_t(2 * c + 1);
    if (n < span) {
        refBase.clear();
        forward.clear();
        reverse.clear();
        return false;
    }
    const size_t m = n - 2 * size_t(c);
    refBase.resize(m);
    forward.resize(m);
    reverse.resize(m);
    for (size_t i = 0; i < m; ++i) {
        const char* w = ref + i;  // w[c] is the centre
        uint32_t u = 0, ur = 0;
        int8_t centre = int8_t(artifactBaseIndex(w[c]));
        // One unknown base anywhere in the window turns the centre to -1 and ends the loop. The
        // codes of such a position are then unfinished, so refBase must be tested before they are
        // used.
        for (int k = 0; k < 2 * c + 1 && centre >= 0; ++k) {
            const int b = artifactBaseIndex(w[k]);
            if (b < 0) centre = -1;
            if (k == c || b < 0) continue;
            // The centre is skipped, so ACG with c = 1 gives A and G, 0 * 4 + 2 = 2.
            u = (u << 2) | uint32_t(b);
        }
        // Reading the window backwards with complemented bases gives the context as the other
        // strand sees it: for ACG, C then T, 1 * 4 + 3 = 7, the flanks of CGT. It runs only once
        // the whole window is known, since a -1 here would spoil the code.
        if (centre >= 0)
            for (int k = 2 * c; k >= 0; --k)
                if (k != c) ur = (ur << 2) | uint32_t(3 - artifactBaseIndex(w[k]));
        refBase[i] = centre;
        forward[i] = u;
        reverse[i] = ur;
    }
    return true;
}

// The arrays come from calloc, so they must go back through free and not delete.
void ArtifactCountTable::FreeDeleter::operator()(void* p) const { std::free(p); }

size_t ArtifactCountTable::bytes(int contextSize) {
    // For each context there are 4 reference tallies and 12 alt tallies, the two arrays that
    // allocate() makes.
    return (4 + 12) * (size_t(1) << (4 * contextSize)) * sizeof(Tally);
}

// calloc supplies the zero counts that counting starts from. Either both arrays exist afterwards
// or neither does, so a failed call leaves no half-built table. Calling it again discards earlier
// counts.
bool ArtifactCountTable::allocate(int contextSize) {
    contextSize_ = contextSize;
    h_ = size_t(1) << (4 * contextSize);
    ref_.reset(static_cast<Tally*>(std::calloc(4 * h_, sizeof(Tally))));
    alt_.reset(static_cast<Tally*>(std::calloc(12 * h_, sizeof(Tally))));
    if (ref_ && alt_) return true;
    ref_.reset();
    alt_.reset();
    return false;
}

// s is the alt number with the reference base left out, as in artifactCellIndex(), not a base
// code. The three cells of a column share one reference tally, so its counts appear in each of
// them.
ArtifactCounts ArtifactCountTable::cell(int r, int s, uint32_t u) const {
    const Tally& f = ref_[size_t(r) * h_ + u];
    const Tally& x = alt_[size_t(3 * r + s) * h_ + u];
    ArtifactCounts c;
    c.proRefBases = f.pro;
    c.conRefBases = f.con;
    c.fwdCxtRefBases = f.fwd;
    // The reverse-context count is not stored: pro + con and fwd + rev split the same total. With
    // pro 7, con 5 and fwd 4 it is 8.
    c.revCxtRefBases = f.pro + f.con - f.fwd;
    c.proAltBases = x.pro;
    c.conAltBases = x.con;
    c.fwdCxtAltBases = x.fwd;
    c.revCxtAltBases = x.pro + x.con - x.fwd;
    return c;
}

// The reference tally serves three cells, so read all three before clearing the column.
void ArtifactCountTable::clearColumn(int r, uint32_t u) {
    ref_[size_t(r) * h_ + u] = Tally{0, 0, 0};
    for (size_t s = 0; s < 3; ++s) alt_[(3 * size_t(r) + s) * h_ + u] = Tally{0, 0, 0};
}

// Unless tandem, a forward first read and a reverse second read are both pro. Flag 99 (first,
// forward) and 147 (second, reverse) are pro, 83 (first, reverse) is con. The second-read bit
// counts only together with the paired bit, so an unpaired read is treated as a first read.
bool artifactProOrientation(uint16_t flag, bool tandemReads) {
    const bool reverse = flag & 0x10;
    if (tandemReads) return !reverse;
    const bool second = (flag & 0x81) == 0x81;
    return second == reverse;
}

bool artifactReadCounted(const Read& read, const ArtifactOptions& o) {
    if ((read.flag & 0x200) && !o.includeNonPfReads) return false;
    if ((read.flag & 0x400) && !o.includeDuplicates) return false;
    if (int32_t(read.mapq) < o.minMapQual) return false;
    if (!o.includeUnpaired) {
        // isize is negative for one of the two mates, so its size alone is compared; widening
        // first keeps the smallest 32-bit value from overflowing. Both limits are inclusive: with
        // 60 and 600, pairs of exactly 60 or 600 bases count. With includeUnpaired set, paired
        // reads skip this test as well.
        const int64_t t = std::llabs(int64_t(read.isize));
        if (o.maxInsertSize != 0 && t > o.maxInsertSize) return false;
        if (t < o.minInsertSize) return false;
    }
    return true;
}

// ---------------------------------------------------------------- tables

std::pair<size_t, double> worstContext(const std::vector<ArtifactCounts>& cells, const std::string& kind) {
    // Any kind other than bait_bias is scored as pre-adapter. The index returned is a context code
    // only if cells holds the run of a single substitution.
    return worstOf(cells.data(), cells.size(), kind == "bait_bias");
}

// Derives the summaries, substitution totals and OxoG entries from the merged cells. It needs the
// final counts, so it runs after the last merge(). It rebuilds its results from nothing, so a
// second call does not double them.
void finishLibrary(LibraryArtifactTables& lib) {
    const int c = lib.contextSize;
    const uint32_t k = kmerCount(c);
    const size_t h = size_t(k) * k;
    lib.summaries.clear();
    lib.errorSummaries.clear();
    lib.oxog.assign(h, OxoGCounts());
    if (lib.cells.size() != 12 * h) return;
    const std::string nn(size_t(c), 'N');
    // Counts pooled by the c bases before the centre and by the c bases after it. They are reused
    // for each substitution and reset at its start.
    std::vector<ArtifactCounts> pre(k), post(k);
    for (size_t sub = 0; sub < 12; ++sub) {
        // The cells of one substitution lie side by side, so the offset within the run is the
        // context code.
        const ArtifactCounts* run = lib.cells.data() + sub * h;
        int r, a;
        substitutionOfCell(sub * h, c, r, a);
        const char ref = kBases[r], alt = kBases[a];
        ArtifactCounts S;
        std::fill(pre.begin(), pre.end(), ArtifactCounts());
        std::fill(post.begin(), post.end(), ArtifactCounts());
        for (size_t u = 0; u < h; ++u) {
            const ArtifactCounts& x = run[u];
            S.add(x);
            // Division and remainder split the code into its halves: with c = 1, u = 6 goes to
            // pre[1], C before the centre, and to post[2], G after it.
            pre[u / k].add(x);
            post[u % k].add(x);
            const bool gt = ref == 'G' && alt == 'T', ca = ref == 'C' && alt == 'A';
            if (!gt && !ca) continue;
            const ArtifactRates d = artifactRates(x);
            if (gt) {
                // The G>T cell fills the entry of its C-centred reverse complement.
                OxoGCounts& o = lib.oxog[reverseComplementCode(uint32_t(u), 2 * c)];
                // A G>T on one strand is a C>A on the other, so both are reported under the
                // C-centred context: G in AGC, code 1, fills entry 11, GCT. This branch and the
                // C>A one set different fields of an entry, so neither overwrites the other.
                o.totalBases = x.proRefBases + x.proAltBases + x.conRefBases + x.conAltBases;
                o.refNonOxoBases = x.conRefBases;
                o.refOxoBases = x.proRefBases;
                o.refTotalBases = x.proRefBases + x.conRefBases;
                o.altNonOxoBases = x.conAltBases;
                o.altOxoBases = x.proAltBases;
                o.oxidationErrorRate = d.preAdapterErrorRate;
                o.oxidationQ = d.preAdapterQscore;
                o.gRefOxoErrorRate = d.baitBiasErrorRate;
                o.gRefOxoQ = d.baitBiasQscore;
            } else {
                // The C>A cell is already centred on C, so its code is the entry number. Its
                // forward counts belong to reference C and its reverse counts to reference G.
                OxoGCounts& o = lib.oxog[u];
                o.cRefRefBases = x.fwdCxtRefBases;
                o.gRefRefBases = x.revCxtRefBases;
                o.cRefAltBases = x.fwdCxtAltBases;
                o.gRefAltBases = x.revCxtAltBases;
                o.cRefOxoErrorRate = d.baitBiasErrorRate;
                o.cRefOxoQ = d.baitBiasQscore;
            }
        }
        ArtifactSummary sum;
        sum.refBase = std::string(1, ref);
        sum.altBase = std::string(1, alt);
        for (int group = 0; group < 2; ++group) {
            const bool bb = group == 1;
            ArtifactSummaryGroup& g = bb ? sum.baitBias : sum.preAdapter;
            if (!bb) {
                // The total score comes from the pooled counts, so contexts weigh by their number
                // of bases; it is not an average of the cells' scores.
                const int64_t denom = S.proRefBases + S.proAltBases + S.conRefBases + S.conAltBases;
                const double x = denom > 0 ? double(S.proAltBases - S.conAltBases) / double(denom) : 0;
                g.totalQscore = artifactQscore(denom > 0 && x > kArtifactMinErrorRate ? x : kArtifactMinErrorRate);
            } else {
                const double f = twoRate(S.fwdCxtAltBases, S.fwdCxtRefBases);
                const double rv = twoRate(S.revCxtAltBases, S.revCxtRefBases);
                g.totalQscore = artifactQscore(std::max(f - rv, kArtifactMinErrorRate));
            }
            // The worst full context is sought among single cells. The pre and post searches below
            // use pooled counts and may therefore name bases that are not part of this context.
            const std::pair<size_t, double> worst = worstOf(run, h, bb);
            g.worstCxt = artifactContextName(uint32_t(worst.first), ref, c);
            g.worstCxtQscore = worst.second;
            const std::pair<size_t, double> wp = worstOf(pre.data(), k, bb);
            // The side that was pooled over is written as N: with c = 1, a worst preceding C for
            // reference G reads CGN, and a worst following C reads NGC.
            g.worstPreCxt.clear();
            appendKmer(g.worstPreCxt, uint32_t(wp.first), c);
            g.worstPreCxt += ref;
            g.worstPreCxt += nn;
            g.worstPreCxtQscore = wp.second;
            const std::pair<size_t, double> wq = worstOf(post.data(), k, bb);
            g.worstPostCxt = nn + ref;
            appendKmer(g.worstPostCxt, uint32_t(wq.first), c);
            g.worstPostCxtQscore = wq.second;
            g.artifactName = artifactNameOf(ref, alt, bb ? "bait_bias" : "pre_adapt");
        }
        lib.summaries.push_back(std::move(sum));
        SubstitutionErrorCounts e;
        e.refBase = std::string(1, ref);
        e.altBase = std::string(1, alt);
        // The three substitutions of one reference base share its reference counts, so this value
        // repeats across them and must not be summed over alt bases.
        e.refCount = S.proRefBases + S.conRefBases;
        e.altCount = S.proAltBases + S.conAltBases;
        lib.errorSummaries.push_back(std::move(e));
    }
}

// The titles must keep the column order of formatArtifactRows(), which writes its fields with no
// check against them. The two summary kinds share both title and row layout.
const char* artifactTableTitle(int kind) {
    switch (kind) {
    case ATK_PRE_ADAPTER_DETAIL:
        return "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tPRO_REF_BASES\tPRO_ALT_BASES\tCON_REF_BASES\t"
               "CON_ALT_BASES\tERROR_RATE\tQSCORE";
    case ATK_BAIT_BIAS_DETAIL:
        return "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tCONTEXT\tFWD_CXT_REF_BASES\tFWD_CXT_ALT_BASES\t"
               "REV_CXT_REF_BASES\tREV_CXT_ALT_BASES\tFWD_ERROR_RATE\tREV_ERROR_RATE\tERROR_RATE\tQSCORE";
    case ATK_PRE_ADAPTER_SUMMARY:
    case ATK_BAIT_BIAS_SUMMARY:
        return "SAMPLE_ALIAS\tLIBRARY\tREF_BASE\tALT_BASE\tTOTAL_QSCORE\tWORST_CXT\tWORST_CXT_QSCORE\t"
               "WORST_PRE_CXT\tWORST_PRE_CXT_QSCORE\tWORST_POST_CXT\tWORST_POST_CXT_QSCORE\tARTIFACT_NAME";
    case ATK_ERROR_SUMMARY:
        return "REF_BASE\tALT_BASE\tSUBSTITUTION\tREF_COUNT\tALT_COUNT\tSUBSTITUTION_RATE";
    case ATK_OXOG:
        return "SAMPLE_ALIAS\tLIBRARY\tCONTEXT\tTOTAL_SITES\tTOTAL_BASES\tREF_NONOXO_BASES\tREF_OXO_BASES\t"
               "REF_TOTAL_BASES\tALT_NONOXO_BASES\tALT_OXO_BASES\tOXIDATION_ERROR_RATE\tOXIDATION_Q\t"
               "C_REF_REF_BASES\tG_REF_REF_BASES\tC_REF_ALT_BASES\tG_REF_ALT_BASES\tC_REF_OXO_ERROR_RATE\t"
               "C_REF_OXO_Q\tG_REF_OXO_ERROR_RATE\tG_REF_OXO_Q";
    default: return "";
    }
}

// Appends rows to out without clearing it. A flush function must empty out, or it is called again
// after each row once the limit is reached; with a null flush the whole table stays in out.
void formatArtifactRows(const LibraryArtifactTables& lib, std::string& out, int kind, const std::string& alias,
                        const std::string& library, void (*flush)(std::string&, void*), void* flushArg) {
    const int c = lib.contextSize;
    const size_t h = size_t(1) << (4 * c);
    auto lead = [&]() {
        out += alias;
        out += '\t';
        out += library;
        out += '\t';
    };
    auto tab = [&]() { out += '\t'; };
    auto endRow = [&]() {
        out += '\n';
        if (flush && out.size() >= kFlushBytes) flush(out, flushArg);
    };
    switch (kind) {
    case ATK_PRE_ADAPTER_DETAIL:
    case ATK_BAIT_BIAS_DETAIL:
        // Going by cell number sorts the rows by reference base, alt base and context.
        for (size_t i = 0; i < lib.cells.size(); ++i) {
            const ArtifactCounts& x = lib.cells[i];
            const ArtifactRates d = artifactRates(x);
            int r, a;
            substitutionOfCell(i, c, r, a);
            lead();
            out += kBases[r];
            tab();
            out += kBases[a];
            tab();
            appendContextName(out, uint32_t(i % h), kBases[r], c);
            const bool pre = kind == ATK_PRE_ADAPTER_DETAIL;
            // Both detail tables have the same four count columns here; only the split differs, by
            // pro and con or by forward and reverse context. The bait-bias table alone goes on
            // with its two separate rates.
            const int64_t counts[4] = {pre ? x.proRefBases : x.fwdCxtRefBases, pre ? x.proAltBases : x.fwdCxtAltBases,
                                       pre ? x.conRefBases : x.revCxtRefBases, pre ? x.conAltBases : x.revCxtAltBases};
            for (int64_t v : counts) {
                tab();
                appendInt(out, v);
            }
            if (!pre) {
                tab();
                appendRate(out, d.fwdErrorRate);
                tab();
                appendRate(out, d.revErrorRate);
            }
            tab();
            appendRate(out, pre ? d.preAdapterErrorRate : d.baitBiasErrorRate);
            tab();
            appendScoreInt(out, pre ? d.preAdapterQscore : d.baitBiasQscore);
            endRow();
        }
        break;
    case ATK_PRE_ADAPTER_SUMMARY:
    case ATK_BAIT_BIAS_SUMMARY:
        for (const ArtifactSummary& s : lib.summaries) {
            const ArtifactSummaryGroup& g = kind == ATK_PRE_ADAPTER_SUMMARY ? s.preAdapter : s.baitBias;
            lead();
            out += s.refBase;
            tab();
            out += s.altBase;
            tab();
            appendScore(out, g.totalQscore);
            tab();
            out += g.worstCxt;
            tab();
            appendScore(out, g.worstCxtQscore);
            tab();
            out += g.worstPreCxt;
            tab();
            appendScore(out, g.worstPreCxtQscore);
            tab();
            out += g.worstPostCxt;
            tab();
            appendScore(out, g.worstPostCxtQscore);
            tab();
            out += g.artifactName;
            endRow();
        }
        break;
    case ATK_ERROR_SUMMARY:
        // Each substitution folded with its complement (i and 11 - i).
        for (size_t i = 0; i < 6 && lib.errorSummaries.size() == 12; ++i) {
            // Summaries are in cell order, where i and 11 - i are complements: 0 is A>C and 11 is
            // T>G, 3 is C>A and 8 is G>T. The first six, with reference A or C, therefore cover
            // all twelve.
            const SubstitutionErrorCounts& e = lib.errorSummaries[i];
            const SubstitutionErrorCounts& f = lib.errorSummaries[11 - i];
            const int64_t ref = e.refCount + f.refCount, alt = e.altCount + f.altCount;
            out += e.refBase;
            tab();
            out += e.altBase;
            tab();
            out += e.refBase + ">" + e.altBase;
            tab();
            appendInt(out, ref);
            tab();
            appendInt(out, alt);
            tab();
            // With no bases at all the rate is written as plain 0, unlike the other tables, where
            // the floor stands in.
            appendRate(out, ref + alt != 0 ? double(alt) / double(ref + alt) : 0.0);
            endRow();
        }
        break;
    case ATK_OXOG:
        for (size_t u = 0; u < lib.oxog.size(); ++u) {
            const OxoGCounts& o = lib.oxog[u];
            lead();
            // The entry number is the flanking code of a C-centred context, as finishLibrary()
            // filled it.
            appendContextName(out, uint32_t(u), 'C', c);
            for (int64_t v : {o.totalSites, o.totalBases, o.refNonOxoBases, o.refOxoBases, o.refTotalBases,
                              o.altNonOxoBases, o.altOxoBases}) {
                tab();
                appendInt(out, v);
            }
            tab();
            appendRate(out, o.oxidationErrorRate);
            tab();
            appendScoreInt(out, o.oxidationQ);
            for (int64_t v : {o.cRefRefBases, o.gRefRefBases, o.cRefAltBases, o.gRefAltBases}) {
                tab();
                appendInt(out, v);
            }
            tab();
            appendRate(out, o.cRefOxoErrorRate);
            tab();
            appendScoreInt(out, o.cRefOxoQ);
            tab();
            appendRate(out, o.gRefOxoErrorRate);
            tab();
            appendScoreInt(out, o.gRefOxoQ);
            endRow();
        }
        break;
    default: break;
    }
}

// ------------------------------------------------------------------ algo

SequenceArtifactMetricsAlgo::SequenceArtifactMetricsAlgo(const AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argc, argv) {
    modeMask = 1;
    OptionParser parser;
    parser.add(kOptions);
    if (ctx.mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n         --algo %s  "
                      "artifact_metrics\n\n");
        // options stays null in help mode, and no file is opened. done() and the engine's methods
        // test for this and do nothing.
        return;
    }
    options = std::make_unique<ArtifactOptions>();
    // Before getopt permutes argv.
    const std::string header = metricsHeaderLine(ctx, argc, argv, false);
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            // getopt returns 0 for a long option of the table; other codes, such as that of an
            // unknown option, are refused here.
            if (c != 0) throw InvalidArgument(name + ": invalid option " + std::string(1, char(c)));
            const char* option = parser.row(size_t(longindex)).name;
            ArtifactOptions& o = *options;
            if (!strcmp(option, "dbsnp")) {
                o.dbsnpPath = optarg;
                // The contigs are checked before the cache is built, so a file that does not fit
                // the reference stops the run early.
                if (!checkVcfContigs(ctx.reference, optarg, true))
                    throw InvalidArgument(name + ": Contigs in vcf " + o.dbsnpPath +
                                          " are not compatible with reference");
                dbsnpCache = std::make_unique<VCFCache>(optarg);
            } else if (!strcmp(option, "min_base_qual")) {
                o.minBaseQual = metricsIntOption(name, option, optarg, INT_MIN, INT_MAX);
            } else if (!strcmp(option, "min_map_qual")) {
                o.minMapQual = metricsIntOption(name, option, optarg, INT_MIN, INT_MAX);
            } else if (!strcmp(option, "min_insert_size")) {
                o.minInsertSize = metricsIntOption(name, option, optarg, INT_MIN, INT_MAX);
            } else if (!strcmp(option, "max_insert_size")) {
                o.maxInsertSize = metricsIntOption(name, option, optarg, INT_MIN, INT_MAX);
            } else if (!strcmp(option, "context_size")) {
                o.contextSize = metricsIntOption(name, option, optarg, INT_MIN, INT_MAX);
            } else if (!strcmp(option, "include_unpaired")) {
                o.includeUnpaired = parseTrueFalse(name, option, optarg);
            } else if (!strcmp(option, "include_duplicates")) {
                o.includeDuplicates = parseTrueFalse(name, option, optarg);
            } else if (!strcmp(option, "include_non_pf_reads")) {
                o.includeNonPfReads = parseTrueFalse(name, option, optarg);
            } else if (!strcmp(option, "tandem_reads")) {
                o.tandemReads = parseTrueFalse(name, option, optarg);
            }
        }
        // The output prefix is taken only after the loop has consumed the options.
        outputPrefix = takeOutputArgument(name, argc, argv);
        refuseStandardOutput(name, outputPrefix);
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    checkRequiredInputs(name, ctx, true, true);
    if (options->contextSize < 0) throw InvalidArgument(name + ": context_size should be a positive number");
    // At 4 a library already has 12 * 65536 = 786432 cells here, next to the engine's count table,
    // and each further base multiplies both by 16.
    if (options->contextSize > 4) throw InvalidArgument(name + ": context_size above 4 is not supported");
    if (!options->dbsnpPath.empty()) ownInputs.push_back(options->dbsnpPath);

    // Written aside and renamed onto the targets when the run succeeds.
    int err = 0;
    for (int t = 0; t < ATK_COUNT; ++t) {
        paths[t] = prefixFileOf(name, outputPrefix, kSuffixes[t], nullptr);
        outputs.push_back(paths[t]);
    }
    for (int t : kCloseOrder) {
        int e = 0;
        const std::string staged = stageOutput(paths[t], &e);
        if (!staged.empty()) {
            files[t] = fopenRunFile(staged.c_str());
            if (!files[t]) e = errno;
        }
        // The loop goes on after a failure and keeps the first error, which is then reported once
        // for the shared prefix.
        if (!files[t] && !err) err = e;
    }
    if (err) throw InvalidArgument("cannot open file " + outputPrefix + ", " + strerror(err));
    // The header line goes in ahead of the column titles, which done() writes later, so both must
    // stay in this order.
    for (int t : kCloseOrder)
        if (fprintf(files[t], "%s\n", header.c_str()) < 0)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to %s: %s\n"), name.c_str(),
                                           paths[t].c_str(), strerror(errno)));

    const ReadFileHeader* rh = ctx.reads ? ctx.reads->getHeader() : nullptr;
    std::vector<std::string> samples;
    if (rh) {
        for (const ReadGroup& rg : rh->readGroups) {
            // Read groups without a library are pooled under one name and counted together.
            const std::string lib = rg.library ? rg.library : "UnknownLibrary";
            // emplace leaves an existing entry alone, so a number equal to the size of the name
            // list marks a new library. Groups with libraries A, B, A get 0, 1, 0.
            auto it = libraryIndex.emplace(lib, int32_t(libraryNames.size())).first;
            if (size_t(it->second) == libraryNames.size()) libraryNames.push_back(lib);
            if (rg.index >= 0) {
                // Gaps between read group numbers are filled with -1, which exec() takes as no
                // library and skips.
                if (readGroupLibrary.size() <= size_t(rg.index)) readGroupLibrary.resize(size_t(rg.index) + 1, -1);
                readGroupLibrary[size_t(rg.index)] = it->second;
            }
            const std::string sample = rg.sample ? rg.sample : "UnknownSample";
            // Each sample name enters the alias once, in header order. The joined alias is the
            // same on the rows of every library.
            if (std::find(samples.begin(), samples.end(), sample) == samples.end()) {
                if (!samples.empty()) sampleAlias += ',';
                sampleAlias += sample;
                samples.push_back(sample);
            }
        }
    }
    libraries.resize(libraryNames.size());
    for (LibraryArtifactTables& lib : libraries) {
        lib.contextSize = options->contextSize;
        // merge() adds by cell number and ignores numbers beyond this size, so the cells must be
        // laid out in full before the first shard comes in.
        lib.cells.assign(artifactCellCount(options->contextSize), ArtifactCounts());
    }
}

SequenceArtifactMetricsAlgo::~SequenceArtifactMetricsAlgo() {
    // Closes the streams that are still open, as when a run ends before done().
    for (FILE*& f : files)
        if (f) fclose(f);
}

Algo::Engine* SequenceArtifactMetricsAlgo::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void SequenceArtifactMetricsAlgo::merge(const Shard&, Algo::Result* result) {
    // merge() takes ownership, so the result is freed on the early return as well.
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<SequenceArtifactMetricsAlgo::Result*>(result);
    if (!r) return;
    // Both lists are numbered by libraryIndex, so equal positions mean the same library. The cells
    // are plain sums, so the order of the shards does not change the totals.
    for (size_t l = 0; l < libraries.size() && l < r->libraries.size(); ++l) {
        ArtifactTable& into = libraries[l].cells;
        const Result::Cells& from = r->libraries[l];
        for (size_t i = 0; i < from.index.size(); ++i)
            if (from.index[i] < into.size()) into[from.index[i]].add(from.counts[i]);
    }
}

namespace {

// A failed write leaves the stream's error set, which its close reports.
void flushToFile(std::string& out, void* file) {
    // The buffer is emptied even if the write fails, so formatting carries on and the error
    // surfaces at close.
    if (!out.empty()) fwrite(out.data(), 1, out.size(), static_cast<FILE*>(file));
    out.clear();
}

}  // namespace

void SequenceArtifactMetricsAlgo::done() {
    if (!options) return;
    // Every library is finished first because the files are written table by table, with all
    // libraries inside each.
    for (LibraryArtifactTables& lib : libraries) finishLibrary(lib);
    std::string out;
    for (int t : kWriteOrder) {
        out = artifactTableTitle(t);
        out += '\n';
        for (size_t l = 0; l < libraries.size(); ++l)
            formatArtifactRows(libraries[l], out, t, sampleAlias, libraryNames[l], flushToFile, files[t]);
        // Writes the rest that stayed below the flush size, and the title line of a table without
        // rows.
        flushToFile(out, files[t]);
    }
    // The messages name the prefix: the six files share it.
    for (int t : kCloseOrder)
        if (files[t]) closeTextOutput(files[t], name, outputPrefix);
}

// ---------------------------------------------------------------- engine

SequenceArtifactMetricsAlgo::Engine::Engine(const AlgoContext& ctx, SequenceArtifactMetricsAlgo& algo)
    : Algo::Engine(ctx, algo),
      options(algo.options.get()),
      readGroupLibrary(&algo.readGroupLibrary),
      libraryCount(algo.libraries.size()),
      tables(libraryCount),
      touchedBits(libraryCount),
      touched(libraryCount) {
    // Each engine works on its own copy, since init() sets the shard's contig on it.
    if (algo.dbsnpCache) dbsnpCache = std::make_unique<VCFCache>(*algo.dbsnpCache);
}

SequenceArtifactMetricsAlgo::Engine::~Engine() = default;

void SequenceArtifactMetricsAlgo::Engine::init() {
    if (context.mode == MODE_HELP) return;
    Algo::Engine::init();
    // exec() asks the cache for positions only, so the contig must be set before its first window.
    if (dbsnpCache) dbsnpCache->setContig(context.shard.contig);
}

// Records a column, a reference base with its context, once. With c = 1, r = 2 and u = 6 the key
// is 2 * 16 + 6 = 38, bit 38 of word 0. The bitmap keeps the list free of repeats, so done()
// visits just the columns that were hit instead of the whole table. The bitmap must have been
// sized before the call.
void SequenceArtifactMetricsAlgo::Engine::touch(size_t library, int r, uint32_t u) {
    const uint32_t key = (uint32_t(r) << (4 * options->contextSize)) | u;
    uint64_t& word = touchedBits[library][key >> 6];
    const uint64_t bit = uint64_t(1) << (key & 63);
    if (word & bit) return;
    word |= bit;
    touched[library].push_back(key);
}

void SequenceArtifactMetricsAlgo::Engine::exec(Locus begin, Locus end) {
    windowBegin = end;
    const char* contig = context.shard.contig;
    if (!options || end <= begin || !context.reference || !contig || !context.reads || libraryCount == 0) return;
    const int c = options->contextSize;
    // The first c bases of a contig have no full context and are not counted. This also keeps ws -
    // c from falling below 0.
    const Locus ws = std::max(begin, Locus(c));
    if (ws >= end) return;
    // The window plus c bases on each side: with ws = 1000, end = 1100 and c = 1 it fetches [999,
    // 1101), 102 bases for 100 contexts.
    reference.resize(size_t(end - ws) + 2 * size_t(c));
    int n;
    {
        static ProfileCounter* counter = getProfileCounter("fetch_ref");
        ProfileTimer timer(counter);
        n = context.reference->fetch(contig, uint32_t(ws - Locus(c)), uint32_t(end + Locus(c)), reference.data());
    }
    // A failed read has printed its message; the window stays uncounted.
    if (n < 2 * c + 1 || !contexts.build(reference.data(), size_t(n), c)) return;
    // A shorter fetch, as at the end of a contig, gives fewer contexts. Counting ends with them,
    // so the index p - ws below stays within the arrays.
    const Locus countEnd = ws + Locus(contexts.size());

    // Known sites of this window only: a long record marks no more than the
    // window it overlaps.
    excluded.assign(contexts.size(), 0);
    if (dbsnpCache) {
        known.clear();
        dbsnpCache->prefetch(ws, countEnd);
        dbsnpCache->fetchSites(ws, countEnd, known);
        for (const VCFCache::Event* e : known) {
            // Sites are half-open and are clipped on both sides, so the index p - ws stays inside
            // excluded.
            const Locus lo = std::max(Locus(e->pos), ws), hi = std::min(Locus(e->end), countEnd);
            for (Locus p = lo; p < hi; ++p) excluded[size_t(p - ws)] = 1;
        }
    }

    reads.clear();
    {
        static ProfileCounter* counter = getProfileCounter("fetch");
        ProfileTimer timer(counter);
        context.reads->fetch(ws, countEnd, kFetchMask, reads);
    }
    const size_t cells = artifactCellCount(c);
    Read::AlignEvent ev;
    for (const Read* read : reads) {
        if (!artifactReadCounted(*read, *options)) continue;
        // A read without a library (no read group) has no table.
        const int32_t rg = read->rg ? read->rg->index : -1;
        if (rg < 0 || size_t(rg) >= readGroupLibrary->size()) continue;
        const int32_t lib = (*readGroupLibrary)[size_t(rg)];
        if (lib < 0 || size_t(lib) >= libraryCount) continue;
        ArtifactCountTable& table = tables[size_t(lib)];
        // A table is made on the first counted read of its library, so libraries absent from an
        // engine's shards cost no count memory.
        if (!table.allocated()) {
            if (!table.allocate(c)) throw std::bad_alloc();
            // One bit for each column, rounded up to whole words: c = 1 has 192 / 3 = 64 columns
            // and needs one word, c = 0 has 4 and needs one too.
            touchedBits[size_t(lib)].assign((cells / 3 + 63) / 64, 0);
        }
        const bool pro = artifactProOrientation(read->flag, options->tandemReads);
        const uint8_t* bases = read->getBases();
        const uint8_t* quals = read->getQuals();
        if (!bases || !quals) continue;
        read->beginAlign(ev, ws, countEnd, Read::SNP);
        while (read->nextAlign(ev)) {
            if (ev.type != Read::SNP) continue;
            // Clipping to the window counts a base only where its position lies, so a read that
            // spans two adjoining windows is not counted twice.
            const Locus to = std::min(ev.eloc, countEnd);
            for (Locus p = std::max(ev.sloc, ws); p < to; ++p) {
                // Turns the reference position into a read offset: an event from 500 at read
                // offset 10 puts position 503 at offset 13.
                const int off = ev.soff + int(p - ev.sloc);
                if (off < 0 || off >= read->len) break;
                if (int32_t(quals[off]) < options->minBaseQual) continue;
                const size_t i = size_t(p - ws);
                const int r = contexts.refBase[i];
                // refBase is -1 when a base of the context is unknown; the codes for such a
                // position are not valid.
                if (r < 0 || excluded[i]) continue;
                // N and the other codes outside A, C, G, T have no cell.
                const int a = artifactBaseIndex(char(bases[off]));
                if (a < 0) continue;
                table.count(r, contexts.forward[i], contexts.reverse[i], a, pro);
                // Both columns given to count() must be noted, the base's own and its complement
                // in the reverse context: C in ACG notes r = 1, u = 2 and r = 2, u = 7. A column
                // left out would be missing from the result, and its counts would stay in the
                // table for the next shard.
                touch(size_t(lib), r, contexts.forward[i]);
                touch(size_t(lib), 3 - r, contexts.reverse[i]);
            }
        }
    }
    reads.clear();
}

Algo::Result* SequenceArtifactMetricsAlgo::Engine::done() {
    // The result is sized by library even when nothing was counted, so merge() can pair the lists
    // by position. The caller takes ownership.
    auto* result = new SequenceArtifactMetricsAlgo::Result;
    result->libraries.resize(libraryCount);
    if (!options) return result;
    const int shift = 4 * options->contextSize;
    const uint32_t h = uint32_t(1) << shift;
    for (size_t l = 0; l < touched.size(); ++l) {
        Result::Cells& out = result->libraries[l];
        // A column yields at most three cells, one for each alt base.
        out.index.reserve(3 * touched[l].size());
        out.counts.reserve(3 * touched[l].size());
        for (uint32_t key : touched[l]) {
            const uint32_t r = key >> shift, u = key & (h - 1);
            for (uint32_t s = 0; s < 3; ++s) {
                const ArtifactCounts x = tables[l].cell(int(r), int(s), u);
                // A column touched by a single kind of alt base may still hold reference counts,
                // and then its other cells are kept too; only cells with eight zeros are left out.
                if (x == ArtifactCounts()) continue;
                // Same numbering as artifactCellIndex(), with s already free of the reference
                // base, so merge() can use it directly.
                out.index.push_back((3 * r + s) * h + u);
                out.counts.push_back(x);
            }
            // Cleared only after the three cells have been read, as they share the reference
            // tally.
            tables[l].clearColumn(int(r), u);
            // Zeroing the whole word also drops the bits of neighbouring columns. That does no
            // harm: they are in this same list, which no longer consults the bitmap.
            touchedBits[l][key >> 6] = 0;
        }
        // The table itself stays allocated, now all zero, and serves the engine's next shard.
        touched[l].clear();
    }
    return result;
}

// Built during static initialisation, this object ties the algo class to the name it is given
// here.
TemplateAlgoBuilder<SequenceArtifactMetricsAlgo> sequenceArtifactMetricsAlgoBuilder("SequenceArtifactMetricsAlgo",
                                                                                  "Metrics");
