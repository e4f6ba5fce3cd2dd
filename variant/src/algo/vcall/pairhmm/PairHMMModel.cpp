/*
 * Feeds reads to a pair-HMM engine and corrects the likelihoods that come back. A model's
 * setParams changes its fields first; prepareRead then walks the clipped read, passes one set of
 * qualities per position to engine->setTransitions and returns the length, or 0 when there is
 * nothing to align. finishRead later edits the read's row of per-allele values in place. The
 * haplotype model can lower gap qualities through an optional tandem-repeat model, the indel model
 * takes them from the read or from a homopolymer table, and the tumor-normal model forwards each
 * read to one of two haplotype models.
 */
#include "algo/vcall/pairhmm/PairHMMModel.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/ErrorFormat.h"
#include "readdata/bam/ReadFileHeader.h"

// ------------------------------------------------------------------ parameters

namespace {

std::string paramMessage(const char* name, double v, const char* what) {
    char buf[64];
    // A huge double can need over 300 digits under %f; snprintf cuts the text to the buffer.
    snprintf(buf, sizeof(buf), "%f", v);
    return std::string("PairHMM param ") + name + " value " + buf + what;
}

double roundedParam(const std::map<std::string, double>& params, const char* name, double lo, double hi) {
    // The name must be present, because find() is dereferenced without a check; the callers return
    // early when it is absent.
    const double v = params.find(name)->second;
    // The tolerance absorbs rounding noise: 3.0000000001 is accepted as 3, while 3.5 is rejected.
    // An infinity fails as well, since its difference from itself is NaN.
    const double r = std::round(v);
    // NaN fails this test too.
    if (!(std::fabs(r - v) <= 1e-9)) throw std::domain_error(paramMessage(name, v, " is not an integer"));
    // The bounds are tested on the rounded value, so the narrowing casts in the callers are exact.
    if (r < lo || r > hi) throw std::out_of_range(paramMessage(name, r, " is out of range"));
    return r;
}

// Runs one parameter reader; a rejected value is printed and leaves the
// field unchanged.
template <typename F>
void applyParam(bool& ok, F&& f) {
    // Readers throw before their assignment takes place, which is why the old value survives. ok
    // is only ever lowered, so one bad parameter does not stop the later ones from being read.
    try {
        f();
    } catch (const std::exception& e) {
        REPORT_ERROR("%s\n", e.what());
        ok = false;
    }
}

// Qualities that index the 128-entry probability tables; caps and
// thresholds keep the byte range (255 means no cap).
uint8_t getQualParam(const std::map<std::string, double>& params, const char* name, uint8_t current) {
    if (params.find(name) == params.end()) return current;
    return uint8_t(roundedParam(params, name, 0, 127));
}

}  // namespace

uint8_t getUInt8Param(const std::map<std::string, double>& params, const char* name, uint8_t current) {
    if (params.find(name) == params.end()) return current;
    return uint8_t(roundedParam(params, name, 0, 255));
}

int32_t getIntParam(const std::map<std::string, double>& params, const char* name, int32_t current) {
    if (params.find(name) == params.end()) return current;
    return int32_t(roundedParam(params, name, -2147483648.0, 2147483647.0));
}

double getDoubleParam(const std::map<std::string, double>& params, const char* name, double current) {
    auto it = params.find(name);
    if (it == params.end()) return current;
    // No range applies to doubles, but NaN and infinities are refused because they would spread
    // through the threshold arithmetic.
    if (!std::isfinite(it->second)) throw std::out_of_range(paramMessage(name, it->second, " is out of range"));
    return it->second;
}

// ---------------------------------------------------------- indel-quality model

void OriginalIndelQualModel::init(double pcrErrorRate) {
    assert(pcrErrorRate > 0 && "pcrErrorRate > 0");
    const double pi = 3.141592653589793;
    for (int i = 0; i <= 20; ++i) {
        // The quality starts at 40 for a count of 0 and drops exponentially. With a rate of 1,
        // count 10 gives 40 - 24.1 + 1, rounded to 17, and count 20 falls far below zero and
        // becomes 10. The maximum must come before the cast, as a negative double does not fit
        // uint8_t.
        const double v = std::round((40.0 - std::exp(i / (pcrErrorRate * pi))) + 1.0);
        table[i] = uint8_t(std::max(10.0, v));
    }
}

void OriginalIndelQualModel::capQuals(const char*, int, int repeatCount, uint8_t* insQual,
                                      uint8_t* delQual) const {
    // Counts above 20 share the last entry, which keeps the index inside the table.
    const uint8_t q = table[std::max(0, std::min(repeatCount, 20))];
    *insQual = std::min(*insQual, q);
    *delQual = std::min(*delQual, q);
}

void findTandemRepeat(const char* bases, int L, int pos, int& unit, int& count) {
    bool found = false;
    unit = 1;
    count = 1;
    for (int u = 1; u <= std::min(8, L - pos); ++u) {
        // At least two whole copies must fit from pos on; this also keeps the first memcmp inside
        // the read.
        if (pos + 2 * u > L) continue;
        int c = 1, q = pos + u;
        while (memcmp(bases + q, bases + pos, size_t(u)) == 0) {
            ++c;
            q += u;
            if (q + u > L) break;
        }
        // Units are tried from short to long and the first that repeats wins, so AAAA is four
        // copies of A and not two of AA.
        if (c >= 2) {
            unit = u;
            count = c;
            found = true;
            break;
        }
    }
    if (!found) {
        unit = 1;
        count = 1;
    }
    // Copies before pos count too, even when none follow it. In ACACACGT at pos 2, the forward
    // search finds AC twice and this loop adds the copy at 0, giving 3. In AAAC at pos 2 nothing
    // repeats forward, yet the count still becomes 3.
    for (int s = pos - unit; s >= 0 && memcmp(bases + s, bases + pos, size_t(unit)) == 0; s -= unit) ++count;
}

void printPreparedRead(const ReadClip& clip, int L, const char* bases, const uint8_t* quals, const char* ins,
                       const char* del) {
    fprintf(stderr, "%s\t%u-%u\t", clip.read->qname ? clip.read->qname : "", unsigned(clip.sloc + 1),
            unsigned(clip.eloc));
    if (L > 0) {
        fwrite(bases, 1, size_t(L), stderr);
        fputc('\t', stderr);
        // Base qualities are raw numbers and need the offset of 33 to be printable; ins and del
        // already carry it.
        for (int i = 0; i < L; ++i) fputc(quals[i] + 33, stderr);
        fputc('\t', stderr);
        fwrite(ins, 1, size_t(L), stderr);
        fputc('\t', stderr);
        fwrite(del, 1, size_t(L), stderr);
    } else {
        // Keeps the number of columns the same for a read without bases.
        fputs("\t\t\t", stderr);
    }
    fputc('\n', stderr);
}

// ------------------------------------------------------------------ HaploModel

HaploModel::~HaploModel() { delete indelQualModel; }

// Each name is repeated as a string in setParams, so a new parameter has to be added in both
// places.
const char* const HaploModel::kParamNames[] = {
    "insQualCap",         "delQualCap",       "constantGCP",         "mapQualCap",
    "baseQualThresh",     "log10MismapRate",  "maxErrorRatePerBase", "maxErrorsForRead",
    "log10QualPerBase",   "filterPoorlyModeledRead", "useSymmetricalCap", nullptr};

// Values accepted before or after a rejected one stay in force; false means at least one was
// refused, not that nothing changed.
bool HaploModel::setParams(const std::map<std::string, double>& p) {
    bool ok = true;
    applyParam(ok, [&] { insQualCap = getUInt8Param(p, "insQualCap", insQualCap); });
    applyParam(ok, [&] { delQualCap = getUInt8Param(p, "delQualCap", delQualCap); });
    applyParam(ok, [&] { constantGCP = getQualParam(p, "constantGCP", constantGCP); });
    applyParam(ok, [&] { mapQualCap = getUInt8Param(p, "mapQualCap", mapQualCap); });
    applyParam(ok, [&] { baseQualThresh = getUInt8Param(p, "baseQualThresh", baseQualThresh); });
    applyParam(ok, [&] { log10MismapRate = getDoubleParam(p, "log10MismapRate", log10MismapRate); });
    applyParam(ok, [&] { maxErrorRatePerBase = getDoubleParam(p, "maxErrorRatePerBase", maxErrorRatePerBase); });
    applyParam(ok, [&] { maxErrorsForRead = getDoubleParam(p, "maxErrorsForRead", maxErrorsForRead); });
    applyParam(ok, [&] { log10QualPerBase = getDoubleParam(p, "log10QualPerBase", log10QualPerBase); });
    applyParam(ok, [&] {
        filterPoorlyModeledRead = getIntParam(p, "filterPoorlyModeledRead", filterPoorlyModeledRead);
    });
    applyParam(ok, [&] { useSymmetricalCap = getIntParam(p, "useSymmetricalCap", useSymmetricalCap); });
    return ok;
}

int HaploModel::prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const {
    uint8_t* buf = engine->readBuffer();
    int ps, pe;
    clip.getPaddedOffsets(ps, pe);
    const int L = pe - ps;
    if (L <= 0) return 0;
    // The buffer is split into four parts of L bytes for bases, base, insertion and deletion
    // qualities, which is what readBufferSize allows for. Read on through the returned pointers,
    // not through buf.
    const char* bases = getClipBasesPadded(reinterpret_cast<char*>(buf), clip);
    const uint8_t* quals = getClipQuals(buf + L, clip);
    const char* ins = getClipBIQuals(reinterpret_cast<char*>(buf) + 2 * L, clip);
    const char* del = getClipBDQuals(reinterpret_cast<char*>(buf) + 3 * L, clip);
    // A nonzero mapQualCap replaces the read's mapping quality as the cap; it is not combined with
    // it.
    const uint8_t cap = mapQualCap ? mapQualCap : clip.read->mapq;
    const uint8_t gcp = constantGCP & 127;
    for (int i = 0; i < L; ++i) {
        const uint8_t b = quals[i] & 127;
        uint8_t iq = uint8_t(ins[i] - 33) & 127;
        uint8_t dq = uint8_t(del[i] - 33) & 127;
        // The gap is judged by the repeat that begins at the next base, so the last position has
        // none and keeps its qualities.
        if (indelQualModel && i < L - 1) {
            int u, c;
            findTandemRepeat(bases, L, i + 1, u, c);
            indelQualModel->capQuals(bases + i + 1, u, c, &iq, &dq);
        }
        // The floor of 6 comes after the cap and wins over it: a cap of 3 still yields 6.
        iq = std::min(iq, insQualCap);
        if (iq < 6) iq = 6;
        dq = std::min(dq, delQualCap);
        if (dq < 6) dq = 6;
        uint8_t bq = std::min(b, cap);
        // Low qualities drop to 6 instead of being kept. With a threshold of 18, base quality 35
        // capped by mapping quality 12 becomes 12 and then 6.
        if (bq < baseQualThresh) bq = 6;
        engine->setTransitions(L, i, bq, iq, dq, gcp);
    }
    // The dump shows the qualities as fetched, since caps and floors were applied to local copies.
    if (debug) printPreparedRead(clip, L, bases, quals, ins, del);
    return L;
}

void HaploModel::finishRead(const ReadClip& clip, double* row, int n, int refIndex) const {
    const int clipLength = clip.eoff - clip.soff;
    // With the default settings, 40 bases allow ceil(0.8) = 1 error and a threshold of -4, and 60
    // bases allow 2 errors and -8; longer reads stay at -8.
    const double threshold =
        std::min(std::ceil(clipLength * maxErrorRatePerBase), maxErrorsForRead) * log10QualPerBase;
    double best = -INFINITY;
    for (int i = 0; i < n; ++i) {
        // The reference allele is left out of the maximum unless useSymmetricalCap is set. If it
        // is the sole allele, best stays at minus infinity and the floor changes nothing.
        if (useSymmetricalCap == 0 && i == refIndex) continue;
        if (row[i] > best) best = row[i];
    }
    const double floorValue = best + log10MismapRate;
    for (int i = 0; i < n; ++i)
        if (row[i] < floorValue) row[i] = floorValue;
    // The reference joins in only now, after the floor is fixed, so a read that fits the reference
    // well is not filtered.
    if (refIndex >= 0 && refIndex < n && row[refIndex] > best) best = row[refIndex];
    if (threshold > best && filterPoorlyModeledRead != 0 && n > 0) row[0] = NAN;
}

// ------------------------------------------------------------------ IndelModel

IndelModel::IndelModel(uint8_t gop, uint8_t gcp) : indelGOP(gop), indelGCP(gcp) { buildTable(); }

void IndelModel::buildTable() {
    // Longer homopolymers open gaps more easily, down to a floor of 30; the
    // difference is taken in int so small gap-open values cannot wrap.
    for (int i = 0; i < 20; ++i) {
        // With a gap-open quality of 45, run length 4 gives 44, length 6 gives 42 and length 19
        // reaches the floor of 30.
        const int v = i < 4 ? int(indelGOP) : std::max(int(indelGOP) - (i - 3), 30);
        table[i] = uint8_t(i < 4 ? indelGOP : v);
    }
}

bool IndelModel::setParams(const std::map<std::string, double>& p) {
    bool ok = true;
    applyParam(ok, [&] {
        if (p.find("indelGOP") == p.end()) return;
        // A rejected value throws here, before the rebuild, so the table and indelGOP stay in
        // step.
        indelGOP = getQualParam(p, "indelGOP", indelGOP);
        buildTable();
    });
    applyParam(ok, [&] { indelGCP = getQualParam(p, "indelGCP", indelGCP); });
    return ok;
}

int IndelModel::prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const {
    const int L = clip.eoff - clip.soff;
    if (L <= 0) return 0;
    const char* bases = reinterpret_cast<const char*>(clip.read->getBases()) + clip.soff;
    const uint8_t* quals = clip.read->getQuals() + clip.soff;
    const char* bi = clip.read->getBIQuals();
    const char* bd = clip.read->getBDQuals();
    const char *ins, *del;
    // Both strings are needed; if either is missing, both gap qualities come from the homopolymer
    // table.
    if (bi && bd) {
        ins = bi + clip.soff;
        del = bd + clip.soff;
    } else {
        char* g = reinterpret_cast<char*>(engine->readBuffer());
        for (int i = 0; i < L;) {
            int j = i + 1;
            while (j < L && bases[j] == bases[i]) ++j;
            // The whole run gets one quality, and runs of 19 or more share the last entry. The
            // offset of 33 matches stored quality strings and is removed again in the loop below.
            // Runs are measured inside the clip alone.
            const char q = char(table[std::min(j - i, 19)] + 33);
            for (int k = i; k < j; ++k) g[k] = q;
            i = j;
        }
        ins = del = g;
    }
    const uint8_t gcp = indelGCP & 127;
    for (int i = 0; i < L; ++i)
        engine->setTransitions(L, i, quals[i] & 127, uint8_t(ins[i] - 33) & 127, uint8_t(del[i] - 33) & 127, gcp);
    if (debug) printPreparedRead(clip, L, bases, quals, ins, del);
    return L;
}

// ------------------------------------------------------------ TumorNormalModel

const HaploModel& TumorNormalModel::pick(const ReadClip& clip) const {
    const ReadGroup* rg = clip.read->rg;
    // Reads without a read group count as tumor. Preparation and post-processing both go through
    // this choice, so a read meets the same settings in each.
    return rg && rg->sampleIndex == selector ? normal : tumor;
}

int TumorNormalModel::prepareRead(const ReadClip& clip, PairHMM::Engine* engine, bool debug) const {
    return pick(clip).prepareRead(clip, engine, debug);
}

void TumorNormalModel::finishRead(const ReadClip& clip, double* row, int n, int refIndex) const {
    pick(clip).finishRead(clip, row, n, refIndex);
}

bool TumorNormalModel::setParams(const std::map<std::string, double>& params) {
    std::map<std::string, double> t, nm;
    for (const auto& kv : params) {
        const std::string& k = kv.first;
        // The prefix is cut off before the name is passed on; a name without a prefix goes to both
        // models.
        if (k.compare(0, 7, "normal:") == 0) {
            nm[k.substr(7)] = kv.second;
        } else if (k.compare(0, 6, "tumor:") == 0) {
            t[k.substr(6)] = kv.second;
        } else {
            t[k] = kv.second;
            nm[k] = kv.second;
        }
    }
    bool ok = tumor.setParams(t);
    // The normal model is left untouched when the tumor model rejects a value.
    if (ok) ok = normal.setParams(nm);
    return ok;
}
