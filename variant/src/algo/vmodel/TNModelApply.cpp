#include "algo/vmodel/TNModelApply.h"

#include <string>
#include <vector>

#include "algo/vmodel/TNModel.h"
#include "base/Exception.h"

namespace {

// The value after "--<key>" (as the next word or after '=') in a command
// line; empty when absent.
std::string commandLineValue(const std::string& line, const std::string& key) {
    const std::string flag = "--" + key;
    std::vector<std::string> words;
    std::string w;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) words.push_back(w);
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == flag && i + 1 < words.size()) return words[i + 1];
        if (words[i].compare(0, flag.size() + 1, flag + "=") == 0) return words[i].substr(flag.size() + 1);
    }
    return std::string();
}

// The tumor and normal names the calling algo wrote into the header: its
// tumor_sample/normal_sample lines, else its command line.
void callerSamples(const VCFHeader& h, std::string& tumor, std::string& normal) {
    size_t pos = 0;
    if (const char* t = h.getMeta("tumor_sample", pos)) {
        tumor = t;
        pos = 0;
        if (const char* n = h.getMeta("normal_sample", pos)) normal = n;
        return;
    }
    for (const auto& section : h.defs) {
        if (section.first.compare(0, 20, "QuorvaneCommandLine.") != 0) continue;
        for (const VCFHeader::Definition& d : section.second)
            for (const std::string& f : d.fields) {
                if (f.compare(0, 12, "CommandLine=") != 0) continue;
                std::string line = f.substr(12);
                if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
                const std::string t = commandLineValue(line, "tumor_sample");
                if (t.empty()) continue;
                tumor = t;
                normal = commandLineValue(line, "normal_sample");
                return;
            }
    }
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
}

TemplateAlgoBuilder<TNModelApply> builder("TNModelApply", "");

const OptionSpec kOptions[] = {
    {"model", 1, 'm', "Model File", OPT_INPUT_FILE},
    {"vcf", 1, 'v', "Input VCF file for model prediction", OPT_INPUT_FILE},
    {nullptr, 0, 0, nullptr},
};

const ModelApplyKind kKind = {
    kOptions, [](const VariantModel& m) { return dynamic_cast<const TNModel*>(&m) != nullptr; },
    ": The Pardune output VCF does not contain a model ID. Please include the model file when running Pardune.",
    "TNModelGB"};

}  // namespace

TNModelApply::TNModelApply(const AlgoContext& ctx, int argc, char** argv) : ModelApplyAlgo(ctx, argc, argv, kKind) {}

void TNModelApply::addHeaderLines(VCFHeader& h) {
    // The model's features name the tumor column first, the normal second:
    // columns in another order, or more of them, would be scored as the
    // wrong samples.
    std::string tumor, normal;
    callerSamples(h, tumor, normal);
    if (!tumor.empty()) {
        std::vector<std::string> want{tumor};
        if (!normal.empty()) want.push_back(normal);
        if (h.samples != want)
            throw InvalidArgument(name + ": the sample columns of " + h.source + " (" + joined(h.samples) +
                                  ") are not the caller's tumor " + tumor +
                                  (normal.empty() ? std::string() : " and normal " + normal) +
                                  (normal.empty() ? std::string() : ", in that order") +
                                  ": keep just those, e.g. with bcftools view -s " + tumor +
                                  (normal.empty() ? std::string() : "," + normal));
    } else if (h.samples.size() > 2) {
        throw InvalidArgument(name + ": " + h.source + " has " + std::to_string(h.samples.size()) +
                              " sample columns (" + joined(h.samples) +
                              ") and its header names no tumor and normal: keep the tumor column and then the "
                              "normal column, e.g. with bcftools view -s TUMOR,NORMAL");
    }
    h.addDef("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"", nullptr);
    h.addInfo("ML_PROB", "1", "Float", "\"Machine learning reject probability\"");
}
