/*
 * Holds the settings that UMI consensus calling works with and cuts out the stretch of reference
 * it reads. An owner starts from the constructor's defaults, takes text options through setOptions
 * and, once its models and callers are set, hands out engine copies through borrow. fetchReference
 * then refills refBases, refStart and refEnd, which describe one window and must change together.
 */
#include "algo/dedup/UmiContext.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "algo/umi/model/UmiEvents.h"
#include "algo/umi/train/UmiLocusDepth.h"
#include "algo/umi/train/UmiRepeatModel.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "readdata/genome/FAHandle.h"

UmiContext::UmiContext(const ReadFileHeader* header) : header(header) {
    // Before any read is weighed by it.
    groupSizeTag();
    param.umi_tag.clear();
    param.min_base_qual = 10;
    // Bit 1 asks for the base model and bit 2 for the indel model, so this default trains no indel
    // model.
    param.model.err_model_mode = 1;
    param.model.err_model_train_min_base_qual = 25;
    param.local_realign_nonoverlap = 0;
}

UmiContext::~UmiContext() {
    pairedStat.merge(unpairedStat);
    if (debug && !borrowed) pairedStat.print(stderr);
}

// The copy shares the model, caller and barcode pointers while its store stays empty, so the owner
// must outlive it; taken before initConsensusCallers, it gets null callers. A new setting needs
// its own line here, or engines run with the default.
std::unique_ptr<UmiContext> UmiContext::borrow() const {
    std::unique_ptr<UmiContext> c(new UmiContext(header));
    c->param = param;
    c->duplexParam = duplexParam;
    c->rnaParam = rnaParam;
    c->dedupSettings = dedupSettings;
    c->algoName = algoName;
    c->tempDir = tempDir;
    c->eccDist = eccDist;
    c->eccLevDist = eccLevDist;
    c->eccMode = eccMode;
    c->rna = rna;
    c->debug = debug;
    c->polishSoftClips = polishSoftClips;
    c->modelMinBaseQual = modelMinBaseQual;
    c->regionReadahead = regionReadahead;
    c->tagCorrectedUmi = tagCorrectedUmi;
    c->rmdup = rmdup;
    c->refMargin = refMargin;
    c->baseModel = baseModel;
    c->indelModel = indelModel;
    c->consensusCaller = consensusCaller;
    c->rnaConsensusCaller = rnaConsensusCaller;
    c->duplexBaseModel = duplexBaseModel;
    c->duplexIndelModel = duplexIndelModel;
    c->duplexConsensusCaller = duplexConsensusCaller;
    c->eccModel = eccModel;
    c->borrowed = 1;
    return c;
}

void UmiContext::setOptions(const std::map<std::string, std::string>& options, const std::string& source) {
    for (const auto& o : options) {
        const std::string& key = o.first;
        const char* v = o.second.c_str();
        const auto number = [&] {
            int32_t n = 0;
            if (readWholeInt<int32_t>(v, INT32_MIN, INT32_MAX, &n) != NumberText::Ok)
                throw InvalidArgument(algoName + ": " + source + " holds " + key + "=" + o.second +
                                      ", which is no whole number");
            return n;
        };
        if (key == "umi_tag")
            param.umi_tag = o.second;
        else if (key == "umi_ecc_mode")
            eccMode = uint32_t(number());
        else if (key == "umi_ecc_dist")
            eccDist = uint32_t(number());
        else if (key == "umi_ecc_lev_dist")
            eccLevDist = number();
        else if (key == "umi_min_reads")
            param.min_reads = number();
        else if (key == "umi_min_base_qual")
            param.min_base_qual = number();
        else if (key == "umi_polish_sc")
            polishSoftClips = uint32_t(number());
        else if (key == "umi_group_size_tag")
            param.group_size_tag = o.second;
    }
    // After the loop, so a Levenshtein distance wins over umi_ecc_dist: distances 0 and -2 give
    // eccDist 2, and exact grouping is off.
    if (eccLevDist) eccDist = uint32_t(std::abs(eccLevDist));
}

void UmiContext::fetchReference(const ContigRef& ref, uint32_t start, uint32_t end) {
    if (start >= end) {
        refBases.clear();
        refStart = refEnd = 0;
        return;
    }
    static ProfileCounter* counter = getProfileCounter("uc_fetch_ref");
    ProfileTimer timer(counter);
    const uint32_t m = uint32_t(std::max(refMargin, 10));
    // Unsigned subtraction would wrap near the contig start: start 5 with margin 20 has to give 0.
    refStart = start < m ? 0 : start - m;
    refEnd = end + m;
    refBases.resize(refEnd - refStart);
    const int n = ref.reference->fetch(ref.contig, refStart, refEnd, refBases.data());
    if (n < 0)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to read the reference at %s:%u-%u\n"), algoName.c_str(),
                                       ref.contig, refStart + 1, refEnd));
    // A short fetch means the contig ended inside the window. For [80, 220) on a contig of 210
    // bases n is 130 and refEnd becomes 210, while refBases keeps 140 elements, so take the length
    // from refEnd - refStart.
    if (refStart + uint32_t(n) != refEnd) refEnd = refStart + uint32_t(n);
}
