// A small panel of normals made from seeded data, for the panel file tests
// and the cnv_dump tool: 7 raw targets (one starting at 0, one at 99), a
// 6 x 4 control matrix, a 5 x 3 log-normal matrix decomposed into its
// pseudo-inverse and a reduced panel of 2 eigen-samples.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/pon/PanelOfNormals.h"
#include "algo/cnv/common/SvdMatrix.h"
#include "algo/cnv/pon/TargetWeightMatrix.h"
#include "base/math/JavaRandom.h"

namespace testutil {

// Builds the whole panel in its constructor from fixed targets and a fixed seed, so two fixtures
// hold the same data. The targets live in store; the matrices and the panel are given raw pointers
// to them, and the panel also points at both matrices, so the fixture must outlive whatever uses
// its panel. The log-normal matrix is decomposed, cut to a low rank and decomposed again to supply
// the panel's two inverses.
struct CnvPanelFixture {
    using Target = IntervalList::Target;
    // Declared first and so destroyed last, after the matrices and the panel that were given
    // pointers into it.
    std::deque<Target> store;
    std::unique_ptr<cnv::TargetWeightMatrix> control;
    std::unique_ptr<cnv::TargetWeightMatrix> logNormal;
    std::unique_ptr<cnv::PanelOfNormals> panel;

    CnvPanelFixture() {
        const struct {
            const char* contig;
            uint32_t start, end;
            const char* name;
        } rows[] = {{"chr1", 0, 100, "t0"},     {"chr1", 99, 200, "t1"},   {"chr1", 500, 650, "t2"},
                    {"chr2", 10, 90, "t3"},     {"chr2", 1000, 1200, "t4"}, {"chrX", 7, 70, "t5"},
                    {"chrX", 4000000000u, 4000000100u, "t6"}};
        for (const auto& r : rows) {
            Target t;
            t.contig = r.contig;
            t.start = r.start;
            t.end = r.end;
            t.name = r.name;
            store.push_back(t);
        }
        std::vector<const Target*> raw, controlTargets, panelTargets;
        // Pointers are taken once store is full. Leaving out t3 gives the 6 control rows, and
        // leaving out t5 as well gives the 5 log-normal rows, so these skips must agree with the
        // matrix sizes below.
        for (size_t i = 0; i < store.size(); ++i) {
            raw.push_back(&store[i]);
            if (i != 3) controlTargets.push_back(&store[i]);
            if (i != 3 && i != 5) panelTargets.push_back(&store[i]);
        }
        // Both matrices draw from this one generator, control first; reordering the loops would
        // change the values.
        JavaUtil::Random rng(7);
        control = std::make_unique<cnv::TargetWeightMatrix>(6, 4);
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 4; ++j) control->set(i, j, 0.5 + rng.nextDouble());
        control->targets = controlTargets;
        control->sampleNames = {"n1", "n2", "n3", "n4"};
        const int m = 5, n = 3;
        logNormal = std::make_unique<cnv::TargetWeightMatrix>(m, n);
        for (int i = 0; i < m; ++i)
            for (int j = 0; j < n; ++j) logNormal->set(i, j, rng.nextGaussian());
        logNormal->targets = panelTargets;
        logNormal->sampleNames = {"n1", "n2", "n4"};

        cnv::svdMatrix svd(m, n);
        std::vector<double> a = logNormal->toColumnMajorArray();
        if (!svd.decompose(a.data(), 'S', 'S', false)) abort();
        svd.calcInverse();
        svd.calcLowRank(2);
        cnv::svdMatrix red(m, svd.k);
        // A copy is decomposed, because svd.lowRank itself is moved into the panel below.
        std::vector<double> low = svd.lowRank;
        if (!red.decompose(low.data(), 'S', 'S', false)) abort();
        red.calcInverse();
        panel = std::make_unique<cnv::PanelOfNormals>(m, n, svd.nSingular, svd.k, std::move(svd.inverse), svd.s,
                                                      std::move(svd.lowRank), std::move(red.inverse), raw);
        panel->controlMatrix = control.get();
        panel->logNormalMatrix = logNormal.get();
        // One factor per control row, 100.25 up to 150.25.
        for (int i = 0; i < 6; ++i) panel->targetFactors.push_back(100 + 10 * i + 0.25);
        for (int i = 0; i < m; ++i) panel->targetVariances.push_back(0.01 * (i + 1));
    }
};

}  // namespace testutil
