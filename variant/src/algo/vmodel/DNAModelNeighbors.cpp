// Features that depend on the other records of a batch: differences to the
// previous and next record, and counts and means of four windows around each
// record. A record and the mirror copies right behind it form a group that
// shares all of them; mirror copies are nobody's neighbour and count in no
// window.
#include <cmath>
#include <cstdint>
#include <vector>

#include "algo/vmodel/DNAModelData.h"

namespace {

constexpr int64_t kMissing = DNAModelData::kMissing;
constexpr int64_t kNeighborLimit = 1000;
constexpr int kWindowCount = 4;
constexpr int64_t kWindows[kWindowCount] = {20, 100, 200, 1000};

// Toward zero. NaN, infinities and values beyond 64 bits have no integer
// value and count as 0.
int64_t truncated(double v) {
    if (!(std::fabs(v) < 9223372036854775808.0)) return 0;
    return int64_t(v);
}

// The window values of one record, fixed point (x 10^6) except GQ.
struct Slot {
    int64_t value[DNAModelData::kWinValues];
    int64_t pos;
    bool mirror;
};

std::vector<Slot>& slotScratch() {
    static thread_local std::vector<Slot> slots;
    return slots;
}

void neighborPass(std::vector<DNAModelData::Record>& batch) {
    const size_t n = batch.size();
    size_t prev = n;  // representative of the preceding group
    for (size_t g = 0; g < n;) {
        size_t end = g + 1;
        while (end < n && batch[end].isMirror()) ++end;
        const DNAModelData::Record& rep = batch[g];
        const int64_t p = rep.pos;
        const double q = rep.QUAL, m = rep.MQ;

        int64_t dPrev = kMissing, dNext = kMissing;
        double mqPrev = kMissing, qualPrev = kMissing, mqNext = kMissing, qualNext = kMissing;
        if (prev < n && p - batch[prev].pos <= kNeighborLimit) dPrev = p - batch[prev].pos;
        if (end < n && batch[end].pos - p <= kNeighborLimit) dNext = batch[end].pos - p;
        if (dPrev != kMissing) {
            const int64_t pm = truncated(batch[prev].MQ), pq = truncated(batch[prev].QUAL);
            if (pm != kMissing) mqPrev = m - double(pm);
            if (pq != kMissing) qualPrev = q - double(pq);
        }
        if (dNext != kMissing) {
            const int64_t nm = truncated(batch[end].MQ), nq = truncated(batch[end].QUAL);
            if (nm != kMissing) mqNext = m - double(nm);
            if (nq != kMissing) qualNext = q - double(nq);
        }
        for (size_t k = g; k < end; ++k) {
            DNAModelData::Record& r = batch[k];
            r.mq_prev_diff_r = mqPrev / m;
            r.mq_after_diff_r = mqNext / m;
            r.pos_dist_mean = double(dPrev + dNext) * 0.5;
            r.mq_diff_mean = (mqPrev + mqNext) * 0.5;
            r.qual_prev_diff_r = qualPrev / q;
            r.qual_after_diff_r = qualNext / q;
        }
        prev = g;
        g = end;
    }
}

void setCount(DNAModelData::Record& r, int window, int count) {
    int* const counts[kWindowCount] = {&r.NB_20, &r.NB_100, &r.NB_200, &r.NB_1000};
    *counts[window] = count;
}

// One window size: two cursors, sums updated as records enter and leave.
void windowPass(std::vector<DNAModelData::Record>& batch, const std::vector<Slot>& slots, int window) {
    const size_t n = batch.size();
    const int64_t w = kWindows[window];
    int64_t count = 0;
    int64_t sum[DNAModelData::kWinValues] = {};
    size_t lo = 0, hi = 0;
    for (size_t i = 0; i < n; ++i) {
        DNAModelData::Record& r = batch[i];
        if (i > 0 && slots[i].mirror) {
            // A mirror copy takes its record's values.
            const DNAModelData::Record& from = batch[i - 1];
            setCount(r, window, int(count - 1));
            if (window > 0)
                for (int v = 0; v < DNAModelData::kWinValues; ++v)
                    r.nbMean[v][window - 1] = from.nbMean[v][window - 1];
            continue;
        }
        const int64_t p = slots[i].pos;
        for (; hi < n && slots[hi].pos >= p && slots[hi].pos <= p + w; ++hi) {
            if (slots[hi].mirror) continue;
            ++count;
            for (int v = 0; v < DNAModelData::kWinValues; ++v) sum[v] += slots[hi].value[v];
        }
        for (; lo < hi && (slots[lo].pos < p - w || slots[lo].pos > p); ++lo) {
            if (slots[lo].mirror) continue;
            --count;
            for (int v = 0; v < DNAModelData::kWinValues; ++v) sum[v] -= slots[lo].value[v];
        }
        setCount(r, window, int(count - 1));
        if (window == 0) continue;  // the means of the smallest window are not kept
        const double c = double(count);
        for (int v = 0; v < DNAModelData::kWinValues; ++v)
            r.nbMean[v][window - 1] = v == DNAModelData::kWinGQ ? double(sum[v]) / c : double(sum[v]) / c / 1000 / 1000;
    }
}

}  // namespace

void DNAModelData::markDbPresent(std::vector<Record>& batch, int dbPresent) {
    for (Record& r : batch) r.DB_present = dbPresent;
}

void DNAModelData::addNeighborFeatures(std::vector<Record>& batch) const {
    neighborPass(batch);

    std::vector<Slot>& slots = slotScratch();
    slots.resize(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        const Record& r = batch[i];
        Slot& s = slots[i];
        s.pos = r.pos;
        s.mirror = r.isMirror();
        s.value[kWinQual] = truncated(r.QUAL * 1e6);
        s.value[kWinMQ] = truncated(r.MQ * 1e6);
        s.value[kWinNBQ] = truncated(r.NBQ * 1e6);
        s.value[kWinGQ] = r.GQ;
        s.value[kWinReadPosEndDist] = truncated(r.ReadPosEndDist * 1e6);
        s.value[kWinADdiffDP] = truncated(r.AD_diff_DP * 1e6);
    }
    for (int window = 0; window < kWindowCount; ++window) windowPass(batch, slots, window);
}
