// Error probability of each Phred quality: entry q is 10^(-q/10). Filled
// before main by the log-math tables' start-up (base/LogMath.cpp); read-only
// afterwards.
#pragma once

extern double phredErrorProbabilities[128];
