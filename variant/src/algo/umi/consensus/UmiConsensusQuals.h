// The values a UMI consensus record carries: the base and phred quality of
// every position from its four base likelihoods, the base insertion and
// deletion qualities (BI, BD) from indel-length likelihoods, and the quality
// tables that translate a lone read's qualities through a base error model.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class ConsensusStat;
class UMIParam;

namespace UMI_MODEL {
class BaseErrorModel;
class IndelErrorModel;
}  // namespace UMI_MODEL

// The error before UMI tagging, the duplex indel errors and the ceilings of
// the three qualities, from finalized settings.
struct ConsensusQualitySettings {
    explicit ConsensusQualitySettings(const UMIParam& p);
    double preErrorProb;
    double preKeep;  // 1 - 0.75 x preErrorProb
    int duplexInsPhred;
    double duplexInsProb;
    int duplexDelPhred;
    double duplexDelProb;
    // 93 with capped qualities, else 254 (a first quality byte of 255 means
    // "no qualities" in BAM), and no higher than the pre-UMI phred or the
    // duplex indel phreds.
    int baseCeiling;
    int insCeiling;
    int delCeiling;
};

// Bases and qualities of L positions from 4 x L likelihoods (A, C, G, T) and
// counts; adds rint(weight x compared bases) and the substitutions to stat.
void callBases(const ConsensusQualitySettings& s, const double* lik, const int32_t* counts, int L, std::string& bases,
               std::vector<uint8_t>& quals, ConsensusStat& stat, double weight);

// BI and BD of L positions (phred + 33, 1 to 93) from model.dim likelihoods
// and counts per position; null lik gives every position the model's own
// one-base insertion and deletion values.
void callIndelQuals(const ConsensusQualitySettings& s, const UMI_MODEL::IndelErrorModel& model, const double* lik,
                    const int32_t* counts, int L, std::string& bi, std::string& bd, ConsensusStat& stat);

// Per base model, the 256 output qualities of the input qualities of a lone
// read. Built once, read by every thread.
class BQLookupMap {
public:
    void add(const UMI_MODEL::BaseErrorModel* model, int ceiling);
    // out[j] = table[in[j]] for j < n; false when the model has no table.
    bool lookup(const UMI_MODEL::BaseErrorModel* model, const uint8_t* in, uint8_t* out, int n) const;
    bool has(const UMI_MODEL::BaseErrorModel* model) const { return data.count(model) != 0; }

private:
    std::map<const UMI_MODEL::BaseErrorModel*, std::vector<uint8_t>> data;
};
