// The --model option of algos that apply a trained model.
#include "algo/algo/ModelOption.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>

#include "algo/algo/Algo.h"
#include "algo/algo/OptionParser.h"
#include "algo/algo/OptionValues.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/DataNumber.h"
#include "base/JsonParse.h"
#include "readdata/io/ModelFile.h"
#include "base/StringUtil.h"
#include "base/values/StatedValues.h"

namespace {

bool fileLoader(const std::string& path, std::string& header, std::string& payload) {
    return loadModelFile(path, &header, &payload);
}

ModelFileLoader g_modelFileLoader = fileLoader;

const nlohmann::json* member(const nlohmann::json& doc, const char* first, const char* second) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(first);
    if (it != doc.end()) return &*it;
    it = doc.find(second);
    if (it != doc.end()) return &*it;
    return nullptr;
}

bool isModelWord(const char* w) { return strcmp(w, "--model") == 0; }
bool isModelAssign(const char* w) { return strncmp(w, "--model=", 8) == 0; }

}  // namespace

void setModelFileLoader(ModelFileLoader loader) {
    g_modelFileLoader = loader ? loader : fileLoader;
}

ModelFileLoader getModelFileLoader() { return g_modelFileLoader; }

std::vector<std::string> splitModelParams(const std::string& params) {
    if (!params.empty() && (unsigned char)params[0] <= 31) return splitByChar(params.substr(1), params[0]);
    return splitByChar(params, ' ');
}

void Algo::loadModelOptions(int& argc, char**& argv) {
    takesModel_ = true;
    recordWords.assign(argv, argv + argc);
    std::string path;
    bool found = false;
    for (int i = 0; i < argc && !found; ++i) {
        if (isModelWord(argv[i])) {
            if (i + 1 >= argc) throw InvalidArgument(name + ": Missing model file name");
            path = argv[i + 1];
            found = true;
        } else if (isModelAssign(argv[i])) {
            path = argv[i] + 8;
            found = true;
        }
    }
    if (!found) return;
    refuseEmptyValue(name, "model", path.c_str(), "a file name");

    std::string header, payload;
    if (!g_modelFileLoader(path, header, payload))
        throw InvalidArgument(
            formatError(ERR_FMT("%s: Failed to load from model file %s\n"), name.c_str(), path.c_str()));
    modelFile = path;
    // The model is read again later (a model apply stage): no output may
    // replace it.
    ownInputs.push_back(path);

    // A bundle that is not JSON, or whose fields have the wrong type, is a bad
    // input file like any other: report it as this algo's option error.
    try {
        nlohmann::json doc = parseJson(payload);
        if (const nlohmann::json* algoName = member(doc, "algo_name", "AlgoName")) {
            // Of another type, the library's error names the field.
            if (algoName->get<std::string>() != name) throw InvalidArgument(name + ": Incompatible model file " + path);
        }
        if (const nlohmann::json* id = member(doc, "model_ID", "StencilID")) modelId = id->get<std::string>();
        // The ID goes into the outputs' headers as one field of one line.
        if (const char* why = headerTextBreak(modelId, true))
            throw InvalidArgument(name + ": Invalid model file " + path + ": its model_ID holds " + why);
        if (!loadModel(payload)) throw InvalidArgument(name + ": Error loading model file " + path);
        if (const nlohmann::json* params = member(doc, "algo_param", "AlgoParams")) {
            // An empty text names no option (not one empty argument).
            const std::string text = params->get<std::string>();
            if (!text.empty()) modelParams = splitModelParams(text);
        }
    } catch (const nlohmann::json::exception& e) {
        throw InvalidArgument(name + ": Invalid model file " + path + ": " + jsonErrorText(e));
    }

    // Provenance: the options the model adds are written beside the typed
    // ones, after the model's path.
    if (!modelParams.empty()) {
        recordWords.clear();
        for (int i = 0; i < argc; ++i) {
            recordWords.emplace_back(argv[i]);
            const bool word = isModelWord(argv[i]) && i + 1 < argc;
            if (word) recordWords.emplace_back(argv[++i]);
            if (!word && !isModelAssign(argv[i])) continue;
            std::string note = "(model options:";
            for (const std::string& p : modelParams) note += " " + p;
            recordWords.push_back(note + ")");
        }
    }
    // From here a parser refuses a model's option that names a file, folder,
    // program or command.
    std::vector<const char*> typedAfter;
    for (int i = 0; i < argc; ++i) {
        const int next = isModelWord(argv[i]) ? i + 2 : isModelAssign(argv[i]) ? i + 1 : -1;
        if (next > 0 && next < argc) typedAfter.push_back(argv[next]);
    }
    registerModelWords(this, path, &modelParams, typedAfter);

    // The model's options go before every typed one, which the parsers
    // read later: a value typed on the command line wins over the model's,
    // wherever it stands.
    modelArgv.clear();
    modelArgv.reserve(size_t(argc) + modelParams.size() + 1);
    if (argc > 0) modelArgv.push_back(argv[0]);
    for (std::string& p : modelParams) modelArgv.push_back(&p[0]);
    for (int i = 1; i < argc; ++i) {
        const bool word = isModelWord(argv[i]);
        if (word || isModelAssign(argv[i])) {
            if (word) ++i;  // the path
            continue;
        }
        modelArgv.push_back(argv[i]);
    }
    argc = int(modelArgv.size());
    modelArgv.push_back(nullptr);
    argv = modelArgv.data();
}

void checkModelParams(const std::string& who, const std::string& algoName, const std::string& path,
                      const std::string& params) {
    if (params.empty()) return;
    const std::string where = who + ": the parameter file " + path + " packs options " + algoName + " refuses: ";
    std::vector<OptionSpec> rows = algoOptionRows(algoName);
    if (rows.empty()) throw InvalidArgument(where + "no algo of that name takes options");
    std::vector<std::string> words = splitModelParams(params);
    std::vector<char*> argv;
    std::string name = algoName, output = "output";
    argv.push_back(&name[0]);
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(&output[0]);
    argv.push_back(nullptr);
    rows.push_back({nullptr, 0, 0, nullptr});
    OptionParser parser;
    parser.add(rows.data());
    const int owner = 0;
    registerModelWords(&owner, path, &words);
    try {
        int longindex = 0, c;
        while ((c = parser.getopt(int(argv.size()) - 1, argv.data(), &longindex)) != -1) {
            if (c == '?' || c == ':')
                throw InvalidArgument(algoName + ": " + unknownOptionWord(int(argv.size()) - 1, argv.data()) +
                                      " is no option of " + algoName);
            // A model writes --name only: a letter is refused above.
            if (c != 0) continue;
            const OptionSpec& row = parser.row(size_t(longindex));
            // The algo's own reader names a malformed number; the bundle is
            // refused before any algo reads it. A list is judged item by
            // item ("--kmer_sizes 10,25"); a row's default needs no look.
            if (optarg && row.file == OPT_NUMBER && !parser.givenDefault() &&
                malformedStatedNumber(row.values, optarg))
                throw InvalidArgument(algoName + ": --" + row.name + " value " + optarg + " is no number" +
                                      (optionValuesStated(row.values).compare(0, 4, "list") == 0 ? " list" : ""));
        }
        parser.reset();
    } catch (const InvalidArgument& e) {
        parser.reset();
        dropModelWords(&owner);
        throw InvalidArgument(where + withoutErrorMark(e.what()));
    }
    dropModelWords(&owner);
}

std::vector<char*> Algo::recordArgv() {
    std::vector<char*> words;
    for (std::string& w : recordWords) words.push_back(&w[0]);
    return words;
}

bool readModelBundle(const std::string& path, std::string& header, std::string& payload) {
    return loadModelFile(path, &header, &payload);
}

bool writeModelBundle(const std::string& path, const std::string& header, const std::string& payload,
                      std::string* why) {
    return saveModelFile(path, header, payload, why);
}
