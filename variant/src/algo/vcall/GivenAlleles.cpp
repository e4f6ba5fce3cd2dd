/*
 * Turns the records of a given-alleles VCF into entries of a map keyed by position.
 * normalizeGivenRecords filters and trims the records first, and addGivenVariants then splits them
 * into one entry per ALT, optionally shortening each pair through cutSharedIndelTail. The map's
 * alleles only point at their bases, which live in the caller's deque, so that deque must outlive
 * the map.
 */
#include "algo/vcall/GivenAlleles.h"

#include <algorithm>
#include <cstring>

#include "algo/annotator/AnnotationContext.h"
#include "base/StringUtil.h"
#include "readdata/vcf/VariantContext.h"
#include "readdata/vcf/VcfAlts.h"

namespace {

bool symbolicText(const std::string& t) { return t.size() > 2 && t.front() == '<' && t.back() == '>'; }

}  // namespace

void normalizeGivenRecords(const std::vector<const VCFCache::Event*>& events, Locus begin, Locus end,
                           Locus windowEnd, bool includeAll, std::vector<GivenRecord>& out) {
    std::vector<Allele> altAlleles;
    for (const VCFCache::Event* ev : events) {
        // This tests the POS as written in the record; trimming below may move the position to the
        // right, so the end is checked again against windowEnd.
        if (ev->pos < begin || ev->pos >= end) continue;
        if (!includeAll && !ev->passing()) continue;
        GivenRecord rec;
        rec.pos = ev->pos;
        std::string& ref = rec.ref;
        std::vector<std::string>& alts = rec.alts;
        ref = ev->column(VCFCache::Event::REF);
        if (symbolicText(ref)) ref.assign(internSymbolicAllele(ref.data(), ref.size()), 1);
        thread_local VcfAlts list;
        list.read(*ev);
        for (size_t k = 0; k < list.listed(); ++k) {
            const std::string_view a = list.text(k);
            if (list.kind(k) != VcfAlts::kBases || a.empty()) continue;
            if (a.find_first_not_of("ACGTNacgtn") != std::string_view::npos) continue;
            alts.emplace_back(a);
        }
        if (alts.empty()) {
            // With no usable ALT left, the record stands for its first reference base; an empty
            // REF stays empty.
            ref.resize(std::min<size_t>(ref.size(), 1));
            if (rec.pos >= windowEnd) continue;
            out.push_back(std::move(rec));
            continue;
        }
        size_t shortest = ref.size();
        for (const auto& a : alts) shortest = std::min(shortest, a.size());
        size_t suffix = 0;
        // The suffix goes first, so an indel keeps its left anchor: CAGT/CGT becomes CA/C at the
        // same position. The +1 leaves every allele at least one base.
        while (suffix + 1 < shortest) {
            const char b = ref[ref.size() - 1 - suffix];
            bool same = true;
            for (const auto& a : alts) same = same && a[a.size() - 1 - suffix] == b;
            if (!same) break;
            ++suffix;
        }
        size_t prefix = 0;
        // Counts the suffix already taken so that the two cuts cannot overlap. ACG/ATG loses G,
        // then A, and becomes C/T one position further on.
        while (prefix + suffix + 1 < shortest) {
            bool same = true;
            for (const auto& a : alts) same = same && a[prefix] == ref[prefix];
            if (!same) break;
            ++prefix;
        }
        ref = ref.substr(prefix, ref.size() - prefix - suffix);
        for (auto& a : alts) a = a.substr(prefix, a.size() - prefix - suffix);
        rec.pos += Locus(prefix);
        altAlleles.clear();
        for (const auto& a : alts) altAlleles.emplace_back(a.data(), int32_t(a.size()));
        if (alleleVariantType(Allele(ref.data(), int32_t(ref.size())), altAlleles) == 0) continue;
        if (rec.pos + ref.size() > windowEnd) continue;
        out.push_back(std::move(rec));
    }
}

// On success the shorter allele is left with exactly one base: ACG/ACGCG compares the last two
// bases and becomes A/ACG.
bool cutSharedIndelTail(std::string& ref, std::string& alt) {
    if (ref.size() <= 1 || alt.size() <= 1 || ref.size() == alt.size()) return true;
    const size_t n = std::min(ref.size(), alt.size()) - 1;
    if (ref.compare(ref.size() - n, n, alt, alt.size() - n, n) != 0) return false;
    ref.resize(ref.size() - n);
    alt.resize(alt.size() - n);
    return true;
}

// Consumes the records, whose strings are moved into text.
void addGivenVariants(std::vector<GivenRecord>& records, bool cutIndelTails, std::deque<std::string>& text,
                      RegionVarMap& vars) {
    for (GivenRecord& rec : records) {
        auto& entries = vars[rec.pos];
        if (rec.alts.empty()) {
            text.push_back(std::move(rec.ref));
            RegionVariant e;
            e.ref = PHMMAllele(text.back().data(), int32_t(text.back().size()));
            entries.push_back(e);
            continue;
        }
        for (std::string& a : rec.alts) {
            // Each ALT needs its own copy of REF, as the tail cut can shorten it differently for
            // every ALT.
            std::string ref = rec.ref;
            if (cutIndelTails && !cutSharedIndelTail(ref, a)) continue;
            text.push_back(std::move(ref));
            // The pointer is taken only once the string is in the deque, because moving a short
            // string can move its bytes too.
            const PHMMAllele refAllele(text.back().data(), int32_t(text.back().size()));
            text.push_back(std::move(a));
            RegionVariant e;
            e.ref = refAllele;
            e.alt = PHMMAllele(text.back().data(), int32_t(text.back().size()));
            entries.push_back(e);
        }
    }
}
