/*
 * Applies a trained model to a VCF: the constructor parses the command line, init opens the input,
 * completes the output header, opens the writer and loads the model. Each Engine then clones that
 * model over a reader and writer of its own, exec runs the clone region by region, and the
 * engine's result goes through merge into the algo's writer. Engines are built from the reader,
 * writer, header and model held here, so init has to come before createEngine, and merge before
 * done, which releases them.
 */
#include "algo/vmodel/ModelApplyAlgo.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "algo/algo/ModelOption.h"
#include "algo/algo/OptionParser.h"
#include "algo/vmodel/ModelFiles.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "base/Version.h"
#include "readdata/genome/FAHandle.h"

ModelApplyAlgo::ModelApplyAlgo(const AlgoContext& ctx, int argc, char** argv, const ModelApplyKind& k)
    : Algo(ctx, argc, argv), kind(k) {
    OptionParser parser;
    parser.add(kind.options);
    // Help returns before any parsing, so the paths stay empty and no input or output is
    // registered; init returns early in this mode too.
    if (context->mode == MODE_HELP) {
        const std::string usage = std::string("Usage for %s: \n driver -r reference.fasta [driver_options] \\\n"
                                              "        --algo %s [algo_options] -v input.vcf[.gz] \\\n"
                                              "        -m model.file output.vcf \n\n") +
                                  kind.sampleRule + "\n\n";
        printAlgoHelp(parser, usage.c_str());
        return;
    }
    // The quotes are part of the stored text, because it becomes a quoted value in the header line
    // that init adds.
    commandLine = "\"" + context->commandLine + " --algo";
    appendCommandWords(commandLine, argc, argv);
    commandLine += "\"";
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c == 'm') {
                modelPath = optarg;
            } else if (c == 'v') {
                vcfPath = optarg;
            } else if (c == 0) {
                namedOptions.emplace_back(parser.row(size_t(longindex)).name, optarg ? optarg : "");
                // The check gets the raw optarg, which is null for an option without a value,
                // while namedOptions holds an empty string for it.
                if (kind.checkValue) kind.checkValue(name, namedOptions.back().first, optarg);
            } else {
                throw InvalidArgument(name + ": unknown option");
            }
        }
        // Exactly one operand must remain: with argc 8 and optind 7, left is 1 and argv[7] is the
        // output path.
        const int left = argc - optind;
        if (left < 1) throw InvalidArgument(name + ":missing output file");
        if (left > 1) throw InvalidArgument(name + ": extra argument after output");
        outputPath = argv[optind];
        parser.reset();
    } catch (...) {
        // The parser is reset on the failure path as well as the normal one before the error goes
        // on.
        parser.reset();
        throw;
    }
    checkRequiredInputs(name, *context, true, false);
    if (vcfPath.empty()) throw InvalidArgument(name + ": no vcf file for analysis");
    if (modelPath.empty()) throw InvalidArgument(name + ": no model file is provided");
    ownInputs.push_back(vcfPath);
    ownInputs.push_back(modelPath);
    outputs.push_back(outputPath);
}

ModelApplyAlgo::~ModelApplyAlgo() {}

void ModelApplyAlgo::init() {
    Algo::init();
    if (context->mode == MODE_HELP) return;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    context->reference->getContigs(contigs, contigIndex);
    reader.reset(new VCFCache(vcfPath.c_str()));
    if (!reader->checkContigs(contigs, contigIndex, true))
        throw InvalidArgument(name + ": Contigs in vcf " + vcfPath + " are not compatible with reference");
    reader->readHeader(header);
    // All definitions go in before openOutput receives the header below.
    addHeaderLines(header);
    {
        char stamp[32];
        const time_t now = time(nullptr);
        struct tm tmv;
        gmtime_r(&now, &tmv);
        strftime(stamp, sizeof stamp, "\"%FT%TZ\"", &tmv);
        const std::string section = "QuorvaneCommandLine." + name;
        const std::string version = std::string("\"") + kVersionText + "\"";
        header.addDef(section.c_str(), name.c_str(), "Version", version.c_str(), "Date", stamp, "CommandLine",
                      commandLine.c_str(), nullptr);
    }

    writer = VcfShardPart::openOutput(name, outputPath, header, *context);

    // The input set keeps plain pointers to members of this algo, so header, reader, writer and
    // outputPath must stay alive as long as the model that uses them.
    ModelInputSet::Input in;
    in.header = &header;
    in.cache = reader.get();
    in.output = writer.get();
    in.target = &outputPath;
    in.weight = 0;
    inputs.inputs.push_back(in);

    std::string text, payload;
    if (!readModelBundle(modelPath, text, payload)) throw RuntimeError(name + ": Failed to load model file " + modelPath);
    // Before the model reads its features: another kind's would be sought in
    // this VCF and missed.
    const std::string otherKind = modelKindProblem(payload, modelPath, kind.modelKind);
    if (!otherKind.empty()) throw InvalidArgument(name + otherKind);
    try {
        model = deserializeModel(&inputs, payload);
    } catch (const RuntimeError& e) {
        throw InvalidArgument(name + ": Invalid model file " + modelPath + ": " + e.what());
    }
    if (!model || !kind.accepts(*model))
        throw InvalidArgument(name + ": Unsupported model file " + modelPath);
    if (!model->isValid()) throw InvalidArgument(name + ": Invalid model file " + modelPath);
    if (model->isUntrained()) throw InvalidArgument(name + ": Untrained model file " + modelPath);
    // The ID comparison applies only to a model that carries an ID; one without is accepted for
    // any input.
    if (!model->stencilId.empty()) {
        const std::string problem = modelIdProblem(header, model->stencilId, kind.missingId, modelPath, "StencilID");
        if (!problem.empty()) throw InvalidArgument(name + problem);
    }
    // The margin only grows: 0 with an ambit of 50 gives 50, while 80 would stay 80.
    inputs.margin = std::max(inputs.margin, model->getAmbit());
}

void ModelApplyAlgo::done() {
    // The model goes first because its inputs point at the writer and reader released after it.
    // The writer is null when init returned early, as in help mode.
    model.reset();
    if (writer) {
        writer->close();
        writer.reset();
    }
    reader.reset();
}

void ModelApplyAlgo::merge(const Shard&, Algo::Result* result) { VcfShardPart::merge(*writer, result); }

Algo::Engine* ModelApplyAlgo::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

// The clone is bound to this engine's inputs, not the algo's, so engines don't share a reader or
// writer through them. Members are destroyed in reverse order, which drops the model before the
// inputs and part it points into.
ModelApplyAlgo::Engine::Engine(const AlgoContext& ctx, ModelApplyAlgo& a)
    : Algo::Engine(ctx, a), outputPath(a.outputPath), part(ctx, *a.reader, *a.writer) {
    ModelInputSet::Input in;
    in.header = &a.header;
    in.cache = &part.reader();
    in.output = &part.writer();
    in.target = &outputPath;
    in.weight = 0;
    inputs.inputs.push_back(in);
    model = a.model->clone(&inputs);
    // Settings are applied before getAmbit, so a setting that changes the ambit is reflected in
    // the margin.
    a.prepareClone(*model);
    inputs.margin = std::max(inputs.margin, model->getAmbit());
}

ModelApplyAlgo::Engine::~Engine() {}

void ModelApplyAlgo::Engine::init() {
    Algo::Engine::init();
    part.start(*this, outputPath);
}

void ModelApplyAlgo::Engine::exec(Locus begin, Locus end) {
    // The region has to be set first, since the clone works through these inputs.
    inputs.setRegion(begin, end);
    model->apply(begin, end);
}

Algo::Result* ModelApplyAlgo::Engine::done() {
    return part.finish(std::unique_ptr<Result>(new Result));
}
