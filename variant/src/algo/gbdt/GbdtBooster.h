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
#include <string>

#include "algo/gbdt/GbdtModelCheck.h"

typedef void* BoosterHandle;
typedef void* DatasetHandle;

#define C_API_DTYPE_FLOAT32 (0)
#define C_API_DTYPE_FLOAT64 (1)
#define C_API_PREDICT_NORMAL (0)

namespace gbdt {
// Makes OpenMP's waiting threads sleep rather than spin unless the user chose
// a wait policy (OMP_WAIT_POLICY or GOMP_SPINCOUNT). The runtime reads them
// once, when it loads with XGBoost at the first booster call, which calls
// this first.
void preferPassiveWaiting();

// The one way a model's booster is loaded: text is refused (-1, the reason
// as the last error) unless it is what the loader's trainer writes for rows
// of that shape (boosterTextFault with loader and shape) before XGBoost reads
// it; *rounds gets its boosting rounds.
int loadBooster(const BoosterLoader& loader, const BoosterShape& shape, const char* text, int* rounds,
                BoosterHandle* out);

// Whether text loads as a booster at all, whatever rows it scores: empty, or
// the reason. For a booster file packed into a model document, which the
// loader of its apply holds to its shape when it loads it.
std::string boosterTextLoadFault(const char* text);

// A booster this run's trainer trained, from the text its save gave: no
// file's shape to hold it to. Only the trainer calls it (the symbol check's
// call table lists who may).
int loadTrainedBooster(const char* text, int* rounds, BoosterHandle* out);
}  // namespace gbdt

// The message of the calling thread's last failure.
const char* LGBM_GetLastError();

// A booster from a model text; *out_num_iterations gets its boosting rounds.
// A text that is no sound model (gbdt::boosterTextFault) is refused before
// XGBoost reads it.
int LGBM_BoosterLoadModelFromString(const char* model_str, int* out_num_iterations, BoosterHandle* out);
int LGBM_BoosterFree(BoosterHandle handle);
// The number of features a row of the model holds.
int LGBM_BoosterGetNumFeature(BoosterHandle handle, int* out_len);
// 1 for a binary model, else the number of classes.
int LGBM_BoosterGetNumClasses(BoosterHandle handle, int* out_len);
// Predicts nrow rows of ncol features (predict_type C_API_PREDICT_NORMAL
// only) with the first num_iteration rounds (<= 0: all) into out_result,
// which holds out_capacity values; *out_len gets nrow x classes, and a buffer
// shorter than that is refused before anything is written. parameter may
// name the thread count ("nthread=1", "num_threads=1"); one thread is used
// anyway.
int LGBM_BoosterPredictForMat(BoosterHandle handle, const void* data, int data_type, int32_t nrow, int32_t ncol,
                              int is_row_major, int predict_type, int num_iteration, const char* parameter,
                              int64_t* out_len, int64_t out_capacity, double* out_result);
// The model text of the first num_iteration rounds (<= 0: all): *out_len
// gets its length with the NUL; the text is copied when buffer_len holds it.
int LGBM_BoosterSaveModelToString(BoosterHandle handle, int num_iteration, int64_t buffer_len, int64_t* out_len,
                                  char* out_str);

// Training. Parameters are "name=value" words separated by white space, with
// the booster's names mapped to XGBoost's:
//   objective binary -> binary:logistic, multiclass -> multi:softprob;
//   boosting gbdt -> gbtree; metric (comma list) binary_logloss -> logloss,
//   binary_error -> error, multi_logloss -> mlogloss, multi_error -> merror,
//   auc; num_class; learning_rate -> eta; num_leaves -> max_leaves with the
//   lossguide growth; max_depth (-1, 0 or past gbdt::kMaxTreeDepth: that
//   depth, with lossguide for -1 and 0);
//   min_child_weight; scale_pos_weight; min_split_gain -> gamma;
//   reg_alpha -> alpha; reg_lambda -> lambda;
//   feature_fraction -> colsample_bytree;
//   bagging_fraction -> subsample; seed; max_bin; verbosity (-1 -> 0);
//   num_threads -> nthread (-1 or 0: XGBoost's default).
// Accepted without an XGBoost counterpart: num_trees and
// early_stopping_round (the caller's loop and stopping), bagging_freq
// (XGBoost samples every round), min_data_in_leaf (no row-count bound).
// Dataset parameters: categorical_feature (column indexes), header and
// label_column (files; the label must be column 0), verbosity; two_round,
// subsample_for_bin and bin_construct_sample_cnt have no counterpart; the
// booster accepts these names too and ignores them. Any other name is
// refused.
// Trees are grown with the hist method, which reads categorical columns.

// A dataset of nrow rows of ncol features; the reference lends its
// categorical columns when the parameters name none.
int LGBM_DatasetCreateFromMat(const void* data, int data_type, int32_t nrow, int32_t ncol, int is_row_major,
                              const char* parameters, DatasetHandle reference, DatasetHandle* out);
// A dataset from a CSV file (',' or tab separated), the label in column 0;
// the rows are counted and checked at once. With a reference it is an
// evaluation set, read at once; without one it is a training set, read in
// batches into XGBoost's quantile matrix when its booster is made (a byte per
// value instead of eight, the same trees). Used as an evaluation set, such a
// set not yet read is read whole.
int LGBM_DatasetCreateFromFile(const char* filename, const char* parameters, DatasetHandle reference,
                               DatasetHandle* out);
// "label" or "weight", num_element values of type C_API_DTYPE_FLOAT32 or
// C_API_DTYPE_FLOAT64. Negative weights (held-out rows) count as |w|.
int LGBM_DatasetSetField(DatasetHandle handle, const char* field_name, const void* field_data, int num_element,
                         int type);
int LGBM_DatasetFree(DatasetHandle handle);
// A booster to train on the dataset; evaluation sets added later are data
// sets 1, 2, ... in the order added (the training data is set 0).
int LGBM_BoosterCreate(DatasetHandle train_data, const char* parameters, BoosterHandle* out);
int LGBM_BoosterAddValidData(BoosterHandle handle, DatasetHandle valid_data);
int LGBM_BoosterUpdateOneIter(BoosterHandle handle, int* is_finished);
int LGBM_BoosterRollbackOneIter(BoosterHandle handle);
int LGBM_BoosterGetEvalCounts(BoosterHandle handle, int* out_len);
// The metric names, each into a buffer of 256 bytes.
int LGBM_BoosterGetEvalNames(BoosterHandle handle, int* out_len, char** out_strs);
// The metric values of the current model on data set data_idx.
int LGBM_BoosterGetEval(BoosterHandle handle, int data_idx, int* out_len, double* out_results);
// Per feature (0 when unused): split counts (type 0) or total gains (type 1).
int LGBM_BoosterFeatureImportance(BoosterHandle handle, int num_iteration, int importance_type,
                                  double* out_results);
