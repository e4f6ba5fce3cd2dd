#include "algo/vmodel/DNAModelTrain/DNAModelTrain.h"

#include <ctime>

#include "algo/algo/ModelOption.h"
#include "algo/algo/OptionParser.h"
#include "algo/vmodel/DNAModelData.h"
#include "algo/vmodel/ModelDocument.h"
#include "algo/vmodel/ModelFiles.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/io/IOHandle.h"

namespace {

TemplateAlgoBuilder<DNAModelTrain> builder("DNAModelTrain", "_");

const OptionSpec kOptions[] = {
    {"param", 1, 'p', nullptr, OPT_INPUT_FILE},
    {nullptr, 0, 0, nullptr},
};

constexpr uint64_t kNewestVersion = 20240331;

std::string createdLine() {
    char text[64];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(text, sizeof text, "##Created on %F by Quorvane Inc\n", &local);
    return text;
}

// The whole file, or false when it cannot be read.
bool readWhole(const std::string& path, std::string& text) {
    std::unique_ptr<IOHandle> in = openIOHandle(path.c_str(), "r");
    if (!in) return false;
    text.clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = in->read(buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buf, size_t(n));
    }
    return true;
}

uint64_t versionOf(const nlohmann::json& v) {
    if (!v.is_number()) v.get<double>();  // the library's type error
    return documentVersion(v);
}

}  // namespace

DNAModelTrain::DNAModelTrain(const AlgoContext& ctx, int argc, char** argv)
    : Algo(ctx, argc, argv),
      snpFeatures(DNAModelData::defaultSnpFeatures()),
      indelFeatures(DNAModelData::defaultIndelFeatures()) {
    OptionParser parser;
    parser.add(kOptions);
    if (context->mode == MODE_HELP) {
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n         --algo %s "
                      "[algo_options] output_model\n\n");
        return;
    }
    std::string paramPath;
    try {
        int longindex = 0;
        int c;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            if (c == 'p')
                paramPath = optarg;
            else
                throw InvalidArgument(name + ": Unkown option");
        }
        if (optind >= argc) throw InvalidArgument(name + ": Missing output file");
        if (optind + 1 < argc) throw InvalidArgument(name + ": Extra argument after output");
        outputPath = argv[optind];
        parser.reset();
    } catch (...) {
        parser.reset();
        throw;
    }
    if (!paramPath.empty()) ownInputs.push_back(paramPath);
    outputs.push_back(outputPath);
    // Training is not built: init refuses every mode but passthru.
    modeMask = 1u << MODE_NON_TRAVERSAL;
    if (context->mode != MODE_NON_TRAVERSAL) return;
    std::string text;
    if (paramPath.empty() || !readWhole(paramPath, text))
        throw RuntimeError(name + ": Missing parameter file " + paramPath);
    nlohmann::json param;
    try {
        param = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw RuntimeError(name + ": The parameter file " + paramPath + " is corrupted: " + e.what());
    }
    packModel(param, paramPath);
}

void DNAModelTrain::init() { Algo::init(); }

void DNAModelTrain::merge(const Shard&, Algo::Result* result) { delete result; }

Algo::Engine* DNAModelTrain::createEngine(const AlgoContext&) {
    throw RuntimeError(name + ": training from call sets is not supported");
}

void DNAModelTrain::saveModel() {
    int err = 0;
    const std::string staged = stageOutput(outputPath, &err);
    if (staged.empty() || !writeModelBundle(staged, createdLine(), document.dump()))
        throw RuntimeError(name + ": Failed to save the model to file.");
}

std::string DNAModelTrain::loadStencil(const std::string& path) {
    std::string comment, text;
    if (!readModelBundle(path, comment, text)) throw RuntimeError(name + ": Failed to load model file " + path);
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        throw RuntimeError(name + ": The model file " + path + " is corrupted: " + e.what());
    }
    if (!doc.is_object() || !doc.contains("model_ID") || !doc.contains("algo_name") || !doc.contains("algo_param"))
        throw RuntimeError(name + ": The model file " + path + " is invalid, some required parameters are missing");
    try {
        const std::string id = doc["model_ID"].get<std::string>();
        for (const char* key : {"model_ID", "algo_name", "algo_param"}) document[key] = doc[key];
        if (doc.contains("model_params")) {
            readStringParams(doc["model_params"], modelParams);
            document["model_params"] = modelParams;
        }
        modelVersion = 0;
        if (doc.contains("model_version")) {
            modelVersion = versionOf(doc["model_version"]);
            if (modelVersion > kNewestVersion)
                throw RuntimeError(name + ": The model file " + path + " version " + std::to_string(modelVersion) +
                                   " is not supported");
            document["model_version"] = modelVersion;
        }
        if (doc.contains("SNP_features")) snpFeatures = doc["SNP_features"].get<std::vector<std::string>>();
        if (doc.contains("INDEL_features")) indelFeatures = doc["INDEL_features"].get<std::vector<std::string>>();
        document["SNP_features"] = snpFeatures;
        document["INDEL_features"] = indelFeatures;
        return id;
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(e.what());
    }
}

void DNAModelTrain::packModel(const nlohmann::json& param, const std::string& paramPath) {
    // The keys a model file cannot do without.
    if (!param.is_object() || !param.contains("model_ID") || !param.contains("algo_name") ||
        !param.contains("algo_param"))
        throw RuntimeError(name + ": The parameter file " + paramPath +
                           " is invalid, some required parameters are missing");
    document = nlohmann::json::object();
    try {
        for (const char* key : {"model_ID", "algo_name", "algo_param"}) document[key] = param[key];
        if (param.contains("model_params")) document["model_params"] = param["model_params"];
        document["model_version"] = param.contains("model_version") ? versionOf(param["model_version"])
                                                                     : kNewestVersion;
        for (const char* key : {"SNP_features", "INDEL_features"})
            if (param.contains(key)) document[key] = param[key];
        for (const char* key : {"SNP_model", "INDEL_model"}) {
            if (!param.contains(key)) continue;
            const std::string file = param[key].get<std::string>();
            std::string text;
            if (!readWhole(file, text)) throw RuntimeError(name + ": Failed to read " + key + " file " + file);
            document[key] = text;
        }
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(e.what());
    }
    saveModel();
}
