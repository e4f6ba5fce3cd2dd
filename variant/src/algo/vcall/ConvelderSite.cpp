/*
 * Brings the alleles that many input records carry at one position onto one shared ALT list.
 * InputRecord::set parses a record's REF and ALT; unify then gives the parsed alts their indexes
 * into mergedAlts. addAlleleScores reads those indexes to sum over samples how much better than
 * the reference the merged alts fit, and prune uses the sums to shorten the list and renumber the
 * records. The calls need that order, since idx and mergedAlts describe each other until the next
 * unify.
 */
#include "algo/vcall/ConvelderSite.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "algo/assembler/Cigar.h"
#include "algo/vcall/genotype/GenotypeIndex.h"
#include "base/Exception.h"

namespace {

bool sameText(const char* a, int32_t la, const char* b, int32_t lb) {
    return la == lb && (la == 0 || memcmp(a, b, size_t(la)) == 0);
}

// The element at position j of the record's INFO BNDHAP value, "" without one.
std::string bndHapElement(const VCFCache::Event& e, size_t j) {
    const char* info = e.column(VCFCache::Event::INFO);
    for (const char* p = info; p && *p;) {
        const char* semi = strchr(p, ';');
        const size_t len = semi ? size_t(semi - p) : strlen(p);
        if (len > 7 && !strncmp(p, "BNDHAP=", 7)) {
            const std::string value(p + 7, len - 7);
            size_t from = 0;
            for (size_t k = 0;; ++k) {
                const size_t comma = value.find(',', from);
                // For the value "AC|2M,,GT|2M", j = 0 gives "AC|2M", j = 1 gives an empty string
                // and j = 3 runs out of commas and gives an empty string too.
                if (k == j) return value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
                if (comma == std::string::npos) return std::string();
                from = comma + 1;
            }
        }
        p = semi ? semi + 1 : nullptr;
    }
    return std::string();
}

// A GT/PL-style lookup of one FORMAT key's position; -1 when absent.
int formatPosition(const char* format, const char* key) {
    int k = 0;
    const size_t kl = strlen(key);
    for (const char* p = format; *p;) {
        const char* colon = strchr(p, ':');
        const size_t len = colon ? size_t(colon - p) : strlen(p);
        // The length is compared as well, so a key does not match a longer one that begins with
        // it. In "GT:AD:PL" the key "PL" is at 2.
        if (len == kl && !strncmp(p, key, kl)) return k;
        ++k;
        if (!colon) break;
        p = colon + 1;
    }
    return -1;
}

}  // namespace

// Accepts both the one-byte internal code that set stores for interned symbolic alleles and the
// spelled-out text.
bool isNonRef(const char* b, int32_t n) {
    return (n == 1 && b[0] == Allele::kCodeNonRef) || sameText(b, n, "<NON_REF>", 9);
}

bool isStar(const char* b, int32_t n) { return n == 1 && (b[0] == '*' || b[0] == Allele::kCodeStarDel); }

// A dot at either end marks a breakend, as in ".TTA" or "TTA."; the length test keeps a lone "."
// out.
bool isBreakend(const char* b, int32_t n) { return n >= 2 && (b[0] == '.' || b[n - 1] == '.'); }

// Allele pointers may lead into the event's text, so the event must outlive their use here. For
// the event already held, parsing is skipped and just the indexes of the last unify are cleared.
void InputRecord::set(const VCFCache::Event* e) {
    if (e && e == event) {
        for (InputAllele& a : alts) a.idx = 0;
        return;
    }
    alts.clear();
    event = e;
    if (!e) return;
    using C = VCFCache::Event;
    ref.bases = e->column(C::REF);
    // The column offsets differ by the REF text and one separator: REF at 10 and ALT at 14 give
    // length 3.
    ref.length = e->columns[C::ALT] > e->columns[C::REF] ? int32_t(e->columns[C::ALT] - e->columns[C::REF] - 1) : 0;
    const char* alt = e->column(C::ALT);
    const size_t n = strlen(alt);
    if (n == 1 && alt[0] == '.') return;
    for (const auto& piece : splitField(alt, n, ',')) {
        const char* p = alt + piece.first;
        const size_t len = piece.second;
        InputAllele a;
        if (len == 1 && p[0] == Allele::kCodeStarDel) {
            a.bases = Allele::STAR.bases;
            a.length = Allele::STAR.length;
        } else if (len >= 3 && p[0] == '<' && p[len - 1] == '>' && *internSymbolicAllele(p, len)) {
            a.bases = internSymbolicAllele(p, len);
            // With length 1 the interned form is recognised by its single code byte, as isNonRef
            // and isStar test it. Symbolic text that cannot be interned keeps its full spelling in
            // the branch below.
            a.length = 1;
        } else {
            a.bases = p;
            a.length = int32_t(len);
        }
        alts.push_back(a);
    }
}

// Returns offset and length pairs, so no text is copied. "A,,C" gives (0,1), (2,0) and (3,1); a
// lone "." gives nothing, but an empty text gives one empty piece.
std::vector<std::pair<size_t, size_t>> splitField(const char* text, size_t length, char sep) {
    std::vector<std::pair<size_t, size_t>> out;
    if (length == 1 && text[0] == '.') return out;
    size_t from = 0;
    for (size_t i = 0; i <= length; ++i)
        if (i == length || text[i] == sep) {
            out.emplace_back(from, i - from);
            from = i + 1;
        }
    return out;
}

// Returns the last separator seen, or 0 for a haploid or missing call. "0|1" gives alleles 0 and 1
// and '|'. In "./." each dot is read as 0, so the number of alleles still tells the ploidy.
char parseGT(const char* text, size_t length, std::vector<int>& alleles) {
    alleles.clear();
    if (length == 1 && text[0] == '.') return 0;
    char last = 0;
    size_t from = 0;
    for (size_t i = 0; i <= length; ++i)
        if (i == length || text[i] == '/' || text[i] == '|') {
            alleles.push_back(atoi(std::string(text + from, i - from).c_str()));
            if (i < length) last = text[i];
            from = i + 1;
        }
    return last;
}

// A lone "." succeeds with an empty list, which callers must tell from real values. An empty
// piece, trailing text or a number too large for long fails and leaves the earlier values in
// place.
bool parseIntList(const char* text, size_t length, std::vector<int>& values) {
    values.clear();
    for (const auto& piece : splitField(text, length, ',')) {
        const std::string s(text + piece.first, piece.second);
        char* end = nullptr;
        errno = 0;
        const long v = strtol(s.c_str(), &end, 10);
        if (s.empty() || *end || errno) return false;
        values.push_back(int(v));
    }
    return true;
}

// Merged alleles hold the returned pointer while more texts are added, so extended_ must be a
// container whose elements do not move when it grows. The pointers end with the clear in unify.
const char* AlleleUnifier::keep(std::string text) {
    extended_.push_back(std::move(text));
    return extended_.back().c_str();
}

// Runs while mergedAlts is still empty, so breakends take the first indexes and bndHaps lines up
// with them entry by entry.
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
    // Longest first, so a shorter breakend can be folded into a longer one already on the list.
    // Equal lengths are ordered by descending input order, which leaves no ties and makes the
    // result repeatable.
    std::sort(list.begin(), list.end(), [&](const Candidate& x, const Candidate& y) {
        const int32_t lx = records[x.record].alts[x.alt].length, ly = records[y.record].alts[y.alt].length;
        return lx != ly ? lx > ly : x.order > y.order;
    });
    for (const Candidate& c : list) {
        InputAllele& a = records[c.record].alts[c.alt];
        const std::string hap = bndHapElement(*records[c.record].event, c.alt);
        const size_t bar = hap.find('|');
        const std::string aPart = hap.substr(0, bar);
        int matched = -1;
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
            // For the "TTA." form the shorter text without its dot must begin the longer one:
            // "TT." fits "TTA.". The haplotypes are then compared backwards from their last base.
            if (a.bases[la - 1] == '.' && b.bases[b.length - 1] == '.' &&
                memcmp(a.bases, b.bases, size_t(la - 1)) == 0) {
                size_t run = 0;
                while (run < aPart.size() && run < bPart.size() &&
                       aPart[aPart.size() - 1 - run] == bPart[bPart.size() - 1 - run])
                    ++run;
                // Fitting allele text is not enough: fewer shared haplotype bases than
                // bndHapMinMatch leave the two apart, and the next merged breakend is tried.
                if (int(run) < bndHapMinMatch) continue;
                matched = int(k);
                // The stored haplotype shrinks to the shared part, so a later candidate is
                // compared with what the merged breakends have in common. With 30 bases, a run of
                // 25 and a b of length 6, the last 25 bases stay and clipQuery gets 5 and 34.
                if (run < bPart.size()) {
                    const int lb = int(bPart.size());
                    Cigar cigar(bCigar);
                    cigar.clipQuery(lb - int(run), lb + b.length - 2);
                    bHap = bPart.substr(bPart.size() - run) + "|" + cigar.toString();
                }
            } else if (a.bases[0] == '.' && b.bases[0] == '.' &&
                       memcmp(a.bases + 1, b.bases + (b.length - (la - 1)), size_t(la - 1)) == 0) {
                // The mirror case, ".TTA": the shorter text must end the longer one, and the
                // haplotypes are compared forwards from their first base. A run of 25 with a b of
                // length 6 passes 0 and 29 to clipQuery.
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
            // The record takes over the longer merged text along with its index, which is 1-based
            // because 0 is kept for NON_REF.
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

// Sets idx on the alts of every record with an event: above 0 is a 1-based position in mergedAlts,
// 0 is NON_REF, -1 stands for the spanning deletion and -2 has no counterpart at this site.
SiteAlleles AlleleUnifier::unify(uint32_t pos, std::vector<InputRecord>& records, uint32_t refStart,
                                 const char* refBases, size_t refLength, bool emitAll) {
    SiteAlleles out;
    mergedAlts.clear();
    bndHaps.clear();
    extended_.clear();
    mergeBreakends(pos, records);
    auto startsHere = [&](const InputRecord& r) { return r.event && r.event->pos == pos; };
    int32_t L = 0;
    // L is the longest REF starting here. Records with a shorter REF describe the same change in
    // fewer bases, so their alts are lengthened to this common span before they are compared.
    for (const InputRecord& r : records)
        if (startsHere(r)) L = std::max(L, r.ref.length);
    const InputRecord* refRecord = nullptr;
    for (const InputRecord& r : records) {
        if (!startsHere(r) || r.ref.length != L) continue;
        for (const InputAllele& a : r.alts)
            if (!isStar(a.bases, a.length) && !isNonRef(a.bases, a.length)) {
                // The break leaves just the alt loop, so the last record with a REF of length L
                // and a real alt supplies the REF.
                refRecord = &r;
                break;
            }
    }
    const size_t at = pos >= refStart ? size_t(pos - refStart) : refLength;
    if (refRecord) {
        out.ref = refRecord->ref;
    } else {
        assert(at < refLength && "the site lies in the reference window");
        out.ref = Allele(refBases + at, 1);
    }
    // Bases that extend a shorter REF up to L.
    auto extension = [&](int32_t from) -> std::string {
        if (from >= L) return std::string();
        if (refRecord) return std::string(out.ref.bases + from, size_t(L - from));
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
                // This record began at another position. An alt shorter than its REF is a deletion
                // reaching over the site and becomes the star; anything else has no meaning here.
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
                // Next to a REF of "ACG", a record with REF "A" and ALT "T" gets "CG" appended, so
                // its alt becomes "TCG" and can equal another record's "TCG".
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
                    out.substitution = out.substitution || length == L;
                }
                a.idx = found + 1;
            }
        }
    }
    // The star goes last whatever record brought it. prune and addAlleleScores rely on this when
    // they take the last merged alt as the target of idx -1.
    if (star) {
        mergedAlts.push_back({Allele::STAR.bases, Allele::STAR.length});
        out.substitution = out.substitution || L == 1;
    }
    // No record has an allele to call. Unless the caller wants such sites too, the site is
    // dropped; otherwise NON_REF becomes the sole alt, while the records' own NON_REF alleles keep
    // idx 0.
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

// Scores are indexed like idx, with entry 0 unused, and lower is better. With scores -30, 0, -10,
// -10 and maxAlts 2, T is -10: alt 1 lies below it and alt 3 takes the one place left for ties, so
// they become 1 and 2 and the others -2.
void AlleleUnifier::prune(std::vector<InputRecord>& records, const std::vector<int>& scores, int maxAlts) {
    const int n = int(mergedAlts.size());
    if (maxAlts <= 0 || maxAlts >= n) return;
    std::vector<int> sorted(scores.begin() + 1, scores.begin() + 1 + n);
    std::nth_element(sorted.begin(), sorted.begin() + (maxAlts - 1), sorted.end());
    const int T = sorted[size_t(maxAlts - 1)];
    int below = 0;
    for (int k = 1; k <= n; ++k) below += scores[size_t(k)] < T;
    int equalLeft = maxAlts - below;
    std::vector<int> renumber(size_t(n) + 1, -2);
    int next = 0;
    for (int k = 1; k <= n; ++k) {
        const int s = scores[size_t(k)];
        // equalLeft is spent on ties alone, because the test before it short-circuits; among equal
        // scores the lower index stays.
        const bool stays = s < T || (s == T && equalLeft-- > 0);
        if (stays) renumber[size_t(k)] = ++next;
    }
    // Must be read before mergedAlts is replaced. When the star itself is pruned, alts marked -1
    // would otherwise point at whichever alt came last.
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
        // bndHaps covers just the leading breakends and may be shorter than mergedAlts. Keeping
        // the order preserves both that pairing and the star's last place.
        if (size_t(k - 1) < bndHaps.size()) keptHaps.push_back(bndHaps[size_t(k - 1)]);
    }
    mergedAlts.swap(kept);
    bndHaps.swap(keptHaps);
}

// For each mapped sample the best genotype with a counted alt is compared with the reference
// genotype, and the PL difference is added to the scores of its alts. A null event, no sample
// columns or no GT key adds nothing.
void AlleleUnifier::addAlleleScores(const InputRecord& record, const char* contig, const std::vector<int>& sampleMap,
                                    const std::vector<std::string>& sampleNames, std::vector<int>& scores) const {
    if (!record.event) return;
    using C = VCFCache::Event;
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
    // m is the first merged alt this record does not list; its NON_REF likelihood stands in for
    // that one. With three merged alts and 1 and 3 carried, m is 2. A value of 0 means nothing is
    // left for NON_REF to represent.
    int m = 0;
    for (int k = 1; k <= n && m == 0; ++k)
        if (!carried[size_t(k)]) m = k;
    if (e.columnCount <= C::SAMPLES) return;
    const char* format = e.column(C::FORMAT);
    const int gtAt = formatPosition(format, "GT"), plAt = formatPosition(format, "PL");
    if (gtAt < 0) return;
    const char* s = e.column(C::SAMPLES);
    std::vector<int> gt, pl;
    for (size_t col = 0; col < sampleMap.size() && s && *s; ++col) {
        const char* tab = strchr(s, '\t');
        const size_t colLen = tab ? size_t(tab - s) : strlen(s);
        const int cohort = sampleMap[col];
        const char* next = tab ? tab + 1 : nullptr;
        if (cohort < 0) {
            s = next;
            continue;
        }
        const auto fields = splitField(s, colLen, ':');
        auto field = [&](int k) -> std::pair<const char*, size_t> {
            if (k < 0 || size_t(k) >= fields.size()) return {nullptr, 0};
            return {s + fields[size_t(k)].first, fields[size_t(k)].second};
        };
        const auto g = field(gtAt);
        const auto p = field(plAt);
        // The field lambda reads s by reference, so both lookups must come before s moves to the
        // next column.
        s = next;
        if (!g.first || !p.first) continue;
        parseGT(g.first, g.second, gt);
        // The ploidy comes from the GT itself, and a lone "." counts as haploid.
        const int ploidy = gt.empty() ? 1 : int(gt.size());
        if (!parseIntList(p.first, p.second, pl) || pl.empty()) continue;
        const std::string& name = size_t(cohort) < sampleNames.size() ? sampleNames[size_t(cohort)] : std::string();
        // The PL values are indexed by genotype below, so their number must fit first: a diploid
        // sample with two alts needs C(4, 2) = 6.
        if (int64_t(pl.size()) != GenotypeIndex::binomial(ploidy + a, ploidy)) {
            char msg[512];
            snprintf(msg, sizeof msg, "Inconsistent PL length at %s:%u for sample %s\n", contig, e.pos + 1,
                     name.c_str());
            throw RuntimeError(msg);
        }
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
        // Tells whether alt j can earn a score: a merged alt, NON_REF while it stands for m, or
        // the one chosen star. Alts marked -2 and the other stars do not.
        auto counted = [&](int j) {
            const int idx = record.alts[size_t(j)].idx;
            return idx > 0 || (idx == 0 && m > 0) || (idx == -1 && j == chosenStar);
        };
        // Starting from the reference PL means a genotype must be strictly better than it to be
        // picked.
        int bestIndex = -1, bestPl = pl[0];
        GenotypeIndex walk(a + 1, ploidy);
        for (; walk.index >= 0; walk.next()) {
            bool competes = false, skipped = false;
            for (int j = 0; j < a; ++j) {
                if (!walk.counts[size_t(j + 1)]) continue;
                // With no unlisted alt left, a genotype containing NON_REF describes nothing on
                // the merged list, so it is passed over even if it also holds a counted alt.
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
        for (int j = 0; j < a; ++j) {
            if (!again.counts[size_t(j + 1)] || !counted(j)) continue;
            const int idx = record.alts[size_t(j)].idx;
            const int target = idx > 0 ? idx : idx == 0 ? m : n;
            // For PL 40,0,60 the heterozygote wins and its alt gets 0 - 40 = -40. The amount is
            // added once per alt whatever its copy number, and in full to both alts of a mixed
            // genotype.
            scores[size_t(target)] += bestPl - pl[0];
        }
    }
}
