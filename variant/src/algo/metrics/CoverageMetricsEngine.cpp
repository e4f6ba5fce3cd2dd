// The depth-of-coverage engine: counts the bases of every locus of a shard
// per read group, writes the shard's per-locus rows to its own temporary file
// and keeps the shard's depth statistics.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "algo/algo/TextOutput.h"
#include "algo/metrics/CoverageMetrics.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadClip.h"

namespace {

// Fills a grid with one cell per locus and read group, then folds the cells into partition keys to
// produce output rows and depth statistics. init() resets the shard state and opens the row file,
// exec() processes one range and adds to that state, and done() closes the file and hands the
// results over. Within exec() the order matters: the fetched reference length fixes the range,
// single reads and mate pairs then add to the same grid, and countLoci() reads it last. The enum
// values index n[] in each cell, with the letter slots following DEPTH in the order A, C, G, T, N,
// D.
enum { DEPTH = 0, SLOT_A, SLOT_C, SLOT_G, SLOT_T, SLOT_N, SLOT_D, SLOTS };

// Maps a base byte to its slot in constant time. Both cases of a letter share a slot, and any byte
// outside the six letters counts as N. The letter string must keep the order of the enum, because
// slots are computed as SLOT_A + i.
struct SlotTable {
    uint8_t slot[256];
    SlotTable() {
        std::fill(slot, slot + 256, uint8_t(SLOT_N));
        const char* letters = "ACGTND";
        for (int i = 0; i < 6; ++i) {
            slot[uint8_t(letters[i])] = uint8_t(SLOT_A + i);
            slot[uint8_t(letters[i] | 0x20)] = uint8_t(SLOT_A + i);
        }
    }
};
const SlotTable kSlots;

// Accepts lower case too, so soft-masked reference bases still count as real loci.
bool isACGT(char b) {
    switch (b) {
        case 'A': case 'C': case 'G': case 'T': case 'a': case 'c': case 'g': case 't': return true;
        default: return false;
    }
}

// The longest int64_t takes 20 characters with its sign, so the buffer always suffices and the
// to_chars error code needs no check.
void appendInt(std::string& s, int64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof(buf), v);
    s.append(buf, r.ptr);
}

// depth / keys as "%.2f" prints it: exact decimal arithmetic unless the
// quotient lies on a rounding tie, where the binary value decides.
void appendAverage(std::string& s, int64_t depth, int64_t keys) {
    // With no keys there is nothing to divide by, so the column still gets a well-formed value.
    if (keys <= 0) {
        s += "0.00";
        return;
    }
    // Works in hundredths: depth 10 over 3 keys gives 1000 / 3 = 333 remainder 1, printed as 3.33.
    const int64_t scaled = depth * 100;
    int64_t q = scaled / keys;
    const int64_t r = scaled % keys;
    // A remainder of exactly half is a tie: depth 1 over 8 keys gives 100 / 8 = 12 remainder 4.
    // Only this case pays for snprintf.
    if (2 * r == keys) {
        char buf[48];
        const int n = snprintf(buf, sizeof(buf), "%.2f", double(depth) / double(keys));
        s.append(buf, size_t(n));
        return;
    }
    // Rounds up past the half: depth 2 over 3 keys gives 66 remainder 2, so q becomes 67 and
    // prints as 0.67.
    if (2 * r > keys) ++q;
    appendInt(s, q / 100);
    s += '.';
    s += char('0' + (q / 10) % 10);
    s += char('0' + q % 10);
}

// Bases that read past the other end of a short fragment are not counted.
void clipShortFragment(const Read& r, Locus& from, Locus& to) {
    const int32_t t = r.isize;
    if (t > 100 || t == 0) return;
    // Trimming needs a paired read with both mates mapped, and the next test also requires the
    // mates to lie on opposite strands.
    if ((r.flag & 0x1) == 0 || (r.flag & 0x4) || (r.flag & 0x8)) return;
    const bool reverse = (r.flag & 0x10) != 0;
    if (reverse == ((r.flag & 0x20) != 0)) return;
    const int64_t mpos = r.mpos;
    // A forward read is cut at its start plus the fragment length: pos 1000 with isize 60 lowers
    // an end of 1100 to 1060. A reverse read is instead cut at its mate's start. Both only ever
    // narrow the range passed in.
    if (!reverse) {
        if (mpos + t >= int64_t(r.pos)) to = Locus(std::min<int64_t>(to, int64_t(r.pos) + (t < 0 ? -int64_t(t) : t)));
    } else if (int64_t(r.end) > mpos + 1) {
        from = Locus(std::max<int64_t>(from, mpos));
    }
}

}  // namespace

// Lays the keys of all partitions end to end in keyCounts: partitions of 3 and 2 keys get offsets
// 0 and 3 in an array of 5. ranked is sized from the total, so it can hold the keys of whichever
// partition is being processed.
CoverageMetrics::Engine::Engine(const AlgoContext& ctx, CoverageMetrics& algo)
    : Algo::Engine(ctx, algo), owner(algo), options(algo.getOptions()), outputPath(algo.getOutputPath()) {
    const ReadFileHeader* header = ctx.reads ? ctx.reads->getHeader() : nullptr;
    groups = header ? header->readGroups.size() : 0;
    size_t total = 0;
    for (const PartitionKeys& p : owner.getPartitions()) {
        keyOffset.push_back(total);
        total += p.keys.size();
    }
    keyCounts.resize(total);
    ranked.resize(total + 1);
}

CoverageMetrics::Engine::~Engine() {
    if (tempFile) fclose(tempFile);
}

// Must run before each shard, because done() leaves keyStats and keyMatrices moved from. When
// per-locus output is omitted, tempPath stays empty and no file is opened, which countLoci() and
// done() take as "no rows".
void CoverageMetrics::Engine::init() {
    Algo::Engine::init();
    stats = CoverageStats();
    statsStarted = false;
    keyStats.clear();
    keyMatrices.clear();
    rows.clear();
    tempPath.clear();
    if (options.omitBaseOutput) return;
    if (!context.tempDir.empty()) {
        tempPath = tempfile(outputPath, 0);
    } else {
        // A unique file beside the output, never a name a user file may hold.
        const size_t slash = outputPath.rfind('/');
        tempPath = Algo::tempfile(slash == std::string::npos ? "." : outputPath.substr(0, slash),
                                  outputPath + ".part", 0);
    }
    tempFile = fopenRunFile(tempPath.c_str());
    if (!tempFile)
        throw RuntimeError(algo.getName() + ": Cannot open file " + tempPath + ", " + strerror(errno));
}

// Positions the walk on the first event of the read inside the current range and returns whether
// there is one. has is cleared first, so after any early return the walk reads as exhausted. The
// group index is checked against groups because it is used directly as a column of the grid.
bool CoverageMetrics::Engine::startWalk(Walk& w, const Read* read) {
    w.read = read;
    w.has = false;
    if (!read->rg || read->rg->index < 0 || size_t(read->rg->index) >= groups) return false;
    w.group = uint32_t(read->rg->index);
    // Mapping quality does not end the walk: in a pair, an ineligible read still takes part in the
    // overlap comparison with its mate.
    w.eligible = int(read->mapq) >= options.minMapQual && int(read->mapq) <= options.maxMapQual;
    Locus from = start, to = end;
    clipShortFragment(*read, from, to);
    if (std::max(from, read->pos) >= std::min(to, read->end)) return false;
    read->beginAlign(w.ev, from, to, Read::SNP | Read::DEL);
    w.has = read->nextAlign(w.ev);
    return w.has;
}

void CoverageMetrics::Engine::advance(Walk& w) { w.has = w.read->nextAlign(w.ev); }

// Adds one stretch of the current event to the read's group. The bounds must lie within both the
// event and the exec range, since they index the grid directly; an empty stretch is accepted and
// does nothing.
void CoverageMetrics::Engine::countSegment(const Walk& w, Locus from, Locus to) {
    if (!w.eligible || from >= to) return;
    LocusBaseCounts* c = counts.data() + w.group;
    if (w.ev.type == Read::SNP) {
        const uint8_t* bases = w.read->getBases();
        const uint8_t* quals = w.read->getQuals();
        for (Locus p = from; p < to; ++p) {
            // Converts a locus to a read offset: with soff 10 at sloc 100, locus 105 reads base
            // 15.
            const int off = w.ev.soff + int(p - w.ev.sloc);
            if (off < 0 || off >= w.read->len) break;
            const int q = quals[off];
            if (q < options.minBaseQual || q > options.maxBaseQual) continue;
            int32_t* n = c[size_t(p - start) * groups].n;
            ++n[kSlots.slot[bases[off]]];
            ++n[DEPTH];
        }
    } else if (w.ev.type == Read::DEL && !options.ignoreDelSites) {
        // Deleted loci have no base quality to test. They always go to the D slot but add to the
        // depth only when includeDel is set.
        for (Locus p = from; p < to; ++p) {
            int32_t* n = c[size_t(p - start) * groups].n;
            ++n[SLOT_D];
            if (options.includeDel) ++n[DEPTH];
        }
    }
}

// Counts a locus covered by both mates at most once. The bases must agree or nothing is counted
// there, even if one mate is ineligible. The count goes to the first mate's group if that mate
// passes the mapping and base quality limits, otherwise to the second's if it passes.
void CoverageMetrics::Engine::countMateOverlap(const Walk& a, const Walk& b, Locus from, Locus to) {
    if (!a.eligible && !b.eligible) return;
    const uint8_t* aBases = a.read->getBases();
    const uint8_t* aQuals = a.read->getQuals();
    const uint8_t* bBases = b.read->getBases();
    const uint8_t* bQuals = b.read->getQuals();
    for (Locus p = from; p < to; ++p) {
        const int ao = a.ev.soff + int(p - a.ev.sloc);
        const int bo = b.ev.soff + int(p - b.ev.sloc);
        if (ao < 0 || ao >= a.read->len || bo < 0 || bo >= b.read->len) break;
        if (aBases[ao] != bBases[bo]) continue;
        uint32_t group;
        if (a.eligible && aQuals[ao] >= options.minBaseQual && aQuals[ao] <= options.maxBaseQual)
            group = a.group;
        else if (b.eligible && bQuals[bo] >= options.minBaseQual && bQuals[bo] <= options.maxBaseQual)
            group = b.group;
        else
            continue;
        int32_t* n = counts[size_t(p - start) * groups + group].n;
        ++n[kSlots.slot[aBases[ao]]];
        ++n[DEPTH];
    }
}

void CoverageMetrics::Engine::countReads() {
    Walk w;
    for (const Read* read : reads) {
        if (!startWalk(w, read) || !w.eligible) continue;
        do countSegment(w, w.ev.sloc, w.ev.eloc);
        while ((advance(w), w.has));
    }
}

// Takes the list two reads at a time and merges the events of both mates in locus order; an
// unpaired last entry is skipped. The results of startWalk() can be ignored because has carries
// them.
void CoverageMetrics::Engine::countMatePairs() {
    Walk a, b;
    // Trims the front of an event already counted up to h. The read offset moves by the same
    // amount, so the locus-to-base mapping stays valid.
    auto moveTo = [](Walk& w, Locus h) {
        w.ev.soff += int32_t(h - w.ev.sloc);
        w.ev.sloc = h;
    };
    for (auto it = pairs.begin(); it != pairs.end();) {
        const Read* first = *it++;
        if (it == pairs.end()) break;
        const Read* second = *it++;
        startWalk(a, first);
        startWalk(b, second);
        while (a.has || b.has) {
            // Deletions, and events left after the other mate is exhausted, are counted alone. The
            // last branch can therefore rely on two live base events.
            if (a.has && (a.ev.type == Read::DEL || !b.has)) {
                countSegment(a, a.ev.sloc, a.ev.eloc);
                advance(a);
            } else if (b.has && (b.ev.type == Read::DEL || !a.has)) {
                countSegment(b, b.ev.sloc, b.ev.eloc);
                advance(b);
            } else {
                const Locus F = a.ev.sloc, G = a.ev.eloc, D = b.ev.sloc, C = b.ev.eloc;
                if (D >= G) {
                    countSegment(a, F, G);
                    advance(a);
                } else if (F >= C) {
                    countSegment(b, D, C);
                    advance(b);
                } else {
                    // Splits at the overlap [m, h). For a on [100,150) and b on [130,180), a
                    // counts 100 to 130 alone, 130 to 150 is shared, then a advances and b
                    // restarts at 150. One event always ends at h, so each pass makes progress.
                    const Locus m = std::max(F, D), h = std::min(G, C);
                    countSegment(a, F, m);
                    countSegment(b, D, m);
                    // Here the overlap is counted from the first read alone, without comparing
                    // bases.
                    if (options.countType == 1 || first->pos == second->pos)
                        countSegment(a, m, h);
                    else
                        countMateOverlap(a, b, m, h);
                    if (G == h) advance(a); else moveTo(a, h);
                    if (C == h) advance(b); else moveTo(b, h);
                }
            }
        }
    }
}

// Clears the buffer only after a complete write, so a failure throws before any rows are dropped.
void CoverageMetrics::Engine::flushRows() {
    if (!tempFile || rows.empty()) return;
    if (fwrite(rows.data(), 1, rows.size(), tempFile) != rows.size())
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s: %s\n"), algo.getName().c_str(),
                                       tempPath.c_str(), strerror(errno)));
    rows.clear();
}

void CoverageMetrics::Engine::countLoci(const char* contig) {
    const std::vector<PartitionKeys>& partitions = owner.getPartitions();
    const DepthHistogram& histogram = owner.getHistogram();
    const size_t nparts = partitions.size();
    // The shard's statistics begin at its first counted locus.
    auto startStats = [&] {
        statsStarted = true;
        keyStats.resize(nparts);
        keyMatrices.resize(nparts);
        for (size_t p = 0; p < nparts; ++p) {
            keyStats[p].resize(partitions[p].keys.size());
            for (KeyDepthStats& s : keyStats[p]) {
                s.counts.assign(histogram.bins(), 0);
                s.histogram = &histogram;
            }
        }
    };
    const bool writeRows = tempFile != nullptr;
    const size_t X = size_t(end - start);
    for (size_t i = 0; i < X; ++i) {
        // A skipped locus gets no row and enters no statistic, including the locus count.
        if (!options.includeRefN && !isACGT(refBases[i])) continue;
        if (!statsStarted) startStats();
        const LocusBaseCounts* at = counts.data() + i * groups;
        int64_t depth = 0;
        for (size_t g = 0; g < groups; ++g) depth += at[g].n[DEPTH];
        ++stats.loci;
        stats.depthSum += depth;

        std::fill(keyCounts.begin(), keyCounts.end(), LocusBaseCounts{});
        for (size_t p = 0; p < nparts; ++p) {
            LocusBaseCounts* keys = keyCounts.data() + keyOffset[p];
            const std::vector<int32_t>& keyOf = partitions[p].keyOfReadGroup;
            // Several read groups may map to one key, so cells are summed; the buffer must be
            // zeroed for each locus.
            for (size_t g = 0; g < groups && g < keyOf.size(); ++g)
                for (int k = 0; k < SLOTS; ++k) keys[keyOf[g]].n[k] += at[g].n[k];
        }

        if (writeRows) {
            rows += contig;
            rows += ':';
            // Loci are 0-based internally and printed 1-based: start 999 with i 0 prints 1000.
            appendInt(rows, int64_t(start) + int64_t(i) + 1);
            rows += '\t';
            appendInt(rows, depth);
            for (size_t p = 0; p < nparts; ++p) {
                rows += '\t';
                appendAverage(rows, depth, int64_t(partitions[p].keys.size()));
            }
            for (size_t p = 0; p < nparts; ++p) {
                const LocusBaseCounts* keys = keyCounts.data() + keyOffset[p];
                for (size_t k = 0; k < partitions[p].keys.size(); ++k) {
                    const int32_t* n = keys[k].n;
                    rows += '\t';
                    appendInt(rows, n[DEPTH]);
                    if (!options.printBaseCounts) continue;
                    static const char kLetters[] = "ACGTN";
                    rows += '\t';
                    for (int s = 0; s < 5; ++s) {
                        rows += kLetters[s];
                        rows += ':';
                        appendInt(rows, n[SLOT_A + s]);
                        rows += ' ';
                    }
                    if (options.includeDel) {
                        rows += "D:";
                        appendInt(rows, n[SLOT_D]);
                    }
                }
            }
            rows += '\n';
            // Flushing at about 1 MiB bounds memory while keeping file writes few.
            if (rows.size() >= (1u << 20)) flushRows();
        }

        for (size_t p = 0; p < nparts; ++p) {
            const LocusBaseCounts* keys = keyCounts.data() + keyOffset[p];
            const size_t nkeys = partitions[p].keys.size();
            for (size_t k = 0; k < nkeys; ++k) {
                const int32_t d = keys[k].n[DEPTH];
                KeyDepthStats& s = keyStats[p][k];
                ++s.counts[size_t(histogram.bin(d))];
                ++s.loci;
                s.depthSum += d;
                // ranked is refilled for each partition, and only its first nkeys entries are
                // meaningful.
                ranked[k] = d;
            }
            if (!options.omitLocusStat) addRankedValues(keyMatrices[p], nkeys, histogram, ranked.data(), nkeys);
        }
    }
    flushRows();
}

void CoverageMetrics::Engine::exec(Locus S, Locus E) {
    windowBegin = E;
    if (E <= S || !context.shard.contig) return;
    const char* contig = context.shard.contig;
    int X = 0;
    {
        static ProfileCounter* counter = getProfileCounter("fetch_ref");
        ProfileTimer timer(counter);
        refBases.resize(size_t(E - S));
        if (context.reference) X = context.reference->fetch(contig, S, E, &refBases[0]);
    }
    // The fetch may return fewer bases than asked. If 400 come back for [1000,2000), end becomes
    // 1400 and the grid covers 400 loci; with none, the range is left uncounted.
    if (X <= 0) return;
    start = S;
    end = S + Locus(X);
    counts.assign(size_t(X) * groups, LocusBaseCounts{});
    reads.clear();
    pairs.clear();
    {
        static ProfileCounter* counter = getProfileCounter("fetch");
        ProfileTimer timer(counter);
        if (context.reads) context.reads->fetch(start, end, int(options.readFlagMask), reads);
    }
    {
        static ProfileCounter* counter = getProfileCounter("find_overlaps");
        ProfileTimer timer(counter);
        // With countType 0 pairs stays empty, so countMatePairs() does nothing.
        if (options.countType != 0) collectOverlappingMates(reads, pairs);
    }
    {
        static ProfileCounter* counter = getProfileCounter("doc");
        ProfileTimer timer(counter);
        countReads();
        countMatePairs();
        countLoci(contig);
    }
    reads.clear();
    pairs.clear();
}

Algo::Result* CoverageMetrics::Engine::done() {
    // Buffered rows must reach the file before it is closed.
    flushRows();
    if (tempFile) closeTextOutput(tempFile, "", tempPath);
    auto* r = new CoverageMetrics::Result;
    // The path passes to the result and is then cleared here, so the engine no longer refers to
    // that file.
    r->tempPath = tempPath;
    tempPath.clear();
    if (statsStarted) {
        const std::vector<PartitionKeys>& partitions = owner.getPartitions();
        for (size_t p = 0; p < partitions.size(); ++p) {
            KeyStatsMap& m = stats.partition(partitions[p].mask);
            // Key statistics are moved, not copied, and are stored under the partition's mask and
            // key name.
            for (size_t k = 0; k < partitions[p].keys.size(); ++k)
                m.emplace(partitions[p].keys[k], std::move(keyStats[p][k]));
            if (!options.omitLocusStat) stats.keyCounts[partitions[p].mask] = std::move(keyMatrices[p]);
        }
    }
    r->stats = std::move(stats);
    stats = CoverageStats();
    statsStarted = false;
    return r;
}
