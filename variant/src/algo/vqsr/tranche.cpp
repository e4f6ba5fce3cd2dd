/*
 * Turns scored variants into truth-sensitivity tranches and carries these through a
 * comma-separated text file. Building sorts the records by ascending lod, computes for each
 * position the share of truth sites lying before it, then finds for each target the first position
 * whose share reaches the threshold; the lod there becomes the cut-off. The running values must be
 * computed before a tranche is looked up, and the metric shares the sorted vector by pointer.
 * Writing derives filter names from neighbouring targets; reading validates each data line and
 * returns the highest target first.
 */
#include "algo/algo/TextOutput.h"
#include "algo/vqsr/tranche.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/OutputStaging.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/StringUtil.h"
#include "base/Exception.h"
#include "readdata/io/TextLines.h"

namespace {

// Indexed by mode value and searched by the reader to turn a name back into its mode, so the order
// must match the VM_ constants.
const char* const kModeNames[] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"};

// The cast is unchecked: the data passed in must really point to VariantDatum objects.
const VariantDatum& variantDatum(const Datum* d) { return *static_cast<const VariantDatum*>(d); }

}  // namespace

std::string variantModeName(int mode) { return mode >= 0 && mode <= 4 ? kModeNames[mode] : ""; }

Tranche::Tranche(double ts, double minLod, int nKnown, double kTiTv, int nNovel, double nTiTv, int accessible,
                 int calls, int mode, const std::string& n)
    : name(n),
      targetTruthSensitivity(ts),
      minVQSLod(minLod),
      knownTiTv(kTiTv),
      novelTiTv(nTiTv),
      numKnown(nKnown),
      numNovel(nNovel),
      model(mode),
      accessibleTruthSites(accessible),
      callsAtTruthSites(calls) {
    // The reader tests the same range before it constructs a tranche, so a bad file raises
    // InvalidArgument instead of stopping here.
    assert(ts >= 0.0 && ts <= 100.0);
}

void TruthSensitivityMetric::computeRunning() {
    const std::vector<Datum*>& d = *data;
    runningValues.resize(d.size());
    int seen = 0;
    // Walks down from the highest lod, so seen counts the truth sites at position i or later. With
    // truth sites at positions 0, 2, 3 and 4 of five records the values are 0, 0.25, 0.25, 0.5 and
    // 0.75; they never fall as the index rises.
    for (size_t i = d.size(); i-- > 0;) {
        if (variantDatum(d[i]).truth) ++seen;
        // Without truth sites this is 0.0 / 0.0, a NaN, which reaches no threshold, so no tranche
        // is built.
        runningValues[i] = 1 - double(seen) / double(truthSiteCount);
    }
}

std::unique_ptr<Tranche> trancheAt(const std::vector<Datum*>& sorted, const SelectionMetric& metric, double target,
                                   int model) {
    const double threshold = metric.threshold(target);
    // Target 75 gives threshold 0.25, and the values 0, 0.25, 0.25, 0.5, 0.75 stop the scan at k =
    // 1, keeping three of four truth sites. The negated comparison also steps over NaN.
    size_t k = 0;
    while (k < sorted.size() && !(metric.runningValue(int(k)) >= threshold)) ++k;
    if (k == sorted.size()) return nullptr;
    const double minLod = sorted[k]->lod;
    int numKnown = 0, numNovel = 0, accessible = 0, calls = 0;
    int knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0;
    for (const Datum* p : sorted) {
        const VariantDatum& d = variantDatum(p);
        // Membership goes by lod, not by position: records tied with the cut-off but sorted before
        // k count as well, so the sensitivity reached can exceed the target.
        const bool in = d.lod >= minLod;
        if (in && d.known) {
            ++numKnown;
            if (d.snp) ++(d.ti ? knownTi : knownTv);
        } else if (in) {
            ++numNovel;
            ++(d.ti ? novelTi : novelTv);
        }
        if (d.truth) {
            // Counts truth sites on both sides of the cut-off; this is the denominator of the
            // sensitivity written to the file.
            ++accessible;
            if (in) ++calls;
        }
    }
    // With no transversions the ratio is stored as 0.0, which avoids a division by zero.
    const double knownTiTv = knownTv ? double(knownTi) / knownTv : 0.0;
    const double novelTiTv = novelTv ? double(novelTi) / novelTv : 0.0;
    return std::make_unique<Tranche>(target, minLod, numKnown, knownTiTv, numNovel, novelTiTv, accessible, calls,
                                     model, "anonymous");
}

std::vector<std::unique_ptr<Tranche>> buildTranches(const std::vector<Datum*>& data, const std::vector<double>& targets,
                                                    int model) {
    // Only the pointers are copied, so the caller's order is untouched. The metric's values are
    // tied to positions in this vector, so it must not be reordered once they are computed.
    std::vector<Datum*> sorted(data);
    std::sort(sorted.begin(), sorted.end(), [](const Datum* a, const Datum* b) { return a->lod < b->lod; });
    int truthSites = 0;
    for (const Datum* d : sorted) truthSites += variantDatum(d).truth;
    TruthSensitivityMetric metric(&sorted, truthSites);
    metric.runningValues.assign(sorted.size(), 0.0);
    metric.computeRunning();
    std::vector<double> ts(targets);
    std::sort(ts.begin(), ts.end());
    std::vector<std::unique_ptr<Tranche>> out;
    for (double t : ts)
        if (auto tranche = trancheAt(sorted, metric, t, model)) out.push_back(std::move(tranche));
    return out;
}

void writeTranchesFile(const std::vector<std::unique_ptr<Tranche>>& tranches, const std::string& path) {
    FILE* f = fopenRunFile(path.c_str());
    if (!f) throw InvalidArgument("cannot open file " + path + ", " + strerror(errno));
    std::vector<const Tranche*> sorted;
    for (auto& t : tranches) sorted.push_back(t.get());
    // Stable, so tranches with equal targets keep the caller's order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Tranche* a, const Tranche* b) {
        return a->targetTruthSensitivity < b->targetTruthSensitivity;
    });
    fprintf(f, "# Variant quality score tranches file\n");
    // The reader skips this line with the other # lines and does not check the number.
    fprintf(f, "# Version number %d\n", 5);
    fprintf(f,
            "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
            "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n");
    // Lower bound of the next filter name. SNP targets 90 and 99 give VQSRTrancheSNP0.00to90.00
    // and VQSRTrancheSNP90.00to99.00; the name held in the tranche is not used.
    double previous = 0;
    for (const Tranche* t : sorted) {
        const std::string model = variantModeName(t->model & 3);
        const double sensitivity =
            t->accessibleTruthSites > 0 ? double(t->callsAtTruthSites) / t->accessibleTruthSites : 0.0;
        // Values are rounded here, so a cut-off of 1.23456 is read back as 1.2346.
        fprintf(f, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n", t->targetTruthSensitivity,
                t->numKnown, t->numNovel, t->knownTiTv, t->novelTiTv, t->minVQSLod, model.c_str(), previous,
                t->targetTruthSensitivity, model.c_str(), t->accessibleTruthSites, t->callsAtTruthSites,
                sensitivity);
        previous = t->targetTruthSensitivity;
    }
    // A write that failed earlier (a full disk) is reported like a failed close.
    closeTextOutput(f, "VarCal", path);
}

std::vector<std::unique_ptr<Tranche>> readTranchesFile(const std::string& path) {
    const std::unique_ptr<TextLineReader> f = TextLineReader::open(path);
    if (!f) throw InvalidArgument("cannot open file " + path + ", " + strerror(errno));
    std::vector<std::unique_ptr<Tranche>> out;
    long lineNo = 0;
    bool columns = false;
    for (std::string_view line; f->next(&line);) {
        // Comment and column lines count too, so messages give the true position in the file.
        ++lineNo;
        if (!line.empty() && line[0] == '#') continue;
        // Only this prefix is compared; data columns are taken by fixed position, whatever else
        // the line says.
        if (line.substr(0, 22) == "targetTruthSensitivity") {
            columns = true;
            continue;
        }
        // Eleven columns, each number read whole (decimal, no trailing text).
        std::string text(line);
        while (!text.empty() && text.back() == '\r') text.pop_back();
        const std::vector<std::string> col = splitByChar(text, ',');
        const std::string where = "Unsupported tranche file " + path + ": line " + std::to_string(lineNo);
        if (col.size() != 11)
            throw InvalidArgument(where + " has " + std::to_string(col.size()) +
                                  (col.size() == 1 ? " column" : " columns") + ", where a tranche line has 11" +
                                  (col.size() > 11 ? " (column 12 holds \"" + col[11] + "\")" : std::string()));
        if (col[6].size() > 255) throw InvalidArgument(where + ": column 7 is longer than 255 characters");
        if (col[7].size() > 63) throw InvalidArgument(where + ": column 8 is longer than 63 characters");
        static const char* const kColumns[] = {"targetTruthSensitivity", "numKnown", "numNovel", "knownTiTv",
                                               "novelTiTv", "minVQSLod", "filterName", "model",
                                               "accessibleTruthSites", "callsAtTruthSites", "truthSensitivity"};
        const auto badColumn = [&](size_t i) {
            return InvalidArgument(std::string("Invalid ") + kColumns[i] + " value \"" + col[i] + "\" at line " +
                                   std::to_string(lineNo) + " of tranche file " + path);
        };
        const auto real = [&](size_t i) {
            double v = 0;
            if (readFiniteDouble(col[i].c_str(), &v) != NumberText::Ok) throw badColumn(i);
            return v;
        };
        const auto count = [&](size_t i) {
            int v = 0;
            if (readWholeInt<int>(col[i].c_str(), INT_MIN, INT_MAX, &v) != NumberText::Ok) throw badColumn(i);
            return v;
        };
        // A cut-off that is not a number would filter every record.
        double minLod = 0;
        if (readFiniteDouble(col[5].c_str(), &minLod) != NumberText::Ok)
            throw InvalidArgument("Invalid minVQSLod at line " + std::to_string(lineNo) + " of tranche file " + path +
                                  ": not a finite number");
        const double target = real(0), knownTiTv = real(3), novelTiTv = real(4);
        real(10);  // checked, though the tranche keeps its counts instead
        const int numKnown = count(1), numNovel = count(2), accessible = count(8), calls = count(9);
        const std::string& filterName = col[6];
        const char* model = col[7].c_str();
        // Names match regardless of case. NON_VARIANT and MNP are found too, but the range test
        // below accepts only SNP, INDEL and BOTH; an unknown name leaves -1 and fails the same
        // test.
        int mode = -1;
        for (int m = 0; m < 5; ++m)
            if (strcasecmp(model, kModeNames[m]) == 0) mode = m;
        if (mode < VM_SNP || mode > VM_BOTH)
            throw InvalidArgument(std::string("Unsupported model=") + model + " in tranche file " + path);
        if (!(target >= 0 && target <= 100)) {
            char num[400];  // room for "%f" of any double
            // The longest result is a sign, 309 digits, a point and 6 decimals: 317 characters.
            snprintf(num, sizeof num, "%f", target);
            throw InvalidArgument(std::string("Invalid targetTruthSensitivity ") + num +
                                  ": should be in range [0.0, 100.0] in tranch file " + path);
        }
        out.push_back(std::make_unique<Tranche>(target, minLod, numKnown, knownTiTv, numNovel, novelTiTv, accessible,
                                                calls, mode, filterName));
    }
    // Every file VarCal writes has the column line; an empty or foreign file does not.
    if (!columns)
        throw InvalidArgument("Unsupported tranche file " + path + ": no targetTruthSensitivity column line");
    // A file with the column line but no tranche lines gets this far and yields an empty vector.
    std::sort(out.begin(), out.end(), [](const std::unique_ptr<Tranche>& a, const std::unique_ptr<Tranche>& b) {
        return a->targetTruthSensitivity < b->targetTruthSensitivity;
    });
    std::reverse(out.begin(), out.end());
    return out;
}
