// "CollectVCMetrics": counts the passing bi-allelic SNPs and indels of a call
// set, known (a dbSNP record of the same kind at the place) or novel, with
// their Ti/Tv and insertion/deletion ratios, and the filtered, multi-allelic,
// complex and singleton calls, into a summary table and a per-sample table.
// It reads no reads: the shards only walk the VCF records in genome order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/algo/Algo.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfAlts.h"
#include "readdata/vcf/VcfGenotype.h"

struct VariantCallingCounts {
    int64_t totalSnps = 0;
    int64_t numInDbSnp = 0;
    int64_t filteredSnps = 0;
    int64_t totalIndels = 0;
    int64_t filteredIndels = 0;
    int64_t numInDbSnpIndels = 0;
    double totalMultiallelicSnps = 0;
    double numInDbSnpMultiallelic = 0;
    double totalComplexIndels = 0;
    double numInDbSnpComplexIndels = 0;
    int64_t numSingletons = 0;
    // Derived by finish().
    int64_t novelSnps = 0;
    float pctDbSnp = 0;
    double dbSnpTiTv = 0;
    double novelTiTv = 0;
    int64_t novelIndels = 0;
    float pctDbSnpIndels = 0;
    double dbSnpInsDelRatio = 0;
    double novelInsDelRatio = 0;
    double snpReferenceBias = 0;
    // Counted.
    int64_t refDepth = 0;
    int64_t altDepth = 0;
    int64_t novelDeletions = 0;
    int64_t novelInsertions = 0;
    int64_t novelTransitions = 0;
    int64_t novelTransversions = 0;
    int64_t dbSnpDeletions = 0;
    int64_t dbSnpInsertions = 0;
    int64_t dbSnpTransitions = 0;
    int64_t dbSnpTransversions = 0;

    // Adds the counters of o, not the derived fields.
    void add(const VariantCallingCounts& o);
    void finish();
};

struct VariantCallingSampleCounts : VariantCallingCounts {
    double hetHomVarRatio = 0;
    int64_t hetCount = 0;
    int64_t homVarCount = 0;

    void add(const VariantCallingSampleCounts& o);
    void finish();
};

enum GenotypeClass { GT_NONE = 0, GT_HOM_REF = 1, GT_HOM_VAR = 2, GT_HET = 3 };
enum VariantKind { VK_SNP = 1, VK_INDEL = 2, VK_MNP = 4, VK_OTHER = 8 };

// Kinds of the ALT alleles (those whose bit is set in mask, every one when
// mask is null): VariantKind bits, 0 when none qualifies.
int variantType(std::string_view ref, const VcfAlts& alts, const std::vector<bool>* mask);
// variantType of a record over all its ALT alleles; alts is work space.
int classifyRecord(const VCFCache::Event& ev, VcfAlts& alts);

// The call-set view of one record; vectors are reused from record to record.
struct RecordGenotypes {
    int type = 0;
    std::string_view ref;
    VcfAlts alts;
    std::vector<bool> mask;
    std::vector<int> classes;               // one per sample with a GT entry
    std::vector<std::vector<int64_t>> ad;   // one per sample
    VcfGenotype gt;                         // work space
};
void parseRecordGenotypes(const VCFCache::Event& ev, size_t sampleCount, RecordGenotypes& out);

// Rows of the two tables, without the line end.
std::string formatSummaryRow(const VariantCallingCounts& c);
std::string formatDetailRow(const std::string& sample, const VariantCallingSampleCounts& c);

class CollectVCMetrics : public Algo {
public:
    class Engine;
    class Result;

    CollectVCMetrics(const AlgoContext& ctx, int argc, char** argv);
    ~CollectVCMetrics() override;

    void init() override;
    void done() override;
    bool readsReads() const override { return false; }
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    bool ignoreNoCoor() override { return true; }

    std::string vcfPath;
    std::string dbsnpPath;
    std::string outputPrefix;
    VariantCallingCounts totals;
    std::unique_ptr<VCFCache> vcfCache;
    std::unique_ptr<VCFCache> dbsnpCache;
    std::vector<VariantCallingSampleCounts> sampleCounts;
    std::vector<std::string> sampleNames;
    std::string summaryPath;
    std::string detailPath;

private:
    void closeTable(FILE*& f, const std::string& path);
    FILE* summaryFile_ = nullptr;
    FILE* detailFile_ = nullptr;
};

class CollectVCMetrics::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, CollectVCMetrics& algo);

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;
    void countRecord(const VCFCache::Event& ev, bool knownSnp, bool knownIndel);

    std::unique_ptr<VCFCache> vcfCache;
    std::unique_ptr<VCFCache> dbsnpCache;
    VariantCallingCounts totals;
    std::vector<VariantCallingSampleCounts> sampleCounts;

private:
    CollectVCMetrics& vc_;
    std::vector<const VCFCache::Event*> calls_;
    std::vector<const VCFCache::Event*> known_;
    std::vector<int> knownKinds_;
    std::vector<uint32_t> knownEndMax_;  // running maximum of END over known_
    VcfAlts altWork_;
    RecordGenotypes genotypes_;
    std::vector<size_t> carriers_;
};

class CollectVCMetrics::Result : public Algo::Result {
public:
    VariantCallingCounts totals;
    std::vector<VariantCallingSampleCounts> sampleCounts;
    size_t size() const override {
        return sizeof(*this) + sampleCounts.size() * sizeof(VariantCallingSampleCounts);
    }
};
