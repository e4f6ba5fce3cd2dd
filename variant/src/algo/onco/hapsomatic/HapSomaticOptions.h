// The option rows and option rules both haplotype somatic callers share, the
// choice of the tumor and normal samples among the inputs' read groups, the
// statistics file of callable loci and the bound of the haplotype BAM merge.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/OptionParser.h"
#include "algo/onco/hapsomatic/HapSomaticParam.h"
#include "readdata/genome/Locus.h"

class PairHMM;
class ReadGroup;

// The table pieces in help order; a caller adds its own rows between them:
// its assemble_mode row after the head, the feature-graph rows
// (kFeatureGraphRows, with the assembly rows in place of its resample ones),
// the call_pon_sites row after the sample rows, the gate rows, the
// contamination rows, its own rows after bam_output (the last row of the
// middle) and after the tail.
extern const OptionSpec kHapSomaticHeadRows[];
extern const OptionSpec kHapSomaticAssemblyRows[];
extern const OptionSpec kHapSomaticSampleRows[];
extern const OptionSpec kHapSomaticGateRows[];
extern const OptionSpec kHapSomaticMiddleRows[];
// The rows of the contamination downsampling both somatic families run
// (stats/ContaminationDownsample.h), in the tables of their callers.
extern const OptionSpec kSomaticContaminationRows[];
extern const OptionSpec kHapSomaticTailRows[];

// One scanned option: a repeated option keeps its last value.
struct ScannedOption {
    bool hasArg = false;
    std::string text;
    // False for a row left out, at its stated default.
    bool typed = true;
    const char* arg() const { return hasArg ? text.c_str() : nullptr; }
};
typedef std::map<std::string, ScannedOption> ScannedOptions;

// Scans the algo's arguments into options (by name) and leaves optind at the
// first positional argument; an unknown option or a missing argument is
// "<algo>: unknown option".
ScannedOptions scanOptions(const std::string& algo, OptionParser& parser, int argc, char** argv);

// The PCR indel model named by text (NONE, HOSTILE, AGGRESSIVE or
// CONSERVATIVE in any case): 0 to 3, -1 for any other text.
int pcrModelNumber(const char* text);

// Applies one option of the shared rows; false when opt is not one of them.
bool applyHapSomaticOption(const std::string& algo, const std::string& opt, const char* arg, HapSomaticParam& p,
                           HapSomaticSettings& s);

// The read groups decide tumorIndex and normalIndex (and, with detectPon, the
// tumor's name); InvalidArgument for every sample that cannot be resolved.
void resolveTumorNormal(const std::string& algo, const std::vector<ReadGroup>& groups, bool detectPon,
                        HapSomaticSettings& s);

// The likelihood model of the PCR setting with phmm_param applied.
std::unique_ptr<PairHMM> makeSomaticPairHMM(const std::string& algo, const HapSomaticParam& p);

// Where records of a shard's haplotype BAM are written out: margin before the
// shard's end, 0 when a positive margin reaches before the contig start.
int hapBamBound(Locus shardEnd, int margin);

// The statistics file beside an output, and its callable count.
std::string statsPath(const std::string& output);
void writeCallableStats(const std::string& algo, const std::string& path, long callable);
// The callable count of a partial output's statistics file; InvalidArgument
// when it cannot be opened or has no value line.
long readCallableStats(const std::string& algo, const std::string& path);
