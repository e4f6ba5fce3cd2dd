// What ApplyVarCal applies per variant type: the recalibration records and
// tranches of one VarCal run (a VqsrModel), and the editable copy of one
// call-set record that a model annotates and filters (a RecordEdit).
#pragma once

#include <cfloat>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/vqsr/tranche.h"
#include "readdata/genome/Locus.h"
#include "readdata/vcf/VCFCache.h"

class IOHandle;

// INFO entries by key in byte order, one value per key ("" for a flag). The
// slots keep their strings' storage from record to record.
class InfoMap {
public:
    struct Item {
        std::string key;
        std::string value;
    };

    // Items split at ';', each at its first '=': a later duplicate key
    // replaces an earlier one; "." and "" give no items; items with an empty
    // key are dropped.
    void parse(const char* info);
    void clear() { n_ = 0; }
    size_t size() const { return n_; }
    const Item& at(size_t i) const { return items_[i]; }
    // The value of key, or null.
    const std::string* find(const char* key) const;
    // Adds the entry when key is absent; true when added.
    bool addIfAbsent(const std::string& key, const std::string& value);
    void erase(const char* key);
    // "." when empty, else key[=value] joined by ';'.
    void appendText(std::string& out) const;

private:
    Item& push();
    size_t lowerBound(const char* key) const;

    std::vector<Item> items_;
    size_t n_ = 0;
};

// One call-set record as ApplyVarCal rewrites it.
class RecordEdit {
public:
    // The record stays owned by its reader and must outlive the edit's use.
    void parse(const VCFCache::Event& record);
    // Sets the decision: over an empty, ".", "" or PASS first value the list
    // becomes [text]; otherwise text is added unless present.
    void addFilter(const std::string& text);
    // True when every FILTER value is "", ".", PASS (any case) or in ignored.
    bool filtersAccepted(const std::set<std::string>& ignored) const;
    // The record as one line: CHROM, POS, then the columns in order with
    // FILTER and INFO rewritten.
    void appendLine(std::string& out) const;

    const VCFCache::Event* record = nullptr;
    int typeBits = 0;
    std::vector<std::string> filters;
    InfoMap info;
};

class VqsrModel {
public:
    explicit VqsrModel(const std::string& name) : name(name) {}
    VqsrModel(const VqsrModel&) = delete;
    VqsrModel& operator=(const VqsrModel&) = delete;

    // Takes the parameters; prints every problem on standard error and
    // returns false when there was one.
    bool parseParams(const std::map<std::string, std::string>& params);
    // Reads the tranches and opens the recalibration VCF. Prints and returns
    // false for the settings it cannot honour; throws for unreadable files.
    bool load();
    // Keeps the tranches (descending target) at or above the sensitivity.
    // With a sensitivity, throws InvalidArgument naming the file when no
    // tranche reaches it.
    void keepTranches(std::vector<std::unique_ptr<Tranche>> all);
    // The same model with its own reader (sharing the index) for one engine.
    std::unique_ptr<VqsrModel> clone() const;

    bool truthSensitivityMode() const { return sensitivity >= 0; }
    // The FILTER value for a VQSLOD.
    const std::string& filterFor(double vqslod) const;
    // Adds the model's FILTER header lines (first line per ID wins).
    void addFilterLines(std::map<std::string, std::string>& lines) const;
    // The var_type text as given.
    std::string varTypeText() const;

    // Engine copies: loads the recalibration records overlapping [begin, end)
    // of the contig.
    void fetch(const char* contig, Locus begin, Locus end);
    // Copies the INFO of the recalibration record of the same site into the
    // edit and sets its FILTER from its VQSLOD. False when the record has no
    // VQSLOD then (no recalibration record and none of its own); throws
    // RuntimeError for a recalibration VQSLOD that is not a finite number.
    bool apply(RecordEdit& edit);

    std::string name;
    std::map<std::string, std::string> params;
    int varType = VM_SNP;
    std::string recalPath;
    std::string tranchesPath;
    // Descending targetTruthSensitivity.
    std::vector<std::unique_ptr<Tranche>> tranches;
    std::unique_ptr<VCFCache> recal;
    double sensitivity = -DBL_MAX;
    double cutoff = -DBL_MAX;

private:
    // The first tranche's name with "+".
    std::string belowAll_;
    // Engine copies: the shard's recalibration records and (position,
    // index) in position order, equal positions in file order.
    std::vector<const VCFCache::Event*> records_;
    std::vector<std::pair<uint32_t, uint32_t>> byPos_;
    InfoMap scratch_;
};
