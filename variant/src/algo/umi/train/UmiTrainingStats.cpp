// Training statistics of the error models over the reads of a region.

#include "algo/umi/train/UmiTrainingStats.h"

#include <cmath>

#include "algo/umi/cluster/BarcodeECCModel.h"
#include "algo/umi/model/UMIParam.h"
#include "algo/umi/model/UmiReadUtil.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"

namespace UMI_MODEL {

// With a lock, counting runs unlocked on private objects and the lock is held just for the copy
// and the final sum, so several tasks can share depth and qd. Without one the shared objects are
// written directly, which suits a single task.
void accumDepthCounts(const std::vector<Read*>& reads, int first, int last, LocusDepthCount& depth,
                      QualHistogram& qd, std::mutex* lock) {
    std::unique_ptr<LocusDepthCount> own;
    QualHistogram ownQd{};
    LocusDepthCount* d = &depth;
    QualHistogram* q = &qd;
    if (lock) {
        {
            // Other tasks add into depth under the lock.
            std::lock_guard<std::mutex> g(*lock);
            // The private counter starts as a copy so that it covers the same intervals as depth.
            // The reset below must follow, since counts taken along by the copy would otherwise be
            // added to depth a second time.
            own.reset(new LocusDepthCount(depth));
        }
        own->reset();
        d = own.get();
        q = &ownQd;
    }
    for (int i = first; i < last; ++i) {
        const Read* r = reads[(size_t)i];
        d->visit(r);
        const uint8_t* quals = r->getQuals();
        // A read without qualities still counts for depth; it just adds nothing to the histogram.
        if (quals)
            for (int k = 0; k < r->len; ++k) ++(*q)[quals[k]];
    }
    if (lock) {
        std::lock_guard<std::mutex> g(*lock);
        depth += *own;
        for (size_t k = 0; k < qd.size(); ++k) qd[k] += ownQd[k];
    }
}

void addDuplexCounts(DuplexCount& dst, const DuplexCount& src) {
    dst.nDuplex += src.nDuplex;
    dst.nDiff += src.nDiff;
    dst.nIndelAgree += src.nIndelAgree;
    dst.nAgreeIns += src.nAgreeIns;
    dst.nAgreeDel += src.nAgreeDel;
    for (int i = 0; i < 16; ++i) dst.famHist[i] += src.famHist[i];
}

namespace {

// Readings of one family (or strand half) into the allele counts.
void countFamily(const UMIErrorModel& model, UMIErrorModel::DatumWithReads& d, LocusAlleleCount& counts) {
    // An empty family ends here, before prepare; a null context further down also leaves counts
    // untouched.
    if (d.reads.empty()) return;
    d.prepare();
    std::unique_ptr<RepAwareErrorModel> ctx(model.makeContext(nullptr, d));
    if (ctx) model.accumAlleleCounts(*ctx, d, &counts);
}

void clearStrandStore(DuplexCount& dc) {
    dc.vbqBase.clear();
    dc.vbqIndel.clear();
}

}  // namespace

// Each datum is moved out of data without the lock, so tasks that run together need ranges that do
// not overlap, and an entry is null after its turn. Entries that are null already are skipped.
void accumAlleleCounts(const UMIParam& param, const UMIErrorModel* baseModel, const UMIErrorModel* indelModel,
                       const BarcodeECCModelBase* eccModel, TrainingData& data, int first, int last,
                       LocusAlleleCount& counts, std::mutex* lock) {
    std::unique_ptr<LocusAlleleCount> own;
    LocusAlleleCount* lac = &counts;
    if (lock) {
        {
            std::lock_guard<std::mutex> g(*lock);
            own.reset(new LocusAlleleCount(counts));
        }
        own->reset();
        lac = own.get();
    }
    const bool suffixed = eccModel && eccModel->suffixed();
    const int mode = param.model.err_model_mode;
    std::vector<Read*> halves[2];
    for (int i = first; i < last; ++i) {
        std::unique_ptr<UMIErrorModel::DatumWithReads> d = std::move(data[(size_t)i]);
        if (!d) continue;
        bool duplex = false;
        std::unique_ptr<UMIErrorModel::DatumWithReads> half[2];
        if (suffixed) {
            halves[0].clear();
            halves[1].clear();
            for (Read* r : d->reads) {
                const BAMRead* b = dynamic_cast<const BAMRead*>(r);
                // A read that is no BAMRead, or whose last tag digit is neither 0 nor 1, lands in
                // neither half and is not counted.
                const int digit = b ? get_tag_last_digit(b, param.umi_tag.c_str()) : -1;
                if (digit == 0 || digit == 1) halves[digit].push_back(r);
            }
            duplex = !halves[0].empty() && !halves[1].empty();
            if (duplex) {
                for (int h = 0; h < 2; ++h) half[h].reset(new UMIErrorModel::DatumWithReads(d->params, halves[h]));
            } else {
                // With reads of one strand the datum is rebuilt from that half. With none,
                // halves[1] is empty too and countFamily returns at once.
                d.reset(new UMIErrorModel::DatumWithReads(d->params, halves[0].empty() ? halves[1] : halves[0]));
            }
        }
        for (int bit = 0; bit < 2; ++bit) {
            const UMIErrorModel* model = bit == 0 ? baseModel : indelModel;
            // The bit must be set and the model given: a mode of 3 runs both models over the
            // family, a mode of 2 just indelModel, and a null model skips its pass.
            if (!(mode & (1 << bit)) || !model) continue;
            if (!duplex) {
                countFamily(*model, *d, *lac);
                continue;
            }
            // A half whose walk hands nothing over must not leave its strand
            // behind for the next family.
            clearStrandStore(lac->duplex);
            // Comparison is on for exactly the two halves of this family, counted one after the
            // other into the same lac, and off again before a family with one strand is counted.
            lac->duplex.enabled = 1;
            countFamily(*model, *half[0], *lac);
            countFamily(*model, *half[1], *lac);
            lac->duplex.enabled = 0;
            clearStrandStore(lac->duplex);
        }
    }
    if (lock) {
        std::lock_guard<std::mutex> g(*lock);
        counts += *own;
        addDuplexCounts(counts.duplex, own->duplex);
    }
}

// Runs are measured before they are cut. For an interval starting at 1000 with offsets 10 to 29
// covered, the run is [1010, 1030) and passes a minRun of 10; a keepEnd of 1015 then leaves [1010,
// 1015), although that is shorter than minRun.
std::vector<TidInterval> coveredRuns(const LocusDepthCount& depth, int minDepth, int minRun, int64_t keepStart,
                                     int64_t keepEnd) {
    std::vector<TidInterval> out;
    for (const auto& kv : depth.stats) {
        const TidInterval& iv = kv.first;
        const std::vector<DepthCount>& v = kv.second;
        size_t k = 0;
        while (k < v.size()) {
            auto covered = [&](size_t j) {
                const DepthCount& d = v[j];
                int64_t s = 0;
                for (int b = 0; b < d.nBase && b < 4; ++b) s += d.base[b];
                return s >= minDepth;
            };
            if (!covered(k)) {
                ++k;
                continue;
            }
            size_t e = k;
            while (e < v.size() && covered(e)) ++e;
            if (int64_t(e - k) >= minRun) {
                const int64_t s = std::max<int64_t>(iv.start + int64_t(k), keepStart);
                const int64_t t = std::min<int64_t>(iv.start + int64_t(e), keepEnd);
                if (s < t) out.push_back(TidInterval{iv.tid, int32_t(s), int32_t(t)});
            }
            k = e;
        }
    }
    return out;
}

// For 100 bases rest starts at 90. With 85 bases at quality 37, 10 at 20 and 5 at 2, it falls to 5
// and then to -5, so 20 is returned. With a single base 0.9 rounds to 1, rest ends at 0 and the
// lowest quality seen is the answer.
int baseQualCutoff(const QualHistogram& qd) {
    int64_t total = 0;
    for (int64_t c : qd) total += c;
    if (total == 0) return -1;
    int64_t rest = int64_t(std::nearbyint(0.9 * double(total)));
    int lowest = -1;
    for (int q = 255; q >= 0; --q) {
        if (!qd[(size_t)q]) continue;
        lowest = q;
        rest -= qd[(size_t)q];
        if (rest < 0) return q;
    }
    return lowest;
}

void dumpAlleleCounts(const LocusAlleleCount& counts, FILE* out, const ReadFileHeader* header) {
    for (const auto& kv : counts.stats) {
        const TidInterval& iv = kv.first;
        const char* name = nullptr;
        if (header && iv.tid >= 0 && (size_t)iv.tid < header->contigs.size()) name = header->contigs[(size_t)iv.tid].name;
        for (size_t k = 0; k < kv.second.size(); ++k) {
            const AlleleCount& a = kv.second[k];
            // Positions print 1-based, while the interval start and k count from 0.
            const unsigned pos = unsigned(iv.start) + unsigned(k) + 1;
            if (name)
                fprintf(out, "%s:%u\t", name, pos);
            else
                fprintf(out, "%d:%u\t", iv.tid, pos);
            const BaseAlleleCount& b = a.base;
            if (b.nObs == 0) {
                fputs("-", out);
            } else {
                // The factor 0.5 means that qObs counts in half Phred units: 10 observations with
                // a qObs of 600 give a mean of 30 and an error of 0.001.
                fprintf(out, " depth %d seq_error %f", b.nObs,
                        std::pow(10.0, -(double(b.qObs) * 0.5 / double(b.nObs)) / 10.0));
                for (int size = 2; size <= 8; ++size) {
                    const int n = b.nFamily[size - 1];
                    fprintf(out, " N%d %d", size, n);
                    for (int l = 0; l <= size; ++l) {
                        // Each size uses size + 1 cells from histOffset(size), one per split l; a
                        // cell past the end of hist reads as zero.
                        const size_t cell = size_t(histOffset(size) + l);
                        const HistCell c = cell < b.hist.size() ? b.hist[cell] : HistCell();
                        if (n == 0)
                            fprintf(out, " A%dB%d - -", size - l, l);
                        else if (c.n == 0)  // no family of this split: no rate
                            fprintf(out, " A%dB%d %f -", size - l, l, 0.0);
                        else
                            fprintf(out, " A%dB%d %f %f", size - l, l, double(c.n) / n,
                                    std::pow(10.0, -(double(c.q) / c.n / size * 0.5) / 10.0));
                    }
                }
            }
            // The indel part goes on the same line, so a position without observations prints as
            // its site and two dashes.
            const IndelAlleleCount& d = a.indel;
            if (d.nObs == 0) {
                fputs("-", out);
            } else {
                fprintf(out, " depth %d ", d.nObs);
                for (int size = 2; size <= 8; ++size) {
                    const int n = d.nFamily[size - 1];
                    fprintf(out, " N%d %d", size, n);
                    for (int l = 0; l <= size; ++l) {
                        const size_t cell = size_t(histOffset(size) + l);
                        if (n == 0)
                            fprintf(out, " A%dB%d - -", size - l, l);
                        else
                            fprintf(out, " A%dB%d %f", size - l, l,
                                    double(cell < d.hist.size() ? d.hist[cell] : 0) / n);
                    }
                }
            }
            fputs("\n", out);
        }
    }
}

}  // namespace UMI_MODEL
