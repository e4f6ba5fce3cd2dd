// Output filters of the read-writing algos, made through the read-filter
// registry under instance names of their own.
#pragma once

#include "readdata/reads/ReadFilter.h"
#include "readdata/filters/ReadFlagFilter.h"

// A filter of the registry's kind `kind` named `instance`, configured by
// args. Null when the options are not accepted (the filter has printed why)
// or the kind is unknown ("Unknown ReadFilter %s\n" printed).
std::unique_ptr<ReadFilter> createOutputReadFilter(const char* kind, const char* instance, const char* args);
