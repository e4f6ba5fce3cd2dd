/*
 * Writes the result tables as tab-separated text and moves pileup records between runs in a binary
 * partial form. A partial file holds the tumor name, a flag byte, the normal name if flagged, then
 * a block of tumor records and, if flagged, one of normal records. mergePartialFiles reads such
 * files in turn into one PartialRun, checks that they agree, and sorts the joined records into one
 * genome order. The put and get sequences mirror each other, so a change to one side needs the
 * same change on the other. Positions are 0-based in memory and in partial files, 1-based in the
 * tables.
 */
#include "algo/onco/contamination/ContaminationFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>

#include "base/OutputStaging.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/PartSites.h"
#include "base/SameFile.h"
#include "algo/onco/stats/BinaryValues.h"
#include "readdata/io/IOHandle.h"

namespace contamination {

// Neither checks nor closes the stream, unlike writePileupTable; that stays with the caller.
void writeContaminationTable(FILE* out, const std::string& tumor, double contamination, double error) {
    fprintf(out, "sample\tcontamination\terror\n");
    fprintf(out, "%s\t%.10g\t%.10g\n", tumor.c_str(), contamination, error);
}

void writeSegmentTable(FILE* out, const std::string& tumor, const Contamination& model, const ContigNames& contigs) {
    fprintf(out, "#<METADATA>SAMPLE=%s\n", tumor.c_str());
    fprintf(out, "contig\tstart\tend\tminor_allele_fraction\n");
    const std::vector<RecordRange>& segments = model.segmentation.segment_ranges;
    for (size_t i = 0; i < segments.size(); ++i) {
        // A range from segment() holds at least its first het, so end - 1 is a valid record. Both
        // ends are printed inclusive: positions 99 and 499 become 100 and 500.
        const PileupRecord& front = model.records[segments[i].begin];
        const PileupRecord& back = model.records[segments[i].end - 1];
        fprintf(out, "%s\t%u\t%u\t%.10g\n", contigs.name(front.contig).c_str(), front.position + 1, back.position + 1,
                model.minor_allele_fractions[i]);
    }
}

namespace {

using binary_values::get;
using binary_values::put;

bool putName(FILE* out, const std::string& name) {
    // fwrite returns 0 for an item of size 0, so an empty name has to skip it or it would count as
    // a failure.
    return put(out, uint64_t(name.size())) && (name.empty() || fwrite(name.data(), name.size(), 1, out) == 1);
}

bool getName(FILE* in, std::string& name) {
    uint64_t length = 0;
    // The length comes from the file and must be checked before it is used to fill the fixed
    // buffer. name keeps its old value when the read fails.
    if (!get(in, length) || length > kMaxPartialName) return false;
    char buf[kMaxPartialName + 1];
    if (length && fread(buf, size_t(length), 1, in) != 1) return false;
    name.assign(buf, size_t(length));
    return true;
}

}  // namespace

// Takes over the stream and closes it, on failure too. A merge run prints all records: partial
// files do not carry excluded_count, so a site with excluded reads alone comes back with zero
// counts and covered() would drop it.
void writePileupTable(FILE* out, const std::string& path, const std::string& sample,
                      const std::vector<PileupRecord>& records, const ContigNames& contigs, bool mergeRun) {
    fprintf(out, "#<METADATA>SAMPLE=%s\n", sample.c_str());
    fprintf(out, "contig\tposition\tref_count\talt_count\tother_alt_count\tallele_frequency\n");
    for (const PileupRecord& r : records)
        if (mergeRun || covered(r))
            fprintf(out, "%s\t%u\t%d\t%d\t%d\t%.3g\n", contigs.name(r.contig).c_str(), r.position + 1, r.ref_count,
                    r.alt_count, r.other_alt_count, r.allele_frequency);
    // The error flag has to be read before fclose, after which the stream may not be touched.
    // fclose itself can still fail while flushing.
    const bool failed = ferror(out) != 0;
    if (fclose(out) != 0 || failed)
        throw RuntimeError(formatError(ERR_FMT("Failed to close file %s: %s\n"), path.c_str(), strerror(errno)));
}

// The count goes first, so covered records are counted in a pass of their own; both passes must
// use the same test or the reader loses its place. Contigs are written by name because their
// numbers hold within one run alone.
bool writePartialRecords(FILE* out, const std::vector<PileupRecord>& records, const ContigNames& contigs) {
    int32_t count = 0;
    for (const PileupRecord& r : records) count += covered(r);
    if (!put(out, count)) return false;
    for (const PileupRecord& r : records) {
        if (!covered(r)) continue;
        if (!putName(out, contigs.name(r.contig)) || !put(out, r.position) || !put(out, r.ref_count) ||
            !put(out, r.alt_count) || !put(out, r.other_alt_count) || !put(out, r.allele_frequency))
            return false;
    }
    return true;
}

// Appends to records and gives contigs this run's numbers. Counts that are negative or whose sum
// overflows depth() are refused. After false the records read so far remain in the list, and
// mergePartialFiles throws.
bool readPartialRecords(FILE* in, std::vector<PileupRecord>& records, ContigNames& contigs) {
    int32_t count = 0;
    if (!get(in, count) || count < 0) return false;
    std::string contig;
    for (int32_t i = 0; i < count; ++i) {
        PileupRecord r;
        if (!getName(in, contig) || !get(in, r.position) || !get(in, r.ref_count) || !get(in, r.alt_count) ||
            !get(in, r.other_alt_count) || !get(in, r.allele_frequency) || !countsFit(r))
            return false;
        r.contig = contigs.id(contig);
        records.push_back(r);
    }
    return true;
}

void writePartialFile(const std::string& path, const PartialRun& run) {
    FILE* out = fopenRunFile(path.c_str());
    auto fail = [&path]() {
        throw RuntimeError(formatError(ERR_FMT("Failed to write file %s: %s\n"), path.c_str(), strerror(errno)));
    };
    if (!out) fail();
    const bool normal = !run.normal_sample.empty();
    bool ok = putName(out, run.tumor_sample) && put(out, uint8_t(normal ? 1 : 0));
    if (ok && normal) ok = putName(out, run.normal_sample);
    ok = ok && writePartialRecords(out, run.tumor_records, run.contigs);
    if (ok && normal) ok = writePartialRecords(out, run.normal_records, run.contigs);
    if (!ok) {
        // fclose may change errno, and the message should give the reason for the failed write.
        const int saved = errno;
        fclose(out);
        errno = saved;
        fail();
    }
    // Buffered data may reach the disk only now, so a full disk can first show up here.
    if (fclose(out) != 0)
        throw RuntimeError(formatError(ERR_FMT("Failed to close file %s: %s\n"), path.c_str(), strerror(errno)));
}

namespace {

// The distinct contigs of records[from, end) in the order they appear.
void appendContigRun(const std::vector<PileupRecord>& records, size_t from, const ContigNames& contigs,
                     std::vector<std::string>& run) {
    for (size_t i = from; i < records.size(); ++i)
        if (i == from || records[i].contig != records[i - 1].contig) run.push_back(contigs.name(records[i].contig));
}

// Rank of every contig: contigOrder's first; the others in an order that
// keeps each file's own (every block is in genome order), ties and
// contradictions by first appearance.
std::map<std::string, size_t> rankContigs(const std::vector<std::vector<std::string>>& runs,
                                          const std::map<std::string, int>& contigOrder) {
    // Orders the contigs missing from contigOrder topologically. They are numbered by first
    // appearance, and neighbours in a block become "comes before" links. Blocks (a, c) and (b, c)
    // number a 0, c 1 and b 2; c waits for both others, so the result is a, b, c.
    std::map<std::string, size_t> id;
    std::vector<std::string> names;
    for (const auto& run : runs)
        for (const std::string& c : run)
            if (!contigOrder.count(c) && id.emplace(c, names.size()).second) names.push_back(c);
    std::vector<std::vector<size_t>> next(names.size());
    std::vector<size_t> before(names.size(), 0);
    for (const auto& run : runs) {
        size_t last = SIZE_MAX;
        for (const std::string& c : run) {
            auto it = id.find(c);
            // last is kept across a contig that contigOrder ranks, so x, chr1, y still puts x
            // before y.
            if (it == id.end()) continue;
            // A contig that returns after a skipped one must not be linked to itself, or its count
            // could not fall to 0 by the other links.
            if (last != SIZE_MAX && last != it->second) {
                // A pair seen in several blocks is added each time to both next and before, so the
                // counts still come out even.
                next[last].push_back(it->second);
                ++before[it->second];
            }
            last = it->second;
        }
    }
    std::map<std::string, size_t> rank;
    for (const auto& [c, i] : contigOrder) rank[c] = size_t(i);
    // The set hands out the smallest number first, so contigs free to go in either order keep that
    // of their first appearance.
    std::set<size_t> ready;
    std::vector<bool> placed(names.size(), false);
    for (size_t i = 0; i < names.size(); ++i)
        if (!before[i]) ready.insert(i);
    for (size_t done = 0; done < names.size(); ++done) {
        size_t i;
        if (!ready.empty()) {
            i = *ready.begin();
            ready.erase(ready.begin());
        } else {  // a cycle: only malformed files give one
            // No contig is free of predecessors, so the first one not yet placed is taken. That
            // breaks the cycle and lets each pass of the loop place one contig.
            i = size_t(std::find(placed.begin(), placed.end(), false) - placed.begin());
        }
        placed[i] = true;
        // This puts the contig after the known ones as long as contigOrder's values are below its
        // size.
        rank[names[i]] = contigOrder.size() + done;
        for (size_t j : next[i])
            if (--before[j] == 0 && !placed[j]) ready.insert(j);
    }
    return rank;
}

// rank: per contig number.
void sortByGenome(std::vector<PileupRecord>& records, const std::vector<size_t>& rank) {
    // Stable, so records with equal contig and position stay in the order in which they were read.
    std::stable_sort(records.begin(), records.end(), [&rank](const PileupRecord& a, const PileupRecord& b) {
        const size_t ra = rank[a.contig], rb = rank[b.contig];
        return ra != rb ? ra < rb : a.position < b.position;
    });
}

}  // namespace

// The first file sets the sample names and whether there is a normal; later ones must match.
// Errors are thrown, possibly after run has been partly filled.
void mergePartialFiles(const std::string& algo, const std::vector<std::string>& paths,
                       const std::map<std::string, int>& contigOrder, PartialRun& run) {
    checkDistinctParts(algo, paths);
    std::vector<std::vector<std::string>> runs;  // each block's contigs in its order
    PartSites tumorSites, normalSites;
    for (size_t k = 0; k < paths.size(); ++k) {
        const std::string& path = paths[k];
        std::unique_ptr<FILE, int (*)(FILE*)> in(fopenInput(path.c_str()), fclose);
        if (!in) throw InvalidArgument(algo + ": cannot open file " + path + ", " + strerror(errno));
        auto shortRead = [&path]() {
            throw RuntimeError(formatError(ERR_FMT("Failed to read file %s: %s\n"), path.c_str(),
                                           errno ? strerror(errno) : "truncated or malformed file"));
        };
        // A file that simply ends need not set errno, so a stale value would give a wrong reason
        // instead of "truncated or malformed file".
        errno = 0;
        std::string tumor, normal;
        uint8_t hasNormal = 0;
        if (!getName(in.get(), tumor)) shortRead();
        if (k == 0) run.tumor_sample = tumor;
        else if (tumor != run.tumor_sample)
            throw InvalidArgument(algo + ": " + path + " has inconsistent tumor sample name.");
        if (!get(in.get(), hasNormal)) shortRead();
        // writePartialFile sets the flag exactly when the normal name is not empty, so the name
        // kept from the first file also tells whether it had a normal.
        if (k > 0 && (hasNormal != 0) != !run.normal_sample.empty())
            throw InvalidArgument(algo + ": " + path + " has inconsistent normal sample.");
        if (hasNormal) {
            if (!getName(in.get(), normal)) shortRead();
            if (k == 0) run.normal_sample = normal;
            else if (normal != run.normal_sample)
                throw InvalidArgument(algo + ": " + path + " has inconsistent normal sample name.");
        }
        // The lists grow over all files; these marks limit the site and contig steps below to the
        // records of this one.
        const size_t tumorFrom = run.tumor_records.size(), normalFrom = run.normal_records.size();
        if (!readPartialRecords(in.get(), run.tumor_records, run.contigs)) shortRead();
        if (hasNormal && !readPartialRecords(in.get(), run.normal_records, run.contigs)) shortRead();
        // A part ends with its last block: more bytes make it another kind of file.
        if (fgetc(in.get()) != EOF)
            throw InvalidArgument(algo + ": " + path + " has data after its last block: not a partial file of " +
                                  algo);
        // fgetc returns EOF for a read error as well as at the end, so the error flag decides
        // which it was.
        if (ferror(in.get())) shortRead();
        for (size_t i = tumorFrom; i < run.tumor_records.size(); ++i)
            tumorSites.add(uint32_t(k), run.contigs.name(run.tumor_records[i].contig), run.tumor_records[i].position);
        for (size_t i = normalFrom; i < run.normal_records.size(); ++i)
            normalSites.add(uint32_t(k), run.contigs.name(run.normal_records[i].contig),
                            run.normal_records[i].position);
        // Tumor and normal blocks get lists of their own, so the end of one block is not linked to
        // the start of another and file order does not become contig order.
        appendContigRun(run.tumor_records, tumorFrom, run.contigs, runs.emplace_back());
        appendContigRun(run.normal_records, normalFrom, run.contigs, runs.emplace_back());
    }
    tumorSites.check(algo, paths);
    normalSites.check(algo, paths);
    const std::map<std::string, size_t> rankByName = rankContigs(runs, contigOrder);
    std::vector<size_t> rank(run.contigs.size());
    // Ranks are copied to a vector by contig number, so that sorting compares integers and looks
    // up no names. at() throws for a contig without a rank, so one already in run.contigs
    // beforehand must be in contigOrder or in a block.
    for (uint32_t c = 0; c < rank.size(); ++c) rank[c] = rankByName.at(run.contigs.name(c));
    sortByGenome(run.tumor_records, rank);
    sortByGenome(run.normal_records, rank);
}

}  // namespace contamination
