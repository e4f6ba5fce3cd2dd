// Copy-number calling of the CNV algo against a panel of normals: the
// sample's counts, laid out on the panel's log-normal targets and divided by
// the panel's target factors, are tangent-normalised, written as the ".tn.tsv"
// table, segmented by circular binary segmentation and called into the
// segment file at the output path.
#include <cstdio>
#include <unordered_map>

#include "algo/cnv/CNV.h"
#include "algo/cnv/common/CnvDebug.h"
#include "algo/cnv/pon/PanelOfNormals.h"
#include "algo/cnv/segment/Segments.h"
#include "algo/cnv/pon/TangentNormal.h"
#include "base/Exception.h"
#include "readdata/genome/FAHandle.h"

void CNV::loadPanel() {
    panel = std::make_unique<cnv::PanelOfNormals>(ponPath);
    if (dumpPon) panel->dumpText(output + ".pon");
    if (targetList.empty()) {
        targetList = panel->targets;
    } else if (!coverageMatrix->matchTargets(panel->targets, false)) {
        throw InvalidArgument("ERROR: Target list in Coverage file does not match that in the Panel of Normals.");
    }
}

void CNV::callCopyNumber(cnv::TargetWeightMatrix& copy) {
    const cnv::TargetWeightMatrix& control = *panel->controlMatrix;
    copy.reorderRows(panel->logNormalMatrix->targets);

    std::unordered_map<std::string, double> factors;
    for (size_t i = 0; i < control.targets.size() && i < panel->targetFactors.size(); ++i)
        factors.emplace(control.targets[i]->name, panel->targetFactors[i]);
    for (int i = 0; i < copy.nRows; ++i) {
        const std::string& target = copy.targets[size_t(i)]->name;
        auto it = factors.find(target);
        if (it == factors.end())
            throw RuntimeError(name + ": the panel of normals " + ponPath + " has no target factor for its target " +
                               target);
        // A target without coverage in the normals carries no ratio.
        const double f = it->second;
        for (int j = 0; j < copy.nCols; ++j) copy.set(i, j, f != 0 ? copy.get(i, j) / f : 0.0);
    }

    std::unique_ptr<cnv::TangentNormalResult> tangent = copy.tangentNormalize(*panel, context->pool);
    if (sideFiles) {
        if (cnv::cnvDebugLevel != 0) copy.writeReadCounts(output + "fnt.txt", name);
        tangent->write(output);
    }

    const std::vector<double> values = tangent->tangentNormalized->toColumnMajorArray();
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    context->reference->getContigs(contigs, contigIndex);
    std::vector<std::string> contigNames;
    for (const Contig& c : contigs) contigNames.push_back(c.name);
    const std::vector<const Target*>& targets = tangent->input->targets;
    const size_t m = targets.size();
    for (size_t j = 0; j < sampleNames.size(); ++j) {
        Segments segments(targets, values.data() + j * m);
        segments.setParameters(minTargetPerSegment, nperm, kmax, nmin, undoSplits, alpha, eta, trim, undoPrune,
                               double(undoSD));
        segments.prepare(true, false);
        segments.segment();
        // Crossed on purpose: the outlier cutoff bounds the neutral segments
        // and the neutral threshold trims the outliers among their values.
        segments.callSegments(outlierCutoff, neutralThreshold);
        segments.write(output, sampleNames[j], contigNames);
    }
}
