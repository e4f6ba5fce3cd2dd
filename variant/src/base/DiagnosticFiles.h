// The files a diagnostic setting or a debug option names (a capture file, a
// graph dump): outputs of the run like any other. Each name is resolved,
// refused when it is an input or another output of the run, staged, and
// committed with the run's outputs (base/OutputStaging.h); a stream or a
// device is written in place.
#pragma once

#include <cstdio>
#include <string>

// A stream writing the diagnostic file name from its start. Null with errno
// set when it cannot be opened; throws InvalidArgument for a name no output
// may be.
FILE* openDiagnosticFile(const std::string& name);

// Writes text as the whole of the diagnostic file name: a later write of the
// same name replaces it whole, whichever thread writes it. False with errno
// set when it cannot be written; throws InvalidArgument as
// openDiagnosticFile does.
bool writeDiagnosticFile(const std::string& name, const std::string& text);
