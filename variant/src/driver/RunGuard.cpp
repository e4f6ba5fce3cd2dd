#include "driver/RunGuard.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "algo/algo/Algo.h"
#include "base/proc/ChildProcess.h"
#include "base/ErrorFormat.h"
#include "base/OutputName.h"
#include "base/OutputStaging.h"
#include "base/SameFile.h"
#include "base/Settings.h"
#include "base/proc/SignalWatcher.h"
#include "driver/DriverOptions.h"
#include "readdata/genome/IntervalList.h"
#include "readdata/reads/ReadFilter.h"

namespace {

void discardAtExit() { discardRunOutputs(true); }

// Runs on the watcher thread while the walkers go on: the registry stays
// locked after the discard, so nothing new appears before the process ends.
// The status says what became of the outputs: a commit that had ended leaves
// a complete run.
[[noreturn]] void stopOnSignal(int sig) {
    stopChildProcesses();
    switch (stopRunOutputs()) {
        case StopOutcome::Discarded:
            fprintf(stderr, "Stopped by signal %d (%s): removing partial outputs\n", sig, strsignal(sig));
            break;
        case StopOutcome::Undone:
            fprintf(stderr,
                    "Stopped by signal %d (%s) during the writing of the outputs: every earlier file is put "
                    "back, no output is written\n",
                    sig, strsignal(sig));
            break;
        case StopOutcome::Committed:
            fprintf(stderr, "Signal %d (%s) came after every output was written: the run is complete\n", sig,
                    strsignal(sig));
            fflush(stderr);
            _exit(0);
    }
    fflush(stderr);
    _exit(128 + sig);
}

}  // namespace

void guardRun() {
    std::atexit(discardAtExit);
    std::at_quick_exit(discardAtExit);
    // Never destroyed: the process may end from any thread while it waits.
    static SignalWatcher* watcher = new SignalWatcher;
    // Every signal whose default action would end the process half way
    // (SIGPWR, SIGIO, the real-time signals a scheduler sends...). SIGPIPE
    // blocked makes a write to a closed pipe fail with EPIPE, and SIGXFSZ
    // one past the file size limit with EFBIG, which the writer reports like
    // any other write error. An abort unblocks its SIGABRT and reaches the
    // crash handler as before; one sent from outside stops the run here.
    for (int sig : terminatingSignals()) {
        // A signal ignored from the start (nohup, a background job of a
        // script) stays ignored: a blocked signal would be taken all the same.
        struct sigaction now;
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
        watcher->add(sig, [sig] { stopOnSignal(sig); });
    }
    watcher->start();
}

void refuseRepeatedInputs(const DriverOptions& opts) { checkDistinctFiles(opts.inputs, "input"); }

void refuseOutputsOverInputs(const DriverOptions& opts, const std::vector<std::unique_ptr<Algo>>& algos) {
    std::vector<std::string> inputs = opts.inputs;
    if (!opts.reference.empty()) inputs.push_back(opts.reference);
    if (opts.intervals) inputs.insert(inputs.end(), opts.intervals->files.begin(), opts.intervals->files.end());
    std::vector<std::string> outputs;
    for (const auto& f : opts.readFilters) {
        inputs.insert(inputs.end(), f->inputFiles.begin(), f->inputFiles.end());
        outputs.insert(outputs.end(), f->outputFiles.begin(), f->outputFiles.end());
    }
    for (const auto& a : algos) {
        inputs.insert(inputs.end(), a->ownInputs.begin(), a->ownInputs.end());
        outputs.insert(outputs.end(), a->outputs.begin(), a->outputs.end());
    }
    // A file a setting names to write (a capture file) is an output like
    // these, whether or not the run comes to write it.
    for (const SettingInfo& s : settingTable())
        if (s.file == SettingFile::Output)
            if (const char* value = settingValue(s.id)) outputs.push_back(value);
    checkDistinctOutputs(outputs);
    checkDeviceFolderOutputs(outputs);
    showPartsOf(outputs);
    // The files read later (a parameter file's tables, a list's files) join
    // these as their readers open them. Each output is judged by the value
    // its name resolved to.
    for (const std::string& in : inputs) addRunInput(in);
    for (const std::string& out : outputs) checkOutputIsNoRunInput(resolveOutputName(out));
}

int finishRun(int status) {
    if (status == 0 && reportedErrorCount() == 0) {
        if (commitRunOutputs()) return 0;
        return 1;
    }
    discardRunOutputs();
    return status != 0 ? status : 1;
}
