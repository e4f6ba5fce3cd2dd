// Region assembly of the Vuzizavazi engine: the candidate haplotypes of one
// active region, from the k-mer assembler and/or the feature-graph
// assembler, trimmed to the span of their variation.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/assembler/Trimmer.h"
#include "algo/vcall/vuzizavazi/Vuzizavazi.h"
#include "base/Logger.h"
#include "base/Profile.h"

namespace {

const Logger& vzLog() {
    static const Logger logger("Vuzizavazi");
    return logger;
}

// Guards the engines' histograms, which pool assemblies update together.
std::mutex& histogramMutex() {
    static std::mutex m;
    return m;
}

FeatureGraphSettings featureGraphSettings(const Vuzizavazi::Param& p) {
    FeatureGraphSettings s;
    s.minReadLength = p.fg_fixed_a;
    s.minMapQual = p.fg_fixed_b;
    s.minBaseQual = p.fg_min_base_qual;
    s.minDepth = p.fg_min_depth;
    s.minIndelSupport = p.fg_min_indel_support;
    s.minIndelRatio = p.fg_min_indel_ratio;
    s.minSnpSupport = p.fg_min_snp_support;
    s.minSnpRatio = p.fg_min_snp_ratio;
    s.minScaffoldSupport = p.fg_min_scaffold_support;
    s.maxHaplotypes = p.fg_max_haplotype;
    s.realignHaplotypes = p.fg_fixed_flag;
    s.extendSoftClip = p.fg_extend_softclip;
    s.extendSoftClipThresh = p.fg_extend_softclip_thresh;
    return s;
}

// The forced haplotypes and events of the given alleles inside the padded
// window of ref. Haplotype bases live in buffer.
void makeGivenHaplotypes(const Vuzizavazi::VarMap& vars, const Haplotype& ref, std::vector<char>& buffer,
                         std::vector<Haplotype>& haps, std::vector<Event>& events) {
    const int64_t ps = ref.loc.start, pe = ref.loc.stop, plen = pe - ps;
    // Sized once so the haplotypes' base pointers stay put.
    size_t total = 0, count = 0;
    for (const auto& site : vars)
        for (const Vuzizavazi::VarEntry& e : site.second) {
            const int64_t p = site.first;
            if (p < ps || p + e.ref.length > pe || e.alt.length <= 0) continue;
            total += size_t(plen - e.ref.length + e.alt.length);
            ++count;
        }
    buffer.assign(total, 0);
    haps.reserve(count);
    size_t at = 0;
    for (const auto& site : vars) {
        for (const Vuzizavazi::VarEntry& e : site.second) {
            const int64_t p = site.first, r = e.ref.length, a = e.alt.length;
            if (p < ps || p + r > pe) continue;
            Event ev;
            ev.loc = GenomeLoc{int32_t(p), int32_t(p + r), ref.loc.contigName};
            if (a == 0) {
                ev.type = Event::DELETION;
                ev.haplotype = &ref;
                events.push_back(ev);
                continue;
            }
            char* out = buffer.data() + at;
            const int64_t head = p - ps;
            memcpy(out, ref.bases, size_t(head));
            memcpy(out + head, e.alt.bases, size_t(a));
            memcpy(out + head + a, ref.bases + head + r, size_t(pe - p - r));
            const size_t length = size_t(plen - r + a);
            at += length;
            haps.emplace_back();
            Haplotype& h = haps.back();
            h.bases = out;
            h.length = length;
            h.loc = ref.loc;
            if (a > r) {
                h.cigar.add(uint32_t(head + r), CigarOperator::M);
                h.cigar.add(uint32_t(a - r), CigarOperator::I);
                h.cigar.add(uint32_t(pe - p - r), CigarOperator::M);
                ev.type = Event::INSERTION;
            } else if (a < r) {
                h.cigar.add(uint32_t(head + a), CigarOperator::M);
                h.cigar.add(uint32_t(r - a), CigarOperator::D);
                h.cigar.add(uint32_t(pe - p - r), CigarOperator::M);
                ev.type = Event::DELETION;
            } else {
                h.cigar.add(uint32_t(plen), CigarOperator::M);
                ev.type = Event::SUBSTITUTION;
            }
            ev.haplotype = &h;
            // The allele's own bases, so the event reads back as the allele.
            ev.offset = int32_t(head);
            ev.length = int32_t(a);
            events.push_back(ev);
        }
    }
}

// Which haplotypes hold each list entry, and where; the histograms and the
// level-4 listing share it.
struct SequenceMatches {
    std::vector<std::vector<std::pair<size_t, long>>> hits;  // per entry: (haplotype, offset)
    int64_t unmatchedReads = 0;
};

void matchSequences(const GRAPH::ReadSequenceList& list, size_t firstRead, const std::vector<Haplotype*>& haps,
                    SequenceMatches& m) {
    m.hits.assign(list.entries.size(), {});
    for (size_t i = 0; i < list.entries.size(); ++i) {
        const GRAPH::ReadSequence& s = list.entries[i].sequence;
        const char* needle = s.bases + s.start;
        const size_t n = size_t(std::max(s.length(), 0));
        for (size_t h = 0; h < haps.size(); ++h) {
            const void* at = memmem(haps[h]->bases, haps[h]->length, needle, n);
            if (at) m.hits[i].emplace_back(h, long(static_cast<const char*>(at) - haps[h]->bases));
        }
        if (i >= firstRead && m.hits[i].empty()) ++m.unmatchedReads;
    }
}

void printWithEvents(const Haplotype& h, const Haplotype& ref) {
    h.printEvents(stderr, ref, true);
    fputc('\n', stderr);
}

}  // namespace

void assembleRegion(Vuzizavazi::AssemblyTask* task) {
    static ProfileCounter* assembleCounter = getProfileCounter("assemble_region");
    static ProfileCounter* evaluateCounter = getProfileCounter("assemble_evaluateHaps");
    static ProfileCounter* fgCounter = getProfileCounter("fg_assemble");
    static ProfileCounter* trimCounter = getProfileCounter("trim_region");
    task->state = 1;
    task->haplotypes.clear();
    if (task->region.empty()) return;
    const Vuzizavazi::Param& param = *task->param;
    const Interval& region = task->region;
    const Interval& padded = task->padded;
    const int level = task->debug ? task->debug->levelFor(padded.contig, padded.start, padded.end) : 0;
    std::unique_lock<std::mutex> debugLock;
    if (level >= 1) {
        debugLock = std::unique_lock<std::mutex>(regionDebugMutex());
        fprintf(stderr, "@%s:%u-%u ", region.contig, region.start + 1, region.end);
        fprintf(stderr, "%s:%u-%u\n", padded.contig, padded.start + 1, padded.end);
        if (level & 2) dumpReadClips(stderr, task->clips);
    }
    FILE* debugOut = (level & 4) ? stderr : nullptr;

    // A reference shorter than the window (a fetch cut short) bounds it:
    // nothing may be read past the bases there are.
    const Locus refEnd = std::min<Locus>(padded.end, padded.start + Locus(task->refBases.size()));
    if (refEnd <= padded.start) return;
    Haplotype ref;
    ref.bases = task->refBases.data();
    ref.length = size_t(refEnd - padded.start);
    ref.loc = GenomeLoc{int32_t(padded.start), int32_t(refEnd), padded.contig};
    ref.isRef = true;
    ref.cigar.add(uint32_t(ref.length), CigarOperator::M);
    AssemblyResultSet result;
    if (debugOut) {
        fprintf(stderr, "extened active region %s:%u-%u\n", padded.contig, padded.start + 1, padded.end);
        fputs("refHaplotype : ", stderr);
        printWithEvents(ref, ref);
    }

    const bool given = !task->vars.empty();
    const AssemblerChoice choice = chooseAssemblers(param.assemble_mode, param.resample_depth, task->minDepth, given);
    if (debugOut)
        vzLog().info("%s:%d-%d, %zu reads, doFeatureAssemble=%c doHCAssemble=%c", padded.contig, int(padded.start),
                     int(padded.end), task->clips.size(), choice.featureGraph ? 't' : 'f', choice.kmer ? 't' : 'f');

    std::vector<char> givenBuffer;
    std::vector<Haplotype> givenHaps;
    std::vector<Event> givenEvents;
    if (given) makeGivenHaplotypes(task->vars, ref, givenBuffer, givenHaps, givenEvents);

    bool featureGraph = choice.featureGraph;
    if (choice.kmer) {
        ProfileTimer timer(assembleCounter);
        const int k0 = param.kmer_sizes.empty() ? 10
                                                : *std::min_element(param.kmer_sizes.begin(), param.kmer_sizes.end());
        std::unique_ptr<AssemblerBase> assembler;
        std::vector<ReadClip> kept;
        const std::vector<ReadClip>* clips = &task->clips;
        if (choice.multiKmer) {
            std::unique_ptr<MultiKmerAssembler> mk(new MultiKmerAssembler);
            mk->maxHapCnt = 16;
            mk->maxNonPathVertexNum = 100000;
            mk->minKmerSize = k0;
            mk->iterativeCigar = param.coalign_hap;
            mk->setParam(param.pruneParam, std::min(task->minDepth, param.expect_dcov_MK), -1);
            mk->minBaseQual = param.min_base_qual2;
            mk->cigarTrimSoftClips = (task->varType & 8) != 0;
            AssemblerBase::downSample(task->clips, kept, GenomeLoc{int32_t(padded.start), int32_t(padded.end),
                                                                   padded.contig},
                                      param.expect_dcov_MK, false);
            clips = &kept;
            assembler = std::move(mk);
        } else {
            std::unique_ptr<HCLocalAssembler> hc(new HCLocalAssembler);
            hc->kmerSizes = &param.kmer_sizes;
            hc->minBaseQual = param.min_base_qual2;
            assembler = std::move(hc);
        }
        std::vector<const Haplotype*> givenPtrs;
        givenPtrs.reserve(givenHaps.size());
        for (const Haplotype& h : givenHaps) givenPtrs.push_back(&h);
        std::unique_ptr<GRAPH::ReadSequenceList> list =
            assembler->getReadSequenceList(*clips, ref, givenPtrs, debugOut, k0);
        assembler->debugFlags = level;
        assembler->pruneFactor = param.prune_factor;
        assembler->runLocalAssembly_(*list, ref, result);

        const std::vector<Haplotype*>& haps = result.haplotypes();
        if (param.output_assemble_metric || debugOut) {
            SequenceMatches matches;
            // The list holds the reference, then the given haplotypes, then the reads.
            matchSequences(*list, 1 + givenPtrs.size(), haps, matches);
            if (param.output_assemble_metric) {
                std::lock_guard<std::mutex> lock(histogramMutex());
                task->metrics->addAssembly(haps.size(), matches.unmatchedReads, list->count);
            }
            if (debugOut) {
                vzLog().info("after local assembler, got %d haplotypes on %s:%d-%d", int(haps.size()), padded.contig,
                             int(padded.start), int(padded.end));
                fputs("read clips matching haps:\n", stderr);
                for (size_t i = 0; i < list->entries.size(); ++i) {
                    fputs(GRAPH::ReadSequenceList::elementToString(list->entries[i].sequence).c_str(), stderr);
                    for (const auto& hit : matches.hits[i]) fprintf(stderr, " (%zu,%ld)", hit.first, hit.second);
                    fputc('\n', stderr);
                }
                fprintf(stderr, "Total %d unmatched reads\n", int(matches.unmatchedReads));
                ProfileTimer evalTimer(evaluateCounter);
                std::vector<const char*> bases;
                bases.reserve(haps.size());
                for (const Haplotype* h : haps) bases.push_back(h->bases);
                std::vector<AssemblerBase::HapCoverInfo> cover;
                AssemblerBase::evaluateHaps(*list, bases, cover);
                fputs("p_cover\tp_distinct\to_distinct\to_cover\n", stderr);
                for (const AssemblerBase::HapCoverInfo& c : cover) {
                    fprintf(stderr, "%d\t%d\t%d\t%d\t", c.p_cover, c.p_distinct, c.o_distinct, c.o_cover);
                    printWithEvents(*haps[size_t(c.iH)], ref);
                }
            }
        }
        if (choice.featureGraphFallback && haps.size() <= 1) featureGraph = true;
    }

    if (featureGraph) {
        ProfileTimer timer(fgCounter);
        const FeatureGraphSettings settings = featureGraphSettings(param);
        FeatureGraphAssembler fg(&settings, level);
        fg.assemble(ref, task->clips, result);
        if (debugOut)
            vzLog().info("after fg assembler, got %d haplotypes on %s:%d-%d", int(result.haplotypes().size()),
                         padded.contig, int(padded.start), int(padded.end));
    }

    if (debugOut) {
        std::vector<const Haplotype*> ordered(result.haplotypes().begin(), result.haplotypes().end());
        std::stable_sort(ordered.begin(), ordered.end(), haplotypeOrderLess);
        fprintf(stderr, "haplotype after assembleReads:%zu\n", ordered.size());
        for (size_t i = 0; i < ordered.size(); ++i) {
            fprintf(stderr, "%d : ", int(i));
            printWithEvents(*ordered[i], ref);
        }
    }

    // Without a reference haplotype (no assembler ran) nothing is trimmed and
    // the region keeps its bounds.
    GenomeLoc active{int32_t(region.start), int32_t(region.end), region.contig};
    GenomeLoc extended{int32_t(padded.start), int32_t(padded.end), padded.contig};
    if (const Haplotype* assembledRef = result.refHaplotype()) {
        ProfileTimer timer(trimCounter);
        Trimmer trimmer;
        trimmer.indelPadding = 150;
        trimmer.snpPadding = 20;
        trimmer.repeatPadding = 75;
        trimmer.maxExtension = given ? 300 : 25;
        trimmer.keepUnpaddedSpan = task->gvcf;
        trimmer.avoidCuttingIndels = choice.multiKmer;
        trimmer.widenByDeletions = false;
        const std::vector<const Haplotype*> haps(result.haplotypes().begin(), result.haplotypes().end());
        std::vector<std::unique_ptr<Haplotype>> trimmed;
        const GenomeLoc area{int32_t(region.start), int32_t(region.end), region.contig};
        trimmer.trimHaplotypes(area, param.region_extension, *assembledRef, haps, givenEvents, active, extended,
                               trimmed, debugOut);
        task->haplotypes.reserve(trimmed.size());
        for (auto& h : trimmed) task->haplotypes.emplace_back(std::move(h));
    }
    task->trimmedActive = Interval(region.contig, Locus(active.start), Locus(active.stop));
    task->trimmedPadded = Interval(region.contig, Locus(extended.start), Locus(extended.stop));
    if (level >= 1 && !task->haplotypes.empty())
        fprintf(stderr, "#%s:%u-%u R%zu H%zu\n", task->trimmedActive.contig, task->trimmedActive.start + 1,
                task->trimmedActive.end, task->clips.size(), task->haplotypes.size());
}
