// Truth-sensitivity tranches of recalibrated variants and the tranches file
// that carries their VQSLOD cut-offs from VarCal to ApplyVarCal.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/vqsr/Datum.h"

// Variant type a recalibration model covers.
typedef int VariantMode;
enum { VM_NON_VARIANT = 0, VM_SNP = 1, VM_INDEL = 2, VM_BOTH = 3, VM_MNP = 4 };

// The name of a mode, "" outside 0..4.
std::string variantModeName(int mode);

class Tranche {
public:
    Tranche(double ts, double minVQSLod, int numKnown, double knownTiTv, int numNovel, double novelTiTv,
            int accessibleTruthSites, int callsAtTruthSites, int model, const std::string& name);

    std::string name;
    double targetTruthSensitivity;
    double minVQSLod;
    double knownTiTv;
    double novelTiTv;
    int numKnown;
    int numNovel;
    int model;
    int accessibleTruthSites;
    int callsAtTruthSites;
};

class SelectionMetric {
public:
    SelectionMetric(const std::string& name, const std::vector<Datum*>* sorted) : name(name), data(sorted) {}
    virtual ~SelectionMetric() = default;
    virtual double threshold(double target) const = 0;
    virtual void computeRunning() = 0;
    virtual double runningValue(int index) const { return runningValues[index]; }

    std::string name;
    std::vector<double> runningValues;
    // The data sorted by ascending VQSLOD; not owned.
    const std::vector<Datum*>* data;
};

class TruthSensitivityMetric : public SelectionMetric {
public:
    TruthSensitivityMetric(const std::vector<Datum*>* sorted, int truthSites)
        : SelectionMetric("TruthSensitivity", sorted), truthSiteCount(truthSites) {}
    double threshold(double target) const override { return 1 - target / 100; }
    void computeRunning() override;

    int truthSiteCount;
};

// The tranche at one target over data in ascending VQSLOD (elements are
// VariantDatum); null when no position reaches the metric's threshold.
std::unique_ptr<Tranche> trancheAt(const std::vector<Datum*>& sorted, const SelectionMetric& metric, double target, int model);

// One tranche per target that is reached, in ascending target order.
std::vector<std::unique_ptr<Tranche>> buildTranches(const std::vector<Datum*>& data, const std::vector<double>& targets, int model);

// Writes the tranches in ascending target order. Throws InvalidArgument when
// the file cannot be opened, RuntimeError when writing or closing fails.
void writeTranchesFile(const std::vector<std::unique_ptr<Tranche>>& tranches, const std::string& path);

// The tranches of a file in descending target order; throws InvalidArgument
// naming the file for anything it cannot accept.
std::vector<std::unique_ptr<Tranche>> readTranchesFile(const std::string& path);
