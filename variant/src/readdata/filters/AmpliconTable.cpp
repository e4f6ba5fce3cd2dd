// The amplicon table of TrimPrimer: loading and checking the table file, the
// reference bases of the amplicons, the window searches and the statistics.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

#include "base/OutputStaging.h"
#include "base/DataNumber.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TextLines.h"
#include "readdata/filters/PrimerAligner.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/reads/ReadLite.h"
#include "readdata/filters/TrimPrimer.h"

namespace {

// Guards every merge of a clone's counts into its source object.
std::mutex& statisticsMutex() {
    // The function-local static is built on the first call, and the language makes that step
    // thread-safe. One mutex serves the clones of all TrimPrimer objects, so merges into different
    // sources wait for each other as well.
    static std::mutex m;
    return m;
}

// Works in int64_t because the callers hold uint32_t positions, whose plain difference would wrap
// when the first is the smaller.
int64_t distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// Fields of one trimmed line: a field ends at a tab or a space; spaces after
// a space are skipped, nothing after a tab; an empty field ends the list.
void splitFields(char* p, char* end, std::vector<char*>& fields) {
    // The fields point into the caller's buffer, which is cut up with NUL bytes, so they last as
    // long as that line does; the last field relies on the NUL the caller has put at end.
    // "chr1\t5\t\t7" gives two fields, as the empty third one stops the loop, and the caller's
    // demand for 8 then rejects the line.
    fields.clear();
    while (p < end) {
        char* q = p;
        while (q < end && *q != '\t' && *q != ' ') ++q;
        if (q == p) break;
        fields.push_back(p);
        if (q == end) break;
        // Must be read before the separator is overwritten with NUL.
        const bool space = *q == ' ';
        *q++ = 0;
        if (space)
            while (q < end && *q == ' ') ++q;
        p = q;
    }
}

// A position of the table: decimal, read whole; one out of range leaves the
// nearer bound, so the later checks of the line still speak of it.
bool parsePosition(const char* text, uint32_t* out) {
    int64_t v = 0;
    const NumberText t = readWholeInt64(text, 0, 4294967295, &v);
    // An out-of-range value still returns false but leaves a bound behind: "-5" gives 0 and
    // "5000000000" gives 4294967295. Other unreadable text leaves *out untouched.
    if (t == NumberText::OutOfRange) *out = text[0] == '-' ? 0 : 4294967295u;
    if (t != NumberText::Ok) return false;
    *out = uint32_t(v);
    return true;
}

}  // namespace

TrimPrimer::Panel::~Panel() = default;

// Fills rows in file order, then the per-contig index. A file that can't be opened, a read error
// or a bad line makes it return false; after a bad line reading goes on, so that one run can
// report several. The index stays empty unless the whole table is good.
bool TrimPrimer::loadAmpliconTable(const std::string& path) {
    std::unique_ptr<IOHandle> in(openTextInput(path.c_str()));
    if (!in) {
        fprintf(stderr, "Failed to open file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    Panel& p = *panel_;
    p.rows.clear();
    p.index.clear();
    RowKeys seen("amplicon row");
    std::vector<char*> fields;
    char line[1024];
    int lineNo = 0;
    int errors = 0;
    for (;;) {
        // Asks for one byte less than the buffer holds, which leaves room for the NUL at line[n].
        // End of file and a read error both end the loop here; in->error() tells them apart
        // afterwards.
        const ssize_t n = in->read_until(line, 1023, '\n');
        if (n <= 0) break;
        line[n] = 0;
        ++lineNo;
        if (line[0] == '#' || strncmp(line, "browser", 7) == 0 || strncmp(line, "track", 5) == 0) continue;
        char* s = line;
        char* e = line + n;
        while (s < e && isspace(static_cast<unsigned char>(*s))) ++s;
        while (e > s && isspace(static_cast<unsigned char>(e[-1]))) --e;
        *e = 0;
        splitFields(s, e, fields);
        if (fields.empty()) continue;  // blank lines carry nothing
        if (fields.size() != 8) {
            fprintf(stderr, "Failed to parse line %d: %zu columns, where an amplicon line has 8\n", lineNo,
                    fields.size());
            ++errors;
        } else {
            Amplicon a;
            a.contig = fields[0];
            const bool startRead = parsePosition(fields[1], &a.pcrStart);
            if (!startRead) {
                fprintf(stderr, "Invalid PCR start value %s at line %d\n", fields[1], lineNo);
                ++errors;
            }
            const bool endRead = parsePosition(fields[2], &a.pcrEnd);
            if (!endRead) {
                fprintf(stderr, "Invalid PCR end value %s at line %d\n", fields[2], lineNo);
                ++errors;
            }
            // Needs both values read, because two rejected ones may have been set to the same
            // bound and would pass for an empty amplicon.
            if (startRead && endRead && a.pcrStart == a.pcrEnd) {
                // It would hold no base, so no read could be trimmed to it.
                fprintf(stderr, "Empty amplicon at line %d: PCR start equals PCR end %u\n", lineNo, a.pcrEnd);
                ++errors;
            }
            if (a.pcrStart > a.pcrEnd) {
                fprintf(stderr, "PCR start > PCR end at line %d\n", lineNo);
                ++errors;
            }
            if (!parsePosition(fields[6], &a.insertStart)) {
                fprintf(stderr, "Invalid insert start value %s at line %d\n", fields[6], lineNo);
                ++errors;
            }
            if (!parsePosition(fields[7], &a.insertEnd)) {
                fprintf(stderr, "Invalid insert end value %s at line %d\n", fields[7], lineNo);
                ++errors;
            }
            // This check and the next two enforce pcrStart <= insertStart <= insertEnd <= pcrEnd.
            // Equal values pass, so an insert may reach the PCR ends or be empty.
            if (a.insertEnd < a.insertStart) {
                fprintf(stderr, "insert end < insert start at line %d\n", lineNo);
                ++errors;
            }
            if (a.insertStart < a.pcrStart) {
                fprintf(stderr, "insert start < PCR start at line %d\n", lineNo);
                ++errors;
            }
            if (a.pcrEnd < a.insertEnd) {
                fprintf(stderr, "PCR end < insert end at line %d\n", lineNo);
                ++errors;
            }
            // errors counts over the whole file, so after the first bad line no further row is
            // stored or tested for repetition, while the format of later lines is still checked.
            if (errors == 0) {
                const std::string repeat =
                    seen.repeat("amplicon file " + path, size_t(lineNo),
                                a.contig + ":" + std::to_string(a.pcrStart) + "-" + std::to_string(a.pcrEnd));
                if (!repeat.empty()) {
                    fprintf(stderr, "Duplicated amplicon at line %d\n%s\n", lineNo, repeat.c_str());
                    errors = 1;
                }
                a.column4 = fields[3];
                a.column5 = fields[4];
                a.column6 = fields[5];
                // Taken before the push, so the id is the row's place in rows, starting at 0. The
                // counters in stats_.rows follow the same numbering.
                a.id = int(p.rows.size());
                p.rows.push_back(std::move(a));
            }
        }
        // One line can add several errors, so the count may jump past 10; hence a comparison with
        // >=.
        if (errors >= 10) break;
    }
    if (in->error()) {
        fprintf(stderr, "Failed to read file at line %d: %s\n", lineNo, in->strerror());
        return false;
    }
    in->close();
    if (errors) return false;
    // The index stores addresses of elements of rows, so it is built after the last push_back;
    // growing rows later would leave these pointers dangling. A row is entered under its start and
    // under its end, which lets a search reach it from either side.
    for (const Amplicon& a : p.rows) {
        ContigIndex& idx = p.index[a.contig];
        idx.emplace(a.pcrStart, &a);
        idx.emplace(a.pcrEnd, &a);
    }
    return true;
}

// The order matters: the table is loaded, its rows are checked against the reference, and only
// then is memory taken for their bases. initialized_ is set last, and finish writes no report
// without it.
bool TrimPrimer::init(FAHandle* reference) {
    if (!reference) {
        fprintf(stderr, "%s: requires reference\n", name.c_str());
        return false;
    }
    if (!loadAmpliconTable(ampliconTable)) {
        fprintf(stderr, "%s: failed to load amplicon_table %s\n", name.c_str(), ampliconTable.c_str());
        return false;
    }
    Panel& p = *panel_;
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    reference->getContigs(contigs, contigIndex);
    p.contigs.clear();
    for (const Contig& c : contigs) p.contigs.emplace_back(c.name);
    for (const Amplicon& a : p.rows) {
        auto it = contigIndex.find(a.contig);
        if (it == contigIndex.end()) {
            fprintf(stderr, "%s: contig %s in the amplicon table don't match the reference\n", name.c_str(),
                    a.contig.c_str());
            return false;
        }
        // The bases are held in memory; a span past the contig end is a table
        // made for another reference.
        if (a.pcrEnd > contigs[size_t(it->second)].length) {
            fprintf(stderr, "%s: amplicon %s:%u-%u in the amplicon table lies past the end of the contig\n",
                    name.c_str(), a.contig.c_str(), a.pcrStart + 1, a.pcrEnd);
            return false;
        }
    }
    if (calcStat) {
        // One set of four zero counters per amplicon, in the order of p.rows; finish and the merge
        // in the destructor pair them by index.
        stats_ = AmpliconStats();
        stats_.rows.assign(p.rows.size(), {{0, 0, 0, 0}});
    }
    for (Amplicon& a : p.rows) {
        // pcrStart is 0-based and pcrEnd exclusive, so the difference is the number of bases: 999
        // to 1200 gives 201. Messages and the metrics file add 1 to the start and so show the same
        // span as 1000 to 1200.
        a.bases.assign(size_t(a.pcrEnd - a.pcrStart), '\0');
        if (a.bases.empty()) continue;
        if (reference->fetch(a.contig.c_str(), a.pcrStart, a.pcrEnd, &a.bases[0]) < 0)
            fprintf(stderr, "%s: failed to fetch reference %s:%u-%u\n", name.c_str(), a.contig.c_str(),
                    a.pcrStart + 1, a.pcrEnd);
    }
    if (advancedMatch) {
        p.aligner = makePrimerAligner();
        if (!p.aligner) {
            fprintf(stderr, "%s: advanced_match needs the Smith-Waterman aligner, which this program lacks\n",
                    name.c_str());
            return false;
        }
    }
    initialized_ = true;
    return true;
}

// Keeps the answer for the last contig asked, so a run of calls with the same contig needs one map
// search. A contig without rows is remembered too, as null. The pointer leads into panel_->index
// and must not be used after that map is cleared.
const TrimPrimer::ContigIndex* TrimPrimer::lookup(const char* contig) {
    if (!contig) return nullptr;
    if (cacheValid_ && cachedContig_ == contig) return cachedIndex_;
    auto it = panel_->index.find(contig);
    cachedIndex_ = it == panel_->index.end() ? nullptr : &it->second;
    cachedContig_ = contig;
    cacheValid_ = true;
    return cachedIndex_;
}

// Visits the rows with an end in the window [x - tol, y + tol] in key order,
// as the searches share it. Both bounds are inclusive: a row whose start lies
// exactly at y + tol, or whose end exactly at x - tol, is tol away and must
// be seen by the one-end searches (with tol 0 they would find nothing).
template <class Fn>
static void walkWindow(const TrimPrimer::ContigIndex& idx, uint32_t x, uint32_t y, int tol, Fn fn) {
    // Both bounds avoid uint32_t wrap-around: with x = 3 and tol = 5 the lower one is clamped to
    // 0, and the upper one is summed in 64 bits for a y close to 4294967295.
    const uint32_t lo = x < uint32_t(tol) ? 0 : x - uint32_t(tol);
    const uint64_t hi = uint64_t(y) + uint64_t(tol);
    for (auto it = idx.lower_bound(lo); it != idx.end() && it->first <= hi; ++it) fn(it->second);
}

// Prefers the row with the smallest sum of the two end distances. For a read at 1000-1200 and a
// tolerance of 5, a row 998-1203 scores 2 + 3 = 5. That row is visited twice, under 998 and under
// 1203, without effect, as only a strictly smaller score replaces best. chosen_ is written by the
// second walk alone and keeps its old value when the first one succeeds.
const Amplicon* TrimPrimer::searchBothEnds(const char* contig, uint32_t start, uint32_t end, const ReadLite& view) {
    const ContigIndex* idx = lookup(contig);
    if (!idx) return nullptr;
    const Amplicon* best = nullptr;
    int64_t bestScore = 0;
    walkWindow(*idx, start, end, alignTol, [&](const Amplicon* a) {
        const int64_t dS = distance(a->pcrStart, start), dE = distance(a->pcrEnd, end);
        // The window spans the whole read, so it also yields rows that merely have an end
        // somewhere inside it; both distances must be tested here.
        if (dS <= alignTol && dE <= alignTol && (!best || dS + dE < bestScore)) {
            best = a;
            bestScore = dS + dE;
        }
    });
    if (best || !advancedMatch || !panel_->aligner) return best;

    // Second walk: one end within tolerance, the other primer maybe inside a
    // soft clip. A row met twice places again; the tie rule keeps the first.
    PrimerPlacement placement;
    walkWindow(*idx, start, end, alignTol, [&](const Amplicon* a) {
        const bool inS = distance(a->pcrStart, start) <= alignTol, inE = distance(a->pcrEnd, end) <= alignTol;
        // Exactly one end has to fit. A row with both ends in tolerance would have been found by
        // the first walk.
        if (inS == inE) return;
        if (!placePrimer(view, *a, placement)) return;
        const int64_t score = int64_t(placement.startDistance) + placement.endDistance;
        if (!best || score < bestScore) {
            best = a;
            bestScore = score;
            // Copied only for a better score, since placement is reused for the next row.
            chosen_ = placement;
        }
    });
    return best;
}

// The index mixes starts and ends, so a row can turn up through the end that was not asked for.
// Measuring the distance on the requested side drops it unless that side is close as well.
const Amplicon* TrimPrimer::searchOneEnd(const char* contig, uint32_t position, bool pcrStartSide) {
    const ContigIndex* idx = lookup(contig);
    if (!idx) return nullptr;
    const Amplicon* best = nullptr;
    int64_t bestDist = 0;
    walkWindow(*idx, position, position, alignTol, [&](const Amplicon* a) {
        const int64_t d = distance(pcrStartSide ? a->pcrStart : a->pcrEnd, position);
        if (d <= alignTol && (!best || d < bestDist)) {
            best = a;
            bestDist = d;
        }
    });
    return best;
}

// A clone hands over its counts here, through a pointer to the source's statistics. So clones must
// be destroyed before their source, and before the source's finish if their counts are to appear
// in the report.
TrimPrimer::~TrimPrimer() {
    if (isClone_) {
        if (calcStat && sourceStats_) {
            std::lock_guard<std::mutex> lock(statisticsMutex());
            AmpliconStats& to = *sourceStats_;
            to.unmatched += stats_.unmatched;
            to.skipped += stats_.skipped;
            for (size_t i = 0; i < stats_.rows.size() && i < to.rows.size(); ++i)
                for (int k = 0; k < 4; ++k) to.rows[i][size_t(k)] += stats_.rows[i][size_t(k)];
            for (const auto& e : stats_.crossMatches) to.crossMatches[e.first] += e.second;
        }
    } else if (!finished_) {
        // No one called finish: report anyway, but a failure can only be printed.
        finish();
    }
    bam1_destroy(scratch_);
}

// finished_ is set before any work, so a second call, the destructor's included, returns true
// without another report even if the first one failed. A clone returns at once because its counts
// reach the report through its source.
bool TrimPrimer::finish() {
    if (isClone_ || finished_) return true;
    finished_ = true;
    if (!calcStat || !initialized_) return true;
    int64_t sums[4] = {0, 0, 0, 0};
    for (const auto& r : stats_.rows)
        for (int k = 0; k < 4; ++k) sums[k] += r[size_t(k)];
    int64_t cross = 0;
    for (const auto& e : stats_.crossMatches) cross += e.second;
    const std::pair<const char*, int64_t> lines[] = {
        {"total_matched", sums[AmpliconStats::TOTAL]},        {"match_start", sums[AmpliconStats::MATCH_START]},
        {"match_end", sums[AmpliconStats::MATCH_END]},        {"match_both_ends", sums[AmpliconStats::MATCH_BOTH]},
        {"unmatched", stats_.unmatched},                      {"skipped", stats_.skipped},
        {"cross_matched", cross},
    };
    auto summary = [&](FILE* f) {
        fputs("Amplicon stat:\n", f);
        for (const auto& l : lines) fprintf(f, "%s : %ld\n", l.first, long(l.second));
    };
    summary(stderr);
    if (metrics.empty()) return true;

    // Staged like every output: a run that fails later leaves an earlier
    // file of that name as it was.
    int err = 0;
    std::string temp;
    try {
        temp = stageOutput(metrics, &err);
    } catch (const std::exception& e) {
        // Reached from the destructor too: a message, never an escape.
        fprintf(stderr, "%s\n", e.what());
        return false;
    }
    FILE* f = temp.empty() ? nullptr : fopenRunFile(temp.c_str());
    if (!f) {
        // With an empty temp the staging failed and err is the code to show; otherwise the open
        // failed and errno is.
        fprintf(stderr, "Failed to open file %s: %s\n", metrics.c_str(), strerror(temp.empty() ? err : errno));
        return false;
    }
    const std::string rule(67, '-');
    summary(f);
    fprintf(f, "%s\n", rule.c_str());
    fputs("id total_matches match_start match_end match_both chr pcr_start pcr_end insert_start insert_end\n", f);
    const std::vector<Amplicon>& rows = panel_->rows;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Amplicon& a = rows[i];
        const auto& c = stats_.rows[i];
        fprintf(f, "%d %ld %ld %ld %ld %s %u %u %u %u\n", a.id, long(c[0]), long(c[1]), long(c[2]), long(c[3]),
                a.contig.c_str(), a.pcrStart + 1, a.pcrEnd, a.insertStart + 1, a.insertEnd);
    }
    fprintf(f, "%s\n", rule.c_str());
    fputs("cross matched:\n", f);
    fputs("amp1 amp2 matches\n", f);
    for (const auto& e : stats_.crossMatches)
        fprintf(f, "%d %d %ld\n", e.first.first, e.first.second, long(e.second));
    // The error flag of a stream stays set, so one test covers all the writes above. errno is
    // saved because fclose may change it, and the file gets closed before either failure is
    // returned. fclose needs its own check, as it flushes the data still buffered.
    const bool writeFailed = ferror(f) != 0;
    const int writeErrno = errno;
    if (fclose(f) != 0) {
        fprintf(stderr, "Failed to close file %s: %s\n", metrics.c_str(), strerror(errno));
        return false;
    }
    if (writeFailed) {
        fprintf(stderr, "Failed to write to %s: %s\n", metrics.c_str(), strerror(writeErrno));
        return false;
    }
    return true;
}
