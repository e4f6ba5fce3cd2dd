// What the booster calls share inside the layer: XGBoost's functions, the
// booster and dataset records behind the opaque handles, and the error
// reporting.
#pragma once

#include <xgboost/c_api.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace gbdt {

// XGBoost's C functions the layer calls. The library is opened at the first
// booster call rather than linked: most runs never train or apply a booster,
// and loading it (with its OpenMP runtime) cost every start of the driver a
// fifth of its CPU time and a third of its page faults.
#define QV_XGBOOST_FUNCTIONS(X)                                                                                   \
    X(XGBGetLastError)                                                                                            \
    X(XGDMatrixCreateFromMat)                                                                                     \
    X(XGProxyDMatrixCreate)                                                                                       \
    X(XGProxyDMatrixSetDataDense)                                                                                 \
    X(XGQuantileDMatrixCreateFromCallback)                                                                        \
    X(XGDMatrixFree)                                                                                              \
    X(XGDMatrixSetFloatInfo)                                                                                      \
    X(XGDMatrixSetStrFeatureInfo)                                                                                 \
    X(XGBoosterCreate)                                                                                            \
    X(XGBoosterFree)                                                                                              \
    X(XGBoosterSetParam)                                                                                          \
    X(XGBoosterUpdateOneIter)                                                                                     \
    X(XGBoosterEvalOneIter)                                                                                       \
    X(XGBoosterSlice)                                                                                             \
    X(XGBoosterBoostedRounds)                                                                                     \
    X(XGBoosterGetNumFeature)                                                                                     \
    X(XGBoosterGetStrFeatureInfo)                                                                                 \
    X(XGBoosterLoadModelFromBuffer)                                                                               \
    X(XGBoosterSaveModelToBuffer)                                                                                 \
    X(XGBoosterSaveJsonConfig)                                                                                    \
    X(XGBoosterPredictFromDMatrix)                                                                                \
    X(XGBoosterFeatureScore)

struct XgbApi {
#define QV_XGBOOST_MEMBER(name) decltype(&::name) name = nullptr;
    QV_XGBOOST_FUNCTIONS(QV_XGBOOST_MEMBER)
#undef QV_XGBOOST_MEMBER
};

// The functions, loaded once per process; nullptr when the library cannot
// be loaded, and then the calling thread's last error says why. Every call
// that makes a matrix or booster from nothing asks it first.
const XgbApi* xgbApi();
// The functions, for calls on a handle they made (so they are loaded).
const XgbApi& xgbLoaded();

// Sets the calling thread's last error; returns -1.
int fail(const std::string& message);
// True for status 0; else XGBoost's message becomes the last error.
bool xgbOk(int status);

struct Dataset {
    DMatrixHandle matrix = nullptr;
    int32_t nrow = 0, ncol = 0;
    std::vector<bool> categorical;
    // A training set read from a rows file is made into XGBoost's quantile
    // matrix when its booster is made (once the weights, which the quantiles
    // follow, are known): XGBoost then keeps the bin of each value, a byte,
    // rather than the value and its column, eight; the trees are the same.
    // Until then the matrix is null and the fields wait here.
    std::string file;
    bool header = false;
    std::vector<float> labels, weights;
    ~Dataset() {
        // A matrix was made through the loaded library.
        if (matrix) xgbLoaded().XGDMatrixFree(matrix);
    }
};

struct Booster {
    ::BoosterHandle xgb = nullptr;
    int numClass = 1;
    int rounds = 0;
    bst_ulong numFeature = 0;
    std::vector<bool> categorical;  // per feature
    std::vector<float> rows;        // prediction scratch

    // Training: the XGBoost booster is made once every evaluation set is
    // known (it caches predictions only for the sets it was made with).
    Dataset* train = nullptr;
    std::vector<Dataset*> valid;
    std::vector<std::pair<std::string, std::string>> params;  // XGBoost names
    std::vector<std::string> metrics;                         // the callers' names
    int rolledBack = 0;  // rounds to drop before the next use of the model
    // Per data set: the rounds its values are of (-1: none yet) and its
    // values per metric.
    std::vector<int> evalRounds;
    std::vector<std::vector<double>> evalValues;

    ~Booster() {
        if (xgb) xgbLoaded().XGBoosterFree(xgb);
    }
};

// Makes a training set's deferred quantile matrix (max_bin and nthread are
// the booster's, empty for XGBoost's defaults); true when it exists.
bool makeTrainingMatrix(Dataset* d, const std::string& maxBin, const std::string& nthread);
// Gives a matrix made late its column kinds and the fields that waited.
bool applyFields(Dataset* d);

// Drops rolled-back rounds as one slice.
bool applyRollbacks(Booster* b);

// One value as XGBoost reads it: float32, infinities clamped to +-FLT_MAX,
// negative category codes missing.
inline float featureValue(double v, bool categorical) {
    if (std::isnan(v)) return NAN;
    if (categorical && v < 0) return NAN;
    const float f = static_cast<float>(v);
    if (std::isinf(f)) return f > 0 ? FLT_MAX : -FLT_MAX;
    return f;
}

}  // namespace gbdt
