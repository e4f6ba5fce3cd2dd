// A hidden algo for the driver's end-to-end tests: it records what the
// stages do (init, every engine call per shard, every merge in order, done)
// into its output file, so that the walker/merger schedule can be checked
// from outside. Linked only into the test build of the driver.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <list>
#include <memory>

#include "algo/algo/Algo.h"
#include "algo/algo/AlgoContext.h"
#include "algo/algo/AlgoReadCache.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "base/Exception.h"
#include "readdata/genome/Interval.h"
#include "algo/algo/OptionParser.h"

namespace {

// Where the allocation goes: kept out of the optimiser's reach, which may
// otherwise drop an allocation that is freed unused.
char* volatile allocated = nullptr;

// An allocation no machine can give: the failure a runaway setting meets.
void allocateTooMuch() {
    // Being volatile, the size is read at run time, so the request of 2^60 bytes reaches operator
    // new, which answers with std::bad_alloc.
    volatile size_t bytes = size_t(1) << 60;
    allocated = new char[bytes];
    delete[] allocated;
}

// The second column is 1 for an option that takes a value and 0 for a flag. Each name must also
// have a branch in the constructor's strcmp chain, since a row without one would be accepted and
// do nothing. The null row ends the table.
const OptionSpec kOptions[] = {
    {"result_size", 1, 0, "Size estimate of each shard result in bytes (default 1024)"},
    {"null_result", 0, 0, "Engines return no result"},
    {"no_coor", 0, 0, "Process the unmapped reads"},
    {"traversal_only", 0, 0, "Accept the traversal mode only"},
    {"widen", 1, 0, "Bases of reads wanted beyond each side of the shard"},
    {"delay_us", 1, 0, "Up to this many microseconds of delay per shard, varied by shard"},
    {"fail_exec", 1, 0, "Throw this system's error in exec of the shard with this seq"},
    {"fail_merge", 1, 0, "Throw this system's error when merging the shard with this seq"},
    {"throw_std", 1, 0, "Throw a standard exception in exec of the shard with this seq"},
    {"fail_alloc", 1, 0, "Ask for more memory than any machine has in exec of the shard with this seq"},
    {"fail_alloc_init", 0, 0, "Ask for more memory than any machine has in init"},
    {"count_reads", 0, 0, "Count the reads starting in each shard, fetched through the algo's read view"},
    {nullptr, 0, 0, nullptr},
};

// The options are set in the constructor and only read afterwards, which lets engines look at them
// through a shared reference. The counters of a shard live in its engine and travel to merge() as
// text in a Result; out and merges are used by the algo's own methods alone.
class StageTrace : public Algo {
public:
    class Engine;
    class Result;

    StageTrace(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        OptionParser parser;
        parser.add(kOptions);
        // Help returns before the output argument is taken, so it works without one.
        if (ctx.mode == MODE_HELP) {
            modeMask |= 1u << 31;
            fprintf(stderr, "Usage for %s:\n  driver [driver_options] --algo %s [options] OUTPUT\n", name.c_str(),
                    name.c_str());
            parser.printHelp(stderr, "Options for %s:\n", name.c_str());
            return;
        }
        bool traversalOnly = false;
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c != 0) throwUnknownOption(name);
            // For a long option getopt returns 0 and leaves its row number in longindex, which
            // leads back to the name in kOptions.
            const char* opt = parser.row(size_t(longindex)).name;
            if (!strcmp(opt, "result_size"))
                resultSize = size_t(parseIntOption(name, opt, optarg, 0, 1 << 30));
            else if (!strcmp(opt, "null_result"))
                nullResult = true;
            else if (!strcmp(opt, "no_coor"))
                noCoor = true;
            else if (!strcmp(opt, "traversal_only"))
                traversalOnly = true;
            else if (!strcmp(opt, "widen"))
                widen = parseIntOption(name, opt, optarg, 0, 1 << 30);
            else if (!strcmp(opt, "delay_us"))
                delayUs = parseIntOption(name, opt, optarg, 0, 1000000);
            else if (!strcmp(opt, "fail_exec"))
                failExec = parseIntOption(name, opt, optarg, 0, 1 << 30);
            else if (!strcmp(opt, "fail_merge"))
                failMerge = parseIntOption(name, opt, optarg, 0, 1 << 30);
            else if (!strcmp(opt, "throw_std"))
                throwStd = parseIntOption(name, opt, optarg, 0, 1 << 30);
            else if (!strcmp(opt, "fail_alloc"))
                failAlloc = parseIntOption(name, opt, optarg, 0, 1 << 30);
            else if (!strcmp(opt, "fail_alloc_init"))
                failAllocInit = true;
            else if (!strcmp(opt, "count_reads"))
                countReads = true;
        }
        output = takeOutputArgument(name, argc, argv);
        parser.reset();
        // With traversal_only the mask keeps just what it held before, so the driver can be seen
        // refusing the other modes.
        if (!traversalOnly) modeMask |= 2 | 4;
    }

    // Closes the file when a failure kept done() from running; done() sets out to null, so it is
    // never closed twice.
    ~StageTrace() override {
        if (out) fclose(out);
    }

    void init() override {
        Algo::init();
        out = fopen(output.c_str(), "w");
        if (!out) throw RuntimeError(name + ": Failed to open " + output);
        fprintf(out, "init mode=%d\n", context->mode);
        // Fails only after the file is open and the init line is written, so the trace shows that
        // init was reached.
        if (failAllocInit) allocateTooMuch();
        // Must exist before the first engine is built, because the Engine constructor clones it.
        // Without count_reads it stays null and engines count no reads.
        if (countReads) readView.reset(new AlgoReadCache(&name, context, 0));
        if (!context->tempDir.empty()) {
            struct stat st = {};
            // If stat fails, st keeps its zeros and the line reads dir=0 mode=000. A folder open
            // to its owner only reads dir=1 mode=700.
            bool isDir = stat(context->tempDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            fprintf(out, "tempdir %s dir=%d mode=%03o\n", context->tempDir.c_str(), int(isDir),
                    unsigned(st.st_mode & 0777));
        }
    }

    void done() override {
        fprintf(out, "done merges=%d\n", merges);
        fclose(out);
        out = nullptr;
    }

    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    // The sense is reversed: the option asks for unmapped reads, while this answers whether to
    // skip them.
    bool ignoreNoCoor() override { return !noCoor; }
    void reportStats(StatsTable& stats) override { stats["stage trace merges"].push_back(std::to_string(merges)); }

    std::string output;
    // Only the size a Result claims through size(); the text it holds is as long as it happens to
    // be.
    size_t resultSize = 1024;
    bool nullResult = false;
    bool noCoor = false;
    int widen = 0;
    int delayUs = 0;
    // The parser accepts 0 and up for the four shard numbers, so -1 can only mean that the option
    // was not given.
    int failExec = -1;
    int failMerge = -1;
    int throwStd = -1;
    int failAlloc = -1;
    bool failAllocInit = false;
    bool countReads = false;
    std::unique_ptr<AlgoReadCache> readView;
    FILE* out = nullptr;
    int merges = 0;
};

class StageTrace::Result : public Algo::Result {
public:
    // The parameters hide the members of the same names, so the move takes from the parameter.
    Result(std::string text, size_t bytes) : text(std::move(text)), bytes(bytes) {}
    size_t size() const override { return bytes; }
    std::string text;
    size_t bytes;
};

// One engine may serve several shards in turn: init() clears the shard's counters, exec() and
// exec_no_coor() add to them, and done() turns them into text.
class StageTrace::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, StageTrace& algo) : Algo::Engine(ctx, algo), trace(algo) {
        if (algo.readView) view = algo.readView->clone(ctx);
    }

    void init() override {
        Algo::Engine::init();
        const Shard& s = context.shard;
        // Clamped at 0 so that the subtraction cannot wrap: with widen 150, a shard beginning at
        // 1000 gets 850 and one beginning at 100 gets 0.
        windowBegin = s.begin > Locus(trace.widen) ? s.begin - Locus(trace.widen) : 0;
        windowEnd = s.end + Locus(trace.widen);
        // Deliberately not cleared with the others below: a second init() before done() then shows
        // up as inits=2.
        ++inits;
        reads = 0;
        steps.clear();
        execs = 0;
        noCoorCalls = 0;
        contigOk = context.contig && s.contig && strcmp(context.contig->name, s.contig) == 0;
    }

    void exec(Locus begin, Locus end) override {
        const Shard& s = context.shard;
        // The failure checks come before any counting. This one throws the project's own exception
        // type, the next a plain standard one, so both ways of catching are exercised.
        if (s.seq == trace.failExec) throw RuntimeError("StageTrace: failing in exec as asked");
        if (s.seq == trace.throwStd) throw std::logic_error("standard failure as asked");
        if (s.seq == trace.failAlloc) allocateTooMuch();
        ++execs;
        // Two calls give a list such as 0-100,100-200, which shows how the shard was cut up and in
        // what order.
        if (!steps.empty()) steps += ',';
        steps += std::to_string(begin) + "-" + std::to_string(end);
        if (view) {
            // Each read once: by its start.
            std::list<Read*> got;
            view->fetch(begin, end, got);
            // A read starting at 90 counts for 0-100 and not for 100-200, even if fetch hands it
            // over both times.
            for (const Read* r : got)
                if (r->pos >= begin && r->pos < end) ++reads;
            view->advance(end);
        }
        // Keep the window's low mark moving with the work done.
        windowBegin = end > Locus(trace.widen) ? end - Locus(trace.widen) : 0;
    }

    // Reads are counted here from the context's read cache and not from the view, by adding the
    // number fetchAll returns; the list is only there to receive them.
    void exec_no_coor() override {
        ++noCoorCalls;
        if (view && context.reads) {
            std::list<Read*> got;
            reads += context.reads->fetchAll(0, got);
        }
    }

    Algo::Result* done() override {
        const Shard& s = context.shard;
        // Spreads the finishing times so that shards can complete out of order. With delay_us
        // 1000, shards 1, 2 and 3 wait 919, 838 and 757 microseconds. The test for a positive
        // value also keeps the modulo from dividing by zero.
        if (trace.delayUs > 0) usleep(useconds_t((unsigned(s.seq) * 7919u) % unsigned(trace.delayUs)));
        std::string text = "inits=" + std::to_string(inits) + " execs=" + std::to_string(execs) +
                           " no_coor_calls=" + std::to_string(noCoorCalls) + " contig_ok=" +
                           std::to_string(int(contigOk)) + " steps=" + (steps.empty() ? "-" : steps);
        if (view) text += " reads=" + std::to_string(reads);
        // Cleared before the null_result return, so the next shard starts from 0 in either case.
        inits = 0;
        if (trace.nullResult) return nullptr;
        return new StageTrace::Result(text, trace.resultSize);
    }

    StageTrace& trace;
    int inits = 0;
    int execs = 0;
    int noCoorCalls = 0;
    bool contigOk = false;
    std::string steps;
    std::unique_ptr<AlgoReadCache> view;
    uint64_t reads = 0;
};

void StageTrace::merge(const Shard& shard, Algo::Result* result) {
    // merge() owns the result, so it is freed before the throw. The failed shard is neither
    // counted nor written.
    if (shard.seq == failMerge) {
        delete result;
        throw RuntimeError("StageTrace: failing in merge as asked");
    }
    ++merges;
    fprintf(out, "merge seq=%d group=%d %s:%u-%u ", shard.seq, shard.group, shard.contig, shard.begin, shard.end);
    // A null result is a valid outcome of null_result and still counts as a merge.
    if (result) {
        fprintf(out, "%s\n", static_cast<StageTrace::Result*>(result)->text.c_str());
        delete result;
    } else {
        fprintf(out, "result=null\n");
    }
}

// The engine keeps a reference to this algo, which must therefore outlive it.
Algo::Engine* StageTrace::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// The leading "_" keeps it out of the algo list.
TemplateAlgoBuilder<StageTrace> stageTraceBuilder("StageTrace", "_test");

}  // namespace
