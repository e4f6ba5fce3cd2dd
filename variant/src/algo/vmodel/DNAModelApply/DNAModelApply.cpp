/*
 * Scores the calls of a VCF with a DNA model in one of two ways. With a reference, init opens the
 * input and the output, shard engines fetch, predict and write parts, and merge appends those
 * parts to the output. In MODE_NON_TRAVERSAL, init runs a Streamer over the whole input instead,
 * and no reader or writer is set up here. Engines refer to the algorithm's header and model, so
 * both must be complete before an engine is created.
 */
#include "algo/vmodel/DNAModelApply/DNAModelApply.h"

#include <vector>

#include "algo/algo/OptionParser.h"
#include "algo/vmodel/DNAModelApply/DNAModelApplyStream.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/vcf/VCFCommandLine.h"

namespace {

TemplateAlgoBuilder<DNAModelApply> builder("DNAModelApply", "");

const OptionSpec kOptions[] = {
    {"model", 1, 'm', "Trained model file that DNAModelTrain wrote (required)", OPT_INPUT_FILE},
    {"vcf", 1, 'v', "Calls to score (VCF) (required)", OPT_INPUT_FILE},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

DNAModelApply::DNAModelApply(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    OptionParser parser;
    parser.add(kOptions);
    if (context->mode == MODE_HELP) {
        // Help returns before any option is parsed or checked, so the paths stay empty; init
        // returns early in this mode as well.
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s -m model "
                      "-v input.vcf[.gz] [algo_options] output.vcf\n\n"
                      "The calls of one sample are scored: an input VCF with several sample\n"
                      "columns is refused (keep one with bcftools view -s).\n\n");
        return;
    }
    commandLine = context->commandLine + " --algo";
    appendCommandWords(commandLine, argc, argv);
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c == 'v') {
                if (!checkVcfContigs(context->reference, optarg, true))
                    throw InvalidArgument(name + ": Contigs in vcf " + optarg + " are not compatible with reference");
                vcfPath = optarg;
            } else if (c == 'm') {
                modelPath = optarg;
            } else {
                throw InvalidArgument(name + ": unknown option");
            }
        }
        outputPath = takeOutputArgument(name, argc, argv);
        parser.reset();
    } catch (...) {
        // The parser is reset on the failing path too, before the error goes on to the caller.
        parser.reset();
        throw;
    }
    // An empty path is accepted in MODE_NON_TRAVERSAL, where the Streamer reads standard input in
    // its place.
    if (vcfPath.empty() && context->mode != MODE_NON_TRAVERSAL)
        throw InvalidArgument(name + ": no vcf file for analysis");
    if (!vcfPath.empty() && !modelPath.empty() && context->mode != MODE_NON_TRAVERSAL && !context->reference)
        throw InvalidArgument(name + ": Missing reference");
    if (modelPath.empty()) throw InvalidArgument(name + ": no model file is provided");
    if (!vcfPath.empty()) ownInputs.push_back(vcfPath);
    ownInputs.push_back(modelPath);
    outputs.push_back(outputPath);
}

DNAModelApply::~DNAModelApply() {}

void DNAModelApply::init() {
    modeMask |= 1u << MODE_NON_TRAVERSAL;
    Algo::init();
    if (context->mode == MODE_HELP) return;
    if (context->mode == MODE_NON_TRAVERSAL) {
        streamer.reset(new Streamer(vcfPath, outputPath, modelPath, name, commandLine));
        const size_t threads = context->pool ? context->pool->workerCount() : 1;
        // The ring gets four slots per worker: 8 workers give 32 slots, and a run without a pool
        // gets 4.
        streamer->run(context->pool, int(4 * (threads ? threads : 1)));
        return;
    }
    reader.reset(new VCFCache(vcfPath.c_str()));
    std::vector<char> first;
    // records: the first record's GT gives the ploidy, site or not
    const VCFCache::Event* event = reader->readFirstEvent(header, first);
    // The order matters from here on. The model is resolved against the input header, ploidy
    // detection needs the model's data, and the new header lines depend on the model's gvcf flag.
    model.load(modelPath, header, name);
    // An input without records leaves the ploidy at 0.
    if (event) model.ploidy = detectPloidy(event, header, model.data, name);
    addHeaderLines(header, model, name, commandLine);

    // The output is opened last because it is given the finished header.
    writer = VcfShardPart::openOutput(name, outputPath, header, *context);
}

// Extracts one record with the model's own features and takes the ploidy from it. A value of 0 or
// less is reported as a missing GT, 1 and 2 pass, and 3 or more is refused.
int DNAModelApply::detectPloidy(const VCFCache::Event* event, const VCFHeader& header, const DNAModelData& data,
                                const std::string& algo) {
    VariantContext vc;
    VariantGetter getter(event, &header, &vc);
    DNAModelData::Record r;
    data.extractRecord(getter, &header, r);
    if (r.ploidy <= 0) throw InvalidArgument(algo + ": missing GT annotation");
    if (r.ploidy > 2) throw InvalidArgument(algo + ": unsupported ploidy " + std::to_string(r.ploidy));
    return r.ploidy;
}

void DNAModelApply::addHeaderLines(VCFHeader& header, const Model& model, const std::string& algo,
                                   const std::string& commandLine) {
    if (model.gvcf) {
        // Number G declares one value per possible genotype, so a diploid site with one alternate
        // allele has three.
        header.addFormat("ML", "G", "Float", "\"Machine learned genotype probabilities\"");
    } else {
        header.addDef("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"", nullptr);
        header.addInfo("ML_PROB", "1", "Float", "\"Machine learning reject probability\"");
    }
    if (!commandLine.empty()) addCommandLineDef(header, algo, commandLine);
}

// Whichever of the two paths ran is closed here; after a help run the pointers are null and
// nothing happens.
void DNAModelApply::done() {
    if (streamer) {
        streamer->close();
        streamer.reset();
    }
    if (writer) {
        writer->close();
        writer.reset();
    }
    reader.reset();
}

void DNAModelApply::merge(const Shard&, Algo::Result* result) { VcfShardPart::merge(*writer, result); }

Algo::Engine* DNAModelApply::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// Dereferences the reader and the writer, so an engine can be built only after init has taken the
// path with a reference. The predictor part keeps references to the algorithm's name, header and
// model.
DNAModelApply::Engine::Engine(const AlgoContext& ctx, DNAModelApply& a)
    : Algo::Engine(ctx, a), Predictor(a.name, a.header, a.model), outputPath(a.outputPath),
      part(ctx, *a.reader, *a.writer) {}

void DNAModelApply::Engine::init() {
    Algo::Engine::init();
    part.start(*this, outputPath);
}

void DNAModelApply::Engine::exec(Locus begin, Locus end) {
    {
        static ProfileCounter* counter = getProfileCounter("fetch");
        ProfileTimer timer(counter);
        // A shard [500, 10500) fetches [0, 11500): the start is held at 0 because subtracting 1000
        // would go below it.
        const Locus from = begin < kContext ? 0 : begin - kContext;
        const Locus to = end + kContext;
        part.reader().prefetch(from, to);
        events.clear();
        // records: every record is written back; the predictor scores the sites
        part.reader().fetchRecords(from, to, events);
    }
    // The padding records act as neighbours only. A record gets its verdict in the shard where it
    // starts, so adjacent shards do not write it twice.
    predict(context.shard.contig, begin, end, events, predictions);
    writeVcf(part.writer(), events, predictions);
}

Algo::Result* DNAModelApply::Engine::done() {
    return part.finish(std::unique_ptr<Result>(new Result));
}
