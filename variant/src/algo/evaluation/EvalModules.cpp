// The eight evaluation modules. Each keeps its counts in a Counters object
// per stratum, created on the first count, summed field by field on merge.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "algo/evaluation/VariantEvaluator.h"
#include "base/Exception.h"

namespace {

typedef VariantEvaluator::Evaluation Evaluation;
typedef VariantEvaluator::Evaluator::Column Column;

// One address per counters type.
template <class C>
struct CountersTag {
    // Only the address is used: each instantiation has its own static member, so
    // &CountersTag<C>::id identifies C.
    static const char id;
};
template <class C>
const char CountersTag<C>::id = 0;

// Downcasts a cell after comparing its tag with the one for C. A null cell, or counters made by
// another module, throw RuntimeError instead of being read through the wrong layout.
template <class C>
C& as(Evaluation* e) {
    if (!e || e->tag != &CountersTag<C>::id) throw RuntimeError("VariantEvaluator: counters of another module");
    return *static_cast<C*>(e);
}

// The same check for the const cells that print receives.
template <class C>
const C& as(const Evaluation* e) {
    if (!e || e->tag != &CountersTag<C>::id) throw RuntimeError("VariantEvaluator: counters of another module");
    return *static_cast<const C*>(e);
}

// Makes the counters on first use, so a stratum that never gets here keeps a null cell and the
// report writes no rows for it. Where update calls this relative to its early returns therefore
// decides whether an all-zero row can appear.
template <class C>
C& created(std::unique_ptr<Evaluation>& cell) {
    if (!cell) cell = std::make_unique<C>();
    return as<C>(cell.get());
}

// Raises denominators below 1 to 1, so an empty count cannot divide by zero: ratio(5, 0) is 5 and
// ratio(0, 0) is 0. The denominators are whole counts, so a nonzero one is used unchanged.
double ratio(double x, double y) { return x / std::max(y, 1.0); }

// Counters of N fixed fields of type T; Self is the concrete type.
template <class Self, class T, size_t N>
struct FieldCounters : Evaluation {
    // The tag must be that of the concrete type, because as<C> is called with the derived struct;
    // this is why Self is a template parameter.
    FieldCounters() : Evaluation(&CountersTag<Self>::id) {}
    // Starts at zero and is indexed by the enum of the derived struct, so N has to cover the
    // highest enumerator.
    T v[N] = {};
};

// A module whose counters are one FieldCounters type.
template <class C>
class FieldModule : public VariantEvaluator::Evaluator {
public:
    // Adds from into into and leaves from unchanged. Both cells must exist, since as<C> throws on
    // null; a stratum counted on one side only has to be handled by the caller.
    void merge(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) const override {
        C& a = as<C>(into.get());
        const C& b = as<C>(from.get());
        // The bound comes from the array type, so a counter added to a derived struct is merged
        // without a change here.
        for (size_t i = 0; i < sizeof(a.v) / sizeof(a.v[0]); ++i) a.v[i] += b.v[i];
    }
};

// The %lu conversions need exactly unsigned long in a variadic call, and uint64_t is a different
// type on some platforms.
unsigned long ul(uint64_t v) { return static_cast<unsigned long>(v); }

// ------------------------------------------------------------ CompOverlap

struct CompOverlapCounters : FieldCounters<CompOverlapCounters, uint64_t, 3> {
    // Each field counts a subset of the one before it, which keeps e - a in print from wrapping
    // below zero.
    enum { EVAL, AT_COMP, CONCORDANT };
};

// Counts eval records, those that meet an unfiltered comp record, and those that also agree with
// it in alleles.
class CompOverlap : public FieldModule<CompOverlapCounters> {
public:
    const char* name() const override { return "CompOverlap"; }
    const char* description() const override { return "The overlap between eval and comp sites"; }
    // The order must match the fprintf in print. The format strings here only go into the table
    // header; print formats the values with its own.
    const std::vector<Column>& columns() const override {
        static const std::vector<Column> cols = {
            {"nEvalVariants", "%d", nullptr},   {"novelSites", "%d", nullptr},  {"nVariantsAtComp", "%d", nullptr},
            {"compRate", "%.2f", nullptr},      {"nConcordant", "%d", nullptr}, {"concordantRate", "%.2f", nullptr},
        };
        return cols;
    }
    void update(std::unique_ptr<Evaluation>& cell, PairView& pair) const override {
        if (!pair.hasEval()) return;
        typedef CompOverlapCounters C;
        C& c = created<C>(cell);
        ++c.v[C::EVAL];
        // A filtered comp record is treated like none at all, so the eval site ends up among the
        // novel ones.
        if (pair.hasComp() && !isFiltered(pair.pair.comp.event)) {
            ++c.v[C::AT_COMP];
            if (pair.allelesMatch()) ++c.v[C::CONCORDANT];
        }
    }
    void print(FILE* out, const Evaluation* cell, int) const override {
        typedef CompOverlapCounters C;
        const C& c = as<C>(cell);
        // With 10 eval records, 4 at a comp site and 3 concordant, the row reads 6 novel sites,
        // compRate 40.00 and concordantRate 75.00, the last being 3 of the 4 and not of the 10.
        const uint64_t e = c.v[C::EVAL], a = c.v[C::AT_COMP], k = c.v[C::CONCORDANT];
        fprintf(out, "\t%lu\t%lu\t%lu\t%.2f\t%lu\t%.2f", ul(e), ul(e - a), ul(a), 100.0 * ratio(double(a), double(e)),
                ul(k), 100.0 * ratio(double(k), double(a)));
    }
};

// ---------------------------------------------------------- CountVariants

struct CountVariantsCounters : FieldCounters<CountVariantsCounters, uint64_t, 16> {
    enum {
        CALLED, REF, VARIANT, SNP, MNP, INS, DEL, SYMBOLIC, MIXED, COMPLEX,
        NOCALL, HET, HOMREF, HOMVAR, SINGLETON, HOMDERIVED
    };
};

// Sorts eval records by type and sample genotypes by class. The rates divide by the number of
// processed loci, a single total that is the same for each stratum.
class CountVariants : public FieldModule<CountVariantsCounters> {
public:
    // Keeps the pointer and not the value, so print sees the count as it stands when the report is
    // written.
    explicit CountVariants(const uint64_t* loci) : loci_(loci) {}
    const char* name() const override { return "CountVariants"; }
    const char* description() const override { return "Counts different classes of variants in the sample"; }
    const std::vector<Column>& columns() const override {
        static const std::vector<Column> cols = {
            {"nProcessedLoci", "%d", nullptr},      {"nCalledLoci", "%d", nullptr},
            {"nRefLoci", "%d", nullptr},            {"nVariantLoci", "%d", nullptr},
            {"variantRate", "%.8f", nullptr},       {"variantRatePerBp", "%.8f", nullptr},
            {"nSNPs", "%d", nullptr},               {"nMNPs", "%d", nullptr},
            {"nInsertions", "%d", nullptr},         {"nDeletions", "%d", nullptr},
            {"nComplex", "%d", nullptr},            {"nSymbolic", "%d", nullptr},
            {"nMixed", "%d", nullptr},              {"nNoCalls", "%d", nullptr},
            {"nHets", "%d", nullptr},               {"nHomRef", "%d", nullptr},
            {"nHomVar", "%d", nullptr},             {"nSingletons", "%d", nullptr},
            {"nHomDerived", "%d", nullptr},         {"heterozygosity", "%.2e", nullptr},
            {"heterozygosityPerBp", "%.2f", nullptr}, {"hetHomRatio", "%.2f", nullptr},
            {"indelRate", "%.2e", nullptr},         {"indelRatePerBp", "%.2f", nullptr},
            {"insertionDeletionRatio", "%.2f", nullptr},
        };
        return cols;
    }
    void update(std::unique_ptr<Evaluation>& cell, PairView& pair) const override {
        if (!pair.hasEval()) return;
        typedef CountVariantsCounters C;
        C& c = created<C>(cell);
        // Number of alternate allele copies over all samples: a het adds 1, a hom-var 2. A total
        // of 1 therefore means one het sample and no other carrier.
        int alleles = 0;
        for (int8_t g : pair.evalGenotypes()) {
            if (g == GT_NOCALL) ++c.v[C::NOCALL];
            if (g == GT_HOMREF) ++c.v[C::HOMREF];
            if (g == GT_HOMVAR) ++c.v[C::HOMVAR], alleles += 2;
            if (g == GT_HET) ++c.v[C::HET], alleles += 1;
        }
        ++c.v[C::CALLED];
        const TrackVariant& t = pair.pair.eval;
        // The mask is compared as a whole, so a value equal to none of the named types lands in
        // default and counts as mixed.
        switch (t.typeMask) {
            case 0:
                ++c.v[C::REF];
                break;
            case TrackVariant::SNP:
            case TrackVariant::MNP:
                ++c.v[C::VARIANT];
                ++c.v[t.typeMask == TrackVariant::SNP ? C::SNP : C::MNP];
                // Singletons are counted for SNPs and MNPs only; an indel with a single carrier
                // does not add to this field.
                if (alleles == 1) ++c.v[C::SINGLETON];
                break;
            case TrackVariant::INDEL:
                ++c.v[C::VARIANT];
                // A simple indel has one alternate allele, shares its first base with the
                // reference, and one side is just that base. A to ATG is an insertion, ATG to A a
                // deletion, and ATG to AC is complex because neither side has length 1. The length
                // tests come first so that ref[0] and alt[0] are not read from empty alleles.
                if (t.refLength > 0 && t.altLength > 0 && t.ref[0] == t.alt[0] && t.altCount == 1 &&
                    (t.refLength == 1 || t.altLength == 1))
                    ++c.v[t.refLength == 1 ? C::INS : C::DEL];
                else
                    ++c.v[C::COMPLEX];
                break;
            case TrackVariant::SYMBOLIC:
                // Symbolic records add to neither REF nor VARIANT, so nRefLoci plus nVariantLoci
                // can be less than nCalledLoci.
                ++c.v[C::SYMBOLIC];
                break;
            default:
                ++c.v[C::VARIANT];
                ++c.v[C::MIXED];
        }
    }
    void print(FILE* out, const Evaluation* cell, int) const override {
        typedef CountVariantsCounters C;
        const C& c = as<C>(cell);
        const uint64_t* v = c.v;
        const double p = double(*loci_);
        // Complex records are part of the indel rates, although insertionDeletionRatio leaves them
        // out.
        const double indels = double(v[C::COMPLEX] + v[C::INS] + v[C::DEL]);
        // The PerBp columns are inverses of the rates, that is loci per event. With 1000 loci and
        // 4 variants, variantRate is 0.004 and variantRatePerBp 250; with no variants the latter
        // prints the locus count, 1000, because ratio divides by 1.
        fprintf(out, "\t%lu\t%lu\t%lu\t%lu\t%.8f\t%.8f", ul(*loci_), ul(v[C::CALLED]), ul(v[C::REF]),
                ul(v[C::VARIANT]), ratio(double(v[C::VARIANT]), p), ratio(p, double(v[C::VARIANT])));
        // This is the column order, which differs from the enum: COMPLEX comes before SYMBOLIC and
        // MIXED here.
        for (int k : {C::SNP, C::MNP, C::INS, C::DEL, C::COMPLEX, C::SYMBOLIC, C::MIXED, C::NOCALL, C::HET, C::HOMREF,
                      C::HOMVAR, C::SINGLETON, C::HOMDERIVED})
            fprintf(out, "\t%lu", ul(v[k]));
        fprintf(out, "\t%.2e\t%.2f\t%.2f\t%.2e\t%.2f\t%.2f", ratio(double(v[C::HET]), p), ratio(p, double(v[C::HET])),
                ratio(double(v[C::HET]), double(v[C::HOMVAR])), ratio(indels, p), ratio(p, indels),
                ratio(double(v[C::INS]), double(v[C::DEL])));
    }

private:
    // Not owned; the counter must outlive the module, because print reads it.
    const uint64_t* loci_;
};

// --------------------------------------------------- TiTvVariantEvaluator

struct TiTvCounters : FieldCounters<TiTvCounters, uint64_t, 6> {
    enum { TI, TV, TI_COMP, TV_COMP, TI_DERIVED, TV_DERIVED };
};

// Classifies eval and comp records independently of each other. Only SNPs with one alternate
// allele take part, since several alternates could belong to different classes.
class TiTvVariantEvaluator : public FieldModule<TiTvCounters> {
public:
    const char* name() const override { return "TiTvVariantEvaluator"; }
    const char* description() const override { return "Ti/Tv Variant Evaluator"; }
    const std::vector<Column>& columns() const override {
        static const std::vector<Column> cols = {
            {"nTi", "%d", nullptr},        {"nTv", "%d", nullptr},
            {"tiTvRatio", "%.2f", nullptr}, {"nTiInComp", "%d", nullptr},
            {"nTvInComp", "%d", nullptr},   {"TiTvRatioStandard", "%.2f", nullptr},
            {"nTiDerived", "%d", nullptr},  {"nTvDerived", "%d", nullptr},
            {"tiTvDerivedRatio", "%.2f", nullptr},
        };
        return cols;
    }
    // There is no early return for a missing eval record: a comp record alone can create the cell,
    // and one pair can raise a counter on each side.
    void update(std::unique_ptr<Evaluation>& cell, PairView& pair) const override {
        typedef TiTvCounters C;
        const TrackVariant& e = pair.pair.eval;
        // The cell is created only when a matching SNP turns up, so a stratum without one gets no
        // row.
        if (e.event && e.typeMask == TrackVariant::SNP && e.altCount == 1)
            ++created<C>(cell).v[isTransition(e.ref[0], e.alt[0]) ? C::TI : C::TV];
        const TrackVariant& k = pair.pair.comp;
        if (k.event && k.typeMask == TrackVariant::SNP && k.altCount == 1)
            ++created<C>(cell).v[isTransition(k.ref[0], k.alt[0]) ? C::TI_COMP : C::TV_COMP];
    }
    void print(FILE* out, const Evaluation* cell, int) const override {
        typedef TiTvCounters C;
        const uint64_t* v = as<C>(cell).v;
        // With 20 transitions and 10 transversions the ratio is 2.00; with no transversions it
        // prints the transition count itself.
        fprintf(out, "\t%lu\t%lu\t%.2f\t%lu\t%lu\t%.2f\t%lu\t%lu\t%.2f", ul(v[C::TI]), ul(v[C::TV]),
                ratio(double(v[C::TI]), double(v[C::TV])), ul(v[C::TI_COMP]), ul(v[C::TV_COMP]),
                ratio(double(v[C::TI_COMP]), double(v[C::TV_COMP])), ul(v[C::TI_DERIVED]), ul(v[C::TV_DERIVED]),
                ratio(double(v[C::TI_DERIVED]), double(v[C::TV_DERIVED])));
    }
};

// ------------------------------------------------------- ValidationReport

// [comp status * 4 + eval status]
struct ValidationCounters : FieldCounters<ValidationCounters, int32_t, 16> {};

// 0 no alternate allele, 1 filtered, 2 monomorphic, 3 polymorphic.
int validationStatus(const TrackVariant& t, const std::vector<int8_t>* genotypes) {
    // The order of the first three tests matters: genotypes is dereferenced only after them, and
    // update passes null exactly when one of them is going to return.
    if (!t.event || t.typeMask == 0) return 0;
    if (isFiltered(t.event)) return 1;
    // An empty sample column means there are no genotypes that could show the site to be
    // monomorphic, so the record counts as polymorphic.
    if (!*t.event->samplesColumn()) return 3;
    // With samples present, one het or hom-var genotype is enough for polymorphic; no-calls and
    // hom-refs add nothing.
    int alleles = 0;
    for (int8_t g : *genotypes) alleles += g == GT_HOMVAR ? 2 : g == GT_HET ? 1 : 0;
    return alleles == 0 ? 2 : 3;
}

// Keeps a 4 by 4 table of comp status against eval status, with comp taken as the truth. print
// derives the reported rates from that table.
class ValidationReport : public FieldModule<ValidationCounters> {
public:
    const char* name() const override { return "ValidationReport"; }
    const char* description() const override {
        return "Assess site accuracy and sensitivity of callset against follow-up validation assay";
    }
    const std::vector<Column>& columns() const override {
        static const std::vector<Column> cols = {
            {"nComp", "%d", nullptr},
            {"TP", "%d", nullptr},
            {"FP", "%d", nullptr},
            {"FN", "%d", nullptr},
            {"TN", "%d", nullptr},
            {"sensitivity", "%.2f", nullptr},
            {"specificity", "%.2f", nullptr},
            {"PPV", "%.2f", nullptr},
            {"FDR", "%.2f", nullptr},
            {"CompMonoEvalNoCall", "%d", nullptr},
            {"CompMonoEvalFiltered", "%d", nullptr},
            {"CompMonoEvalMono", "%d", nullptr},
            {"CompMonoEvalPoly", "%d", nullptr},
            {"CompPolyEvalNoCall", "%d", nullptr},
            {"CompPolyEvalFiltered", "%d", nullptr},
            {"CompPolyEvalMono", "%d", nullptr},
            {"CompPolyEvalPoly", "%d", nullptr},
            {"CompFiltered", "%d", nullptr},
            {"nDifferentAlleleSites", "%d", nullptr},
        };
        return cols;
    }
    void update(std::unique_ptr<Evaluation>& cell, PairView& pair) const override {
        // The comp side defines which sites are assessed. An eval record without a comp record is
        // left out, while a comp record without an eval record is counted with eval status 0.
        if (!pair.hasComp()) return;
        const TrackVariant& k = pair.pair.comp;
        const TrackVariant& e = pair.pair.eval;
        // Genotypes are requested only where validationStatus will read them, so these conditions
        // must stay in step with its first three tests.
        const bool compGt = k.event && k.typeMask && !isFiltered(k.event) && *k.event->samplesColumn();
        const bool evalGt = e.event && e.typeMask && !isFiltered(e.event) && *e.event->samplesColumn();
        const int c = validationStatus(k, compGt ? &pair.compGenotypes() : nullptr);
        const int s = validationStatus(e, evalGt ? &pair.evalGenotypes() : nullptr);
        // For example, a polymorphic comp (3) with a filtered eval (1) raises index 3 * 4 + 1 =
        // 13, which print adds to the false negatives.
        ++created<ValidationCounters>(cell).v[c * 4 + s];
    }
    void print(FILE* out, const Evaluation* cell, int) const override {
        const int32_t* v = as<ValidationCounters>(cell).v;
        auto m = [v](int c, int e) { return v[c * 4 + e]; };
        int32_t n = 0;
        for (int i = 0; i < 16; ++i) n += v[i];
        // Eval statuses 0, 1 and 2 all count as "not found", so a filtered call at a polymorphic
        // comp site is a false negative and one at a monomorphic site a true negative. Comp
        // statuses 0 and 1 enter none of the four figures, so these can sum to less than n.
        const int32_t tp = m(3, 3), fp = m(2, 3), fn = m(3, 0) + m(3, 1) + m(3, 2), tn = m(2, 0) + m(2, 1) + m(2, 2);
        const int32_t compFiltered = m(1, 0) + m(1, 1) + m(1, 2) + m(1, 3);
        // An empty denominator gives 100, so sensitivity prints 100.00 when there is no
        // polymorphic comp site. With tp 8, fp 2, fn 8 and tn 6 the row shows sensitivity 50.00,
        // specificity 75.00, PPV 80.00 and FDR 20.00.
        auto pct = [](int32_t a, int32_t b) { return b <= 0 ? 100.0 : 100.0 * (double(a) / double(b)); };
        fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.2f", n, tp, fp, fn, tn, pct(tp, tp + fn),
                pct(tn, tn + fp), pct(tp, tp + fp), tp + fp <= 0 ? 0.0 : 100.0 - pct(tp, tp + fp));
        // Writes the monomorphic comp row and then the polymorphic one, each in the order of eval
        // status 0 to 3, to match the CompMono and CompPoly columns.
        for (int c = 2; c <= 3; ++c)
            for (int e = 0; e < 4; ++e) fprintf(out, "\t%d", m(c, e));
        fprintf(out, "\t%d\t%d", compFiltered, 0);
    }
};

// --------------------------------------------------- IndelLengthHistogram

struct HistogramCounters : FieldCounters<HistogramCounters, int32_t, 21> {
    // Sits right after the twenty length slots and holds their sum, the denominator of Freq.
    enum { TOTAL = 20 };
    // Lengths -10..-1 at 0..9, 1..10 at 10..19.
    static int slot(int d) { return d < 0 ? d + 10 : d + 9; }
};

// Distribution of simple indel lengths from -10 to 10. Unlike the other modules it turns one cell
// into several report rows, one for each length.
class IndelLengthHistogram : public FieldModule<HistogramCounters> {
public:
    const char* name() const override { return "IndelLengthHistogram"; }
    const char* description() const override { return "Indel length histogram"; }
    const std::vector<Column>& columns() const override {
        static const std::vector<Column> cols = {{"Length", "%d", nullptr}, {"Freq", "%.2f", nullptr}};
        return cols;
    }
    // The report calls print with rows 0 to 19 for each cell and also uses this number for the row
    // count in the table header. It must equal the number of length slots.
    int rowsPerStratum() const override { return 20; }
    void update(std::unique_ptr<Evaluation>& cell, PairView& pair) const override {
        if (!pair.hasEval()) return;
        const TrackVariant& t = pair.pair.eval;
        // Accepts the same simple form that CountVariants calls an insertion or deletion, and also
        // rejects equal lengths, which have no slot. As there, the length tests must precede the
        // reads of ref[0] and alt[0].
        if (t.typeMask != TrackVariant::INDEL || t.refLength < 1 || t.altLength < 1 || t.ref[0] != t.alt[0] ||
            t.altCount != 1 || (t.refLength != 1 && t.altLength != 1) || t.refLength == t.altLength)
            return;
        const int d = t.altLength - t.refLength;
        // Longer indels are dropped and not gathered in the end slots. They stay out of TOTAL too,
        // so the twenty frequencies sum to 1 apart from rounding.
        if (d < -10 || d > 10) return;
        HistogramCounters& c = created<HistogramCounters>(cell);
        // d is nonzero and within -10..10 at this point. A 3-base deletion goes to slot 7 and a
        // 3-base insertion to slot 12; a 0 would have been taken for -1, as both give slot 9.
        ++c.v[HistogramCounters::slot(d)];
        ++c.v[HistogramCounters::TOTAL];
    }
    void print(FILE* out, const Evaluation* cell, int row) const override {
        const HistogramCounters& c = as<HistogramCounters>(cell);
        // Inverse of slot: rows 0 and 9 are lengths -10 and -1, rows 10 and 19 are 1 and 10, and
        // no row stands for 0.
        const int length = row < 10 ? row - 10 : row - 9;
        fprintf(out, "\t%d\t%.2f", length, ratio(double(c.v[row]), double(c.v[HistogramCounters::TOTAL])));
    }
};

// ----------------------------------------------------------- IndelSummary

struct IndelSummaryCounters : FieldCounters<IndelSummaryCounters, int32_t, 24> {
    // INS1 to INS3 and DEL1 to DEL3 must stay consecutive and ascending, because classify computes
    // their index from the length.
    enum {
        SNPS, SINGLETON_SNPS, INDELS, SINGLETON_INDELS, GOLD, INDEL_SITES, MULTI_SITES, NOVEL, INS, DEL,
        LARGE_DEL, LARGE_INS, FRAMESHIFT, INFRAME, SNP_HET, SNP_HOMVAR, INDEL_HET, INDEL_HOMVAR,
        INS1, INS2, INS3, DEL1, DEL2, DEL3
    };
};

// Mixes two units: SNPS, INDELS and NOVEL grow by the number of alternate alleles, while
// INDEL_SITES and MULTI_SITES count records. A new ratio in print should take both of its terms
// from the same unit.
class IndelSummary : public FieldModule<IndelSummaryCounters> {
public:
    const char* name() const override { return "IndelSummary"; }
    const char* description() const override { return "Evaluation summary for indels"; }
    const std::vector<Column>& columns() const override {
        static const std::vector<Column> cols = {
            {"n_SNPs", "%d", nullptr},
            {"n_singleton_SNPs", "%d", nullptr},
            {"n_indels", "%d", nullptr},
            {"n_singleton_indels", "%d", nullptr},
            {"n_indels_matching_gold_standard", "%d", nullptr},
            {"gold_standard_matching_rate", "%s", nullptr},
            {"n_multiallelic_indel_sites", "%s", nullptr},
            {"percent_of_sites_with_more_than_2_alleles", "%s", nullptr},
            {"SNP_to_indel_ratio", "%s", nullptr},
            {"SNP_to_indel_ratio_for_singletons", "%s", nullptr},
            {"n_novel_indels", "%d", nullptr},
            {"indel_novelty_rate", "%s", nullptr},
            {"n_insertions", "%s", nullptr},
            {"n_deletions", "%s", nullptr},
            {"insertion_to_deletion_ratio", "%s", nullptr},
            {"n_large_deletions", "%s", nullptr},
            {"n_large_insertions", "%s", nullptr},
            {"insertion_to_deletion_ratio_for_large_indels", "%s", nullptr},
            {"n_coding_indels_frameshifting", "%s", nullptr},
            {"n_coding_indels_in_frame", "%s", nullptr},
            {"frameshift_rate_for_coding_indels", "%s", nullptr},
            {"SNP_het_to_hom_ratio", "%s", nullptr},
            {"indel_het_to_hom_ratio", "%s", nullptr},
            {"ratio_of_1_and_2_to_3_bp_insertions", "%s", nullptr},
            {"ratio_of_1_and_2_to_3_bp_deletions", "%s", nullptr},
        };
        return cols;
    }
    // d is the alternate length minus the reference length. +2 raises INS and INS2, -3 raises DEL
    // and DEL1 + 3 - 1 = DEL3, and -12 raises DEL and LARGE_DEL. Sizes 4 to 10 count only in the
    // INS or DEL total, and 0 counts nowhere.
    static void classify(IndelSummaryCounters& c, int d) {
        typedef IndelSummaryCounters C;
        if (d > 0) {
            ++c.v[C::INS];
            if (d > 10) ++c.v[C::LARGE_INS];
            else if (d <= 3) ++c.v[C::INS1 + d - 1];
        } else if (d < 0) {
            ++c.v[C::DEL];
            if (d < -10) ++c.v[C::LARGE_DEL];
            else if (d >= -3) ++c.v[C::DEL1 - d - 1];
        }
    }
    void update(std::unique_ptr<Evaluation>& cell, PairView& pair) const override {
        if (!pair.hasEval()) return;
        typedef IndelSummaryCounters C;
        // Created before the type test, so an eval record of another type still gives the stratum
        // a row, even if it is all zeros.
        C& c = created<C>(cell);
        const TrackVariant& t = pair.pair.eval;
        if (t.typeMask != TrackVariant::SNP && t.typeMask != TrackVariant::INDEL) return;
        int het = 0, homvar = 0;
        for (int8_t g : pair.evalGenotypes()) {
            het += g == GT_HET;
            homvar += g == GT_HOMVAR;
        }
        // Exactly one het sample and no hom-var one, the same condition as a single alternate
        // copy.
        const bool singleton = homvar == 0 && het == 1;
        if (t.typeMask == TrackVariant::SNP) {
            // The het and hom-var fields add up sample genotypes, not sites: a SNP with 3 het
            // samples adds 3.
            c.v[C::SNP_HET] += het;
            c.v[C::SNP_HOMVAR] += homvar;
            c.v[C::SNPS] += t.altCount;
            if (singleton) ++c.v[C::SINGLETON_SNPS];
            return;
        }
        ++c.v[C::INDEL_SITES];
        c.v[C::INDEL_HET] += het;
        c.v[C::INDEL_HOMVAR] += homvar;
        if (t.altCount == 1) {
            classify(c, t.altLength - t.refLength);
        } else {
            ++c.v[C::MULTI_SITES];
            const std::vector<EvalAllele>& alleles = pair.evalAlleles();
            // Entry 0 is the reference, so the loop starts at 1. Each alternate is classified by
            // its own length, and one site can raise both INS and DEL.
            for (size_t i = 1; i < alleles.size(); ++i) classify(c, alleles[i].length - t.refLength);
        }
        c.v[C::INDELS] += t.altCount;
        if (singleton) c.v[C::SINGLETON_INDELS] += t.altCount;
        // Novelty depends on the site alone: without a comp record all alternates count as novel,
        // and with one none do, whatever its alleles are.
        if (!pair.hasComp()) c.v[C::NOVEL] += t.altCount;
    }
    void print(FILE* out, const Evaluation* cell, int) const override {
        typedef IndelSummaryCounters C;
        const int32_t* v = as<C>(cell).v;
        // Takes counter indices, not counts; swapping in a value would read another field.
        auto r = [v](int a, int b) { return ratio(double(v[a]), double(v[b])); };
        fprintf(out, "\t%d\t%d\t%d\t%d\t%d\t%.2f\t%d\t%.2f\t%.2f\t%.2f\t%d\t%.2f", v[C::SNPS], v[C::SINGLETON_SNPS],
                v[C::INDELS], v[C::SINGLETON_INDELS], v[C::GOLD], 100.0 * r(C::GOLD, C::INDELS), v[C::MULTI_SITES],
                100.0 * r(C::MULTI_SITES, C::INDEL_SITES), r(C::SNPS, C::INDELS), r(C::SINGLETON_SNPS, C::SINGLETON_INDELS),
                v[C::NOVEL], 100.0 * r(C::NOVEL, C::INDELS));
        fprintf(out, "\t%d\t%d\t%.2f\t%d\t%d\t%.2f\t%d\t%d\t%.2f", v[C::INS], v[C::DEL], r(C::INS, C::DEL),
                v[C::LARGE_DEL], v[C::LARGE_INS], r(C::LARGE_INS, C::LARGE_DEL), v[C::FRAMESHIFT], v[C::INFRAME],
                100.0 * ratio(double(v[C::FRAMESHIFT]), double(v[C::FRAMESHIFT] + v[C::INFRAME])));
        // The last two columns set 1 and 2 bp events against 3 bp ones: 6 and 3 insertions of 1
        // and 2 bp with 3 of 3 bp give 3.00.
        fprintf(out, "\t%.2f\t%.2f\t%.2f\t%.2f", r(C::SNP_HET, C::SNP_HOMVAR), r(C::INDEL_HET, C::INDEL_HOMVAR),
                ratio(double(v[C::INS1] + v[C::INS2]), double(v[C::INS3])),
                ratio(double(v[C::DEL1] + v[C::DEL2]), double(v[C::DEL3])));
    }
};

// ---------------------------------------------------- MultiallelicSummary

struct MultiallelicCounters : FieldCounters<MultiallelicCounters, int32_t, 8> {
    // A site raises at most one of KNOWN_PARTIAL and KNOWN_COMPLETE, so their sum never exceeds
    // MULTI_SNPS.
    enum { SNPS, MULTI_SNPS, INDELS, MULTI_INDELS, TI, TV, KNOWN_PARTIAL, KNOWN_COMPLETE };
};

// Measures how often SNP and indel sites have more than one alternate allele, and how many of the
// multi-allelic SNPs are known to comp.
class MultiallelicSummary : public FieldModule<MultiallelicCounters> {
public:
    explicit MultiallelicSummary(const uint64_t* loci) : loci_(loci) {}
    const char* name() const override { return "MultiallelicSummary"; }
    const char* description() const override { return "Evaluation summary for multi-allelic variants"; }
    const std::vector<Column>& columns() const override {
        static const std::vector<Column> cols = {
            {"nProcessedLoci", "%d", nullptr},          {"nSNPs", "%d", nullptr},
            {"nMultiSNPs", "%d", nullptr},              {"processedMultiSnpRatio", "%.5f", nullptr},
            {"variantMultiSnpRatio", "%.3f", nullptr},  {"nIndels", "%d", nullptr},
            {"nMultiIndels", "%d", nullptr},            {"processedMultiIndelRatio", "%.5f", nullptr},
            {"variantMultiIndelRatio", "%.3f", nullptr}, {"nTi", "%d", nullptr},
            {"nTv", "%d", nullptr},                     {"TiTvRatio", "%.2f", nullptr},
            {"knownSNPsPartial", "%d", nullptr},        {"knownSNPsComplete", "%d", nullptr},
            {"SNPNoveltyRate", "%s", nullptr},
        };
        return cols;
    }
    void update(std::unique_ptr<Evaluation>& cell, PairView& pair) const override {
        if (!pair.hasEval()) return;
        typedef MultiallelicCounters C;
        const TrackVariant& t = pair.pair.eval;
        if (t.typeMask != TrackVariant::SNP && t.typeMask != TrackVariant::INDEL) return;
        C& c = created<C>(cell);
        ++c.v[t.typeMask == TrackVariant::SNP ? C::SNPS : C::INDELS];
        // Sites with one alternate only feed the SNPS and INDELS denominators.
        if (t.altCount == 1) return;
        if (t.typeMask == TrackVariant::INDEL) {
            ++c.v[C::MULTI_INDELS];
            return;
        }
        ++c.v[C::MULTI_SNPS];
        const std::vector<EvalAllele>& alleles = pair.evalAlleles();
        // Each alternate is classified by itself: reference A with alternates G and C adds one
        // transition and one transversion. The length test keeps bases[0] from being read on an
        // empty allele.
        for (size_t i = 1; i < alleles.size(); ++i)
            ++c.v[alleles[i].length > 0 && isTransition(t.ref[0], alleles[i].bases[0]) ? C::TI : C::TV];
        if (!pair.hasComp()) return;
        const std::vector<EvalAllele>& comp = pair.compAlleles();
        size_t found = 0;
        // Both searches skip entry 0, the reference, so compAlleles must hold at least that entry
        // for begin() + 1 to be valid.
        for (size_t i = 1; i < alleles.size(); ++i)
            if (std::find(comp.begin() + 1, comp.end(), alleles[i]) != comp.end()) ++found;
        // With alternates G and T, a comp record that lists both makes the site complete, one that
        // lists only G makes it partial, and one with neither leaves both counters alone.
        if (found == alleles.size() - 1)
            ++c.v[C::KNOWN_COMPLETE];
        else if (found >= 1)
            ++c.v[C::KNOWN_PARTIAL];
    }
    void print(FILE* out, const Evaluation* cell, int) const override {
        typedef MultiallelicCounters C;
        const int32_t* v = as<C>(cell).v;
        const double p = double(*loci_);
        // The novelty rate treats partial and complete matches alike: 10 multi-allelic SNPs with 2
        // partial and 3 complete give 50.00. With no such SNP it prints 100.00.
        fprintf(out, "\t%lu\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.5f\t%.3f\t%d\t%d\t%.2f\t%d\t%d\t%.2f", ul(*loci_), v[C::SNPS],
                v[C::MULTI_SNPS], ratio(v[C::MULTI_SNPS], p), ratio(v[C::MULTI_SNPS], v[C::SNPS]), v[C::INDELS],
                v[C::MULTI_INDELS], ratio(v[C::MULTI_INDELS], p), ratio(v[C::MULTI_INDELS], v[C::INDELS]), v[C::TI],
                v[C::TV], ratio(v[C::TI], v[C::TV]), v[C::KNOWN_PARTIAL], v[C::KNOWN_COMPLETE],
                100.0 - 100.0 * ratio(v[C::KNOWN_PARTIAL] + v[C::KNOWN_COMPLETE], v[C::MULTI_SNPS]));
    }

private:
    const uint64_t* loci_;
};

// --------------------------------------------------------- VariantSummary

struct VariantSummaryCounters : Evaluation {
    // Serves as cls in at(), so the values must be 0 to 2, matching the three records per row.
    enum { SNP, INDEL, SV };
    // Indexes a Record. KNOWN is raised only in the site row and WITH_DP only in sample rows.
    enum { VARIANTS, KNOWN, TI, TV, WITH_DP };
    typedef std::array<int32_t, 5> Record;
    // Three records (SNP, indel, SV) per row; row 0 the site, row i sample i.
    std::vector<Record> rows;
    // Takes the number of samples and adds the site row: 2 samples make 3 rows, or 9 records, and
    // the default of 0 still leaves room for the site.
    explicit VariantSummaryCounters(size_t sampleRows = 0)
        : Evaluation(&CountersTag<VariantSummaryCounters>::id), rows(3 * (sampleRows + 1), Record{}) {}
    // Row 2 with INDEL is rows[3 * 2 + 1], index 7. The position does not depend on the number of
    // samples, so tables of different size line up from the start.
    Record& at(size_t row, int cls) { return rows[3 * row + size_t(cls)]; }
    const Record& at(size_t row, int cls) const { return rows[3 * row + size_t(cls)]; }
    size_t rowCount() const { return rows.size() / 3; }
    // Stops at the shorter table. Callers must make this one at least as long as o, or the counts
    // of its last samples would be lost; update grows and merge swaps for that reason.
    void add(const VariantSummaryCounters& o) {
        for (size_t i = 0; i < o.rows.size() && i < rows.size(); ++i)
            for (size_t k = 0; k < 5; ++k) rows[i][k] += o.rows[i][k];
    }
};

// Counts per site and per sample. The table size depends on the number of samples, so this module
// has its own merge and does not build on FieldModule.
class VariantSummary : public VariantEvaluator::Evaluator {
public:
    explicit VariantSummary(const uint64_t* loci) : loci_(loci) {}
    const char* name() const override { return "VariantSummary"; }
    const char* description() const override { return "1000 Genomes Phase I summary of variants table"; }
    const std::vector<Column>& columns() const override {
        static const std::vector<Column> cols = {
            {"nSamples", "%d", nullptr},          {"nProcessedLoci", "%d", nullptr},
            {"nSNPs", "%d", nullptr},             {"TiTvRatio", "%.2f", nullptr},
            {"SNPNoveltyRate", "%s", nullptr},    {"nSNPsPerSample", "%d", nullptr},
            {"TiTvRatioPerSample", "%.2f", nullptr}, {"SNPDPPerSample", "%.1f", nullptr},
            {"nIndels", "%d", nullptr},           {"IndelNoveltyRate", "%s", nullptr},
            {"nIndelsPerSample", "%d", nullptr},  {"IndelDPPerSample", "%.1f", nullptr},
            {"nSVs", "%d", nullptr},              {"SVNoveltyRate", "%s", nullptr},
            {"nSVsPerSample", "%d", nullptr},
        };
        return cols;
    }
    // Returns the record class, or -1 for types this table does not report. A length change above
    // 50 turns an indel into an SV: reference length 1 with alternate length 51 is still an indel,
    // with 52 an SV. At a multi-allelic site one such alternate is enough.
    static int variantClass(PairView& pair) {
        const TrackVariant& t = pair.pair.eval;
        if (t.typeMask == TrackVariant::SNP) return VariantSummaryCounters::SNP;
        if (t.typeMask == TrackVariant::SYMBOLIC) return VariantSummaryCounters::SV;
        if (t.typeMask != TrackVariant::INDEL) return -1;
        if (t.altCount == 1) return std::abs(t.altLength - t.refLength) > 50 ? VariantSummaryCounters::SV
                                                                            : VariantSummaryCounters::INDEL;
        const std::vector<EvalAllele>& alleles = pair.evalAlleles();
        for (size_t i = 1; i < alleles.size(); ++i)
            if (std::abs(alleles[i].length - t.refLength) > 50) return VariantSummaryCounters::SV;
        return VariantSummaryCounters::INDEL;
    }
    void update(std::unique_ptr<Evaluation>& cell, PairView& pair) const override {
        if (!pair.hasEval()) return;
        typedef VariantSummaryCounters C;
        const int cls = variantClass(pair);
        if (cls < 0) return;
        const std::vector<int8_t>& codes = pair.evalGenotypes();
        if (!cell) cell = std::make_unique<C>(codes.size());
        if (as<C>(cell.get()).rowCount() < codes.size() + 1) {
            // More samples than any record before in this cell: grow.
            auto bigger = std::make_unique<C>(codes.size());
            bigger->add(as<C>(cell.get()));
            cell = std::move(bigger);
        }
        // Fetched only after the cell may have been replaced; a reference taken earlier would
        // dangle once the table grows.
        C& c = as<C>(cell.get());
        const TrackVariant& t = pair.pair.eval;
        // 1 for a transition, 0 for a transversion, and -1 for anything but a SNP with one
        // alternate allele, which then raises neither field.
        int ti = -1;
        if (cls == C::SNP && t.altCount == 1) ti = isTransition(t.ref[0], t.alt[0]) ? 1 : 0;
        C::Record& site = c.at(0, cls);
        ++site[C::VARIANTS];
        if (pair.hasComp()) ++site[C::KNOWN];
        if (ti >= 0) ++site[ti ? C::TI : C::TV];
        // The FORMAT keys belong to the record and not to a sample, so the lookup is done once,
        // and only if some sample carries the variant.
        bool dp = false, dpKnown = false;
        for (size_t i = 0; i < codes.size(); ++i) {
            if (codes[i] == GT_NOCALL || codes[i] == GT_HOMREF) continue;
            // Shifted by one because row 0 is the site.
            C::Record& r = c.at(i + 1, cls);
            ++r[C::VARIANTS];
            if (!dpKnown) dp = formatHasKey(t.event, "DP"), dpKnown = true;
            if (dp) ++r[C::WITH_DP];
            if (ti >= 0) ++r[ti ? C::TI : C::TV];
        }
    }
    // Swaps the two cells when from has more rows, so that add loses none; the sum is the same
    // either way. After the call from may hold the smaller table, so it must not be read as if it
    // were unchanged.
    void merge(std::unique_ptr<Evaluation>& into, std::unique_ptr<Evaluation>& from) const override {
        typedef VariantSummaryCounters C;
        if (as<C>(into.get()).rows.size() < as<C>(from.get()).rows.size()) std::swap(into, from);
        as<C>(into.get()).add(as<C>(from.get()));
    }
    void print(FILE* out, const Evaluation* cell, int) const override {
        typedef VariantSummaryCounters C;
        const C& c = as<C>(cell);
        const size_t n = c.rowCount() - 1;
        int64_t sv[3] = {0, 0, 0}, sdp[3] = {0, 0, 0};
        double r = 0;
        for (size_t i = 1; i <= n; ++i) {
            for (int k = 0; k < 3; ++k) {
                sv[k] += c.at(i, k)[C::VARIANTS];
                sdp[k] += c.at(i, k)[C::WITH_DP];
            }
            // Sums one ratio per sample, so the printed figure is the mean of ratios and not a
            // pooled ratio: samples with 4/2 and 3/3 give (2 + 1) / 2 = 1.50, where pooling would
            // give 7/5 = 1.40.
            r += ratio(c.at(i, C::SNP)[C::TI], c.at(i, C::SNP)[C::TV]);
        }
        // At least 1, because the integer divisions below would otherwise divide by zero for
        // records without samples.
        const int64_t nn = int64_t(std::max<size_t>(n, 1));
        // Percentage of sites in row 0 without a comp record: 200 variants with 150 known give
        // 25.00. A class with no variants prints 100.00.
        auto novelty = [&c](int k) {
            return 100.0 - 100.0 * ratio(c.at(0, k)[C::KNOWN], c.at(0, k)[C::VARIANTS]);
        };
        const C::Record& snp = c.at(0, C::SNP);
        // The per-sample counts use integer division to fit %d, so 7 SNPs over 2 samples print as
        // 3.
        fprintf(out, "\t%d\t%lu\t%d\t%.2f\t%.2f\t%d\t%.2f\t%.1f", int(n), ul(*loci_), snp[C::VARIANTS],
                ratio(snp[C::TI], snp[C::TV]), novelty(C::SNP), int(sv[C::SNP] / nn), r / double(nn),
                double(sdp[C::SNP]) / double(nn));
        fprintf(out, "\t%d\t%.2f\t%d\t%.1f", c.at(0, C::INDEL)[C::VARIANTS], novelty(C::INDEL), int(sv[C::INDEL] / nn),
                double(sdp[C::INDEL]) / double(nn));
        fprintf(out, "\t%d\t%.2f\t%d", c.at(0, C::SV)[C::VARIANTS], novelty(C::SV), int(sv[C::SV] / nn));
    }

private:
    const uint64_t* loci_;
};

}  // namespace

// Three of the modules keep processedLoci and read it in print, so the counter must outlive the
// returned list. Cells are tied to a module by type, and one handed to a module at another
// position makes as<C> throw.
std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> makeEvaluationModules(const uint64_t* processedLoci) {
    std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> v;
    v.push_back(std::make_unique<CompOverlap>());
    v.push_back(std::make_unique<CountVariants>(processedLoci));
    v.push_back(std::make_unique<IndelLengthHistogram>());
    v.push_back(std::make_unique<IndelSummary>());
    v.push_back(std::make_unique<MultiallelicSummary>(processedLoci));
    v.push_back(std::make_unique<TiTvVariantEvaluator>());
    v.push_back(std::make_unique<ValidationReport>());
    v.push_back(std::make_unique<VariantSummary>(processedLoci));
    return v;
}
