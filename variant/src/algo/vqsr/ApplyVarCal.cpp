/*
 * Filters the calls of a VCF with one or more recalibration models and writes them back under a
 * merged header. The constructor turns the options into models and paths; init then loads the
 * models, checks their recalibration files, and opens the staged output. Engines copy the reader,
 * writer and models that init prepared, so they can be made only after it; each writes its shard
 * to a part file, which merge appends to the output and deletes. done closes the output and
 * therefore has to follow the last merge.
 */
#include "algo/vqsr/ApplyVarCal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>

#include "algo/algo/OptionParser.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/proc/RunExit.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "base/StringUtil.h"
#include "base/TextUtil.h"
#include "base/ThreadCoop.h"
#include "base/Version.h"
#include "readdata/vcf/VcfNumber.h"
#include "readdata/vcf/VcfPartOrder.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TextLines.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

TemplateAlgoBuilder<ApplyVarCal> builder("ApplyVarCal", "");

// Only vcf has a short letter, so the parser returns 'v' for it and 0 plus a row index for the
// others. The names of the plain model rows become the keys handed to VqsrModel::parseParams, so
// renaming a row here changes what that method receives.
const OptionSpec kOptions[] = {
    {"vcf", 1, 'v', "Calls to filter (VCF) (required)", OPT_INPUT_FILE},
    {"var_type", 1, 0, "Calls the model covers: SNP, INDEL or BOTH", OPT_KEYWORD, "SNP|INDEL|BOTH", "SNP"},
    {"recal", 1, 0, "Recalibration VCF that VarCal wrote for the model", OPT_INPUT_FILE},
    {"vqsr_model", 1, 0, "One model, in place of the plain options: var_type=, recal=,\ntranches_file=, sensitivity= "
     "and vqslod_cutoff= joined by\ncommas; each one given adds a model", OPT_TEXT},
    {"ignore_input_filters", 1, 0, "FILTER values, joined by commas, whose calls are filtered as\nif they passed",
     OPT_TEXT},
    {"tranches_file", 1, 0, "Tranches file that VarCal wrote for the model", OPT_INPUT_FILE},
    {"sensitivity", 1, 0, "Truth sensitivity level in percent whose tranche a passing call\nreaches; when not given, "
     "--vqslod_cutoff decides", OPT_NUMBER, "[0,100]", nullptr, OPT_TUNING},
    {"vqslod_cutoff", 1, 0, "Least VQSLOD of a passing call, in place of --sensitivity; when\nneither is given, 0",
     OPT_NUMBER,
     "[,] a log-odds value: any real number is a cut", nullptr, OPT_TUNING},
    {nullptr, 0, 0, nullptr},
};

bool threaded(const AlgoContext& ctx) { return ctx.pool && ctx.pool->workerCount() > 1; }

// The ID of a header line "##KEY=<ID=...,...>", or "".
std::string headerLineId(const std::string& line) {
    // For "##INFO=<ID=DP,Number=1>" and its newline, the search stops at "=<", the tail is trimmed
    // to "ID=DP,Number=1", and the field starting with "ID=" yields "DP".
    const size_t open = line.find("=<");
    if (open == std::string::npos) return std::string();
    size_t end = line.size();
    // Both trims test against open + 2, the start of the fields, so a line that ends right after
    // "=<" keeps a length of zero instead of wrapping below it.
    if (end > open + 2 && line[end - 1] == '\n') --end;
    if (end > open + 2 && line[end - 1] == '>') --end;
    std::vector<std::string> fields;
    splitDefinitionFields(line.data() + open + 2, end - open - 2, fields);
    for (const std::string& f : fields)
        if (f.compare(0, 3, "ID=") == 0) return f.substr(3);
    return std::string();
}

// Header lines of a VCF stream up to and including "#CHROM".
class HeaderLines {
public:
    HeaderLines(const std::string& algo, const std::string& path) : algo_(algo), path_(path) {
        // errno is cleared so that a value left by an earlier call is not reported; if opening
        // fails without setting it, the message falls back to EIO.
        errno = 0;
        in_ = TextLineReader::open(path);
        if (!in_)
            throw RuntimeError(algo + ": Failed to open file " + path + ", " + strerror(errno ? errno : EIO));
    }
    HeaderLines(const HeaderLines&) = delete;
    HeaderLines& operator=(const HeaderLines&) = delete;

    // The next header line with its newline; false after "#CHROM".
    bool next(std::string& line) {
        if (done_) return false;
        std::string_view text;
        // End of file, an empty line or a line without '#' before "#CHROM" throws. A caller's loop
        // can therefore end normally only once the column line has been seen.
        if (!read(&text) || text.empty() || text[0] != '#')
            throw RuntimeError(algo_ + ": Failed to read from file " + path_ + ", no #CHROM header line");
        line.assign(text);
        // The reader hands lines over without their newline; it is put back here so that
        // writeHeader can join the stored lines as they are.
        line += '\n';
        if (line.compare(0, 6, "#CHROM") == 0) done_ = true;
        return true;
    }

    // After the header: the first record line without its newline; false
    // when the file ends there.
    bool firstRecord(std::string& line) {
        // Valid only after next has returned the "#CHROM" line: nothing here checks done_, and an
        // earlier call would take a header line for a record.
        std::string_view text;
        if (!read(&text)) return false;
        line.assign(text);
        while (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    }

private:
    bool read(std::string_view* text) {
        // Read errors get the algo's name in front, like the other messages of this class;
        // exceptions of other types pass through unchanged.
        try {
            return in_->next(text);
        } catch (const RuntimeError& e) {
            throw RuntimeError(algo_ + ": " + e.what());
        }
    }

    std::string algo_;
    std::string path_;
    std::unique_ptr<TextLineReader> in_;
    bool done_ = false;
};

}  // namespace

// ------------------------------------------------------------------ algo

ApplyVarCal::ApplyVarCal(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    // The words are kept, quoted where needed, for the command line entry that writeHeader adds to
    // the output header.
    commandLine_ = context->commandLine + " --algo";
    for (int i = 0; i < argc; ++i) {
        commandLine_ += ' ';
        appendCommandWord(commandLine_, argv[i]);
    }
    OptionParser parser;
    parser.add(kOptions);
    parser.refusesEmptyValueItself("recal");
    // Help mode stops before any option is read, leaving the models and the writer unset. init
    // returns early in this mode too, and done tests the writer before closing it.
    if (context->mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                      "         --algo %s --vcf input.vcf[.gz] "
                      "--var_type SNP \\\n         --recal recal.vcf --sensitivity 99 \\\n         --tranches_file "
                      "tranches_file [algo_options] output.recal.vcf\n\n");
        return;
    }
    // Defaults are collected apart from options the user typed. With --vqsr_model alone, the SNP
    // default of var_type lands in stated while plain stays empty, so the exclusivity test below
    // does not fire.
    std::map<std::string, std::string> plain, stated;
    bool modelOption = false;
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            const char* option = c == 'v' ? "vcf" : c == 0 ? parser.row(size_t(longindex)).name : nullptr;
            if (!option) throw InvalidArgument(name + ": unknown option");
            const std::string v = optarg;
            if (!strcmp(option, "vcf")) {
                vcfPath_ = v;
                if (!checkVcfContigs(context->reference, v.c_str(), false))
                    throw InvalidArgument(name + ": Contigs in vcf " + v + " are not compatible with reference");
            } else if (!strcmp(option, "vqsr_model")) {
                modelOption = true;
                std::unique_ptr<VqsrModel> model(new VqsrModel("recal_mode"));
                std::map<std::string, std::string> params;
                // A value such as "var_type=SNP,recal=a.vcf" becomes two map entries, the same
                // form in which the plain options reach parseParams further down.
                parseKeyValueList(v.c_str(), ",", "=", params);
                if (!model->parseParams(params))
                    throw InvalidArgument(
                        formatError(ERR_FMT("%s: Failed to parse recal model \"%s\"\n"), name.c_str(), v.c_str()));
                model->name = "vqsl_model_" + model->varTypeText();
                // varType is a set of bits. An equal set is a duplicate, and a merely overlapping
                // one, such as SNP followed by BOTH, is a conflict; SNP and INDEL share no bit and
                // are both kept. As a result at most one model covers each class, and exec never
                // applies two models to one call.
                for (const auto& earlier : models_) {
                    if (earlier->varType == model->varType)
                        throw InvalidArgument(formatError(ERR_FMT("%s: Duplicated vqsr model for var_type %s\n"),
                                                          name.c_str(), model->varTypeText().c_str()));
                    if (earlier->varType & model->varType)
                        throw InvalidArgument(formatError(
                            ERR_FMT("%s: vqsr model for var_type %s is conflicting with some other vqsr model "
                                    "var_type %s\n"),
                            name.c_str(), model->varTypeText().c_str(), earlier->varTypeText().c_str()));
                }
                models_.push_back(std::move(model));
            } else if (!strcmp(option, "ignore_input_filters")) {
                std::vector<std::string> pieces;
                splitString(v.c_str(), ",", pieces);
                // Empty pieces and "." are skipped, so "LowQual,,." adds just "LowQual" to the
                // set.
                for (const std::string& p : pieces)
                    if (!p.empty() && p != ".") ignored_.insert(p);
            } else if (parser.givenDefault()) {
                // The plain model's stated default: no model of
                // --vqsr_model takes it, and it does not make the plain
                // options given.
                stated[option] = v;
            } else {
                plain[option] = v;
            }
        }
        outputPath_ = takeOutputArgument(name, argc, argv);
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    checkRequiredInputs(name, *context, true, false);
    if (vcfPath_.empty()) throw InvalidArgument(name + ": missing input vcf file");
    if (!modelOption) {
        // insert leaves existing keys alone: a typed var_type=INDEL survives the SNP default,
        // which only fills in when the user gave none.
        plain.insert(stated.begin(), stated.end());
        std::unique_ptr<VqsrModel> model(new VqsrModel(name));
        // Each fault was reported in the algo's name with its option: a
        // line of its own would only repeat that they failed.
        if (!model->parseParams(plain)) throw RunExit(1);
        models_.push_back(std::move(model));
    } else if (!plain.empty()) {
        throw InvalidArgument(formatError(
            ERR_FMT("%s: --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, "
                    "vqslod_cutoff] are exclusive\n"),
            name.c_str()));
    }
    // Lists each file the run reads or writes for the base class; the model paths are complete
    // only now, after both ways of building models_.
    ownInputs.push_back(vcfPath_);
    for (const auto& m : models_) {
        ownInputs.push_back(m->recalPath);
        ownInputs.push_back(m->tranchesPath);
    }
    outputs.push_back(outputPath_);

    std::map<std::string, int> contigIndex;
    context->reference->getContigs(contigs_, contigIndex);
    writer_ = std::make_unique<VCFWriter>(name);
    writer_->param.preset = "vcf";
    writer_->param.noOptimize = context->mode == MODE_SHARDED;
    if (writer_->param.noOptimize) checkShardPartName(name, outputPath_);
}

ApplyVarCal::~ApplyVarCal() {}

void ApplyVarCal::init() {
    Algo::init();
    if (context->mode == MODE_HELP) return;
    GenomeIndex::Param param;
    param.preset = "vcf";
    input_ = std::make_unique<VCFCache>(vcfPath_.c_str(), param);
    // Shards cover the reference only: records elsewhere would vanish.
    std::map<std::string, int> known;
    // The map's size before the insertion is the contig's number, so the first reference contig
    // gets 0 and the second 1.
    for (const Contig& c : contigs_) known.emplace(c.name, int(known.size()));
    input_->refuseRecordsOffReference(name, known, "written");
    // Models are loaded and their recalibration headers checked before the output is staged and
    // opened, so a bad model file ends the run without an output having been started.
    for (const auto& m : models_)
        if (!m->load())
            throw InvalidArgument(formatError(ERR_FMT("%s: Failed to load vqsr model\n"), m->name.c_str()));
    readRecalHeaders();
    stagedPath_ = stageOutput(outputPath_);
    writer_->open(stagedPath_);
    // The index takes its contigs from the reference, not from the input's header. This matches
    // the check above, which refuses records on other contigs.
    writer_->index()->setContigs(contigs_);
    if (threaded(*context)) writer_->setAsync(context->pool);
    writeHeader();
}

void ApplyVarCal::readRecalHeaders() {
    std::string line;
    for (const auto& m : models_) {
        HeaderLines recal(name, m->recalPath);
        // Tracked per model: a VQSLOD definition in one model's file does not excuse its absence
        // from another's.
        bool vqslod = false;
        while (recal.next(line)) {
            if (line.compare(0, 6, "##INFO") == 0) {
                const std::string id = headerLineId(line);
                vqslod = vqslod || id == "VQSLOD";
                // emplace keeps the first line of an ID, so when two recalibration files define
                // the same INFO field, the model listed first decides its text.
                recalInfo_.emplace(id, line);
            } else if (line.compare(0, 21, "##QuorvaneCommandLine") == 0) {
                recalCommands_.push_back(line);
            }
        }
        // A file that is no recalibration VCF (the calls themselves, say)
        // would leave every call without its VQSLOD.
        if (!vqslod)
            throw InvalidArgument(name + ": " + m->recalPath +
                                  " is not a recalibration VCF of VarCal: its header defines no INFO VQSLOD");
        // The loop above ran through "#CHROM", so the next line read is the first record.
        if (!recal.firstRecord(line))
            throw InvalidArgument(name + ": Recalibration file " + m->recalPath + " holds no record");
        std::vector<std::string> cols;
        splitString(line.c_str(), "\t", cols);
        // ALT is the fifth column, hence index 4. The size test comes first, so a short line is
        // refused before that index is used, and the message names only the columns that are
        // there.
        if (cols.size() < 8 || cols[4] != "<VQSR>")
            throw InvalidArgument(name + ": " + m->recalPath + " is not a recalibration VCF of VarCal: its first record" +
                                  (cols.size() >= 2 ? " at " + cols[0] + ":" + cols[1] : std::string()) +
                                  (cols.size() >= 5 ? " has ALT " + cols[4] + ", not <VQSR>" : " has too few columns"));
    }
}

void ApplyVarCal::writeHeader() {
    // Model lines come first so that they win over the input's.
    std::map<std::string, std::string> infoLines(recalInfo_), filterLines;
    std::vector<std::string> commandLines(recalCommands_);
    std::string line;
    for (const auto& m : models_) m->addFilterLines(filterLines);
    {
        char stamp[32];
        const time_t now = time(nullptr);
        struct tm tmv;
        // gmtime_r yields UTC, which the literal Z in the format promises.
        gmtime_r(&now, &tmv);
        strftime(stamp, sizeof stamp, "%FT%TZ", &tmv);
        // Quoted with escapes: a quote in the command line would end the value.
        commandLines.push_back("##QuorvaneCommandLine." + name + "=<ID=" + name + ",Version=\"" + kVersionText +
                               "\",Date=\"" + stamp + "\",CommandLine=" + VCFHeader::quoteValue(commandLine_) +
                               ">\n");
    }
    std::string out;
    // The collected command lines go right after the input's first run of such lines. With an
    // input of CommandLine.A, CommandLine.B and then a contig line, the block is written when the
    // contig line arrives, ahead of it. If no line follows the run, or the input has no such line,
    // the block goes just before "#CHROM", behind the FILTER and INFO lines.
    bool inBlock = false, blockWritten = false;
    auto writeBlock = [&]() {
        for (const std::string& c : commandLines) out += c;
        blockWritten = true;
    };
    HeaderLines input(name, vcfPath_);
    while (input.next(line)) {
        if (line.compare(0, 6, "#CHROM") == 0) {
            for (const auto& f : filterLines) out += f.second;
            for (const auto& i : infoLines) out += i.second;
            if (!blockWritten) writeBlock();
            out += line;
            break;
        }
        if (line.find("CommandLine.") != std::string::npos) {
            inBlock = true;
        } else if (inBlock && !blockWritten) {
            writeBlock();
        }
        // INFO and FILTER lines are held back in maps and come out in ID order before "#CHROM";
        // other lines keep their input order. An ID already present is not replaced, which is how
        // a model's definition wins, and of two input lines with one ID the first stays.
        if (line.compare(0, 6, "##INFO") == 0)
            infoLines.emplace(headerLineId(line), line);
        else if (line.compare(0, 8, "##FILTER") == 0)
            filterLines.emplace(headerLineId(line), line);
        else
            out += line;
    }
    IOHandle* o = writer_->output();
    // A failed or short write shows up as a count that differs from the size; the handle's error
    // state is tested as well.
    if (o->write(out.data(), out.size()) != ssize_t(out.size()) || o->error())
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to write vcf header to file %s, %s\n"), name.c_str(),
                                       stagedPath_.c_str(), o->strerror()));
}

Algo::Engine* ApplyVarCal::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

void ApplyVarCal::merge(const Shard&, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    // The part file is removed only after its content has been appended to the output.
    writer_->mergeTempFile(r.get(), r->tempPath);
    removeScratchFile(r->tempPath);
}

void ApplyVarCal::done() {
    input_.reset();
    for (auto& m : models_) m->recal.reset();
    // Resetting the writer makes a repeated call harmless and covers help mode, where none was
    // made.
    if (writer_) {
        writer_->close();
        writer_.reset();
    }
}

void ApplyVarCal::reportStats(StatsTable& stats) {
    // Until the run commits, the output lies under its staged name.
    const std::string& path = stagedPath_.empty() ? outputPath_ : stagedPath_;
    stats["output file size"].push_back(std::to_string(long(getFileSize(path.c_str()))));
}

// ------------------------------------------------------------------ engine

ApplyVarCal::Engine::Engine(const AlgoContext& ctx, ApplyVarCal& a) : Algo::Engine(ctx, a), owner_(a) {
    // Writer, reader and models are this engine's own copies. The algo itself is shared, and exec
    // only consults it for names, paths and the ignored filters.
    writer_ = a.writer_->clone();
    if (threaded(ctx)) writer_->setAsync(ctx.pool);
    input_ = std::make_unique<VCFCache>(*a.input_);
    for (const auto& m : a.models_) models_.push_back(m->clone());
}

ApplyVarCal::Engine::~Engine() {}

void ApplyVarCal::Engine::init() {
    Algo::Engine::init();
    // The path is kept until done, which passes it on in the result so that merge can find the
    // part.
    tempPath_ = shardPartFile(owner_.outputPath_);
    writer_->open(tempPath_);
    writer_->startContig(context.shard.contig);
    input_->setContig(context.shard.contig);
}

void ApplyVarCal::Engine::exec(Locus begin, Locus end) {
    static ProfileCounter* counter = getProfileCounter("fetch_db");
    ProfileTimer timer(counter);
    const char* contig = context.shard.contig;
    // The models load the same range first, because applyModel looks for each call's recalibration
    // record among what they fetched.
    for (auto& m : models_) m->fetch(contig, begin, end);
    records_.clear();
    input_->prefetch(begin, end);
    input_->fetchRecords(begin, end, records_);  // records: every call is written back, recalibrated or not
    IOHandle* out = writer_->output();
    // The fetch may also return records that merely reach into the range. A deletion at 0-based 98
    // that spans to 105 is written by range [0,100) and skipped by [100,200), so it appears once
    // in the output.
    for (const VCFCache::Event* r : records_) {
        // A record belongs to the shard it starts in.
        if (r->pos < begin || r->pos >= end) continue;
        // Checked before the record is parsed, so a bad QUAL stops the run with its place. Event
        // positions are 0-based and messages use the 1-based position of the VCF text, hence the
        // added 1.
        const std::string qualFault = vcfQualFault(r->column(VCFCache::Event::QUAL), r->chrom(), int64_t(r->pos) + 1);
        if (!qualFault.empty()) throw RuntimeError(owner_.name + ": " + qualFault + " in " + owner_.vcfPath_);
        edit_.parse(*r);
        // Without a type bit the record belongs to no class, and continue passes over the write
        // below as well.
        if (edit_.typeBits == 0) continue;
        // A call whose FILTER is not accepted skips the models but still reaches the write below.
        if (edit_.filtersAccepted(owner_.ignored_)) {
            // A site with both bits counts as an indel, so a model for SNP alone leaves it
            // untouched. If no model covers the class, the call is written without a model's
            // edits.
            const int cls = (edit_.typeBits & VM_INDEL) ? VM_INDEL : VM_SNP;
            for (auto& m : models_)
                if ((m->varType & cls) && !applyModel(*m, *r)) {
                    throw RuntimeError(owner_.name + ": No record in recalibration file " + m->recalPath +
                                       " for the call at " + siteText(*r) + " of " + owner_.vcfPath_ +
                                       "; VarCal must have run on this call set with the same --var_type and "
                                       "--ignore_input_filters");
                }
        }
        // The buffer is a member so that its memory is reused from record to record; appendLine
        // adds to what it holds, so it has to be emptied first.
        line_.clear();
        edit_.appendLine(line_);
        if (out->write(line_.data(), line_.size()) != ssize_t(line_.size()))
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s, %s\n"), owner_.name.c_str(),
                                           tempPath_.c_str(), out->strerror()));
        // The index entry is added once the line is written and takes its span from the input
        // event.
        writer_->cache().add(r->pos, r->end);
    }
}

// An event at 0-based 999 on chr1 with REF A and ALT G reads "chr1:1000 (REF A, ALT G)".
std::string ApplyVarCal::Engine::siteText(const VCFCache::Event& r) {
    return std::string(r.chrom()) + ":" + std::to_string(r.pos + 1) + " (REF " + r.column(VCFCache::Event::REF) +
           ", ALT " + r.altColumn() + ")";  // alt-text: the record named in a message
}

bool ApplyVarCal::Engine::applyModel(VqsrModel& model, const VCFCache::Event& r) {
    // The record's own VQSLOD wins over the model's: it must be a number too.
    if (const std::string* own = edit_.info.find("VQSLOD")) {
        double value = 0;
        // Only the status matters here; the parsed value is dropped. A text such as "abc" ends the
        // run before the model touches the record.
        if (readFiniteDouble(own->c_str(), &value) != NumberText::Ok)
            throw RuntimeError(owner_.name + ": Invalid VQSLOD value \"" + *own + "\" of the call at " + siteText(r) +
                               " in " + owner_.vcfPath_ + ": not a finite number");
    }
    // False means the model found no recalibration record for the call, and exec turns that into
    // an error.
    return model.apply(edit_);
}

Algo::Result* ApplyVarCal::Engine::done() {
    // The result stays owned here until release, so it is freed if ending the contig or closing
    // the file throws.
    std::unique_ptr<Result> r(new Result);
    r->tempPath = tempPath_;
    // The contig is ended while the part file is still open. The writer stays with the engine, and
    // init opens it on a new part for the next shard.
    writer_->endContig(r.get());
    writer_->close();
    return r.release();
}
