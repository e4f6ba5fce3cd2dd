// Datasets, boosting rounds, evaluation and importance over XGBoost.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/gbdt/GbdtBooster.h"
#include "algo/gbdt/GbdtInternal.h"
#include "base/DataNumber.h"
#include "base/Exception.h"
#include "readdata/io/TextLines.h"

using gbdt::Booster;
using gbdt::Dataset;
using gbdt::fail;
using gbdt::xgbLoaded;
using gbdt::xgbOk;

namespace {

typedef std::vector<std::pair<std::string, std::string>> Params;

bool parseParams(const char* text, Params& out) {
    out.clear();
    std::istringstream in(text ? text : "");
    for (std::string word; in >> word;) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        out.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
    return true;
}

struct MetricName {
    const char* ours;
    const char* xgb;
};
const MetricName kMetrics[] = {{"binary_logloss", "logloss"}, {"binary_error", "error"},
                               {"multi_logloss", "mlogloss"}, {"multi_error", "merror"},
                               {"auc", "auc"}};

const char* xgbMetric(const std::string& name) {
    for (const MetricName& m : kMetrics)
        if (name == m.ours) return m.xgb;
    return nullptr;
}

// Dataset names a booster's parameter text may carry too; the datasets have
// read them already.
bool isDatasetParam(const std::string& n) {
    return n == "header" || n == "label_column" || n == "two_round" || n == "subsample_for_bin" ||
           n == "bin_construct_sample_cnt" || n == "categorical_feature" || n == "categorical_column";
}

// Reads the dataset parameters; false (with the error set) for a bad one.
bool datasetParams(const char* text, std::vector<int>& categorical, bool& header) {
    Params params;
    if (!parseParams(text, params)) return fail(std::string("bad dataset parameters: ") + (text ? text : "")) == 0;
    for (const auto& p : params) {
        if (p.first == "categorical_feature" || p.first == "categorical_column") {
            std::istringstream in(p.second);
            for (std::string c; std::getline(in, c, ',');) {
                int v = 0;
                if (readWholeInt<int>(c.c_str(), 0, INT32_MAX, &v) != NumberText::Ok)
                    return fail("bad categorical column " + c) == 0;
                categorical.push_back(v);
            }
        } else if (p.first == "header") {
            header = p.second == "true" || p.second == "1";
        } else if (p.first == "label_column") {
            if (p.second != "0") return fail("the label must be column 0, not " + p.second) == 0;
        } else if (p.first != "verbosity" && p.first != "two_round" && p.first != "subsample_for_bin" &&
                   p.first != "bin_construct_sample_cnt") {
            return fail("unknown dataset parameter " + p.first) == 0;
        }
    }
    return true;
}

// A new dataset of ncol columns: its categorical columns (the named ones,
// else the reference's when it has as many columns); null when a named
// column lies beyond the data (the error set).
std::unique_ptr<Dataset> newDataset(int32_t nrow, int32_t ncol, const std::vector<int>& categorical,
                                    DatasetHandle reference) {
    std::unique_ptr<Dataset> d(new Dataset);
    d->nrow = nrow;
    d->ncol = ncol;
    d->categorical.assign(size_t(ncol), false);
    if (!categorical.empty()) {
        for (int c : categorical) {
            if (c >= ncol) {
                fail("categorical column " + std::to_string(c) + " beyond the data");
                return nullptr;
            }
            d->categorical[size_t(c)] = true;
        }
    } else if (reference) {
        const Dataset* r = static_cast<const Dataset*>(reference);
        if (r->ncol == ncol) d->categorical = r->categorical;
    }
    return d;
}

// Marks the dataset's matrix with its column types and hands it out.
int finishDataset(std::unique_ptr<Dataset> d, DatasetHandle* out) {
    std::vector<const char*> types;
    for (bool c : d->categorical) types.push_back(c ? "c" : "q");
    if (!xgbOk(xgbLoaded().XGDMatrixSetStrFeatureInfo(d->matrix, "feature_type", types.data(),
                                                      bst_ulong(types.size()))))
        return -1;
    *out = d.release();
    return 0;
}

// Makes the dataset from float rows already read as XGBoost reads them.
int makeDataset(std::vector<float>& rows, int32_t nrow, int32_t ncol, const std::vector<int>& categorical,
                DatasetHandle reference, DatasetHandle* out) {
    const gbdt::XgbApi* xgb = gbdt::xgbApi();
    if (!xgb) return -1;
    std::unique_ptr<Dataset> d = newDataset(nrow, ncol, categorical, reference);
    if (!d) return -1;
    for (size_t r = 0; r < size_t(nrow); ++r)
        for (size_t c = 0; c < size_t(ncol); ++c)
            if (d->categorical[c] && rows[r * size_t(ncol) + c] < 0) rows[r * size_t(ncol) + c] = NAN;
    if (!xgbOk(xgb->XGDMatrixCreateFromMat(rows.data(), bst_ulong(nrow), bst_ulong(ncol), NAN, &d->matrix))) return -1;
    return finishDataset(std::move(d), out);
}

// Reads a rows file (label in column 0, then the features; ',' or tab
// separated; empty lines skipped) row by row into caller-sized arrays, so a
// file can be counted first and then read into arrays of its exact size.
class RowFileReader {
public:
    // ncol: the width when known (a counted file), else -1.
    RowFileReader(const char* filename, bool header, int32_t ncol = -1)
        : name(filename), header(header), ncol(ncol) {}

    // (Re)opens the file at its first row; false when it does not open.
    bool rewind() {
        in = TextLineReader::open(name);
        readFailed = false;
        if (in && header) readLine();
        return in != nullptr;
    }
    // The next row's label and features into label and features (ncol
    // values; the first row fixes ncol), or only checks it when features is
    // null; false at the end or at an error (error() then says which).
    bool next(float* label, float* features) {
        while (readLine()) {
            if (line.empty()) continue;
            int32_t cells = 0;
            const char* at = line.c_str();
            for (;; ++cells) {
                double x = NAN;
                const char* end = at;
                if (*at != ',' && *at != '\t' && *at) {
                    // The rows are the trainer's own files, printed with
                    // "%g" (nan and inf included).
                    char* stop = nullptr;
                    x = std::strtod(at, &stop);
                    end = stop;
                    if (*end != ',' && *end != '\t' && *end) return notANumber(at);
                }
                if (cells == 0) {
                    if (label) *label = float(x);
                } else if (features && cells <= ncol) {
                    features[cells - 1] = gbdt::featureValue(x, false);
                }
                if (!*end) break;
                at = end + 1;
            }
            if (cells < 1) return failed(": a row needs a label and a feature");
            if (ncol < 0) ncol = cells;
            if (cells != ncol) return failed(": rows of different widths");
            return true;
        }
        return false;
    }
    int32_t columns() const { return ncol; }
    const std::string& error() const { return err; }

private:
    bool failed(const std::string& what) {
        err = name + what;
        return false;
    }
    bool notANumber(const char* at) {
        const size_t from = size_t(at - line.c_str()), sep = line.find_first_of(",\t", from);
        return failed(": not a number: " + line.substr(from, sep == std::string::npos ? sep : sep - from));
    }
    // False at the end, or at a read error or an overlong line, which then
    // sets the error (it names the file and the line).
    bool readLine() {
        if (readFailed) return false;
        std::string_view text;
        try {
            if (!in->next(&text)) return false;
        } catch (const RuntimeError& e) {
            readFailed = true;
            err = e.what();
            return false;
        }
        line.assign(text);
        return true;
    }

    std::string name;
    bool header;
    std::unique_ptr<TextLineReader> in;
    bool readFailed = false;
    std::string err, line;
    int32_t ncol;
};

// The rows of a dataset's file: counts and checks them (round one); its
// width and row count go to the dataset. Returns 0 or -1 with the error set.
int countRows(Dataset* d, RowFileReader& reader) {
    if (!reader.rewind()) return fail("cannot open dataset file " + d->file);
    size_t nrow = 0;
    while (reader.next(nullptr, nullptr)) ++nrow;
    if (!reader.error().empty()) return fail(reader.error());
    if (nrow == 0) return fail(d->file + ": no rows");
    if (nrow > size_t(INT32_MAX)) return fail(d->file + ": too many rows");
    d->nrow = int32_t(nrow);
    d->ncol = reader.columns();
    return 0;
}

// Reads up to count rows of the file (after rewind) as XGBoost reads them
// into rows (count x ncol) and labels; false at an error or when fewer rows
// remain (the file changed since it was counted).
bool readRows(const Dataset& d, RowFileReader& reader, size_t count, float* rows, float* labels) {
    const size_t ncol = size_t(d.ncol);
    for (size_t r = 0; r < count; ++r) {
        float* row = rows + r * ncol;
        if (!reader.next(&labels[r], row))
            return fail(reader.error().empty() ? d.file + ": changed while read" : reader.error()) == 0;
        for (size_t c = 0; c < ncol; ++c)
            if (d.categorical[c] && row[c] < 0) row[c] = NAN;
    }
    return true;
}

// Feeds a training set's file to XGBoost's quantile matrix in batches of
// rows, with their labels and weights: a batch is all that is held outside
// the matrix.
class QuantileFeed {
public:
    static constexpr size_t kBatchRows = 4096;

    QuantileFeed(const Dataset& d, DMatrixHandle proxy)
        : d(d), reader(d.file.c_str(), d.header, d.ncol), proxy(proxy) {
        for (bool c : d.categorical) types.push_back(c ? "c" : "q");
    }
    bool failed() const { return !ok; }

    static void reset(DataIterHandle handle) {
        QuantileFeed& f = *static_cast<QuantileFeed*>(handle);
        f.at = 0;
        if (f.ok && !f.reader.rewind()) f.ok = fail("cannot open dataset file " + f.d.file) == 0;
    }
    static int next(DataIterHandle handle) {
        QuantileFeed& f = *static_cast<QuantileFeed*>(handle);
        const size_t count = std::min(kBatchRows, size_t(f.d.nrow) - f.at);
        if (!f.ok || count == 0) return 0;
        f.rows.resize(count * size_t(f.d.ncol));
        f.labels.resize(count);
        if (!readRows(f.d, f.reader, count, f.rows.data(), f.labels.data())) return (f.ok = false);
        const float* labels = f.d.labels.empty() ? f.labels.data() : f.d.labels.data() + f.at;
        char array[160];
        std::snprintf(array, sizeof array,
                      "{\"data\": [%llu, true], \"shape\": [%zu, %d], \"typestr\": \"<f4\", \"version\": 3}",
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(f.rows.data())), count, f.d.ncol);
        const gbdt::XgbApi& x = xgbLoaded();
        f.ok = xgbOk(x.XGProxyDMatrixSetDataDense(f.proxy, array)) &&
               xgbOk(x.XGDMatrixSetFloatInfo(f.proxy, "label", labels, bst_ulong(count))) &&
               (f.d.weights.empty() ||
                xgbOk(x.XGDMatrixSetFloatInfo(f.proxy, "weight", f.d.weights.data() + f.at, bst_ulong(count)))) &&
               xgbOk(x.XGDMatrixSetStrFeatureInfo(f.proxy, "feature_type", f.types.data(), bst_ulong(f.types.size())));
        f.at += count;
        return f.ok ? 1 : 0;
    }

private:
    const Dataset& d;
    RowFileReader reader;
    DMatrixHandle proxy;
    std::vector<const char*> types;
    std::vector<float> rows, labels;
    size_t at = 0;
    bool ok = true;
};

// The exact matrix of a dataset's file: its rows read into arrays of their
// exact size, which XGBoost copies.
int makeExactMatrix(Dataset* d) {
    RowFileReader reader(d->file.c_str(), d->header, d->ncol);
    std::vector<float> rows(size_t(d->nrow) * size_t(d->ncol)), labels(size_t(d->nrow));
    if (!reader.rewind()) return fail("cannot open dataset file " + d->file);
    if (!readRows(*d, reader, size_t(d->nrow), rows.data(), labels.data())) return -1;
    if (!xgbOk(xgbLoaded().XGDMatrixCreateFromMat(rows.data(), bst_ulong(d->nrow), bst_ulong(d->ncol), NAN,
                                                  &d->matrix)))
        return -1;
    std::vector<float>().swap(rows);
    return xgbOk(xgbLoaded().XGDMatrixSetFloatInfo(d->matrix, "label", labels.data(), bst_ulong(d->nrow))) ? 0 : -1;
}

Booster* booster(BoosterHandle h) { return static_cast<Booster*>(h); }

// The XGBoost booster, made at first use with every evaluation set.
bool ensureCreated(Booster* b) {
    if (b->xgb) return true;
    std::string maxBin, nthread;
    for (const auto& p : b->params) {
        if (p.first == "max_bin") maxBin = p.second;
        if (p.first == "nthread") nthread = p.second;
    }
    if (!gbdt::makeTrainingMatrix(b->train, maxBin, nthread)) return false;
    // A file set without a reference evaluated here is read whole.
    for (Dataset* d : b->valid)
        if (!d->matrix && (makeExactMatrix(d) != 0 || !gbdt::applyFields(d))) return false;
    std::vector<DMatrixHandle> sets{b->train->matrix};
    for (Dataset* d : b->valid) sets.push_back(d->matrix);
    if (!xgbOk(xgbLoaded().XGBoosterCreate(sets.data(), bst_ulong(sets.size()), &b->xgb))) return false;
    for (const auto& p : b->params)
        if (!xgbOk(xgbLoaded().XGBoosterSetParam(b->xgb, p.first.c_str(), p.second.c_str()))) return false;
    return true;
}

// The metric values of data set `set` (0 training, then the evaluation
// sets) for the current model, once per round. Only the set asked for:
// every evaluation costs the booster's threads several meetings, each a
// sleep and a wake-up that a busy machine makes slow.
bool evaluate(Booster* b, size_t set) {
    const size_t sets = b->valid.size() + 1;
    if (b->evalRounds.size() != sets) {
        b->evalRounds.assign(sets, -1);
        b->evalValues.assign(sets, std::vector<double>(b->metrics.size(), NAN));
    }
    if (b->evalRounds[set] == b->rounds) return true;
    if (!ensureCreated(b) || !gbdt::applyRollbacks(b)) return false;
    if (b->rounds == 0) return fail("no boosting round to evaluate") == 0;
    DMatrixHandle matrix = set == 0 ? b->train->matrix : b->valid[set - 1]->matrix;
    const std::string name = "d" + std::to_string(set);
    const char* namePtr = name.c_str();
    const char* text = nullptr;
    if (!xgbOk(xgbLoaded().XGBoosterEvalOneIter(b->xgb, b->rounds - 1, &matrix, &namePtr, 1, &text))) return false;
    // "[i]\td1-logloss:0.5\td1-error:0.1"
    std::vector<double>& values = b->evalValues[set];
    values.assign(b->metrics.size(), NAN);
    std::istringstream in(text);
    std::string item;
    std::getline(in, item, '\t');
    while (std::getline(in, item, '\t')) {
        const size_t dash = item.find('-'), colon = item.rfind(':');
        if (item.compare(0, name.size() + 1, name + "-") != 0 || colon == std::string::npos || colon < dash)
            return fail("unreadable evaluation " + item) == 0;
        const std::string metric = item.substr(dash + 1, colon - dash - 1);
        for (size_t m = 0; m < b->metrics.size(); ++m)
            // The library's own printed value.
            if (metric == xgbMetric(b->metrics[m])) values[m] = std::strtod(item.c_str() + colon + 1, nullptr);
    }
    b->evalRounds[set] = b->rounds;
    return true;
}

}  // namespace

namespace gbdt {

bool applyFields(Dataset* d) {
    std::vector<const char*> types;
    for (bool c : d->categorical) types.push_back(c ? "c" : "q");
    const XgbApi& x = xgbLoaded();
    const bool ok =
        xgbOk(x.XGDMatrixSetStrFeatureInfo(d->matrix, "feature_type", types.data(), bst_ulong(types.size()))) &&
        (d->labels.empty() || xgbOk(x.XGDMatrixSetFloatInfo(d->matrix, "label", d->labels.data(), d->labels.size()))) &&
        (d->weights.empty() ||
         xgbOk(x.XGDMatrixSetFloatInfo(d->matrix, "weight", d->weights.data(), d->weights.size())));
    std::vector<float>().swap(d->labels);
    std::vector<float>().swap(d->weights);
    return ok;
}

bool makeTrainingMatrix(Dataset* d, const std::string& maxBin, const std::string& nthread) {
    if (d->matrix) return true;
    const XgbApi& x = xgbLoaded();
    DMatrixHandle proxy = nullptr;
    if (!xgbOk(x.XGProxyDMatrixCreate(&proxy))) return false;
    std::unique_ptr<void, int (*)(DMatrixHandle)> ownProxy(proxy, x.XGDMatrixFree);
    QuantileFeed feed(*d, proxy);
    std::string config = "{\"missing\": NaN";
    if (!nthread.empty()) config += ", \"nthread\": " + nthread;
    if (!maxBin.empty()) config += ", \"max_bin\": " + maxBin;
    config += "}";
    const bool made = xgbOk(x.XGQuantileDMatrixCreateFromCallback(&feed, proxy, nullptr, &QuantileFeed::reset,
                                                                 &QuantileFeed::next, config.c_str(), &d->matrix));
    // A failure inside the feed has set the error; XGBoost's own may follow.
    if (feed.failed()) {
        if (made) x.XGDMatrixFree(d->matrix);
        d->matrix = nullptr;
        return false;
    }
    if (!made) return false;
    // The labels and weights went in with the rows.
    std::vector<float>().swap(d->labels);
    std::vector<float>().swap(d->weights);
    std::vector<const char*> types;
    for (bool c : d->categorical) types.push_back(c ? "c" : "q");
    return xgbOk(x.XGDMatrixSetStrFeatureInfo(d->matrix, "feature_type", types.data(), bst_ulong(types.size())));
}

}  // namespace gbdt

int LGBM_DatasetCreateFromMat(const void* data, int data_type, int32_t nrow, int32_t ncol, int is_row_major,
                              const char* parameters, DatasetHandle reference, DatasetHandle* out) {
    if (!data || !out || nrow <= 0 || ncol <= 0) return fail("bad dataset matrix");
    if (data_type != C_API_DTYPE_FLOAT32 && data_type != C_API_DTYPE_FLOAT64)
        return fail("unknown data type " + std::to_string(data_type));
    std::vector<int> categorical;
    bool header = false;
    if (!datasetParams(parameters, categorical, header)) return -1;
    std::vector<float> rows(size_t(nrow) * size_t(ncol));
    for (size_t r = 0; r < size_t(nrow); ++r)
        for (size_t c = 0; c < size_t(ncol); ++c) {
            const size_t at = is_row_major ? r * size_t(ncol) + c : c * size_t(nrow) + r;
            const double v = data_type == C_API_DTYPE_FLOAT64 ? static_cast<const double*>(data)[at]
                                                              : double(static_cast<const float*>(data)[at]);
            rows[r * size_t(ncol) + c] = gbdt::featureValue(v, false);
        }
    return makeDataset(rows, nrow, ncol, categorical, reference, out);
}

int LGBM_DatasetCreateFromFile(const char* filename, const char* parameters, DatasetHandle reference,
                               DatasetHandle* out) {
    if (!filename || !out) return fail("no dataset file");
    std::vector<int> categorical;
    bool header = false;
    if (!datasetParams(parameters, categorical, header)) return -1;
    const gbdt::XgbApi* xgb = gbdt::xgbApi();
    if (!xgb) return -1;
    // Two rounds, as with the whole-matrix path's checks: the rows are
    // counted and checked here, then read into the matrix.
    RowFileReader reader(filename, header);
    Dataset counted;
    counted.file = filename;
    if (countRows(&counted, reader) != 0) return -1;
    std::unique_ptr<Dataset> d = newDataset(counted.nrow, counted.ncol, categorical, reference);
    if (!d) return -1;
    d->file = filename;
    d->header = header;
    // A set with a reference is an evaluation set, read now; one without is
    // a training set, read into a quantile matrix when its booster is made.
    if (reference && makeExactMatrix(d.get()) != 0) return -1;
    if (!reference) {
        *out = d.release();
        return 0;
    }
    return finishDataset(std::move(d), out);
}

int LGBM_DatasetSetField(DatasetHandle handle, const char* field_name, const void* field_data, int num_element,
                         int type) {
    Dataset* d = static_cast<Dataset*>(handle);
    if (!d || !field_name || !field_data) return fail("no dataset field");
    if (num_element != d->nrow)
        return fail(std::string(field_name) + ": " + std::to_string(num_element) + " values for " +
                    std::to_string(d->nrow) + " rows");
    if (type != C_API_DTYPE_FLOAT32 && type != C_API_DTYPE_FLOAT64) return fail("unknown field type");
    const bool weight = std::strcmp(field_name, "weight") == 0;
    if (!weight && std::strcmp(field_name, "label") != 0) return fail(std::string("unknown field ") + field_name);
    std::vector<float> values(static_cast<size_t>(num_element));
    for (size_t i = 0; i < values.size(); ++i) {
        const double v = type == C_API_DTYPE_FLOAT64 ? static_cast<const double*>(field_data)[i]
                                                     : double(static_cast<const float*>(field_data)[i]);
        // Held-out rows carry negated weights, which XGBoost refuses.
        values[i] = float(weight ? std::fabs(v) : v);
    }
    if (!d->matrix) {
        (weight ? d->weights : d->labels).swap(values);
        return 0;
    }
    return xgbOk(xgbLoaded().XGDMatrixSetFloatInfo(d->matrix, field_name, values.data(), bst_ulong(values.size())))
               ? 0
               : -1;
}

int LGBM_DatasetFree(DatasetHandle handle) {
    delete static_cast<Dataset*>(handle);
    return 0;
}

int LGBM_BoosterCreate(DatasetHandle train_data, const char* parameters, BoosterHandle* out) {
    if (!train_data || !out) return fail("no training data");
    Params params;
    if (!parseParams(parameters, params)) return fail(std::string("bad booster parameters: ") + parameters);
    std::unique_ptr<Booster> b(new Booster);
    b->train = static_cast<Dataset*>(train_data);
    b->numFeature = bst_ulong(b->train->ncol);
    b->categorical = b->train->categorical;
    Params& x = b->params;
    x.emplace_back("tree_method", "hist");
    bool lossguide = false;
    for (const auto& p : params) {
        const std::string& n = p.first;
        const std::string& v = p.second;
        int whole = 0;
        const bool isWhole = readWholeInt<int>(v.c_str(), INT32_MIN, INT32_MAX, &whole) == NumberText::Ok;
        if ((n == "num_class" || n == "max_depth" || n == "verbosity" || n == "num_threads") && !isWhole)
            return fail("bad booster parameter " + n + "=" + v + ": not a whole number");
        if (n == "objective") {
            if (v == "binary")
                x.emplace_back("objective", "binary:logistic");
            else if (v == "multiclass" || v == "softmax")
                x.emplace_back("objective", "multi:softprob");
            else
                return fail("unsupported objective " + v);
        } else if (n == "boosting") {
            if (v != "gbdt") return fail("unsupported boosting " + v);
            x.emplace_back("booster", "gbtree");
        } else if (n == "metric") {
            std::istringstream in(v);
            for (std::string m; std::getline(in, m, ',');) {
                if (!xgbMetric(m)) return fail("unsupported metric " + m);
                b->metrics.push_back(m);
                x.emplace_back("eval_metric", xgbMetric(m));
            }
        } else if (n == "num_class") {
            b->numClass = std::max(1, whole);
            x.emplace_back("num_class", v);
        } else if (n == "learning_rate") {
            x.emplace_back("eta", v);
        } else if (n == "num_leaves") {
            x.emplace_back("max_leaves", v);
            lossguide = true;
        } else if (n == "max_depth") {
            // Unlimited, or deeper than a loader takes, grows at most that.
            const bool capped = whole <= 0 || whole > gbdt::kMaxTreeDepth;
            x.emplace_back("max_depth", capped ? std::to_string(gbdt::kMaxTreeDepth) : v);
            lossguide = lossguide || whole <= 0;
        } else if (n == "min_child_weight" || n == "seed" || n == "max_bin" || n == "scale_pos_weight") {
            x.emplace_back(n, v);
        } else if (n == "min_split_gain") {
            x.emplace_back("gamma", v);
        } else if (n == "reg_alpha") {
            x.emplace_back("alpha", v);
        } else if (n == "reg_lambda") {
            x.emplace_back("lambda", v);
        } else if (n == "feature_fraction") {
            x.emplace_back("colsample_bytree", v);
        } else if (n == "bagging_fraction") {
            x.emplace_back("subsample", v);
        } else if (n == "verbosity") {
            x.emplace_back("verbosity", whole < 0 ? "0" : v);
        } else if (n == "num_threads") {
            if (whole > 0) x.emplace_back("nthread", v);
        } else if (n != "num_trees" && n != "early_stopping_round" && n != "bagging_freq" &&
                   n != "min_data_in_leaf" && !isDatasetParam(n)) {
            return fail("unknown booster parameter " + n);
        }
    }
    if (lossguide) x.emplace_back("grow_policy", "lossguide");
    if (b->metrics.empty()) return fail("no metric named");
    *out = b.release();
    return 0;
}

int LGBM_BoosterAddValidData(BoosterHandle handle, DatasetHandle valid_data) {
    Booster* b = booster(handle);
    if (!b || !valid_data) return fail("no booster or data");
    if (b->xgb) return fail("evaluation data must be added before the first round");
    b->valid.push_back(static_cast<Dataset*>(valid_data));
    return 0;
}

int LGBM_BoosterUpdateOneIter(BoosterHandle handle, int* is_finished) {
    Booster* b = booster(handle);
    if (!b || !b->train) return fail("not a training booster");
    if (!ensureCreated(b) || !gbdt::applyRollbacks(b)) return -1;
    if (!xgbOk(xgbLoaded().XGBoosterUpdateOneIter(b->xgb, b->rounds, b->train->matrix))) return -1;
    ++b->rounds;
    if (is_finished) *is_finished = 0;
    return 0;
}

int LGBM_BoosterRollbackOneIter(BoosterHandle handle) {
    Booster* b = booster(handle);
    if (!b || b->rounds == 0) return fail("no round to roll back");
    --b->rounds;
    ++b->rolledBack;
    b->evalRounds.clear();  // later rounds at these counts are other trees
    return 0;
}

int LGBM_BoosterGetEvalCounts(BoosterHandle handle, int* out_len) {
    Booster* b = booster(handle);
    if (!b || !out_len) return fail("no booster");
    *out_len = int(b->metrics.size());
    return 0;
}

int LGBM_BoosterGetEvalNames(BoosterHandle handle, int* out_len, char** out_strs) {
    Booster* b = booster(handle);
    if (!b || !out_len || !out_strs) return fail("no booster");
    *out_len = int(b->metrics.size());
    for (size_t i = 0; i < b->metrics.size(); ++i) {
        std::strncpy(out_strs[i], b->metrics[i].c_str(), 255);
        out_strs[i][255] = 0;
    }
    return 0;
}

int LGBM_BoosterGetEval(BoosterHandle handle, int data_idx, int* out_len, double* out_results) {
    Booster* b = booster(handle);
    if (!b || !b->train || !out_len || !out_results) return fail("not a training booster");
    if (data_idx < 0 || size_t(data_idx) > b->valid.size()) return fail("no data set " + std::to_string(data_idx));
    if (!evaluate(b, size_t(data_idx))) return -1;
    const std::vector<double>& v = b->evalValues[size_t(data_idx)];
    for (size_t i = 0; i < v.size(); ++i) out_results[i] = v[i];
    *out_len = int(v.size());
    return 0;
}

int LGBM_BoosterFeatureImportance(BoosterHandle handle, int num_iteration, int importance_type,
                                  double* out_results) {
    Booster* b = booster(handle);
    if (!b || !b->xgb || !out_results) return fail("no trained booster");
    if (importance_type != 0 && importance_type != 1) return fail("unknown importance type");
    if (!gbdt::applyRollbacks(b)) return -1;
    ::BoosterHandle source = b->xgb;
    ::BoosterHandle sliced = nullptr;
    if (num_iteration > 0 && num_iteration < b->rounds) {
        if (!xgbOk(xgbLoaded().XGBoosterSlice(b->xgb, 0, num_iteration, 1, &sliced))) return -1;
        source = sliced;
    }
    std::unique_ptr<void, int (*)(::BoosterHandle)> owner(sliced, xgbLoaded().XGBoosterFree);
    const std::string config =
        std::string("{\"importance_type\": \"") + (importance_type == 0 ? "weight" : "total_gain") + "\"}";
    bst_ulong n = 0, dim = 0;
    const char** names = nullptr;
    const bst_ulong* shape = nullptr;
    const float* scores = nullptr;
    if (!xgbOk(xgbLoaded().XGBoosterFeatureScore(source, config.c_str(), &n, &names, &dim, &shape, &scores))) return -1;
    for (bst_ulong i = 0; i < b->numFeature; ++i) out_results[i] = 0;
    // Features are named f0, f1, ... by the library; unused ones are not listed.
    for (bst_ulong i = 0; i < n; ++i) {
        if (names[i][0] != 'f') continue;
        const unsigned long f = std::strtoul(names[i] + 1, nullptr, 10);
        if (f < b->numFeature) out_results[f] = double(scores[i]);
    }
    return 0;
}
