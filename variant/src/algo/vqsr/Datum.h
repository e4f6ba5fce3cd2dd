// Training datum of variant recalibration: one call reduced to a few class
// flags, its position and QUAL, and the values of the chosen annotations.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

class MultivariateGaussian;

class Datum {
public:
    Datum() = default;
    virtual ~Datum() = default;
    // Moves keep the vectors' storage: datums travel from shard to algo.
    Datum(const Datum&) = default;
    Datum(Datum&&) noexcept = default;
    Datum& operator=(const Datum&) = default;
    Datum& operator=(Datum&&) noexcept = default;

    // Phred-scaled while collected, log10 odds after the shard ends.
    double prior = 2.0;
    // Positive log10 likelihood, then the VQSLOD.
    double lod = 0;
    // Nearest component found by k-means; owned by the mixture model.
    MultivariateGaussian* assignedGaussian = nullptr;
    int32_t culprit = -1;
    std::vector<double> values;
    // Empty until the training flow sizes it; while empty a NaN value is missing.
    std::vector<bool> missing;

    virtual void resize(int n) {
        values.resize(n, 0.0);
        missing.resize(n, false);
    }

    bool isMissing(size_t j) const { return missing.empty() ? std::isnan(values[j]) : bool(missing[j]); }
};

class VariantDatum : public Datum {
public:
    bool known = false;
    bool truth = false;
    bool training = false;
    bool bad = false;
    bool ti = false;
    bool snp = false;
    bool outlier = false;
    bool aggre = false;
    int32_t cc = 0;
    int16_t typeBits = 1;
    int16_t altCount = 1;
    double qual = 0;
    int32_t pos = 0;
    int32_t refLen = 0;
    int32_t contig = -1;
};
