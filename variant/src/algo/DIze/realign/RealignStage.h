// The realignment stage of the structural-variant core: the candidate
// junctions left open and the well-supported clips that no reported SV
// explains are written as FASTQ reads, aligned to the reference by the
// external command the caller names, and read back from its SAM output;
// the hits become further imprecise records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/DIze/realign/CoverageReader.h"
#include "algo/DIze/realign/JunctionText.h"
#include "algo/DIze/junction/PointMtStruct.h"
#include "algo/DIze/realign/RealignSam.h"
#include "algo/DIze/junction/SvVcfWriter.h"

struct RealignStageSettings {
    // The caller's own option text: run as /bin/sh -c '<command> "$1"' with
    // the reference path as $1, FASTQ on standard input, SAM on standard
    // output. Empty: the stage does nothing.
    std::string command;
    std::string reference;
    std::string tempDir;  // where the FASTQ and SAM scratch files go
    bool debug = false;   // passes each line of the aligner's error output to the run's messages
    int minSvSize = 0;
    int maxSvSize = 0;
    // A clip is realigned when its clip is longer than minMutLen with
    // minReadSupport reads, or longer than initMinMutLen with
    // initMinReadSupport reads (mean mapping quality at least 5).
    int minMutLen = 0;
    int minReadSupport = 0;
    int initMinMutLen = 0;
    int initMinReadSupport = 0;
    bool reportFusions = false;  // FUS diagnostics for hits on other contigs
};

// The run's collections the stage reads and changes; all borrowed from the
// detection run, which outlives the call.
struct RealignStageData {
    ClipLists& clips;
    std::vector<PMUGroup>& groups;
    std::vector<JunctionSeq>& reported;  // junctions of the SVs already written
    RealignCandidateLists& candidates;
    std::vector<CoverageReader>& coverage;
    const std::vector<std::string>& samples;  // coverage prefixes, one per sample
    SvVcfSink out;
    int* svCount;
};

// The active clips of every contig, in order, whose junction sequences
// (either orientation) agree with no reported junction.
ClipPointerLists chooseClipsForRealignment(ClipLists& clips, const std::vector<PMUGroup>& groups,
                                           const std::vector<JunctionSeq>& reported);

// Runs the stage. True when realignment records were written; false when
// there is no command. RuntimeError when the FASTQ cannot be written, and
// when the aligner could not start, failed, was killed or wrote no SAM
// (naming the command, how it ended and the last lines of its error
// output), or wrote SAM text the reader refused: the run fails rather than
// lose the realigned records. The FASTQ and SAM scratch files are removed on
// every path.
bool realignCandidates(const RealignStageSettings& settings, RealignStageData& data);
