// Region assembly of the Kestrane engine: the candidate haplotypes of one
// prepared region from the local k-mer assemblers and/or the feature-graph
// assembler, optionally on downsampled and error-corrected reads, trimmed
// to the span of their variation. A debug region's text is gathered in a
// buffer and printed whole at the end, so no lock is held while the
// assemblers run (a waiting thread may run other regions' assemblies).
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/sw/SmithWaterman.h"
#include "algo/assembler/haplotype/Trimmer.h"
#include "algo/vcall/AssemblerChoice.h"
#include "algo/vcall/CallerOptions.h"
#include "algo/vcall/ClipDump.h"
#include "algo/vcall/FeatureGraphOptions.h"
#include "algo/vcall/GivenHaplotypes.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "algo/vcall/HaplotypeOrder.h"
#include "algo/vcall/SequenceMatches.h"
#include "algo/vcall/kestrane/Kestrane.h"
#include "base/Logger.h"
#include "base/Profile.h"

namespace {

const Logger& ksLog() {
    static const Logger logger("Kestrane");
    return logger;
}

// Linux reports ru_maxrss in KiB, so the shift by 10 gives MiB: 2097152 becomes 2048. It is the
// peak of the whole process, so the figure printed for a region never falls from one region to the
// next. A failed call gives 0.
unsigned peakResidentMiB() {
    rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    return unsigned(ru.ru_maxrss >> 10);
}

// A region's debug text, printed to standard error in one piece under the
// debug lock when it goes out of scope.
class DebugText {
public:
    // With on false nothing is opened and file() stays null, which callers use as their test for
    // printing. A failed open_memstream has the same effect.
    explicit DebugText(bool on) {
        if (on) file_ = open_memstream(&text_, &size_);
    }
    // The object owns both the stream and its buffer; a copy would close and free them a second
    // time.
    DebugText(const DebugText&) = delete;
    DebugText& operator=(const DebugText&) = delete;
    ~DebugText() {
        if (!file_) return;
        // Closing comes first because text_ and size_ are only brought up to date by a flush or
        // close of the stream. The lock is taken after that and covers just the write, so texts of
        // regions finishing together do not interleave.
        fclose(file_);
        {
            std::lock_guard<std::mutex> lock(regionDebugMutex());
            fwrite(text_, 1, size_, stderr);
            fflush(stderr);
        }
        // open_memstream allocates the buffer with malloc and leaves it to the caller, so it is
        // released with free after the stream is closed.
        free(text_);
    }
    FILE* file() const { return file_; }

private:
    FILE* file_ = nullptr;
    char* text_ = nullptr;
    size_t size_ = 0;
};

// Converts the read and tags it with its region and kind: region 1000-1200 with kind -3 gives ZH
// "A1000_1200_H-3", the start being 0-based. Kind -3 marks original clips, -4 sequences before
// error correction and -5 those after it. The caller owns the returned record; the unique_ptr
// frees it if the conversion throws.
bam1_t* taggedRecord(const Read& read, const Interval& region, int kind) {
    char zh[64];
    snprintf(zh, sizeof zh, "A%u_%u_H%d", region.start, region.end, kind);
    std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam1_init(), bam1_destroy);
    read.toBam(b.get());
    // A 'Z' tag is stored with its terminating NUL, hence the length plus one.
    bam1_aux_add(b.get(), "ZH", 'Z', int(strlen(zh) + 1), reinterpret_cast<const uint8_t*>(zh));
    return b.release();
}

// The clip's bases [soff, eoff) as a read "<name>_org" at the locus of soff
// with the part of the read's CIGAR that covers them.
void addOriginalClip(const ReadClip& c, const Interval& region, std::vector<bam1_t*>& out) {
    const Read& r = *c.read;
    std::vector<uint32_t> cigar;
    // The walk keeps two cursors: off counts read bases and locus reference bases. For a read at
    // 100 with 5S10M2D10M, soff 3 and eoff 20, it yields 2S10M2D5M, start 100 and refLength 17,
    // and the 17 query bases match eoff - soff.
    int64_t locus = r.pos, start = -1, refLength = 0;
    int32_t off = 0;
    for (int k = 0; k < r.ncigar; ++k) {
        const uint32_t op = r.cigar[k] & 0xf, len = r.cigar[k] >> 4;
        const bool query = bam_cigar_consumes_query(int(op)), ref = bam_cigar_consumes_ref(int(op));
        if (query) {
            const int32_t lo = std::max(off, c.soff), hi = std::min(off + int32_t(len), c.eoff);
            if (lo < hi) {
                // Only an operation that consumes reference moves the start by the bases cut from
                // it: 10M at locus 100 entered at its fifth base starts at 104. A soft clip or
                // insertion has no reference span, so the locus stands as it is.
                if (start < 0) start = ref ? locus + (lo - off) : locus;
                cigar.push_back(uint32_t(hi - lo) << 4 | op);
                if (ref) refLength += hi - lo;
            }
            // Deletions and skips are kept only between kept bases. One before the first kept base
            // is already covered by locus, and one at or past eoff would leave the record ending
            // in a gap.
            off += int32_t(len);
        } else if (ref && start >= 0 && off < c.eoff) {
            cigar.push_back(r.cigar[k]);
            refLength += len;
        }
        if (ref) locus += len;
    }
    // Nothing is emitted when no CIGAR operation overlaps [soff, eoff), for example when the clip
    // is empty.
    if (cigar.empty() || start < 0) return;
    const int n = c.eoff - c.soff;
    const char* bases = reinterpret_cast<const char*>(r.getBases()) + c.soff;
    const uint8_t* q = r.getQuals();
    // Quality 20 is the filler for a read without qualities; otherwise the read's own values
    // overwrite it.
    std::vector<char> quals(size_t(n), char(20));
    if (q && r.hasQualities()) std::copy(q + c.soff, q + c.eoff, quals.begin());
    const std::string name = std::string(r.qname ? r.qname : "") + "_org";
    const int begin = int(std::max<int64_t>(start, 0));
    GenRead g(r, name.c_str(), n, bases, quals.data(), begin, begin + int(refLength), cigar);
    out.push_back(taggedRecord(g, region, -3));
}

// Each read sequence of the list aligned to the window's reference as a read
// "S<i>_<name>_<start>_<stop>" of quality 20; sequences that do not align
// are left out.
void addSequenceRecords(const GRAPH::ReadSequenceList& list, const Haplotype& ref, const Read& prototype,
                        const Interval& region, int kind, std::vector<bam1_t*>& out) {
    SMITHWATERMAN::SWPairwiseAlignment sw;
    for (size_t i = 0; i < list.entries.size(); ++i) {
        const GRAPH::ReadSequence& s = list.entries[i].sequence;
        const int n = s.length();
        // The index i still advances over sequences left out here or below, so the number in a
        // record's name is its place in the list. This lets a record be matched to its list entry.
        if (n <= 0 || !s.bases) continue;
        Cigar cigar;
        SMITHWATERMAN::SWPairwiseAlignmentResult result(&cigar);
        sw.align(result, ref.bases, int(ref.length), s.bases + s.start, n, SMITHWATERMAN::defaultParameters);
        if (result.alignment_offset < 0 || cigar.empty()) continue;
        // The aligned end comes from the operations that consume reference, not from n: 20M3D10M
        // has 30 bases but spans 33.
        int refLength = 0;
        for (uint32_t w : cigar)
            if (CigarOperator::consumesReferenceBases(w)) refLength += int(w >> 4);
        // snprintf cuts a name that does not fit the buffer, so a very long read name shortens the
        // suffix rather than overrunning.
        char name[512];
        snprintf(name, sizeof name, "S%d_%s_%d_%d", int(i), s.name ? s.name : "", s.start, s.stop);
        const std::vector<char> quals(size_t(n), char(20));
        // The aligner's offset counts from the window's first base; adding the window start makes
        // it a contig position.
        const int pos = ref.loc.start + result.alignment_offset;
        GenRead g(prototype, name, n, s.bases + s.start, quals.data(), pos, pos + refLength, cigar);
        out.push_back(taggedRecord(g, region, kind));
    }
}

// The longest I or D operation of the haplotypes' CIGARs.
uint32_t longestIndel(const std::vector<Haplotype*>& haps) {
    // Each CIGAR word holds the length above the low four bits and the operation in them.
    // 50M12D40M3I gives 12, and haplotypes without indels give 0.
    uint32_t longest = 0;
    for (const Haplotype* h : haps)
        for (uint32_t w : h->cigar) {
            const uint32_t op = w & 0xf;
            if (op == BAM_CINS || op == BAM_CDEL) longest = std::max(longest, w >> 4);
        }
    return longest;
}

}  // namespace

// The product limit of 131072 bases is divided by the window length. With a cap of 128, a window
// of 500 allows 262 and leaves 128, one of 2000 lowers it to 65, and one of 20000 would allow 6
// but is held at 16. A cap already below the limit is never raised, a negative cap becomes 0, and
// a zero length counts as 1.
int Kestrane::windowHaplotypeCap(int cap, size_t windowLength) {
    const size_t most =
        std::max<size_t>(kWindowHaplotypeBases / std::max<size_t>(windowLength, 1), kDefaultHaplotypeCap);
    return int(std::min<size_t>(size_t(std::max(cap, 0)), most));
}

// The haplotype caps set here do not yet depend on the window; region assembly lowers them
// afterwards through windowHaplotypeCap. The prune factor and debug flags are also left to the
// caller.
void Kestrane::setUpMultiKmer(MultiKmerAssembler& mk, const Param& p, int depth, int variantTypeMask) {
    mk.minKmerSize = smallestKmer(p.kmer_sizes);
    mk.maxHapCnt = p.mk_max_hapcnt;
    mk.estimateMode = p.mk_estimate_param;
    mk.iterativeCigar = p.coalign_hap;
    mk.setParam(p.multiKmerParam, depth, p.mk_max_init_hapcnt);
    mk.cigarDanglingLen = p.check_softclip_len;
    mk.minBaseQual = p.min_base_qual_asm;
    mk.anchorLen = p.anchorPad();
    mk.cigarTrimSoftClips = (variantTypeMask & 8) != 0;
}

// Runs the chosen assemblers into one shared result set, then trims that set once into
// task->haplotypes, trimmedRegion and extendedRegion. The early returns leave the haplotypes empty
// and both regions as they were, so a caller should look at the haplotypes first.
void Kestrane::Engine::assembleRegion(AssemblyTask* task) {
    static ProfileCounter* assembleCounter = getProfileCounter("assemble_region");
    static ProfileCounter* errCorrCounter = getProfileCounter("errCorr");
    static ProfileCounter* fgCounter = getProfileCounter("fg_assemble");
    static ProfileCounter* trimCounter = getProfileCounter("trim_region");
    task->state = 1;
    task->haplotypes.clear();
    if (task->region.empty()) return;
    const Param& param = *task->param;
    const Interval& region = task->region;
    const Interval& window = task->window;
    // The level is a set of bits: any positive level prints the header and summary lines, bit 2
    // adds the clip dump and bit 4 the verbose trace. Level 5 thus traces without dumping clips.
    const int level = task->debug ? task->debug->levelFor(window.contig, window.start, window.end) : 0;
    DebugText debugText(level >= 1);
    FILE* dbg = debugText.file();
    FILE* verbose = (level & 4) ? dbg : nullptr;
    if (dbg) {
        // Intervals are 0-based and half-open, so only the start gets one added for printing: 999
        // to 1200 appears as 1000-1200.
        fprintf(dbg, "@%s:%u-%u ", region.contig, region.start + 1, region.end);
        fprintf(dbg, "%s:%u-%u mem=%u\n", window.contig, window.start + 1, window.end, peakResidentMiB());
        if (level & 2) dumpClips(dbg, task->clips);
    }

    // A reference cut short (or an empty window) bounds what can be read.
    const Locus refEnd = std::min<Locus>(window.end, window.start + Locus(task->refBases.size()));
    if (refEnd <= window.start) return;
    // The reference haplotype borrows task->refBases, which must not be resized while assembly
    // runs. For a window 1000-1500 with only 480 bases loaded, it spans 1000-1480 with CIGAR 480M.
    Haplotype ref;
    ref.bases = task->refBases.data();
    ref.length = size_t(refEnd - window.start);
    ref.loc = GenomeLoc{int32_t(window.start), int32_t(refEnd), window.contig};
    ref.isRef = true;
    ref.cigar.add(uint32_t(ref.length), CigarOperator::M);
    if (verbose) {
        fprintf(verbose, "extened active region %s:%u-%u\n", window.contig, window.start + 1, window.end);
        fputs("refHaplotype : ", verbose);
        ref.printEvents(verbose, ref, true);
        fputc('\n', verbose);
    }

    const bool given = !task->givenVariants.empty();
    // Value 16 picks the trace assembly and the mates' downsampling only.
    const AssemblerChoice choice =
        chooseAssemblers(param.assemble_mode & ~16, param.resample_depth, task->minDepth, given);
    if (verbose)
        ksLog().info("%s:%d-%d, %zu reads, doFeatureAssemble=%c doHCAssemble=%c", window.contig, int(window.start),
                     int(window.end), task->clips.size(), choice.featureGraph ? 't' : 'f', choice.kmer ? 't' : 'f');

    // These live at function level because givenHaps is pointed into by the assembler's input and
    // givenEvents is needed again by the trimmer at the end.
    std::vector<char> givenBuffer;
    std::vector<Haplotype> givenHaps;
    std::vector<Event> givenEvents;
    if (given) makeGivenHaplotypes(task->givenVariants, ref, givenBuffer, givenHaps, givenEvents);
    const int anchorLength = param.anchorPad();
    const bool trace = (param.assemble_mode & 16) != 0;
    // Diagnostic records built from bare sequences need a real read as prototype, so a task
    // without reads writes none.
    const bool diagnostics = task->bamOutput && !task->reads.empty();
    const Read* prototype = diagnostics ? task->reads.front() : nullptr;

    AssemblyResultSet result;
    bool featureGraph = choice.featureGraph;
    if (choice.kmer) {
        ProfileTimer timer(assembleCounter);
        // kmer_sizes must hold at least one value, since the result of min_element is
        // dereferenced.
        const int kmin = *std::min_element(param.kmer_sizes.begin(), param.kmer_sizes.end());
        std::vector<const Haplotype*> givenPtrs;
        givenPtrs.reserve(givenHaps.size());
        for (const Haplotype& h : givenHaps) givenPtrs.push_back(&h);
        // Shallow regions prune with factor 1 so that thin support is not cut away. With
        // prune_min_depth 10 and prune_factor 2, depth 8 uses 1 and depth 10 uses 2.
        const int pruneFactor = task->minDepth < param.prune_min_depth ? 1 : param.prune_factor;
        // Both are declared outside the branches because the matching after assembly still reads
        // the list.
        std::unique_ptr<AssemblerBase> assembler;
        std::unique_ptr<GRAPH::ReadSequenceList> list;
        if (choice.multiKmer) {
            std::unique_ptr<MultiKmerAssembler> mk(new MultiKmerAssembler);
            // The depth is capped at the target that downsampling gets below, so the pruning model
            // is set for the reads it will see: with a target of 1000, depth 3000 counts as 1000.
            Kestrane::setUpMultiKmer(*mk, param, std::min(param.mk_expect_dcov, task->minDepth), task->varTypes);
            mk->maxHapCnt = Kestrane::windowHaplotypeCap(mk->maxHapCnt, ref.length);
            // A value of zero or less is left alone, as the cap function would turn -1 into 0.
            if (mk->maxInitHapCnt > 0) mk->maxInitHapCnt = Kestrane::windowHaplotypeCap(mk->maxInitHapCnt, ref.length);
            std::vector<ReadClip> kept;
            // Downsampling fills a separate vector; task->clips stays whole for the feature-graph
            // assembler and the summary line.
            AssemblerBase::downSample(task->clips, kept, ref.loc, param.mk_expect_dcov, trace);
            if (verbose)
                fprintf(verbose, "Total reads %d, targetCov %d, after downsample %d\n", int(task->reads.size()),
                        param.mk_expect_dcov, int(kept.size()));
            if (diagnostics && param.corr_kmer_size > 0)
                for (const ReadClip& c : kept) addOriginalClip(c, region, task->bamRecords);
            list = mk->getReadSequenceList(kept, ref, givenPtrs, verbose, kmin);
            mk->pruneFactor = pruneFactor;
            mk->debugFlags = level;
            if (param.corr_kmer_size >= 1) {
                if (diagnostics) addSequenceRecords(*list, ref, *prototype, region, -4, task->bamRecords);
                ProfileTimer corrTimer(errCorrCounter);
                if (verbose) {
                    const MultiKmerAssembler::PruneParam& pp = param.multiKmerParam;
                    fprintf(verbose,
                            "errCorrection af %f log_lossrate %f log_err %f dp %d avglen %d kmersize %d and "
                            "prunefactor %d\n",
                            pp.af, pp.log10MissingRate, pp.log10ErrorRate,
                            std::min(task->minDepth, param.mk_expect_dcov),
                            list->count > 0 ? int(list->totalBases / list->count) : 0, 8, param.corr_prune_factor);
                    fflush(verbose);
                    mk->printParamTable(param.prune_min_depth, param.mk_expect_dcov, 8, 40,
                                        2 * param.corr_prune_factor);
                }
                // From here the corrected list replaces the raw one for assembly and for match
                // counting alike. The -4 records have to be made before this assignment, which
                // destroys the raw list.
                list = mk->correctReadSequences(*list, 8, param.corr_prune_factor, param.corr_max_paths,
                                                verbose != nullptr);
                if (diagnostics) addSequenceRecords(*list, ref, *prototype, region, -5, task->bamRecords);
            }
            if (verbose) {
                fputs("Seqences used in assembler:\n", verbose);
                for (const GRAPH::ReadSequenceList::Entry& e : list->entries) {
                    const GRAPH::ReadSequence& s = e.sequence;
                    fprintf(verbose, "%s %s %d %c %.*s\n", e.sample ? e.sample : "", s.name ? s.name : "", s.count,
                            s.isRef ? 'R' : ' ', std::max(s.length(), 0), s.bases ? s.bases + s.start : "");
                }
            }
            if (verbose) fflush(verbose);
            mk->runLocalAssembly_(*list, ref, result);
            assembler = std::move(mk);
        } else {
            // This assembler gets all of the task's clips, with neither downsampling nor error
            // correction. It keeps a pointer to param.kmer_sizes, so the parameters must outlive
            // it.
            std::unique_ptr<HCLocalAssembler> hc(new HCLocalAssembler);
            hc->kmerSizes = &param.kmer_sizes;
            hc->minBaseQual = param.min_base_qual_asm;
            hc->anchorLen = anchorLength;
            list = hc->getReadSequenceList(task->clips, ref, givenPtrs, verbose, kmin);
            hc->pruneFactor = pruneFactor;
            hc->debugFlags = level;
            if (verbose) fflush(verbose);
            hc->runLocalAssembly_(*list, ref, result);
            assembler = std::move(hc);
        }
        const std::vector<Haplotype*>& haps = result.haplotypes();
        if (dbg) {
            const uint32_t longest = longestIndel(haps);
            if (longest > 100)
                fprintf(dbg, "WARN : detect long indel len = %u at %s:%d-%d\n", longest, ref.loc.contigName,
                        ref.loc.start + 1, ref.loc.stop);
        }
        // Matching the sequences to the haplotypes serves only the metrics and the trace, so it is
        // skipped when neither is wanted.
        const bool metrics = param.output_assemble_metric && task->countMetrics;
        if (metrics || verbose) {
            SequenceMatches matches;
            // The list holds the reference, then the given haplotypes, then the reads.
            matchSequences(*list, 1 + givenPtrs.size(), haps, matches);
            if (metrics)
                task->assemblyMetrics->addAssemblyShared(haps.size(), matches.unmatchedReads, list->count);
            if (verbose) {
                ksLog().info("after local assembler, got %d haplotypes on %s:%d-%d", int(haps.size()), window.contig,
                             int(window.start), int(window.end));
                printSequenceMatches(verbose, *list, haps, matches, ref);
            }
        }
        // At most one haplotype means that the k-mer assembly found no alternative to compare, so
        // the fallback lets the feature graph try as well.
        if (choice.featureGraphFallback && haps.size() <= 1) featureGraph = true;
    }

    if (featureGraph) {
        ProfileTimer timer(fgCounter);
        const Kestrane::FeatureGraphSettings& fgp = param.fgSettings;
        const ::FeatureGraphSettings settings = featureGraphSettingsOf(fgp, fgp.fixedA, fgp.fixedB, fgp.fixedFlag);
        FeatureGraphAssembler fg(&settings, level);
        // The same result set is passed on, so haplotypes of both assemblers are trimmed together
        // below.
        fg.assemble(ref, task->clips, result);
        if (verbose)
            ksLog().info("after fg assembler, got %d haplotypes on %s:%d-%d", int(result.haplotypes().size()),
                         window.contig, int(window.start), int(window.end));
    }

    if (verbose) printOrderedHaplotypes(verbose, result.haplotypes(), ref);

    // Without a reference haplotype (no assembler ran) nothing is trimmed.
    GenomeLoc active{0, 0, region.contig};
    // Both spans start as 0-0; if the trimming is skipped, the task gets empty regions and no
    // haplotypes.
    GenomeLoc extended{0, 0, region.contig};
    if (const Haplotype* assembledRef = result.refHaplotype()) {
        ProfileTimer timer(trimCounter);
        Trimmer trimmer;
        trimmer.indelPadding = 150;
        // kSmallestRegionExtension is reasoned from this SNP padding of 20, so the two have to
        // change together.
        trimmer.snpPadding = 20;
        trimmer.repeatPadding = 75;
        // Given alleles raise the extension limit from 25 to 300 bases.
        trimmer.maxExtension = given ? 300 : 25;
        trimmer.keepUnpaddedSpan = task->gvcf;
        // Bit 8 is set in the default assemble_mode, so this is on unless the option changes it.
        trimmer.avoidCuttingIndels = (param.assemble_mode & 8) != 0;
        // Widening by deletions applies only without anchor padding, that is when anchor_thresh or
        // anchor_length is not positive.
        trimmer.widenByDeletions = anchorLength == 0;
        const std::vector<const Haplotype*> haps(result.haplotypes().begin(), result.haplotypes().end());
        std::vector<std::unique_ptr<Haplotype>> trimmed;
        // The trimmer starts from the active region, not the window, and gets the extension
        // separately.
        const GenomeLoc area{int32_t(region.start), int32_t(region.end), region.contig};
        trimmer.trimHaplotypes(area, param.region_extension, *assembledRef, haps, givenEvents, active, extended,
                               trimmed, verbose);
        task->haplotypes.reserve(trimmed.size());
        for (auto& h : trimmed) task->haplotypes.emplace_back(std::move(h));
    }
    task->trimmedRegion = Interval(region.contig, Locus(active.start), Locus(active.stop));
    task->extendedRegion = Interval(region.contig, Locus(extended.start), Locus(extended.stop));
    if (dbg && !task->haplotypes.empty())
        fprintf(dbg, "#%s:%u-%u R%zu H%zu\n", task->trimmedRegion.contig, task->trimmedRegion.start + 1,
                task->trimmedRegion.end, task->clips.size(), task->haplotypes.size());
}
