// What the booster calls share inside the layer: the booster and dataset
// records behind the opaque handles, and the error reporting.
#pragma once

#include <xgboost/c_api.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace gbdt {

// Sets the calling thread's last error; returns -1.
int fail(const std::string& message);
// True for status 0; else XGBoost's message becomes the last error.
bool xgbOk(int status);

struct Dataset {
    DMatrixHandle matrix = nullptr;
    int32_t nrow = 0, ncol = 0;
    std::vector<bool> categorical;
    ~Dataset() {
        if (matrix) XGDMatrixFree(matrix);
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
    int evalIteration = -1;
    std::vector<std::vector<double>> evalValues;  // per data set, per metric

    ~Booster() {
        if (xgb) XGBoosterFree(xgb);
    }
};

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
