// The tunables of the two haplotype somatic callers, Trevasin2 and Pardune2:
// the fields both share, each caller's own record, and the settings the algo
// keeps outside the record. Every engine copies its caller's record whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/haplotype/Trimmer.h"

enum : int32_t { SOMATIC_PCR_NONE = 0, SOMATIC_PCR_HOSTILE = 1, SOMATIC_PCR_AGGRESSIVE = 2,
                 SOMATIC_PCR_CONSERVATIVE = 3 };
// Bits of trim_flags; region processing adds the clip bit when it clips reads.
enum : int32_t { SOMATIC_TRIM_SOFT_CLIP = 1, SOMATIC_TRIM_ADAPTOR = 2, SOMATIC_TRIM_CLIPPED = 4 };

// The feature-graph settings these callers start from (the assembler's own
// defaults but for the soft-clip threshold).
FeatureGraphSettings somaticFeatureGraphDefaults();

struct HapSomaticParam {
    int32_t prune_factor = 0;
    int32_t min_base_qual = 10;
    std::vector<int32_t> kmer_sizes{10, 25};
    int32_t assemble_mode = 1;
    int32_t resample_depth = 100000;
    int32_t resample_read_len = 100;
    bool adaptive_prune = true;
    double prune_init_err = 0.001;
    double prune_min_lod = 1.0;
    double prune_min_seed_lod = 4.0;
    int32_t prune_max_vars = 100;
    FeatureGraphSettings fg = somaticFeatureGraphDefaults();
    bool detect_pon = false;
    int32_t contamination_downsample_mode = 1;
    float min_init_tumor_lod = 2.0f;
    float min_normal_lod = 2.2f;
    double min_tumor_lod = 3.0;
    double tumor_contamination_frac = 0;
    double normal_contamination_frac = 0;
    double default_af = 1e-6;             // tumor-normal runs
    double default_af_tumor_only = 5e-8;  // tumor-only runs
    uint32_t read_flag_mask = 0x360704;
    uint32_t read_flag_mask_fixed = 0x360204;
    int32_t clip_min_base_qual = 10;
    int32_t read_filter_min_map_qual = 20;
    int32_t phmm_chunk_size = 1000;
    int32_t pcr_indel_model = SOMATIC_PCR_CONSERVATIVE;
    std::string pcr_indel_model_file;
    std::string phmm_param;
    double max_error_per_read = 2.0;
    int32_t max_mnp_distance = 1;
    bool independent_mates = false;
    bool phasing = true;
    std::string read_flag_mask_text;
    bool call_pon_sites = false;
    double max_germline_af = 0.01;
    int32_t trim_flags = SOMATIC_TRIM_ADAPTOR;
    int32_t callable_depth = 10;
    bool given_include_all = false;
};

struct Trevasin2Param : HapSomaticParam {
    bool call_germline_sites = false;
    int32_t min_read_len = 30;
    int32_t min_scored_read_span = 10;
    bool dont_boost_quals = false;
};

struct Pardune2Param : HapSomaticParam {
    int32_t expect_dcov_MK = 10000;
    MultiKmerAssembler::PruneParam multi_kmer;
    int32_t max_region_size = 300;
    int32_t region_extension = 100;
};

// What the algo keeps beside its record.
struct HapSomaticSettings {
    Trimmer trimmer;
    std::string tumor_sample;
    std::string normal_sample;
    int tumorIndex = -1;
    int normalIndex = -1;  // -1: a tumor-only run
    std::string germline_vcf;
    std::vector<std::string> pon;
    std::string bam_output;
    int32_t trim_itr_errors = 1;
    std::string given;
    bool merge = false;
};
