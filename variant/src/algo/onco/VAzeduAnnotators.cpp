// TrevasinNovo's annotator family: the key tables and the builders that win
// these keys for TrevasinNovoBase and every caller derived from it.
#include "algo/onco/NovoAnnotators.h"
#include "algo/onco/NovoKeyTables.h"
#include "algo/onco/VAzedu.h"
#include "base/Logger.h"
#include "base/StatTests.h"

namespace vazedu {

namespace {

// Binds annotator templates, instantiated for AnnotationContextVAzedu, to the key tables they
// fill. Each builder is a namespace-scope object that takes its table as constructor argument and
// names TrevasinNovoBase as template argument, so the binding happens during static initialization
// and not through a call. The strand bias, OxoG and depth tables are spelled out here, and the
// others come in under their kNovo names.
typedef AnnotationContextVAzedu Ctx;

const Logger onco2Log("Onco2Algo");

// The table carries no row count: kNovoKeyEnd closes it, so a new key has to go above that row.
const AnnotationKeyDef kStrandBiasKeys[] = {
    {1, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_FS", "A", "Float",
     "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "AS_SOR", "A", "Float",
     "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_SB_TABLE", "1", "String", "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {2, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
    {2, "SAC", ".", "Integer",
     "\"Number of reads on the forward and reverse strand supporting each allele (including reference)\""},
    kNovoKeyEnd,
};

}  // namespace

// In VCF terms, Number R means one value per allele with the reference first, while the A used for
// ReadHash below covers alternate alleles only.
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
NovoStrandBiasBuilder<StrandBiasAnnotator<Ctx>, TrevasinNovoBase> strandBiasBuilder(kStrandBiasKeys);
NovoAnnotatorBuilder<PositionInReadAnnotator<Ctx>, TrevasinNovoBase> positionInReadBuilder(kNovoPositionInReadKeys);
NovoAnnotatorBuilder<OxoGReadCountsAnnotator<Ctx>, TrevasinNovoBase> oxoGBuilder(kOxoGKeys);
// Objects in one source file are constructed from top to bottom, so this line has to stay above
// rankSumBuilder for the settings to exist when that builder is constructed.
RankSumSettings rankSumSettings{-1};
NovoAnnotatorBuilder<RankSumPerSampleAnnotator<Ctx>, TrevasinNovoBase> rankSumBuilder(kNovoRankSumPerSampleKeys);
NovoAnnotatorBuilder<BaseQualSumPerAlleleAnnotator<Ctx>, TrevasinNovoBase> qualSumBuilder(kNovoQualSumKeys);
NovoAnnotatorBuilder<DepthPerAlleleAnnotator<Ctx>, TrevasinNovoBase> depthBuilder(kDepthKeys);
NovoAnnotatorBuilder<TandemRepeatAnnotator<Ctx>, TrevasinNovoBase> tandemRepeatBuilder(kNovoTandemRepeatKeys);

}  // namespace vazedu
