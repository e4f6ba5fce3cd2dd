#include "algo/vmodel/ModelFiles.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "algo/gbdt/GbdtBooster.h"
#include "base/Exception.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"

std::string readParamFile(const std::string& path, const std::string& algo) {
    errno = 0;
    std::unique_ptr<IOHandle> in = openIOHandle(path.c_str(), "r");
    if (!in) throw RuntimeError(algo + ": Failed to open param file " + path + ": " + std::strerror(errno ? errno : EIO));
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = in->read_until(buf, sizeof buf - 1, '\0');
        if (n < 0) throw RuntimeError(algo + ": Failed to read param file " + path + ": " + in->strerror());
        if (n == 0) break;
        text.append(buf, size_t(n));
    }
    in->close();
    return text;
}

std::unique_ptr<VariantModel> deserializeModel(ModelInputSet* inputs, const std::string& payload) {
    for (const auto& entry : VariantModelRegistry::builders()) {
        std::unique_ptr<VariantModel> model = entry.second->create(inputs);
        if (model->deserialize(payload)) return model;
    }
    return nullptr;
}

std::string modelIdProblem(const VCFHeader& header, const std::string& id, const char* missing) {
    size_t pos = 0;
    const char* value = header.getMeta("QuorvaneModelID", pos);
    if (!value) return missing;
    if (id != value) return ": The Model ID does not match. Please check your VCF input.";
    return std::string();
}

std::string modelFileLine(bool trained) {
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return "##Created on " + std::to_string(local.tm_year + 1900) + "-" + std::to_string(local.tm_mon + 1) + "-" +
           std::to_string(local.tm_mday) + " by Quorvane Inc" + (trained ? " \n" : "\n");
}

std::string boosterTextProblem(const std::string& text) {
    BoosterHandle handle = nullptr;
    int rounds = 0;
    if (LGBM_BoosterLoadModelFromString(text.c_str(), &rounds, &handle) != 0) {
        const std::string why = LGBM_GetLastError();
        return why.empty() ? std::string("not a booster model") : why;
    }
    LGBM_BoosterFree(handle);
    return std::string();
}
