// What keeps a run from destroying data: no output may be one of the inputs,
// no input may be given twice, and the outputs appear only when the whole run
// succeeded (base/OutputStaging.h); an interrupted or failed run removes what
// it made and leaves earlier files untouched.
#pragma once

#include <memory>
#include <vector>

class Algo;
struct DriverOptions;

// Ends the run on a terminating signal (every one terminatingSignals names:
// SIGINT, SIGTERM, SIGPWR, SIGRTMIN+3, ...) with status 128 + signal after stopping
// its child programs and removing its partial outputs and scratch files (a
// commit under way is undone first; one that had ended leaves status 0 and
// every output written), and makes every other way
// out of the process (exit, quick_exit, an escaped exception) remove them
// too. Signals ignored when the process starts stay ignored. Call first,
// before any thread starts: the signals are taken by a watcher thread and
// stay blocked in every thread started afterwards.
void guardRun();

// Throws InvalidArgument when one file is given twice with -i (by device and
// inode): its reads would count twice.
void refuseRepeatedInputs(const DriverOptions& opts);

// Throws InvalidArgument when an output of an algo or a read filter, or an
// index written beside it, is an input of the run (the reads, the reference,
// their indexes, the interval files, the files an algo or a read filter
// reads), when two outputs collide (checkDistinctOutputs), or when one would
// be a new file below /dev or /proc (checkDeviceFolderOutputs). Call after the
// algos are built and before any opens its output.
void refuseOutputsOverInputs(const DriverOptions& opts, const std::vector<std::unique_ptr<Algo>>& algos);

// The exit status of a run that ended with status: its outputs are renamed
// into place when status is 0 and no error was printed; otherwise they are
// removed and the status is not 0.
int finishRun(int status);
