// The booster calls of the variant models, in the calling convention the
// models are written against (LGBM_* names, status 0 or -1, the message of
// the last failure from LGBM_GetLastError), implemented over XGBoost. A model
// text is XGBoost's JSON model; the length the save call reports counts the
// terminating NUL, which model documents keep.
//
// Prediction reads row-major rows of doubles or floats as float32 (values
// beyond float range become +-FLT_MAX, negative codes of categorical columns
// are missing, NaN is missing) on one thread per booster: a binary model
// gives one probability per row, a multi-class model one row of class
// probabilities per record.
#pragma once

#include <cstdint>

typedef void* BoosterHandle;

#define C_API_DTYPE_FLOAT32 (0)
#define C_API_DTYPE_FLOAT64 (1)
#define C_API_PREDICT_NORMAL (0)

// The message of the calling thread's last failure.
const char* LGBM_GetLastError();

// A booster from a model text; *out_num_iterations gets its boosting rounds.
int LGBM_BoosterLoadModelFromString(const char* model_str, int* out_num_iterations, BoosterHandle* out);
int LGBM_BoosterFree(BoosterHandle handle);
// 1 for a binary model, else the number of classes.
int LGBM_BoosterGetNumClasses(BoosterHandle handle, int* out_len);
// Predicts nrow rows of ncol features (predict_type C_API_PREDICT_NORMAL
// only) with the first num_iteration rounds (<= 0: all); out_result must hold
// nrow x classes values, *out_len gets that count. parameter may name the
// thread count ("nthread=1", "num_threads=1"); one thread is used anyway.
int LGBM_BoosterPredictForMat(BoosterHandle handle, const void* data, int data_type, int32_t nrow, int32_t ncol,
                              int is_row_major, int predict_type, int num_iteration, const char* parameter,
                              int64_t* out_len, double* out_result);
// The model text of the first num_iteration rounds (<= 0: all): *out_len
// gets its length with the NUL; the text is copied when buffer_len holds it.
int LGBM_BoosterSaveModelToString(BoosterHandle handle, int num_iteration, int64_t buffer_len, int64_t* out_len,
                                  char* out_str);
