// Mirrowen's per-target evidence: the two annotators that measure a target's
// reads, and the engine that walks the windows of a shard, annotates every
// target that starts in the window, writes it to the shard's depth VCF and
// keeps its feature values.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/cnv/mirrowen/Mirrowen.h"
#include "base/DataNumber.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "base/ThreadCoop.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

namespace {

// Each row holds a key, its value count, type and description; the all-null row ends the table.
// The 1 in front marks the keys that annotate writes through setInfo.
const AnnotationKeyDef kCoverageKeys[] = {
    {1, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {1, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {1, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// The keys with 2 in front that annotate fills are per-sample values written through setFormat.
// OB, OB0, ISIZE and SC are the ones measured here.
const AnnotationKeyDef kEvidenceKeys[] = {
    {2, "OB", "4", "Integer",
     "\"Per-sample read counts for F1R1, F2R1, F1R2, F2R2 for all reads regarless of mapping quality\""},
    {2, "OB0", "4", "Integer",
     "\"Per-sample read counts for F1R1, F2R1, F1R2, F2R2 for reads with non-zero mapping quality\""},
    {2, "ISIZE", "1", "Integer", "\"Number of reads with insert size larger than 1000\""},
    {2, "SC", "1", "Integer", "\"Number of reads with soft clips\""},
    {2, "DPS", "4", "Float", "\"Normalized read depth statistics\""},
    {2, "DP0S", "4", "Float", "\"Normalized read depth statistics for reads with non-zero mapping quality\""},
    {2, "ISIZES", "2", "Float", "\"Insert size statistics\""},
    {2, "SCS", "2", "Float", "\"Soft clips statistics\""},
    {2, "OBS", "4", "Integer", "\"Orientation bias statistics for all reads regarless of mapping quality\""},
    {2, "OB0S", "4", "Integer", "\"Orientation bias statistics for reads with non-zero mapping quality\""},
    {2, "MQS", "1", "Float", "\"Mapping quality statistics\""},
    {2, "GCS", "1", "Float", "\"GC statistics\""},
    {1, "CNT", "1", "Integer", "\"Probe count\""},
    {1, "SVLEN", "1", "Integer", "\"SV Length\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Depth and mapping quality of a target's reads.
class CNVCoverageAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    // Counts over the whole pileup without regard to sample, so a read without a read group still
    // adds to DP. An absent or empty pileup gives DP 0, MQ 0.00 and MQ0 0.
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override {
        int dp = 0, mq0 = 0;
        // The sum is 64-bit because squares add up fast: at mapq 60 each read adds 3600, and an
        // int would overflow after about 596,000 reads.
        long long sumSq = 0, m = 0;
        if (ctx.pileup) {
            for (const Read* r : *ctx.pileup) {
                ++dp;
                if (r->mapq == 0) ++mq0;
                // In SAM, mapq 255 means that the quality is unavailable, so such a read counts in
                // DP but not in the RMS. Reads with mapq 60, 0 and 255 give DP 3, MQ0 1 and MQ
                // sqrt(3600 / 2) = 42.43.
                if (r->mapq != 255) {
                    sumSq += (long long)r->mapq * r->mapq;
                    ++m;
                }
            }
        }
        const double mq = m ? std::sqrt(double(sumSq) / double(m)) : 0.0;
        // One annotator serves all the selected keys of its table, so each key is checked before
        // it is written.
        if (hasInfoKey("DP")) setInfo(vc, "DP", "%d", dp);
        if (hasInfoKey("MQ")) setInfo(vc, "MQ", "%.2f", mq);
        if (hasInfoKey("MQ0")) setInfo(vc, "MQ0", "%d", mq0);
    }
};

// Orientation, large inserts and soft clips of a target's reads per sample;
// the statistics keys only define the segment records' FORMAT fields.
class CNVAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    // Tallies reads into one Counts per sample, then writes every sample, including those with no
    // reads. Without a sample list nothing is written.
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override {
        if (!ctx.sampleNames) return;
        const size_t n = ctx.sampleNames->size();
        struct Counts {
            int ob[4] = {0, 0, 0, 0};
            int ob0[4] = {0, 0, 0, 0};
            int isize = 0;
            int sc = 0;
        };
        std::vector<Counts> counts(n);
        if (ctx.pileup) {
            for (const Read* r : *ctx.pileup) {
                // A read finds its sample in two steps: its read group gives a sample index, and
                // readGroupSample turns that into a position in sampleNames. A read that fails
                // either step is left out here although CNVCoverageAnnotator still counts it, so
                // the OB values can add up to less than DP.
                const int idx = r->rg ? r->rg->sampleIndex : -1;
                if (idx < 0 || !ctx.readGroupSample || size_t(idx) >= ctx.readGroupSample->size()) continue;
                const int s = (*ctx.readGroupSample)[size_t(idx)];
                if (s < 0 || size_t(s) >= n) continue;
                Counts& c = counts[size_t(s)];
                // Flag 0x40 is first in pair and 0x10 is reverse strand, so the slots are first
                // forward, first reverse, other forward, other reverse. Flag 0x53 gives 0 + 1 = 1
                // and flag 0x83 gives 2 + 0 = 2. An unpaired read lacks 0x40 and lands in slot 2
                // or 3.
                const int o = 2 * ((r->flag & 0x40) ? 0 : 1) + ((r->flag & 0x10) ? 1 : 0);
                ++c.ob[o];
                // OB is already counted at this point; OB0, the insert size and the soft clips
                // below take only reads with a non-zero mapping quality.
                if (r->mapq == 0) continue;
                ++c.ob0[o];
                if (r->isize > 1000) ++c.isize;
                else if (r->isize < -1000) --c.isize;
                int lead = 0, trail = 0;
                r->getSoftClips(lead, trail);
                if (lead + trail != 0) ++c.sc;
            }
        }
        for (size_t s = 0; s < n; ++s) {
            const char* sample = (*ctx.sampleNames)[s].c_str();
            const Counts& c = counts[s];
            // The four calls per key add the values in slot order, and appendValues later reads
            // them back in that order.
            for (int o = 0; o < 4; ++o) {
                setFormat(vc, sample, "OB", "%d", c.ob[o]);
                setFormat(vc, sample, "OB0", "%d", c.ob0[o]);
            }
            setFormat(vc, sample, "ISIZE", "%d", c.isize);
            setFormat(vc, sample, "SC", "%d", c.sc);
        }
    }
};

// The builders tie each key table to its annotator class for this algo. Keys that share a builder
// share one annotator, so choosing both DP and MQ still walks the pileup once.
AlgoSpecificAnnotatorBuilder<CNVCoverageAnnotator, Mirrowen> coverageBuilder(kCoverageKeys);
AlgoSpecificAnnotatorBuilder<CNVAnnotator, Mirrowen> evidenceBuilder(kEvidenceKeys);

// The order of these two lists is the order of the values in a target's feature vector.
// appendRecord looks positions up through featureIndex_, so a change here must agree with
// cnv::featureNames().
const char* const kInfoFeatureKeys[] = {"DP", "GC", "MQ", "MQ0"};
const char* const kFormatFeatureKeys[] = {"ISIZE", "SC", "OB", "OB0"};

// Every value of key; one 0.0 when there is none. The values are the
// annotators' own printed numbers, so one that does not read back is a fault.
void appendValues(const VariantContext::ValueMap* values, const char* key, std::vector<double>& out) {
    // With a null map the iterator is only default-constructed; the test below checks values
    // first, so it is never compared or dereferenced.
    const auto it = values ? values->find(key) : VariantContext::ValueMap::const_iterator();
    if (!values || it == values->end() || it->second.empty()) {
        out.push_back(0.0);
        return;
    }
    for (const std::string& v : it->second) {
        double x = 0;
        // NaN and infinity are refused as well as malformed text, so only finite numbers enter the
        // feature vector.
        if (readFiniteDouble(v.c_str(), &x) != NumberText::Ok)
            throw RuntimeError(std::string("Mirrowen: annotation ") + key + " value \"" + v + "\" is not a number");
        out.push_back(x);
    }
}

}  // namespace

Mirrowen::Engine::Engine(const AlgoContext& ctx, Mirrowen& algo)
    : Algo::Engine(ctx, algo), mirrowen_(algo), featureIndex_(algo.segmentation.featureIndex) {
    record_.clear();
    // The algo's depth writer must be open before the engine is made: the engine clones it here,
    // and without a clone it writes no depth VCF for its whole life, though it still collects
    // target records.
    if (algo.depthWriter) {
        writer_ = algo.depthWriter->clone();
        if (ctx.pool && ctx.pool->workerCount() > 1) writer_->setAsync(ctx.pool);
    }
}

Mirrowen::Engine::~Engine() {}

void Mirrowen::Engine::init() {
    Algo::Engine::init();
    if (writer_) {
        tempPath_ = shardPartFile(mirrowen_.outputRdVcf);
        writer_->open(tempPath_);
        writer_->startContig(context.shard.contig);
    }
    // Both are reset so that the first exec scans the contig's target list from its beginning.
    targetCursor_ = 0;
    contig_.clear();
}

void Mirrowen::Engine::exec(Locus a, Locus b) {
    // A target is evaluated once, in the window of its start, over its whole
    // extent: reads and reference are fetched up to the end of the last
    // target starting here, so no step or shard end cuts a target.
    windowBegin = b;
    static ProfileCounter* fetchRef = getProfileCounter("fetch_ref");
    static ProfileCounter* fetchReads = getProfileCounter("fetch_reads");
    static ProfileCounter* findInterval = getProfileCounter("find_interval");
    const char* contig = context.shard.contig;
    if (!contig || b <= a) return;
    int n = 0;
    {
        ProfileTimer t(fetchRef);
        refBuffer_.resize(size_t(b - a));
        // The fetch can return fewer bases than asked for at the contig's end; e is therefore the
        // real end of the window, and e == b means that it was filled completely.
        n = context.reference->fetch(contig, a, b, refBuffer_.data());
    }
    if (n < 1) return;
    const Locus e = a + Locus(n);
    // The targets that start in the window: first..last, none when first is
    // past the list.
    static const std::vector<IntervalList::Target> kNone;
    auto listIt = mirrowen_.targets.find(contig);
    const std::vector<IntervalList::Target>& targets = listIt == mirrowen_.targets.end() ? kNone : listIt->second;
    if (contig_ != contig) {
        targetCursor_ = 0;
        contig_ = contig;
    }
    size_t first = targets.size(), last = 0;
    Locus reach = e;
    // The scan resumes at the cursor and stops at the first target starting at or after e. This
    // needs targets sorted by start and windows that come in ascending order within a contig.
    for (size_t i = targetCursor_; i < targets.size(); ++i) {
        const IntervalList::Target& t = targets[i];
        if (t.start >= e) break;
        // A target that began in an earlier window fails a <= t.start, which keeps it from being
        // evaluated twice.
        if (a <= t.start && a < t.end) {
            if (first == targets.size()) first = i;
            last = i;
            reach = std::max<Locus>(reach, t.end);
        }
    }
    // The reference past the window, up to the contig's end at most.
    Locus refEnd = e;
    // A short first fetch means the contig has ended, so there is nothing more to get. Otherwise
    // the extra bases go right behind the first n: for window 1000-2000 and a target 1900-2300,
    // reach is 2300, the buffer grows to 1300 and refEnd becomes 2300.
    if (reach > e && e == b) {
        ProfileTimer t(fetchRef);
        refBuffer_.resize(size_t(reach - a));
        const int more = context.reference->fetch(contig, e, reach, refBuffer_.data() + n);
        if (more > 0) refEnd = e + Locus(more);
    }
    reads_.clear();
    {
        ProfileTimer t(fetchReads);
        // The walker filled the cache up to the window end; the targets
        // that run past it need the reads up to their ends. Fetching in
        // every window also drops the reads behind it.
        ReadCache& cache = *context.reads;
        if (refEnd > cache.filledEnd()) cache.advance(cache.windowStart(), refEnd);
        cache.fetch(a, refEnd, int(mirrowen_.readFlagMask), reads_);
    }
    // This return must stay behind the read fetch, which is needed in windows without targets too.
    if (first == targets.size()) {
        reads_.clear();
        return;
    }
    targetCursor_ = last;
    const size_t selected = last - first + 1;
    // The vector only grows. Its lists are emptied at the end of every window, so a reused slot
    // holds no reads of an earlier one.
    if (targetReads_.size() < selected) targetReads_.resize(selected);
    {
        ProfileTimer t(findInterval);
        // s is the first target that can still overlap a read. It moves past targets ending at or
        // before the read's start, which is right only while reads come sorted by start. With
        // targets 100-200 and 150-400, a read at 180-280 goes into both lists, while one at
        // 220-320 moves s on and goes into the second only.
        size_t s = first;
        for (Read* r : reads_) {
            const Locus rs = r->getAlignmentStart(), re = r->getAlignmentEnd();
            // A read without bases or without any extent on the reference cannot cover a target.
            if (r->getLength() == 0 || rs == re) continue;
            bool found = false;
            for (size_t j = s; j <= last; ++j) {
                const IntervalList::Target& t = targets[j];
                if (rs < t.end && t.start < re) {
                    std::list<Read*>& list = targetReads_[j - first];
                    // List nodes are recycled from window to window.
                    if (spareNodes_.empty()) {
                        list.push_back(r);
                    } else {
                        list.splice(list.end(), spareNodes_, spareNodes_.begin());
                        list.back() = r;
                    }
                    found = true;
                } else if (!found && t.end <= rs) {
                    ++s;
                }
            }
            // Once a read starts beyond the last selected target, the next window can skip that
            // target as well.
            if (targetCursor_ == last && targets[last].end < rs && last + 1 < targets.size()) targetCursor_ = last + 1;
        }
    }
    for (size_t j = first; j <= last; ++j) {
        const IntervalList::Target& t = targets[j];
        // A target that runs past the contig's end is measured only up to the last base fetched.
        const Locus end = std::min<Locus>(t.end, refEnd);
        const char* bases = refBuffer_.data() + (t.start - a);
        // A target wholly in a reference gap has nothing to measure.
        if (std::all_of(bases, bases + (end - t.start), [](char c) { return c == 'N'; })) continue;
        // annotateTarget fills record_ and appendRecord reads the features back from it, so the
        // clear must come last; it also keeps values from leaking into the next target.
        annotateTarget(contig, targetReads_[j - first], t.start, end, bases);
        appendRecord(contig, t, refBuffer_[t.start - a]);
        record_.clear();
    }
    // Splicing hands the nodes over without freeing them. The old read pointers stay in the spare
    // nodes until list.back() = r overwrites them on reuse.
    for (size_t j = 0; j < selected; ++j) spareNodes_.splice(spareNodes_.end(), targetReads_[j]);
    reads_.clear();
}

// Builds the site in record_ from the target's reads and bases, runs the depth annotators over it
// and passes it to writeRecord. The context points at locals and members, so it is valid only
// during this call.
void Mirrowen::Engine::annotateTarget(const char* contig, const std::list<Read*>& reads, uint32_t start,
                                      uint32_t end, const char* bases) {
    targetBases_.assign(bases, bases + (end - start));
    const Allele ref(bases, 1);
    static const std::vector<Allele> kNoAlts;
    AnnotationContext ctx;
    ctx.contig = contig;
    ctx.position = int(start);
    ctx.ref = &ref;
    ctx.alts = &kNoAlts;
    ctx.qual = NAN;
    ctx.pileup = &reads;
    ctx.refStart = start;
    ctx.refEnd = end;
    ctx.refBases = &targetBases_;
    ctx.sampleNames = &mirrowen_.sampleNames;
    ctx.sampleReadGroupIndex = &mirrowen_.sampleReadGroupIndex;
    ctx.readGroupSample = &mirrowen_.readGroupSample;
    ctx.header = &mirrowen_.depthHeader;
    {
        static ProfileCounter* counter = getProfileCounter("annotate");
        ProfileTimer timer(counter);
        ctx.initSite(record_);
        for (const auto& an : mirrowen_.depthGroup.annotators) an->annotate(record_, ctx);
        record_.addInfo("END", int(end));
    }
    // Indexed over its whole evidence window, so that region queries find
    // the record wherever they meet it.
    record_.end = int32_t(end);
    writeRecord(record_);
}

// Must follow annotateTarget for the same target, since the features come from record_. The record
// keeps the target's own end, whereas END in the VCF is the end clipped to the contig.
void Mirrowen::Engine::appendRecord(const char* contig, const IntervalList::Target& t, char ref) {
    records_.emplace_back();
    cnv::TargetRecord& rec = records_.back();
    rec.contig = contig;
    rec.start = t.start;
    rec.end = t.end;
    rec.ref = ref;
    std::vector<double>& f = rec.features;
    f.reserve(cnv::featureNames().size());
    for (const char* k : kInfoFeatureKeys) appendValues(&record_.info, k, f);
    const VariantContext::ValueMap* sample = nullptr;
    // Only the first sample's FORMAT values become features; the depth VCF still carries those of
    // every sample.
    if (!mirrowen_.sampleNames.empty()) {
        auto it = record_.format.find(mirrowen_.sampleNames[0]);
        if (it != record_.format.end()) sample = &it->second;
    }
    for (const char* k : kFormatFeatureKeys) appendValues(sample, k, f);
    const double dp = f[size_t(featureIndex_.at("DP"))];
    const double dp0 = f[size_t(featureIndex_.at("DP0"))];
    // The last feature is derived from two earlier ones: DP 40 and DP0 10 give 1 - 10 / 40 = 0.75.
    // A target with no depth gets 1.0, which avoids dividing by zero.
    f.push_back(dp != 0 ? 1 - dp0 / dp : 1.0);
}

void Mirrowen::Engine::writeRecord(VariantContext& record) {
    // Without a depth VCF the record is simply not written; appendRecord still takes its features
    // afterwards.
    if (!writer_) return;
    IOHandle* out = writer_->output();
    record.write(out, mirrowen_.sampleNames);
    // The stream is checked after every record, so a full disk stops the run at once instead of
    // leaving a truncated part file.
    if (out->error()) {
        perror(tempPath_.c_str());
        throw RuntimeError(mirrowen_.getName() + ": failed to write to temp file");
    }
    if (writer_->currentContig()) writer_->cache().add(uint32_t(record.pos), uint32_t(record.end));
}

Algo::Result* Mirrowen::Engine::done() {
    auto r = std::make_unique<Result>();
    // Swapping moves the shard's records out without copying and leaves records_ empty.
    r->records.swap(records_);
    if (writer_) {
        r->tempPath = tempPath_;
        // The contig is ended while the writer is still open, and the result is passed along
        // because it is also a VCFWriter::Result.
        writer_->endContig(r.get());
        writer_->close();
    }
    // Ownership passes to the caller only here; if ending or closing the file throws, the
    // unique_ptr frees the result.
    return r.release();
}
