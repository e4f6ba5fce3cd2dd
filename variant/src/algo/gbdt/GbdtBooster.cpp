/*
 * Offers a C interface of LGBM_ functions on top of the XGBoost library, which is opened at run
 * time instead of being linked. A load checks the model text first, then lets XGBoost read it and
 * stores round, feature and class counts beside the XGBoost handle in a Booster. Prediction and
 * saving work on that Booster and first carry out any pending rollback. Failures return -1 and
 * leave their reason in a string per thread, which LGBM_GetLastError() reads. The library has to
 * be opened through xgbApi() before anything calls xgbLoaded().
 */
#include "algo/gbdt/GbdtBooster.h"

#include "algo/gbdt/GbdtInternal.h"
#include "algo/gbdt/GbdtModelCheck.h"
#include "base/DataNumber.h"
#include "base/JsonParse.h"
#include "base/Settings.h"

#include <dlfcn.h>
#include <xgboost/c_api.h>

#include <cassert>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace gbdt {

namespace {
// One string per thread, so a reason has to be read on the thread whose call failed.
thread_local std::string lastError;
}

// Returns -1 so that a caller can record the reason and leave in one statement.
int fail(const std::string& message) {
    lastError = message;
    return -1;
}

void preferPassiveWaiting() {
    // Spinning waiters take the cores of a busy machine from the threads
    // that have work, and training slows by orders of magnitude.
    if (!settingIsSet(Setting::OmpWaitPolicy) && !settingIsSet(Setting::GompSpincount))
        setenv("OMP_WAIT_POLICY", "passive", 0);
}

// The static initialiser runs once, even when several threads arrive together, and its outcome is
// final: after a failed load each later call fails with the same text. That text is recorded anew
// per call because lastError belongs to the calling thread.
const XgbApi* xgbApi() {
    struct Loaded {
        XgbApi api;
        std::string error;  // empty once every function is found
    };
    // Opened once and kept for the process: boosters live until exit.
    static const Loaded loaded = [] {
        Loaded l;
        // This and the setenv below must precede dlopen, since an OpenMP runtime reads its
        // environment when it starts up.
        preferPassiveWaiting();
        // OpenMP sizes a team it is not given a size for by the CPUs, and
        // the library reads its trees and copies its matrices in such teams:
        // one thread, whatever the machine. Training names its count (the
        // run's pool), which this does not cap.
        setenv("OMP_NUM_THREADS", "1", 1);
        // RTLD_NOW makes an unresolved symbol fail here instead of at some later call, and
        // RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded
        // afterwards.
        void* lib = dlopen(QV_XGBOOST_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            l.error = std::string("cannot load the XGBoost library: ") + dlerror();
            return l;
        }
// Looks up one function by name and stores it in the member of the same name. Once a name is
// missing the remaining lookups are skipped, so the error names the first one absent.
#define QV_XGBOOST_RESOLVE(name)                                                                   \
    if (l.error.empty()) {                                                                         \
        l.api.name = reinterpret_cast<decltype(l.api.name)>(dlsym(lib, #name));                    \
        if (!l.api.name) l.error = "the XGBoost library " QV_XGBOOST_SONAME " has no " #name;     \
    }
        QV_XGBOOST_FUNCTIONS(QV_XGBOOST_RESOLVE)
#undef QV_XGBOOST_RESOLVE
        return l;
    }();
    if (!loaded.error.empty()) {
        fail(loaded.error);
        return nullptr;
    }
    return &loaded.api;
}

// For code that runs after xgbApi() has succeeded, such as anything holding a Booster from a load.
// The assert tests this in debug builds; a release build would dereference null.
const XgbApi& xgbLoaded() {
    const XgbApi* api = xgbApi();
    assert(api);
    return *api;
}

// Turns an XGBoost status into a bool and records the reason on failure. Success leaves lastError
// as it was, so an old message can remain there and means something only right after a failed
// call.
bool xgbOk(int status) {
    if (status == 0) return true;
    lastError = xgbLoaded().XGBGetLastError();
    // The library appends its own stack trace, lists or help text on further
    // lines: a user needs the reason only, on the line a message ends with.
    const size_t trace = lastError.find("Stack trace:");
    if (trace != std::string::npos) lastError.erase(trace);
    const size_t line = lastError.find('\n');
    if (line != std::string::npos) lastError.erase(line);
    while (!lastError.empty() && std::isspace(static_cast<unsigned char>(lastError.back()))) lastError.pop_back();
    return false;
}

// The pointer is into this thread's string and holds until the next failure on the thread rewrites
// it.
const char* lastErrorText() { return lastError.c_str(); }

// Rolled-back rounds are not cut off at once but here, before the model is next used, by slicing
// out rounds 0 up to b->rounds. That field must already hold the number of rounds to keep.
bool applyRollbacks(Booster* b) {
    if (b->rolledBack == 0) return true;
    ::BoosterHandle sliced = nullptr;
    if (!xgbOk(xgbLoaded().XGBoosterSlice(b->xgb, 0, b->rounds, 1, &sliced))) return false;
    // The old model is freed only once the slice exists, so a failed slice leaves the booster
    // usable and the rollback still pending.
    xgbLoaded().XGBoosterFree(b->xgb);
    b->xgb = sliced;
    b->rolledBack = 0;
    // The slice keeps only the last evaluation metric.
    for (const auto& p : b->params)
        if (p.first == "eval_metric" && !xgbOk(xgbLoaded().XGBoosterSetParam(b->xgb, "eval_metric", p.second.c_str())))
            return false;
    // The slice is a new XGBoost booster and gets the same one-thread setting as a freshly loaded
    // one.
    return xgbOk(xgbLoaded().XGBoosterSetParam(b->xgb, "nthread", "1"));
}

}  // namespace gbdt

namespace {

using gbdt::Booster;
using gbdt::fail;
using gbdt::xgbLoaded;
using gbdt::xgbOk;

Booster* booster(BoosterHandle h) { return static_cast<Booster*>(h); }

}  // namespace

namespace gbdt {
const char* lastErrorText();
}

const char* LGBM_GetLastError() { return gbdt::lastErrorText(); }

namespace {

// A booster from a text the check passed.
int loadCheckedText(const char* model_str, int* out_num_iterations, BoosterHandle* out) {
    const gbdt::XgbApi* xgb = gbdt::xgbApi();
    if (!xgb) return -1;
    // Held by a unique_ptr so that each early return below deletes the half-built booster;
    // release() hands it to the caller at the end.
    std::unique_ptr<Booster> b(new Booster);
    const size_t length = std::strlen(model_str);
    if (!xgbOk(xgb->XGBoosterCreate(nullptr, 0, &b->xgb))) return -1;
    if (!xgbOk(xgb->XGBoosterLoadModelFromBuffer(b->xgb, model_str, bst_ulong(length)))) return -1;
    if (!xgbOk(xgb->XGBoosterSetParam(b->xgb, "nthread", "1"))) return -1;
    if (!xgbOk(xgb->XGBoosterBoostedRounds(b->xgb, &b->rounds))) return -1;
    if (!xgbOk(xgb->XGBoosterGetNumFeature(b->xgb, &b->numFeature))) return -1;
    // The class count from the learner's configuration (the model text
    // itself may hold NaN, which is not JSON to a strict reader).
    bst_ulong configLength = 0;
    const char* config = nullptr;
    if (!xgbOk(xgb->XGBoosterSaveJsonConfig(b->xgb, &configLength, &config))) return -1;
    try {
        const nlohmann::json doc = parseJson(config, config + configLength);
        const std::string classes = doc.at("learner").at("learner_model_param").at("num_class").get<std::string>();
        int numClass = 0;
        // The configuration stores num_class as text, hence the strict integer read: trailing
        // characters or a negative number refuse the model.
        if (readWholeInt<int>(classes.c_str(), 0, INT32_MAX, &numClass) != NumberText::Ok)
            return fail("unreadable booster configuration: num_class \"" + classes + "\"");
        // XGBoost writes 0 for models that are not multiclass, and these give one score a row: "0"
        // becomes 1, "3" stays 3.
        b->numClass = numClass > 1 ? numClass : 1;
    } catch (const std::exception& e) {
        return fail(std::string("unreadable booster configuration: ") + e.what());
    }
    bst_ulong typeCount = 0;
    const char** types = nullptr;
    if (!xgbOk(xgb->XGBoosterGetStrFeatureInfo(b->xgb, "feature_type", &typeCount, &types))) return -1;
    // "c" is XGBoost's mark for a categorical feature. A model without feature types leaves the
    // vector empty, and prediction then treats its columns as numeric.
    for (bst_ulong i = 0; i < typeCount; ++i) b->categorical.push_back(std::strcmp(types[i], "c") == 0);
    if (out_num_iterations) *out_num_iterations = b->rounds;
    *out = b.release();
    return 0;
}

}  // namespace

int LGBM_BoosterLoadModelFromString(const char* model_str, int* out_num_iterations, BoosterHandle* out) {
    if (!model_str || !out) return fail("no model text");
    // XGBoost reads its model text unchecked.
    const std::string fault = gbdt::boosterTextFault(model_str);
    if (!fault.empty()) return fail("unsound booster model: " + fault);
    return loadCheckedText(model_str, out_num_iterations, out);
}

int gbdt::loadBooster(const BoosterLoader& loader, const BoosterShape& shape, const char* text, int* rounds,
                      BoosterHandle* out) {
    if (!text || !out) return fail("no model text");
    const std::string fault = boosterTextFault(text, loader, shape);
    if (!fault.empty()) return fail("unsound booster model: " + fault);
    // The load goes into a local handle, so *out is written only after the class count has been
    // checked too.
    BoosterHandle h = nullptr;
    if (loadCheckedText(text, rounds, &h) != 0) return -1;
    // What XGBoost made of it, held to the check once more: its scores
    // fill rows of the loader's class count.
    const int classes = booster(h)->numClass;
    if (classes != loader.classes) {
        // *out has not been set yet, so the caller has no handle to free and it must happen here.
        LGBM_BoosterFree(h);
        return fail("unsound booster model: it gives " + std::to_string(classes) + " scores a row, " + loader.name +
                    " reads " + std::to_string(loader.classes));
    }
    *out = h;
    return 0;
}

// Finds out whether a text loads by loading it fully and dropping the result. An empty string
// means it does.
std::string gbdt::boosterTextLoadFault(const char* text) {
    BoosterHandle handle = nullptr;
    int rounds = 0;
    if (LGBM_BoosterLoadModelFromString(text, &rounds, &handle) != 0) {
        const std::string why = LGBM_GetLastError();
        // An empty reason is replaced, since the caller would take it for success.
        return why.empty() ? std::string("not a booster model") : why;
    }
    LGBM_BoosterFree(handle);
    return std::string();
}

int gbdt::loadTrainedBooster(const char* text, int* rounds, BoosterHandle* out) {
    return LGBM_BoosterLoadModelFromString(text, rounds, out);
}

// A null handle is accepted, as deleting a null pointer does nothing.
int LGBM_BoosterFree(BoosterHandle handle) {
    delete booster(handle);
    return 0;
}

int LGBM_BoosterGetNumFeature(BoosterHandle handle, int* out_len) {
    if (!handle || !out_len) return fail("no booster");
    *out_len = int(booster(handle)->numFeature);
    return 0;
}

int LGBM_BoosterGetNumClasses(BoosterHandle handle, int* out_len) {
    if (!handle || !out_len) return fail("no booster");
    *out_len = booster(handle)->numClass;
    return 0;
}

// Copies the caller's matrix into a row-major buffer, wraps it in an XGBoost matrix, predicts, and
// widens the scores to double. The buffer belongs to the booster and is overwritten by each call,
// so calls on one booster must not overlap.
int LGBM_BoosterPredictForMat(BoosterHandle handle, const void* data, int data_type, int32_t nrow, int32_t ncol,
                              int is_row_major, int predict_type, int num_iteration, const char* parameter,
                              int64_t* out_len, int64_t out_capacity, double* out_result) {
    (void)parameter;  // one thread per booster, whatever it asks
    Booster* b = booster(handle);
    if (!b) return fail("no booster");
    if (!b->xgb) return fail("the booster has no model yet");
    if (!gbdt::applyRollbacks(b)) return -1;
    if (data_type != C_API_DTYPE_FLOAT32 && data_type != C_API_DTYPE_FLOAT64)
        return fail("unknown data type " + std::to_string(data_type));
    if (predict_type != C_API_PREDICT_NORMAL) return fail("unsupported prediction type " + std::to_string(predict_type));
    if (nrow < 0 || ncol <= 0) return fail("bad matrix shape");
    if (bst_ulong(ncol) != b->numFeature)
        return fail("the model has " + std::to_string(b->numFeature) + " features, the rows " + std::to_string(ncol));
    const size_t n = size_t(nrow) * size_t(ncol);
    b->rows.resize(n);
    for (size_t r = 0; r < size_t(nrow); ++r)
        for (size_t c = 0; c < size_t(ncol); ++c) {
            // In a matrix of 2 rows and 3 columns, row 0 column 2 is element 2 when stored by rows
            // and 2 * 2 + 0 = 4 when stored by columns.
            const size_t at = is_row_major ? r * size_t(ncol) + c : c * size_t(nrow) + r;
            const double v = data_type == C_API_DTYPE_FLOAT64 ? static_cast<const double*>(data)[at]
                                                              : double(static_cast<const float*>(data)[at]);
            // A column beyond the end of categorical counts as numeric.
            b->rows[r * size_t(ncol) + c] = gbdt::featureValue(v, c < b->categorical.size() && b->categorical[c]);
        }
    // Four rows and three classes want 12 values. The number is reported before the capacity test,
    // so a caller whose buffer is too small still learns the size it needs.
    const size_t want = size_t(nrow) * size_t(b->numClass);
    if (out_len) *out_len = int64_t(want);
    if (out_capacity < 0 || uint64_t(out_capacity) < want)
        return fail("the booster gives " + std::to_string(want) + " values for " + std::to_string(nrow) +
                    " rows, more than the " + std::to_string(out_capacity) + " its caller holds");
    if (nrow == 0) return 0;

    DMatrixHandle matrix = nullptr;
    const gbdt::XgbApi& xgb = xgbLoaded();
    // NAN is the value XGBoost is told to treat as missing.
    if (!xgbOk(xgb.XGDMatrixCreateFromMat(b->rows.data(), bst_ulong(nrow), bst_ulong(ncol), NAN, &matrix))) return -1;
    std::unique_ptr<void, int (*)(DMatrixHandle)> owner(matrix, xgb.XGDMatrixFree);
    // An end of 0 means all rounds to XGBoost. With 30 rounds, asking for 50 gives 30, while 0 or
    // a negative number gives 0 and so the whole model.
    const int end = num_iteration > 0 ? std::min(num_iteration, b->rounds) : 0;
    const std::string config = "{\"type\": 0, \"training\": false, \"iteration_begin\": 0, \"iteration_end\": " +
                               std::to_string(end) + ", \"strict_shape\": false}";
    const bst_ulong* shape = nullptr;
    bst_ulong dim = 0;
    const float* result = nullptr;
    if (!xgbOk(xgb.XGBoosterPredictFromDMatrix(b->xgb, matrix, config.c_str(), &shape, &dim, &result))) return -1;
    // The product of the reported shape, such as 4 by 3 = 12, must equal want, or the copy below
    // would run past the library's result or leave rows unfilled.
    size_t got = 1;
    for (bst_ulong i = 0; i < dim; ++i) got *= size_t(shape[i]);
    if (got != want) return fail("the booster gave " + std::to_string(got) + " values for " + std::to_string(want));
    for (size_t i = 0; i < want; ++i) out_result[i] = double(result[i]);
    return 0;
}

// Meant to be called with any buffer: *out_len gets the full size with the closing zero, and the
// text is copied only if it fits. A text of 100 bytes reports 101, and a buffer of 100 stays
// untouched although 0 is returned, so the caller must compare the sizes.
int LGBM_BoosterSaveModelToString(BoosterHandle handle, int num_iteration, int64_t buffer_len, int64_t* out_len,
                                  char* out_str) {
    Booster* b = booster(handle);
    if (!b || !out_len) return fail("no booster");
    if (!b->xgb) return fail("the booster has no model yet");
    if (!gbdt::applyRollbacks(b)) return -1;
    ::BoosterHandle source = b->xgb;
    ::BoosterHandle sliced = nullptr;
    // A slice is made just for a proper prefix of the rounds; otherwise the booster itself is
    // saved.
    if (num_iteration > 0 && num_iteration < b->rounds) {
        if (!xgbOk(xgbLoaded().XGBoosterSlice(b->xgb, 0, num_iteration, 1, &sliced))) return -1;
        source = sliced;
    }
    // Owns the slice alone, never b->xgb. Without a slice it holds null and frees nothing.
    std::unique_ptr<void, int (*)(::BoosterHandle)> owner(sliced, xgbLoaded().XGBoosterFree);
    bst_ulong length = 0;
    const char* text = nullptr;
    if (!xgbOk(xgbLoaded().XGBoosterSaveModelToBuffer(source, "{\"format\": \"json\"}", &length, &text))) return -1;
    *out_len = int64_t(length) + 1;
    // The copy is made while owner still keeps the slice alive, because the text is memory of the
    // library and not of the caller.
    if (out_str && buffer_len >= *out_len) {
        std::memcpy(out_str, text, size_t(length));
        out_str[length] = '\0';
    }
    return 0;
}
