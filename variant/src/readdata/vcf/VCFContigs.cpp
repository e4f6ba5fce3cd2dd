// The contig list of a VCF input (index contigs, lengths from the header) and
// its check against the reference.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_map>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

// Counts, for each group, the contigs whose name is also in list, and keeps the highest count. The
// result points into groups, so the caller must hold that map for as long as it uses the result;
// it is null only when groups is empty.
const std::vector<Contig>* chooseAssembly(const std::vector<Contig>& list,
                                          const std::map<std::string, std::vector<Contig>>& groups) {
    if (groups.empty()) return nullptr;
    if (groups.size() == 1) return &groups.begin()->second;
    std::set<std::string> names;
    for (const Contig& c : list) names.insert(c.name);
    const std::vector<Contig>* best = &groups.begin()->second;
    size_t bestCount = 0;
    for (const auto& kv : groups) {
        size_t n = 0;
        for (const Contig& c : kv.second) n += names.count(c.name);
        // Strictly greater, so a tie stays with the earlier key: with 20 shared names under both
        // "" and "b37", the group without an assembly name wins.
        if (n > bestCount) {
            bestCount = n;
            best = &kv.second;
        }
    }
    return best;
}

// Fills the lengths in from the header and stores them in the index, where the copies see them
// too. Names stay the index's own: the header read here dies on return, and the names in its
// contig groups point into it.
std::vector<Contig>& VCFCache::contigs() {
    std::vector<Contig>& list = index->contigs();
    // A copy returns the shared list as it stands and does not write to it. In the parent, a first
    // length other than 0 means the lengths are already known.
    if (shared || list.empty() || list[0].length != 0) return list;
    VCFHeader header;
    readHeader(header);
    auto groups = header.getContigs();
    const std::vector<Contig>* chosen = chooseAssembly(list, groups);
    if (!chosen) return list;
    std::unordered_map<std::string, uint32_t> lengths;
    for (const Contig& c : *chosen) lengths[c.name] = c.length;
    std::vector<Contig> copy = list;
    for (Contig& c : copy) {
        auto it = lengths.find(c.name);
        // A contig the header does not list keeps the length the index gave it.
        if (it != lengths.end()) c.length = it->second;
    }
    index->setContigs(copy);
    return index->contigs();
}

// Compares the header's best group with the reference by name and length, then, if strict, the
// index's contigs by name. Mismatches are printed as they are found and the check goes on, so one
// run shows them all.
bool VCFCache::checkHeaderContigs(const VCFHeader& header, const std::vector<Contig>& refContigs,
                                  const std::map<std::string, int>& refIndex, bool strict, bool requireMatch) {
    auto groups = header.getContigs();
    const std::vector<Contig>& recorded = index->contigs();
    const std::vector<Contig>* chosen = chooseAssembly(recorded, groups);
    // Without contig lines the contigs holding records are the file's.
    std::vector<Contig> bare;
    if (!chosen || chosen->empty()) {
        for (const Contig& c : recorded) {
            Contig b = c;
            // The unknown-length mark makes the size comparison below skip these contigs, so they
            // are matched by name alone.
            b.length = 0xFFFFFFFFu;
            bare.push_back(b);
        }
        chosen = &bare;
    }
    if (chosen->empty()) return true;
    bool ok = true;
    size_t matched = 0;
    for (const Contig& c : *chosen) {
        auto it = refIndex.find(c.name);
        if (it == refIndex.end()) continue;
        const Contig& r = refContigs[static_cast<size_t>(it->second)];
        // Only a contig of equal or unknown length counts as matched; a size mismatch fails the
        // check whatever strict and requireMatch say.
        if (c.length != 0xFFFFFFFFu && c.length != r.length) {
            fputs(formatError(ERR_FMT("Contig %s has a different size in the vcf file %s than in the reference\n"),
                              c.name, path.c_str()),
                  stderr);
            ok = false;
        } else {
            ++matched;
        }
    }
    // A contig line the reference lacks, with no record on it, loses
    // nothing: strict readers refuse only contigs that hold records.
    if (strict)
        for (const Contig& c : recorded)
            if (c.name && !refIndex.count(c.name)) {
                fputs(formatError(ERR_FMT("Contig %s from the vcf file %s is not present in the reference\n"),
                                  c.name, path.c_str()),
                      stderr);
                ok = false;
            }
    if (matched == 0 && requireMatch) {
        fputs(formatError(ERR_FMT("Contigs in the vcf file %s do not match any contigs in the reference\n"),
                          path.c_str()),
              stderr);
        ok = false;
    } else if (matched == 0) {
        // A warning, not an error: the run goes on.
        fprintf(stderr,
                "Warning: Contigs in the vcf file %s do not match any contigs in the reference: the file shares no "
                "contig with the reference and none of its records is used\n",
                path.c_str());
    }
    return ok;
}

bool VCFCache::checkContigs(const std::vector<Contig>& refContigs, const std::map<std::string, int>& refIndex,
                            bool strict, bool requireMatch) {
    VCFHeader header;
    readHeader(header);
    return checkHeaderContigs(header, refContigs, refIndex, strict, requireMatch);
}

uint64_t VCFCache::countRecords(const char* contig) {
    // The scan runs on a copy, so the window and loaded records of this reader are left alone.
    VCFCache scan(*this);
    Locus length = 0;
    for (const Contig& c : contigs())
        if (c.name && !std::strcmp(c.name, contig)) length = c.length;
    // Window by window, so a large contig is never held whole.
    const Locus step = 1u << 20;
    const Locus last = length ? length : Locus(UINT32_MAX - 1);
    // Without a known length one window spans the whole range up to 4294967294, instead of some
    // 4096 windows of 1048576 positions.
    const Locus window = length ? step : last;
    std::vector<const Event*> found;
    uint64_t n = 0;
    scan.setContig(contig);
    for (Locus b = 0; b < last;) {
        // Comparing last - b with the window keeps b + window from passing last: at length 1500000
        // the windows are [0, 1048576) and [1048576, 1500000).
        const Locus e = last - b > window ? b + window : last;
        found.clear();
        scan.prefetch(b, e);
        scan.fetchRecords(b, e, found);  // records: a record lost off the reference is one, site or not
        // fetchRecords returns a record in every window it overlaps; counting it only where its
        // POS lies makes a record across a boundary count once.
        for (const Event* ev : found) n += ev->pos >= b && ev->pos < e ? 1 : 0;
        b = e;
    }
    return n;
}

void VCFCache::warnRecordsOffReference(const std::string& algo, const std::map<std::string, int>& refIndex) {
    for (const Contig& c : index->contigs()) {
        if (!c.name || refIndex.count(c.name)) continue;
        const uint64_t n = countRecords(c.name);
        if (n == 0) continue;
        fprintf(stderr, "Warning: %s%sContig %s of vcf %s is not in the reference: its %llu record%s go%s unused\n",
                algo.c_str(), algo.empty() ? "" : ": ", c.name, path.c_str(), (unsigned long long)n,
                n == 1 ? "" : "s", n == 1 ? "es" : "");
    }
}

void checkSideVcf(const std::string& algo, const FAHandle* ref, VCFCache& cache) {
    if (!ref) return;
    std::vector<Contig> contigs;
    std::map<std::string, int> names;
    ref->getContigs(contigs, names);
    // With strict and requireMatch both off, a contig of another size is the one thing that makes
    // checkContigs return false.
    if (!cache.checkContigs(contigs, names, false))
        throw InvalidArgument(algo + ": contigs in vcf " + cache.getPath() + " are not compatible with the reference");
    cache.warnRecordsOffReference(algo, names);
}

bool checkVcfContigs(const FAHandle* ref, const char* path, bool strict, bool requireMatch) {
    if (!ref) return true;
    std::vector<Contig> contigs;
    std::map<std::string, int> names;
    ref->getContigs(contigs, names);
    VCFCache cache(path);
    // A strict check has already failed here when the index lists a contig the reference lacks, so
    // the count below is for lenient calls only.
    if (!cache.checkContigs(contigs, names, strict, requireMatch)) return false;
    // A side file's records elsewhere go unused: say how many.
    if (!strict) cache.warnRecordsOffReference("", names);
    return true;
}

// Goes by the index's list alone: the first listed contig the reference lacks throws, with no
// record read or counted.
void VCFCache::refuseRecordsOffReference(const std::string& algo, const std::map<std::string, int>& refIndex,
                                         const char* what) {
    for (const Contig& c : index->contigs())
        if (c.name && !refIndex.count(c.name))
            throw InvalidArgument(algo + ": Contig " + c.name + " of vcf " + path +
                                  " is not in the reference; its records cannot be " + what);
}

void refuseVcfRecordsOffReference(const std::string& algo, const FAHandle* ref, const std::string& path,
                                  const char* what) {
    if (!ref) return;
    std::vector<Contig> contigs;
    std::map<std::string, int> names;
    ref->getContigs(contigs, names);
    VCFCache cache(path.c_str());
    cache.refuseRecordsOffReference(algo, names, what);
}
