#include "algo/vmodel/TNModelApply.h"

#include <algorithm>
#include <ctime>
#include <map>

#include "algo/algo/ModelOption.h"
#include "algo/algo/OptionParser.h"
#include "algo/vmodel/ModelFiles.h"
#include "algo/vmodel/TNModel.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/ThreadCoop.h"
#include "base/Version.h"
#include "readdata/genome/FAHandle.h"

namespace {

TemplateAlgoBuilder<TNModelApply> builder("TNModelApply", "");

const OptionSpec kOptions[] = {
    {"model", 1, 'm', "Model File"},
    {"vcf", 1, 'v', "Input VCF file for model prediction"},
    {nullptr, 0, 0, nullptr},
};

bool threaded(const AlgoContext& ctx) { return ctx.pool && ctx.pool->workerCount() > 1; }

}  // namespace

TNModelApply::TNModelApply(const AlgoContext& ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    OptionParser parser;
    parser.add(kOptions);
    if (context->mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s: \n driver -r reference.fasta [driver_options] \\\n        --algo %s "
                      "[algo_options] --vcf/v input.vcf \\\n        --model/-m model.file output.vcf \n\n");
        return;
    }
    commandLine = "\"" + context->commandLine + " --algo";
    for (int i = 0; i < argc; ++i) commandLine += std::string(" ") + argv[i];
    commandLine += "\"";
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c == 'm') {
                modelPath = optarg;
            } else if (c == 'v') {
                vcfPath = optarg;
            } else if (c != 0) {
                throw InvalidArgument(name + ": unkown option");
            }
        }
        const int left = argc - optind;
        if (left < 1) throw InvalidArgument(name + ":missing output file");
        if (left > 1) throw InvalidArgument(name + ": extra argument after output");
        outputPath = argv[optind];
        parser.reset();
    } catch (...) {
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

TNModelApply::~TNModelApply() {}

void TNModelApply::init() {
    Algo::init();
    if (context->mode == MODE_HELP) return;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    context->reference->getContigs(contigs, contigIndex);
    reader.reset(new VCFCache(vcfPath.c_str()));
    if (!reader->checkContigs(contigs, contigIndex, true))
        throw InvalidArgument(name + ": Contigs in vcf " + vcfPath + " are not compatible with reference");
    reader->readHeader(header);
    header.addDef("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"", nullptr);
    header.addInfo("ML_PROB", "1", "Float", "\"Machine learning reject probability\"");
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

    writer.reset(new VCFWriter(name));
    writer->param.preset = "vcf";
    writer->open(stageOutput(outputPath));
    const auto groups = header.getContigs();
    if (!groups.empty() && !groups.begin()->second.empty()) writer->index()->setContigs(groups.begin()->second);
    if (threaded(*context)) writer->setAsync(context->pool);
    writer->writeHeader(header);

    ModelInputSet::Input in;
    in.header = &header;
    in.cache = reader.get();
    in.output = writer.get();
    in.weight = 0;
    inputs.inputs.push_back(in);

    std::string text, payload;
    if (!readModelBundle(modelPath, text, payload)) throw RuntimeError(name + ": Failed to load model file " + modelPath);
    model = deserializeModel(&inputs, payload);
    if (!model || !dynamic_cast<TNModel*>(model.get()))
        throw InvalidArgument(name + ": Unsupported model file " + modelPath);
    if (!model->isValid()) throw InvalidArgument(name + ": Invalid model file " + modelPath);
    if (model->isUntrained()) throw InvalidArgument(name + ": Untrained model file " + modelPath);
    if (!model->stencilId.empty()) {
        const std::string problem = modelIdProblem(
            header, model->stencilId,
            ": The Pardune output VCF does not contain a model ID. Please include the model file when running "
            "Pardune.");
        if (!problem.empty()) throw InvalidArgument(name + problem);
    }
    inputs.margin = std::max(inputs.margin, model->getAmbit());
}

void TNModelApply::done() {
    model.reset();
    if (writer) {
        writer->close();
        writer.reset();
    }
    reader.reset();
}

void TNModelApply::merge(const Shard&, Algo::Result* result) {
    std::unique_ptr<Algo::Result> owned(result);
    Result* r = dynamic_cast<Result*>(result);
    if (!r) return;
    writer->mergeTempFile(r, r->tempPath);
    removeScratchFile(r->tempPath);
}

Algo::Engine* TNModelApply::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

TNModelApply::Engine::Engine(const AlgoContext& ctx, TNModelApply& a)
    : Algo::Engine(ctx, a), outputPath(a.outputPath) {
    reader.reset(new VCFCache(*a.reader));
    writer = a.writer->clone();
    if (threaded(ctx)) writer->setAsync(ctx.pool);
    ModelInputSet::Input in;
    in.header = &a.header;
    in.cache = reader.get();
    in.output = writer.get();
    in.weight = 0;
    inputs.inputs.push_back(in);
    model = a.model->clone(&inputs);
}

TNModelApply::Engine::~Engine() {}

void TNModelApply::Engine::init() {
    Algo::Engine::init();
    reader->setContig(context.shard.contig);
    tempPath = shardPartFile(outputPath);
    writer->open(tempPath);
    writer->startContig(context.shard.contig);
}

void TNModelApply::Engine::exec(Locus begin, Locus end) {
    inputs.setRegion(begin, end);
    model->apply(begin, end);
}

Algo::Result* TNModelApply::Engine::done() {
    std::unique_ptr<Result> r(new Result);
    r->tempPath = tempPath;
    writer->endContig(r.get());
    writer->close();
    return r.release();
}
