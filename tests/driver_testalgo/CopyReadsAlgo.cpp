// A hidden algo for end-to-end tests of the read writers: every engine copies
// its shard's reads into a fragment file through a fragment ReadWriter, and
// the merger assembles the output with a ParallelReadWriter. Linked only into
// the test build of the driver.
//
// Reads come straight from the inputs through region queries: each record is
// taken by the shard that holds its start, and unplaced reads by the
// unmapped pseudo-contig, so the output holds every input record once.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/algo/AlgoContext.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamWriter.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "algo/algo/OptionParser.h"
#include "readdata/bam/OutputHeader.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/bam/ReadStream.h"

namespace {

// Copies the input reads into one output by way of a fragment file per shard. The algo object
// opens the final writer on a header merged from the inputs, and each engine collects its shard's
// records, writes them to a fragment and returns the fragment's path and writer data, which merge
// hands to the final writer. The algo's init must come before any engine is created, because it
// fills the input paths and header that engines use. Writer exceptions are rethrown with the
// algo's name in front.
const OptionSpec kOptions[] = {
    {"bam_compression", 1, 0, "Compression level of the output"},
    {"output_index_file", 1, 0, "Path of the output's index"},
    {"format", 1, 0, "Output format (default bam)"},
    {nullptr, 0, 0, nullptr},
};

class CopyReads : public Algo {
public:
    class Engine;
    // Inherits from both result types, so one object can travel through the algo interface and
    // still be accepted by the parallel writer.
    class Result : public Algo::Result, public ParallelReadWriter::Result {
    public:
        Result(const std::string& path, WriterDataImpl* data) : ParallelReadWriter::Result(path, data) {}
    };

    CopyReads(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        OptionParser parser;
        parser.add(kOptions);
        // Help mode returns before parsing, so output stays empty and no output argument is
        // needed.
        if (ctx.mode == MODE_HELP) {
            modeMask |= 1u << 31;
            return;
        }
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            // The options in the table are all long ones, for which getopt returns 0; any other
            // value is an unknown option.
            if (c != 0) throwUnknownOption(name);
            const char* opt = parser.row(size_t(longindex)).name;
            // The format is a separate argument when a writer is created. The other options are
            // stored under their own names and passed on to both the final and the fragment
            // writers.
            if (!strcmp(opt, "format"))
                format = optarg;
            else
                options[opt] = optarg;
        }
        output = takeOutputArgument(name, argc, argv);
        parser.reset();
        modeMask |= 2;
    }

    ~CopyReads() override {
        // The writer was opened with the header, so it goes first. The header is still null if
        // init never ran.
        writer.reset();
        if (header) {
            bam_header_free(header);
            free(header);
        }
    }

    void init() override {
        Algo::init();
        ReadFileHeader* rh = context->reads->getHeader();
        for (BAMHandle* h : rh->inputs) inputPaths.push_back(h->getPath());
        OutputHeader oh(rh);
        // Owned by this object and freed in the destructor. Engines open their fragments with the
        // same header, so fragments and output agree on contig numbering.
        header = oh.toBamHeader();
        try {
            // Written aside, index and all, as every output is.
            auto index = options.find("output_index_file");
            // The staged path replaces the option's value, so the writer created next puts the
            // index there. A missing or empty option is left as it is.
            if (index != options.end() && !index->second.empty()) index->second = stageOutput(index->second);
            writer = createParallelReadWriter(stageOutput(output), context->reference, options, format,
                                              context->tempDir);
            writer->open(header);
        } catch (const Exception& e) {
            throw RuntimeError(name + ": " + e.what());
        }
    }

    void done() override {
        try {
            writer->close();
        } catch (const Exception& e) {
            throw RuntimeError(name + ": " + e.what());
        }
    }

    void merge(const Shard&, Algo::Result* result) override {
        // A shard may come without a result; there is then nothing to add.
        if (!result) return;
        Result* r = dynamic_cast<Result*>(result);
        try {
            writer->merge(r);
        } catch (const Exception& e) {
            throw RuntimeError(name + ": " + e.what());
        }
    }

    Algo::Engine* createEngine(const AlgoContext& ctx) override;
    bool ignoreNoCoor() override { return false; }

    std::string output;
    std::string format = "bam";
    WriterOptions options;
    std::vector<std::string> inputPaths;
    bam_header_t* header = nullptr;
    std::unique_ptr<ParallelReadWriter> writer;
};

class CopyReads::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, CopyReads& algo) : Algo::Engine(ctx, algo), copy(algo) {
        // Each engine opens its own handles on the inputs, so engines share no read position.
        for (const std::string& p : copy.inputPaths) inputs.emplace_back(openBamFile(p.c_str(), nullptr, 1));
        std::vector<BAMHandle*> hs;
        for (auto& h : inputs) hs.push_back(h.get());
        // Takes raw pointers to handles that inputs owns. Members are destroyed in reverse order
        // of declaration, so inputs, declared earlier, outlives merged.
        merged.reset(new ReadFileHeader(hs, nullptr, 1));
        fragments = createReadWriter(copy.output, ctx.reference, copy.options, copy.format);
    }
    ~Engine() override {
        for (bam1_t* b : records) bam1_destroy(b);
    }

    void init() override {
        Algo::Engine::init();
        // Cleared for every shard, so an engine used again collects the next shard too.
        taken = false;
        fragments->open(tempfile(copy.output, 0).c_str(), copy.header, 0, 1);
        if (context.pool) fragments->enableAsync(context.pool);
    }

    void exec(Locus, Locus) override {
        // The first call collects the whole shard from the context and ignores the locus
        // arguments. Later calls for the same shard must do nothing, or its reads would be copied
        // twice.
        if (taken) return;
        taken = true;
        const Shard& s = context.shard;
        collect(s.contig, s.begin, s.end);
    }

    void exec_no_coor() override {
        if (taken) return;
        taken = true;
        collect(nullptr, 0, 0);
    }

    Algo::Result* done() override {
        // The interim read cache hands out no unplaced reads, so the walker
        // may never call exec_no_coor: take them here.
        const Shard& s = context.shard;
        // The taken test keeps unplaced reads from being collected twice when exec_no_coor did
        // run.
        if (!taken && s.contig && !strcmp(s.contig, "NO_COOR")) {
            taken = true;
            collect(nullptr, 0, 0);
        }
        write();
        if (fragments->doneBam() < 0)
            throw RuntimeError(copy.name + ": Failed to write to " + fragments->openedPath + ": " +
                               fragments->errorText());
        // The path and writer data are taken only after doneBam has finished the fragment; the
        // result carries both to merge.
        return new CopyReads::Result(fragments->openedPath, fragments->takeData());
    }

private:
    // Records of every input whose start lies in [begin, end) of the contig
    // (unplaced records when contig is null), in merged contig numbering.
    void collect(const char* contig, Locus begin, Locus end) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            BAMHandle* h = inputs[i].get();
            int tid = -1;
            if (contig) {
                const bam_header_t* bh = h->header();
                // Contig numbers can differ between inputs, so the name is looked up in each
                // input's own header.
                for (int t = 0; t < bh->n_ref; ++t)
                    if (!strcmp(bh->ref_name[t], contig)) tid = t;
                // An input that lacks the contig adds nothing, and the other inputs are still
                // read.
                if (tid < 0) continue;
            }
            std::unique_ptr<BAMHandle::FetchState> fs(h->newFetchState());
            fs->fetch(tid, int64_t(begin), int64_t(end), int64_t(begin));
            for (; fs->current(); fs->next()) {
                const bam1_t* b = fs->current();
                // A region query also returns reads that only overlap the region. For a shard from
                // 1000 to 2000, a read starting at 990 is left to the shard before, one at 1999 is
                // kept and one at 2000 goes to the next. The test uses the input's own contig
                // number, so it must precede translateTids.
                if (contig && (b->core.refID != tid || b->core.pos < int32_t(begin) || b->core.pos >= int32_t(end)))
                    continue;
                if (!contig && b->core.refID >= 0) continue;
                // The current record belongs to the fetch state and does not outlast next(), so a
                // copy is kept.
                bam1_t* copyRec = bam1_clone(b);
                // i must be the input's position in the list that merged was built from, as it
                // selects the numbering to translate.
                merged->translateTids(copyRec, int(i));
                records.push_back(copyRec);
            }
        }
        // One input already comes in coordinate order. Several are appended one after another and
        // need sorting; the stable sort leaves records that compare equal in input order.
        if (inputs.size() > 1) std::stable_sort(records.begin(), records.end(), BamCoordLess());
    }

    void write() {
        for (bam1_t* b : records) {
            if (fragments->write(b) < 0)
                throw RuntimeError(copy.name + ": Failed to write to " + fragments->openedPath + ": " +
                                   fragments->errorText());
            bam1_destroy(b);
        }
        records.clear();
    }

    CopyReads& copy;
    std::vector<std::unique_ptr<BAMHandle>> inputs;
    std::unique_ptr<ReadFileHeader> merged;
    std::unique_ptr<ReadWriter> fragments;
    std::vector<bam1_t*> records;
    bool taken = false;
};

Algo::Engine* CopyReads::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// The leading "_" keeps it out of the algo list.
TemplateAlgoBuilder<CopyReads> copyReadsBuilder("CopyReads", "_test");

}  // namespace
