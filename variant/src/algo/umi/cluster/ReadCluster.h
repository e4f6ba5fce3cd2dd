// Read clusters: the reads of one duplicate signature, shared by duplicate
// marking and the UMI grouping and consensus.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

class BAMRead;

// Reads of one duplicate signature. Clusters never own their reads.
class ReadCluster {
public:
    virtual ~ReadCluster() {}
    int id = 0;
    std::string key;
    std::string tag;
};

class SingleReadCluster : public ReadCluster {
public:
    int64_t position = 0;
    std::vector<BAMRead*> reads;
    std::vector<int32_t> scores;
    uint32_t spanMismatch = 0;
};

class PairedReadCluster : public ReadCluster {
public:
    int64_t spanBegin = 0;
    int64_t spanEnd = 0;
    std::vector<std::pair<BAMRead*, BAMRead*>> pairs;
    std::vector<int32_t> scores;
};

typedef std::deque<SingleReadCluster> SingleReadClusterArray;
typedef std::deque<PairedReadCluster> PairedReadClusterArray;
