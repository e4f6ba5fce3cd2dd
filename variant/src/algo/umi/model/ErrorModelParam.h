// The settings every UMI error model copies when it is built: the tail of the
// UMI parameter block, filled from its "umi-consensus" options.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace UMI_MODEL {

struct TidInterval;

struct ErrorModelParam {
    int32_t err_model_mode = 3;  // bit 0 base model, bit 1 indel model
    int32_t debug = 0;
    int32_t reserved_a = 0;
    int32_t indel_err_cutoff = 10;
    int32_t rep_len_thresh = 10;
    int32_t max_rep_unit_len = 0;
    int32_t err_model_train_min_base_qual = 10;
    // Follows err_model_train_min_base_qual whenever that option is set.
    int32_t train_min_base_qual_copy = -1;
    int32_t reserved_b = 0;
    int32_t locus_min_depth = 1000;
    int32_t locus_max_sites = 1000000;
    double locus_max_delta = 1.0;
    int32_t err_model_train_mode = 1;
    int32_t indel_err_model_train_mode = 2;
    int64_t err_model_train_data_size = 2000000;
    int64_t err_model_min_train_data_size = 100;
    int64_t indel_err_model_train_data_size = 10000000;
    int64_t indel_err_model_min_train_data_size = 1000;
    double indel_err_ext = 0.1;
    // The training region by contig index; shared between copies.
    std::shared_ptr<std::vector<TidInterval>> training_intervals;
    int32_t max_repeat_unit_size = 2;
    int32_t min_repeat_count = 4;
    int32_t max_repeat_count = 100;
    int32_t repeat_min_map_qual = 20;
    int32_t repeat_min_group_count = 100;
    double repeat_min_decay = 1.5;
    std::string repeat_detail;
    std::string repeat_model;
};

}  // namespace UMI_MODEL
