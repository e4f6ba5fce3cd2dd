// Trevasin's annotator family: the key tables and the builders that win
// these keys for Trevasin only.
#include "algo/onco/novo/NovoAnnotators.h"
#include "algo/onco/novo/NovoKeyTables.h"
#include "algo/onco/novo/Trevasin.h"
#include "base/Logger.h"
#include "base/math/StatTests.h"

namespace trevasin {

namespace {

typedef AnnotationContextVAzedu Ctx;

// Internal linkage keeps this logger private to the translation unit.
const Logger onco2Log("Onco2Algo");

}  // namespace

// kNovoKeyEnd closes both key tables, so a new row has to go before it.
const AnnotationKeyDef kOxoGKeys[] = {
    kNovoAltF1R2Row, kNovoAltF2R1Row, kNovoFoxogRow, kNovoRefF1R2Row, kNovoRefF2R1Row, kNovoKeyEnd,
};

const AnnotationKeyDef kDepthKeys[] = {kNovoDepthRow, kNovoKeyEnd};

// The builders are namespace-scope objects, constructed during static initialization.
// Initialization within one source file runs in order of definition, so the two tables above must
// stay ahead of the builders that take them. The Trevasin template argument ties each builder to
// this caller.
NovoAnnotatorBuilder<PositionInReadAnnotator<Ctx>, Trevasin> positionInReadBuilder(kNovoPositionInReadKeys);
NovoAnnotatorBuilder<OxoGReadCountsAnnotator<Ctx>, Trevasin> oxoGBuilder(kOxoGKeys);
RankSumSettings rankSumSettings{-1};
NovoAnnotatorBuilder<RankSumPerSampleAnnotator<Ctx>, Trevasin> rankSumBuilder(kNovoRankSumPerSampleKeys);
NovoAnnotatorBuilder<BaseQualSumPerAlleleAnnotator<Ctx>, Trevasin> qualSumBuilder(kNovoQualSumKeys);
NovoAnnotatorBuilder<DepthPerAlleleAnnotator<Ctx>, Trevasin> depthBuilder(kDepthKeys);
NovoAnnotatorBuilder<TandemRepeatAnnotator<Ctx>, Trevasin> tandemRepeatBuilder(kNovoTandemRepeatKeys);

}  // namespace trevasin
