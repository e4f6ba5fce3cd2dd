#pragma once
// Mirrowen's record of one target (after segmentation, of one segment): its
// span, reference base and numeric features, with the fixed feature layout
// and the tab-separated table the end of the run writes.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace cnv {

struct TargetRecord {
    std::string contig;
    uint32_t start = 0;  // 0-based
    uint32_t end = 0;    // exclusive, the target's own end
    char ref = 'N';
    std::vector<double> features;
};

// The 15 feature names in vector order ("OB" and "OB0" four times each).
const std::vector<std::string>& featureNames();

// Name -> position of its first occurrence, and name -> occurrences.
void buildFeatureMaps(std::map<std::string, int>& index, std::map<std::string, int>& count);

// "contig\tstart\tend\t" and one column per position of columns (name ->
// position; unnamed positions "NA"), then per record "%s\t%u\t%u\t" and its
// features in "%g", tab-separated, for every list in order. RuntimeError
// naming the path when the file cannot be created, written or closed.
void writeTargetTable(const std::string& path, const std::vector<std::vector<TargetRecord>>& records,
                      const std::map<std::string, int>& columns);

}  // namespace cnv
