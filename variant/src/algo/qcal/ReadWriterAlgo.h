// The read-writing algo "ReadWriter": every read that reaches it (after the
// driver's read filters and its own output filters) goes into one
// coordinate-sorted BAM with its index. Each engine writes its shard's reads
// into a fragment file through its own ReadWriter; the merger appends the
// fragments in shard order through the algo's ParallelReadWriter, so the
// output needs no sort.
//
// It is also the base of the algos that change reads before writing them and
// the output stage of duplicate marking: a subclass parses its own options
// (parseWriterOption handles the rows of writerOptionTable), sets outputPath
// (also appended to outputs), outputFormat, writerOptions and commandLine,
// and derives its engine from ReadWriterAlgo::Engine, writing records
// through writeRecord.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/qcal/PreviousIntervalEnd.h"
#include "readdata/bam/BamWriter.h"

class OutputHeader;
class Read;
class ReadFilter;
struct OptionSpec;
struct bam_header_t;
struct bam1_t;

class ReadWriterAlgo : public Algo {
public:
    class Engine;
    class Result;

    // The algo of the command line: argv[0] its name, its options, the output
    // file last. Throws InvalidArgument for option errors.
    ReadWriterAlgo(const AlgoContext& ctx, int argc, char** argv);
    // The base of subclasses: name and context only; parses nothing and
    // records no command line.
    ReadWriterAlgo(const AlgoContext& ctx, const char* name);
    ~ReadWriterAlgo() override;

    void init() override;
    void done() override;
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    bool ignoreNoCoor() override { return false; }
    void reportStats(StatsTable& stats) override;

    // commandLine from the driver's command line and the algo's segment.
    virtual void setCommandLine(int argc, char** argv);
    // The program record "quorvane-<name>" with commandLine.
    virtual void addProgramRecord(OutputHeader& header);
    // The read when every output filter keeps it, else null. A filter's
    // replacement read is never written in place of the read.
    virtual Read* filterRead(Read* read);

    // The writer options rows (bam_compression, output_format,
    // cram_write_options, output_flag_filter, output_mapq_filter), ended by
    // a null row.
    static const OptionSpec* writerOptionTable();
    // Applies one of those rows; false when opt is not one of them. Throws
    // InvalidArgument for a filter that cannot be made.
    // stated: the value is the row's stated default, which gives way to
    // the same setting typed in --cram_write_options.
    bool parseWriterOption(const char* opt, const char* value, bool stated = false);
    // Throws for an output name whose extension names another format.
    void refuseForeignExtension(const std::string& output) const;
    // Takes output as the file written (refused when its extension names
    // another format), with the index file of the writer options, among the
    // outputs, and accepts sharded runs.
    void setOutputFile(const std::string& output);

    // After done: writes the finished output again through a writer of the
    // same format and options, each record passed through edit (which must
    // keep its position), index and all; verify runs when every record is
    // written and may throw. The new file takes the output's place only
    // then. Throws RuntimeError naming the file on failure; not for outputs
    // written in place.
    void rewriteOutput(const std::function<void(bam1_t*)>& edit, const std::function<void()>& verify);

    // The end of the interval before the one starting at start on contig, 0
    // when there is none: where reads belonging to that interval's first
    // shard may start.
    Locus previousIntervalEnd(const char* contig, Locus start) const;

    bam_header_t* outputHeader = nullptr;  // owned; built by init, freed by done
    std::string commandLine;
    std::string outputPath;
    std::string outputFormat;  // "" or the option value; "bam"/"cram" after init
    WriterOptions writerOptions;
    std::unique_ptr<ParallelReadWriter> parallelWriter;  // opened by init, closed by done
    uint32_t fetchFlagMask = 0;                          // reads with any of these flags are not fetched
    std::vector<std::unique_ptr<ReadFilter>> outputFilters;  // in option order

private:
    void deleteFilters();

    std::string stagedPath_;  // where the output is written until the run commits

    PreviousIntervalEnd intervalEnds_;
};

class ReadWriterAlgo::Engine : public Algo::Engine {
public:
    // writer comes from createReadWriter.
    Engine(const AlgoContext& ctx, ReadWriterAlgo& algo, std::unique_ptr<ReadWriter> writer);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    void exec_no_coor() override;
    Algo::Result* done() override;

    // 0, or negative when the write failed.
    virtual int writeRecord(const bam1_t* record) { return writer->write(record); }

    std::unique_ptr<ReadWriter> writer;

protected:
    // Filters and writes the fetched reads that start at or after minStart.
    void writeReads(Locus minStart);
    [[noreturn]] void throwWriteFailure();

    ReadWriterAlgo& rw;
    std::list<Read*> reads_;
    bam1_t* record_ = nullptr;
};

// One shard's fragment file and its index data.
class ReadWriterAlgo::Result : public Algo::Result, public ParallelReadWriter::Result {
public:
    Result(const std::string& path, WriterDataImpl* data) : ParallelReadWriter::Result(path, data) {}
    // A CRAM shard's encoded containers wait here for the merge.
    size_t size() const override { return Algo::Result::size() + (data ? data->size() : 0); }
};
