#!/usr/bin/env python3
"""Checks, on the built objects, that the raw text of a VCF INFO or FORMAT
value is reached only where it is read through the one value rule
(readdata/vcf/VcfNumber.h) or copied whole for a reason the table gives.

The raw accessors are the INFO, FORMAT and sample columns of a cached record
(VCFCache::Event::infoColumn and its twins), its field walk
(EventFieldIterator), the value lists of a record copied into a
VariantContext (infoValues, formatValues) and the copy that keeps every
value's text unread (fillVariantContext). Every object of the build that
references one of them (nm -u) must be compiled from a module the table
names; the row says how that module reads each number (through which of the
rule's readers), or why the text it takes is no number. A macro, an alias, a
wrapper template or a pointer to the accessor reaches the same symbol.

Fails, as check_symbols.py does, when it reads no objects or too few, when a
row names a module that no longer references an accessor, and when no
object references any accessor (nothing judged).
usage: check_value_readers.py BUILD_DIR [--list]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_symbols  # noqa: E402

VALUE_GROUPS = [
    ("values", "reaches the raw text of a VCF INFO or FORMAT value", set(),
     # a function returning std::string or a list of them carries its ABI tag
     [r"^EventFieldIterator::(?:reset|next)\(", r"^(?:info|format)Values(?:\[abi:\w+\])?\(",
      r"^fillVariantContext\(",
      # the INFO, FORMAT and sample columns of a cached record, whole
      r"^VCFCache::Event::(?:info|format|samples)Column\(\) const$"]),
]

# The modules that reach raw values, each with how it reads them. A row's
# key is a source below variant/src.
VALUE_TABLE = [
    ('readdata/vcf/VCFRecord.cpp', {"values"},
     'the record parser, which defines the raw column accessors and the field walk every row here uses'),
    ('algo/DIze/ReadPairEvidence.cpp', {"values"},
     'its own evidence fields (AR, TN, aprpos, aprmapq) through readVcfInt; aprrname is a contig name'),
    ('algo/metrics/VariantCallingMetrics.cpp', {"values"},
     'AD, DP and GQ through readVcfInt, refused with vcfNumberMessage'),
    ('algo/onco/contamination/ContaminationModel.cpp', {"values"},
     'AF through readVcfDouble, every value of the list judged'),
    ('algo/onco/filter/RODoriro.cpp', {"values"},
     'every number through readVcfFieldDouble and readVcfInt (getInfoDoubles, getInfoInts and the FORMAT twins); the records come from VariantGetter, which judges every numeric value it copies'),
    ('algo/onco/filter/RODoriroEvidence.cpp', {"values"},
     "numbers through RODoriro's getters; RU is a repeat unit's bases"),
    ('algo/onco/filter/RODoriroStrandBias.cpp', {"values"},
     'AS_SB_TABLE through parseAlleleStrandCounts (readVcfInt, from 0)'),
    ('algo/onco/hapsomatic/HapSomaticEngine.cpp', {"values"},
     "the given alleles' numbers through readVcfDouble"),
    ('algo/onco/hapsomatic/HapSomaticGenotype.cpp', {"values"},
     'GT only, whose allele numbers are refused with vcfNumberMessage'),
    ('algo/phaser/PhaserEvents.cpp', {"values"},
     'GT and PS, PS refused with vcfNumberMessage'),
    ('algo/phaser/ReadPhaser.cpp', {"values"},
     'GT and PS texts handed to the phase reader as they are written (PS an identifier)'),
    ('algo/sv/SVSolverVcf.cpp', {"values"},
     'END, SVLEN and the breakend numbers through readVcfInt'),
    ('algo/sv/SvTruth.cpp', {"values"},
     "GT only: the truth call's genotype text"),
    ('algo/vmodel/CNVModel.cpp', {"values"},
     'the segment numbers through readVcfInt; records copied whole (fillVariantContext) are written back as read'),
    ('algo/vmodel/DNAModelApply/DNAModelPredictor.cpp', {"values"},
     'copies a record whole (fillVariantContext) to write it back as read; its features come from VariantExpression'),
    ('algo/vmodel/DNAModelExtract.cpp', {"values"},
     "every feature through VariantGetter's getInfoDouble, getInfoInt, getFormatInt and parseIntAt"),
    ('algo/vmodel/DNAModelTrain/DNAModelTrainEngine.cpp', {"values"},
     "a FORMAT value's text as a table key, never a number"),
    ('algo/vmodel/TNModel.cpp', {"values"},
     "LABEL: 0 or anything else, a flag's text"),
    ('algo/vmodel/TNModelGB.cpp', {"values"},
     'copies records whole (fillVariantContext) to write them back; features come from VariantExpression'),
    ('algo/vmodel/VariantExpression.cpp', {"values"},
     "the model features' numbers through readVcfDouble and readWholeInt64, refused with vcfNumberMessage"),
    ('algo/vmodel/VariantGetter.cpp', {"values"},
     'the getters: every numeric value through readVcfFieldDouble and readVcfInt, judged when the record is read'),
    ('algo/DIze/DetectSVs.cpp', {"values"},
     "its breakpoint records' evidence counts through readVcfInt (0 to 2^32-1), refused naming the record"),
    ('algo/dedup/MateInfo.cpp', {"values"},
     "the collector's positional score fields through readVcfInt (within int), a field that is none refusing the file; the CIGAR and read name are no numbers"),
    ('algo/evaluation/EvalModules.cpp', {"values"},
     'whether a record has a sample column at all, never its values'),
    ('algo/evaluation/EvalTrack.cpp', {"values"},
     'GT through VcfGenotype, and FORMAT keys looked up by name; no number read'),
    ('algo/onco/contamination/ContEst.cpp', {"values"},
     'the population frequency through readFiniteDouble within [0,1], refused naming it; GT through the genotype reader'),
    ('algo/onco/novo/ParduneOutputMerge.cpp', {"values"},
     'CIPOS and CIEND through readVcfInt, "." adding nothing'),
    ('algo/onco/tnsnv/TNsnvCall.cpp', {"values"},
     "the panel of normals' AC through readVcfInt (from 0), refused with vcfNumberMessage"),
    ('algo/phaser/VariantPhaser.cpp', {"values"},
     'copies INFO, FORMAT and the samples whole into the phased record, rewriting GT and PS of its own'),
    ('algo/vcall/convelder/Convelder.cpp', {"values"},
     'GT and PL handed to samplePloidy (readVcfInt); no other value read'),
    ('algo/vcall/convelder/ConvelderEngine.cpp', {"values"},
     'INFO numbers through the raw-data sums (readWholeInt64 and readFiniteDouble, counts from 0, sums in 64 bits) and readVcfFieldDouble'),
    ('algo/vcall/convelder/ConvelderSite.cpp', {"values"},
     'FORMAT lists through parseIntList (readVcfInt from vcfLeastValue) and readVcfDouble; BNDHAP is allele text'),
    ('algo/vqsr/DatumCollect.cpp', {"values"},
     'every annotation value through readVcfFieldDouble, an Integer or count that is none refused with vcfNumberMessage'),
    ('algo/vqsr/VqsrModel.cpp', {"values"},
     'VQSLOD of its own recalibration file through readFiniteDouble; records written back whole as read'),
]


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    if len(args) != 1:
        print(__doc__.strip().splitlines()[-1])
        return 2
    check_symbols.RULES["values"] = (VALUE_GROUPS, VALUE_TABLE, [])
    return check_symbols.main([argv[0], "values", args[0]] + [a for a in argv[1:] if a.startswith("--")])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
