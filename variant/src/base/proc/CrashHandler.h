// Crash reports on standard error (fatal signals and escaped exceptions) and
// the process facts printed by the driver and the algos.
#pragma once

// Installs the fatal-signal handler (SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGSEGV)
// and the terminate handler. Call first thing in main.
void installCrashHandlers();

// Kernel and processor description, built on first call (call it once at
// start-up before worker threads exist).
const char* systemInfo();

// The processors this process may run on (its CPU affinity, as nproc counts
// them: a container's or a batch scheduler's CPU set, or taskset); the
// machine's hardware thread count where the set cannot be read. At least 1.
unsigned usableProcessorCount();

// Wall-clock time in seconds.
double currentTimeSeconds();

// Peak resident set size in bytes.
long getPeakRss();

// Current resident set size in bytes; 0 when /proc/self/statm is unreadable.
long getCurrentRss();

// Index 0: the auxiliary-vector hardware capability word; 1: the second word;
// anything else (or no auxiliary vector): 0.
unsigned long hardwareCapabilities(unsigned index);
