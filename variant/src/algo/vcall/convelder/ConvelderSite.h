// The per-site pieces of joint genotyping that work on the input records:
// one input's record at a site (InputRecord), the text readers of its sample
// columns, and the unification of every input's alleles into the cohort's
// allele list (common REF, breakends by their haplotypes, "*", NON_REF,
// pruning by likelihood scores).
#pragma once

#include <climits>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "algo/vcall/genotype/AlleleCount.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfGenotype.h"
#include "readdata/vcf/VcfNumber.h"

// Throws the refusal of a value of an input gVCF (vcfNumberMessage's words),
// as an error of the joint caller.
[[noreturn]] void refuseGvcfValue(const std::string& message);
#include "readdata/vcf/VariantContext.h"

// An input allele with the merged index unification gives it: k >= 1 merged
// alternate k, 0 NON_REF, -1 the "*" allele (always the last merged one),
// -2 not applicable or pruned.
struct InputAllele {
    const char* bases = "";
    int32_t length = 0;
    int32_t idx = 0;
};

struct InputRecord {
    const VCFCache::Event* event = nullptr;
    Allele ref;
    std::vector<InputAllele> alts;

    // Points the cursor at e (null: none); the same record again only resets
    // the merged indexes.
    void set(const VCFCache::Event* e);
};

bool isNonRef(const char* bases, int32_t length);
bool isStar(const char* bases, int32_t length);
// A breakend allele begins or ends with '.'.
bool isBreakend(const char* bases, int32_t length);

// The position of one FORMAT key (GT, PL, ...) in a FORMAT column; -1 when absent.
int formatPosition(const char* format, const char* key);
// (offset, length) pieces of text cut at sep; none for a lone ".".
std::vector<std::pair<size_t, size_t>> splitField(const char* text, size_t length, char sep);
// The allele numbers of a GT value, where a missing allele or an entry that
// is not a number reads 0 (REF); none for a lone ".". Returns '|' for a phased
// call of two or more alleles, '/' for an unphased one, 0 for one allele.
char parseGT(const char* text, size_t length, VcfGenotype& gt);
// The ploidy of a sample column: the allele count of its GT (gt null when
// the column has none; "." alone is 1). Without GT it is a no call with
// likelihoods (as bcftools mpileup -g writes): the ploidy whose genotype
// count for alts listed entries is the length of its PL; 0 when no PL
// (or none of that length) tells.
int samplePloidy(const char* gt, size_t gtLength, const char* pl, size_t plLength, int alts);
// Comma-separated integers, each read whole; none (Ok) for a lone ".".
// Missing when a value is "."; NotANumber or OutOfRange with *bad the first
// wrong value (below lo is OutOfRange); values are empty unless Ok.
VcfNumber parseIntList(const char* text, size_t length, std::vector<int>& values, std::string* bad = nullptr,
                       int lo = INT_MIN);

struct SiteAlleles {
    Allele ref;
    bool substitution = false;
    bool referenceOnly = false;
    bool dropped = false;  // nothing to emit in variant mode
};

// Unifies the alleles of the records at one site. Reused from site to site.
class AlleleUnifier {
public:
    struct Merged {
        const char* bases;
        int32_t length;
    };

    // pos: 0-based site; refStart/refBases/refLength: the reference window;
    // emitAll: the emit mode is confident or all. Writes every alt's idx.
    SiteAlleles unify(uint32_t pos, std::vector<InputRecord>& records, uint32_t refStart, const char* refBases,
                      size_t refLength, bool emitAll);
    // Keeps the maxAlts best-scored merged alleles (scores over 0..n, lower
    // is better); 0 or a larger maxAlts keeps all.
    void prune(std::vector<InputRecord>& records, const std::vector<int>& scores, int maxAlts);
    // Adds one input's contribution to scores (n + 1 entries). samples: the
    // record's sample columns text; sampleMap: cohort index per column.
    void addAlleleScores(const InputRecord& record, const char* contig, const std::vector<int>& sampleMap,
                         const std::vector<std::string>& sampleNames, std::vector<int>& scores,
                         const std::string& file = std::string()) const;

    std::vector<Merged> mergedAlts;
    std::vector<std::string> bndHaps;
    int bndHapMinMatch = 20;

private:
    void mergeBreakends(uint32_t pos, std::vector<InputRecord>& records);
    const char* keep(std::string text);

    std::deque<std::string> extended_;  // bases of extended and rewritten alleles
};

// One cohort sample's FORMAT data at a site, in merged allele order.
struct MergedSample {
    int dp = -1;     // DP, or MIN_DP when the input has it
    int gq = -1;     // GQ, from ML, or a synthesis code (-5 .. -8)
    int phase = -1;  // -1 unphased; 0 ascending merged order; 1 larger first
    std::vector<int> alleleCounts;  // copies per merged allele; empty without a call
    std::vector<int> ad;
    std::vector<int> sac;
    std::vector<std::pair<std::string, std::string>> extraFormats;  // passed-through keys

    void reset() {
        dp = gq = phase = -1;
        alleleCounts.clear();
        ad.clear();
        sac.clear();
        extraFormats.clear();
    }
};

// PL values of a record (a alts, ploidy p) as log10 likelihoods over the n
// merged alternates, through the allele map P (merged -> record allele).
void mapLikelihoods(const std::vector<int>& P, const std::vector<int>& pl, int ploidy, int recordAlts, int mergedAlts,
                    std::vector<double>& out);

// Translates the samples of one input record into merged allele order:
// likelihoods (synthesised from GT and GQ where a diploid sample has none),
// calls, phase, DP, AD, SAC and the passed-through keys. P receives the
// input's allele map. Returns the summed hom-ref phred contributions; throws
// RuntimeError on inconsistent data, naming file (the record's) when given.
double mergeSampleFormats(const InputRecord& record, const char* contig, const std::vector<int>& sampleMap,
                          int mergedAlts, std::vector<int>& P, std::vector<GenotypeLikelihoods>& likelihoods,
                          std::vector<MergedSample>& samples, const std::vector<std::string>& sampleNames,
                          const std::string& file = std::string());

// Writes DP, AD, SAC and the passed-through values (ML re-indexed) of one
// input's samples into the output record; merged alleles of length 0 count
// as removed. Returns the summed DP.
int writeSampleFormats(VariantContext& out, const std::vector<std::string>& sampleNames,
                       const std::vector<int>& sampleMap,
                       const std::vector<AlleleUnifier::Merged>& mergedAlts, const std::vector<int>& P,
                       const std::vector<GenotypeLikelihoods>& likelihoods, std::vector<MergedSample>& samples);
