/*
 * Scores reads against candidate alleles: a model supplies each read's parameters and an engine
 * computes one likelihood per read and allele. The PairHMM constructors choose the model, while
 * the engines belong to the thread and are built from the phmm setting by the first calculation
 * that finds none. calcPairHMMLikelihoods pads and sorts the alleles once, then fills the matrix
 * row by row. A result too small for a single-precision engine is computed again by the
 * double-precision fallback, and the model finishes each row once all its alleles are scored.
 */
#include "algo/vcall/pairhmm/PairHMM.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "algo/vcall/pairhmm/PairHMMEngine.h"
#include "algo/vcall/pairhmm/PairHMMModel.h"
#include "algo/vcall/pairhmm/PcrIndelModel.h"
#include "base/Settings.h"

// ------------------------------------------------------------------ PairHMM

namespace {

// Kind 0 means no model and gives null; kinds 1 to 3 create one initialised with the kind as a
// number, and anything else throws. The caller owns the result.
IndelQualModel* pcrModelOfKind(int kind) {
    if (kind < 0 || kind > 3)
        throw InvalidArgument(formatError(ERR_FMT("Unknown PCR indel model kind %d\n"), kind));
    if (kind == 0) return nullptr;
    auto* m = new OriginalIndelQualModel;
    m->init(double(kind));
    return m;
}

// Applied to the normal side alone; the tumour side keeps its own mapping quality cap.
void capNormalMapQual(TumorNormalModel& tn) { tn.normal.setParams({{"mapQualCap", 60.0}}); }

}  // namespace

PairHMM::PairHMM(uint8_t gapOpen, uint8_t gapCont) : model_(new IndelModel(gapOpen, gapCont)) {}

// The model stays in a unique_ptr until it is complete: if the kind is refused, ~PairHMM does not
// run for the half-built object, and the raw model_ would leak.
PairHMM::PairHMM(int pcrKind) {
    std::unique_ptr<HaploModel> h(new HaploModel);
    h->indelQualModel = pcrModelOfKind(pcrKind);
    model_ = h.release();
}

PairHMM::PairHMM(const char* path) {
    std::unique_ptr<HaploModel> h(new HaploModel);
    h->indelQualModel = new IndelQualCalTable(path);
    model_ = h.release();
}

// Tumour and normal get an indel model each rather than sharing one, so that neither side depends
// on the other's object.
PairHMM::PairHMM(int pcrKind, int selector) {
    std::unique_ptr<TumorNormalModel> tn(new TumorNormalModel(selector));
    tn->tumor.indelQualModel = pcrModelOfKind(pcrKind);
    tn->normal.indelQualModel = pcrModelOfKind(pcrKind);
    capNormalMapQual(*tn);
    model_ = tn.release();
}

// As in the constructor above, each side has its own object, so the table is constructed twice
// from the same path.
PairHMM::PairHMM(const char* path, int selector) {
    std::unique_ptr<TumorNormalModel> tn(new TumorNormalModel(selector));
    tn->tumor.indelQualModel = new IndelQualCalTable(path);
    tn->normal.indelQualModel = new IndelQualCalTable(path);
    capNormalMapQual(*tn);
    model_ = tn.release();
}

PairHMM::~PairHMM() { delete model_; }

bool PairHMM::setParams(const std::map<std::string, double>& params) { return model_->setParams(params); }

// ------------------------------------------------------------ thread engines

bool phmmVectorSupported() {
#if defined(__aarch64__)
    return true;
#elif defined(__x86_64__) || defined(__i386__)
    // Asked of the processor once, at the first call; both instruction sets are required.
    static const bool ok = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
    return ok;
#else
    return false;
#endif
}

namespace {

// The first letter picks double or float, the next two the order, and the suffix the vector form.
// A null or unknown name gives null, which the caller has to check.
PairHMM::Engine* newPairHMMEngine(const char* name) {
    if (!name) return nullptr;
    const bool vec = phmmVectorSupported();
    const std::string n(name);
    if (n == "drh") return new EngineRH<double>;
    if (n == "frh") return new EngineRH<float>;
    if (n == "dhr") return new EngineHR<double>;
    if (n == "fhr") return new EngineHR<float>;
    // Vector names run the scalar form of the same order and precision on a
    // processor without the vector instructions.
    if (n == "drhneon") return vec ? static_cast<PairHMM::Engine*>(new EngineRHNEON<double>) : new EngineRH<double>;
    if (n == "frhneon") return vec ? static_cast<PairHMM::Engine*>(new EngineRHNEON<float>) : new EngineRH<float>;
    if (n == "dhrneon") return vec ? static_cast<PairHMM::Engine*>(new EngineHRNEON<double>) : new EngineHR<double>;
    if (n == "fhrneon") return vec ? static_cast<PairHMM::Engine*>(new EngineHRNEON<float>) : new EngineHR<float>;
    return nullptr;
}

}  // namespace

std::unique_ptr<PairHMM::Engine> createPairHMMEngine(const char* name) {
    return std::unique_ptr<PairHMM::Engine>(newPairHMMEngine(name));
}

namespace {

// The engines of one thread. They hold working state during a calculation, so threads do not share
// them and no locking is needed.
struct ThreadEngines {
    std::unique_ptr<PairHMM::Engine> primary;
    std::unique_ptr<PairHMM::Engine> fallback;
    ~ThreadEngines() { release(); }
    void release() {
        fallback.reset();
        primary.reset();
    }
};

// Destroyed at thread exit, which releases the engines.
thread_local ThreadEngines t_engines;

// Per-thread scratch of the calculator: the padded read, the padded allele
// copies and the sorted working list. Capacity is kept between calls.
struct WorkRecord {
    // Points either at the allele's own bases or into t_scratch, so a record is good only within
    // the call that made it.
    const char* bases;
    int length;
    // The allele's place in the caller's vector, which is also its matrix column; sorting would
    // lose it otherwise.
    int index;
};
thread_local std::vector<char> t_scratch;
thread_local std::vector<WorkRecord> t_work;

}  // namespace

// Both engines are created before the thread's present ones are released, so an unknown name
// throws and leaves those in use.
void initPairHMMEngines() {
    const std::string name = settingText(Setting::Phmm);
    std::unique_ptr<PairHMM::Engine> primary = createPairHMMEngine(name.c_str());
    if (!primary)
        throw InvalidArgument(formatError(
            ERR_FMT("Unknown PairHMM engine '%s' in the variable phmm (one of drh, frh, dhr, fhr, drhneon, "
                    "frhneon, dhrneon, fhrneon)\n"),
            name.c_str()));
    std::unique_ptr<PairHMM::Engine> fallback;
    // A float engine gets the double engine of the same order and form: frhneon is paired with
    // drhneon. A double engine has no fallback.
    if (name[0] != 'd') {
        std::string fb = name;
        fb[0] = 'd';
        fallback = createPairHMMEngine(fb.c_str());
    }
    ThreadEngines& te = t_engines;
    te.release();
    te.primary = std::move(primary);
    te.fallback = std::move(fallback);
}

void releasePairHMMEngines() { t_engines.release(); }

// Null until the engines have been set up on the calling thread; the fallback is also null when
// the primary is a double engine.
PairHMM::Engine* pairHMMPrimaryEngine() { return t_engines.primary.get(); }
PairHMM::Engine* pairHMMFallbackEngine() { return t_engines.fallback.get(); }

// ------------------------------------------------------------------ calculator

void calcPairHMMLikelihoods(const PairHMM* hmm, const std::vector<ReadClip>& reads,
                            const std::vector<PHMMAllele>& alleles, double* matrix, unsigned begin, unsigned end,
                            int debug) {
    const PairHMM::Model* model = hmm->model();
    // An end past the reads is cut back, so a caller may pass a rounded-up range.
    if (end > reads.size()) end = unsigned(reads.size());
    const size_t nAlleles = alleles.size();

    // The widest padding of the batch is used for all padded alleles, so one copy of each serves
    // every read.
    int maxPad = 0, maxReadLen = 0;
    for (unsigned i = begin; i < end; ++i) {
        const ReadClip& c = reads[i];
        maxPad = std::max({maxPad, int(c.padLeft), int(c.padRight)});
        int s, e;
        c.getPaddedOffsets(s, e);
        maxReadLen = std::max(maxReadLen, e - s);
    }
    // Stays -1 when no allele is marked as the reference; if several are, the last one counts.
    int refIndex = -1, maxHapLen = 0;
    size_t padded = 0;
    for (size_t j = 0; j < nAlleles; ++j) {
        const PHMMAllele& a = alleles[j];
        if (a.tag & PHMMAllele::IS_REF) refIndex = int(j);
        int len = std::max(a.length, 0);
        if (a.tag & PHMMAllele::PAD_FRONT) len += maxPad;
        if (a.tag & PHMMAllele::PAD_BACK) len += maxPad;
        maxHapLen = std::max(maxHapLen, len);
        if (a.tag & (PHMMAllele::PAD_FRONT | PHMMAllele::PAD_BACK)) padded += size_t(len);
    }

    std::vector<char>& scratch = t_scratch;
    // Grown before any pointer into it is taken, since a resize would move the bytes. The first
    // maxReadLen bytes hold the current read and the allele copies follow. With reads of 150,
    // padding 10 and one allele of 300 padded at both ends, 150 + 320 + 1 = 471 bytes are needed.
    if (scratch.size() < size_t(maxReadLen) + padded + 1) scratch.resize(size_t(maxReadLen) + padded + 1);
    std::vector<WorkRecord>& work = t_work;
    work.clear();
    char* copy = scratch.data() + maxReadLen;
    for (size_t j = 0; j < nAlleles; ++j) {
        const PHMMAllele& a = alleles[j];
        const int len = std::max(a.length, 0);
        if (a.tag & (PHMMAllele::PAD_FRONT | PHMMAllele::PAD_BACK)) {
            char* p = copy;
            // Z stands in for the bases beyond the haplotype's end. An allele of 300 with padding
            // 10 at the front only becomes ten Z and then its 300 bases.
            if ((a.tag & PHMMAllele::PAD_FRONT) && maxPad > 0) p = static_cast<char*>(memset(p, 'Z', size_t(maxPad))) + maxPad;
            memcpy(p, a.bases, size_t(len));
            p += len;
            if ((a.tag & PHMMAllele::PAD_BACK) && maxPad > 0) p = static_cast<char*>(memset(p, 'Z', size_t(maxPad))) + maxPad;
            work.push_back({copy, int(p - copy), int(j)});
            copy = p;
        } else {
            work.push_back({a.bases, len, int(j)});
        }
    }
    // Byte order of the sequences, so that shared prefixes sit together.
    std::sort(work.begin(), work.end(), [](const WorkRecord& x, const WorkRecord& y) {
        // A sequence that is a prefix of another comes first: ACG, ACGT, ACT. Zero lengths skip
        // memcmp.
        const int n = std::min(x.length, y.length);
        const int c = n > 0 ? memcmp(x.bases, y.bases, size_t(n)) : 0;
        return c != 0 ? c < 0 : x.length < y.length;
    });

    // Lets a thread calculate without a set-up call of its own; the engines then stay until
    // released or the thread ends.
    if (!t_engines.primary) initPairHMMEngines();
    PairHMM::Engine* primary = t_engines.primary.get();
    PairHMM::Engine* fallback = t_engines.fallback.get();
    const int bufSize = model->readBufferSize(maxReadLen);
    primary->initialize(maxReadLen, maxHapLen, bufSize);
    // Must precede the loop, which reads row[0] and divides by the number of alleles.
    if (nAlleles == 0) return;

    for (unsigned i = begin; i < end; ++i) {
        // Rows are counted from the first read, not from begin, so the matrix must cover all reads
        // and separate ranges can fill the same one.
        double* row = matrix + size_t(i) * nAlleles;
        // NaN in the first cell marks a read to leave out: its row stays untouched. The caller
        // must therefore have initialised the matrix.
        if (std::isnan(row[0])) continue;
        const ReadClip& read = reads[i];
        // debug 0 prints nothing, a negative value everything, and a positive one names a single
        // cell counted from 1. With 3 alleles, 8 is cell 7: read 2, allele 1.
        bool readDebug = false;
        if (debug < 0) readDebug = true;
        else if (debug > 0) readDebug = (unsigned(debug) - 1) / unsigned(nAlleles) == i;
        const int L = model->prepareRead(read, primary, readDebug);
        // The read's padded bases go into the front of the scratch buffer, replacing those of the
        // previous read and leaving the allele copies alone.
        const char* readBases = getClipBasesPadded(scratch.data(), read);
        for (const WorkRecord& w : work) {
            if (debug < 0 || (debug > 0 && size_t(debug) - 1 == size_t(i) * nAlleles + size_t(w.index))) {
                fputs((alleles[size_t(w.index)].tag & PHMMAllele::IS_REF) ? "REF\t" : "HAP\t", stderr);
                fwrite(w.bases, 1, size_t(w.length), stderr);
                fputc('\n', stderr);
            }
            double q = primary->computeLikelihood(L, readBases, w.length, w.bases, readDebug);
            // Very small likelihoods run out of float range, so the cell is repeated in double
            // precision.
            if (q < kPairHMMFallbackThreshold && fallback) {
                fallback->initialize(maxReadLen, maxHapLen, bufSize);
                // The fallback has its own buffers, so the read is prepared for it as well; the
                // primary's stay as they were for the next allele.
                model->prepareRead(read, fallback, readDebug);
                q = fallback->computeLikelihood(L, readBases, w.length, w.bases, readDebug);
            }
            // The list is in sorted order, so the result goes to the allele's original column.
            row[w.index] = q;
        }
        // Runs after the whole row is filled, because the model gets all the alleles' values
        // together with the reference's column, or -1 for none.
        model->finishRead(read, row, int(nAlleles), refIndex);
    }
}
