// The settings of the UMI consensus, clustering, barcode correction and error
// models, and their "umi-consensus" option set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo/OptionValueText.h"
#include "algo/umi/model/ErrorModelParam.h"

class IntervalList;
namespace UMI_MODEL {
struct TidInterval;
}
namespace SMITHWATERMAN {
struct Parameters;
}

// The training region, shared by the copies of a parameter block; padded once.
struct TrainingRegion {
    TrainingRegion();
    ~TrainingRegion();
    std::unique_ptr<IntervalList> list;
    bool padded = false;
};

// A plain value: copies copy the strings, sets and maps and share the
// training region and the soft-clip scoring record.
class UMIParam {
public:
    UMIParam();
    UMIParam(const UMIParam&);
    UMIParam& operator=(const UMIParam&);
    ~UMIParam();

    // Applies one option; true when the value was taken unchanged. Bad
    // numbers and unknown keys print "umi-consensus: ..." on standard error
    // and give false; a bad read_group, copy_tags or training_region throws
    // InvalidArgument. Whatever the key, a copy-tag set without BI and BD
    // clears the indel-model bit of err_model_mode afterwards.
    bool setOption(const std::string& key, const std::string& value);
    // The error probabilities from their phred settings, and the training
    // region padded by region_padding (once) and merged.
    void finalize();

    int32_t mode = 2;
    int32_t duplex = -1;
    int32_t debug = 0;
    int32_t output_overlapped_pairs = 0;
    int32_t duplex_umi_protocol = 0;
    int32_t use_repeat_model = 0;
    int32_t tag_stat = 0;
    std::string read_group_id;
    std::string read_name_prefix = "UMI-";
    std::map<std::string, std::string> read_group_fields;
    std::set<std::string> copy_tags = {"XR", "RX", "MI", "BI", "BD", "XZ"};
    std::string umi_tag = "XR";
    std::string molecule_tag = "MI";
    std::string group_size_tag = "XZ";
    std::string save_model, load_model;
    std::string save_indel_model, load_indel_model;
    std::string save_duplex_model, load_duplex_model;
    std::string save_duplex_indel_model, load_duplex_indel_model;
    std::shared_ptr<TrainingRegion> training_region;
    std::string training_region_text;
    int32_t region_padding = 0;
    int32_t min_map_qual = 0;
    int32_t min_base_qual = 0;
    int32_t min_consensus_base_qual = 40;
    uint16_t cap_base_qual = 1;
    int32_t pre_umi_error_rate = 255;   // phred
    int32_t post_umi_error_rate = 255;  // phred
    // Derived by finalize.
    double pre_umi_error_prob = 0;
    double post_umi_error_prob = 0;
    double pre_umi_keep = 0;  // 1 - 0.75 x pre_umi_error_prob
    double duplex_ins_prob = 0;
    double duplex_del_prob = 0;
    int32_t duplex_ins_phred = 255;
    int32_t duplex_del_phred = 255;
    double max_base_error_rate = 0.1;
    int32_t max_edit_dist = 1;
    int32_t min_reads = 1;
    int32_t duplex_per_strand_min_reads = 1;
    int32_t duplex_training_per_strand_min_reads = 2;
    // Hamming limit of sequence clustering: single reads, twice for pairs.
    int32_t group_window = 5;
    int32_t coord_cmp_tol = 0;
    int32_t edit_dist_tol = -1;
    int32_t softclip_consensus_mode = 0;
    int32_t local_realign_nonoverlap = 1;
    // Trims the ends of a group's common-event mask.
    int32_t common_event_flag = 1;
    UMI_MODEL::ErrorModelParam model;
    // The contig-index intervals the error-model statistics are kept over,
    // shared by the copies; null until training sets them up.
    std::shared_ptr<const std::vector<UMI_MODEL::TidInterval>> training_intervals;
    int32_t sorted_output = 1;
    std::shared_ptr<const SMITHWATERMAN::Parameters> softclip_consensus_sw_param;

private:
    bool setSoftclipScoring(const std::string& key, const std::string& value);
    void setReadGroup(const std::string& key, const std::string& value);
    void setCopyTags(const std::string& key, const std::string& value);
    void setTrainingRegion(const std::string& key, const std::string& value);
};
