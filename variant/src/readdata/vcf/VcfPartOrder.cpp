/*
 * Checks partial VCF files before they are joined, and throws at the first part that does not fit.
 * checkVcfPartOrder streams the parts once in the given order, carrying the last record's place
 * from part to part, and gathers shard and interval ranges from header lines on the way; once
 * every part has passed, warnUncovered compares those ranges and prints gaps to stderr.
 * checkSortedVcfParts opens each part twice, first for the parsed header and then line by line,
 * and holds later parts to the first one's contigs and sample columns. checkShardPartName looks at
 * the name alone and opens nothing.
 */
#include "readdata/vcf/VcfPartOrder.h"
#include "base/DataNumber.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>

#include <strings.h>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/LineBuffer.h"
#include "base/SameFile.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfRecordStream.h"

namespace {

// Where a record stands in genome order. Only rank and pos are compared; contig is there for
// messages, so rank must be set whenever contig changes. Two records at one place are not before
// each other, so repeated positions pass the order checks.
struct Place {
    int rank = 0;
    long pos = 0;
    std::string contig;
    bool before(const Place& o) const { return rank != o.rank ? rank < o.rank : pos < o.pos; }
    std::string text() const { return contig + ":" + std::to_string(pos); }
};

// The shard ranges and interval strings that the parts' command-line header
// lines gave their runs.
struct PartRanges {
    // Both maps pool the ranges of all parts, keyed by contig name; which part gave a range is not
    // kept.
    IntervalMap shards;
    IntervalMap intervals;
    // Goes up at most once per part, so it can be compared with the number of parts.
    size_t partsWithShards = 0;
    bool intervalsReadable = true;  // false once an interval value is not a string of ranges
};

// Adds the ranges of one option value; false when a piece is not a range.
bool addRanges(const std::string& value, IntervalMap& map) {
    // The pieces are cut in place by writing a zero over each comma, hence the copy. Empty pieces
    // are skipped: "a,,b" gives two ranges, and an empty value gives none yet still returns true.
    // Ranges added before a bad piece stay in the map.
    std::string text = value;
    for (char* piece = &text[0]; piece;) {
        char* comma = endOfIntervalPiece(piece);
        if (comma) *comma = 0;
        Interval iv;
        if (*piece) {
            if (!iv.parse(piece)) return false;
            auto it = map.emplace(iv.contig, std::vector<Interval>()).first;
            // The interval is given the map key's characters, which outlast the local copy that
            // piece points into.
            it->second.emplace_back(it->first.c_str(), iv.start, iv.end);
        }
        piece = comma ? comma + 1 : nullptr;
    }
    return true;
}

// Reads the --shard and --interval values of the algo's own
// "##QuorvaneCommandLine.<algo>=" header line (the lines an input VCF brought
// tell of other runs); true when the line gave a shard.
bool readCommandLineRanges(const std::string& algo, const char* line, PartRanges& out) {
    const std::string tag = "##QuorvaneCommandLine." + algo + "=";
    // The "=" that ends the tag keeps an algo whose name merely begins with this one from
    // matching.
    if (std::strncmp(line, tag.c_str(), tag.size()) != 0) return false;
    std::vector<std::string> words;
    std::string w;
    // Blanks, quotes and line ends separate words. The closing zero is handled like a separator
    // first, so the last word is pushed before the loop stops.
    for (const char* p = line;; ++p) {
        if (*p == ' ' || *p == '"' || *p == '\n' || *p == 0) {
            if (!w.empty()) words.push_back(w);
            w.clear();
            if (*p == 0) break;
        } else {
            w += *p;
        }
    }
    bool sharded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        std::string value;
        bool shard = false, interval = false;
        if (words[i] == "--shard" || words[i] == "--interval") {
            // An option that is the last word has no value to read.
            if (i + 1 >= words.size()) break;
            shard = words[i] == "--shard";
            interval = !shard;
            // Steps over the value, so it is not looked at as an option itself.
            value = words[++i];
        } else if (words[i].compare(0, 8, "--shard=") == 0) {
            shard = true;
            value = words[i].substr(8);
        } else if (words[i].compare(0, 11, "--interval=") == 0) {
            interval = true;
            value = words[i].substr(11);
        } else {
            continue;
        }
        while (!value.empty() && value.back() == '>') value.pop_back();
        // addRanges stands before the "||" so that it runs for every --shard, even when an earlier
        // one has already set sharded.
        if (shard) sharded = addRanges(value, out.shards) || sharded;
        // An interval file may not be at hand where the parts are merged.
        if (interval && !addRanges(value, out.intervals)) out.intervalsReadable = false;
    }
    return sharded;
}

// A header contig without a length reaches to the end of any range.
Locus lengthOf(const Contig& c) { return c.length ? c.length : LOCUS_MAX; }

// Warns of the stretches that the parts' own shards or intervals show the run
// was meant to cover but no part covers. Without shards in every part (a
// part of a whole run), or with the parts' shards one unbroken stretch, there
// is nothing to say: a subset sharded on purpose is not an error.
void warnUncovered(const std::string& algo, size_t partCount, PartRanges& ranges,
                   const std::vector<Contig>& contigs) {
    // The test for zero also covers a call with no parts, where the second comparison alone would
    // let the function go on.
    if (ranges.partsWithShards == 0 || ranges.partsWithShards < partCount) return;
    // NO_COOR is taken out before the contig check below, where a name that the header lacks would
    // switch the intervals off.
    ranges.shards.erase("NO_COOR");
    ranges.intervals.erase("NO_COOR");
    // The code below takes each contig's list to be in position order: it uses front() and back()
    // as the outer bounds and leaves its sweep at the first range past the end.
    mergeIntervalMap(ranges.shards);
    if (ranges.shards.empty()) return;
    // An interval file's path reads as a contig of that name: the header's
    // contigs tell the two apart, as a run refuses an unknown contig.
    for (const auto& named : ranges.intervals) {
        bool known = false;
        for (const Contig& c : contigs) known = known || named.first == c.name;
        if (!known) ranges.intervalsReadable = false;
    }
    const bool byIntervals = ranges.intervalsReadable && !ranges.intervals.empty();
    // What the run was meant to cover, contig by contig in genome order.
    std::vector<Interval> meant;
    if (byIntervals) {
        mergeIntervalMap(ranges.intervals);
        // Walks contigs rather than the map, so that the warning lists gaps in genome order and
        // not by the map's own order. An interval that runs past a contig's known length is cut to
        // it, or the tail would be reported as a gap.
        for (const Contig& c : contigs) {
            auto it = ranges.intervals.find(c.name);
            if (it == ranges.intervals.end()) continue;
            for (const Interval& iv : it->second)
                meant.emplace_back(c.name, iv.start, std::min<Locus>(iv.end, lengthOf(c)));
        }
    } else {
        // Without usable intervals the run is taken to reach from its first shard to its last.
        // Shards on chr1 from 100 and on chr3 up to 50 mean chr1 from 100 to its end, all of chr2,
        // and chr3 up to 50. When no shard lies on a known contig, first stays at contigs.size()
        // and nothing is meant.
        size_t first = contigs.size(), last = 0;
        for (size_t i = 0; i < contigs.size(); ++i)
            if (ranges.shards.count(contigs[i].name)) {
                first = std::min(first, i);
                last = i;
            }
        for (size_t i = first; i < contigs.size() && i <= last; ++i) {
            Locus from = 0, to = lengthOf(contigs[i]);
            auto it = ranges.shards.find(contigs[i].name);
            // Only the outermost contigs are trimmed; those between them count from 0 to their
            // full length, even when no shard names them.
            if (i == first && it != ranges.shards.end()) from = it->second.front().start;
            if (i == last && it != ranges.shards.end()) to = std::min<Locus>(it->second.back().end, to);
            meant.emplace_back(contigs[i].name, from, to);
        }
    }
    std::string missed;
    size_t count = 0;
    for (const Interval& m : meant) {
        // Sweeps the shards over one meant range; at is the first position not yet known to be
        // covered. For 0 to 1000 with shards 0 to 300 and 500 to 1000, at moves to 300, the
        // stretch 300 to 500 is noted, and at ends on 1000, so the last note is empty.
        Locus at = m.start;
        auto it = ranges.shards.find(m.contig);
        // An empty list for a contig without shards, so that the whole meant range falls through
        // to the last note.
        std::vector<Interval> none;
        const std::vector<Interval>& have = it == ranges.shards.end() ? none : it->second;
        auto note = [&](Locus b, Locus e) {
            // Shards that touch or overlap the covered stretch give an empty range here, which is
            // no gap.
            if (b >= e) return;
            // Counting goes on after the tenth gap although the text does not: 13 gaps list ten
            // and end in "and 3 more".
            if (++count > 10) return;
            if (!missed.empty()) missed += ", ";
            const Contig* c = nullptr;
            for (const Contig& k : contigs)
                if (!std::strcmp(k.name, m.contig)) c = &k;
            // A gap over a full contig is shown by the bare name, without a range.
            if (b == 0 && c && e >= lengthOf(*c))
                missed += m.contig;
            else
                missed += Interval(m.contig, b, e).toString();
        };
        for (const Interval& h : have) {
            if (h.end <= at) continue;
            if (h.start >= m.end) break;
            note(at, std::min(h.start, m.end));
            // std::max keeps at from moving back if a shard ends before a stretch already covered.
            at = std::max(at, h.end);
        }
        note(at, m.end);
    }
    if (count == 0) return;
    if (count > 10) missed += " and " + std::to_string(count - 10) + " more";
    fprintf(stderr,
            "Warning: %s: no partial file covers %s, which the parts' own %s show the run was meant to cover; "
            "the merged output has no records there\n",
            algo.c_str(), missed.c_str(), byIntervals ? "intervals" : "shards");
}

// The contig lines of a part, grouped as the header groups them.
typedef std::map<std::string, std::vector<Contig>> ContigGroups;

std::string lengthText(const Contig& c) {
    return c.length == 0xFFFFFFFFu ? std::string("no length") : "length " + std::to_string(c.length);
}

// Why a part's contig lines are not those of the first part; "" when they are.
std::string contigDifference(const ContigGroups& mine, const ContigGroups& first, const std::string& firstPath) {
    // Looks a contig up by name over all groups, so the two loops below report missing, extra or
    // resized contigs without regard to grouping or order.
    auto find = [](const ContigGroups& g, const std::string& name) -> const Contig* {
        for (const auto& group : g)
            for (const Contig& c : group.second)
                if (name == c.name) return &c;
        return nullptr;
    };
    for (const auto& group : first)
        for (const Contig& c : group.second) {
            const Contig* m = find(mine, c.name);
            if (!m) return "it has no contig " + std::string(c.name) + ", which " + firstPath + " has";
            if (m->length != c.length)
                return "its contig " + std::string(c.name) + " has " + lengthText(*m) + ", not " + lengthText(c) +
                       " as in " + firstPath;
        }
    for (const auto& group : mine)
        for (const Contig& c : group.second)
            if (!find(first, c.name)) return "it has contig " + std::string(c.name) + ", which " + firstPath + " lacks";
    // Flattens the groups into pairs of group key and contig name. Once names and lengths are
    // known to agree, a difference between these lists can only lie in order, repetition or
    // grouping, which is why this comparison comes last.
    auto names = [](const ContigGroups& g) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& group : g)
            for (const Contig& c : group.second) out.emplace_back(group.first, c.name);
        return out;
    };
    if (names(mine) != names(first)) return "its contigs are in another order or assembly than in " + firstPath;
    return "";
}

// The sample columns of a column line (the text after INFO), for messages.
std::string sampleText(const std::string& columns) {
    // "FORMAT\tA\tB" becomes "samples A,B". A file without genotype columns gives an empty text
    // and its own wording.
    std::string s = columns.compare(0, 7, "FORMAT\t") == 0 ? columns.substr(7) : columns;
    for (char& c : s)
        if (c == '\t') c = ',';
    return s.empty() ? std::string("no sample columns") : "samples " + s;
}

}  // namespace

void checkSortedVcfParts(const std::string& algo, const std::vector<std::string>& parts,
                         const std::vector<Contig>& contigs) {
    checkDistinctParts(algo, parts);
    std::unordered_map<std::string, int> rank;
    // The size is taken before the insertion, so contigs rank 0, 1, 2 and so on. A repeated name
    // keeps its first rank.
    for (const Contig& c : contigs) rank.emplace(c.name, int(rank.size()));
    static const char kFileFormat[] = "##fileformat=VCF";
    static const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    const size_t columnsLen = sizeof kColumns - 1;
    const size_t maxLine = size_t(vcfMaxLen());
    // The first part's header: the names of its contig groups point into it.
    VCFHeader firstHeader;
    ContigGroups firstContigs;
    std::string firstColumns;
    LineBuffer line;
    for (size_t k = 0; k < parts.size(); ++k) {
        const std::string& part = parts[k];
        // Always throws, so the code after a refuse call may rely on the condition that was
        // tested, as the use of it->second after the contig lookup does.
        auto refuse = [&](const std::string& why) {
            throw InvalidArgument(formatError(ERR_FMT("%s: cannot merge partial file %s: %s\n"), algo.c_str(),
                                              part.c_str(), why.c_str()));
        };
        auto open = [&]() {
            std::unique_ptr<IOHandle> in(openIOHandleGz(part.c_str(), "r"));
            if (!in)
                throw InvalidArgument(formatError(ERR_FMT("%s: failed to open partial file %s: %s\n"), algo.c_str(),
                                                  part.c_str(), std::strerror(errno)));
            return in;
        };
        // A failing read is a RuntimeError, while a part whose content does not fit is an
        // InvalidArgument; callers can tell the two apart.
        auto readFailed = [&](IOHandle* in) {
            throw RuntimeError(formatError(ERR_FMT("%s: failed to read partial file %s: %s\n"), algo.c_str(),
                                           part.c_str(), in->strerror()));
        };
        // The contig lines as the merge reads them (lengths refused by name).
        ContigGroups mine;
        VCFHeader otherHeader;
        // The first part is read into the header that outlives the loop, since firstContigs is
        // compared with every later part; other headers last for one turn.
        VCFHeader& header = k == 0 ? firstHeader : otherHeader;
        {
            // The scope closes this handle before the part is opened again below.
            std::unique_ptr<IOHandle> in = open();
            header.read(in.get());
            header.source = part;
            if (in->error()) readFailed(in.get());
            mine = header.getContigs();
        }
        std::unique_ptr<IOHandle> in = open();
        bool columns = false;
        // Declared inside the loop over the parts, unlike in checkVcfPartOrder: each part must be
        // sorted in itself, but parts may overlap, since a sorted merge interleaves them.
        Place last;
        bool any = false;
        long lineNo = 0;
        for (;;) {
            const ssize_t n = IOHandle::getline(in.get(), &line.text, &line.capacity, '\n', maxLine);
            char* buf = line.text;
            if (n == 0) break;
            if (n == IOHandle::kLineTooLong)
                refuse("line " + std::to_string(lineNo + 1) + " is longer than " + std::to_string(maxLine - 1) +
                       " bytes");
            if (n < 0) readFailed(in.get());
            ++lineNo;
            const std::string at = "line " + std::to_string(lineNo);
            // A part cut anywhere but at a line end ends inside a line.
            if (buf[n - 1] != '\n') refuse(at + " is cut short (no line end)");
            // The line end becomes a zero so that the string functions below stop inside this
            // line. It must follow the cut-short test, which needs the byte.
            buf[n - 1] = 0;
            if (lineNo == 1 && std::strncmp(buf, kFileFormat, sizeof kFileFormat - 1) != 0)
                refuse("it has no VCF header (line 1 is not a ##fileformat=VCF line)");
            if (buf[0] == '#') {
                if (columns) refuse(at + " is a header line after the #CHROM line");
                // Other "##" lines need no check here; the contigs among them were already taken
                // through header.read.
                if (buf[1] == '#') continue;
                // The byte after INFO must be the end of the line or a tab, so a longer column
                // name such as "INFOX" is refused.
                if (std::strncmp(buf, kColumns, columnsLen) != 0 || (buf[columnsLen] && buf[columnsLen] != '\t'))
                    refuse(at + " is not the #CHROM line of a VCF header");
                columns = true;
                // The text after INFO and its tab, empty when the line ends at INFO.
                const std::string mineColumns(buf[columnsLen] ? buf + columnsLen + 1 : buf + columnsLen);
                // The first part sets the standard. If it never reaches its #CHROM line it is
                // refused at its end, so both values are set before a second part is read.
                if (k == 0) {
                    firstColumns = mineColumns;
                    firstContigs = mine;
                    continue;
                }
                // Compared as plain text, so the same samples in another order are refused too.
                if (mineColumns != firstColumns)
                    refuse("it has " + sampleText(mineColumns) + " where " + parts[0] + " has " +
                           sampleText(firstColumns) + ": a part of another run");
                const std::string why = contigDifference(mine, firstContigs, parts[0]);
                if (!why.empty()) refuse(why + ": a part of another run");
                continue;
            }
            if (!columns) refuse("it has no VCF header (" + at + " is a record before any #CHROM line)");
            // CHROM and POS as the format gives them: digits only.
            const char* tab = std::strchr(buf, '\t');
            const char* posEnd = tab ? std::strchr(tab + 1, '\t') : nullptr;
            int64_t pos = 0;
            // The first digit is tested apart so that a sign is not taken. POS runs from 1 to
            // INT32_MAX, the same range that vcfLinePos accepts when records are read;
            // checkVcfPartOrder, which only compares places, also lets 0 and larger values
            // through.
            if (!tab || !posEnd || tab[1] < '0' || tab[1] > '9' ||
                readWholeInt64(std::string(tab + 1, posEnd).c_str(), 1, INT32_MAX, &pos) != NumberText::Ok)
                refuse(at + " has no CHROM and POS");
            Place cur;
            cur.contig.assign(buf, size_t(tab - buf));
            auto it = rank.find(cur.contig);
            // No rank is made up for an unknown contig here, unlike in checkVcfPartOrder.
            if (it == rank.end())
                refuse(at + " is on contig " + cur.contig + ", which the header of " + parts[0] +
                       " does not define");
            cur.rank = it->second;
            cur.pos = long(pos);
            // any keeps the first record from being compared with the empty Place.
            if (any && cur.before(last))
                refuse("it is not sorted: " + at + " at " + cur.text() + " follows " + last.text());
            last = cur;
            any = true;
        }
        // Reached at the end of the file. A part with a full header and no records passes.
        if (!columns) refuse(lineNo == 0 ? "it is empty (no VCF header)" : "it has no VCF header (no #CHROM line)");
    }
}

void checkShardPartName(const std::string& algo, const std::string& path) {
    // Compares without regard to case. The path must be longer than the ending, so a bare ".vcf"
    // does not count.
    auto endsWith = [&](const char* tail) {
        const size_t n = std::strlen(tail);
        return path.size() > n && strcasecmp(path.c_str() + path.size() - n, tail) == 0;
    };
    if (endsWith(".gz") || endsWith(".vcf")) return;
    // A VCF name with another ending (".vcf.bgz") keeps its stem; any other
    // name is kept whole.
    std::string stem = path;
    const size_t slash = path.rfind('/');
    // Searches only the last path component, from the right, so a directory such as "x.vcf.d/" is
    // never cut. "out/a.vcf.bgz" gives the stem "out/a" and the advice "out/a.vcf.gz"; a name that
    // begins with ".vcf." is kept whole, as its stem would be empty.
    const size_t from = slash == std::string::npos ? 0 : slash + 1;
    for (size_t at = path.size(); at-- > from;) {
        if (strncasecmp(path.c_str() + at, ".vcf.", 5) == 0 && at > from) {
            stem = path.substr(0, at);
            break;
        }
    }
    throw InvalidArgument(formatError(ERR_FMT("%s: --shard output %s has no .vcf.gz or .vcf extension, so its merge "
                                              "could not tell how it is written; name it %s.vcf.gz (or %s.vcf)\n"),
                                      algo.c_str(), path.c_str(), stem.c_str(), stem.c_str()));
}

void checkVcfPartOrder(const std::string& algo, const std::vector<std::string>& parts,
                       const std::vector<Contig>& contigs) {
    checkDistinctParts(algo, parts);
    std::unordered_map<std::string, int> rank;
    for (const Contig& c : contigs) rank.emplace(c.name, int(rank.size()));
    // These four live across parts: the first record of a part is compared with the last record of
    // the nearest earlier part that had any. Parts holding only a header leave them untouched.
    Place last;
    Place lastPartFirst;  // first record of lastPart
    std::string lastPart;
    bool any = false;
    PartRanges ranges;
    // Long lines are read in pieces of this size, and only the first piece is parsed, so CHROM,
    // POS and the tab after POS must lie within it.
    std::vector<char> buf(1 << 16);
    for (const std::string& part : parts) {
        std::unique_ptr<IOHandle> in(openIOHandleGz(part.c_str(), "r"));
        if (!in)
            throw InvalidArgument(formatError(ERR_FMT("%s: failed to open partial file %s: %s\n"), algo.c_str(),
                                              part.c_str(), std::strerror(errno)));
        Place cur;
        long lineNo = 0;
        bool sharded = false;
        for (;;) {
            // One byte less than the buffer, which leaves room for the zero written at buf[n].
            ssize_t n = in->read_until(buf.data(), buf.size() - 1, '\n');
            if (n < 0)
                throw RuntimeError(formatError(ERR_FMT("%s: failed to read partial file %s: %s\n"), algo.c_str(),
                                               part.c_str(), in->strerror()));
            if (n == 0) break;
            ++lineNo;
            const bool whole = buf[size_t(n) - 1] == '\n';
            buf[size_t(n)] = 0;
            const bool header = buf[0] == '#';
            // A command line that does not fit the buffer is not read for ranges. Its part may
            // then count as having no shard, which keeps warnUncovered silent.
            if (header && whole && readCommandLineRanges(algo, buf.data(), ranges)) sharded = true;
            if (!header) {
                // CHROM and POS: the rest of the line does not matter here.
                const char* tab = std::strchr(buf.data(), '\t');
                const char* posEnd = tab ? std::strchr(tab + 1, '\t') : nullptr;
                // POS as the format gives it: digits only ("+5" is none).
                int64_t pos = 0;
                if (!tab || !posEnd || tab[1] < '0' || tab[1] > '9' ||
                    readWholeInt64(std::string(tab + 1, posEnd).c_str(), 0, INT64_MAX, &pos) != NumberText::Ok)
                    throw InvalidArgument(formatError(ERR_FMT("%s: partial file %s has no CHROM and POS at line %ld\n"),
                                                      algo.c_str(), part.c_str(), lineNo));
                const size_t len = size_t(tab - buf.data());
                // cur keeps its contig from line to line, so the rank is looked up only when the
                // name changes.
                if (cur.contig.size() != len || cur.contig.compare(0, len, buf.data(), len) != 0) {
                    cur.contig.assign(buf.data(), len);
                    // emplace returns the existing entry for a known contig and otherwise adds the
                    // next rank: with three contigs, the first unknown name gets 3. The table is
                    // shared by all parts, so an unknown contig keeps its rank in later ones.
                    auto it = rank.emplace(cur.contig, int(rank.size())).first;
                    cur.rank = it->second;
                }
                cur.pos = long(pos);
                if (any && cur.before(last)) {
                    // checkDistinctParts has already run on the list, so equal paths here mean the
                    // same part.
                    if (lastPart == part)
                        throw InvalidArgument(formatError(ERR_FMT("%s: partial file %s is not sorted: %s follows %s\n"),
                                                          algo.c_str(), part.c_str(), cur.text().c_str(),
                                                          last.text().c_str()));
                    // Beginning inside the part before it: in order, but overlapping.
                    if (!cur.before(lastPartFirst))
                        throw InvalidArgument(formatError(
                            ERR_FMT("%s: partial files overlap: %s begins at %s, inside %s, which runs from %s to %s; "
                                    "give parts that do not overlap, in genome order, each once\n"),
                            algo.c_str(), part.c_str(), cur.text().c_str(), lastPart.c_str(),
                            lastPartFirst.text().c_str(), last.text().c_str()));
                    // Left for a part that begins before the first record of the part ahead of it.
                    // If that one runs from chr1:100 to chr1:900, a start at chr1:500 is an
                    // overlap and a start at chr1:50 is wrong order.
                    throw InvalidArgument(formatError(
                        ERR_FMT("%s: partial files out of genome order: %s begins at %s, before %s where %s ends; "
                                "give the parts in genome order, each once\n"),
                        algo.c_str(), part.c_str(), cur.text().c_str(), last.text().c_str(), lastPart.c_str()));
                }
                // True only for a part's first record; it must come before lastPart is updated.
                if (lastPart != part) lastPartFirst = cur;
                last = cur;
                lastPart = part;
                any = true;
            }
            // The rest of a line longer than the buffer.
            for (bool done = whole; !done;) {
                n = in->read_until(buf.data(), buf.size() - 1, '\n');
                if (n < 0)
                    throw RuntimeError(formatError(ERR_FMT("%s: failed to read partial file %s: %s\n"),
                                                   algo.c_str(), part.c_str(), in->strerror()));
                // The end of the file also ends the line, so a last line without a line end is
                // accepted here, which checkSortedVcfParts refuses.
                done = n == 0 || buf[size_t(n) - 1] == '\n';
            }
        }
        if (sharded) ++ranges.partsWithShards;
    }
    // Runs only when all parts are in order, and it prints rather than throws, so gaps do not stop
    // the merge.
    warnUncovered(algo, parts.size(), ranges, contigs);
}
