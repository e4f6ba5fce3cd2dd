#include "algo/algo/Algo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "algo/algo/OptionParser.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"

Algo::Algo(const AlgoContext& ctx, int argc, char** argv)
    : context(&ctx), name(argc > 0 && argv && argv[0] ? argv[0] : "") {}

Algo::~Algo() { dropModelWords(this); }

void Algo::printAlgoHelp(const OptionParser& parser, const char* usage) {
    modeMask |= 1u << 31;
    // A usage of several lines names the algo in each; unused arguments are ignored.
    fprintf(stderr, usage, name.c_str(), name.c_str(), name.c_str());
    parser.printHelp(stderr, "Options for %s:\n", name.c_str());
    // Taken off the command line before the option table is parsed.
    if (takesModel_) fprintf(stderr, "      --model           Model bundle file\n");
}

const char* Algo::modeName(int mode) {
    switch (mode) {
    case MODE_TRAVERSAL:
        return "traversal";
    case MODE_SHARDED:
        return "sharded traversal";
    case MODE_NON_TRAVERSAL:
        return "non-traversal";
    default:
        return nullptr;
    }
}

void Algo::init() {
    int m = context->mode;
    if (modeMask & (1u << (unsigned(m) & 31u))) return;
    char buf[256];
    if (const char* mn = modeName(m)) {
        snprintf(buf, sizeof buf, "Algo %s does not support %s mode", name.c_str(), mn);
    } else {
        snprintf(buf, sizeof buf, "Algo %s unknown mode %d", name.c_str(), m);
    }
    throw RuntimeError(buf);
}

void Algo::releaseEngine(Engine* engine) { delete engine; }

std::string Algo::tempfile(const std::string& dir, const std::string& name, int slen) {
    size_t slash = name.rfind('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    assert(slen >= 0);
    // The suffix alone after a slash is an output naming a folder ("out/" +
    // ".alt_table"): createScratchFile refuses it as that output's open would.
    const bool folder = name.size() > size_t(slen) && name[name.size() - size_t(slen) - 1] == '/';
    assert(folder || base.size() > (size_t)slen);
    (void)base;
    (void)folder;
    return createScratchFile(dir, name, slen);
}

Locus shardLowerBound(const Shard& s, Locus begin) {
    if (!s.source || begin != s.source->start) return begin;
    if (s.previous && s.previous->contig && s.source->contig && !std::strcmp(s.previous->contig, s.source->contig))
        return s.previous->end;
    return 0;
}

void Algo::Engine::init() {
    windowBegin = context.shard.begin;
    windowEnd = context.shard.end;
}

void Algo::Engine::exec_no_coor() { assert(!algo.ignoreNoCoor()); }

std::string Algo::Engine::tempfile(const std::string& file, int slen) const {
    assert(slen >= 0);
    assert(file.size() > (size_t)slen);
    std::string name = file.substr(0, file.size() - slen) + "_" + std::to_string(context.shard.seq) +
                       file.substr(file.size() - slen);
    return Algo::tempfile(context.tempDir, name, slen);
}

std::string Algo::Engine::shardPartFile(const std::string& output) const {
    std::string base = output;
    if (base == "-") base = "stdout" + std::to_string(int(getpid()));
    if (!context.tempDir.empty()) return tempfile(base, 0);
    const size_t slash = base.rfind('/');
    return Algo::tempfile(slash == std::string::npos ? "." : base.substr(0, slash), base + ".part", 0);
}

AlgoRegistry& algoRegistry() {
    static AlgoRegistry registry;
    return registry;
}

void registerAlgo(const char* name, AlgoBuilder* builder) { algoRegistry()[name] = builder; }

namespace {

// The algo named name built in help mode on help (which it keeps a pointer
// to) with standard error silenced (the usage it prints is not wanted); null
// when unknown or refused as a whole.
std::unique_ptr<Algo> buildQuietly(const std::string& name, AlgoContext& help) {
    auto it = algoRegistry().find(name);
    if (it == algoRegistry().end()) return nullptr;
    fflush(stderr);
    const int saved = dup(2);
    // The output door opens a device by name.
    const int null = openRunFile("/dev/null", O_WRONLY | O_CLOEXEC, 0);
    dup2(null, 2);
    close(null);
    help.mode = MODE_HELP;
    std::string word = name;
    char* argv[2] = {&word[0], nullptr};
    std::unique_ptr<Algo> algo;
    try {
        algo = it->second->create(help, 1, argv);
    } catch (...) {
        // Refused as a whole: nothing to show or ask.
    }
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return algo;
}

}  // namespace

std::vector<OptionSpec> algoOptionRows(const std::string& name) {
    OptionRowCensus census;
    AlgoContext help;
    buildQuietly(name, help);
    return census.rows;
}

int algoReadsReads(const std::string& name) {
    AlgoContext help;
    std::unique_ptr<Algo> algo = buildQuietly(name, help);
    return algo ? int(algo->readsReads()) : -1;
}

void algoHelpTopic(int count, char** words) {
    const AlgoRegistry& reg = algoRegistry();
    if (count <= 1) {
        fprintf(stderr, "\nAvailable algos:\n");
        for (const auto& kv : reg)
            if (kv.second->listed()) fprintf(stderr, "  %s\n", kv.first.c_str());
        fprintf(stderr, "\nFor specific algo help information, type\n");
        fprintf(stderr, "  driver --help algo algo_name\n");
        return;
    }
    for (int i = 1; i < count; ++i) {
        auto it = reg.find(words[i]);
        if (it == reg.end()) {
            fprintf(stderr, "Unknown algo %s\n", words[i]);
            continue;
        }
        AlgoContext help;
        help.mode = MODE_HELP;
        char* argv[2] = {words[i], nullptr};
        it->second->create(help, 1, argv);  // prints the usage while it is built
    }
}
