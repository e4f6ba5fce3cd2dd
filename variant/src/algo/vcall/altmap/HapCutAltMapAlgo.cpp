// HybridStage2's frame: options, construction, the haplotype table of
// hap_bed, the per-shard merge of the unmap_bam parts and the end of the run.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "algo/algo/OptionParser.h"
#include "algo/hybrid/haputil/HybridRead.h"
#include "algo/vcall/altmap/HapCutAltMap.h"
#include "algo/vcall/CallerOptions.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "base/StringUtil.h"
#include "readdata/io/TextLines.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/bam/OutputHeader.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadCache.h"

namespace {

TemplateAlgoBuilder<HybridStage2> builder("HybridStage2", "HybridCaller");

// The row order is the switch's: the parser reports a row by its index. The
// rows carry no help text.
const OptionSpec kOptions[] = {
    {"max_depth", 1, 0, "Reads per base of a window above which its reads are dropped", OPT_NUMBER, "[1,1000000]",
     "1500", OPT_TUNING},
    {"min_region_size", 1, 0,
     "Least bases of a region of the region work\n"
     "Costly at 100000: every region is assembled 100 kb long" OPT_COSTLY_TOGETHER_MEMORY(700, 60),
     OPT_NUMBER, "[0,100000]", "100", OPT_TUNING, OPT_COSTLY_HIGH},
    {"max_region_size", 1, 0,
     "Most bases of a region of the region work" COSTLY_REGION_SIZE_HELP OPT_COSTLY_TOGETHER_MEMORY(700, 60),
     OPT_NUMBER, "[1,100000]", "300", OPT_TUNING, OPT_COSTLY_HIGH},
    {"region_extension", 1, 0,
     "Bases regions and the shard window are widened by" COSTLY_REGION_EXTENSION_HELP
     OPT_COSTLY_TOGETHER_MEMORY(700, 60),
     OPT_NUMBER, "[0,1000]", "100", OPT_TUNING, OPT_COSTLY_HIGH},
    {"padding", 1, 0, "Bases of padding around a region of the region work", OPT_NUMBER, "[0,100000]", "20",
     OPT_TUNING},
    {"min_cluster_size", 1, 0, "Fewest reads of a cluster of the region work", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "5", OPT_TUNING},
    {"max_xa", 1, 0, "Most alternative hits one read piece adds", OPT_NUMBER,
     "[0,) a maximum to allow: a higher one only keeps more", "100000", OPT_TUNING},
    {"min_read_span", 1, 0, "Least span in bases of a read of the local assembly", OPT_NUMBER,
     "[0,) a minimum to reach: a higher one only keeps fewer", "37", OPT_TUNING},
    {"max_cluster_size", 1, 0, "Accepted and read by nothing", OPT_NUMBER,
     "[0,) taken for the command line and read by no computation", "500", OPT_TUNING},
    {"min_kmer_size", 1, 0, "K-mer size of the local assembly", OPT_NUMBER, "[1,1000]", "30", OPT_TUNING},
    {"prune_factor", 1, 0,
     "Prune factor of the local assembly" COSTLY_PRUNE_FACTOR_HELP OPT_COSTLY_TOGETHER_MEMORY(700, 60),
     OPT_NUMBER, "[0,1000]", "20", OPT_TUNING, OPT_COSTLY_LOW},
    {"debug", 1, 0, "Diagnostic level: 0 quiet; else parts are done one after another", OPT_NUMBER,
     "[0,) a debug level: it changes only what is logged", "0"},
    {"hap_bed", 1, 0, "Haplotype BED (required in modes 0 and 1)", OPT_INPUT_FILE},
    {"all_bed", 1, 0, "Range file (required in modes 0, 1 and 4)", OPT_OUTPUT_FILE},
    {"unmap_bam", 1, 0, "BAM of the region work (required in modes 0 and 1)", OPT_OUTPUT_FILE},
    {"alt_bam", 1, 0, "BAM of the alternate alignments (required in modes 0 and 1)", OPT_OUTPUT_FILE},
    {"alt_map", 1, 0, "Accepted and ignored", OPT_TEXT},
    {"hapcut_to_bam", 1, 0, "Accepted and ignored", OPT_TEXT},
    {"target_extension", 1, 0, "Bases each alternate alignment is extended by at both ends", OPT_NUMBER,
     "[0,1000000]", "0", OPT_TUNING},
    {"max_target_size", 1, 0, "Largest span in bases within which alternate alignments join", OPT_NUMBER,
     "[0,) a span alternative alignments join within: a greater one only joins more", "1500", OPT_TUNING},
    {"min_mapq_eval", 1, 0, "Least mapping quality of the reads mode 6 evaluates", OPT_NUMBER, "[0,255]", "0",
     OPT_TUNING},
    {"file_trunk_size", 1, 0, "Bytes of alternate alignments an engine buffers before it\nspills a sorted run",
     OPT_NUMBER, "[0,4294967296]", "67108864"},
    {"mode", 1, 0, "Work: 0 or 1 remap, 4 depth ranges, 5 reorganise --alt_bam into\n--reorg_bam, 6 check", OPT_NUMBER,
     "0|1|4|5|6", "0"},
    {"reorg_bam", 1, 0, "BAM of mode 5", OPT_OUTPUT_FILE},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

// Deletes the entries this result still owns. merge() sets each entry it takes over to null, and
// deleting null does nothing, so what is freed here are the duplicates merge() left behind and the
// entries of a result that was never merged.
HybridStage2::Result::~Result() {
    for (auto& kv : infos) delete kv.second;
}

// Parses and checks the options, then prepares what the chosen mode needs. Help mode and modes 4,
// 5 and 6 return early, which leaves unmapWriter and altWriter null; merge() and done() test for
// that. No output is opened here: init() does that once the inputs have been read.
HybridStage2::HybridStage2(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    loadModelOptions(argc, argv);
    // Rebuilds the command line word by word for the program line of the output headers. It has to
    // be complete before addProgram() is called, both below and in init().
    commandLine = ctx.commandLine + " --algo";
    for (const std::string& w : recordWords) {
        commandLine += ' ';
        appendCommandWord(commandLine, w.c_str());
    }

    OptionParser parser;
    parser.add(kOptions);
    // Nothing reads the maximum: it bounds nothing beside the minimum.
    parser.unpairBound("max_cluster_size");
    // Help needs no input, so it leaves before any option is parsed or checked. init() and done()
    // test for the same mode and do nothing either.
    if (ctx.mode == MODE_HELP) {
        // Every output is named by an option; one line per mode.
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s --hap_bed hap.bed --all_bed ranges.bed \\\n"
                      "         --unmap_bam unmap.bam --alt_bam alt.bam [algo_options]\n"
                      "Modes 0 and 1 (above), 4 (long-read low-MAPQ ranges), 5 (reorganised BAM), 6 (pair check):\n"
                      "  driver -i input.bam -r reference.fasta --algo HybridStage2 --mode 4 --all_bed ranges.bed\n"
                      "  driver -i alt.bam -r reference.fasta --algo HybridStage2 --mode 5 --reorg_bam reorg.bam\n"
                      "  driver -i input.bam -r reference.fasta --algo HybridStage2 --mode 6\n"
                      "Arguments after the options are accepted and ignored.\n\n");
        return;
    }
    Param& p = param;
    // Targets of the first twelve option rows, in the order of kOptions: row 0 is max_depth, row
    // 11 is debug. A row inserted among them needs its pointer at the same place here, and every
    // case number of the switch below moves up by one.
    int* ints[] = {&p.max_depth,        &p.min_region_size, &p.max_region_size,  &p.region_extension,
                   &p.padding,          &p.min_cluster_size, &p.max_xa,          &p.min_read_span,
                   &p.max_cluster_size, &p.min_kmer_size,   &p.prune_factor,     &p.debug};
    // The parser is reset on both ways out, so a value that throws halfway leaves no parsing state
    // behind for the next parse.
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            // An unknown option is passed over.
            if (c != 0) continue;
            const char* opt = kOptions[longindex].name;
            // Reads optarg when it is called, so it has to be called within the iteration that
            // parsed the option. The option name goes along for the error message.
            auto number = [&] { return parseIntOption(name, opt, optarg, INT_MIN, INT_MAX); };
            // Rows 0 to 11 are plain int options and are stored through the table; rows 12 to 23
            // need a type or treatment of their own and go to the switch.
            if (longindex < 12) {
                *ints[longindex] = number();
                continue;
            }
            switch (longindex) {
                case 12: hapBedPath = optarg; break;
                case 13: allBedPath = optarg; break;
                case 14: unmapBamPath = optarg; break;
                case 15: altBamPath = optarg; break;
                case 16:
                case 17: break;  // accepted, without effect
                case 18: p.target_extension = number(); break;
                case 19: p.max_target_size = number(); break;
                case 20: p.min_mapq_eval = number(); break;
                case 21: {
                    // Read as 64 bits because the range of this option goes up to 4294967296,
                    // which does not fit the int that number() returns.
                    int64_t v = 0;
                    if (readWholeInt64(optarg, INT64_MIN, INT64_MAX, &v) != NumberText::Ok)
                        throwInvalidValue(name, opt, optarg);
                    p.file_trunk_size = v;
                    break;
                }
                case 22: p.mode = number(); break;
                case 23: reorgBamPath = optarg; break;
                default: break;
            }
        }
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    checkRequiredInputs(name, ctx, true, true);
    const int mode = p.mode;
    // Checked before the rest because the required files and the outputs below depend on the mode.
    if (mode != 0 && mode != 1 && mode != 4 && mode != 5 && mode != 6)
        throwValueRequirement(name, "mode", std::to_string(mode).c_str(), "not 0, 1, 4, 5 or 6");
    if (mode == 5 && reorgBamPath.empty()) throw InvalidArgument(name + ": missing hapcut_tobam file");
    // The remap modes need all four files: hap_bed is read by init(), the other three are written.
    // Each one is tested by itself so that the message names the missing one.
    if (mode == 0 || mode == 1) {
        if (hapBedPath.empty()) throw InvalidArgument(name + ": missing hap_bed file");
        if (allBedPath.empty()) throw InvalidArgument(name + ": missing all_bed file");
        if (unmapBamPath.empty()) throw InvalidArgument(name + ": missing unmap_bam file");
        if (altBamPath.empty()) throw InvalidArgument(name + ": missing alt_bam file");
    }
    if (mode == 4 && allBedPath.empty()) throw InvalidArgument(name + ": missing all_bed file");
    // Values the region and record arithmetic cannot run with.
    auto require = [this](bool ok, const char* opt, long long v, const char* what) {
        if (!ok) throwValueRequirement(name, opt, std::to_string(v).c_str(), what);
    };
    // From here on the values are checked after the whole command line is read, since some limits
    // depend on another option whatever order they were given in.
    require(p.max_depth >= 1, "max_depth", p.max_depth, "not an integer >= 1");
    require(p.max_region_size >= 1, "max_region_size", p.max_region_size, "not an integer >= 1");
    // A bound between two options: 400 lies within the option's own range, yet it is refused with
    // the default max_region_size of 300. The defaults, 100 and 300, pass.
    require(p.min_region_size >= 0 && p.min_region_size <= p.max_region_size, "min_region_size",
            p.min_region_size, "not an integer in [0, max_region_size]");
    require(p.region_extension >= 0, "region_extension", p.region_extension, "not an integer >= 0");
    require(p.target_extension >= 0, "target_extension", p.target_extension, "not an integer >= 0");
    require(p.max_target_size >= 0, "max_target_size", p.max_target_size, "not an integer >= 0");
    require(p.max_xa >= 0, "max_xa", p.max_xa, "not an integer >= 0");
    require(p.min_kmer_size >= 1, "min_kmer_size", p.min_kmer_size, "not an integer >= 1");
    require(p.file_trunk_size >= 0, "file_trunk_size", p.file_trunk_size, "not an integer >= 0");

    modeMask |= 2;
    // Both modes write a single file. Returning here skips the BAM writers, so done() never
    // reaches the alternate alignment merge in these modes.
    if (mode == 4 || mode == 5) {
        // The other outputs are not written in these modes.
        const std::string& out = mode == 4 ? allBedPath : reorgBamPath;
        refuseStandardOutput(name, out);
        outputs.push_back(out);
        return;
    }
    // Mode 6 reports on stderr only, so it has no output to register.
    if (mode == 6) return;
    HapBamWriter::checkOutputName(name, unmapBamPath);
    HapBamWriter::checkOutputName(name, altBamPath);
    // All three are registered as outputs, and the haplotype BED below as an input of this stage's
    // own, because they come from this stage's options and not from the driver's.
    for (const std::string* o : {&allBedPath, &unmapBamPath, &altBamPath}) {
        refuseStandardOutput(name, *o);
        outputs.push_back(*o);
    }
    ownInputs.push_back(hapBedPath);

    // Both BAM files start from the header of the input reads plus one program line. The line is
    // added before the writers are built because they are given this header.
    OutputHeader out(ctx.reads->getHeader());
    out.addProgram("quorvane-" + name, commandLine, "");
    unmapWriter.reset(new HapBamWriter(&ctx, out, {}));
    altWriter.reset(new HapBamWriter(&ctx, out, {}));
    altAlignPrefix = altBamPath + ".aa";
    altAlignDir = ctx.tempDir;
    // Without a temporary directory the one of alt_bam is used: "out/x.bam" gives the prefix
    // "out/x.bam.aa" and the directory "out", while a bare "x.bam" gives ".".
    if (altAlignDir.empty()) {
        const size_t slash = altAlignPrefix.find_last_of("/\\");
        altAlignDir = slash == std::string::npos ? "." : altAlignPrefix.substr(0, slash);
    }
}

// Only mode 5 sets reorgHeader. It is released in two steps, first what the header holds and then
// the struct itself, so the order matters.
HybridStage2::~HybridStage2() {
    if (reorgHeader) {
        bam_header_free(reorgHeader);
        free(reorgHeader);
    }
}

Algo::Engine* HybridStage2::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// Takes ownership of the engine and collects its sorted runs for done(). The runs are closed
// before the lock is taken, so engines released at the same time wait for each other only while
// the table is copied. The table is a reference obtained from the engine, so the engine has to
// live until the loop ends. An entry with an equal key replaces the earlier one.
void HybridStage2::releaseEngine(Algo::Engine* engine) {
    std::unique_ptr<Engine> e(static_cast<Engine*>(engine));
    const RecordRunTable& runs = e->closeRuns();
    std::lock_guard<std::mutex> lock(runsMutex_);
    for (const auto& kv : runs) altAlignFiles_[kv.first] = kv.second;
}

// Loads the contigs, checks the input against them and opens the outputs of the mode. The contigs
// come first because the order check, the shard table and the mode 5 header all use them.
void HybridStage2::init() {
    if (context->mode == MODE_HELP) return;
    Algo::init();
    context->reference->getContigs(contigs, contigIndex);
    // A negative answer means the input's contigs are ordered differently from the reference, and
    // the run stops here, before any output is created.
    if (context->reads && context->reads->getHeader()->checkContigOrder(contigs, 0) < 0)
        throw RuntimeError(name + ": the contigs of the input do not follow the order of the reference");
    shardTable.reset(new MbShardTable(contigs));
    if (param.mode == 4) {
        // Only the staged path is set up here; the ranges gather in merge() and done() writes them
        // in one go.
        stagedAllBed_ = stageOutput(allBedPath);
        return;
    }
    if (param.mode == 5) {
        OutputHeader header(context->reads->getHeader());
        // The contig list of the reference replaces the one of the input. This has to happen
        // before toBamHeader(), which builds the header the writer is opened with.
        header.contigs = contigs;
        // Records go to their ZT places in the order of their input places.
        header.hdLine = "@HD\tVN:1.5\tSO:unsorted";
        header.addProgram("quorvane-" + name, commandLine, "");
        reorgHeader = header.toBamHeader();
        stagedReorg_ = stageOutput(reorgBamPath);
        reorgWriter_ = createReadWriter(stagedReorg_, context->reference, {}, "bam");
        reorgWriter_->open(stagedReorg_.c_str(), reorgHeader, 1, 0);
        // Without a thread pool the writer stays synchronous.
        if (context->pool) reorgWriter_->enableAsync(context->pool);
        return;
    }
    if (param.mode == 6) return;
    // Read before any output is staged, so a faulty BED stops the run without leaving an output
    // begun.
    readHapBed();
    // Created now, so that an all_bed that cannot be written fails before
    // any work.
    stagedAllBed_ = stageOutput(allBedPath);
    unmapWriter->open(stageOutput(unmapBamPath).c_str());
    altWriter->open(stageOutput(altBamPath).c_str());
}

// Turns each row into one haplotype contig per listed length, named from the window and its index
// in the row. The row "chr1 101 200 2 350,360" has start 100 and stop 200 after conversion and
// adds haplotype 0 of length 350 and haplotype 1 of length 360. Empty lines, lines starting with
// '#' and rows of fewer than five columns are skipped; a malformed number stops the run.
void HybridStage2::readHapBed() {
    const std::unique_ptr<TextLineReader> in = TextLineReader::open(hapBedPath);
    if (!in)
        throw RuntimeError(name + ": Failed to open hapbed file " + hapBedPath + ", " + strerror(errno));
    std::string line;
    std::string_view text;
    RowKeys seen("haplotype line");
    // lineNo counts skipped lines too, so the numbers in messages match the file.
    for (long lineNo = 1; in->next(&text); ++lineNo) {
        // Copied into a string because the error messages and the column parser need one; the
        // buffer is reused from line to line.
        line.assign(text);
        // A BAM or gzip file given here: say so, never echo its bytes.
        if (holdsBinaryBytes(line))
            throw RuntimeError(name + ": hapbed file " + hapBedPath + " is not text: line " + std::to_string(lineNo) +
                               " holds binary bytes\n");
        if (line.empty() || line[0] == '#') continue;
        std::istringstream cols(line);
        std::string chr, s, e, n, lens;
        // Columns are split at any white space, and whatever follows the fifth is ignored.
        if (!(cols >> chr >> s >> e >> n >> lens)) continue;
        const auto bad = [&] {
            return RuntimeError(name + ": error in hapbed file " + hapBedPath + ", " + line + "\n");
        };
        // Every number whole: a prefix or an overflow would place the haplotypes wrong.
        int64_t start = 0, stop = 0, count = 0;
        if (readWholeInt64(s.c_str(), 1, INT32_MAX, &start) != NumberText::Ok) throw bad();
        // The file's start is 1-based and the interval's is 0-based: 101 becomes 100. The stop is
        // then checked against the converted value, so it can be equal to the start but not below
        // it.
        --start;
        if (readWholeInt64(e.c_str(), start, INT32_MAX, &stop) != NumberText::Ok) throw bad();
        if (readWholeInt64(n.c_str(), 0, INT32_MAX, &count) != NumberText::Ok) throw bad();
        const std::vector<std::string> lengths = splitString(lens, ',');
        // The declared count has to match the list exactly; the loop below indexes the lengths by
        // that count.
        if (int64_t(lengths.size()) != count) throw bad();
        for (int64_t i = 0; i < count; ++i) {
            int64_t L = 0;
            if (readWholeInt64(lengths[size_t(i)].c_str(), 0, UINT32_MAX, &L) != NumberText::Ok) throw bad();
            const std::string hap = hapReadName(Interval(chr.c_str(), Locus(start), Locus(stop)), int(i));
            // A window given again (from a neighbouring shard) is the same
            // haplotype; one of another length would be lost unseen.
            const std::string repeat = seen.repeat(name + ": hapbed file " + hapBedPath, size_t(lineNo), hap);
            // A non-empty text means the name was seen before, so its id is certain to be in
            // targetHapTids. An equal length keeps the first entry and its id, and a different one
            // stops the run.
            if (!repeat.empty()) {
                if (targetHapContigs[size_t(targetHapTids[hap])].length != uint32_t(L))
                    throw RuntimeError(repeat + ", of length " + std::to_string(L) + " where the first has " +
                                       std::to_string(targetHapContigs[size_t(targetHapTids[hap])].length));
                continue;
            }
            // The id is the size before the push below, which makes it the index of the contig in
            // targetHapContigs. The two have to grow together.
            targetHapTids[hap] = int(targetHapContigs.size());
            hapNames.push_back(hap);
            Contig c;
            // The contig borrows the characters of the string held in hapNames, so that string
            // must stay unchanged and in place for as long as the contig is used.
            c.name = hapNames.back().c_str();
            // Carries the 0-based start of the window along with the haplotype.
            c.reserved = uint32_t(start);
            c.length = uint32_t(L);
            targetHapContigs.push_back(c);
        }
    }
}

// Takes ownership of the result and folds it into the state of the run. Ranges, skip counts and
// pair checks are gathered in every mode; a scratch BAM is then handed to the writer of the mode,
// and haplotype infos are kept for done().
void HybridStage2::merge(const Shard& shard, Algo::Result* result) {
    static ProfileCounter* counter = getProfileCounter("merge");
    ProfileTimer t(counter);
    std::unique_ptr<Algo::Result> owned(result);
    Result* r = dynamic_cast<Result*>(result);
    if (!r) return;
    depthRanges_.insert(depthRanges_.end(), r->ranges.begin(), r->ranges.end());
    noCoorSkipped_ += r->noCoorSkipped;
    // The two reads of a pair can arrive with different shards, so each side is filled in when it
    // is seen and an empty side never overwrites a known one. If one shard brings /1 and a later
    // one /2, the pair is printed and dropped at the second; done() lists what is left over.
    for (auto& kv : r->pairChecks) {
        ReadPairCheck& pc = pairChecks_[kv.first];
        pc.name = kv.first;
        if (!kv.second.first.empty()) pc.first = kv.second.first;
        if (!kv.second.second.empty()) pc.second = kv.second.second;
        if (!pc.first.empty() && !pc.second.empty()) {
            fprintf(stderr, "Check Readpair %s /1 %s /2 %s\n", pc.name.c_str(), pc.first.c_str(), pc.second.c_str());
            // Invalidates pc, so it has to follow the print. The key comes from the result's own
            // table and outlives the erased entry.
            pairChecks_.erase(kv.first);
        }
    }
    // Only mode 5 has a reorgWriter_, and its results need nothing of what follows.
    if (!r->path.empty() && reorgWriter_) {
        mergeReorg(r->path);
        return;
    }
    if (!r->path.empty() && unmapWriter) {
        const int ext = param.region_extension;
        // The shard end less the extension, held at zero: an end of 10000 with an extension of 100
        // gives 9900, an end of 50 gives 0.
        const int bound = int(shard.end) > ext ? int(shard.end) - ext : 0;
        unmapWriter->merge(r->path.c_str(), bound);
        removeScratchFile(r->path);
    }
    for (auto& kv : r->infos) {
        // The first result to bring a haplotype wins. A later duplicate stays in its result and is
        // deleted with it.
        if (targetHapInfos.count(kv.first)) continue;
        // Ownership moves to infoStore_, while targetHapInfos keeps a plain pointer for lookup.
        // The entry is then set to null so that the destructor of the result does not delete it as
        // well.
        infoStore_.emplace_back(kv.second);
        targetHapInfos[kv.first] = kv.second;
        kv.second = nullptr;
    }
}

// Appends the records of one part to the mode 5 BAM in the order they are read. The part is
// removed only after its last record has been written; a failed write throws before that.
void HybridStage2::mergeReorg(const std::string& path) {
    forEachBamRecord(path, context->reference, [this](bam1_t* rec) {
        if (reorgWriter_->write(rec) < 0)
            throw RuntimeError(formatError(ERR_FMT("Failed to write to %s: %s\n"), reorgBamPath.c_str(),
                                           reorgWriter_->errorText()));
    });
    removeScratchFile(path);
}

// Finishes the output of the mode once the shards are merged. In modes 0 and 1 it also merges the
// sorted runs that releaseEngine() collected, so the engines have to be released first.
void HybridStage2::done() {
    if (context->mode == MODE_HELP) return;
    if (param.mode == 4) {
        std::unique_ptr<FILE, int (*)(FILE*)> out(fopenRunFile(stagedAllBed_.c_str()), fclose);
        std::vector<std::string> names;
        // Names in contig order, so that the index of a contig is also the index of its name.
        for (const Contig& c : contigs) names.push_back(c.name);
        // The tests run left to right, so nothing is written to a file that failed to open. The
        // flush brings out errors of buffered data while they can still be reported; the closing
        // by the pointer discards its result.
        if (!out || !writeRangeFile(out.get(), {depthRanges_}, names) || fflush(out.get()) != 0)
            throw RuntimeError(formatError(ERR_FMT("Failed to write to %s: %s\n"), allBedPath.c_str(), strerror(errno)));
        return;
    }
    if (param.mode == 5) {
        // The file is finished explicitly so that a late write error is reported; the writer is
        // destroyed only after its error text is no longer needed.
        if (reorgWriter_->doneBam() < 0)
            throw RuntimeError(formatError(ERR_FMT("Failed to write to %s: %s\n"), reorgBamPath.c_str(),
                                           reorgWriter_->errorText()));
        reorgWriter_.reset();
        if (noCoorSkipped_)
            fprintf(stderr, "%s: %zu NO_COOR records skipped (they belong nowhere on the reference)\n", name.c_str(),
                    noCoorSkipped_);
        return;
    }
    if (param.mode == 6) {
        // What remains are reads of which just one side was seen, as complete pairs were erased in
        // merge(). The missing side prints as empty.
        for (const auto& kv : pairChecks_)
            fprintf(stderr, "Check Unparied Read %s /1 %s /2 %s\n", kv.first.c_str(), kv.second.first.c_str(),
                    kv.second.second.c_str());
        pairChecks_.clear();
        return;
    }
    if (!altWriter) return;
    const ReadFileHeader* header = context->reads ? context->reads->getHeader() : nullptr;
    // Gathers what the final merge needs, mostly as plain pointers to members of this object,
    // which therefore have to stay alive until doneAltAligns() returns. The ranges go to the
    // staged path of all_bed.
    AltAlignDone d;
    d.name = name;
    d.altBam = altBamPath;
    d.allBed = stagedAllBed_;
    d.tempDir = context->tempDir;
    d.ref = context->reference;
    d.contigs = &contigs;
    d.contigIndex = &contigIndex;
    d.hapContigs = &targetHapContigs;
    d.hapInfos = &targetHapInfos;
    // The first read group of the input header, or null if there is no header or it lists none.
    d.readGroup = header && !header->readGroups.empty() ? &header->readGroups[0] : nullptr;
    d.shards = shardTable.get();
    d.altWriter = altWriter.get();
    d.pool = context->pool;
    d.maxSpan = param.max_target_size;
    d.debug = param.debug;
    const size_t total = doneAltAligns(d, altAlignFiles_);
    if (param.debug) fprintf(stderr, "Alternate alignments merged: %zu\n", total);
    altWriter.reset();
    // Closed explicitly, since merge() keeps adding parts to it up to the end of the run.
    unmapWriter->close();
    unmapWriter.reset();
}
