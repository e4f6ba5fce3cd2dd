/*
 * Reads a tab-separated transcript table into transcripts grouped by contig and genes grouped by
 * name, then answers which of them have an exon overlapping an interval. load checks a row in full
 * before keeping it, and links genes to transcripts in a second pass once the last row is stored.
 * The find methods need a load that returned true, because the gene index table and the
 * gene-to-transcript links are filled after the last row. findGenes builds on findTranscripts,
 * which in turn relies on Transcript::overlaps.
 */
#include "algo/metrics/GeneList.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/DataNumber.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/io/TextLines.h"

namespace {

// The order matters: cdsStat returns the position in this array, and load takes positions 2 and up
// as coding.
const char* const kCdsStat[] = {"none", "unk", "incmpl", "cmpl"};

int cdsStat(const std::string& word) {
    for (int i = 0; i < 4; ++i)
        if (word == kCdsStat[i]) return i;
    return -1;
}

// A whole base-10 int.
bool parseInt(const std::string& text, int& out) {
    return readWholeInt<int>(text.c_str(), INT_MIN, INT_MAX, &out) == NumberText::Ok;
}

}  // namespace

// On failure out keeps the numbers read before the bad piece, so callers must go by the return
// value. An empty piece is accepted in last place and nowhere else.
bool parseIntList(const std::string& text, std::vector<int>& out) {
    out.clear();
    const std::vector<std::string> pieces = splitByChar(text, ',');
    for (size_t i = 0; i < pieces.size(); ++i) {
        // The lists end with a comma.
        if (pieces[i].empty() && i + 1 == pieces.size()) break;
        int v = 0;
        if (!parseInt(pieces[i], v)) return false;
        out.push_back(v);
    }
    return true;
}

// The span test turns away distant intervals before the exon loop. An interval inside an intron
// passes it and still gives false: with exons [100, 200) and [300, 400), the query [200, 300)
// touches neither.
bool GeneList::Transcript::overlaps(int from, int to) const {
    if (!(from < end && start < to)) return false;
    for (size_t i = 0; i < exonStarts.size() && i < exonEnds.size(); ++i)
        if (from < exonEnds[i] && exonStarts[i] < to) return true;
    return false;
}

bool GeneList::load(const std::string& path, const FAHandle* reference) {
    // A gzip'd table (as UCSC ships refGene.txt.gz) reads as its text.
    errno = 0;
    const std::unique_ptr<TextLineReader> in = TextLineReader::open(path);
    if (!in) {
        // errno was zeroed before the open, so a zero here means no system call gave a reason, and
        // ENOENT stands in to keep the message meaningful.
        REPORT_ERROR("Failed to open RefSeq file %s, %s\n", path.c_str(), strerror(errno ? errno : ENOENT));
        return false;
    }
    std::string_view text;
    // 1 a line, 0 the end, -1 a read error (said).
    auto nextLine = [&]() {
        try {
            return in->next(&text) ? 1 : 0;
        } catch (const RuntimeError& e) {
            fprintf(stderr, "Failed to read RefSeq file %s (%s)\n", path.c_str(), e.what());
            return -1;
        }
    };
    int got;
    std::string line;
    int nextIndex = 0;
    int lineNo = 0, firstElsewhere = 0;
    size_t elsewhere = 0;
    std::string firstElsewhereContig;
    while ((got = nextLine()) > 0) {
        line.assign(text);
        // Counted before header lines are skipped, so the number in a message is the line's place
        // in the file.
        ++lineNo;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty() && line[0] == '#') continue;
        const std::vector<std::string> f = splitByChar(line, '\t');
        if (f.size() < 16) {
            fprintf(stderr,
                    "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns (line %d has "
                    "%zu)\n",
                    path.c_str(), lineNo, f.size());
            return false;
        }
        Transcript t;
        // Columns 0 and 11 are parsed just to validate them; both land here and are not used
        // again.
        int unused = 0;
        // The numbers the table holds must be numbers: a misread one would
        // credit intervals to the wrong genes.
        const struct {
            size_t column;
            int* into;
        } numbers[] = {{0, &unused}, {4, &t.start},     {5, &t.end},       {6, &t.codingStart},
                       {7, &t.codingEnd}, {8, &t.exonCount}, {11, &unused}};
        for (const auto& n : numbers)
            if (!parseInt(f[n.column], *n.into) || (n.into == &t.exonCount && t.exonCount < 0)) {
                fprintf(stderr, "Invalid number \"%s\" in column %zu at line %d of RefSeq file %s\n",
                        f[n.column].c_str(), n.column + 1, lineNo, path.c_str());
                return false;
            }
        t.contig = f[2];
        if (t.start >= t.end) {
            fprintf(stderr, "Transcript %s at line %d of RefSeq file %s spans no base (txStart %d, txEnd %d)\n",
                    f[1].c_str(), lineNo, path.c_str(), t.start, t.end);
            return false;
        }
        // A negative length means the reference lacks the contig. Such a transcript is counted for
        // the warning and still goes through the remaining steps, as there is no length to check
        // it against.
        if (reference) {
            const int64_t length = reference->contigLength(t.contig.c_str());
            if (length < 0 && elsewhere++ == 0) {
                firstElsewhere = lineNo;
                firstElsewhereContig = t.contig;
            }
            if (length >= 0 && int64_t(t.end) > length) {
                fprintf(stderr,
                        "Transcript %s ends at %d, past the end of contig %s (length %lld), at line %d of RefSeq "
                        "file %s\n",
                        f[1].c_str(), t.end, t.contig.c_str(), (long long)length, lineNo, path.c_str());
                return false;
            }
        }
        // The frames are checked as numbers and counted against exonCount, but not stored.
        std::vector<int> frames;
        for (const auto& list : {std::make_pair(size_t(9), &t.exonStarts), std::make_pair(size_t(10), &t.exonEnds),
                                 std::make_pair(size_t(15), &frames)})
            if (!parseIntList(f[list.first], *list.second)) {
                fprintf(stderr, "Invalid number list \"%s\" in column %zu at line %d of RefSeq file %s\n",
                        f[list.first].c_str(), list.first + 1, lineNo, path.c_str());
                return false;
            }
        const size_t count = size_t(t.exonCount);
        // Surplus entries are cut, while too few are an error below. A kept transcript therefore
        // has exactly exonCount starts and ends.
        if (t.exonStarts.size() > count) t.exonStarts.resize(count);
        if (t.exonEnds.size() > count) t.exonEnds.resize(count);
        const int startStat = cdsStat(f[13]);
        const int endStat = startStat < 0 ? -1 : cdsStat(f[14]);
        if (startStat < 0 || endStat < 0) {
            fprintf(stderr, "Unknown cds stat descr at line \"%s\" in RefSeq file %s\n", line.c_str(),
                    path.c_str());
            return false;
        }
        // This precedes the coding filter, so a malformed row fails the load even when its
        // transcript is non-coding and would be skipped.
        if (t.exonStarts.size() < count || t.exonEnds.size() < count || frames.size() < count) {
            fprintf(stderr,
                    "Exon starts or ends or frames count does not match exonCount at line \"%s\" in RefSeq file "
                    "%s\n",
                    line.c_str(), path.c_str());
            return false;
        }
        // Only coding transcripts.
        if (startStat < 2 || endStat < 2 || t.codingStart == t.codingEnd) continue;
        // Rows with the same gene name share one Gene, whatever their contig. The index is still
        // -1 when the entry has just been created, and map nodes do not move, so the pointer kept
        // in t.gene stays valid as genes are added.
        Gene& g = genesByName[f[12]];
        if (g.index < 0) {
            g.name = f[12];
            g.index = nextIndex++;
        }
        t.gene = &g;
        byContig[t.contig].push_back(std::move(t));
    }
    if (got < 0) return false;
    if (elsewhere > 0)
        fprintf(stderr,
                "Warning: RefSeq file %s has %zu transcripts on contigs the reference lacks (the first at line %d, "
                "contig %s); no coverage reaches them\n",
                path.c_str(), elsewhere, firstElsewhere, firstElsewhereContig.c_str());
    // Indexes were handed out from 0 without gaps, so each slot receives a gene.
    genesByIndex.assign(size_t(nextIndex), nullptr);
    for (auto& g : genesByName) genesByIndex[size_t(g.second.index)] = &g.second;
    transcripts = exons = 0;
    // Pointers to transcripts are taken after the reading loop because push_back may move a
    // contig's vector while it grows.
    for (const auto& c : byContig) {
        for (const Transcript& t : c.second) {
            t.gene->transcripts.push_back(&t);
            ++transcripts;
            exons += size_t(t.exonCount);
        }
    }
    return true;
}

// Scans the contig's whole list, so the cost grows with its transcripts. The pointers refer into
// this object and must not outlive it; an unknown contig gives an empty result.
std::vector<const GeneList::Transcript*> GeneList::findTranscripts(const std::string& contig, int from,
                                                                   int to) const {
    std::vector<const Transcript*> out;
    auto it = byContig.find(contig);
    if (it == byContig.end()) return out;
    for (const Transcript& t : it->second)
        if (t.overlaps(from, to)) out.push_back(&t);
    return out;
}

// Genes appear in the order of their first overlapping transcript. If the hits belong to genes 4,
// 4 and 7, the result is 4, 7, or 4, 4, 7 with multiple.
std::vector<int> GeneList::findGenes(const std::string& contig, int from, int to, bool multiple) const {
    std::vector<int> out;
    for (const Transcript* t : findTranscripts(contig, from, to)) {
        const int index = t->gene->index;
        bool listed = false;
        for (int i : out) listed = listed || i == index;
        if (!listed || multiple) out.push_back(index);
    }
    return out;
}
