// Read models of the PairHMM: how a read's qualities become per-position
// transitions, and how a read's row of likelihoods is post-processed.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "algo/vcall/pairhmm/PairHMM.h"

// Lowers insertion and deletion qualities inside tandem repeats.
class IndelQualModel {
public:
    virtual ~IndelQualModel() {}
    // For repeatCount copies of unit[0, unitLength): each quality becomes the
    // smaller of its value and the model's; no value leaves both unchanged.
    virtual void capQuals(const char* unit, int unitLength, int repeatCount, uint8_t* insQual,
                          uint8_t* delQual) const = 0;
};

// Qualities from a PCR error rate, by repeat count (0..20).
class OriginalIndelQualModel : public IndelQualModel {
public:
    void init(double pcrErrorRate);
    void capQuals(const char* unit, int unitLength, int repeatCount, uint8_t* insQual,
                  uint8_t* delQual) const override;
    uint8_t table[21] = {};
};

// Parameter readers of setParams: the current value when the name is
// absent; std::domain_error / std::out_of_range for unacceptable values.
uint8_t getUInt8Param(const std::map<std::string, double>& params, const char* name, uint8_t current);
int32_t getIntParam(const std::map<std::string, double>& params, const char* name, int32_t current);
double getDoubleParam(const std::map<std::string, double>& params, const char* name, double current);

// Debug dump of a prepared read on standard error.
void printPreparedRead(const ReadClip& clip, int L, const char* bases, const uint8_t* quals,
                       const char* ins, const char* del);

// The tandem repeat at pos of bases[0, L): unit length and copy count.
void findTandemRepeat(const char* bases, int L, int pos, int& unitLength, int& count);

class HaploModel : public PairHMM::Model {
public:
    HaploModel() = default;
    HaploModel(const HaploModel&) = delete;
    HaploModel& operator=(const HaploModel&) = delete;
    ~HaploModel() override;

    bool setParams(const std::map<std::string, double>& params) override;
    int readBufferSize(int maxReadLen) const override { return 4 * maxReadLen; }
    int prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const override;
    void finishRead(const ReadClip& clip, double* row, int nAlleles, int refIndex) const override;

    // The names setParams reads (others it leaves alone); null-ended.
    static const char* const kParamNames[];

    IndelQualModel* indelQualModel = nullptr;  // owned
    uint8_t insQualCap = 255;
    uint8_t delQualCap = 255;
    uint8_t constantGCP = 10;
    uint8_t mapQualCap = 0;
    uint8_t baseQualThresh = 18;
    double log10MismapRate = -4.5;
    double maxErrorRatePerBase = 0.02;
    double maxErrorsForRead = 2.0;
    double log10QualPerBase = -4.0;
    int32_t filterPoorlyModeledRead = 1;
    int32_t useSymmetricalCap = 0;
};

class IndelModel : public PairHMM::Model {
public:
    IndelModel(uint8_t gop, uint8_t gcp);
    bool setParams(const std::map<std::string, double>& params) override;
    int readBufferSize(int maxReadLen) const override { return maxReadLen; }
    int prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const override;
    void finishRead(const ReadClip&, double*, int, int) const override {}

    // Gap quality by homopolymer run length.
    uint8_t table[20] = {};
    uint8_t indelGOP = 0;
    uint8_t indelGCP = 0;

private:
    void buildTable();
};

class TumorNormalModel : public PairHMM::Model {
public:
    explicit TumorNormalModel(int sel) : selector(sel) {}
    bool setParams(const std::map<std::string, double>& params) override;
    int readBufferSize(int maxReadLen) const override { return 4 * maxReadLen; }
    int prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const override;
    void finishRead(const ReadClip& clip, double* row, int nAlleles, int refIndex) const override;

    int32_t selector;
    HaploModel tumor;
    HaploModel normal;

private:
    const HaploModel& pick(const ReadClip& clip) const;
};
