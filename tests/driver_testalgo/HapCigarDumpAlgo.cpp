// A hidden algo for the end-to-end tests of the assembler's haplotype CIGARs:
// per shard it builds the read clips and the reference haplotype from the
// real inputs, makes the read sequence list, runs computeCigar (or the
// iterative form) on the candidate sequences given for that region, and
// writes each resulting haplotype's printEvents line. Linked only into the
// test build of the driver.
//
// Candidates file (FASTA): a header ">contig:start-end [flags]" names the
// region (1-based, inclusive; it must be a shard of the run) and the flags of
// the sequence that follows: R reference path, S starts at the reference
// start, E ends at the reference end ("-" none; default SE). The reference
// record of every region is added first.
//
// With --assemble hc every shard is instead assembled by the read-threading
// assembler over --kmer_sizes, with --assemble mk by the multi-k-mer
// assembler starting at the smallest of them (after read correction with
// --correct_reads), with --assemble trace by path tracing and with
// --assemble split by graph splitting over the multi-k-mer assembler's final
// path graph, and its result set is printed the same way.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/algo/AlgoContext.h"
#include "algo/algo/AlgoReadCache.h"
#include "algo/algo/OptionParser.h"
#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/HaplotypeCigar.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "base/Exception.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"

namespace {

// Command-line options are parsed into one HapCigarDump object, which its engines read while they
// work on shards. For a shard, exec() takes one of three paths: given candidates, the
// read-threading assembler, or the multi-k-mer assembler with its trace and split variants. The
// three paths start with prepare(), which fills the engine's clips and the reference haplotype,
// and end in print(), which appends to the engine's text. The engine's done() moves that text into
// a Result, and merge() writes it to the output file. init() has to run before an engine is made,
// because it opens the file and creates the read view that engines clone.
const OptionSpec kOptions[] = {
    {"candidates", 1, 0, "FASTA of candidate sequences per region (required)"},
    {"kmer", 1, 0, "K-mer size of the soft-clip hashes and the list's minimum length (default 10)"},
    {"dangling_len", 1, 0, "computeCigar's dangling length (default 0)"},
    {"min_uniq", 1, 0, "Unique reads a marked dangling candidate needs (default 2)"},
    {"min_base_qual", 1, 0, "Minimum base quality of the read sequences (default 10)"},
    {"trim_soft_clips", 0, 0, "Realign dangling candidates with clips inside the window"},
    {"iterative", 0, 0, "Use the iterative chaining"},
    {"assemble", 1, 0, "Assemble every shard with this assembler (hc: read threading, mk: multi-k-mer, trace: path tracing, split: graph splitting) instead of candidates"},
    {"correct_reads", 0, 0, "With --assemble mk: correct the read sequences with 8-mers first"},
    {"kmer_sizes", 1, 0, "Comma-separated k-mer sizes of the assembler (default 10,25)"},
    {"prune_factor", 1, 0, "Prune factor of the assembler (default 2)"},
    {"graph_dumps", 0, 0, "Let the assembler write its graph dumps into the working directory"},
    {nullptr, 0, 0, nullptr},
};

// One sequence to align, with its bases joined from all its lines in the file. load() clears
// isStart and isEnd before it reads the flags, so the defaults here do not decide what a header
// means.
struct Candidate {
    std::string bases;
    bool isRef = false, isStart = true, isEnd = true;
};

// Key: contig, 0-based start, exclusive end.
using Region = std::tuple<std::string, Locus, Locus>;

// Gives run() access to getReadSequenceList(), which needs an assembler object; the assembly step
// is empty because the haplotypes come from the candidates instead.
class ListHolder : public AssemblerBase {
public:
    void runLocalAssembly_(const GRAPH::ReadSequenceList&, const Haplotype&, AssemblyResultSet&) override {}
};

// The whole text must be a number from lo to 1000000: "12" gives 12, while "12x" stops at the x
// and is rejected, as is an empty text.
int parseNumber(const std::string& algo, const char* opt, const char* text, int lo) {
    char* end = nullptr;
    const long v = strtol(text, &end, 10);
    // strtol returns the largest or smallest long on overflow, which the range test also rejects,
    // so the cast to int below cannot lose digits.
    if (!*text || *end || v < lo || v > 1000000)
        throw InvalidArgument(algo + ": invalid value for --" + opt + ": " + text);
    return int(v);
}

class HapCigarDump : public Algo {
public:
    class Engine;
    class Result : public Algo::Result {
    public:
        std::string text;
    };

    HapCigarDump(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
        OptionParser parser;
        parser.add(kOptions);
        // Help mode leaves before the required arguments are checked, so no output name or
        // candidates file is needed for it.
        if (ctx.mode == MODE_HELP) {
            modeMask |= 1u << 31;
            return;
        }
        int longindex = 0, c;
        std::string candidates;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c != 0) throwUnknownOption(name);
            const char* opt = parser.row(size_t(longindex)).name;
            // The chain compares names from kOptions, and its final else stands for "iterative". A
            // new row in the table needs its own branch before that else, or it would switch on
            // the iterative form.
            if (!strcmp(opt, "candidates")) candidates = optarg;
            else if (!strcmp(opt, "kmer")) kmer = parseNumber(name, opt, optarg, 1);
            else if (!strcmp(opt, "dangling_len")) danglingLen = parseNumber(name, opt, optarg, 0);
            else if (!strcmp(opt, "min_uniq")) minUniq = parseNumber(name, opt, optarg, 0);
            else if (!strcmp(opt, "min_base_qual")) minBaseQual = parseNumber(name, opt, optarg, 0);
            else if (!strcmp(opt, "trim_soft_clips")) trimSoftClips = true;
            else if (!strcmp(opt, "assemble")) {
                if (strcmp(optarg, "hc") != 0 && strcmp(optarg, "mk") != 0 && strcmp(optarg, "trace") != 0 &&
                    strcmp(optarg, "split") != 0)
                    throw InvalidArgument(name + ": invalid value for --assemble: " + optarg);
                assemble = true;
                // Every assembler but hc runs through assembleMultiKmer(). The names were checked
                // above, so the first letter is enough to tell trace and split apart, and at most
                // one of the two is set. If the option is repeated, the last value decides all
                // three flags.
                multiKmer = strcmp(optarg, "hc") != 0;
                trace = optarg[0] == 't';
                split = optarg[0] == 's';
            } else if (!strcmp(opt, "correct_reads")) {
                correctReads = true;
            } else if (!strcmp(opt, "kmer_sizes")) {
                // A given list replaces the default sizes instead of adding to them.
                kmerSizes.clear();
                std::string list = optarg;
                // The bound includes list.size() so that an empty last piece is still parsed, and
                // rejected. For "10,25", p goes 0, 3, 6: the pieces are "10" and "25", and 6 is
                // past the length of 5. At least one size is therefore stored, or an exception
                // leaves the constructor.
                for (size_t p = 0; p <= list.size();) {
                    size_t q = list.find(',', p);
                    if (q == std::string::npos) q = list.size();
                    kmerSizes.push_back(parseNumber(name, opt, list.substr(p, q - p).c_str(), 1));
                    p = q + 1;
                }
            } else if (!strcmp(opt, "prune_factor")) pruneFactor = parseNumber(name, opt, optarg, 0);
            else if (!strcmp(opt, "graph_dumps")) graphDumps = true;
            else iterative = true;
        }
        output = takeOutputArgument(name, argc, argv);
        parser.reset();
        // With both options given, the candidates file is still read and checked, but exec()
        // assembles and does not look at its regions.
        if (candidates.empty() && !assemble) throw InvalidArgument(name + ": --candidates is required");
        // multiKmer is also set for trace and split, so read correction is accepted with those two
        // as well.
        if (correctReads && !multiKmer) throw InvalidArgument(name + ": --correct_reads needs --assemble mk");
        if (!candidates.empty()) load(candidates);
        modeMask |= 2;
    }

    // Reads the file line by line, with cur marking the region that sequence lines belong to.
    // Several headers may name the same region; their candidates are kept in file order.
    void load(const std::string& path) {
        std::ifstream in(path);
        if (!in) throw InvalidArgument(name + ": cannot open candidates file " + path);
        std::string line;
        // Points into the map below. Entries of a std::map do not move when others are inserted,
        // so the pointer stays valid as regions are added.
        std::vector<Candidate>* cur = nullptr;
        int lineNo = 0;
        // Captures lineNo by reference, so the message carries the line being read at the time of
        // the error. Blank lines are counted too.
        auto bad = [&](const std::string& what) {
            return InvalidArgument(name + ": " + path + " line " + std::to_string(lineNo) + ": " + what);
        };
        while (std::getline(in, line)) {
            ++lineNo;
            if (line.empty()) continue;
            if (line[0] != '>') {
                if (!cur || cur->empty()) throw bad("sequence before a header");
                // Only upper-case letters pass; lower-case bases or a carriage return at the end
                // of the line are errors.
                for (char ch : line)
                    if (!strchr("ACGTN", ch)) throw bad("not a base: " + std::string(1, ch));
                cur->back().bases += line;
                continue;
            }
            // When the header has no flags, sscanf stops after three fields and leaves "SE" in
            // place. The contig name ends at the first colon.
            char contig[256], flags[8] = "SE";
            long s = 0, e = 0;
            int n = sscanf(line.c_str() + 1, "%255[^:]:%ld-%ld %7s", contig, &s, &e, flags);
            if (n < 3 || s < 1 || e < s) throw bad("expected >contig:start-end [flags]");
            Candidate cand;
            // Both ends start out cleared so that the flags alone set them: "R" gives a reference
            // path tied to neither end, and "-" sets nothing.
            cand.isStart = cand.isEnd = false;
            for (const char* f = flags; *f; ++f) {
                if (*f == 'R') cand.isRef = true;
                else if (*f == 'S') cand.isStart = true;
                else if (*f == 'E') cand.isEnd = true;
                else if (*f != '-') throw bad("unknown flag " + std::string(1, *f));
            }
            // Converts to the 0-based, end-exclusive form that exec() receives: 101-200 becomes
            // 100 and 200, a length of 100 in both forms.
            cur = &regions[Region(contig, Locus(s - 1), Locus(e))];
            cur->push_back(cand);
        }
    }

    void init() override {
        Algo::init();
        if (!context->reference) throw InvalidArgument(name + ": needs a reference");
        out = fopen(output.c_str(), "w");
        if (!out) throw RuntimeError(name + ": Failed to open " + output);
        // The engines clone this view in their constructor, so it must exist before createEngine()
        // is called.
        view.reset(new AlgoReadCache(&name, context, 0));
    }

    void done() override {
        if (out && fclose(out) != 0) throw RuntimeError(name + ": Failed to write " + output);
        out = nullptr;
    }

    ~HapCigarDump() override {
        if (out) fclose(out);
    }

    // Takes ownership of the result and frees it after writing; a null result writes nothing. Text
    // reaches the file in the order of the merge calls.
    void merge(const Shard&, Algo::Result* result) override {
        if (result) fputs(static_cast<Result*>(result)->text.c_str(), out);
        delete result;
    }
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // Filled while the options are parsed, then only searched by the engines.
    std::map<Region, std::vector<Candidate>> regions;
    int kmer = 10, danglingLen = 0, minUniq = 2, minBaseQual = 10;
    bool trimSoftClips = false, iterative = false, assemble = false, multiKmer = false, trace = false, split = false,
         correctReads = false;
    std::vector<int> kmerSizes{10, 25};
    int pruneFactor = 2;
    bool graphDumps = false;
    std::string output;
    std::unique_ptr<AlgoReadCache> view;
    FILE* out = nullptr;
};

// Holds the working state of the shards given to it. reads and clips are reused from shard to
// shard, while text grows until done() hands it over.
class HapCigarDump::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, HapCigarDump& a) : Algo::Engine(ctx, a), dump(a), view(a.view->clone(ctx)) {}

    void exec(Locus begin, Locus end) override {
        const char* contig = context.shard.contig;
        if (dump.assemble) {
            assemble(contig, begin, end);
        } else {
            // Contig, start and end must all match. A region 101-200 runs only for a shard of
            // exactly 100 to 200; one that merely overlaps a shard prints nothing.
            auto it = dump.regions.find(Region(contig, begin, end));
            if (it != dump.regions.end()) run(contig, begin, end, it->second);
        }
        // Reached on both paths, so the view moves on even past shards that have no candidates.
        view->advance(end);
    }

    // The reference haplotype of [begin, end) over refBases, and the clips.
    Haplotype prepare(const char* contig, Locus begin, Locus end, std::string& refBases) {
        // Sized first because fetch() writes straight into the string's buffer.
        refBases.assign(end - begin, 'N');
        if (context.reference->fetch(contig, begin, end, &refBases[0]) < 0)
            throw RuntimeError(dump.name + ": cannot read the reference of " + contig);
        Haplotype ref;
        // The haplotype borrows these bases. The caller's refBases must outlive it and must not be
        // changed or resized, which is why callers declare the string before the haplotype.
        ref.bases = refBases.data();
        ref.length = refBases.size();
        ref.loc = {int32_t(begin), int32_t(end), contig};
        ref.isRef = true;
        // The reference aligns to itself as one match: a region of 100 bases gets 100M.
        ref.cigar.add(uint32_t(ref.length), CigarOperator::M);
        // The list is a member that still holds the previous shard's reads, so it is emptied
        // before fetching.
        reads.clear();
        view->fetch(begin, end, reads);
        clipReads(begin, end, 0, reads, clips, 0);
        return ref;
    }

    void assemble(const char* contig, Locus begin, Locus end) {
        std::string refBases;
        const Haplotype ref = prepare(contig, begin, end, refBases);
        if (dump.multiKmer) {
            assembleMultiKmer(contig, begin, end, ref);
            return;
        }
        HCLocalAssembler a;
        a.minBaseQual = dump.minBaseQual;
        a.pruneFactor = dump.pruneFactor;
        // Passed by address: the assembler reads the sizes from the algo object, which has to stay
        // alive and unchanged meanwhile.
        a.kmerSizes = &dump.kmerSizes;
        a.debug = dump.graphDumps;
        auto list = a.getReadSequenceList(clips, ref, {}, nullptr, dump.kmer);
        AssemblyResultSet result;
        a.runLocalAssembly_(*list, ref, result);
        print(contig, begin, end, list->entries.size(), ref, result);
    }

    void assembleMultiKmer(const char* contig, Locus begin, Locus end, const Haplotype& ref) {
        MultiKmerAssembler a;
        a.minBaseQual = dump.minBaseQual;
        a.pruneFactor = dump.pruneFactor;
        // Dereferencing is valid because kmerSizes is never empty: it has two defaults, and
        // parsing a list stores at least one size or throws. The larger sizes are not used on this
        // path.
        a.minKmerSize = *std::min_element(dump.kmerSizes.begin(), dump.kmerSizes.end());
        a.maxHapCnt = 16;
        a.maxNonPathVertexNum = 100000;
        a.debug = dump.graphDumps;
        auto list = a.getReadSequenceList(clips, ref, {}, nullptr, dump.kmer);
        // The corrected list borrows the bases of the first.
        std::unique_ptr<GRAPH::ReadSequenceList> corrected;
        if (dump.correctReads) corrected = a.correctReadSequences(*list, 8, dump.pruneFactor, 100, false);
        // Both lists live to the end of the function, so the reference holds for the assembly and
        // for the sequence count printed last.
        const GRAPH::ReadSequenceList& use = corrected ? *corrected : *list;
        AssemblyResultSet result;
        if (dump.trace || dump.split) {
            // This branch bypasses runLocalAssembly_, so it enters the reference itself before a
            // search adds haplotypes. ref belongs to the caller and outlives result.
            result.add(&ref);
            a.maxKmerSize = std::min(use.longest, int(ref.length));  // as runLocalAssembly_ sets it
            // The split's graph dumps come with its verbose trace.
            if (dump.split && dump.graphDumps) a.debugFlags = 4;
            auto graph = a.assembleKmerPathGraph(use, ref, -1);
            // At any other status neither search runs, and the region is printed with what result
            // already holds, the reference.
            if (graph->status == 2 && dump.trace) a.tracePaths(clips, use, *graph->graph, ref, result);
            if (graph->status == 2 && dump.split) a.getHaplotypeByGraphSplit(clips, use, *graph->graph, ref, result);
        } else {
            a.runLocalAssembly_(use, ref, result);
        }
        print(contig, begin, end, use.entries.size(), ref, result);
    }

    void run(const char* contig, Locus begin, Locus end, const std::vector<Candidate>& cands) {
        std::string refBases;
        const Haplotype ref = prepare(contig, begin, end, refBases);
        ListHolder holder;
        holder.minBaseQual = dump.minBaseQual;
        auto list = holder.getReadSequenceList(clips, ref, {}, nullptr, dump.kmer);
        // Slot 0 is the reference; the candidates follow from slot 1 in file order.
        std::vector<HaplotypeInfo> infos(1);
        infos[0].bases = refBases;
        infos[0].is_ref = true;
        for (const Candidate& c : cands) {
            HaplotypeInfo h;
            h.bases = c.bases;
            h.is_ref = c.isRef;
            h.is_start = c.isStart;
            h.is_end = c.isEnd;
            infos.push_back(h);
        }
        AssemblyResultSet result;
        // The iterative form uses neither the read sequences nor the k-mer, clip and dangling
        // options. The list is built all the same, since its size goes into the region line.
        if (dump.iterative) {
            result.add(&ref);
            computeCigarIterative(infos, result, ref, 0);
        } else {
            computeCigar(*list, infos, result, ref, dump.kmer, dump.trimSoftClips, dump.danglingLen, dump.minUniq, 0);
        }
        print(contig, begin, end, list->entries.size(), ref, result);
    }

    void print(const char* contig, Locus begin, Locus end, size_t sequences, const Haplotype& ref,
               const AssemblyResultSet& result) {
        char* buf = nullptr;
        size_t len = 0;
        // printEvents() writes to a FILE, so the output is collected in a memory stream and then
        // added to text.
        FILE* f = open_memstream(&buf, &len);
        if (!f) throw RuntimeError(dump.name + ": out of memory");
        // Adds 1 to the start to print the notation of the candidates file: 100 and 200 appear as
        // 101-200.
        fprintf(f, "region %s:%u-%u clips %zu sequences %zu haplotypes %zu\n", contig, begin + 1, end, clips.size(),
                sequences, result.haplotypes().size());
        for (const Haplotype* h : result.haplotypes()) {
            h->printEvents(f, ref, false);
            fputc('\n', f);
        }
        // buf and len are only brought up to date by a flush or close, so this must come before
        // the append. The buffer then belongs to this function, which frees it.
        fclose(f);
        text.append(buf, len);
        free(buf);
    }

    // Swapping moves the text out without a copy and leaves the engine's own empty; merge() frees
    // the returned object.
    Algo::Result* done() override {
        auto* r = new HapCigarDump::Result;
        r->text.swap(text);
        return r;
    }

    HapCigarDump& dump;
    std::unique_ptr<AlgoReadCache> view;
    std::list<Read*> reads;
    // Filled by prepare() and read afterwards by the list building, the path searches and print(),
    // so prepare() has to come first for every shard.
    std::vector<ReadClip> clips;
    std::string text;
};

Algo::Engine* HapCigarDump::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// The leading "_" keeps it out of the algo list.
TemplateAlgoBuilder<HapCigarDump> hapCigarDumpBuilder("HapCigarDump", "_test");

}  // namespace
