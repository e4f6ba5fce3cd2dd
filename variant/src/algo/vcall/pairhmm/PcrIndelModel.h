// Indel-quality caps by repeat unit and repeat length, loaded from a PCR
// indel model file: text lines "unit length insQual delQual".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/vcall/pairhmm/PairHMMModel.h"

class IndelQualCalTable : public IndelQualModel {
public:
    // Throws std::runtime_error when the file cannot be opened, RuntimeError
    // for a repeat length or quality out of range.
    explicit IndelQualCalTable(const char* path);
    ~IndelQualCalTable() override;
    void capQuals(const char* unit, int unitLength, int repeatCount, uint8_t* insQual,
                  uint8_t* delQual) const override;

    // Entry k - 1 of a unit: the caps for k copies.
    std::map<std::string, std::vector<std::pair<uint8_t, uint8_t>>> table;

    // Longest repeat length a line may give.
    static constexpr unsigned kMaxRepeatLength = 65536;
};
