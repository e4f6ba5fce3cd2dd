/*
 * Merges the ALT alleles of all records that cover one position into a single numbered list and
 * carries the samples' FORMAT values over to that numbering. InputRecord::set reads a record's
 * alleles; unify then gives each alt an idx: above 0 the merged allele's number, 0 the any-other
 * allele, -1 a spanning deletion, -2 no counterpart. addAlleleScores adds up how much each merged
 * alt improves the samples' PL, and prune uses those sums to shorten the list and renumber idx.
 * After that mergeSampleFormats inverts idx into the table P, from merged to record allele, and
 * reads likelihoods, calls and depths through it. writeSampleFormats needs that same P and the
 * merged list it was built for.
 */
#include "algo/vcall/convelder/ConvelderSite.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/assembler/sw/Cigar.h"
#include "algo/vcall/genotype/GenotypeIndex.h"
#include "base/Exception.h"
#include "base/ErrorFormat.h"
#include "readdata/vcf/VcfAlts.h"
#include "readdata/vcf/VcfNumber.h"

namespace {

// The lengths are compared first, so memcmp never reads beyond either text, and two empty texts
// are equal without their pointers being used.
bool sameText(const char* a, int32_t la, const char* b, int32_t lb) {
    return la == lb && (la == 0 || memcmp(a, b, size_t(la)) == 0);
}

// The element at position j of the record's INFO BNDHAP value, "" without one.
std::string bndHapElement(const VCFCache::Event& e, size_t j) {
    const char* info = e.infoColumn();
    for (const char* p = info; p && *p;) {
        const char* semi = strchr(p, ';');
        const size_t len = semi ? size_t(semi - p) : strlen(p);
        // A bare "BNDHAP=" is exactly seven characters long, holds no value and is passed over
        // like any other key.
        if (len > 7 && !strncmp(p, "BNDHAP=", 7)) {
            const std::string value(p + 7, len - 7);
            size_t from = 0;
            // With the value "x,y", j = 1 steps over one comma and returns "y". j = 2 runs out of
            // commas and returns an empty text, which mergeBreakends treats as no haplotype.
            for (size_t k = 0;; ++k) {
                const size_t comma = value.find(',', from);
                if (k == j) return value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                if (comma == std::string::npos) return std::string();
                from = comma + 1;
            }
        }
        p = semi ? semi + 1 : nullptr;
    }
    return std::string();
}

}  // namespace

// Whole keys between colons are compared, so "DP" is not found inside "MIN_DP"; in "GT:AD:DP" it
// is at 2. Callers take -1 as the field being absent for the whole record.
int formatPosition(const char* format, const char* key) {
    int k = 0;
    const size_t kl = strlen(key);
    for (const char* p = format; *p;) {
        const char* colon = strchr(p, ':');
        const size_t len = colon ? size_t(colon - p) : strlen(p);
        if (len == kl && !strncmp(p, key, kl)) return k;
        ++k;
        if (!colon) break;
        p = colon + 1;
    }
    return -1;
}

bool isNonRef(const char* b, int32_t n) { return n > 0 && isAnyOtherAllele(b, size_t(n)); }

// The allele may be held as the literal character or as its one-character code, and both have
// length 1.
bool isStar(const char* b, int32_t n) { return n == 1 && (b[0] == '*' || b[0] == Allele::kCodeStarDel); }

// A dot at the first or last place with at least one other character, as in "AC." or ".CG". A lone
// "." is too short to count, and breakends written with brackets are not matched here.
bool isBreakend(const char* b, int32_t n) { return n >= 2 && (b[0] == '.' || b[n - 1] == '.'); }

// The event pointer is the test for a record already read, as when it spans several sites: its
// alleles stay and just their numbers go back to 0 for the next unify. An event must therefore not
// change its content while a record still refers to it.
void InputRecord::set(const VCFCache::Event* e) {
    if (e && e == event) {
        for (InputAllele& a : alts) a.idx = 0;
        return;
    }
    alts.clear();
    event = e;
    // A null event leaves the former ref in place, so event has to be tested before ref is used.
    if (!e) return;
    using C = VCFCache::Event;
    ref.bases = e->column(C::REF);
    ref.length = e->has(C::REF) ? int32_t(strlen(ref.bases)) : 0;
    thread_local VcfAlts list;
    list.read(*e);
    for (size_t i = 0; i < list.listed(); ++i) {
        const char* p = list.text(i).data();
        const size_t len = list.text(i).size();
        InputAllele a;
        if (list.kind(i) == VcfAlts::kSpanningDeletion) {
            a.bases = Allele::STAR.bases;
            a.length = Allele::STAR.length;
        } else if (list.kind(i) == VcfAlts::kAnyOther) {
            // "<*>" and "<NON_REF>" are one allele to the merge.
            a.bases = Allele::NON_REF.bases;
            a.length = Allele::NON_REF.length;
        } else if (len >= 3 && p[0] == '<' && p[len - 1] == '>' && *internSymbolicAllele(p, len)) {
            // An allele with an interned code is stored as that code and has length 1, whatever
            // the length of its "<...>" text. Later comparisons with the REF length see this 1.
            // When the interned text is empty, the allele keeps its literal text.
            a.bases = internSymbolicAllele(p, len);
            a.length = 1;
        } else {
            a.bases = p;
            a.length = int32_t(len);
        }
        alts.push_back(a);
    }
}

// Gives offset and length pairs into text instead of copies, so "3,0" yields (0,1) and (2,1). Two
// separators in a row give an empty piece and an empty text gives one empty piece; only a lone "."
// gives no pieces at all.
std::vector<std::pair<size_t, size_t>> splitField(const char* text, size_t length, char sep) {
    std::vector<std::pair<size_t, size_t>> out;
    if (length == 1 && text[0] == '.') return out;
    size_t from = 0;
    // The loop goes one step beyond the last character, which closes the final piece although no
    // separator follows it.
    for (size_t i = 0; i <= length; ++i)
        if (i == length || text[i] == sep) {
            out.emplace_back(from, i - from);
            from = i + 1;
        }
    return out;
}

// Returns the separator, or 0 for fewer than two alleles.
char parseGT(const char* text, size_t length, VcfGenotype& gt) {
    if (length == 1 && text[0] == '.') {
        gt.alleles.clear();
        gt.phased = false;
        return 0;
    }
    gt.readLoose(text, length, 0);
    // Missing alleles become 0 and can no longer be told from the reference. mergeSampleFormats
    // therefore looks at the first character of the GT text before it counts alleles.
    for (int& a : gt.alleles)
        if (a < 0) a = 0;
    if (gt.alleles.size() < 2) return 0;
    return gt.phased ? '|' : '/';
}

// GT decides when there is one, and a lone "." counts as ploidy 1. Without GT the number of PL
// values decides: three values with one alt fit a diploid sample (0/0, 0/1, 1/1). 0 means that
// neither field tells.
int samplePloidy(const char* gt, size_t gtLength, const char* pl, size_t plLength, int alts) {
    if (gt) {
        thread_local VcfGenotype g;  // no allocation per record
        parseGT(gt, gtLength, g);
        return g.alleles.empty() ? 1 : int(g.alleles.size());
    }
    if (!pl || plLength == 0 || (plLength == 1 && pl[0] == '.') || alts < 1) return 0;
    return vcfPloidyOfGLength(uint64_t(1 + std::count(pl, pl + plLength, ',')), size_t(alts));
}

// The list is read whole or not at all: the first value that fails empties values, and bad, if
// given, receives that value's text. A lone "." is Ok with an empty list, so callers must test for
// emptiness as well as for the result.
VcfNumber parseIntList(const char* text, size_t length, std::vector<int>& values, std::string* bad, int lo) {
    values.clear();
    if (length == 1 && text[0] == '.') return VcfNumber::Ok;
    const char* end = text + length;
    for (const char* p = text;;) {
        const char* comma = std::find(p, end, ',');
        int v = 0;
        const VcfNumber read = readVcfInt<int>(p, size_t(comma - p), lo, INT_MAX, &v);
        if (read != VcfNumber::Ok) {
            if (bad) bad->assign(p, comma);
            values.clear();
            return read;
        }
        values.push_back(v);
        if (comma == end) return VcfNumber::Ok;
        p = comma + 1;
    }
}

// The returned pointer goes into mergedAlts, so the text must stay at its address while more texts
// are added, until unify clears extended_ for the next site.
const char* AlleleUnifier::keep(std::string text) {
    extended_.push_back(std::move(text));
    return extended_.back().c_str();
}

// Numbers the breakends of the records that start at pos. Two breakends become one allele when the
// shorter one's bases agree with the longer one's at the anchored end and their haplotypes share
// at least bndHapMinMatch bases next to the junction.
void AlleleUnifier::mergeBreakends(uint32_t pos, std::vector<InputRecord>& records) {
    struct Candidate {
        size_t record, alt, order;
    };
    std::vector<Candidate> list;
    for (size_t r = 0; r < records.size(); ++r) {
        const InputRecord& rec = records[r];
        if (!rec.event || rec.event->pos != pos) continue;
        for (size_t j = 0; j < rec.alts.size(); ++j) {
            const InputAllele& a = rec.alts[j];
            if (isBreakend(a.bases, a.length) && !isNonRef(a.bases, a.length) && !isStar(a.bases, a.length))
                list.push_back({r, j, list.size()});
        }
    }
    // Longest first, because a breakend can join only a merged one at least as long as itself.
    // Equal lengths go in reverse order of listing, which also makes the result independent of how
    // std::sort treats ties: lengths 5, 8, 8 are taken as third, second, first.
    std::sort(list.begin(), list.end(), [&](const Candidate& x, const Candidate& y) {
        const int32_t lx = records[x.record].alts[x.alt].length, ly = records[y.record].alts[y.alt].length;
        return lx != ly ? lx > ly : x.order > y.order;
    });
    for (const Candidate& c : list) {
        InputAllele& a = records[c.record].alts[c.alt];
        const std::string hap = bndHapElement(*records[c.record].event, c.alt);
        // The element has the form bases|cigar. Without a bar the whole element counts as bases.
        const size_t bar = hap.find('|');
        const std::string aPart = hap.substr(0, bar);
        int matched = -1;
        // The search ends at the first merged breakend that fits, so the order of the list decides
        // between several that would.
        for (size_t k = 0; k < mergedAlts.size() && matched < 0; ++k) {
            const Merged& b = mergedAlts[k];
            if (b.length < a.length || !isBreakend(b.bases, b.length)) continue;
            std::string& bHap = bndHaps[k];
            const size_t bBar = bHap.find('|');
            const std::string bPart = bHap.substr(0, bBar);
            const std::string bCigar = bBar == std::string::npos ? std::string() : bHap.substr(bBar + 1);
            const int32_t la = a.length;
            if (hap.empty() || bHap.empty()) {
                // Without haplotypes only the exact text matches.
                if (sameText(a.bases, la, b.bases, b.length)) matched = int(k);
                continue;
            }
            if (a.bases[la - 1] == '.' && b.bases[b.length - 1] == '.' &&
                memcmp(a.bases, b.bases, size_t(la - 1)) == 0) {
                // The dot is at the end: a's bases without it must begin b's, as "AC." does with
                // "ACGT.". The haplotypes are then compared backwards from their last base, and
                // run counts the equal ones.
                size_t run = 0;
                while (run < aPart.size() && run < bPart.size() &&
                       aPart[aPart.size() - 1 - run] == bPart[bPart.size() - 1 - run])
                    ++run;
                if (int(run) < bndHapMinMatch) continue;
                matched = int(k);
                // The merged haplotype shrinks to the part both share, and later candidates are
                // compared with that shorter text. Its cigar has to be cut along with it: 100
                // haplotype bases, a run of 60 and a breakend of length 5 give the bounds 40 and
                // 103.
                if (run < bPart.size()) {
                    const int lb = int(bPart.size());
                    Cigar cigar(bCigar);
                    cigar.clipQuery(lb - int(run), lb + b.length - 2);
                    bHap = bPart.substr(bPart.size() - run) + "|" + cigar.toString();
                }
            } else if (a.bases[0] == '.' && b.bases[0] == '.' &&
                       memcmp(a.bases + 1, b.bases + (b.length - (la - 1)), size_t(la - 1)) == 0) {
                // The mirrored case with the dot in front: a's bases after it must end b's, as
                // ".CG" does with ".ACG". Here the haplotypes are compared forwards from their
                // first base, so the shared part kept below is a prefix.
                size_t run = 0;
                while (run < aPart.size() && run < bPart.size() && aPart[run] == bPart[run]) ++run;
                if (int(run) < bndHapMinMatch) continue;
                matched = int(k);
                if (run < bPart.size()) {
                    Cigar cigar(bCigar);
                    cigar.clipQuery(0, int(run) + b.length - 2);
                    bHap = bPart.substr(0, run) + "|" + cigar.toString();
                }
            }
        }
        if (matched >= 0) {
            // The allele takes over the text of the merged breakend, which may be longer than its
            // own.
            a.bases = mergedAlts[size_t(matched)].bases;
            a.length = mergedAlts[size_t(matched)].length;
            a.idx = matched + 1;
        } else {
            // A breakend without its haplotype still gets an index of its own.
            mergedAlts.push_back({a.bases, a.length});
            bndHaps.push_back(hap);
            a.idx = int32_t(mergedAlts.size());
        }
    }
}

// Sets idx for every alt of the records that have an event and builds mergedAlts in a fixed order:
// breakends, then other alts as they are met, then "*". The list holds pointers to the records'
// allele texts, so these must stay alive as long as the list is used.
SiteAlleles AlleleUnifier::unify(uint32_t pos, std::vector<InputRecord>& records, uint32_t refStart,
                                 const char* refBases, size_t refLength, bool emitAll) {
    SiteAlleles out;
    mergedAlts.clear();
    bndHaps.clear();
    extended_.clear();
    // Breakends go first so that entry k of bndHaps belongs to entry k of mergedAlts. Alts added
    // later have no entry in bndHaps.
    mergeBreakends(pos, records);
    auto startsHere = [&](const InputRecord& r) { return r.event && r.event->pos == pos; };
    int32_t L = 0;
    for (const InputRecord& r : records)
        if (startsHere(r)) L = std::max(L, r.ref.length);
    // The break leaves just the inner loop, so of several records with the longest REF and a
    // concrete alt the last one supplies the site's REF.
    const InputRecord* refRecord = nullptr;
    for (const InputRecord& r : records) {
        if (!startsHere(r) || r.ref.length != L) continue;
        for (const InputAllele& a : r.alts)
            if (!isStar(a.bases, a.length) && !isNonRef(a.bases, a.length)) {
                refRecord = &r;
                break;
            }
    }
    // A position before the window is mapped to its end, so that the subtraction cannot wrap
    // round; extension then finds no bases there.
    const size_t at = pos >= refStart ? size_t(pos - refStart) : refLength;
    if (refRecord) {
        out.ref = refRecord->ref;
    } else {
        assert(at < refLength && "the site lies in the reference window");
        // With no such record the site's REF is a single reference base, even where L is larger.
        out.ref = Allele(refBases + at, 1);
    }
    // Bases that extend a shorter REF up to L.
    auto extension = [&](int32_t from) -> std::string {
        if (from >= L) return std::string();
        if (refRecord) return std::string(out.ref.bases + from, size_t(L - from));
        // The longest REF can belong to a record that has just "*" or any-other alts. The bases
        // then come from the reference window and stop at its end.
        const size_t begin = at + size_t(from), end = std::min(refLength, at + size_t(L));
        return begin < end ? std::string(refBases + begin, end - begin) : std::string();
    };
    bool star = false;
    for (InputRecord& r : records) {
        if (!r.event) continue;
        const bool here = startsHere(r);
        for (InputAllele& a : r.alts) {
            if (isNonRef(a.bases, a.length)) {
                a.idx = 0;
            } else if (!here) {
                // A record that started earlier matters here only through its deletions: REF
                // "ACGT" with ALT "A" gives -1, while an alt as long as its REF or longer gives
                // -2.
                a.idx = a.length < r.ref.length ? -1 : -2;
                star = star || a.idx == -1;
            } else if (isStar(a.bases, a.length)) {
                a.idx = -1;
                star = true;
            } else if (isBreakend(a.bases, a.length)) {
                // merged above
            } else {
                const char* bases = a.bases;
                int32_t length = a.length;
                // Alts can be compared only against a common REF. With the site's REF "ACGT", a
                // record's "AC" to "A" gets the missing "GT" and becomes "AGT". The new text
                // belongs to this unifier, hence keep.
                if (r.ref.length < L) {
                    const std::string text = std::string(a.bases, size_t(a.length)) + extension(r.ref.length);
                    length = int32_t(text.size());
                    bases = keep(text);
                }
                int found = -1;
                for (size_t k = 0; k < mergedAlts.size(); ++k)
                    if (sameText(mergedAlts[k].bases, mergedAlts[k].length, bases, length)) found = int(k);
                if (found < 0) {
                    mergedAlts.push_back({bases, length});
                    found = int(mergedAlts.size()) - 1;
                    // An alt that has the length of the site's REF after extension marks the site
                    // as having a substitution. Breakends were numbered before and have no part in
                    // this.
                    out.substitution = out.substitution || length == L;
                }
                a.idx = found + 1;
            }
        }
    }
    // "*" is appended last, so its number equals the length of the list. addAlleleScores, prune
    // and mergedAllele all rely on that. If no record starts here, L is 0 and "*" alone does not
    // set substitution.
    if (star) {
        mergedAlts.push_back({Allele::STAR.bases, Allele::STAR.length});
        out.substitution = out.substitution || L == 1;
    }
    // No alt is left but any-other ones. Unless all sites are wanted the site is given up with an
    // empty list; otherwise the any-other allele becomes merged allele 1, while the records' own
    // idx stays 0.
    if (mergedAlts.empty()) {
        if (!emitAll) {
            out.dropped = true;
            return out;
        }
        mergedAlts.push_back({Allele::NON_REF.bases, Allele::NON_REF.length});
        out.referenceOnly = true;
    }
    return out;
}

// Keeps the maxAlts alts with the lowest scores, since a more negative score is a larger
// improvement. scores is indexed by merged allele number with the reference at 0, so it needs at
// least n + 1 entries. A limit of 0 or less means no limit.
void AlleleUnifier::prune(std::vector<InputRecord>& records, const std::vector<int>& scores, int maxAlts) {
    const int n = int(mergedAlts.size());
    if (maxAlts <= 0 || maxAlts >= n) return;
    std::vector<int> sorted(scores.begin() + 1, scores.begin() + 1 + n);
    std::nth_element(sorted.begin(), sorted.begin() + (maxAlts - 1), sorted.end());
    // T is the worst score that still gets in. For scores -50, -10, -30, -10 and a limit of 3, T
    // is -10 and two alts are below it, which leaves one place for the two at -10; the earlier
    // one, allele 2, takes it.
    const int T = sorted[size_t(maxAlts - 1)];
    int below = 0;
    for (int k = 1; k <= n; ++k) below += scores[size_t(k)] < T;
    int equalLeft = maxAlts - below;
    std::vector<int> renumber(size_t(n) + 1, -2);
    int next = 0;
    // Numbers are given in the old order, so a "*" that stays is still last.
    for (int k = 1; k <= n; ++k) {
        const int s = scores[size_t(k)];
        const bool stays = s < T || (s == T && equalLeft-- > 0);
        if (stays) renumber[size_t(k)] = ++next;
    }
    // When "*" itself goes, the alts marked -1 must become -2, or they would later be counted for
    // whichever allele is then last.
    const bool starGone = isStar(mergedAlts.back().bases, mergedAlts.back().length) && renumber[size_t(n)] < 0;
    for (InputRecord& r : records)
        for (InputAllele& a : r.alts) {
            if (a.idx > 0) a.idx = renumber[size_t(a.idx)];
            else if (a.idx == -1 && starGone) a.idx = -2;
        }
    std::vector<Merged> kept;
    std::vector<std::string> keptHaps;
    for (int k = 1; k <= n; ++k) {
        if (renumber[size_t(k)] < 0) continue;
        kept.push_back(mergedAlts[size_t(k - 1)]);
        // Only the breakends at the front of the list have haplotypes; the test keeps both lists
        // in step for them.
        if (size_t(k - 1) < bndHaps.size()) keptHaps.push_back(bndHaps[size_t(k - 1)]);
    }
    mergedAlts.swap(kept);
    bndHaps.swap(keptHaps);
}

namespace {

// what reads "... at %s:%u for sample %s"; the file the record is of
// follows, before the line's end.
}  // namespace

void refuseGvcfValue(const std::string& message) {
    throw RuntimeError(formatError(ERR_FMT("Convelder: %s\n"), message.c_str()));
}

namespace {

[[noreturn]] void inconsistent(const char* what, const char* contig, const VCFCache::Event& e, const std::string& name,
                               const std::string& file) {
    // A message too long for the buffer is cut. The file name is appended afterwards and so is not
    // lost with it.
    char msg[512];
    snprintf(msg, sizeof msg, what, contig, e.pos + 1, name.c_str());
    std::string m(msg);
    // refuseGvcfValue adds the line's end itself; a newline left here would put the file name on a
    // line of its own.
    if (!m.empty() && m.back() == '\n') m.pop_back();
    if (!file.empty()) m += " of " + file;
    refuseGvcfValue(m);
}

}  // namespace

// Finds, for each mapped sample, the genotype with the lowest PL among those that carry a
// countable alt and adds its distance from the PL of 0/0 to the score of every such alt in it. PL
// 60,0,90 with one alt adds -60. scores must have an entry for each merged allele besides the
// reference.
void AlleleUnifier::addAlleleScores(const InputRecord& record, const char* contig, const std::vector<int>& sampleMap,
                                    const std::vector<std::string>& sampleNames, std::vector<int>& scores,
                                    const std::string& file) const {
    if (!record.event) return;
    const VCFCache::Event& e = *record.event;
    const int n = int(mergedAlts.size());
    const int a = int(record.alts.size());
    std::vector<char> carried(size_t(n) + 1, 0);
    int stars = 0;
    for (const InputAllele& x : record.alts) {
        if (x.idx > 0 && x.idx <= n) carried[size_t(x.idx)] = 1;
        if (x.idx == -1) ++stars;
    }
    if (stars > 0 && n > 0) carried[size_t(n)] = 1;
    // m is the first merged allele this record does not have, and the record's any-other allele is
    // scored on its behalf. 0 means that the record has them all.
    int m = 0;
    for (int k = 1; k <= n && m == 0; ++k)
        if (!carried[size_t(k)]) m = k;
    if (!e.hasSamples()) return;
    const char* format = e.formatColumn();
    const int gtAt = formatPosition(format, "GT"), plAt = formatPosition(format, "PL");
    if (plAt < 0) return;
    const char* s = e.samplesColumn();
    std::vector<int> pl;
    for (size_t col = 0; col < sampleMap.size() && s && *s; ++col) {
        const char* tab = strchr(s, '\t');
        const size_t colLen = tab ? size_t(tab - s) : strlen(s);
        const int cohort = sampleMap[col];
        const char* next = tab ? tab + 1 : nullptr;
        // A negative entry in sampleMap is a column that is not merged, but s still has to move
        // past it.
        if (cohort < 0) {
            s = next;
            continue;
        }
        const auto fields = splitField(s, colLen, ':');
        auto field = [&](int k) -> std::pair<const char*, size_t> {
            if (k < 0 || size_t(k) >= fields.size()) return {nullptr, 0};
            return {s + fields[size_t(k)].first, fields[size_t(k)].second};
        };
        // field reads s by reference, so both values are taken before s moves on. It moves before
        // the tests below, so that each continue goes to the next column.
        const auto g = field(gtAt);
        const auto p = field(plAt);
        s = next;
        if (!p.first) continue;
        const int ploidy = samplePloidy(g.first, g.second, p.first, p.second, a);
        if (ploidy < 1) continue;
        // A value that is no number is refused when the samples are merged.
        if (parseIntList(p.first, p.second, pl) != VcfNumber::Ok || pl.empty()) continue;
        const std::string& name = size_t(cohort) < sampleNames.size() ? sampleNames[size_t(cohort)] : std::string();
        // The length must be the number of genotypes, as the PL is indexed by genotype below: a
        // diploid sample with two alts needs 6 values.
        if (int64_t(pl.size()) != GenotypeIndex::binomial(ploidy + a, ploidy))
            inconsistent("Inconsistent PL length at %s:%u for sample %s\n", contig, e, name, file);
        // Of several alts standing for "*", the one with the best homozygous PL counts.
        int chosenStar = -1;
        if (stars > 0) {
            int best = 0;
            for (int j = 0; j < a; ++j) {
                if (record.alts[size_t(j)].idx != -1) continue;
                GenotypeIndex hom(a + 1, ploidy);
                for (auto& c : hom.counts) c = 0;
                hom.counts[size_t(j + 1)] = ploidy;
                hom.recalc();
                const int v = pl[size_t(hom.index)];
                if (chosenStar < 0 || v < best) {
                    chosenStar = j;
                    best = v;
                }
            }
        }
        // An any-other allele counts only while some merged allele is absent from the record, and
        // of the alts standing for "*" just the chosen one does.
        auto counted = [&](int j) {
            const int idx = record.alts[size_t(j)].idx;
            return idx > 0 || (idx == 0 && m > 0) || (idx == -1 && j == chosenStar);
        };
        // The search starts from the PL of 0/0, and a genotype must be strictly lower to replace
        // it. A sample whose best call is the reference, or a tie with it, adds nothing.
        int bestIndex = -1, bestPl = pl[0];
        GenotypeIndex walk(a + 1, ploidy);
        for (; walk.index >= 0; walk.next()) {
            bool competes = false, skipped = false;
            for (int j = 0; j < a; ++j) {
                if (!walk.counts[size_t(j + 1)]) continue;
                if (record.alts[size_t(j)].idx == 0 && m == 0) skipped = true;
                competes = competes || counted(j);
            }
            if (skipped || !competes) continue;
            const int v = pl[size_t(walk.index)];
            if (v < bestPl) {
                bestPl = v;
                bestIndex = walk.index;
            }
        }
        if (bestIndex < 0) continue;
        // The alts of the best genotype get the (negative) improvement.
        GenotypeIndex again(a + 1, ploidy);
        while (again.index != bestIndex) again.next();
        // Each alt of the genotype gets the full improvement once: both alts of 1/2 do, and a
        // homozygous alt is not credited twice.
        for (int j = 0; j < a; ++j) {
            if (!again.counts[size_t(j + 1)] || !counted(j)) continue;
            const int idx = record.alts[size_t(j)].idx;
            const int target = idx > 0 ? idx : idx == 0 ? m : n;
            scores[size_t(target)] += bestPl - pl[0];
        }
    }
}

// Rewrites PL values from the record's genotypes to the merged ones and turns them into log10
// values: a PL of 30 becomes -3. P names the record allele to read for each merged allele, and pl
// must have the full genotype length for recordAlts and the ploidy.
void mapLikelihoods(const std::vector<int>& P, const std::vector<int>& pl, int ploidy, int recordAlts, int mergedAlts,
                    std::vector<double>& out) {
    out.clear();
    if (ploidy <= 0) return;
    if (ploidy == 2) {
        for (int i = 0; i <= mergedAlts; ++i)
            for (int j = 0; j <= i; ++j) {
                // P need not rise with the merged number, so the two record alleles are sorted
                // before the index is formed: alleles 2 and 1 give 1 + 2 * 3 / 2 = 4.
                const int x = P[size_t(j)], y = P[size_t(i)];
                const int lo = std::min(x, y), hi = std::max(x, y);
                out.push_back(pl[size_t(lo + hi * (hi + 1) / 2)] * -0.1);
            }
        return;
    }
    GenotypeIndex merged(mergedAlts + 1, ploidy);
    GenotypeIndex rec(recordAlts + 1, ploidy);
    for (; merged.index >= 0; merged.next()) {
        // Several merged alleles may read the same record allele, so the counts are added up and
        // must start from 0 each time. With alleles 1 and 2 both read from record allele 1, 0/1/2
        // becomes 0/1/1.
        for (auto& c : rec.counts) c = 0;
        for (int k = 0; k <= mergedAlts; ++k) rec.counts[size_t(P[size_t(k)])] += merged.counts[size_t(k)];
        rec.recalc();
        out.push_back(pl[size_t(rec.index)] * -0.1);
    }
}

namespace {

// A list holding a value that is no integer: the value is named, not the
// list's length.
[[noreturn]] void invalidListValue(const char* key, const char* contig, const VCFCache::Event& e,
                                   const std::string& name, VcfNumber read, const std::string& bad,
                                   const std::string& file) {
    refuseGvcfValue(vcfNumberMessage(read, "FORMAT", key, bad, name, contig, int64_t(e.pos) + 1, file));
}

// The merged allele a record allele number stands for.
int mergedAllele(const InputRecord& r, int allele, int n) {
    // Alts marked 0 or -2 count as the reference, and -1 gives the last merged allele, where "*"
    // stands. The allele number must have been checked against the record's alts before the call.
    if (allele <= 0) return 0;
    const int idx = r.alts[size_t(allele - 1)].idx;
    return idx > 0 ? idx : idx == -1 ? n : 0;
}

}  // namespace

// Fills P, gls and ms from one record and returns the sum over its samples of the phred-scaled
// evidence against the homozygous reference, for instance the first PL value. gls and ms are
// indexed by the numbers in sampleMap and must be large enough for them.
double mergeSampleFormats(const InputRecord& r, const char* contig, const std::vector<int>& sampleMap, int n,
                          std::vector<int>& P, std::vector<GenotypeLikelihoods>& gls, std::vector<MergedSample>& ms,
                          const std::vector<std::string>& names, const std::string& file) {
    const VCFCache::Event& e = *r.event;
    const int a = int(r.alts.size());
    // 1. merged -> record allele; absent merged alleles read NON_REF's values.
    int nonRef = 0, firstStar = -1;
    for (int j = 0; j < a; ++j) {
        if (r.alts[size_t(j)].idx == 0 && !nonRef) nonRef = j + 1;
        if (r.alts[size_t(j)].idx == -1 && firstStar < 0) firstStar = j;
    }
    // Three alts with idx 3, 1, 0 and n = 3 give P = 0, 2, 3, 1: merged allele 2 is absent from
    // the record and reads its third alt, the any-other one. Without such an alt the entry is 0.
    P.assign(size_t(n) + 1, nonRef);
    P[0] = 0;
    for (int j = 0; j < a; ++j)
        if (r.alts[size_t(j)].idx > 0 && r.alts[size_t(j)].idx <= n) P[size_t(r.alts[size_t(j)].idx)] = j + 1;
    // This choice of "*" is provisional; a sample with PL replaces it below by the alt with the
    // best homozygous value.
    if (firstStar >= 0 && n > 0) P[size_t(n)] = firstStar + 1;
    if (!e.hasSamples()) return 0;
    // 2. FORMAT keys.
    const char* format = e.formatColumn();
    const auto keyPieces = splitField(format, strlen(format), ':');
    std::vector<std::string> keys;
    for (const auto& k : keyPieces) keys.emplace_back(format + k.first, k.second);
    auto at = [&](const char* key) {
        for (size_t i = 0; i < keys.size(); ++i)
            if (keys[i] == key) return int(i);
        return -1;
    };
    const int gtAt = at("GT"), plAt = at("PL"), adAt = at("AD"), dpAt = at("DP"), gqAt = at("GQ"), sacAt = at("SAC"),
              minDpAt = at("MIN_DP"), mlAt = at("ML");
    double total = 0;
    thread_local VcfGenotype gt;  // no allocation per record
    std::vector<int> pl, values;
    std::vector<double> ml;
    const char* s = e.samplesColumn();
    for (size_t col = 0; col < sampleMap.size() && s && *s; ++col) {
        const char* tab = strchr(s, '\t');
        const size_t colLen = tab ? size_t(tab - s) : strlen(s);
        const char* text = s;
        s = tab ? tab + 1 : nullptr;
        const int c = sampleMap[col];
        if (c < 0) continue;
        MergedSample& m = ms[size_t(c)];
        GenotypeLikelihoods& gl = gls[size_t(c)];
        // Both are reset before the test for an empty column, so a sample given as "." ends with
        // ploidy 0 and no likelihoods instead of values from an earlier record.
        gl.ploidy = 0;
        gl.likelihoods.clear();
        if (colLen == 1 && text[0] == '.') continue;
        const std::string& name = size_t(c) < names.size() ? names[size_t(c)] : std::string();
        const auto fields = splitField(text, colLen, ':');
        // Fewer fields than keys are accepted, as VCF lets trailing fields be left out, but a
        // surplus field has no key to belong to.
        if (fields.size() > keys.size())
            inconsistent("FORMAT column corrupted at %s:%u for sample %s\n", contig, e, name, file);
        auto value = [&](int k, std::string& out) {
            if (k < 0 || size_t(k) >= fields.size()) return false;
            out.assign(text + fields[size_t(k)].first, fields[size_t(k)].second);
            return true;
        };
        // v is shared by list and number, and each read overwrites it, so a field's text holds
        // only until the next one is read.
        std::string v;
        // An integer list of the length the record's alleles give; false
        // when absent or holding "." (missing).
        auto list = [&](int k, const char* key, const char* what, std::vector<int>& out, int64_t length) {
            if (!value(k, v) || v.empty() || v == ".") return false;
            std::string bad;
            const VcfNumber read = parseIntList(v.data(), v.size(), out, &bad, vcfLeastValue<int>(key, INT_MIN));
            // One missing element makes the whole list count as absent, since a partial list could
            // not be indexed by allele or genotype.
            if (read == VcfNumber::Missing) return false;
            if (read != VcfNumber::Ok) invalidListValue(key, contig, e, name, read, bad, file);
            if (int64_t(out.size()) != length) inconsistent(what, contig, e, name, file);
            return true;
        };
        // One integer; "." or no text leaves out as it is.
        auto number = [&](int k, const char* key, int& out) {
            if (!value(k, v) || v.empty()) return;
            int x = 0;
            const VcfNumber read = readVcfInt<int>(v.c_str(), vcfLeastValue<int>(key, INT_MIN), INT_MAX, &x);
            if (read == VcfNumber::Missing) return;
            if (read != VcfNumber::Ok)
                refuseGvcfValue(vcfNumberMessage(read, "FORMAT", key, v, name, contig, int64_t(e.pos) + 1, file));
            out = x;
        };
        // GT
        int p = 0;
        if (!value(gtAt, v)) {
            std::string plText;
            if (value(plAt, plText) && !plText.empty() && plText != ".") {
                p = samplePloidy(nullptr, 0, plText.data(), plText.size(), a);
                if (p < 1) inconsistent("Inconsistent PL length at %s:%u for sample %s\n", contig, e, name, file);
            }
        } else {
            const char sep = parseGT(v.data(), v.size(), gt);
            p = gt.alleles.empty() ? 1 : int(gt.alleles.size());
            // A GT that begins with "." still gives the ploidy, 2 for "./.", but leaves
            // alleleCounts empty, which stands for no call.
            if (!v.empty() && v[0] != '.') {
                m.alleleCounts.assign(size_t(n) + 1, 0);
                for (int x : gt.alleles) {
                    if (x > a || x < 0) inconsistent("Invalid GT at %s:%u for sample %s", contig, e, name, file);
                    ++m.alleleCounts[size_t(mergedAllele(r, x, n))];
                }
                // 1 says that the first haplotype has the higher merged number: "1|0" gives 1 and
                // "0|1" gives 0 if the allele keeps its number. It is judged on merged numbers, as
                // merging can reverse the record's order.
                if (p == 2 && sep == '|')
                    m.phase = mergedAllele(r, gt.alleles[1], n) < mergedAllele(r, gt.alleles[0], n) ? 1 : 0;
            }
        }
        gl.ploidy = p;
        double contribution = 0;
        // PL
        if (p > 0 && list(plAt, "PL", "Inconsistent PL length at %s:%u for sample %s\n", pl, GenotypeIndex::binomial(p + a, p))) {
            int bestStar = -1, bestHom = 0;
            for (int j = 0; j < a; ++j) {
                if (r.alts[size_t(j)].idx != -1) continue;
                GenotypeIndex hom(a + 1, p);
                for (auto& k : hom.counts) k = 0;
                hom.counts[size_t(j + 1)] = p;
                hom.recalc();
                if (bestStar < 0 || pl[size_t(hom.index)] < bestHom) {
                    bestStar = j;
                    bestHom = pl[size_t(hom.index)];
                }
            }
            // P must be changed before mapLikelihoods runs, and AD and SAC below read the same
            // choice.
            if (bestStar >= 0 && n > 0) P[size_t(n)] = bestStar + 1;
            mapLikelihoods(P, pl, p, a, n, gl.likelihoods);
            contribution = pl[0];
        }
        number(gqAt, "GQ", m.gq);
        // A diploid sample without likelihoods gets them from GT and GQ; one
        // with neither a call nor a GQ has no data here and stays no call.
        if (p == 2 && gl.likelihoods.empty() && (!m.alleleCounts.empty() || m.gq >= 0)) {
            // G stands in for the confidence of the call, 30 when no GQ is given. m.gq then gets a
            // negative code instead of a quality: -5 with a GQ and -7 without, or one lower where
            // any-other is the only alt.
            int G = m.gq, code = -5;
            if (G < 0) {
                code = -7;
                G = 30;
            }
            if (a == 1 && isNonRef(r.alts[0].bases, r.alts[0].length)) {
                m.gq = code - 1;
                mapLikelihoods(P, {0, G, 10 * G}, 2, 1, n, gl.likelihoods);
                contribution = 0;
            } else if (!m.alleleCounts.empty()) {
                m.gq = code;
                // c1 and c2 are the two called merged alleles in rising order, because k rises.
                // The comparison with j and i below needs this order, as j never exceeds i.
                int c1 = -1, c2 = -1;
                for (int k = 0; k <= n; ++k)
                    for (int t = 0; t < m.alleleCounts[size_t(k)]; ++t) (c1 < 0 ? c1 : c2) = k;
                if (c2 < 0) c2 = c1;
                for (int i = 0; i <= n; ++i)
                    for (int j = 0; j <= i; ++j) {
                        // With the call 0/1, G = 30 and two merged alts, 0/1 gets 0, genotypes
                        // sharing an allele with it (0/0, 1/1, 0/2, 1/2) get -3, and 2/2 gets -30.
                        const bool called = j == c1 && i == c2;
                        const bool shares = j == c1 || j == c2 || i == c1 || i == c2;
                        const int value10 = called ? 0 : shares ? G : 10 * G;
                        gl.likelihoods.push_back(value10 * -0.1);
                    }
                contribution = 10.0 * G;  // genotype 0 (0/0) unless it is the call
                if (c1 == 0 && c2 == 0) contribution = 0;
                else if (c1 == 0 || c2 == 0) contribution = G;
            }
        }
        // ML
        bool haveMl = p > 0 && value(mlAt, v) && !v.empty() && v != ".";
        if (haveMl) {
            ml.clear();
            for (const auto& piece : splitField(v.data(), v.size(), ',')) {
                double x = 0;
                const VcfNumber read = readVcfDouble(v.data() + piece.first, piece.second, &x);
                if (read == VcfNumber::Missing) {
                    haveMl = false;  // part of the likelihoods missing: none read
                    break;
                }
                if (read != VcfNumber::Ok)
                    refuseGvcfValue(vcfNumberMessage(read, "FORMAT", "ML", v.substr(piece.first, piece.second),
                                                        name, contig, int64_t(e.pos) + 1, file));
                ml.push_back(x);
            }
        }
        if (haveMl) {
            if (int64_t(ml.size()) != GenotypeIndex::binomial(p + a, p))
                inconsistent("Inconsistent ML length at %s:%u for sample %s\n", contig, e, name, file);
            // ML values are used as probabilities, not on a log scale. H collects that of the
            // reference genotype and of each genotype with an alt marked -2, which at this site
            // has no allele of its own.
            double H = ml[0];
            int best = -1;
            GenotypeIndex walk(a + 1, p);
            std::vector<int> bestCounts;
            for (; walk.index >= 0; walk.next()) {
                bool removed = false;
                for (int j = 0; j < a; ++j)
                    if (walk.counts[size_t(j + 1)] && r.alts[size_t(j)].idx <= -2) removed = true;
                if (removed) {
                    if (walk.index != 0) H += ml[size_t(walk.index)];
                    continue;
                }
                // Only genotypes without such an alt compete for the call, and the first of equal
                // values wins.
                if (best < 0 || ml[size_t(walk.index)] > ml[size_t(best)]) {
                    best = walk.index;
                    bestCounts = walk.counts;
                }
            }
            // With ML 0.1, 0.7, 0.2 and the alt kept, H is 0.1 and X is 0.7, so GQ is -10 *
            // log10(0.3), rounded to 5, and the contribution is 10. The floor of 0.0001 limits
            // both to 40 and avoids the logarithm of 0.
            const double X = best == 0 ? H : best >= 0 ? ml[size_t(best)] : H;
            m.gq = int(std::lround(-10 * std::log10(std::max(1 - X, 0.0001))));
            // A call read from GT has precedence; the best ML genotype fills in only when there is
            // none.
            if (m.alleleCounts.empty() && best >= 0) {
                m.alleleCounts.assign(size_t(n) + 1, 0);
                for (int k = 0; k <= a; ++k)
                    m.alleleCounts[size_t(mergedAllele(r, k, n))] += bestCounts[size_t(k)];
            }
            // Any phase taken from GT above is given up once ML has been used.
            m.phase = -1;
            contribution = -10 * std::log10(std::max(H, 0.0001));
        }
        total += contribution;
        // DP, then MIN_DP
        number(dpAt, "DP", m.dp);
        // Read second, so it replaces DP where both are given; when it is absent or missing, the
        // value from DP stands.
        number(minDpAt, "MIN_DP", m.dp);
        if (list(adAt, "AD", "Inconsistent AD length at %s:%u for sample %s\n", values, a + 1)) {
            m.ad.assign(size_t(n) + 1, 0);
            for (int k = 0; k <= n; ++k) m.ad[size_t(k)] = values[size_t(P[size_t(k)])];
        }
        if (list(sacAt, "SAC", "Inconsistent SAC length at %s:%u for sample %s\n", values, 2 * (a + 1))) {
            m.sac.clear();
            for (int k = 0; k <= n; ++k) {
                // SAC holds two numbers per allele, so a merged allele that reads record allele 2
                // takes positions 4 and 5.
                m.sac.push_back(values[size_t(2 * P[size_t(k)])]);
                m.sac.push_back(values[size_t(2 * P[size_t(k)] + 1)]);
            }
        }
        // MIN_DP and ML are not among the keys skipped below, so their text is passed on even
        // though their values were already used. ML keeps the record's genotype order here and is
        // reordered when it is written.
        for (size_t k = 0; k < keys.size() && k < fields.size(); ++k) {
            const std::string& key = keys[k];
            if (key == "GT" || key == "PL" || key == "AD" || key == "DP" || key == "GQ" || key == "SAC") continue;
            // SB's four counts go on to the strand-bias tables: read whole here.
            if (key == "SB" && list(int(k), "SB", "Inconsistent SB length at %s:%u for sample %s\n", values, 4)) {
                value(int(k), v);
                m.extraFormats.emplace_back(key, v);
                continue;
            }
            value(int(k), v);
            // An empty value is missing, as "." is.
            if (!v.empty() && v != ".") m.extraFormats.emplace_back(key, v);
        }
    }
    return total;
}

// Writes each mapped sample's values for the alleles that remain and returns the sum of the
// depths. names and ms are indexed by the numbers in sampleMap without a bounds check, so they
// need an entry for each of them.
int writeSampleFormats(VariantContext& out, const std::vector<std::string>& names, const std::vector<int>& sampleMap, const std::vector<AlleleUnifier::Merged>& merged,
                       const std::vector<int>& P, const std::vector<GenotypeLikelihoods>& gls,
                       std::vector<MergedSample>& ms) {
    const int n = int(merged.size());
    // A merged alt with length 0 is left out of the output but keeps its number, so the loops
    // still run over all n alleles and P needs no change.
    auto kept = [&](int k) { return k == 0 || merged[size_t(k - 1)].length != 0; };
    int sum = 0;
    for (int c : sampleMap) {
        if (c < 0) continue;
        MergedSample& m = ms[size_t(c)];
        const std::string& name = names[size_t(c)];
        if (m.dp >= 0) {
            out.addFormat(name, "DP", m.dp);
            // A sample with a depth but no AD has all of its reads assigned to the reference and 0
            // to every alt.
            if (m.ad.empty()) {
                m.ad.assign(size_t(n) + 1, 0);
                m.ad[0] = m.dp;
            }
            sum += m.dp;
        }
        for (int k = 0; k <= n; ++k) {
            if (!kept(k)) continue;
            if (size_t(k) < m.ad.size()) out.addFormat(name, "AD", m.ad[size_t(k)]);
            if (size_t(2 * k + 1) < m.sac.size()) {
                out.addFormat(name, "SAC", m.sac[size_t(2 * k)]);
                out.addFormat(name, "SAC", m.sac[size_t(2 * k + 1)]);
            }
        }
        for (const auto& x : m.extraFormats) {
            if (x.first != "ML") {
                out.addFormatf(name, x.first, "%s", x.second.c_str());
                continue;
            }
            std::vector<std::string> values;
            for (const auto& piece : splitField(x.second.data(), x.second.size(), ','))
                values.push_back(x.second.substr(piece.first, piece.second));
            // A position beyond the end of the list yields ".", so the number of values written
            // depends on the kept alleles and not on the input's length. The static text is needed
            // because a reference is returned.
            auto value = [&](size_t i) -> const std::string& {
                static const std::string missing(".");
                return i < values.size() ? values[i] : missing;
            };
            const int ploidy = gls[size_t(c)].ploidy;
            // Only ploidies 1 and 2 are reordered; for any other ploidy no ML is written.
            if (ploidy == 2) {
                for (int i = 0; i <= n; ++i)
                    for (int j = 0; j <= i; ++j) {
                        if (!kept(i) || !kept(j)) continue;
                        // The same lookup as in mapLikelihoods, applied to the text so that the
                        // numbers are written as they were read. If the merged pair reads record
                        // alleles 0 and 2, the value at 0 + 2 * 3 / 2 = 3 is taken.
                        const int a = P[size_t(j)], b = P[size_t(i)];
                        const int lo = std::min(a, b), hi = std::max(a, b);
                        out.addFormatf(name, "ML", "%s", value(size_t(lo + hi * (hi + 1) / 2)).c_str());
                    }
            } else if (ploidy == 1) {
                // A haploid genotype is a single allele, so P gives the position directly.
                for (int k = 0; k <= n; ++k)
                    if (kept(k)) out.addFormatf(name, "ML", "%s", value(size_t(P[size_t(k)])).c_str());
            }
        }
    }
    return sum;
}
