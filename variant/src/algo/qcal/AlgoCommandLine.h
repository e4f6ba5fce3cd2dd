// The command line an algo records in its outputs (the CL of a program
// record, or the command-line text of other files).
#pragma once

#include <string>

// The driver part of the run's command line (program name and the driver
// arguments before the first "--algo", joined with blanks) followed by
// " --algo" and the algo's own segment (argv[0] the algo name, the output
// argument last). In a sharded run every "--shard" with its argument word is
// cut from the driver part and the output is recorded as
// "QUORVANE_SHARDED_BAM_OUTPUT", so all partial runs of one job record the
// same line.
std::string buildAlgoCommandLine(const char* driverCommandLine, int argc, char** argv);
