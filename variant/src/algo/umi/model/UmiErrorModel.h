// The trainable, storable UMI error models: one set of error models for base
// substitutions or for indels, arranged by read class and family size, with
// the training items (one per UMI family) they are fitted from and the model
// files they are kept in. The big-data variants hold one branch-tree model
// fitted from per-locus statistics instead of a table of fitted models.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/umi/model/ErrorModelParam.h"
#include "algo/umi/model/UmiBranchTreeModel.h"
#include "algo/umi/model/UmiEvents.h"
#include "algo/umi/model/UmiModel.h"

class Read;
class thread_coop;

namespace UMI_MODEL {

// Which error model explains each consensus column of one family: the plain
// model, or next to a repeat the model of the repeat's category range.
// Lives for one family; the models and the mask are borrowed.
class RepAwareErrorModel {
public:
    // Sets the column range and the mask, then checks that a mask is given
    // exactly when repeat models are.
    void initContext(int64_t s, int64_t e, const std::vector<uint8_t>* mask);
    // A qualifying category at pos - 1, pos or pos + 1; minCat (may be null)
    // gets the smallest one, 85 when none.
    bool isNearRepeat(int64_t pos, int* minCat) const;
    // The model of the column, or null when the column has none.
    const ErrorModel* modelAt(int64_t pos) const;

    const double* lookupOne(int a, int b, int64_t pos) const;
    const double* lookupPair(int a1, int b1, int a2, int b2, int64_t pos) const;
    void applySingles(const std::vector<bq_t>& obs, int64_t pos, double* lik) const;
    void applyPairs(const std::vector<bq_pair_t>& obs, int64_t pos, double* lik) const;
    void applyModel(const std::vector<bq_t>* singles, const std::vector<bq_pair_t>* pairs, int64_t pos,
                    double* lik) const;

    const ErrorModel* model = nullptr;
    std::map<std::pair<int, int>, const ErrorModel*> rep_em;  // [lo, hi) -> model (may be null)
    int64_t start = 0;
    int64_t end = 0;
    int dim = 4;
    const std::vector<uint8_t>* rep_mask = nullptr;  // owned by the datum
    int repLo = 1;
    int repHi = 85;

private:
    bool inRange(int64_t pos) const { return pos >= start && pos < end; }
};

class UMIErrorModel {
public:
    // One training item: the reads of one UMI family.
    class Datum {
    public:
        virtual ~Datum();
        virtual int groupSize() const = 0;
        // Computes what the accumulation needs; may be called again.
        virtual void prepare() = 0;
        virtual int readClass() const = 0;
    };

    // A family whose reads all share one alignment.
    class DatumDummy : public Datum {
    public:
        int groupSize() const override { return n_reads; }
        void prepare() override {}
        int readClass() const override { return read_class; }

        int32_t n_reads = 0;
        int32_t read_class = 0;
        int64_t nBases = 0;
        int64_t totalLen = 0;
        std::vector<uint8_t> rep_mask;  // per base of the first read; empty without repeats
    };

    class DatumWithReads : public Datum {
    public:
        // params must outlive the datum; the reads are borrowed.
        DatumWithReads(const ErrorModelParam* p, const std::vector<Read*>& family);
        int groupSize() const override { return int(reads.size()); }
        void prepare() override;
        int readClass() const override { return read_class; }

        const ErrorModelParam* params = nullptr;
        std::vector<Read*> reads;
        int32_t read_class = 0;
        int64_t win_start = 0;
        int64_t win_end = 0;
        std::vector<std::pair<int, int>> clips;  // leading, trailing soft clip per read
        std::vector<uint8_t> mask;               // consensus operation class per window position
        std::vector<uint32_t> cigar;             // consensus alignment
        std::set<InsertionKey> events;           // kept insertion events
        std::vector<uint8_t> rep_mask;           // repeat category per consensus column
        int32_t cons_len = 0;                    // 0 until prepared
    };

    // Per-task training statistics, merged after the tasks end.
    class AccumItem {
    public:
        virtual ~AccumItem();
        // Adds other's counts; other of another class throws std::bad_cast.
        virtual AccumItem& merge(const AccumItem& other) = 0;
    };

    // What a family gives the likelihood apart from the model: its
    // observation count and the readings of its columns seen by two or more
    // reads, in column order. One walk records them; each evaluation of a
    // rate then only applies its model to them.
    struct DatumReadings {
        struct Column {
            int32_t nSingles = 0;
            int32_t nPairs = 0;
            int32_t counts[4] = {0, 0, 0, 0};  // base models: readings per base
            bool applies = false;              // the context gives the column a model
        };
        bool recorded = false;
        bool replay = false;   // false: walked at every evaluation (dummies)
        bool present = false;  // the datum adds to the sums
        bool hasSingles = false;
        bool hasPairs = false;
        int64_t obs = 0;
        std::vector<Column> cols;
        std::vector<bq_t> singles;      // the columns' singles, one after another
        std::vector<bq_pair_t> pairs;   // likewise their pairs
    };

    UMIErrorModel(const ErrorModelParam& p, const char* modelName);
    virtual ~UMIErrorModel();
    UMIErrorModel(const UMIErrorModel&) = delete;
    UMIErrorModel& operator=(const UMIErrorModel&) = delete;

    virtual bool empty() const { return group.models.empty(); }
    virtual int dim() const = 0;
    // Appends a training item for the family; false when it became a
    // DatumDummy.
    virtual bool addDatum(const std::vector<Read*>& family);
    // Writes the model file; throws InvalidArgument when it cannot.
    virtual bool save(const char* path) const;
    // Reads a model file of this class into a fresh model; throws
    // InvalidArgument when the file is unreadable or not a valid model.
    virtual bool load(const char* path);
    // A new context over getModel and the repeat groups; the caller owns it.
    virtual RepAwareErrorModel* getContextModel(int groupSize, int readflag) const;
    virtual const ErrorModel* getModel(int groupSize, int readflag) const;
    ErrorModelParam* getParams() { return &params; }
    virtual ErrorModel* newModel(const double* p, int n) const = 0;
    virtual AccumItem* newAccumItem(int iteration) const = 0;
    virtual int trainMode() const = 0;
    virtual int64_t minTrainingData() const = 0;
    // The context of one datum with m as its model: in repeat mode only the
    // columns next to a repeat of [repLo, repHi) get m (null when the datum
    // has no repeat), else every column. m may be null. The caller owns it.
    virtual RepAwareErrorModel* makeContext(const ErrorModel* m, const DatumWithReads& d) const;
    // Adds d's log-likelihood under em, its observations and (base) its
    // substitutions to item.
    virtual void accumDatum(const ErrorModel* em, const Datum* d, AccumItem* item) const = 0;
    // The walk of accumDatum under em, recorded into r instead of summed
    // (item only gets the indel histograms); r.replay false for a datum that
    // must be walked each time.
    virtual void recordDatum(const ErrorModel* em, const Datum* d, AccumItem* item, DatumReadings& r) const = 0;
    // Adds the recorded datum's sums under em to item, bit for bit what
    // accumDatum adds.
    virtual void replayDatum(const ErrorModel* em, const DatumReadings& r, AccumItem* item) const = 0;
    // Fits one model to data; *err gets the fitted rate (it also seeds the
    // statistics pass of indel models). Null when the fit failed.
    virtual std::unique_ptr<ErrorModel> fitModel(const std::deque<Datum*>& data, thread_coop* pool,
                                                 double* err) const = 0;
    // Fits the models of out by read class and family size (or one for all).
    void train(thread_coop* pool, ErrorModelGroup* out);
    // Fits the models of each repeat-category range (the first
    // repCategories of them), then the main set. Throws InvalidArgument for
    // more than three categories.
    void trainRepModel(thread_coop* pool);
    // Replaces the main set by one model of the given parameters (defaults
    // when n does not fit the class).
    void setFixedModel(const double* p, int n);

    // The objective of one fit: the summed log-likelihood of data under the
    // model of the candidate parameters.
    class ErrorOptimizeFunc {
    public:
        ErrorOptimizeFunc(const UMIErrorModel* m, const std::deque<Datum*>& d, int iteration, thread_coop* p)
            : model(m), data(d), iter(iteration), pool(p) {}
        virtual ~ErrorOptimizeFunc() = default;
        void accumRange(const ErrorModel* em, int begin, int end, AccumItem* item) const;
        // accumRange from the recorded readings, recording them first when
        // record is set.
        void replayRange(const ErrorModel* em, int begin, int end, AccumItem* item, bool record);
        // Accumulates every datum in chunks of about a thousand reads (pool
        // tasks when there is a pool), merged in chunk order. The first call
        // walks the data and records their readings; later calls replay them
        // (passes with a negative iteration index, which collect the indel
        // histograms, walk again).
        virtual std::unique_ptr<AccumItem> cost(const double* p, int n);

        const UMIErrorModel* model;
        const std::deque<Datum*>& data;
        int iter;
        thread_coop* pool;
        std::vector<DatumReadings> readings;  // one per datum once recorded
    };

    // Feeds the datum's readings into the per-locus allele counts; only the
    // big-data classes collect them.
    virtual void accumAlleleCounts(const RepAwareErrorModel& ctx, const DatumWithReads& d,
                                   LocusAlleleCount* counts) const {}

    ErrorModelParam params;
    std::string name;
    std::deque<std::unique_ptr<Datum>> data;
    int32_t minGroupSize = 0;
    int32_t maxGroupSize = 0;  // exclusive
    ErrorModelGroup group;
    int32_t repMode = 0;
    int32_t repLo = 1;
    int32_t repHi = 85;
    std::map<std::pair<int32_t, int32_t>, std::unique_ptr<ErrorModelGroup>> rep_groups;
    int32_t repCategories = 0;  // repeat-category ranges trainRepModel fits

protected:
    bool addDatumWithReads(const std::vector<Read*>& family);
};

class UMIBaseErrorModel : public UMIErrorModel {
public:
    class AccumItem : public UMIErrorModel::AccumItem {
    public:
        AccumItem& merge(const UMIErrorModel::AccumItem& other) override;
        double lik = 0;
        double lik2 = 0;
        int64_t n1 = 0;
        int64_t n2 = 0;
        int64_t n3 = 0;
    };

    class ErrorOptimizeFunc : public UMIErrorModel::ErrorOptimizeFunc {
    public:
        using UMIErrorModel::ErrorOptimizeFunc::ErrorOptimizeFunc;
        // -logLik at rate x; with debug one line per call.
        double operator()(double x);
    };

    UMIBaseErrorModel(const ErrorModelParam& p, const char* modelName = "UMIBaseErrorModel")
        : UMIErrorModel(p, modelName) {}
    int dim() const override { return 4; }
    void accumDatum(const ErrorModel* em, const Datum* d, UMIErrorModel::AccumItem* item) const override;
    void recordDatum(const ErrorModel* em, const Datum* d, UMIErrorModel::AccumItem* item,
                     DatumReadings& r) const override;
    void replayDatum(const ErrorModel* em, const DatumReadings& r, UMIErrorModel::AccumItem* item) const override;
    std::unique_ptr<ErrorModel> fitModel(const std::deque<Datum*>& data, thread_coop* pool,
                                         double* err) const override;
    ErrorModel* newModel(const double* p, int n) const override;
    UMIErrorModel::AccumItem* newAccumItem(int iteration) const override;
    int trainMode() const override { return params.err_model_train_mode; }
    int64_t minTrainingData() const override { return params.err_model_min_train_data_size; }
};

class UMIIndelErrorModel : public UMIErrorModel {
public:
    typedef std::map<int32_t, int64_t> Histogram;  // length -> observations
    class AccumItem : public UMIErrorModel::AccumItem {
    public:
        // The second double is per task and not merged.
        AccumItem& merge(const UMIErrorModel::AccumItem& other) override;
        double lik = 0;
        double lik2 = 0;
        int64_t n1 = 0;
        int64_t n2 = 0;
        std::unique_ptr<Histogram> ins, del, repIns, repDel;  // each may be absent
    };

    class ErrorOptimizeFunc : public UMIErrorModel::ErrorOptimizeFunc {
    public:
        using UMIErrorModel::ErrorOptimizeFunc::ErrorOptimizeFunc;
        // n must be 1: the rate x[0] with decay mu and deletion rate ratio * x[0].
        std::unique_ptr<UMIErrorModel::AccumItem> cost(const double* x, int n) override;
        // The base cost of the four parameters, then the debug lines.
        std::unique_ptr<UMIErrorModel::AccumItem> costFull(const double* p, int n);
        double operator()(double x);

        double mu = 0.25;
        double ratio = 1;
    };

    UMIIndelErrorModel(const ErrorModelParam& p, const char* modelName = "UMIIndelErrorModel")
        : UMIErrorModel(p, modelName) {}
    int dim() const override { return 2 * (params.indel_err_cutoff + 1); }
    void accumDatum(const ErrorModel* em, const Datum* d, UMIErrorModel::AccumItem* item) const override;
    void recordDatum(const ErrorModel* em, const Datum* d, UMIErrorModel::AccumItem* item,
                     DatumReadings& r) const override;
    void replayDatum(const ErrorModel* em, const DatumReadings& r, UMIErrorModel::AccumItem* item) const override;
    std::unique_ptr<ErrorModel> fitModel(const std::deque<Datum*>& data, thread_coop* pool,
                                         double* err) const override;
    bool addDatum(const std::vector<Read*>& family) override;
    ErrorModel* newModel(const double* p, int n) const override;
    UMIErrorModel::AccumItem* newAccumItem(int iteration) const override;
    int trainMode() const override { return params.indel_err_model_train_mode; }
    int64_t minTrainingData() const override { return params.indel_err_model_min_train_data_size; }

    std::unique_ptr<double[]> indel_prior;  // dim() state weights, or null
};

class UMIBaseErrorModelByBigData : public UMIBaseErrorModel {
public:
    explicit UMIBaseErrorModelByBigData(const ErrorModelParam& p)
        : UMIBaseErrorModel(p, "UMIBaseErrorModelByBigData") {}
    bool empty() const override { return !tree; }
    // False, and no file, before the tree exists.
    bool save(const char* path) const override;
    bool load(const char* path) override;
    RepAwareErrorModel* getContextModel(int groupSize, int readflag) const override;
    const ErrorModel* getModel(int, int) const override { return tree.get(); }
    ErrorModel* newModel(const double* p, int n) const override;
    UMIErrorModel::AccumItem* newAccumItem(int iteration) const override;
    void accumAlleleCounts(const RepAwareErrorModel& ctx, const DatumWithReads& d,
                           LocusAlleleCount* counts) const override;

    std::unique_ptr<PCRAsBranchTreeBaseErrorModel> tree;
    std::vector<double> cycle_rates;
};

class UMIIndelErrorModelByBigData : public UMIIndelErrorModel {
public:
    explicit UMIIndelErrorModelByBigData(const ErrorModelParam& p)
        : UMIIndelErrorModel(p, "UMIIndelErrorModelByBigData") {}
    bool empty() const override { return !tree; }
    bool save(const char* path) const override;
    bool load(const char* path) override;
    RepAwareErrorModel* getContextModel(int groupSize, int readflag) const override;
    const ErrorModel* getModel(int, int) const override { return tree.get(); }
    ErrorModel* newModel(const double* p, int n) const override;
    UMIErrorModel::AccumItem* newAccumItem(int iteration) const override;
    void accumAlleleCounts(const RepAwareErrorModel& ctx, const DatumWithReads& d,
                           LocusAlleleCount* counts) const override;

    std::unique_ptr<PCRAsBranchTreeIndelErrorModel> tree;
    std::vector<double> cycle_rates;
};

// The factor by which an indel-length histogram's count shrinks per extra
// base, fitted on its first (at most three) lengths with a positive count;
// est unchanged for a histogram of fewer than two lengths.
double mu_c(const UMIIndelErrorModel::Histogram& h, double est);

// The minimum over [1e-7, 0.1] of f by Brent's method from 0.1, at most
// error_model_iter steps: {x, f(x)}.
std::pair<double, double> minimizeErrorRate(const std::function<double(double)>& f);
// The error_model_iter setting (at least 0), read once.
long errorModelIterations();

// Opens a model file of any of the four kinds and returns a new, loaded model
// of its class (owned by the caller). Throws InvalidArgument for a file that
// cannot be opened or read as a model.
UMIErrorModel* loadErrorModel(const ErrorModelParam& params, const std::string& path);

// The read class of a family's first read: 1 first of pair, 2 second, else 0.
int familyReadClass(const Read* first);

}  // namespace UMI_MODEL
