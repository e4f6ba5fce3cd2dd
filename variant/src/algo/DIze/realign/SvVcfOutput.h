// The output of one structural-variant detection run. Records are written in
// detection order into a side file, a scratch file of its own named after the
// output path with ".unsorted", which is sorted into the indexed output at
// the end; the output's header is the side file's, line for line. The side
// file is the run's scratch: it goes when the output is made, when this
// object goes unfinished, or when the run fails.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "algo/DIze/junction/SvVcfWriter.h"
#include "readdata/genome/Interval.h"

class thread_coop;

class SvVcfOutput {
public:
    // name: the caller's name, the prefix of the sort step's messages;
    // output: the path to write, staged by the caller (stageOutput) so that
    // a failed sort leaves nothing at the target; tempDir: the job's
    // temporary folder, where the side file goes (empty: beside output).
    SvVcfOutput(const std::string& name, const std::string& output, const std::string& tempDir);
    ~SvVcfOutput();
    SvVcfOutput(const SvVcfOutput&) = delete;
    SvVcfOutput& operator=(const SvVcfOutput&) = delete;

    // Creates the side file and writes the header of svVcfHeaderText; the
    // sink carries the normal column when normal is not empty. RuntimeError
    // "Failed to open file %s: %s" when it cannot be created.
    void open(int synMode, const std::string& tumor, const std::string& normal);

    const SvVcfSink& sink() const { return sink_; }
    const std::string& sidePath() const { return side_; }

    // Checks and closes the side file ("Failed to write to %s: %s",
    // "Failed to close file %s: %s"), sorts its records by the contig list
    // and position into the output with its index, and removes it.
    void finish(const std::vector<Contig>& contigs, const std::string& tempDir, thread_coop* pool);

private:
    std::string name_;
    std::string output_;
    std::string tempDir_;
    std::string side_;
    SvVcfSink sink_;
};
