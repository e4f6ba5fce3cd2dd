// The artifact filters of ROdoriro: one RODoriro per filter key gives one
// artifact probability per allele of a somatic call (the record a filter
// reads holds the site's alleles only: no any-other allele, no "*").
// Filters register a builder by key before main; ROdoriro creates the
// enabled ones with the parameters given on its command line.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/OptionParser.h"
#include "readdata/genome/Interval.h"
#include "readdata/genome/Locus.h"

class SomaticClustering;
struct Allele;
class VariantContext;
class VariantGetter;
class VCFHeader;

// A filter parameter is an option of ROdoriro itself: same row layout.
typedef OptionSpec RODoriroParameter;

// What every filter's creation may read; the model belongs to ROdoriro and
// outlives every filter.
struct RODoriroContext {
    std::string tumor_sample;
    std::string normal_sample;  // empty in a tumor-only run
    SomaticClustering* clustering = nullptr;
    // The reference's contigs, which side tables of loci are read against;
    // null when not known. Must outlive the filters.
    const std::vector<Contig>* contigs = nullptr;
};

// Error categories: the combined probability of an allele keeps the largest
// probability of each.
enum RODoriroCategory : unsigned { kArtifactCategory = 0, kNonSomaticCategory = 1, kWeakEvidenceCategory = 2 };

class RODoriro {
public:
    typedef std::map<const RODoriro*, std::vector<double>> Probabilities;

    virtual ~RODoriro() {}
    // A copy with the same ID, parameters and learned state; null leaves the
    // filter out of a learning pass.
    virtual std::unique_ptr<RODoriro> clone() const { return nullptr; }
    virtual void merge(const RODoriro& copy) {}
    virtual void learn(const VariantGetter& record, const std::vector<double>& combined,
                       const std::array<std::vector<double>, 3>& categoryMaxima, const Probabilities& all) {}
    virtual void finishLearning() {}
    // One probability per allele of the record, or empty (no opinion). ref
    // holds the reference bases from refStart on; shared by threads: must
    // not change the filter.
    virtual std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>& ref,
                                        Locus refStart) const = 0;
    virtual void addHeaderLines(VCFHeader& header) const {}
    virtual void annotate(VariantContext& out, const std::vector<double>& probs, double threshold) const {}
    // The same with the record judged at hand, for annotations that depend
    // on its fields.
    virtual void annotateRecord(const VariantGetter& record, VariantContext& out, const std::vector<double>& probs,
                                double threshold) const {
        annotate(out, probs, threshold);
    }
    virtual std::vector<std::string> alleleFilters(const std::vector<double>& probs, double threshold) const {
        return {};
    }
    virtual std::map<std::string, double> siteFilters(const std::vector<double>& probs, double threshold) const {
        return {};
    }
    virtual unsigned errorCategory() const = 0;
    virtual const std::string& id() const = 0;
};

class RODoriroBuilder {
public:
    // Registers under key (the first builder of a key stays).
    RODoriroBuilder(const char* key, const char* displayName, const RODoriroParameter* parameters);
    virtual ~RODoriroBuilder() {}
    // Throws InvalidArgument naming the parameter for a value that is not
    // one whole, finite number or lies out of range.
    virtual std::unique_ptr<RODoriro> create(const std::map<std::string, std::string>& params,
                                             const RODoriroContext& ctx, const std::string& id) const = 0;

    const char* displayName;
    const RODoriroParameter* parameters;  // ends with an all-null row
};

template <class T>
class TemplateRODoriroBuilder : public RODoriroBuilder {
public:
    using RODoriroBuilder::RODoriroBuilder;
    std::unique_ptr<RODoriro> create(const std::map<std::string, std::string>& params, const RODoriroContext& ctx,
                                     const std::string& id) const override {
        return std::make_unique<T>(params, ctx, id);
    }
};

// Filter key -> builder, byte-wise key order; filled before main.
typedef std::map<std::string, RODoriroBuilder*> RODoriroRegistry;
RODoriroRegistry& roDoriroRegistry();

// Parameter readers: the default when the name is absent (unchecked).
int intParameter(const std::map<std::string, std::string>& params, const char* name, int def, int min);
double doubleParameter(const std::map<std::string, std::string>& params, const char* name, double def,
                       double max);
// "ROdoriro: %s %d is not an int >= %d."
void checkIntParameter(const char* name, int min, int value);
// Range [0, max]; a NaN passes.
void checkDoubleParameter(const char* name, double max, double value);

// Per-allele words: id above the threshold, else "SITE".
std::vector<std::string> alleleFilterWords(const std::vector<double>& probs, double threshold, const std::string& id);
// {id: 1.0} when every probability is above the threshold.
std::map<std::string, double> siteFilterIfAllAlleles(const std::vector<double>& probs, double threshold,
                                                     const std::string& id);
// {id: first} when the first probability is above the threshold.
std::map<std::string, double> siteFilterFromFirst(const std::vector<double>& probs, double threshold,
                                                  const std::string& id);

// Values of a field, each read whole (readdata/vcf/VcfNumber.h): def (or
// fallback) when the key or sample is absent, has no values, or holds a "."
// among them; a value that is no number, or out of range, throws
// InvalidArgument naming the field (and sample) and the record's place.
std::vector<double> getInfoDoubles(const VariantGetter& record, const char* key, const std::vector<double>& def);
std::vector<double> getFormatDoubles(const VariantGetter& record, const std::string& sample, const char* key,
                                     const std::vector<double>& def);
// Integer values in 32 bits: INFO values (empty when absent) and FORMAT
// values of a sample (fallback when absent).
std::vector<int> getInfoInts(const VariantGetter& record, const char* key);
std::vector<int> getFormatInts(const VariantGetter& record, const std::string& sample, const std::string& key,
                               const std::vector<int>& fallback);
// True when the INFO key is present with at least one value.
bool hasInfoValues(const VariantGetter& record, const char* key);
// A one-byte allele whose code is below 32.
bool isSymbolicAllele(const Allele& a);
// The Phred value of a filter's INFO annotation: -10 log10 of the first
// probability (0 when none), 93 above 93, else rounded half away from zero
// and at least 1.
int filterPhred(const std::vector<double>& probs);
// AS_SB_TABLE text ("[20,15]|[3,0]") of the record -> the REF's strand
// counts, then one group per ALT allele; a group the text leaves unfinished
// is dropped; a "." count gives no groups (the table absent); a count that is
// no number throws like the readers above. Of a record read to its alleles, a
// table with a group for every listed entry gives the REF's and the alleles'.
std::vector<std::vector<int>> parseAlleleStrandCounts(const VariantGetter& record, const std::string& text);

// What every filter shares: its key, its category and how its words and
// site filter are made.
class KeyedRODoriro : public RODoriro {
public:
    KeyedRODoriro(const std::string& id, unsigned category, bool perAllele, const char* description)
        : id_(id), category_(category), perAllele_(perAllele), description_(description) {}
    const std::string& id() const override { return id_; }
    unsigned errorCategory() const override { return category_; }
    std::vector<std::string> alleleFilters(const std::vector<double>& probs, double threshold) const override {
        return perAllele_ ? alleleFilterWords(probs, threshold, id_) : std::vector<std::string>();
    }
    std::map<std::string, double> siteFilters(const std::vector<double>& probs, double threshold) const override {
        return perAllele_ ? siteFilterIfAllAlleles(probs, threshold, id_) : siteFilterFromFirst(probs, threshold, id_);
    }
    // The FILTER line with the description given at construction.
    void addHeaderLines(VCFHeader& header) const override;

private:
    std::string id_;
    unsigned category_;
    bool perAllele_;
    const char* description_;  // null: the filter defines its own lines
};

// Copies itself through the concrete class's copy constructor.
template <class T>
class Cloned : public KeyedRODoriro {
public:
    using KeyedRODoriro::KeyedRODoriro;
    std::unique_ptr<RODoriro> clone() const override { return std::make_unique<T>(static_cast<const T&>(*this)); }
};
