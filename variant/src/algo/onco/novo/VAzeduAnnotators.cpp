// TrevasinNovo's annotator family: the key tables and the builders that win
// these keys for TrevasinNovoBase and every caller derived from it.
#include "algo/onco/novo/NovoAnnotators.h"
#include "algo/onco/novo/NovoKeyTables.h"
#include "algo/onco/novo/VAzedu.h"
#include "base/Logger.h"
#include "base/math/StatTests.h"

namespace vazedu {

namespace {

typedef AnnotationContextVAzedu Ctx;

const Logger onco2Log("Onco2Algo");

}  // namespace

const AnnotationKeyDef kOxoGKeys[] = {
    kNovoAltF1R2Row,
    kNovoAltF2R1Row,
    {2, "F1R2", "R", "Integer", "\"Count of read fragments in F1R2 pair orientation supporting each allele\""},
    {2, "F2R1", "R", "Integer", "\"Count of read fragments in F2R1 pair orientation supporting each allele\""},
    {2, "FAD", "R", "Integer", "\"Count of read fragments supporting each allele\""},
    kNovoFoxogRow,
    kNovoRefF1R2Row,
    kNovoRefF2R1Row,
    kNovoKeyEnd,
};

const AnnotationKeyDef kDepthKeys[] = {
    kNovoDepthRow,
    {2, "ReadHash", "A", "String", "\"Unique IDs of reads supporting the alleles\""},
    kNovoKeyEnd,
};

// Registered in this order; the rank-sum settings are set just before their builder.
NovoStrandBiasBuilder<StrandBiasAnnotator<Ctx>, TrevasinNovoBase> strandBiasBuilder(kStandardStrandBiasKeys);
NovoAnnotatorBuilder<PositionInReadAnnotator<Ctx>, TrevasinNovoBase> positionInReadBuilder(kNovoPositionInReadKeys);
NovoAnnotatorBuilder<OxoGReadCountsAnnotator<Ctx>, TrevasinNovoBase> oxoGBuilder(kOxoGKeys);
RankSumSettings rankSumSettings{-1};
NovoAnnotatorBuilder<RankSumPerSampleAnnotator<Ctx>, TrevasinNovoBase> rankSumBuilder(kNovoRankSumPerSampleKeys);
NovoAnnotatorBuilder<BaseQualSumPerAlleleAnnotator<Ctx>, TrevasinNovoBase> qualSumBuilder(kNovoQualSumKeys);
NovoAnnotatorBuilder<DepthPerAlleleAnnotator<Ctx>, TrevasinNovoBase> depthBuilder(kDepthKeys);
NovoAnnotatorBuilder<TandemRepeatAnnotator<Ctx>, TrevasinNovoBase> tandemRepeatBuilder(kNovoTandemRepeatKeys);

}  // namespace vazedu
