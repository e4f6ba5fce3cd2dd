// The segment file: one line per segment of one sample (position, number of
// targets, mean copy ratio, call), written contig by contig and read back
// over the same target list.
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "algo/cnv/segment/Segments.h"
#include "readdata/io/TextLines.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/StringUtil.h"

namespace {

// The column order must match the field indexes used in readCnvSegments, which recognises this
// line by its first six characters.
const char kHeader[] = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
std::string illFormed(const std::string& path) { return "CNV result file " + path + " is ill-formed."; }
std::string otherSample(const std::string& path) {
    return "Sample name of the CNV result file " + path + " does not match.";
}
const char kMismatch[] = "Interval list contig/start/end locus does not match those in the CNV result file.";

// Only the sign is stored, so a call of 2 is written as + and comes back as 1.
const char* callText(int call) { return call > 0 ? "+" : call < 0 ? "-" : "0"; }

// Strips both ends, so the last field carries no line ending; a line of nothing but white space
// becomes empty.
std::string trimmed(const char* line) {
    const char* ws = " \t\r\n\f\v";
    const std::string s(line);
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return std::string();
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// Checks that each segment will be written before it opens any output, so a bad contig layout
// throws without touching a file. Segments are grouped by the contig of their first target and
// written in the order of contigs.
void Segments::write(const std::string& path, const std::string& sample,
                     const std::vector<std::string>& contigs) const {
    // A segment starting at or past the end of the target list has no first target, so its own
    // contig name is used.
    auto contigOf = [this](const CBSSegment& s) {
        return s.start < static_cast<int>(targets_.size()) ? std::string(targets_[size_t(s.start)]->contig) : s.contig;
    };
    // The first stretch of each contig, in segment order.
    std::map<std::string, size_t> firstOf;
    std::vector<std::string> segContig(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        segContig[i] = contigOf(*segments[i]);
        // emplace keeps the first entry, so a contig that comes back later still points to its
        // first stretch. For contigs A, A, B, A the map holds A at 0 and B at 2, and the last
        // segment stays unmarked and raises the error below.
        if (i == 0 || segContig[i] != segContig[i - 1]) firstOf.emplace(segContig[i], i);
    }
    // Every segment must find its line: a contig outside the list or split
    // into stretches would lose segments without a word.
    std::vector<char> written(segments.size(), 0);
    std::set<std::string> listed;
    for (const std::string& c : contigs) {
        auto it = firstOf.find(c);
        // Contigs without segments are passed over, and a repeated name is handled once.
        if (it == firstOf.end() || !listed.insert(c).second) continue;
        for (size_t i = it->second; i < segments.size() && segContig[i] == c; ++i) written[i] = 1;
    }
    for (size_t i = 0; i < segments.size(); ++i) {
        if (written[i]) continue;
        // A listed contig with an unmarked segment means its segments are split into stretches;
        // otherwise the contig itself is absent from contigs.
        const bool known = listed.count(segContig[i]) != 0;
        throw RuntimeError(formatError(ERR_FMT("%s: Cannot write segment file %s: the segments of contig %s %s"),
                                       name.c_str(), path.c_str(), segContig[i].c_str(),
                                       known ? "are not listed together"
                                             : "lie on a contig that is not in the reference's contig list"));
    }

    int err = 0;
    const std::string staged = stageOutput(path, &err);
    // An empty staged name means staging failed; err then supplies the reason if it was set, and
    // errno does otherwise.
    FILE* fp = staged.empty() ? nullptr : fopenRunFile(staged.c_str());
    if (!fp)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open file %s: %s\n"), "CNV", path.c_str(),
                                       strerror(err ? err : errno)));
    fputs(kHeader, fp);
    for (const std::string& c : contigs) {
        auto it = firstOf.find(c);
        if (it == firstOf.end()) continue;
        // The same walk as in the check above, so the lines written are exactly the segments
        // marked there.
        for (size_t i = it->second; i < segments.size() && segContig[i] == c; ++i) {
            const CBSSegment& s = *segments[i];
            const Target* first = targets_[size_t(s.start)];
            const Target* last = targets_[size_t(s.end - 1)];
            // Start becomes 1-based while the end stays as it is, since an exclusive 0-based end
            // equals an inclusive 1-based one: [99, 200) is written as 100 and 200.
            fprintf(fp, "%s\t%s\t%d\t%d\t%d\t%f\t%s\n", sample.c_str(), c.c_str(), int(first->start + 1),
                    int(last->end), s.n, s.mean, callText(s.call));
        }
        firstOf.erase(it);  // a contig listed twice is written once
    }
    // A write error (a full disk) shows as a failed close.
    const bool bad = ferror(fp) != 0;
    // Saved before fclose, which may change errno. fclose stands first in the condition, so the
    // file is closed even after a write error.
    const int savedErrno = errno;
    if (fclose(fp) != 0 || bad)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to close file %s: %s\n"), name.c_str(), path.c_str(),
                                       strerror(bad ? savedErrno : errno)));
}

// Rebuilds segments by handing each row the next np targets of the list, so rows must follow the
// target order without gaps. The mean and call come from the file, while the values come from
// signal.
std::unique_ptr<Segments> readCnvSegments(const std::string& sample, const std::string& path,
                                          std::vector<const IntervalList::Target*> targets, const double* signal) {
    // The CBSSegment constructor copies its values out of signal, so a null signal is acceptable
    // only when there are no targets to cover.
    assert(signal != nullptr || targets.empty());
    const std::unique_ptr<TextLineReader> in = TextLineReader::open(path);
    if (!in) throw InvalidArgument("Failed to open file segment file.");
    auto segs = std::make_unique<Segments>(std::move(targets), signal);
    const std::vector<const IntervalList::Target*>& list = segs->targets();
    const long total = static_cast<long>(list.size());
    // Index of the first target not yet covered by a row.
    long d = 0;
    std::string_view text;
    while (in->next(&text)) {
        if ((!text.empty() && text[0] == '#') || text.compare(0, 6, "Sample") == 0) continue;
        const std::vector<std::string> f = splitByChar(trimmed(std::string(text).c_str()), '\t');
        if (f.size() != 7) throw RuntimeError(illFormed(path));
        if (f[0] != sample) throw RuntimeError(otherSample(path));
        // Numbers read whole: a line cut inside a number is damaged, not short.
        uint32_t start = 0, end = 0;
        int64_t np = 0;
        double meanValue = 0;
        if (readWholeInt<uint32_t>(f[2].c_str(), 0, UINT32_MAX, &start, 0) != NumberText::Ok ||
            readWholeInt<uint32_t>(f[3].c_str(), 0, UINT32_MAX, &end, 0) != NumberText::Ok ||
            readWholeInt64(f[4].c_str(), INT64_MIN, INT64_MAX, &np) != NumberText::Ok ||
            readFiniteDouble(f[5].c_str(), &meanValue) != NumberText::Ok)
            throw RuntimeError(illFormed(path));
        // Rounded to single precision, so the mean carries no more than a float's digits.
        const double mean = static_cast<double>(static_cast<float>(meanValue));
        const int call = f[6] == "+" ? 1 : f[6] == "-" ? -1 : 0;
        // A row of no targets, or one running past the list, covers no
        // targets of its own.
        if (np <= 0 || np > total - d) throw RuntimeError(kMismatch);
        const IntervalList::Target* first = list[size_t(d)];
        const IntervalList::Target* last = list[size_t(d + np - 1)];
        // The file's start is 1-based, so 1 is taken off before comparing; a start of 0 wraps to
        // UINT32_MAX. Only the outer ends of the row are compared, not the targets between them.
        if (f[1] != first->contig || start - 1 != first->start || end != last->end) throw RuntimeError(kMismatch);
        // With d = 5 and np = 3 the segment covers targets 5 to 7, and the next row begins at 8.
        // The owner pointer stays valid after the return because the Segments object itself does
        // not move.
        auto seg = std::make_unique<CBSSegment>(f[1], segs.get(), int(d), int(d + np));
        seg->call = call;
        seg->mean = mean;
        segs->segments.push_back(std::move(seg));
        d += np;
    }
    return segs;
}
