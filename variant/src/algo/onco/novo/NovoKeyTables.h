// The key tables and rows both somatic annotator families share. Constant
// data: usable by the families' static builders whatever the start-up order.
#pragma once

#include "algo/annotator/Annotator.h"

// Ends each table below. The annotator constructors take a bare pointer with no count, so a new
// row goes above this one and a table built elsewhere from the single rows needs it too.
constexpr AnnotationKeyDef kNovoKeyEnd = {0, nullptr, nullptr, nullptr, nullptr};

// The descriptions carry their own double quotes inside the literal. Where one is split over two
// literals they join with nothing between them, so the space before the break has to stay.
inline constexpr AnnotationKeyDef kNovoPositionInReadKeys[] = {
    {1, "MEDIAN_LEFT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the left end of the tumor read and the variant\""},
    {1, "MEDIAN_RIGHT_OFFSET", "1", "Float",
     "\"Median of the number of bases between the variant and the right end of the tumor read\""},
    {1, "MAD_LEFT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the left end of the tumor read and "
     "the variant\""},
    {1, "MAD_RIGHT_OFFSET", "1", "Float",
     "\"Median absolute deviation of medians of the number of bases between the variant and the right end of the "
     "tumor read\""},
    kNovoKeyEnd,
};

// A count of 1 here means one value per sample, however many alts the site has.
inline constexpr AnnotationKeyDef kNovoRankSumPerSampleKeys[] = {
    {2, "BaseQRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities per sample\""},
    {2, "ClippingRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases per sample\""},
    {2, "MQRankSumPS", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities per sample\""},
    {2, "ReadPosRankSumPS", "1", "Float",
     "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias per sample\""},
    {2, "ReadPosEndDistPS", "1", "Float", "\"Mean distance from either end of read per sample\""},
    {2, "NBQPS", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides per sample\""},
    kNovoKeyEnd,
};

// In VCF, R means one value per allele with the reference first, so a site with two alts carries
// three sums.
inline constexpr AnnotationKeyDef kNovoQualSumKeys[] = {
    {2, "QSS", "R", "Integer", "\"Sum of base quality scores for each allele\""},
    kNovoKeyEnd,
};

// A Flag has count 0 because it takes no value: its presence in the record is the whole statement.
inline constexpr AnnotationKeyDef kNovoTandemRepeatKeys[] = {
    {1, "RPA", "R", "Integer",
     "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
    {1, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
    {1, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
    kNovoKeyEnd,
};

// A single row, not a table: no end row follows it, so it has to be placed in a table and its
// address can't stand in for one.
constexpr AnnotationKeyDef kNovoDepthRow = {2, "AD", "R", "Integer",
                                            "\"Allelic depths for the ref and alt alleles in the order listed\""};

// The orientation rows both families have, in table order around the rows
// only TrevasinNovo's has.
constexpr AnnotationKeyDef kNovoAltF1R2Row = {
    2, "ALT_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the alternate allele\""};
constexpr AnnotationKeyDef kNovoAltF2R1Row = {
    2, "ALT_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the alternate allele\""};
// A Float among integer counts, since it holds a fraction of the alt reads.
constexpr AnnotationKeyDef kNovoFoxogRow = {2, "FOXOG", "1", "Float", "\"Fraction of alt reads indicating OxoG error\""};
constexpr AnnotationKeyDef kNovoRefF1R2Row = {
    2, "REF_F1R2", "1", "Integer", "\"Count of reads in F1R2 pair orientation supporting the reference allele\""};
constexpr AnnotationKeyDef kNovoRefF2R1Row = {
    2, "REF_F2R1", "1", "Integer", "\"Count of reads in F2R1 pair orientation supporting the reference allele\""};
