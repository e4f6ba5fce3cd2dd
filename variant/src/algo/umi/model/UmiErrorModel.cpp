/*
 * Turns UMI families into training items, chooses the error model for each consensus column, and
 * saves and loads model files. addDatum stores a family either as a prepared DatumWithReads,
 * holding its window, consensus and repeat mask, or, for indel models, as a DatumDummy.
 * makeContext and getContextModel wrap borrowed models in a RepAwareErrorModel, which picks a
 * model per column and forwards lookups and likelihood updates to it. makeContext sets the column
 * range itself, while a context from getContextModel covers no column until initContext is called.
 * A model file starts with its class name, which loadErrorModel reads to choose the class whose
 * load then reads the file from the beginning.
 */
#include "algo/umi/model/UmiErrorModel.h"

#include "base/Settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>

#include "algo/umi/model/UmiObservations.h"
#include "algo/umi/model/UmiReadUtil.h"
#include "algo/umi/model/UmiRepeats.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/PathName.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/Read.h"

namespace UMI_MODEL {

// ---------------------------------------------------------------------------
// RepAwareErrorModel

void RepAwareErrorModel::initContext(int64_t s, int64_t e, const std::vector<uint8_t>* mask) {
    // The range is half-open, and element 0 of the mask belongs to column s, because isNearRepeat
    // indexes the mask by pos - start.
    start = s;
    end = e;
    rep_mask = mask;
    // rep_em has to be filled before this call, since the check compares it with the mask. A key
    // whose model is null still counts as filled.
    assert(!((bool)rep_mask ^ !(rep_em.empty())));
}

bool RepAwareErrorModel::isNearRepeat(int64_t pos, int* minCat) const {
    // Written before the early return, so the caller gets 85 even for a column out of range or a
    // context without a mask.
    if (minCat) *minCat = 85;
    if (!inRange(pos) || !rep_mask) return false;
    const int64_t d = pos - start;
    const int64_t n = int64_t(rep_mask->size());
    bool found = false;
    // At the first column d is 0, so i runs over -1, 0 and 1, and the bounds test drops -1. The
    // last column loses its right neighbour in the same way.
    for (int64_t i = d - 1; i <= d + 1; ++i) {
        if (i < 0 || i >= n) continue;
        const int c = (*rep_mask)[size_t(i)];
        // With the default bounds 1 and 85, category 0 fails and 84 passes. When repLo is not
        // below repHi, as with 0 and 0, the range is ignored and every non-zero category
        // qualifies.
        const bool ok = repLo < repHi ? (c >= repLo && c < repHi) : c != 0;
        if (!ok) continue;
        found = true;
        if (minCat && c < *minCat) *minCat = c;
    }
    return found;
}

// The smallest qualifying category among the column and its two neighbours decides. With
// categories 0, 7, 3 around pos and models for [1, 5) and [5, 10), category 3 selects the first.
// Outside the column range this falls through to the plain model, so callers test inRange first.
const ErrorModel* RepAwareErrorModel::modelAt(int64_t pos) const {
    int cat;
    if (rep_mask && isNearRepeat(pos, &cat)) {
        for (const auto& e : rep_em)
            if (e.first.first <= cat && cat < e.first.second) return e.second;
        // A column near a repeat whose category no range covers gets no model at all; it does not
        // fall back to the plain one.
        return nullptr;
    }
    return model;
}

const double* RepAwareErrorModel::lookupOne(int a, int b, int64_t pos) const {
    // Unlike the other lookups and the apply methods, a position outside the range is answered
    // from the plain model here.
    const ErrorModel* m = inRange(pos) ? modelAt(pos) : model;
    return m ? m->lookupOne(a, b) : nullptr;
}

const double* RepAwareErrorModel::lookupPair(int a1, int b1, int a2, int b2, int64_t pos) const {
    if (!inRange(pos)) return nullptr;
    const ErrorModel* m = modelAt(pos);
    return m ? m->lookupPair(a1, b1, a2, b2) : nullptr;
}

// lik is left as it was when the position is out of range, there are no readings, or the column
// has no model, so such a column adds nothing to the likelihood.
void RepAwareErrorModel::applySingles(const std::vector<bq_t>& obs, int64_t pos, double* lik) const {
    if (!inRange(pos) || obs.empty()) return;
    if (const ErrorModel* m = modelAt(pos)) m->applySingles(obs, lik);
}

void RepAwareErrorModel::applyPairs(const std::vector<bq_pair_t>& obs, int64_t pos, double* lik) const {
    if (!inRange(pos) || obs.empty()) return;
    if (const ErrorModel* m = modelAt(pos)) m->applyPairs(obs, lik);
}

void RepAwareErrorModel::applyModel(const std::vector<bq_t>* singles, const std::vector<bq_pair_t>* pairs,
                                    int64_t pos, double* lik) const {
    if (!inRange(pos) || (!singles && !pairs)) return;
    if (const ErrorModel* m = modelAt(pos)) m->applyModel(singles, pairs, lik);
}

// ---------------------------------------------------------------------------
// Datums and accumulation items

UMIErrorModel::Datum::~Datum() = default;
UMIErrorModel::AccumItem::~AccumItem() = default;

int familyReadClass(const Read* first) {
    if (first->flag & BAM_FREAD1) return 1;
    if (first->flag & BAM_FREAD2) return 2;
    return 0;
}

UMIErrorModel::DatumWithReads::DatumWithReads(const ErrorModelParam* p, const std::vector<Read*>& family)
    : params(p), reads(family), read_class(family.empty() ? 0 : familyReadClass(family[0])) {}

void UMIErrorModel::DatumWithReads::prepare() {
    // cons_len doubles as the prepared flag, which makes repeated calls cheap. A family whose
    // consensus came out with length 0 is computed again.
    if (cons_len > 0) return;
    // Starting values for the minimum and maximum below: the first read replaces both.
    win_start = int64_t(LOCUS_MAX);
    win_end = 0;
    clips.resize(reads.size());
    // The window is the union of all reads, widened by their soft clips. A read from 100 to 150
    // with 5 clipped bases in front and 3 behind asks for 95 to 153. The clips are kept because
    // the accumulation needs them again.
    for (size_t i = 0; i < reads.size(); ++i) {
        int lead = 0, trail = 0;
        reads[i]->getSoftClips(lead, trail);
        clips[i] = {lead, trail};
        win_start = std::min(win_start, int64_t(reads[i]->pos) - lead);
        win_end = std::max(win_end, int64_t(reads[i]->end) + trail);
    }
    std::vector<PositionCounts> counts;
    InsertionEventMap insertions;
    collect_reads_events(reads, clips, win_start, win_end, counts, insertions);
    mask.clear();
    events.clear();
    mark_reads_common_events(reads, counts, insertions, win_start, win_end, mask, events, true);
    cigar.clear();
    build_consensus_cigar(mask, events, win_start, win_end, cigar);
    int32_t n = 0;
    // Bit 1 of the operation type marks operations that consume read bases, so the consensus
    // length counts matches, insertions and soft clips but not deletions: 50M2D3I gives 53.
    for (uint32_t w : cigar)
        if (bam_cigar_type(bam_cigar_op(w)) & 1) n += int32_t(bam_cigar_oplen(w));
    cons_len = n;
    // Needs cons_len and cigar from the steps above. When repeat marking is off, rep_mask stays
    // empty and makeContext returns null for this datum in repeat mode.
    if (params && params->max_rep_unit_len > 0)
        mark_reads_common_repeating(reads, clips, win_start, win_end, cons_len, mask, cigar, rep_mask,
                                    params->rep_len_thresh, params->max_rep_unit_len);
}

UMIBaseErrorModel::AccumItem& UMIBaseErrorModel::AccumItem::merge(const UMIErrorModel::AccumItem& other) {
    const AccumItem& o = dynamic_cast<const AccumItem&>(other);
    lik += o.lik;
    lik2 += o.lik2;
    n1 += o.n1;
    n2 += o.n2;
    n3 += o.n3;
    return *this;
}

static void mergeHistogram(std::unique_ptr<UMIIndelErrorModel::Histogram>& to,
                           const std::unique_ptr<UMIIndelErrorModel::Histogram>& from) {
    // Counts are added only when both sides collect this histogram; a missing target is not
    // created. Merging {1: 2} into {1: 4, 2: 1} gives {1: 6, 2: 1}.
    if (!to || !from) return;
    for (const auto& kv : *from) (*to)[kv.first] += kv.second;
}

UMIIndelErrorModel::AccumItem& UMIIndelErrorModel::AccumItem::merge(const UMIErrorModel::AccumItem& other) {
    const AccumItem& o = dynamic_cast<const AccumItem&>(other);
    lik += o.lik;
    n1 += o.n1;
    n2 += o.n2;
    mergeHistogram(ins, o.ins);
    mergeHistogram(del, o.del);
    mergeHistogram(repIns, o.repIns);
    mergeHistogram(repDel, o.repDel);
    return *this;
}

// ---------------------------------------------------------------------------
// UMIErrorModel

UMIErrorModel::UMIErrorModel(const ErrorModelParam& p, const char* modelName) : params(p), name(modelName) {}

UMIErrorModel::~UMIErrorModel() = default;

bool UMIErrorModel::addDatumWithReads(const std::vector<Read*>& family) {
    // The datum keeps a pointer to this model's params, so it must not outlive the model. It is
    // prepared before it joins data, so an exception in prepare leaves data unchanged.
    auto d = std::make_unique<DatumWithReads>(&params, family);
    d->prepare();
    data.push_back(std::move(d));
    return true;
}

bool UMIErrorModel::addDatum(const std::vector<Read*>& family) { return addDatumWithReads(family); }

const ErrorModel* UMIErrorModel::getModel(int groupSize, int readflag) const {
    return ErrorModelGroup::getErrorModel(group.modelTable, groupSize, readflag);
}

RepAwareErrorModel* UMIErrorModel::getContextModel(int groupSize, int readflag) const {
    auto ctx = std::make_unique<RepAwareErrorModel>();
    ctx->model = getModel(groupSize, readflag);
    // Repeat groups without a model for this size and read class are left out of rep_em. Once a
    // mask is set, columns in their category range then have no model.
    for (const auto& g : rep_groups)
        if (const ErrorModel* m = ErrorModelGroup::getErrorModel(g.second->modelTable, groupSize, readflag))
            ctx->rep_em[g.first] = m;
    // Columns without a model still need the stride of this model's states.
    ctx->dim = dim();
    ctx->repLo = repLo;
    ctx->repHi = repHi;
    return ctx.release();
}

// Both arguments are ignored, as one tree serves all family sizes and read classes. rep_em stays
// empty, so initContext must be given a null mask. The tree is borrowed and has to outlive the
// context.
RepAwareErrorModel* UMIBaseErrorModelByBigData::getContextModel(int, int) const {
    auto ctx = std::make_unique<RepAwareErrorModel>();
    ctx->model = tree.get();
    ctx->dim = dim();
    ctx->repLo = repLo;
    ctx->repHi = repHi;
    return ctx.release();
}

RepAwareErrorModel* UMIIndelErrorModelByBigData::getContextModel(int, int) const {
    auto ctx = std::make_unique<RepAwareErrorModel>();
    ctx->model = tree.get();
    ctx->dim = dim();
    ctx->repLo = repLo;
    ctx->repHi = repHi;
    return ctx.release();
}

RepAwareErrorModel* UMIErrorModel::makeContext(const ErrorModel* m, const DatumWithReads& d) const {
    auto ctx = std::make_unique<RepAwareErrorModel>();
    const std::vector<uint8_t>* mask = nullptr;
    if (repMode) {
        bool any = false;
        // Looks for any non-zero category, not only those in [repLo, repHi). A datum whose
        // categories all lie outside that range still gets a context, but none of its columns gets
        // a model.
        for (uint8_t c : d.rep_mask) any = any || c;
        if (!any) return nullptr;
        // The entry is made even when m is null, so that rep_em is not empty and agrees with the
        // mask in initContext.
        ctx->rep_em[{repLo, repHi}] = m;
        ctx->repLo = repLo;
        ctx->repHi = repHi;
        mask = &d.rep_mask;
    } else {
        ctx->model = m;
        ctx->repLo = ctx->repHi = 0;
    }
    ctx->dim = dim();
    // Columns are numbered from 0 within the consensus, not by genome position, and rep_mask is
    // indexed the same way.
    ctx->initContext(0, d.cons_len, mask);
    return ctx.release();
}

// ---------------------------------------------------------------------------
// Indel datums

static bool skipDatumDummy() {
    // Evaluated on the first call and kept for the whole process; a later change of the setting
    // has no effect.
    static const bool skip = settingIsSet(Setting::SkipDatumDummy);
    return skip;
}

// Expects at least one read. The operation counts are compared before the memcmp, so the compared
// length fits both arrays.
static bool sameAlignment(const std::vector<Read*>& family) {
    const Read* first = family[0];
    const int64_t pos = unclipped_5prime_pos(first, true);
    for (size_t i = 1; i < family.size(); ++i) {
        const Read* r = family[i];
        if (unclipped_5prime_pos(r, true) != pos || r->ncigar != first->ncigar) return false;
        if (r->ncigar && memcmp(r->cigar, first->cigar, sizeof(uint32_t) * size_t(r->ncigar)) != 0) return false;
    }
    return true;
}

bool UMIIndelErrorModel::addDatum(const std::vector<Read*>& family) {
    // The empty test comes first because sameAlignment reads family[0]. With the setting on, every
    // family takes the full path.
    if (family.empty() || skipDatumDummy() || !sameAlignment(family)) return addDatumWithReads(family);
    auto d = std::make_unique<DatumDummy>();
    const Read* first = family[0];
    d->n_reads = int32_t(family.size());
    d->read_class = familyReadClass(first);
    // For an unmapped first read, or with repeat marking off, rep_mask stays empty and totalLen
    // and nBases stay 0.
    if (!(first->flag & BAM_FUNMAP) && params.max_rep_unit_len > 0) {
        const int n = first->getLength();
        d->rep_mask.assign(size_t(n), 0);
        for (const Read* r : family) d->totalLen += r->getLength();
        mark_repeating_patterns(reinterpret_cast<const char*>(first->getBases()), n, d->rep_mask.data(),
                                params.rep_len_thresh, params.max_rep_unit_len);
        std::vector<uint8_t> scratch;
        for (size_t i = 1; i < family.size(); ++i) {
            // Cleared for each read, and marked no further than the first read's length. A shorter
            // read leaves zeros at its end, which the merge below treats as no repeat.
            scratch.assign(size_t(n), 0);
            const int len = std::min(n, family[i]->getLength());
            mark_repeating_patterns(reinterpret_cast<const char*>(family[i]->getBases()), len, scratch.data(),
                                    params.rep_len_thresh, params.max_rep_unit_len);
            for (int j = 0; j < n; ++j) {
                uint8_t& a = d->rep_mask[size_t(j)];
                const uint8_t b = scratch[size_t(j)];
                // Keeps the smaller category when both reads have one, otherwise whichever is
                // non-zero: 3 and 5 give 3, while 0 and 5 give 5. A plain minimum would lose the
                // repeat in the second case.
                a = (a && b) ? std::min(a, b) : std::max(a, b);
            }
        }
        bool any = false;
        for (uint8_t c : d->rep_mask) any = any || c;
        if (!any) d->rep_mask.clear();
        // The family's bases less one average read. Three reads of 100 bases give 300 * 2 / 3 =
        // 200, and a single read gives 0. Multiplying before dividing keeps the integer rounding
        // to the last step.
        d->nBases = d->totalLen * (d->n_reads - 1) / d->n_reads;
    }
    data.push_back(std::move(d));
    return false;
}

// ---------------------------------------------------------------------------
// Models and accumulation items of each class

ErrorModel* UMIBaseErrorModel::newModel(const double* p, int) const {
    auto m = std::make_unique<SimpleBaseErrorModelWithLookupTable>();
    m->initLookupTable(0, false, p[0]);
    return m.release();
}

UMIErrorModel::AccumItem* UMIBaseErrorModel::newAccumItem(int) const { return new UMIBaseErrorModel::AccumItem(); }

// p must hold four values: the first two go to insertions, the last two to deletions. The count
// argument is not checked.
ErrorModel* UMIIndelErrorModel::newModel(const double* p, int) const {
    auto m = std::make_unique<IndelErrorModel>();
    const double ins[2] = {p[0], p[1]};
    const double del[2] = {p[2], p[3]};
    m->initTransMatrix(ins, del, params.indel_err_cutoff, indel_prior.get());
    return m.release();
}

UMIErrorModel::AccumItem* UMIIndelErrorModel::newAccumItem(int iteration) const {
    auto a = std::make_unique<UMIIndelErrorModel::AccumItem>();
    // A negative iteration marks the pass that collects indel lengths. In other passes the
    // histograms stay null and merge skips them.
    if (iteration < 0) {
        a->ins = std::make_unique<Histogram>();
        a->del = std::make_unique<Histogram>();
        if (repMode) {
            a->repIns = std::make_unique<Histogram>();
            a->repDel = std::make_unique<Histogram>();
        }
    }
    return a.release();
}

ErrorModel* UMIBaseErrorModelByBigData::newModel(const double* p, int n) const {
    auto m = std::make_unique<PCRAsBranchTreeBaseErrorModel>();
    m->err_rate = 1e-10;
    m->setup(0, p, n);
    return m.release();
}

UMIErrorModel::AccumItem* UMIBaseErrorModelByBigData::newAccumItem(int) const {
    return new UMIBaseErrorModel::AccumItem();
}

ErrorModel* UMIIndelErrorModelByBigData::newModel(const double* p, int n) const {
    auto m = std::make_unique<PCRAsBranchTreeIndelErrorModel>();
    m->setup(params.indel_err_cutoff, p, n);
    return m.release();
}

// No histograms whatever the iteration, unlike the parent class.
UMIErrorModel::AccumItem* UMIIndelErrorModelByBigData::newAccumItem(int) const {
    return new UMIIndelErrorModel::AccumItem();
}

void UMIBaseErrorModelByBigData::accumAlleleCounts(const RepAwareErrorModel& ctx, const DatumWithReads& d,
                                                   LocusAlleleCount* counts) const {
    // The datum must already be prepared, since its window, mask and consensus cigar are passed on
    // as they are.
    if (d.reads.empty()) return;
    accumBaseObservations(ctx, params.err_model_train_min_base_qual, d.reads, nullptr, d.clips, d.win_start,
                          d.win_end, d.cons_len, d.mask, d.cigar, nullptr, nullptr, counts, true);
}

void UMIIndelErrorModelByBigData::accumAlleleCounts(const RepAwareErrorModel& ctx, const DatumWithReads& d,
                                                    LocusAlleleCount* counts) const {
    if (d.reads.empty()) return;
    accumIndelObservations(ctx, d.reads, nullptr, d.clips, d.win_start, d.win_end, d.cons_len, d.mask, d.cigar,
                           nullptr, nullptr, counts, nullptr, nullptr, nullptr, nullptr, true);
}

// ---------------------------------------------------------------------------
// Model files

namespace {

// loadErrorModel picks the class by index, so the order matters. Each entry must equal the name
// its constructor sets, because load compares the file's name with it. A name of more than 27
// characters would also need a higher limit in loadErrorModel.
constexpr const char* kModelNames[] = {"UMIBaseErrorModel", "UMIIndelErrorModel", "UMIBaseErrorModelByBigData",
                                       "UMIIndelErrorModelByBigData"};

// Ignores the result of fclose, which suits files opened for reading; writeModelFile closes its
// file by hand to catch write errors.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
typedef std::unique_ptr<FILE, FileCloser> FilePtr;

FilePtr openForRead(const char* path) {
    FilePtr f(fopenInput(path));
    if (!f) throw InvalidArgument(formatError(ERR_FMT("Cannot open file %s: %s\n"), path, strerror(errno)));
    return f;
}

// Being noreturn matters in loadErrorModel, whose last branch relies on it to keep a null model
// from being used.
[[noreturn]] void failedToLoad(const char* path) {
    throw InvalidArgument(formatError(ERR_FMT("Failed to load model file %s\n"), path));
}

// The zero-terminated class name of the header; false when it is not one of
// maxLen - 1 characters at most.
bool readName(FILE* f, int32_t maxLen, std::string& out) {
    int32_t n;
    // n counts the zero byte and comes from the file, so it is bounded before fread fills buf.
    // maxLen must therefore not exceed the 64 bytes of buf.
    if (!readInt32(f, n) || n < 1 || n > maxLen) return false;
    char buf[64];
    if (fread(buf, 1, size_t(n), f) != size_t(n) || buf[n - 1] != '\0') return false;
    out.assign(buf, size_t(n - 1));
    // Rejects a zero byte inside the name: the five bytes a, b, 0, c, 0 give a string of size 4
    // but a strlen of 2.
    return out.size() == strlen(buf);
}

// Checks the header names the loading class.
void readOwnHeader(FILE* f, const std::string& name, const char* path) {
    std::string got;
    if (!readName(f, 64, got) || got != name) failedToLoad(path);
}

bool writeHeader(FILE* f, const std::string& name) {
    // The stored length includes the zero byte, as readName expects: UMIBaseErrorModel has 17
    // characters and is stored with 18.
    const int32_t n = int32_t(name.size() + 1);
    return writeInt32(f, n) && fwrite(name.c_str(), 1, size_t(n), f) == size_t(n);
}

// Writes under a temporary name beside path and renames it over path only
// when every byte went out, so a failed save leaves no partial model file.
template <class Body>
void writeModelFile(const char* path, Body body) {
    std::string tmp;
    try {
        // A name of its own: a file named after path may be anyone's.
        tmp = createScratchFile(directoryOf(path), path, 0);
    } catch (const RuntimeError&) {
        // The folder's own reason (missing, not writable).
        const int err = access(directoryOf(path).c_str(), W_OK) != 0 ? errno : EIO;
        throw InvalidArgument(formatError(ERR_FMT("Cannot open file %s: %s\n"), path, strerror(err)));
    }
    FILE* f = fopenRunFile(tmp.c_str());
    if (!f) {
        // Saved first, because removing the scratch file may change errno.
        const int err = errno;
        removeScratchFile(tmp);
        throw InvalidArgument(formatError(ERR_FMT("Cannot open file %s: %s\n"), path, strerror(err)));
    }
    // The model file gets the mode of any new file, not the scratch's 0600.
    fchmod(fileno(f), newFileMode());
    const bool ok = body(f) && !ferror(f);
    // EIO stands in when the body failed without setting errno. Otherwise err would be 0 and the
    // incomplete file would be renamed into place.
    int err = ok ? 0 : (errno ? errno : EIO);
    // fclose writes out what is still buffered, so a full disk may show up only here. It runs
    // after a failed body too, but then the earlier error is the one kept.
    if (fclose(f) != 0 && ok) err = errno ? errno : EIO;
    // Until this rename succeeds, an existing file at path keeps its old content.
    if (!err && renameRunFile(tmp.c_str(), path) != 0) err = errno;
    if (err) {
        removeScratchFile(tmp);
        throw InvalidArgument(formatError(ERR_FMT("Cannot write file %s: %s\n"), path, strerror(err)));
    }
}

}  // namespace

// The layout is the class name, the two size bounds, then the main group, and load must read them
// in that order. The models in rep_groups are not written.
bool UMIErrorModel::save(const char* path) const {
    writeModelFile(path, [this](FILE* f) {
        return writeHeader(f, name) && writeInt32(f, minGroupSize) && writeInt32(f, maxGroupSize) && group.save(f);
    });
    return true;
}

bool UMIErrorModel::load(const char* path) {
    FilePtr f = openForRead(path);
    readOwnHeader(f.get(), name, path);
    if (!readInt32(f.get(), minGroupSize) || !readInt32(f.get(), maxGroupSize)) failedToLoad(path);
    group.name = name;
    if (!group.load(f.get())) failedToLoad(path);
    return true;
}

bool UMIBaseErrorModelByBigData::save(const char* path) const {
    if (!tree) return false;
    // Only the name and the tree are stored, without the size bounds that the table-based classes
    // write.
    writeModelFile(path, [this](FILE* f) { return writeHeader(f, name) && tree->write(f); });
    return true;
}

bool UMIBaseErrorModelByBigData::load(const char* path) {
    FilePtr f = openForRead(path);
    readOwnHeader(f.get(), name, path);
    // The file is read into a new tree that replaces the old one only on success, so a failed load
    // leaves the current tree in place.
    auto t = std::make_unique<PCRAsBranchTreeBaseErrorModel>();
    t->err_rate = 1e-10;
    if (!t->read(f.get())) failedToLoad(path);
    tree = std::move(t);
    return true;
}

bool UMIIndelErrorModelByBigData::save(const char* path) const {
    if (!tree) return false;
    writeModelFile(path, [this](FILE* f) { return writeHeader(f, name) && tree->write(f); });
    return true;
}

bool UMIIndelErrorModelByBigData::load(const char* path) {
    FilePtr f = openForRead(path);
    readOwnHeader(f.get(), name, path);
    // Swapped in only after a complete read, as in the base-model variant.
    auto t = std::make_unique<PCRAsBranchTreeIndelErrorModel>();
    if (!t->read(f.get())) failedToLoad(path);
    tree = std::move(t);
    return true;
}

// Opens the file twice: once for the name alone, closed at the end of the inner block, and once in
// the load of the chosen class, which checks the name again.
UMIErrorModel* loadErrorModel(const ErrorModelParam& params, const std::string& path) {
    std::string got;
    {
        FilePtr f = openForRead(path.c_str());
        // The longest known name and its zero byte.
        if (!readName(f.get(), 28, got)) failedToLoad(path.c_str());
    }
    std::unique_ptr<UMIErrorModel> m;
    if (got == kModelNames[0])
        m = std::make_unique<UMIBaseErrorModel>(params);
    else if (got == kModelNames[1])
        m = std::make_unique<UMIIndelErrorModel>(params);
    else if (got == kModelNames[2])
        m = std::make_unique<UMIBaseErrorModelByBigData>(params);
    else if (got == kModelNames[3])
        m = std::make_unique<UMIIndelErrorModelByBigData>(params);
    else
        failedToLoad(path.c_str());
    // m still owns the model here, so it is deleted if load throws.
    m->load(path.c_str());
    return m.release();
}

}  // namespace UMI_MODEL
