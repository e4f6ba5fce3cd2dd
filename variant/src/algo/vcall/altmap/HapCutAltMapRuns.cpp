// Alternate alignments spilled in sorted runs, merged into part files of
// one 1-Mb shard each, and turned part by part into the ALT_HAP records of
// the alternate-alignment BAM and the range file.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <unistd.h>

#include "algo/algo/Algo.h"
#include "algo/vcall/altmap/HapCutAltMap.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "base/proc/CrashHandler.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "base/Settings.h"
#include "base/ThreadCoop.h"
#include "readdata/genome/FAHandle.h"

namespace {

// The setting is read on the first call and kept in a static, so a later change to it has no
// effect on writers made afterwards.
bool altRunsInOneFile() {
    static const long onePerWorker = settingNumber(Setting::RecordMergeOneFilePerWorker);
    return onePerWorker != 0;
}

int peakMiB() { return int(getPeakRss() >> 20); }

// Shard length in bases. MbShardTable rounds up by it and shardOf() divides by it, so both must
// use the same value.
constexpr uint32_t kShardSize = 1000000;
constexpr size_t kRangeWork = 131072;

}  // namespace

RecordHelperHelper::RecordHelperHelper(const std::string& name, const std::string& prefix, const std::string& dir,
                                       int64_t limit)
    : limit_(limit), writer_(name, prefix, dir, altRunsInOneFile(), "RecordHelperHelper::sort") {}

// The limit counts sizeof(AltAlign) per record and is tested after the push, so the buffer can
// pass it by one record; with a limit of 0 each record becomes a run of its own. count_ is not
// reset by a spill and keeps the total.
void RecordHelperHelper::add(const AltAlign& a) {
    records_.push_back(a);
    bytes_ += int64_t(sizeof(AltAlign));
    ++count_;
    if (bytes_ > limit_) sort();
}

// Hands the buffer to the writer as one run. An empty buffer adds no run, which lets close() call
// this unconditionally, and clear() keeps the capacity for the next run.
void RecordHelperHelper::sort() {
    if (records_.empty()) return;
    writer_.writeRun(records_);
    records_.clear();
    bytes_ = 0;
}

void RecordHelperHelper::close() {
    sort();
    // The buffer of a whole-genome engine is large: give it back.
    std::vector<AltAlign>().swap(records_);
    writer_.close();
}

// The opener captures name by reference, so the string must stay alive while the merger may still
// open files. A thread count of 0 or less is raised to 1.
std::unique_ptr<AltAlignMerger> openAltAlignMerger(const std::string& name, const RecordRunTable& runs,
                                                   int threads) {
    return std::unique_ptr<AltAlignMerger>(new AltAlignMerger(runs, std::max(1, threads), [&](const std::string& p) {
        return std::unique_ptr<RecordHandle<AltAlign>>(new RecordHandle<AltAlign>(name, p));
    }));
}

// Extension comes before the sort, so the order that joinAltAligns() sees is that of the extended
// records. The list is left empty for the caller to fill again.
void flushAltAligns(std::list<AltAlign>& pending, uint32_t ext, const std::vector<Contig>& contigs,
                    const std::deque<Contig>& hapContigs, int maxSpan, int debug, RecordHelperHelper& out) {
    for (AltAlign& a : pending) {
        // An id that is negative or past its table gives length 0 instead of an out-of-range read;
        // the haplotype id on the next line is treated the same way.
        const uint32_t contigLength = a.tid >= 0 && size_t(a.tid) < contigs.size() ? contigs[size_t(a.tid)].length : 0;
        const uint32_t hapLength = a.hid >= 0 && size_t(a.hid) < hapContigs.size() ? hapContigs[size_t(a.hid)].length : 0;
        extendAltAlign(a, ext, contigLength, hapLength);
    }
    pending.sort();
    joinAltAligns(pending, maxSpan, debug);
    for (const AltAlign& a : pending) out.add(a);
    pending.clear();
}

// Numbers the shards across contigs in contig order. A first contig of 2,500,000 bases gets shards
// 0 to 2 with ends 1000000, 2000000 and 3000000, so the last end may lie past the contig; the next
// contig then starts at shard 3.
MbShardTable::MbShardTable(const std::vector<Contig>& contigs) {
    int n = 0;
    for (const Contig& c : contigs) {
        contigFirstShard.push_back(n);
        // Rounds up in 64 bits, because adding kShardSize - 1 to a length near the 32-bit maximum
        // would wrap. A contig of length 0 gets no shard.
        const uint32_t shards = uint32_t((uint64_t(c.length) + kShardSize - 1) / kShardSize);
        for (uint32_t k = 1; k <= shards; ++k) shardEnds.push_back(uint32_t(std::min<uint64_t>(uint64_t(k) * kShardSize, UINT32_MAX)));
        n += int(shards);
    }
    // This closing entry gives the last contig an upper bound too, which shardOf() reads at tid +
    // 1.
    contigFirstShard.push_back(n);
}

// Returns -1 for an unknown contig or a start beyond the contig's last shard. If contig 1 begins
// at shard 3, a start of 1,200,000 on it gives 3 + 1 = 4.
int64_t MbShardTable::shardOf(const AltAlign& a) const {
    if (a.tid < 0 || size_t(a.tid) + 1 >= contigFirstShard.size()) return -1;
    const int64_t s = contigFirstShard[size_t(a.tid)] + int64_t(a.rs / kShardSize);
    return s < contigFirstShard[size_t(a.tid) + 1] ? s : -1;
}

// Turns one sorted part into its own BAM and range list. It uses its own writer and reference
// handle, so several parts can run at once. False means the part was empty and no writer was
// opened.
bool handle_alt_aligns_chunk(const AltAlignDone& d, const std::string& outPath, const std::string& partPath,
                             std::vector<CountedRange>& ranges) {
    static ProfileCounter* all = getProfileCounter("handle_alt_aligns_chunk");
    static ProfileCounter* load = getProfileCounter("handle_alt_aligns_chunk_load");
    static ProfileCounter* joinTimer = getProfileCounter("handle_alt_aligns_chunk_join");
    static ProfileCounter* write = getProfileCounter("handle_alt_aligns_chunk_write");
    static ProfileCounter* rangeTimer = getProfileCounter("handle_alt_aligns_ranges");
    ProfileTimer total(all);
    std::list<AltAlign> list;
    {
        ProfileTimer t(load);
        readAltAligns(partPath, list);
    }
    if (list.empty()) return false;
    {
        ProfileTimer t(joinTimer);
        // Each flush joined just its own pending records; here records from different flushes meet
        // and can still be joined. Nothing sorts the list at this point, so the order in the part
        // file matters.
        joinAltAligns(list, d.maxSpan, d.debug);
    }
    std::unique_ptr<HapBamWriter> writer(new HapBamWriter(*d.altWriter));
    writer->open(outPath.c_str());
    {
        ProfileTimer t(write);
        std::unique_ptr<FAHandle> ref(new FAHandle(*d.ref));
        std::vector<CountedRange> work;
        work.reserve(kRangeWork);
        // Compacts the buffered ranges and merges them into the part's result, which keeps the
        // buffer bounded however many records the part has.
        auto fold = [&] {
            ProfileTimer rt(rangeTimer);
            compactRanges(work);
            std::vector<CountedRange> merged;
            mergeRanges(ranges, work, merged);
            ranges.swap(merged);
            work.clear();
        };
        for (AltAlign& aa : list) {
            AltAlign out;
            if (writeOutAltAlign(writer.get(), ref.get(), *d.contigs, *d.contigIndex, d.readGroup, *d.hapContigs,
                                 *d.hapInfos, aa, out, d.debug)) {
                // A written record counts once on the reference contig and once on the haplotype
                // contig, using the coordinates that writeOutAltAlign() put in out, not those of
                // the input record.
                CountedRange r;
                r.count = 1;
                r.end = out.re;
                r.start = out.rs;
                r.contig = out.tid;
                work.push_back(r);
                r.end = out.he;
                r.start = out.hs;
                r.contig = out.hid;
                work.push_back(r);
            }
            // Each record adds two ranges, so folding two short of the reserved size keeps the
            // vector from growing past its reserve.
            if (work.size() >= kRangeWork - 2) fold();
        }
        fold();
    }
    writer->close();
    return true;
}

namespace {

std::string partName(const AltAlignDone& d, const char* sep, size_t k) {
    return Algo::tempfile(d.tempDir, d.altBam + sep + std::to_string(k), 0);
}

void writeAllBed(const AltAlignDone& d, const std::vector<std::vector<CountedRange>>& ranges) {
    std::vector<std::string> names;
    for (const Contig& c : *d.contigs) names.push_back(c.name ? c.name : "");
    FILE* f = fopenRunFile(d.allBed.c_str());
    if (!f) throw RuntimeError(d.name + ": Failed to write file " + d.allBed + ", " + strerror(errno));
    bool ok = writeRangeFile(f, ranges, names);
    // errno is saved at once because fclose() may overwrite it. A close failure is reported only
    // when the writing itself succeeded, so the first error is the one shown.
    int err = errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) throw RuntimeError(d.name + ": Failed to write file " + d.allBed + ", " + strerror(err));
}

}  // namespace

// Merges the sorted runs into part files, at most four threads wide, or one thread without a pool.
// A record with no shard stops the run with an exception.
AltAlignParts mergeAltAlignParts(const AltAlignDone& d, const RecordRunTable& runs, size_t maxPartRecords) {
    static ProfileCounter* mergeTimer = getProfileCounter("merge_alt_align_files");
    ProfileTimer t(mergeTimer);
    AltAlignPartWriter parts([&](size_t k) { return partName(d, ".sort.aa_", k); }, maxPartRecords);
    const int threads = d.pool ? std::min<int>(4, int(d.pool->workerCount())) : 1;
    std::unique_ptr<AltAlignMerger> merger = openAltAlignMerger(d.name, runs, threads);
    AltAlign a;
    while (merger->read(a)) {
        const int64_t shard = d.shards->shardOf(a);
        if (shard < 0) throw RuntimeError(d.name + ": alternate alignment outside the reference: " + a.toString());
        parts.add(a, shard);
    }
    parts.close();
    // The merger is destroyed before its run files are removed. Removal also waits for
    // parts.close(), so a failure before that leaves the runs on disk.
    merger.reset();
    for (const auto& kv : runs) removeScratchFile(kv.first);
    AltAlignParts out;
    out.paths = parts.paths;
    out.shards = parts.shards;
    out.total = parts.total;
    return out;
}

size_t doneAltAligns(const AltAlignDone& d, const RecordRunTable& runs, size_t maxPartRecords) {
    static ProfileCounter* handleTimer = getProfileCounter("done_handle_alt_aligns");
    static ProfileCounter* saveTimer = getProfileCounter("done_save_allranges");

    const AltAlignParts parts = mergeAltAlignParts(d, runs, maxPartRecords);
    const size_t n = parts.paths.size();
    fprintf(stderr, "Total alt aligns %zu in %zu parts, mem=%d\n", parts.total, n, peakMiB());

    std::vector<std::vector<CountedRange>> ranges(n);
    std::vector<std::string> outputs(n);
    // Tasks write neighbouring entries at the same time. Chars are separate memory locations,
    // whereas the packed bits of vector<bool> would race.
    std::vector<char> written(n, 0);
    for (size_t k = 0; k < n; ++k) outputs[k] = partName(d, "_", k);
    // Parts hold disjoint records, so none repeats a region appended before.
    d.altWriter->dropRepeatedRegions = false;
    // Called from the coordinating thread in rising k, so parts enter the output in merge order
    // whichever task finishes first.
    auto append = [&](size_t k) {
        if (written[k])
            d.altWriter->merge(outputs[k].c_str(), int(d.shards->shardEnds[size_t(parts.shards[k])]));
        else
            removeScratchFile(outputs[k]);
    };
    {
        ProfileTimer t(handleTimer);
        if (!d.pool || d.debug) {
            for (size_t k = 0; k < n; ++k) {
                written[k] = handle_alt_aligns_chunk(d, outputs[k], parts.paths[k], ranges[k]);
                append(k);
                fprintf(stderr, "handle_alt_aligns_chunk %zu/%zu done, mem=%d\n", k, n, peakMiB());
            }
        } else {
            std::vector<std::future<void>> tasks;
            tasks.reserve(n);
            for (size_t k = 0; k < n; ++k)
                tasks.push_back(coop_async(d.pool, [&d, &outputs, &parts, &ranges, &written, k] {
                    written[k] = handle_alt_aligns_chunk(d, outputs[k], parts.paths[k], ranges[k]);
                }));
            size_t k = 0;
            try {
                for (; k < n; ++k) {
                    d.pool->work(0);
                    // Waits for part k and rethrows its failure here, before anything of that part
                    // is appended.
                    tasks[k].get();
                    append(k);
                    // Prints about ten progress lines at most: with 25 parts the step is 25 / 10 +
                    // 1 = 3.
                    if ((k + 1) % (n / 10 + 1) == 0)
                        fprintf(stderr, "handle_alt_aligns_chunk %zu/%zu done, mem=%d\n", k, n, peakMiB());
                }
            } catch (...) {
                // The tasks still queued or running use this frame's tables.
                for (size_t j = k + 1; j < n; ++j) {
                    d.pool->work(0);
                    try {
                        // Later failures are swallowed, since the first one is rethrown once the
                        // remaining tasks have ended.
                        tasks[j].get();
                    } catch (...) {
                    }
                }
                throw;
            }
        }
    }
    fprintf(stderr, "After handle alt aligns, mem=%d\n", peakMiB());
    {
        ProfileTimer t(saveTimer);
        writeAllBed(d, ranges);
        fprintf(stderr, "After save all ranges, mem=%d\n", peakMiB());
    }
    for (const std::string& p : parts.paths) removeScratchFile(p);
    d.altWriter->close();
    return parts.total;
}
