// A hidden algo for the read-filter end-to-end tests: it adds the filters
// named by its --view_filter options to its own read view and writes one line
// per read starting in each shard (name, flag, position, CIGAR, qualities and
// the BI, BD and OQ tags), so that the per-algo filter chain and what other
// algos of the same run see can be checked from outside. Linked only into the
// test build of the driver.
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/algo/AlgoContext.h"
#include "algo/algo/AlgoReadCache.h"
#include "readdata/bam/BamRecord.h"
#include "base/Exception.h"
#include "algo/algo/OptionParser.h"
#include "readdata/reads/Read.h"

namespace {

const OptionSpec kOptions[] = {
    {"view_filter", 1, 0, "Read filter NAME[,OPTIONS] added to this algo's read view (repeatable)"},
    {nullptr, 0, 0, nullptr},
};

std::string tagText(const Read* r, const char* tag) {
    const BAMRead* br = dynamic_cast<const BAMRead*>(r);
    const uint8_t* t = br ? bam1_aux_find(&br->bam, tag) : nullptr;
    const char* s = t ? aux_string_value(t) : nullptr;
    return s ? s : "*";
}

std::string line(const Read* r) {
    std::string q;
    for (int i = 0; i < r->len; ++i) q += char(r->quals[i] == 0xff ? '*' : r->quals[i] + 33);
    return std::string(r->qname) + "\t" + std::to_string(r->flag) + "\t" + std::to_string(r->pos + 1) + "\t" +
           r->getCigarString() + "\t" + q + "\t" + tagText(r, "BI") + "\t" + tagText(r, "BD") + "\t" +
           tagText(r, "OQ") + "\n";
}

class ViewDump : public Algo {
public:
    class Engine;
    class Result : public Algo::Result {
    public:
        std::string text;
    };

    ViewDump(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        OptionParser parser;
        parser.add(kOptions);
        if (ctx.mode == MODE_HELP) {
            modeMask |= 1u << 31;
            return;
        }
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c != 0) throwUnknownOption(name);
            filterArgs.push_back(optarg);
        }
        output = takeOutputArgument(name, argc, argv);
        parser.reset();
        modeMask |= 2 | 4;
    }

    void init() override {
        Algo::init();
        out = fopen(output.c_str(), "w");
        if (!out) throw RuntimeError(name + ": Failed to open " + output);
        view.reset(new AlgoReadCache(&name, context, 0));
        for (const std::string& arg : filterArgs) {
            const size_t comma = arg.find(',');
            const std::string filter = arg.substr(0, comma);
            const std::string args = comma == std::string::npos ? "" : arg.substr(comma + 1);
            if (!view->add(filter.c_str(), comma == std::string::npos ? nullptr : args.c_str()))
                throw InvalidArgument(name + ": cannot use read filter " + arg);
        }
    }

    void done() override {
        if (out && fclose(out) != 0) throw RuntimeError(name + ": Failed to write " + output);
        out = nullptr;
    }

    ~ViewDump() override {
        if (out) fclose(out);
    }

    void merge(const Shard&, Algo::Result* result) override {
        if (result) fputs(static_cast<Result*>(result)->text.c_str(), out);
        delete result;
    }
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    std::vector<std::string> filterArgs;
    std::string output;
    std::unique_ptr<AlgoReadCache> view;
    FILE* out = nullptr;
};

class ViewDump::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, ViewDump& algo) : Algo::Engine(ctx, algo), view(algo.view->clone(ctx)) {}

    void exec(Locus begin, Locus end) override {
        std::list<Read*> got;
        view->fetch(begin, end, got);
        for (const Read* r : got)
            if (r->pos >= begin && r->pos < end) text += line(r);
        view->advance(end);
    }

    Algo::Result* done() override {
        auto* r = new ViewDump::Result;
        r->text.swap(text);
        return r;
    }

    std::unique_ptr<AlgoReadCache> view;
    std::string text;
};

Algo::Engine* ViewDump::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// The leading "_" keeps it out of the algo list.
TemplateAlgoBuilder<ViewDump> viewDumpBuilder("ViewDump", "_test");

}  // namespace
