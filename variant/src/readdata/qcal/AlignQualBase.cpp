/*
 * Keeps the observation and error counts of a base quality recalibration model, and computes the
 * indices under which bases are counted. Read groups are registered as keys, and each key index
 * owns one flat array of counts, allocated on first use, whose layout follows from the context
 * sizes and the maximum cycle value in args. The covariate functions turn a read's bases into
 * context and cycle indices that fit this layout. Copies of a model share its key numbering but
 * start without counts, and mergeTables adds such counts back index by index. The arguments can be
 * stored in binary form or parsed from text rows, and empiricalQuality turns counts into a
 * quality.
 */
#include "readdata/qcal/AlignQualBase.h"

#include <cassert>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <ostream>

#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/math/LogMath.h"
#include "base/TextUtil.h"
#include "readdata/qcal/QualCalPlatform.h"

const char kQCalEventLetters[] = "MID";
// The order agrees with kQCalBaseIndex: A is 0, C is 1, G is 2 and T is 3.
const char kQCalBaseLetters[] = "ACGT";

namespace {


// Prior of the gap between empirical and reported quality, by |gap| 0..40.
struct QualityPrior {
    double v[41];
    QualityPrior() {
        for (int i = 0; i <= 40; ++i) {
            double x = log10(0.9 * exp(-2.0 * double(i) * double(i)));
            // exp() underflows to zero from a gap of 20 on, which makes the logarithm infinite;
            // the finite floor keeps later sums from turning into NaN. For comparison, v[0] is
            // about -0.05 and v[1] about -0.91.
            v[i] = std::isfinite(x) ? x : -DBL_MAX;
        }
    }
};
const QualityPrior kPrior;

// log10 of being wrong and of being right at qualities 0..60.
struct QualityLogs {
    double wrong[61];
    double right[61];
    QualityLogs() {
        for (int q = 0; q <= 60; ++q) {
            wrong[q] = -q / 10.0;
            // At quality 0 this is log10(0), minus infinity; empiricalQuality replaces the
            // non-finite likelihood that results.
            right[q] = log10(1.0 - pow(10.0, -q / 10.0));
        }
    }
};
const QualityLogs kQualLogs;

// Stored as a 4-byte length in host byte order followed by the raw bytes, without a terminator;
// qcalReadString expects exactly this.
void writeString(std::ostream& out, const std::string& s) {
    uint32_t n = uint32_t(s.size());
    out.write(reinterpret_cast<const char*>(&n), 4);
    out.write(s.data(), std::streamsize(n));
}

template <class T>
void writeValue(std::ostream& out, T v) {
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

namespace {
struct BaseIndexTable {
    uint8_t v[256];
    constexpr BaseIndexTable() : v() {
        // Every byte that is not listed below gets 4, which the covariate code tests as "> 3" to
        // mean no usable base. Note that '*' counts as A.
        for (int i = 0; i < 256; ++i) v[i] = 4;
        v[int('A')] = v[int('a')] = v[int('*')] = 0;
        v[int('C')] = v[int('c')] = 1;
        v[int('G')] = v[int('g')] = 2;
        v[int('T')] = v[int('t')] = 3;
    }
};
constexpr BaseIndexTable kBaseIndexTable;
}  // namespace
const uint8_t* const kQCalBaseIndex = kBaseIndexTable.v;

bool qcalReadString(std::istream& in, std::string& s);

bool qcalReadString(std::istream& in, std::string& s) {
    uint32_t n = 0;
    if (!in.read(reinterpret_cast<char*>(&n), 4)) return false;
    // A length beyond what the stream holds is a short read, not an allocation.
    std::streampos here = in.tellg();
    // Finding the remaining length needs a seekable stream: where tellg() gives -1, the string is
    // refused and failbit set. The position is restored before the bytes are read.
    in.seekg(0, std::ios::end);
    std::streampos endPos = in.tellg();
    in.seekg(here);
    if (here < 0 || endPos < 0 || uint64_t(endPos - here) < n) {
        in.setstate(std::ios::failbit);
        return false;
    }
    s.resize(n);
    return bool(in.read(&s[0], std::streamsize(n)));
}

template <class T>
static bool readValue(std::istream& in, T& v) {
    return bool(in.read(reinterpret_cast<char*>(&v), sizeof v));
}

// ------------------------------------------------------------ arguments

void RecalArguments::write(std::ostream& out) const {
    // The format has no field names or tags, so order and width of the values are the format: a
    // change here needs the same change in read(). Booleans go out as one byte, because the size
    // of bool is up to the platform.
    writeValue(out, max_quality);
    writeString(out, binary_tag_name);
    writeValue(out, uint32_t(covariate.size()));
    for (const auto& c : covariate) writeString(out, c);
    writeString(out, default_platform);
    writeValue(out, deletions_default_quality);
    writeString(out, force_platform);
    writeValue(out, indels_context_size);
    writeValue(out, insertions_default_quality);
    writeValue(out, low_quality_tail);
    writeValue(out, maximum_cycle_value);
    writeValue(out, mismatches_context_size);
    writeValue(out, mismatches_default_quality);
    writeValue(out, uint8_t(no_standard_covs ? 1 : 0));
    writeValue(out, quantizing_levels);
    writeValue(out, global_prior);
    writeValue(out, uint8_t(run_without_dbsnp ? 1 : 0));
    writeValue(out, min_recal_quality);
    writeValue(out, use_table_quantization);
    writeValue(out, context_tail_quality);
}

bool RecalArguments::read(std::istream& in) {
    uint32_t n = 0;
    uint8_t b1 = 0, b2 = 0;
    // A failure at any point returns false with the fields read so far already overwritten, so the
    // object should not be used after that.
    if (!readValue(in, max_quality) || !qcalReadString(in, binary_tag_name) || !readValue(in, n)) return false;
    covariate.clear();
    for (uint32_t i = 0; i < n; ++i) {
        std::string s;
        if (!qcalReadString(in, s)) return false;
        covariate.push_back(s);
    }
    // The && chain both fixes the reading order and stops at the first short read.
    bool ok = qcalReadString(in, default_platform) && readValue(in, deletions_default_quality) &&
              qcalReadString(in, force_platform) && readValue(in, indels_context_size) &&
              readValue(in, insertions_default_quality) && readValue(in, low_quality_tail) &&
              readValue(in, maximum_cycle_value) && readValue(in, mismatches_context_size) &&
              readValue(in, mismatches_default_quality) && readValue(in, b1) && readValue(in, quantizing_levels) &&
              readValue(in, global_prior) && readValue(in, b2) && readValue(in, min_recal_quality) &&
              readValue(in, use_table_quantization) && readValue(in, context_tail_quality);
    no_standard_covs = b1 != 0;
    run_without_dbsnp = b2 != 0;
    return ok;
}

// Returns an empty string when the values are usable, otherwise the first complaint.
// computeGeometry shifts by twice the context size and sizes tables by maximum_cycle_value without
// checking either, so values from a file have to pass here first.
std::string RecalArguments::checkGeometry() const {
    char buf[160];
    if (mismatches_context_size < 1 || mismatches_context_size > kQCalMaxContext) {
        snprintf(buf, sizeof buf, "mismatches_context_size %d is outside 1..%d", mismatches_context_size,
                 kQCalMaxContext);
        return buf;
    }
    if (indels_context_size < 1 || indels_context_size > kQCalMaxContext) {
        snprintf(buf, sizeof buf, "indels_context_size %d is outside 1..%d", indels_context_size, kQCalMaxContext);
        return buf;
    }
    if (maximum_cycle_value < 1 || maximum_cycle_value > kQCalMaxCycleValue) {
        snprintf(buf, sizeof buf, "maximum_cycle_value %d is outside 1..%d", maximum_cycle_value,
                 kQCalMaxCycleValue);
        return buf;
    }
    if (quantizing_levels < 1) {
        snprintf(buf, sizeof buf, "quantizing_levels %d is below 1", quantizing_levels);
        return buf;
    }
    return std::string();
}

bool RecalArguments::parseRow(const char* line, const std::string& where) {
    // splitInPlace writes into its input, and the tokens in f point into this copy, which
    // therefore has to outlive them.
    std::string copy(line);
    std::vector<char*> f;
    splitInPlace(&copy[0], "\t", f);
    // One empty token at the end, as a trailing tab leaves, is dropped before counting.
    if (!f.empty() && f.back()[0] == 0) f.pop_back();
    if (f.size() != 2) {
        fprintf(stderr, "Error: there should be 2 tokens in this line: %s\n", line);
        return false;
    }
    const char* key = f[0];
    const char* v = f[1];
    // "null" stands for a value that was not set: the field keeps what it had and the row counts
    // as good.
    if (!strcmp(v, "null")) return true;
    // A number that does not parse must not turn into 0 (or wrap).
    bool numbersOk = true;
    auto number = [&](int64_t lo, int64_t hi) {
        int64_t out = 0;
        // The bounds are those of the target type, so the narrowing casts below cannot wrap. The
        // field is assigned even when parsing fails; only the false result tells the caller.
        numbersOk = readWholeInt64(v, lo, hi, &out) == NumberText::Ok;
        if (!numbersOk)
            fprintf(stderr, "Error: %s: argument %s value \"%s\" is not an integer in [%lld, %lld]\n", where.c_str(),
                    key, v, (long long)lo, (long long)hi);
        return out;
    };
    auto asInt = [&]() { return int32_t(number(INT32_MIN, INT32_MAX)); };
    auto asInt8 = [&]() { return int8_t(number(INT8_MIN, INT8_MAX)); };
    // Accepts exactly "true" or "false"; other text leaves the field unchanged and fails the row.
    auto asBool = [&](bool& out) {
        if (!strcmp(v, "true")) out = true;
        else if (!strcmp(v, "false")) out = false;
        else return false;
        return true;
    };
    // A key that matches no branch changes nothing and still returns true, since numbersOk is
    // untouched.
    if (!strcmp(key, "binary_tag_name")) binary_tag_name = v;
    else if (!strcmp(key, "covariate")) splitString(v, ",", covariate);
    else if (!strcmp(key, "default_platform")) default_platform = v;
    else if (!strcmp(key, "deletions_default_quality")) deletions_default_quality = asInt8();
    else if (!strcmp(key, "force_platform")) force_platform = v;
    else if (!strcmp(key, "indels_context_size")) indels_context_size = asInt();
    else if (!strcmp(key, "insertions_default_quality")) insertions_default_quality = asInt8();
    else if (!strcmp(key, "low_quality_tail")) low_quality_tail = asInt8();
    else if (!strcmp(key, "maximum_cycle_value")) maximum_cycle_value = asInt();
    else if (!strcmp(key, "mismatches_context_size")) mismatches_context_size = asInt();
    else if (!strcmp(key, "mismatches_default_quality")) mismatches_default_quality = asInt8();
    else if (!strcmp(key, "no_standard_covs")) return asBool(no_standard_covs);
    else if (!strcmp(key, "quantizing_levels")) quantizing_levels = asInt();
    else if (!strcmp(key, "run_without_dbsnp")) return asBool(run_without_dbsnp);
    return numbersOk;
}

// ------------------------------------------------------------ estimate

double empiricalQuality(int64_t observations, double cap, double prior, int64_t errors) {
    // Two observations and one error are added up front, so an empty cell is still defined. With
    // no counts n = 2 and k = 1, and a prior of 30 wins with 30: quality 29 gains only 0.1 in
    // likelihood but loses about 0.87 in the prior.
    int64_t n = observations + 2;
    // errors is held as a multiple of kQCalErrorScale; it is divided back and rounded to a whole
    // count here.
    int64_t k = int64_t(floor(double(errors) / kQCalErrorScale + 0.5)) + 1;
    const int64_t kMax = 2147483646;
    // log10Binomial takes int arguments, so larger counts are scaled down with the error ratio
    // kept.
    if (n > kMax) {
        k = int64_t(floor(double(k) * double(kMax) / double(n) + 0.5));
        n = kMax;
    }
    // k outside 0..n has no binomial; the NaN makes each likelihood the same floor value, leaving
    // the prior alone to decide.
    const double B = (k < 0 || k > n) ? NAN : log10Binomial(int(n), int(k));
    double best = -INFINITY;
    int bestQ = 0;
    for (int q = 0; q <= 60; ++q) {
        double gap = fabs(trunc(double(q) - prior));
        int idx = gap > 40 ? 40 : int(gap);
        double L = B + double(k) * kQualLogs.wrong[q] + double(n - k) * kQualLogs.right[q];
        if (!std::isfinite(L)) L = -DBL_MAX;
        double post = kPrior.v[idx] + L;
        // The strict comparison keeps the lower quality on a tie.
        if (post > best) {
            best = post;
            bestQ = q;
        }
    }
    return double(bestQ) < cap ? double(bestQ) : cap;
}

// ------------------------------------------------------------ model

AlignQualBase::AlignQualBase() { computeGeometry(); }

// Takes over the table geometry and the key numbering but no counts. Both are needed for
// mergeTables, which matches tables by index and cell; a key registered later in only one of the
// two models would break that match.
AlignQualBase::AlignQualBase(const AlignQualBase& main) {
    args.maximum_cycle_value = main.args.maximum_cycle_value;
    args.mismatches_context_size = main.args.mismatches_context_size;
    args.indels_context_size = main.args.indels_context_size;
    computeGeometry();
    keys_ = main.keys_;
    keyIndex_ = main.keyIndex_;
    names_ = main.names_;
    tables_.resize(main.keys_.size());
}

AlignQualBase::~AlignQualBase() = default;

void AlignQualBase::computeGeometry() {
    const int Q = kQCalQualities;
    const int max = args.maximum_cycle_value;
    // Cycles run from -max to max, stored as cycle + max; with max = 500 that is 0..1000. The + 1
    // in the next size adds slot 1001 for an invalid cycle.
    cycleCount_ = 2 * max + 1;
    const size_t Y = size_t(Q) * size_t(cycleCount_ + 1);
    for (int e = 0; e < kQCalEvents; ++e) {
        // Two bits per base give 4^k contexts plus one spare slot, so k = 2 needs 17 per quality.
        const size_t C = size_t(Q) * ((size_t(1) << (2 * contextSize(e))) + 1);
        // Each event's part holds, in this order, one single cell, one cell per quality, the
        // quality by context block and the quality by cycle block. contextCell and cycleCell
        // repeat this arithmetic and must change with it.
        partSize_[e] = 1 + Q + C + Y;
    }
    buildCycleTable(max, cycleTable_);
}

// Existing count tables are neither resized nor rearranged, so a new value has to be set before
// the first tableOf call.
void AlignQualBase::setMaxCycleValue(int max) {
    if (max == args.maximum_cycle_value) return;
    args.maximum_cycle_value = max;
    computeGeometry();
}

size_t AlignQualBase::partOffset(int event) const {
    size_t off = 0;
    for (int e = 0; e < event; ++e) off += partSize_[e];
    return off;
}

// The result counts from the start of the event's part; partOffset gives where that part begins.
// With k = 2, quality 30 and context 5, the cell lies 30 * 17 + 5 = 515 past the start of the
// context block.
size_t AlignQualBase::contextCell(int event, int context, int q) const {
    const size_t C = (size_t(1) << (2 * contextSize(event))) + 1;
    return 1 + kQCalQualities + size_t(context) + size_t(q) * C;
}

size_t AlignQualBase::cycleCell(int event, int cycle, int q) const {
    const size_t C = (size_t(1) << (2 * contextSize(event))) + 1;
    // Skips the whole context block, whose size depends on the event, before indexing by cycle
    // within quality.
    return 1 + kQCalQualities + kQCalQualities * C + size_t(cycle) + size_t(q) * size_t(cycleCount_ + 1);
}

// key must not be negative, so the -1 that lookups return for an unknown key has to be filtered
// out by the caller. The returned pointer survives later growth of tables_, because only the
// owning pointers move.
QCalDataUnit* AlignQualBase::tableOf(int32_t key) {
    if (size_t(key) >= tables_.size()) tables_.resize(size_t(key) + 1);
    auto& t = tables_[size_t(key)];
    if (!t) t.reset(new QCalDataUnit[datumsPerKey()]);
    return t.get();
}

// ------------------------------------------------------------ keys

int32_t AlignQualBase::registerKey(const std::string& key, int32_t platform) {
    auto it = keyIndex_.find(key);
    // The first registration wins: a repeated key returns its old index, and its platform is not
    // updated.
    if (it != keyIndex_.end()) return it->second;
    int32_t idx = int32_t(keys_.size());
    keyIndex_[key] = idx;
    keys_.push_back(KeyRecord{platform, key});
    tables_.resize(keys_.size());
    return idx;
}

void AlignQualBase::addReadGroupName(const char* id, const char* pu, int32_t platform) {
    std::string key = makeReadGroupKey(id, pu);
    // Several ids may produce the same key, so the names collect in a list while registerKey keeps
    // one index for them. Adding the same id twice lists it twice.
    names_[key].push_back(id);
    registerKey(key, platform);
}

int32_t AlignQualBase::getPlatformId(const char* pl) {
    if (!pl) return -1;
    int32_t id = matchPlatform(pl);
    // SOLiD is recognised but treated like an unknown platform.
    if (id < 0 || id == kPlatformSolid) {
        fprintf(stderr, "Warning: Unsupported platform: %s, no recalibration will be performed. \n", pl);
        return -1;
    }
    // Remembered under the exact spelling passed in, which is the only one findPlatformId will
    // find later.
    platforms_[pl] = id;
    return id;
}

int32_t AlignQualBase::findPlatformId(const char* pl) const {
    if (!pl) return -1;
    auto it = platforms_.find(pl);
    return it == platforms_.end() ? -1 : it->second;
}

int32_t AlignQualBase::findKeyIndex(const char* name, const char* pu, bool asKey) const {
    auto it = keyIndex_.find(asKey ? makeReadGroupKey(name, pu) : std::string(name));
    return it == keyIndex_.end() ? -1 : it->second;
}

void AlignQualBase::getRGId(const char* id, const char* pu, const char* pl) {
    assert(id && "RGName");
    // Still stops on a null id in builds where NDEBUG removes the assert.
    if (!id) abort();
    int32_t p = getPlatformId(pl);
    // PacBio groups are keyed by id alone, without pu and without an entry in names_. The const
    // overload has to choose the key form by the same rule.
    if (p == kPlatformPacbio)
        registerKey(id, p);
    else
        addReadGroupName(id, pu, p);
}

int32_t AlignQualBase::getRGId(const char* id, const char* pu, const char* pl) const {
    assert(id && "RGName");
    if (!id) abort();
    // The platform is looked up, not matched anew, so pl must have been registered under this
    // spelling for the id-only key to be tried.
    if (pl && findPlatformId(pl) == kPlatformPacbio) return findKeyIndex(id, pu, false);
    return findKeyIndex(id, pu, true);
}

// ------------------------------------------------------------ covariates

void AlignQualBase::buildCycleTable(int max, std::vector<int32_t>& out) {
    out.assign(size_t(4) * size_t(max), 0);
    int32_t* r0 = out.data();
    int32_t* r1 = r0 + max;
    int32_t* r2 = r1 + max;
    int32_t* r3 = r2 + max;
    for (int i = 0; i < max; ++i) {
        r0[i] = (i + 1) + max;
        r1[i] = (max - i) + max;
        r2[i] = -(i + 1) + max;
        r3[i] = (-max + i) + max;
    }
}

// Gives each base the index of the k bases ending at it in sequencing order, two bits each with
// the oldest lowest. Forward "AC" gives its C the value 0 + (1 << 2) = 4; a reverse read stored as
// "GT" gives its G the same 4, since the complement is taken from right to left.
void AlignQualBase::contextCovariates(int len, int k, int32_t* out, int32_t invalid, const uint8_t* bases,
                                      int spanStart, int spanLen, bool reverse) {
    static const uint8_t kComp[4] = {3, 2, 1, 0};
    const int spanEnd = spanStart + spanLen;
    for (int i = 0; i < len; ++i) {
        out[i] = invalid;
        if (i < spanStart || i >= spanEnd) continue;
        int first = reverse ? i : i - k + 1;
        int last = reverse ? i + k - 1 : i;
        // The window must lie wholly inside the span, so the first k - 1 bases in sequencing order
        // stay invalid.
        if (first < spanStart || last >= spanEnd) continue;
        int32_t v = 0;
        bool ok = true;
        for (int j = 0; j < k; ++j) {
            // s_0 is the oldest base in sequencing order.
            int pos = reverse ? i + k - 1 - j : i - k + 1 + j;
            uint8_t b = kQCalBaseIndex[bases[pos]];
            if (b > 3) {
                ok = false;
                break;
            }
            if (reverse) b = kComp[b];
            v |= int32_t(b) << (2 * j);
        }
        if (ok) out[i] = v;
    }
}

void AlignQualBase::cycleCovariates(const uint8_t* bases, int len, int platform, bool second, bool reverse,
                                    const int32_t* cycleTable, int max, int32_t* outM, int32_t* outId) {
    const int32_t invalid = 2 * max + 1;
    const bool discrete = platform >= 0 && platform <= 3;
    const bool flow = platform >= 5 && platform <= 9;
    if (!discrete && !flow)
        throw InvalidArgument(formatError(ERR_FMT("the specified platform index %d is not supported"), platform));
    // Applies to flow platforms as well, and guarantees that the row copied below is long enough.
    if (len > max)
        throw InvalidArgument(formatError(
            ERR_FMT("cycle %d exceeding the maximum allowed: %d, please use the --cycle_val_max argument to "
                    "increase the maximum allowed value, which will increase the memory consumption"),
            len, max));
    if (discrete) {
        const int32_t* row = cycleTable + size_t((second ? 2 : 0) + (reverse ? 1 : 0)) * size_t(max);
        // Aligns the read with the end of the row, so that its last stored base is cycle 1 or -1.
        // With max = 500 and len = 100, copying starts at entry 400, value 600, and ends at 501.
        if (reverse) row += max - len;
        memcpy(outM, row, sizeof(int32_t) * size_t(len));
        if (outId) {
            for (int i = 0; i < len; ++i)
                outId[i] = (i < 4 || i >= len - 4) ? invalid : outM[i];
        }
        return;
    }
    // Flow: one pass over runs of T, A, C, G per cycle, in sequencing order.
    static const uint8_t kFlow[4] = {3, 0, 1, 2};
    // The fifth entry keeps an unusable base unusable after complementing.
    static const uint8_t kComp[5] = {3, 2, 1, 0, 4};
    int cycle = second ? -1 : 1;
    auto baseAt = [&](int j) {
        uint8_t b = kQCalBaseIndex[bases[reverse ? len - 1 - j : j]];
        return reverse ? kComp[b] : b;
    };
    auto put = [&](int j) {
        int pos = reverse ? len - 1 - j : j;
        outM[pos] = (cycle < -max || cycle > max) ? invalid : cycle + max;
    };
    int j = 0;
    while (j < len) {
        // Each pass takes the whole run of each base in turn, so "TTAGC" has TTAG in cycle 1 and C
        // in cycle 2. Unusable bases reached after the G step join the current cycle. A pass
        // consumes at least one base, which ends the outer loop.
        for (uint8_t f : kFlow)
            while (j < len && baseAt(j) == f) put(j++);
        while (j < len && baseAt(j) > 3) put(j++);
        // Counts away from zero in both directions, so second reads go -1, -2, -3 and cycle 0
        // never occurs.
        if (j < len) cycle += cycle > 0 ? 1 : -1;
    }
    if (outId) memcpy(outId, outM, sizeof(int32_t) * size_t(len));
}

// ------------------------------------------------------------ merging

void AlignQualBase::mergeTables(std::vector<std::unique_ptr<QCalDataUnit[]>>& other) {
    if (tables_.size() < other.size()) tables_.resize(other.size());
    const size_t n = datumsPerKey();
    for (size_t i = 0; i < other.size(); ++i) {
        if (!other[i]) continue;
        if (!tables_[i]) {
            // With nothing to add to, the table changes owner and no cells are copied.
            tables_[i] = std::move(other[i]);
            continue;
        }
        QCalDataUnit* dst = tables_[i].get();
        const QCalDataUnit* src = other[i].get();
        for (size_t c = 0; c < n; ++c) {
            dst[c].observations += src[c].observations;
            dst[c].errors += src[c].errors;
        }
        other[i].reset();
    }
}
