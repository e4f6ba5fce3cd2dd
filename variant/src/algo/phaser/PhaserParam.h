// The variant phaser's options, read by the algo and every phasing step.
#pragma once

#include <cstdint>
#include <string>

namespace PHASER {

// Plain option values whose in-class defaults make a default-constructed object complete. By
// default read_flag_mask holds every bit of fixed_mask plus 0x500. The struct checks neither
// ranges nor relations between fields, so code that sets them must.
struct PhaserParam {
    uint32_t read_flag_mask = 0x360704;
    uint32_t fixed_mask = 0x360204;
    int var_type = 1;
    int ploidy = 2;
    double call_conf = 30;
    int margin = 10000;
    int max_region_size = 100000000;
    int max_region_vars = 50000000;
    int min_region_link = 1;
    bool trust_input_gt = false;
    int prune_factor = 3;
    double prune_ratio = 0.15;
    int min_phase_depth = 0;
    double min_phase_depth_ratio = 0.2;
    double min_phase_relative_ratio = 0.2;
    double max_poor_depth_ratio = 1.0;
    int ignore_del_len = 300;
    std::string out_bed;
    bool output_bed_tag = false;
    int max_depth = 0;
};

}  // namespace PHASER
