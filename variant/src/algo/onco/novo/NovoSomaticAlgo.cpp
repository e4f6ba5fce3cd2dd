// The shared part of the somatic haplotype callers TrevasinNovo and
// Trevasin: init, the VCF header, and the per-shard merge of the records,
// the area-info table and the haplotype BAM.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "algo/onco/hapsomatic/HapSomaticOptions.h"
#include "algo/onco/novo/VAzedu.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "algo/vcall/pairhmm/PairHMM.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/math/LogMath.h"
#include "base/OutputStaging.h"
#include "readdata/io/IOHandle.h"

namespace {

// Each description carries its own double quotes inside the string, as do the INFO and FORMAT
// tables below, and a new row has to follow suit. The lines are declared in the header whether or
// not a record uses the filter.
const char* const kFilterLines[][2] = {
    {"PASS", "\"Accept as a confident somatic mutation\""},
    {"alt_allele_in_normal", "\"Evidence seen in the normal sample\""},
    {"clustered_events", "\"Clustered events observed in the tumor\""},
    {"germline_risk", "\"Evidence indicates this site is germline, not somatic\""},
    {"homologous_mapping_event", "\"More than three events were observed in the tumor\""},
    {"multi_event_alt_allele_in_normal", "\"Multiple events observed in tumor and normal\""},
    {"panel_of_normals", "\"Seen in at least 2 samples in the panel of normals\""},
    {"str_contraction", "\"Site filtered due to contraction of short tandem repeat region\""},
    {"t_lod_fstar", "\"Tumor does not meet likelihood threshold\""},
    {"triallelic_site", "\"Site filtered because more than two alt alleles pass tumor LOD\""},
    {"low_t_alt_frac", "\"Site filtered due to low alt allele fraction\""},
};

// {ID, Number, Type, Description} of INFO or FORMAT lines.
struct HeaderRow {
    // The members are plain pointers to string literals, so a row owns nothing and can be copied
    // freely.
    const char* id;
    const char* number;
    const char* type;
    const char* description;
};

const HeaderRow kInfoLines[] = {
    {"DB", "0", "Flag", "\"dbSNP Membership\""},
    {"ECNT", "1", "Integer", "\"Number of events in this haplotype\""},
    {"HCNT", "1", "Integer", "\"Number of haplotypes that support this variant\""},
    {"MAX_ED", "1", "Integer", "\"Maximum distance between events in this active region\""},
    {"MIN_ED", "1", "Integer", "\"Minimum distance between events in this active region\""},
    {"NLOD", "1", "Float", "\"Normal LOD score\""},
    {"PON", "1", "Integer", "\"Count from Panel of Normals\""},
    {"TLOD", "1", "Float", "\"Tumor LOD score\""},
};

// Declared only when the strand bias flag is set, together with the strand_artifact filter.
const HeaderRow kStrandInfoLines[] = {
    {"TLOD_FWD", "1", "Float", "\"TLOD from forward reads only\""},
    {"TLOD_REV", "1", "Float", "\"TLOD from reverse reads only\""},
    {"TUMOR_SB_POWER_FWD", "1", "Float", "\"Strand bias power for forward reads\""},
    {"TUMOR_SB_POWER_REV", "1", "Float", "\"Strand bias power for reverse reads\""},
};

// Rows that TrevasinNovo adds on top of the shared ones. Its DP is the depth behind AF, unlike the
// approximate depth that the shared header can declare.
const HeaderRow kNovoFormatLines[] = {
    {"DP", "1", "Integer", "\"Read depth to calculate AF\""},
    {"DPHC", "1", "Integer", "\"Read depth of high confidence alt and ref\""},
    {"ALTHC", "1", "Integer", "\"Depth of high confidence alt\""},
    {"AFLOWMQ", "1", "Float", "\"Allele fraction of the event in the tumor with low mapq reads\""},
    {"AFDPLOWMQ", "1", "Integer", "\"Read depth to calculate AF with low mapq reads\""},
    {"DPHCLOWMQ", "1", "Integer", "\"Read depth of high confidence alt and ref with low mapq reads\""},
    {"ALTHCLOWMQ", "1", "Integer", "\"Depth of high confidence alt with low mapq reads\""},
};

const HeaderRow kNovoInfoLines[] = {
    {"NLODF", "1", "Float", "\"Normal LOD score at tumor frac\""},
    {"PV", "1", "Float", "\"Fisher's exact test p-value\""},
    {"PV2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads\""},
};

const HeaderRow kLowMapQualInfoLines[] = {
    {"NLODLOWMQ", "1", "Float", "\"Normal LOD score with low mapq reads\""},
    {"NLODFLOWMQ", "1", "Float", "\"Normal LOD score at tumor frac with low mapq reads\""},
    {"TLODLOWMQ", "1", "Float", "\"Tumor LOD score with low mapq reads\""},
    {"PVLOWMQ", "1", "Float", "\"Fisher's exact test p-value for reads with lowmq\""},
    {"PVLOWMQ2", "1", "Float", "\"Fisher's exact test p-value for high-confidence reads with lowmq\""},
};

// The row count is deduced from the array, so a table can gain or lose rows without a change here.
template <size_t N>
void addInfoLines(VCFHeader& header, const HeaderRow (&rows)[N]) {
    for (const HeaderRow& r : rows) header.addInfo(r.id, r.number, r.type, r.description);
}

template <size_t N>
void addFormatLines(VCFHeader& header, const HeaderRow (&rows)[N]) {
    for (const HeaderRow& r : rows) header.addFormat(r.id, r.number, r.type, r.description);
}

void addFilterLine(VCFHeader& header, const char* id, const char* description) {
    header.addDef("FILTER", id, "Description", description, nullptr);
}

}  // namespace

// The order matters: the side files and priors come first, then the header lines, then the
// annotators, and the output is opened last because it is written with the header. A header line
// added after that would come too late. When beginInit returns false nothing here is set up.
void NovoSomaticAlgo::init() {
    if (!beginInit()) return;
    // Primer trimming is attached to this cache, so trim_primer is only looked at here when the
    // read view is in use.
    if (useReadView_) {
        readCache_.reset(new AlgoReadCache(&name, context, int(param_.readFlagMask)));
        if (!param_.trim_primer.empty()) {
            const std::string params = "amplicon_table=" + param_.trim_primer;
            if (!readCache_->add("TrimPrimerReadTransform", params.c_str()))
                throw RuntimeError(name + ": failed to instantiate the \"TrimPrimerReadTransform\" read filter\n");
        }
    }
    ensureLog10Tables(5);
    if (!dbsnpFile_.empty()) dbsnpCache_.reset(new VCFCache(dbsnpFile_.c_str()));
    // The dbSNP file was checked with the options.
    for (const std::string& f : cosmicFiles_) {
        // The cache is stored before it is checked against the reference. checkSideVcf therefore
        // works on the stored object.
        cosmicCaches_.emplace_back(new VCFCache(f.c_str()));
        checkSideVcf(name, context->reference, *cosmicCaches_.back());
    }
    for (const std::string& f : ponFiles_) {
        ponCaches_.emplace_back(new VCFCache(f.c_str()));
        checkSideVcf(name, context->reference, *ponCaches_.back());
    }
    // Each set gets one vector of 3 entries and one of 5. The sizes have to be set first, since
    // computeLog10Priors is handed only the vector and no separate length.
    for (auto* priors : {&snpPriors_, &indelPriors_}) {
        priors->assign(2, std::vector<double>());
        (*priors)[0].resize(3);
        (*priors)[1].resize(5);
    }
    for (auto& p : snpPriors_) computeLog10Priors(p, {}, 0.001);
    // The indel rate is one eighth of the SNP rate of 0.001 used above.
    for (auto& p : indelPriors_) computeLog10Priors(p, {}, 1.25e-4);
    addCallerHeader();
    initAnnotators();
    openOutputWithHeader();
    if (bamWriter_) bamWriter_->open(stageOutput(bamOutputFile_).c_str());
}

// Adds the shared header lines and also sets up the sample columns, so it changes more than the
// header: sampleNames, sampleReadGroupIndex and readGroupSample are rebuilt here. An override must
// call it before adding its own lines if it relies on these.
void NovoSomaticAlgo::addCallerHeader() {
    const Param& p = param_;
    for (const auto& f : kFilterLines) addFilterLine(header, f[0], f[1]);
    header.addFormat("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
    if (depthFormatLine_)
        header.addFormat("DP", "1", "Integer",
                         "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    for (const char* f : {"GQ", "GT", "PL"}) header.addStandardFormat(f);
    addInfoLines(header, kInfoLines);
    for (const char* k : {"AD", "ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"})
        addFormatAnnotation(k);
    for (const char* k : {"RPA", "RU", "STR"}) addInfoAnnotation(k);
    if (p.ps_rank_sum)
        for (const char* k :
             {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "ReadPosEndDistPS", "NBQPS"})
            addFormatAnnotation(k);
    // With phasing off the two keys are actively removed rather than just not added, so an earlier
    // request for them does not survive.
    for (const char* k : {"PID", "PGT"}) {
        if (p.phasing) addFormatAnnotation(k);
        else removeFormatAnnotation(k);
    }

    // Columns: the tumor, then the normal of a paired run.
    readGroupSample.assign(readGroupSample.size(), -1);
    // Cleared because the position in sampleNames is the column number, and entries left from
    // before would shift it.
    sampleNames.clear();
    sampleReadGroupIndex.clear();
    // Appends one column and points its read group entry at it. With three entries, tumor index 1
    // and normal index 0, readGroupSample becomes {1, 0, -1}: the tumor is column 0, the normal
    // column 1, and the unused entry keeps -1.
    auto column = [&](const std::string& sample, int index) {
        // An index outside the table is not mapped, but the sample still gets its column in the
        // header.
        if (index >= 0 && size_t(index) < readGroupSample.size()) readGroupSample[size_t(index)] = int(sampleNames.size());
        sampleNames.push_back(sample);
        sampleReadGroupIndex.push_back(index);
        header.addSample(sample.c_str());
    };
    // The tumor must be added first, since the order of these calls fixes the column numbers.
    column(tumorSample_, tumorSampleIndex_);
    // An index of -1 means a run without a normal sample, which leaves a single column.
    if (normalSampleIndex_ != -1) column(normalSample_, normalSampleIndex_);

    // The filter line and its four INFO annotations belong to the same option, so they are
    // switched together.
    if (p.flags & TNB_CLUSTERED_READ_POS) {
        addFilterLine(header, "clustered_read_position", "\"Evidence for somatic variant clusters near the ends of reads\"");
        for (const char* k : {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET"})
            addInfoAnnotation(k);
    }
    if (p.flags & TNB_STRAND_BIAS) {
        addFilterLine(header, "strand_artifact", "\"Evidence for alt allele comes from one read direction only\"");
        addInfoLines(header, kStrandInfoLines);
    }
    if (p.ann_entropy) header.addFormat("HENTROPY", "1", "Float", "\"Haplotype entropy in active region\"");
}

// Takes ownership of the result and appends its parts to the run's outputs: first the records
// through the base class, then the haplotype BAM, then the area table. The table follows the order
// of these calls, as each shard's text is simply added at the end. A null result is skipped.
void NovoSomaticAlgo::merge(const Shard& shard, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
    if (!r) throw RuntimeError(name + ": unexpected shard result");
    // The inner result is released to the base class, so r no longer owns it afterwards.
    VariantCallAlgo::merge(shard, r->inner.release());
    if (bamWriter_ && !r->bamTmpFile.empty()) bamWriter_->merge(r->bamTmpFile.c_str(), hapBamBound(shard.end, 100));
    if (areaInfoOut_ && !r->areaInfoTmpFile.empty()) {
        // The deleter closes the input also when one of the throws below leaves the block.
        std::unique_ptr<FILE, int (*)(FILE*)> in(fopenInput(r->areaInfoTmpFile.c_str()), fclose);
        if (!in) {
            perror(r->areaInfoTmpFile.c_str());
            throw RuntimeError(name + ": failed to open temp file");
        }
        char buffer[16384];
        size_t n;
        // A zero from fread means end of file or a read error. The ferror test after the loop
        // tells them apart, so that a truncated table is not taken for a complete one.
        while ((n = fread(buffer, 1, sizeof buffer, in.get())) > 0)
            if (fwrite(buffer, 1, n, areaInfoOut_.get()) != n)
                throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s: %s\n"), name.c_str(),
                                               r->areaInfoTmpFile.c_str(), strerror(errno)));
        if (ferror(in.get()))
            throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s\n"), r->areaInfoTmpFile.c_str(),
                                           strerror(errno)));
        // Closed before the scratch file is removed. On an error above, the file is not removed by
        // this function.
        in.reset();
        removeScratchFile(r->areaInfoTmpFile);
    }
}

// Help mode leaves at once. Otherwise the base class finishes first, then the haplotype BAM and
// the area table are closed explicitly, so that buffered data that cannot be written is reported
// as an error instead of being lost in a destructor.
void NovoSomaticAlgo::done() {
    if (context->mode == MODE_HELP) return;
    VariantCallAlgo::done();
    // Closed here, where a failed write still fails the run.
    if (bamWriter_) {
        // Closed explicitly before the reset, so an error can surface from close instead of during
        // destruction.
        bamWriter_->close();
        bamWriter_.reset();
    }
    if (areaInfoOut_) {
        // Released from the smart pointer so that the file is closed exactly once, by the fclose
        // below whose result is tested.
        FILE* f = areaInfoOut_.release();
        // fflush pushes out the last buffer, and ferror also catches a write that failed earlier.
        const bool failed = fflush(f) != 0 || ferror(f);
        // Saved at once because fclose may overwrite errno. The message uses this value when the
        // flush failed and the newer one when only the close did.
        const int err = errno;
        // fclose stands first so that it runs even when the flush has already failed.
        if (fclose(f) != 0 || failed)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to close file %s: %s\n"), name.c_str(),
                                           areaInfoFile_.c_str(), strerror(failed ? err : errno)));
    }
}

// ------------------------------------------------------------------ TrevasinNovo

void TrevasinNovo::init() {
    // Redirects the records to a temporary file when a pre-output file is given. This must happen
    // before the base init, which opens the output. Help and non-traversal modes keep their path.
    if (!preOutputFile_.empty() && context->mode != MODE_HELP && context->mode != MODE_NON_TRAVERSAL)
        outputPath = Algo::tempfile(context->tempDir, preOutputFile_, 7);
    TrevasinNovoBase::init();
    trimmer_.avoidCuttingIndels = true;
    trimmer_.widenByDeletions = true;
}

// The shared lines go in first, then this caller's strand annotations, its FORMAT rows and its
// INFO rows.
void TrevasinNovo::addCallerHeader() {
    TrevasinNovoBase::addCallerHeader();
    for (const char* k : {"FS", "SOR"}) addInfoAnnotation(k);
    addFormatLines(header, kNovoFormatLines);
    addInfoLines(header, kNovoInfoLines);
    // Levels 1 and 2 write the low-mapping-quality LODs too.
    if (full_.syndbgmode > 0) addInfoLines(header, kLowMapQualInfoLines);
}

// Returned as a bare new object, so the caller becomes its owner. The engine is built with a
// reference to this caller.
Algo::Engine* TrevasinNovo::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }
