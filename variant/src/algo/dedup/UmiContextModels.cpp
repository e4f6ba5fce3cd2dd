// The UMI error models in the score-info header, and the set-up of the
// consensus callers and the barcode model from them.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "algo/algo/Algo.h"
#include "algo/dedup/UmiContext.h"
#include "algo/umi/cluster/BarcodeECCModel.h"
#include "algo/umi/consensus/UmiConsensusCaller.h"
#include "algo/umi/train/UmiCycleRateFit.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "algo/umi/train/UmiRepeatModel.h"
#include "algo/umi/train/UmiTrainingStats.h"
#include "base/Base64.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"

using UMI_MODEL::UMIErrorModel;

namespace {

// Same order as UmiModelStore::models: even indexes are base models, odd ones indel models, and
// the duplex pair follows the single-strand pair.
const char* const kModelSuffix[4] = {".base", ".indel", ".duplex.base", ".duplex.indel"};

// n counts from 1, so the line of model n belongs to store.models[n - 1].
std::string modelKey(int n) { return "consensus_mod_" + std::to_string(n); }

// A fresh scratch file for one model; without a run's temporary directory
// the system's, never the current directory.
std::string modelTempName(const std::string& tempDir) {
    const std::string dir = tempDir.empty() ? std::filesystem::temp_directory_path().string() : tempDir;
    return Algo::tempfile(dir, "quorvane_dedup", 0);
}

// The whole file; false when it cannot be opened or read.
bool readFileBytes(const std::string& path, std::string& out) {
    FILE* f = fopenInput(path.c_str());
    if (!f) return false;
    out.clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart,
    // and it must be asked before the file is closed.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

// The model in path when it is of the wanted kind, else null.
std::unique_ptr<UMIErrorModel> loadModelOfKind(const UMI_MODEL::ErrorModelParam& p, const std::string& path,
                                               bool base) {
    std::unique_ptr<UMIErrorModel> m(UMI_MODEL::loadErrorModel(p, path));
    // A model of the other kind is dropped rather than used under the wrong key. The cast of a
    // null pointer is null too, so a loader that returned nothing ends the same way.
    const bool fits = base ? dynamic_cast<UMI_MODEL::UMIBaseErrorModel*>(m.get()) != nullptr
                           : dynamic_cast<UMI_MODEL::UMIIndelErrorModel*>(m.get()) != nullptr;
    if (!fits) m.reset();
    return m;
}

// Sum over the duplex family sizes of 2 x share x rate of that size; the
// histogram's element k counts families of k + 3 reads.
double duplexCorrection(const UMI_MODEL::DuplexCount& d, const std::vector<double>* rates, int debug) {
    if (!rates || rates->empty()) return 0.0;
    double c = 0.0;
    for (int k = 0; k < 16; k++) {
        const int size = k + 3;
        // nDuplex must be above 0, which buildDuplexModels checks before it calls. With 50 of 100
        // families in element 0 and a rate of 0.001 for size 3, this step adds 2 x 0.5 x 0.001 =
        // 0.001.
        const double w = double(d.famHist[k]) / double(d.nDuplex);
        // Families larger than the list covers take its last rate: with 10 rates, size 12 reads
        // element 9.
        const double r = (*rates)[size_t(std::min(size, int(rates->size()) - 1))];
        if (debug) std::fprintf(stderr, "grpCnt[%d] = %ld w %g err %g\n", k, long(d.famHist[k]), w, r);
        c += 2.0 * w * r;
    }
    return c;
}

// The base and indel models that the mode's bits ask for, trained on counts.
struct TrainedModels {
    std::unique_ptr<UMI_MODEL::UMIBaseErrorModelByBigData> base;
    std::unique_ptr<UMI_MODEL::UMIIndelErrorModelByBigData> indel;

    // A model whose bit is not set stays null, and users of this struct test for that instead of
    // looking at the mode again.
    TrainedModels(const UMI_MODEL::ErrorModelParam& p, const UMI_MODEL::LocusAlleleCount& counts) {
        if (p.err_model_mode & 1) {
            base = std::make_unique<UMI_MODEL::UMIBaseErrorModelByBigData>(p);
            UMI_MODEL::calc_mu_base(*base, counts);
        }
        if (p.err_model_mode & 2) {
            indel = std::make_unique<UMI_MODEL::UMIIndelErrorModelByBigData>(p);
            UMI_MODEL::calc_mu_indel(*indel, counts);
        }
    }
    // The list lives inside the model, so the pointer is good only while this struct still holds
    // that model. Null also covers a model trained without a tree, which duplexCorrection takes as
    // no correction.
    const std::vector<double>* baseRates() const { return base && base->tree ? &base->tree->rates : nullptr; }
    const std::vector<double>* indelRates() const { return indel && indel->tree ? &indel->tree->rates : nullptr; }
};

}  // namespace

// Defined here because the header only declares the model, caller and barcode types, and
// unique_ptr needs the complete types to delete them.
UmiModelStore::UmiModelStore() = default;
UmiModelStore::~UmiModelStore() = default;

bool storeErrorModel(std::unique_ptr<UMIErrorModel> m, int n, const std::string& tempDir, VCFHeader& header) {
    const std::string path = modelTempName(tempDir);
    bool saved = false;
    try {
        // A model that refuses to be saved with InvalidArgument counts as not stored; any other
        // exception goes on to the caller.
        saved = m->save(path.c_str());
    } catch (const InvalidArgument&) {
        saved = false;
    }
    // The model is no longer needed once it is on disk, so its memory is given back before the
    // file is read and encoded.
    m.reset();
    std::string bytes;
    const bool ok = saved && readFileBytes(path, bytes) && !bytes.empty();
    // Comes before the test of ok so that the scratch file goes away on failure as well.
    removeScratchFile(path);
    if (!ok) return false;
    header.addMeta(modelKey(n).c_str(), base64Encode(bytes.data(), int(bytes.size()), true).c_str());
    return true;
}

// Looking for model 1 is enough, since buildErrorModels stores the other three only after model 1
// went in.
bool hasConsensusModel(const VCFHeader& header) {
    size_t pos = 0;
    return header.getMeta(modelKey(1).c_str(), pos) != nullptr;
}

void UmiContext::buildDuplexModels(const UMI_MODEL::DuplexCount& d, std::unique_ptr<UMIErrorModel>* duplexBase,
                                   std::unique_ptr<UMIErrorModel>* duplexIndel, const std::vector<double>* baseRates,
                                   const std::vector<double>* indelRates) const {
    const int mode = param.model.err_model_mode;
    // Both outputs are emptied first, so each early return below leaves null for a model that was
    // not built.
    duplexBase->reset();
    duplexIndel->reset();
    // Without the base bit or without duplex observations there is neither model; a duplex indel
    // model therefore never comes without a duplex base model.
    if (!(mode & 1) || d.nDuplex <= 0) return;
    const double c = duplexCorrection(d, baseRates, param.debug);
    // Half the share of differing observations, less what the single-strand error rates already
    // explain. With nDuplex 1000000, nDiff 400 and a correction of 0.00005 this is 0.0002 -
    // 0.00005 = 0.00015. The floor keeps the rate positive when the correction is the larger part,
    // as a logarithm is taken of such rates later.
    const double e = std::max(1e-9, 0.5 * double(d.nDiff) / double(d.nDuplex) - c);
    std::fprintf(stderr, "duplex base cnt: nobs %ld nsub %ld err_rate %f correction -%f\n", long(d.nDuplex),
                 long(d.nDiff), e, c);
    auto base = std::make_unique<UMI_MODEL::UMIBaseErrorModel>(param.model, "UMIBaseErrorModel");
    base->group.models.clear();
    base->group.models.emplace_back(base->newModel(&e, 1));
    // The table holds plain pointers into group.models, which owns the model, so it has to be
    // rebuilt whenever that list is cleared.
    base->group.modelTable = {{base->group.models[0].get()}};
    *duplexBase = std::move(base);

    // The base model is already handed over here; only the indel model is left out when its bit is
    // off or no indel observation agreed.
    if (!(mode & 2) || d.nIndelAgree < 1) return;
    const double a = duplexCorrection(d, indelRates, 0);
    const double nObs = double(d.nIndelAgree);
    const double rate = std::max(1e-9, double(d.nAgreeIns + d.nAgreeDel) / (4.0 * nObs) - a);
    std::fprintf(stderr, "duplex indel cnt: nobs %ld nins %ld %f ndel %ld %f err_rate %f correction -%f\n",
                 long(d.nIndelAgree), long(d.nAgreeIns), double(d.nAgreeIns) / nObs, long(d.nAgreeDel),
                 double(d.nAgreeDel) / nObs, rate, a);
    auto indel = std::make_unique<UMI_MODEL::UMIIndelErrorModel>(param.model, "UMIIndelErrorModel");
    const double rates[4] = {1e-10, 0.25, 1e-10, 0.25};
    indel->group.models.clear();
    indel->group.models.emplace_back(indel->newModel(rates, 4));
    indel->group.modelTable = {{indel->group.models[0].get()}};
    *duplexIndel = std::move(indel);
}

void UmiContext::dumpErrorModels(const std::string& prefix) const {
    if (debug > 1) UMI_MODEL::dumpAlleleCounts(*alleleCounts, stderr, header);
    // alleleCounts must be set, which buildErrorModels checks before it calls. Training afresh
    // leaves the caller's models alone, at the price of doing the work twice in debug runs.
    TrainedModels t(param.model, *alleleCounts);
    if (t.base) {
        const std::string p = prefix + kModelSuffix[0];
        if (t.base->save(p.c_str())) std::fprintf(stderr, "dump base model to %s\n", p.c_str());
    }
    if (t.indel) {
        const std::string p = prefix + kModelSuffix[1];
        if (t.indel->save(p.c_str())) std::fprintf(stderr, "dump indel model to %s\n", p.c_str());
    }
    // Duplex models are dumped under the same condition as buildErrorModels builds them: a barcode
    // model that reports suffixed barcodes.
    if (!eccModel || !eccModel->suffixed()) return;
    std::unique_ptr<UMIErrorModel> dBase, dIndel;
    buildDuplexModels(alleleCounts->duplex, &dBase, &dIndel, t.baseRates(), t.indelRates());
    if (dBase) {
        const std::string p = prefix + kModelSuffix[2];
        dBase->save(p.c_str());
        std::fprintf(stderr, "dump duplex base model to %s\n", p.c_str());
    }
    if (dIndel) {
        const std::string p = prefix + kModelSuffix[3];
        dIndel->save(p.c_str());
        std::fprintf(stderr, "dump duplex indel model to %s\n", p.c_str());
    }
}

void UmiContext::buildErrorModels(VCFHeader& scoreHeader) {
    if (!alleleCounts) return;
    if (debug) {
        const std::string prefix = modelTempName(tempDir);
        // Only the unique name is wanted, as a prefix for the dumps, so nothing may stay behind
        // under the bare name.
        removeScratchFile(prefix);
        dumpErrorModels(prefix);
    }
    TrainedModels t(param.model, *alleleCounts);
    std::unique_ptr<UMIErrorModel> dBase, dIndel;
    // Has to run before the models are moved out below, because the rate lists passed here are
    // part of them.
    if (eccModel && eccModel->suffixed())
        buildDuplexModels(alleleCounts->duplex, &dBase, &dIndel, t.baseRates(), t.indelRates());
    const bool indelTrained = t.indel != nullptr;
    // The order carries the dependencies: nothing is stored without model 1, and model 4 also
    // needs model 2. This matches initConsensusCallers, which drops a duplex model whose
    // single-strand partner is absent. storeErrorModel takes the model over, so after these lines
    // the pointers are spent.
    const bool s1 = t.base && storeErrorModel(std::move(t.base), 1, tempDir, scoreHeader);
    const bool s2 = s1 && t.indel && storeErrorModel(std::move(t.indel), 2, tempDir, scoreHeader);
    const bool s3 = s1 && dBase && storeErrorModel(std::move(dBase), 3, tempDir, scoreHeader);
    const bool s4 = indelTrained && s2 && dIndel && storeErrorModel(std::move(dIndel), 4, tempDir, scoreHeader);
    if (!s1 && !s2 && !s3 && !s4) std::fprintf(stderr, "Not enough data. consensus mode is off!\n");

    const std::string& repeatPath = param.model.repeat_model;
    if (repeatCounts && !repeatPath.empty()) {
        UMI_MODEL::UMIRepeatErrorModel rep(&param.model);
        rep.train(repeatCounts->counts);
        FILE* f = fopenRunFile(repeatModelOutput.empty() ? repeatPath.c_str() : repeatModelOutput.c_str());
        if (!f)
            throw RuntimeError(
                formatError(ERR_FMT("Failed to open \"%s\": %s\n"), repeatPath.c_str(), std::strerror(errno)));
        // Cleared so that a code left by an earlier call is not reported as the cause of a failed
        // write.
        errno = 0;
        bool ok = rep.save(f) && !std::ferror(f);
        // Kept before fclose, which may change errno; EIO stands in when the failure set no code.
        int err = errno ? errno : EIO;
        // Buffered data may reach the disk only here, so a full disk can first show at closing.
        // The file is closed in either case, but an earlier write error keeps its own code.
        if (std::fclose(f) != 0 && ok) {
            ok = false;
            err = errno ? errno : EIO;
        }
        if (!ok)
            throw RuntimeError(
                formatError(ERR_FMT("Failed to write to \"%s\": %s\n"), repeatPath.c_str(), std::strerror(err)));
    }
}

void UmiContext::loadErrorModels(const VCFHeader& scoreHeader) {
    for (int n = 1; n <= 4; n++) {
        size_t pos = 0;
        const char* value = scoreHeader.getMeta(modelKey(n).c_str(), pos);
        if (!value) continue;
        const std::string path = modelTempName(tempDir);
        std::vector<uint8_t> bytes;
        const int len = base64Decode(value, bytes);
        FILE* f = fopenRunFile(path.c_str());
        errno = 0;
        // Text that decodes to nothing leaves an empty file, and the loader decides what to make
        // of it.
        bool ok = f && (len <= 0 || std::fwrite(bytes.data(), 1, size_t(len), f) == size_t(len));
        int err = errno ? errno : EIO;
        if (f && std::fclose(f) != 0 && ok) {
            ok = false;
            err = errno ? errno : EIO;
        }
        if (!ok) {
            removeScratchFile(path);
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s: %s\n"), algoName.c_str(),
                                           path.c_str(), std::strerror(err)));
        }
        std::unique_ptr<UMIErrorModel> m;
        try {
            // Numbers 1 and 3 are the base kind, 2 and 4 the indel kind.
            m = loadModelOfKind(param.model, path, n % 2 == 1);
        } catch (...) {
            // The loader may throw on a file it cannot use; the scratch file must not outlive
            // that.
            removeScratchFile(path);
            throw;
        }
        removeScratchFile(path);
        // A model of the wrong kind arrives as null and is then treated like one that was never
        // stored.
        store.models[n - 1] = std::move(m);
    }
    initConsensusCallers();
}

void UmiContext::loadModelFiles(const std::string& prefix) {
    for (int n = 0; n < 4; n++) {
        const std::string path = prefix + kModelSuffix[n];
        if (access(path.c_str(), F_OK) != 0) continue;
        // Indexes start at 0 here, so the even ones are the base kind, the reverse of the
        // numbering in loadErrorModels.
        store.models[n] = loadModelOfKind(param.model, path, n % 2 == 0);
    }
    initConsensusCallers();
}

// Runs after the models are in store and settles which of them stay. The parameter blocks are
// finalized again after each change to their fields, and the plain pointers are set last.
void UmiContext::initConsensusCallers() {
    param.debug = debug;
    param.finalize();
    std::unique_ptr<UMIErrorModel>* m = store.models;
    // A duplex model is of use only beside its single-strand partner: without the indel model the
    // duplex indel model goes, and without the base model the duplex base model goes.
    if (!m[1]) m[3].reset();
    if (!m[0]) m[2].reset();
    baseModel = m[0].get();
    indelModel = m[1].get();
    if (baseModel) {
        store.callers[0] = std::make_unique<UMIConsensusCaller>(param, baseModel, indelModel);
        if (rna) {
            // A copy, so switching common_event_flag off for RNA leaves the main block as it was.
            rnaParam = param;
            rnaParam.common_event_flag = 0;
            rnaParam.finalize();
            store.callers[1] = std::make_unique<UMIConsensusCaller>(rnaParam, baseModel, indelModel);
        }
    }
    // The strand class of a duplex read comes from its UMI tag, so without a tag name both duplex
    // models are given up.
    if (m[2] && param.umi_tag.empty()) {
        m[2].reset();
        m[3].reset();
    }
    if (m[2]) {
        // Copied before param is switched to duplex below; the duplex caller itself must run with
        // duplex 0.
        duplexParam = param;
        duplexParam.duplex = 0;
        duplexParam.pre_umi_error_rate = 255;
        duplexParam.duplex_ins_phred = 255;
        duplexParam.duplex_del_phred = 255;
        duplexParam.finalize();
        store.callers[2] = std::make_unique<UMIConsensusCaller>(duplexParam, m[2].get(), m[3].get());
        param.duplex = 1;
        // Turns the error rate into a rounded Phred value: 0.00015 gives 38.2 and so 38. If the
        // model is of another type the parameter keeps its value.
        if (const auto* b = dynamic_cast<const UMI_MODEL::BaseErrorModel*>(m[2]->getModel(2, 0)))
            param.pre_umi_error_rate = int32_t(std::rint(-10.0 * std::log10(b->err_rate)));
        if (m[3]) {
            if (const auto* i = dynamic_cast<const UMI_MODEL::IndelErrorModel*>(m[3]->getModel(2, 0))) {
                // stateLogProb already returns a logarithm, so scaling by -10 is all that is
                // needed: -4 becomes 40.
                param.duplex_ins_phred = int32_t(std::rint(-10.0 * i->stateLogProb(1, 1)));
                param.duplex_del_phred = int32_t(std::rint(-10.0 * i->stateLogProb(-1, 1)));
            }
        }
        param.finalize();
    } else {
        param.duplex = 0;
    }
    // Taken only after the drops above, so none of these pointers names a released model. borrow
    // copies them as they are at that moment.
    duplexBaseModel = m[2].get();
    duplexIndelModel = m[3].get();
    consensusCaller = store.callers[0].get();
    rnaConsensusCaller = store.callers[1].get();
    duplexConsensusCaller = store.callers[2].get();

    // Without a tag name there are no barcodes to group, and eccModel is left as it was.
    if (param.umi_tag.empty()) return;
    if (eccDist == 0) {
        store.ecc = std::make_unique<BarcodeECCModelBase>(param.umi_tag);
    } else {
        int mode = int(eccMode);
        // Mode 0 leaves the choice to this line for RNA: 10 only for the plain setting of eccDist
        // 1 without a Levenshtein distance, else 90. A Levenshtein distance of 1 also makes
        // eccDist 1 in setOptions, yet still selects 90.
        if (rna && eccMode == 0) mode = eccLevDist != 0 || eccDist != 1 ? 90 : 10;
        store.ecc = std::make_unique<BarcodeECCModelByMatch>(param.umi_tag, int(eccDist), std::abs(eccLevDist), mode);
    }
    eccModel = store.ecc.get();
}
