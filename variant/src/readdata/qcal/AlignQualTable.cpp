// The table files of the calibration model: the text table the applier
// reads, the binary partial table of sharded runs, and the greedy
// quantization written into the text table.
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>

#include "base/OutputStaging.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Settings.h"
#include "readdata/io/IOHandle.h"
#include "readdata/qcal/AlignQualBase.h"

// Reads back a string laid out by putString. readPartialTable calls it wherever writeBinary wrote
// a key or a name, and takes a false return as a file that ends too early.
bool qcalReadString(std::istream& in, std::string& s);

namespace {

const char kHeadPrefix[] = "#:QUORVANE_QCAL_TABLE";

// Writes the value's bytes as they sit in memory, so its size on file is the size of T. Callers
// cast to a fixed-width type such as int32_t for that reason; dropping a cast could shift
// everything that follows in the file.
template <class T>
void put(std::ostream& out, T v) {
    out.write(reinterpret_cast<const char*>(&v), sizeof v);
}

// The length goes first as 32 bits, then the characters without a terminator, so a reader knows
// how much to take.
void putString(std::ostream& out, const std::string& s) {
    put(out, uint32_t(s.size()));
    out.write(s.data(), std::streamsize(s.size()));
}

// A binary file read as a stream, opened by the file handles' input opener.
class InputFileBuf : public std::streambuf {
public:
    // The handle is closed by the pointer's deleter, which does not run for a null pointer. A
    // failed open therefore needs no cleanup, but isOpen has to be asked before reading.
    explicit InputFileBuf(const char* path) : file_(fopenInput(path), std::fclose) {}
    bool isOpen() const { return file_ != nullptr; }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        // A missing file, the end of the file and a read error all give n == 0 and look like end
        // of input here; the readers then report a short read.
        const size_t n = file_ ? std::fread(buf_, 1, sizeof buf_, file_.get()) : 0;
        if (n == 0) return traits_type::eof();
        setg(buf_, buf_, buf_ + n);
        return traits_type::to_int_type(*gptr());
    }
    // The readers ask how much is left: the file's position less what the
    // buffer holds unread.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        if (!file_) return pos_type(off_type(-1));
        int whence = SEEK_SET;
        if (dir == std::ios_base::cur) {
            // The FILE is ahead of the reader by the unread bytes. If 65536 bytes were buffered
            // and 100 consumed, the offset drops by 65436, so asking for the current position
            // yields 100.
            off -= off_type(egptr() - gptr());
            whence = SEEK_CUR;
        } else if (dir == std::ios_base::end) {
            whence = SEEK_END;
        }
        if (fseeko(file_.get(), off, whence) != 0) return pos_type(off_type(-1));
        // Empties the buffer, so the next read refills from the new position instead of handing
        // out bytes from the old one. When the seek fails, the buffer is left as it was.
        setg(buf_, buf_, buf_);
        return pos_type(off_type(ftello(file_.get())));
    }
    // An absolute position is an offset from the beginning, so both kinds of seek share the buffer
    // handling of seekoff.
    pos_type seekpos(pos_type at, std::ios_base::openmode which) override {
        return seekoff(off_type(at), std::ios_base::beg, which);
    }

private:
    std::unique_ptr<FILE, int (*)(FILE*)> file_;
    char buf_[1 << 16];
};

// False when fewer than sizeof v bytes are left. readPartialTable chains these calls with ||, so
// the first failing field ends the read.
template <class T>
bool get(std::istream& in, T& v) {
    return bool(in.read(reinterpret_cast<char*>(&v), sizeof v));
}

// Maps the index of a quality cell to the quality it stands for. Event 0 uses the index itself,
// the other events are stored 33 higher: index 78 is quality 45 there.
inline int reportedOf(int event, int q) { return event == 0 ? q : q - 33; }

// Unpacks a context number, two bits per base with the lowest bits first. For k = 2 and value 6
// (binary 0110) the text is letter 2 followed by letter 1 of kQCalBaseLetters.
std::string contextText(int value, int k) {
    std::string s(size_t(k), 'A');
    for (int j = 0; j < k; ++j) s[size_t(j)] = kQCalBaseLetters[(value >> (2 * j)) & 3];
    return s;
}

}  // namespace

// ------------------------------------------------------------ quantization

void quantizeQualities(const std::vector<uint64_t>& histogram, int levels, int bound, int maxQuality,
                       std::vector<uint8_t>& out) {
    const int n = int(histogram.size());
    struct Interval {
        int first, next, level;
        bool merged;
        uint64_t observations;
        int64_t errors;  // 64-bit: deep data overflows 32 bits
        double rate;
    };
    // One interval per quality, kept unchanged while work shrinks: penalties are measured against
    // these original rates, not against those of already merged intervals.
    std::vector<Interval> leaves(static_cast<size_t>(n));
    for (int q = 0; q < n; ++q) {
        const uint64_t c = histogram[size_t(q)];
        // The rate is the log10 of the error probability, -2.0 for quality 20. The expected errors
        // are cut to a whole number, so 50 observations at quality 20 count as 0 errors, not 0.5.
        leaves[size_t(q)] = Interval{q, q + 1, 0, false, c, int64_t(double(c) * pow(10.0, -q / 10.0)), -q / 10.0};
    }
    std::vector<Interval> work = leaves;
    // At least one interval must remain. With a limit of 0 the loop would go on with a single
    // interval, find no neighbour to merge and erase past the end.
    if (levels < 1) levels = 1;
    // Each round merges the adjacent pair that costs least, so work loses one interval per round
    // and stays sorted and without gaps. An empty histogram skips the loop and gives an empty map.
    while (int(work.size()) > levels) {
        size_t best = 0;
        double bestPenalty = std::numeric_limits<double>::infinity();
        Interval bestMerged{};
        for (size_t i = 0; i + 1 < work.size(); ++i) {
            const Interval& L = work[i];
            const Interval& R = work[i + 1];
            Interval m{L.first, R.next, std::max(L.level, R.level) + 1, true, L.observations + R.observations,
                       L.errors + R.errors, 0.0};
            double penalty = 0.0;
            // A pair without observations keeps penalty 0, so empty stretches are merged before
            // any pair that would shift observed qualities.
            if (m.observations > 0) {
                // The added ones keep the logarithm finite when no errors were counted. Example:
                // 1000 observations each at 20 and 21 give 10 + 7 errors, and log10(18 / 2001) is
                // about -2.046.
                m.rate = log10((double(m.errors) + 1.0) / (double(m.observations) + 1.0));
                // Qualities up to and including bound add nothing to the penalty, so merging them
                // among themselves is free. In the example above, with bound below 20, the cost is
                // about 46 + 54 = 100.
                const int lo = std::max(L.first, bound + 1);
                for (int q = R.next - 1; q >= lo; --q)
                    penalty += fabs(leaves[size_t(q)].rate - m.rate) * double(leaves[size_t(q)].observations);
            }
            // The strict comparison lets the lowest pair win a tie, which keeps the result the
            // same from run to run.
            if (penalty < bestPenalty) {
                bestPenalty = penalty;
                best = i;
                bestMerged = m;
            }
        }
        work[best] = bestMerged;
        work.erase(work.begin() + long(best) + 1);
    }
    out.assign(size_t(n), 0);
    for (const Interval& iv : work) {
        int value;
        // A quality that was never merged maps to itself, even when it has no observations or is
        // 0.
        if (!iv.merged && iv.next == iv.first + 1) {
            value = iv.first;
        } else if (iv.observations == 0) {
            value = maxQuality;
        } else {
            // Turns the log10 rate back into a quality: -2.046 gives 20.46 and rounds to 20.
            // Merged intervals are held within 1 and maxQuality, so a merge never yields quality
            // 0.
            long r = std::lround(-10.0 * iv.rate);
            value = int(r < 1 ? 1 : r > maxQuality ? maxQuality : r);
        }
        for (int q = iv.first; q < iv.next && q < n; ++q) out[size_t(q)] = uint8_t(value);
    }
}

// ------------------------------------------------------------ writing

void AlignQualBase::writeTable(const std::string& path, bool binary) {
    // An empty path means that no table was asked for; nothing is opened.
    if (path.empty()) return;
    if (binary)
        writeBinary(path);
    else
        writeText(path);
}

// Fills in the reported and empirical fields of the datums while printing, so the tables change
// although their counts do not. The sections build on each other: the first loop over the quality
// cells has to run before the quantization map, RecalTable0 and RecalTable1.
void AlignQualBase::writeText(const std::string& path) {
    const size_t perKey = datumsPerKey();
    if (settingIsSet(Setting::QualCalPrintMaxError)) {
        uint64_t maxErr = 0;
        for (const auto& t : tables_) {
            if (!t) continue;
            for (size_t c = 0; c < perKey; ++c) {
                // The errors are stored multiplied by kQCalErrorScale; dividing gives the count,
                // cut to a whole number.
                uint64_t e = uint64_t(double(t[c].errors) / kQCalErrorScale);
                if (e > maxErr) maxErr = e;
            }
        }
        // Bits needed for the largest count: 5 has 61 leading zeros, hence 3 bits. Zero is handled
        // apart because __builtin_clzll is undefined for it.
        const int bits = maxErr ? 64 - __builtin_clzll(maxErr) : 0;
        fprintf(stderr, "maxError = %ld, %d bits\n", long(maxErr), bits);
    }
    FILE* fp = fopenRunFile(path.c_str());
    if (!fp)
        throw InvalidArgument(formatError(ERR_FMT("Failed to open file %s: %s\n"), path.c_str(), strerror(errno)));
    const RecalArguments& a = args;
    // An unset string is printed as the word null. The result may point into the string passed in,
    // which here is a member of args and outlives the call.
    auto orNull = [](const std::string& s) { return s.empty() ? "null" : s.c_str(); };
    fprintf(fp, "%s.V1:5\n", kHeadPrefix);
    fprintf(fp, "%s:2:17;\n%s:Arguments:Recalibration argument collection values used in this run\nArgument\tValue\n",
            kHeadPrefix, kHeadPrefix);
    fprintf(fp, "binary_tag_name\t%s\n", orNull(a.binary_tag_name));
    fprintf(fp, "covariate\tReadGroupCovariate,QualityScoreCovariate,ContextCovariate,CycleCovariate\n");
    fprintf(fp, "default_platform\t%s\n", orNull(a.default_platform));
    fprintf(fp, "deletions_default_quality\t%d\n", int(a.deletions_default_quality));
    fprintf(fp, "force_platform\t%s\n", orNull(a.force_platform));
    fprintf(fp, "indels_context_size\t%d\n", a.indels_context_size);
    fprintf(fp, "insertions_default_quality\t%d\n", int(a.insertions_default_quality));
    fprintf(fp, "low_quality_tail\t%d\n", int(a.low_quality_tail));
    fprintf(fp, "maximum_cycle_value\t%d\n", a.maximum_cycle_value);
    fprintf(fp, "mismatches_context_size\t%d\n", a.mismatches_context_size);
    fprintf(fp, "mismatches_default_quality\t%d\n", int(a.mismatches_default_quality));
    fprintf(fp, "no_standard_covs\t%s\n", a.no_standard_covs ? "true" : "false");
    fprintf(fp, "quantizing_levels\t%d\n", a.quantizing_levels);
    fprintf(fp, "recalibration_report\tnull\n");
    fprintf(fp, "run_without_dbsnp\t%s\n", a.run_without_dbsnp ? "true" : "false");
    fprintf(fp, "solid_nocall_strategy\tTHROW_EXCEPTION\n");
    fprintf(fp, "solid_recal_mode\tSET_Q_ZERO\n\n");

    const double cap = double(a.max_quality);
    const int nq = a.max_quality + 1;
    // Sums observations per empirical quality over all keys and events; this is the input of the
    // quantization. Qualities run from 0 to max_quality, hence the extra bin.
    std::vector<uint64_t> histogram(size_t(nq), 0);
    std::vector<double> estimated(keys_.size() * kQCalEvents, 0.0);
    for (size_t key = 0; key < tables_.size() && key < keys_.size(); ++key) {
        QCalDataUnit* t = tables_[key].get();
        if (!t) continue;
        for (int ev = 0; ev < kQCalEvents; ++ev) {
            QCalDataUnit* part = t + partOffset(ev);
            double S = 0, P = 0;
            for (int q = 0; q < kQCalQualities; ++q) {
                QCalDataUnit& d = part[qualityCell(q)];
                if (d.observations == 0) continue;
                const int r = reportedOf(ev, q);
                d.reported = r;
                // Kept in the datum because RecalTable1 prints this value later without computing
                // it again.
                d.empirical = empiricalQuality(d.observations, cap, r, d.errors);
                // The fraction is dropped, so 29.9 counts in bin 29. Values outside the bins are
                // left out of the histogram.
                const int bin = int(d.empirical);
                if (bin >= 0 && bin < nq) histogram[size_t(bin)] += uint64_t(d.observations);
                S += double(d.observations);
                P += double(d.observations) * pow(10.0, -r / 10.0);
            }
            // No observation at a quality with a cell: nothing to estimate from.
            estimated[key * kQCalEvents + size_t(ev)] = S > 0 ? -10.0 * log10(P / S) : 0.0;
        }
    }
    std::vector<uint8_t> quantized;
    // Has to follow the loop above, since the histogram is complete only after the last key.
    quantizeQualities(histogram, a.quantizing_levels, kQCalMinQualityCounted, a.max_quality, quantized);
    fprintf(fp, "%s:3:%d\n%s:Quantized:Quality quantization map\nQualityScore\tCount\tQuantizedScore\n", kHeadPrefix,
            nq, kHeadPrefix);
    for (int q = 0; q < nq; ++q)
        fprintf(fp, "%d\t%llu\t%d\n", q, (unsigned long long)histogram[size_t(q)], int(quantized[size_t(q)]));
    fputc('\n', fp);

    // Rows per datum, one per read-group name of the key.
    auto namesOf = [&](size_t key) -> std::vector<std::string> {
        auto it = names_.find(keys_[key].key);
        // A key can stand for several read groups, and each of them gets its own copy of the key's
        // rows. A key without an entry is printed under its own name.
        if (it != names_.end()) return it->second;
        return {keys_[key].key};
    };
    // Each section states its number of rows before the rows themselves, so they are counted
    // first. The visitor must skip the same datums as the printing loop, and the factor for names
    // must match what emit writes.
    auto countRows = [&](auto&& visit) {
        size_t rows = 0;
        for (size_t key = 0; key < tables_.size() && key < keys_.size(); ++key)
            if (tables_[key]) rows += visit(key) * namesOf(key).size();
        return rows;
    };
    char buf[256];
    auto emit = [&](size_t key, const char* text) {
        for (const std::string& name : namesOf(key)) fprintf(fp, "%s\t%s\n", name.c_str(), text);
    };

    // RecalTable0
    size_t rows0 = countRows([&](size_t key) {
        size_t n = 0;
        for (int ev = 0; ev < kQCalEvents; ++ev) n += tables_[key][partOffset(ev)].observations != 0;
        return n;
    });
    fprintf(fp, "%s:6:%zu\n%s:RecalTable0:\nReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors\n",
            kHeadPrefix, rows0, kHeadPrefix);
    for (size_t key = 0; key < tables_.size() && key < keys_.size(); ++key) {
        if (!tables_[key]) continue;
        for (int ev = 0; ev < kQCalEvents; ++ev) {
            // The first datum of an event's part holds the event's total for the key. It is rated
            // against the estimated quality computed above, as it has no single reported one.
            QCalDataUnit& d = tables_[key][partOffset(ev)];
            if (d.observations == 0) continue;
            const double est = estimated[key * kQCalEvents + size_t(ev)];
            d.reported = est;
            d.empirical = empiricalQuality(d.observations, cap, est, d.errors);
            snprintf(buf, sizeof buf, "%c\t%.4f\t%.4f\t%lld\t%.2f", kQCalEventLetters[ev], d.empirical, est,
                     (long long)d.observations, double(d.errors) / kQCalErrorScale);
            emit(key, buf);
        }
    }
    fputc('\n', fp);

    // RecalTable1
    size_t rows1 = countRows([&](size_t key) {
        size_t n = 0;
        for (int ev = 0; ev < kQCalEvents; ++ev)
            for (int q = 0; q < kQCalQualities; ++q) n += tables_[key][partOffset(ev) + qualityCell(q)].observations != 0;
        return n;
    });
    fprintf(fp, "%s:6:%zu\n%s:RecalTable1:\nReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors\n",
            kHeadPrefix, rows1, kHeadPrefix);
    for (size_t key = 0; key < tables_.size() && key < keys_.size(); ++key) {
        if (!tables_[key]) continue;
        for (int ev = 0; ev < kQCalEvents; ++ev) {
            for (int q = 0; q < kQCalQualities; ++q) {
                const QCalDataUnit& d = tables_[key][partOffset(ev) + qualityCell(q)];
                if (d.observations == 0) continue;
                snprintf(buf, sizeof buf, "%d\t%c\t%.2f\t%lld\t%.2f", reportedOf(ev, q), kQCalEventLetters[ev],
                         d.empirical, (long long)d.observations, double(d.errors) / kQCalErrorScale);
                emit(key, buf);
            }
        }
    }
    fputc('\n', fp);

    // RecalTable2: context rows of all keys, then cycle rows.
    const int max = args.maximum_cycle_value;
    // Visits the datums with observations for one key, either contexts or cycles. Counting and
    // printing both go through it, which keeps the stated row count equal to the rows. A context
    // size of 2 gives 1 << 4 = 16 contexts.
    auto forEachCovariate = [&](size_t key, bool cycle, auto&& fn) {
        for (int ev = 0; ev < kQCalEvents; ++ev) {
            const int C = 1 << (2 * contextSize(ev));
            const int count = cycle ? cycleCount_ : C;
            for (int q = 0; q < kQCalQualities; ++q)
                for (int v = 0; v < count; ++v) {
                    QCalDataUnit& d = tables_[key][partOffset(ev) + (cycle ? cycleCell(ev, v, q) : contextCell(ev, v, q))];
                    if (d.observations) fn(ev, q, v, d);
                }
        }
    };
    // The two passes add up to one section: pass 0 counts the context rows, pass 1 the cycle rows.
    size_t rows2 = 0;
    for (int pass = 0; pass < 2; ++pass)
        rows2 += countRows([&](size_t key) {
            size_t n = 0;
            forEachCovariate(key, pass == 1, [&](int, int, int, QCalDataUnit&) { ++n; });
            return n;
        });
    fprintf(fp,
            "%s:8:%zu\n%s:RecalTable2:\nReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\t"
            "EmpiricalQuality\tObservations\tErrors\n",
            kHeadPrefix, rows2, kHeadPrefix);
    // The pass is the outer loop, so no cycle row comes before the last key's context rows.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t key = 0; key < tables_.size() && key < keys_.size(); ++key) {
            if (!tables_[key]) continue;
            forEachCovariate(key, pass == 1, [&](int ev, int q, int v, QCalDataUnit& d) {
                const int r = reportedOf(ev, q);
                d.reported = r;
                d.empirical = empiricalQuality(d.observations, cap, r, d.errors);
                // Cycles are stored from index 0 up but run from -max: with a maximum of 500,
                // index 0 is cycle -500 and index 500 is cycle 0.
                std::string value = pass == 1 ? std::to_string(v - max) : contextText(v, contextSize(ev));
                snprintf(buf, sizeof buf, "%d\t%s\t%s\t%c\t%.2f\t%lld\t%.2f", r, value.c_str(),
                         pass == 1 ? "Cycle" : "Context", kQCalEventLetters[ev], d.empirical,
                         (long long)d.observations, double(d.errors) / kQCalErrorScale);
                emit(key, buf);
            });
        }
    }
    fputc('\n', fp);
    // Both are taken before fclose, which may change errno and ends the use of fp. Buffered output
    // may also fail only while closing, so the result of fclose counts as well.
    const bool failed = ferror(fp) != 0;
    const int err = errno;
    if (fclose(fp) != 0 || failed)
        throw RuntimeError(formatError(ERR_FMT("Failed to write to file %s: %s\n"), path.c_str(),
                                       strerror(failed ? err : errno)));
}

// Ends every partial table, so that a cut one is refused.
constexpr uint32_t kPartialEnd = 0x444e4551;

// The order and width of the fields are a contract with readPartialTable, which reads them one by
// one; a change here needs the same change there.
void AlignQualBase::writeBinary(const std::string& path) {
    // Opened through the one door before the work: a stream output (a pipe,
    // standard output) is written through its own descriptor, never reopened.
    FILE* fp = fopenRunFile(path.c_str());
    if (!fp)
        throw RuntimeError(formatError(ERR_FMT("Failed to open file %s: %s\n"), path.c_str(), strerror(errno)));
    // Closes the file if anything below throws, for instance while the table is being collected in
    // memory.
    std::unique_ptr<FILE, int (*)(FILE*)> file(fp, fclose);
    std::ostringstream out;
    args.write(out);
    put(out, int32_t(kQCalQualities));
    for (int ev = 0; ev < kQCalEvents; ++ev) put(out, int32_t(partSize_[ev]));
    put(out, int32_t(kQCalMinQualityCounted));
    // Per quality there is one entry for each context and one more: a context size of 2 gives 16 +
    // 1 = 17 times kQCalQualities.
    put(out, int32_t(kQCalQualities * ((1 << (2 * contextSize(0))) + 1)));
    put(out, int32_t(kQCalQualities * ((1 << (2 * contextSize(1))) + 1)));
    put(out, int32_t(-args.maximum_cycle_value));
    put(out, int32_t(args.maximum_cycle_value));
    put(out, uint32_t(keys_.size()));
    const size_t perKey = datumsPerKey();
    for (size_t i = 0; i < keys_.size(); ++i) {
        const QCalDataUnit* t = i < tables_.size() ? tables_[i].get() : nullptr;
        // A key without a table is written as a lone 0, with neither name nor datums after it. The
        // reader relies on this and goes straight on to the next count.
        put(out, uint32_t(t ? perKey : 0));
        if (!t) continue;
        putString(out, keys_[i].key);
        // The datums are written as raw memory, so a change of their size would change the file
        // layout; this stops the build instead.
        static_assert(sizeof(QCalDataUnit) == 32, "datums are 32 bytes on file");
        out.write(reinterpret_cast<const char*>(t), std::streamsize(perKey * sizeof(QCalDataUnit)));
    }
    put(out, uint32_t(names_.size()));
    for (const auto& e : names_) {
        putString(out, e.first);
        put(out, uint32_t(e.second.size()));
        for (const auto& n : e.second) putString(out, n);
    }
    put(out, uint32_t(runDigest));
    put(out, kPartialEnd);
    const std::string bytes = out.str();
    // Cleared so that an older error is not reported for this write. If the write fails without
    // setting errno, EIO stands in.
    errno = 0;
    const bool wrote = fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size() && fflush(fp) == 0;
    const int err = errno ? errno : EIO;
    // The close comes first in the condition, so it also happens after a failed write. release
    // hands the file over, which keeps the pointer from closing it a second time.
    if (fclose(file.release()) != 0 || !wrote)
        throw RuntimeError(
            formatError(ERR_FMT("Failed to write to file %s: %s\n"), path.c_str(), strerror(wrote ? errno : err)));
}

// ------------------------------------------------------------ partial reading

bool AlignQualBase::readPartialTable(const char* path, std::vector<std::unique_ptr<QCalDataUnit[]>>& out) {
    // Cleared at the start and again on each failure below, so a false return leaves no half-read
    // tables in out.
    out.clear();
    // A binary partial table, each count and size checked as read.
    InputFileBuf file(path);
    std::istream in(&file);
    if (!file.isOpen()) {
        fprintf(stderr, lookupErrorFormat(ERR_FMT("Failed to open file %s: %s\n")), path, strerror(errno));
        return false;
    }
    // Prints the message, empties out and returns false, so a failing read can end the method in
    // one statement.
    auto shortRead = [&]() {
        fprintf(stderr, "File %s terminated unexpectedly\n", path);
        out.clear();
        return false;
    };
    auto badGeometry = [&](const std::string& what) {
        fprintf(stderr, "Error: partial table %s %s\n", path, what.c_str());
        out.clear();
        return false;
    };
    RecalArguments fileArgs;
    if (!fileArgs.read(in)) return shortRead();
    int32_t nq = 0, parts[3] = {0, 0, 0}, minQ = 0, ctx[2] = {0, 0}, cyc[2] = {0, 0};
    if (!get(in, nq) || !get(in, parts[0]) || !get(in, parts[1]) || !get(in, parts[2]) || !get(in, minQ) ||
        !get(in, ctx[0]) || !get(in, ctx[1]) || !get(in, cyc[0]) || !get(in, cyc[1]))
        return shortRead();
    // Checked before computeGeometry and any allocation, because the sizes below are derived from
    // these arguments.
    std::string bad = fileArgs.checkGeometry();
    if (!bad.empty()) return badGeometry("has " + bad);
    // The first partial table defines the geometry; later ones must match it.
    const bool fresh = keys_.empty();
    if (fresh) {
        RecalArguments keep = fileArgs;
        args = keep;
        computeGeometry();
    } else if (fileArgs.maximum_cycle_value != args.maximum_cycle_value ||
               fileArgs.mismatches_context_size != args.mismatches_context_size ||
               fileArgs.indels_context_size != args.indels_context_size) {
        char buf[200];
        snprintf(buf, sizeof buf,
                 "has maximum_cycle_value %d and context sizes %d/%d, unlike the tables before it (%d, %d/%d)",
                 fileArgs.maximum_cycle_value, fileArgs.mismatches_context_size, fileArgs.indels_context_size,
                 args.maximum_cycle_value, args.mismatches_context_size, args.indels_context_size);
        return badGeometry(buf);
    }
    // The stored sizes are compared with those computed from the arguments. A negative size
    // becomes a huge size_t in the cast and is refused too.
    if (nq != kQCalQualities || size_t(parts[0]) != partSize_[0] || size_t(parts[1]) != partSize_[1] ||
        size_t(parts[2]) != partSize_[2] || cyc[0] != -args.maximum_cycle_value || cyc[1] != args.maximum_cycle_value)
        return badGeometry("declares a table layout that does not follow from its arguments");
    uint32_t K = 0;
    if (!get(in, K)) return shortRead();
    const size_t perKey = datumsPerKey();
    for (uint32_t i = 0; i < K; ++i) {
        uint32_t C = 0;
        if (!get(in, C)) return shortRead();
        if (C == 0) continue;
        // Checked before allocating, so the array size comes from the geometry and not from this
        // count.
        if (C != perKey) return badGeometry("has a key table of " + std::to_string(C) + " datums, expected " +
                                            std::to_string(perKey));
        std::string key;
        if (!qcalReadString(in, key)) return shortRead();
        // Keys are matched by name, so tables of runs whose headers list
        // read groups in another order still add up per key.
        const int32_t idx = registerKey(key, -1);
        // registerKey may have added the key, so out has to grow before idx is used on it.
        if (out.size() < keys_.size()) out.resize(keys_.size());
        // A second table for the same key would replace the counts of the first.
        if (out[size_t(idx)]) return badGeometry("lists key " + key + " twice");
        std::unique_ptr<QCalDataUnit[]> t(new QCalDataUnit[perKey]);
        if (!in.read(reinterpret_cast<char*>(t.get()), std::streamsize(perKey * sizeof(QCalDataUnit))))
            return shortRead();
        out[size_t(idx)] = std::move(t);
    }
    uint32_t L = 0;
    if (!get(in, L)) return shortRead();
    for (uint32_t i = 0; i < L; ++i) {
        std::string key;
        uint32_t N = 0;
        if (!qcalReadString(in, key) || !get(in, N)) return shortRead();
        std::vector<std::string> list;
        for (uint32_t j = 0; j < N; ++j) {
            std::string name;
            if (!qcalReadString(in, name)) return shortRead();
            list.push_back(std::move(name));
        }
        // Replaces the list an earlier partial table gave for this key; the names are not merged.
        names_[key] = std::move(list);
    }
    uint32_t digest = 0, end = 0;
    if (!get(in, digest) || !get(in, end)) return shortRead();
    // The marker has to be the last thing in the file: peek finds both trailing bytes and a second
    // table appended to the first.
    if (end != kPartialEnd || in.peek() != std::char_traits<char>::eof())
        return badGeometry("is not a partial table: it does not end where its content does");
    // Set only once a table has been read to its end, so a file refused earlier does not become
    // the one that later digests are compared with.
    if (firstPartial_.empty()) {
        firstPartial_ = path;
        runDigest = digest;
    } else if (digest != runDigest) {
        return badGeometry("is of another run than " + firstPartial_ + " (other contigs or read groups)");
    }
    // Gives out a slot for each key known so far; keys this file has no table for stay null.
    out.resize(keys_.size());
    return true;
}
