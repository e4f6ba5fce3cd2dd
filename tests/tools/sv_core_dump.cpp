// Test tool for the junction steps of the structural-variant core.
//   sv_core_dump coverage PREFIX CONTIG < "a b" lines
//     meanCoverage over [a, b) per line, flushed line by line (a test may
//     change the file between lines); an error prints its message and exits 1.
//   sv_core_dump coverages CONTIG MATE PREFIX... < "a b" lines
//     meanCoverages per line, the values separated by spaces.
//   sv_core_dump inversion CONTIG FASTQ WEAK1 WEAK2 MAXGAP < four clip lines of CONTIG
//     The clips of the two breakpoints (L or R of the first, then of the
//     second) through pairInversionJunction; WEAK1/WEAK2 set 1 give that
//     breakpoint's clips a mapping-quality sum of 0. Prints "result",
//     "Q seq offset", "R seq offset", the record lines and the candidates;
//     the candidates go to FASTQ (ID then IS).
//   sv_core_dump rs FASTQ CLIPLIMIT SUPPORT < clip lines
//     dumpClipsForRealignment per contig (contigs in name order).
//   sv_core_dump realign REF SCRATCH COMMAND < clip lines
//     Deletion/duplication pairing over each contig's clips (forward, then
//     backward), its records, then "--realign", the realignment stage with
//     COMMAND, its records and "result 0|1". Bounds: SV sizes 50..1000000,
//     clips longer than 20 bases with 3 reads; FUS diagnostics on.
//   sv_core_dump readsam SAM < clip lines
//     The same pairing, then readRealignedSam over SAM for the clips the
//     stage would realign: "RS contig index clippos hitcontig hitpos" per kept hit.
//   sv_core_dump pairreads MATE TUMOR_SAMPLE MINMAPQ BAM...
//     Every read the read-pair classifier accepts, walking each contig of
//     the merged header in 1,000-base steps with MATE's pair records: "name
//     pos class tumor forward matecontig matepos" (0-based positions; "*"
//     and -1 for a mate-unmapped read).
// A clip line: contig, pos, side, support, mapping-quality sum, depth, clip
// bases, anchor bases, tab-separated (bases in reference orientation).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/DIze/DIze.h"
#include "algo/DIze/realign/InversionJunction.h"
#include "algo/DIze/ReadPairEvidence.h"
#include "algo/DIze/realign/RealignDump.h"
#include "algo/DIze/realign/RealignStage.h"
#include "base/Exception.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/vcf/VCFCache.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: sv_core_dump coverage PREFIX CONTIG | coverages CONTIG MATE PREFIX... | "
            "inversion CONTIG FASTQ WEAK1 WEAK2 MAXGAP | rs FASTQ CLIPLIMIT SUPPORT | realign REF SCRATCH COMMAND | "
            "readsam SAM | pairreads MATE TUMOR_SAMPLE MINMAPQ BAM...\n");
    return 2;
}

std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t tab = line.find('\t', from);
        out.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) return out;
        from = tab + 1;
    }
}

bool readClip(const std::string& line, BaseBlockPool& pool, std::string& contig, PointMtStruct& r) {
    const std::vector<std::string> f = splitTabs(line);
    if (f.size() != 8 || f[2].size() != 1) return false;
    contig = f[0];
    r.pos = uint32_t(std::stoul(f[1]));
    r.end = r.pos + 1;
    r.side = f[2][0];
    r.rct = uint32_t(std::stoul(f[3]));
    r.tmapq = uint32_t(std::stoul(f[4]));
    r.rd = uint32_t(std::stoul(f[5]));
    r.setSequences(f[6], f[7], pool, "standard input");
    return true;
}

// Every clip line of standard input into lists by contig; false after
// reporting a bad line.
bool readClips(BaseBlockPool& pool, ClipLists& lists) {
    std::string line, name;
    while (std::getline(std::cin, line)) {
        PointMtStruct r;
        if (!readClip(line, pool, name, r)) {
            fprintf(stderr, "sv_core_dump: bad clip line: %s\n", line.c_str());
            return false;
        }
        lists[name].push_back(r);
    }
    return true;
}

int coverage(int argc, char** argv) {
    if (argc != 4) return usage();
    CoverageReader reader;
    long long a, b;
    while (std::cin >> a >> b) {
        printf("%.9g\n", double(reader.meanCoverage(argv[2], a, b, argv[3])));
        fflush(stdout);
    }
    return 0;
}

int coverages(int argc, char** argv) {
    if (argc < 5) return usage();
    const std::vector<std::string> prefixes(argv + 4, argv + argc);
    std::vector<CoverageReader> readers(prefixes.size());
    long long a, b;
    while (std::cin >> a >> b) {
        const std::vector<float> v = meanCoverages(readers, prefixes, a, b, argv[2], argv[3]);
        for (size_t i = 0; i < v.size(); ++i) printf("%s%.9g", i ? " " : "", double(v[i]));
        printf("\n");
    }
    return 0;
}

void printCandidate(const char* list, const RealignCandidate& c) {
    printf("%s dir=%d pos1=%d pos2=%d shift1=%d shift2=%d seq1=%s seq2=%s\n", list, c.dir, c.pos1, c.pos2, c.shift1,
           c.shift2, c.seq1.c_str(), c.seq2.c_str());
}

int inversion(int argc, char** argv) {
    if (argc != 7) return usage();
    const std::string contig = argv[2];
    const bool weak[2] = {std::atoi(argv[4]) != 0, std::atoi(argv[5]) != 0};
    BaseBlockPool pool;
    ClipLists lists;
    if (!readClips(pool, lists)) return 2;
    std::vector<PointMtStruct>& clips = lists[contig];
    if (lists.size() != 1 || clips.size() != 4) return usage();
    for (size_t i = 0; i < 4; ++i)
        if (weak[i / 2]) clips[i].tmapq = 0;
    std::vector<JunctionSeq> js;
    std::vector<PMUGroup> groups;
    std::vector<RealignCandidate> single, paired;
    std::vector<CoverageReader> readers;
    const std::vector<std::string> samples;
    int counter = 0;
    fflush(stdout);
    const SvVcfSink out{stdout, false};
    const bool ok = pairInversionJunction(clips, 0, 2, contig, out, "INV", js, groups, lists, &counter, readers,
                                          samples, false, false, single, paired, 1, 100000000, false,
                                          std::atoi(argv[6]));
    printf("result %d\n", ok ? 1 : 0);
    if (js.size() == 2) {
        printf("Q %s %d\n", js[0].first.c_str(), js[0].second);
        printf("R %s %d\n", js[1].first.c_str(), js[1].second);
    }
    for (const RealignCandidate& c : paired) printCandidate("paired", c);
    for (const RealignCandidate& c : single) printCandidate("single", c);
    FILE* fq = fopen(argv[3], "w");
    if (!fq) {
        perror(argv[3]);
        return 1;
    }
    dumpPairedCandidates(paired, fq, "ID");
    dumpSingleCandidates(single, fq, "IS");
    return fclose(fq) == 0 ? 0 : 1;
}

int rs(int argc, char** argv) {
    if (argc != 5) return usage();
    const int clipLimit = std::atoi(argv[3]), support = std::atoi(argv[4]);
    BaseBlockPool pool;
    ClipLists lists;
    if (!readClips(pool, lists)) return 2;
    FILE* fq = fopen(argv[2], "w");
    if (!fq) {
        perror(argv[2]);
        return 1;
    }
    std::vector<PMUGroup> groups;
    ClipRealignments realigns;
    for (auto& [contig, clips] : lists) {
        std::vector<PointMtStruct*> chosen;
        for (PointMtStruct& r : clips) chosen.push_back(&r);
        dumpClipsForRealignment(chosen, contig, groups, lists, realigns[contig], fq, clipLimit, clipLimit, support,
                                support);
    }
    return fclose(fq) == 0 ? 0 : 1;
}

// The run's collections after the deletion/duplication passes.
struct Paired {
    BaseBlockPool pool;
    ClipLists lists;
    std::vector<PMUGroup> groups;
    std::vector<JunctionSeq> reported;
    RealignCandidateLists candidates;
    int counter = 0;
};

constexpr int kMinSv = 50, kMaxSv = 1000000;

bool pairDeletions(Paired& p, const SvVcfSink& out) {
    if (!readClips(p.pool, p.lists)) return false;
    const DeletionPairing pairing{&p.candidates.delDupSingle, &p.candidates.delDupDouble, kMinSv, kMaxSv};
    for (auto& [contig, clips] : p.lists) {
        const size_t n = clips.size();
        auto pair = [&](size_t a, size_t b) {
            return pairDeletionClips(clips[a], clips[b], contig, "=", out, p.reported, p.groups, p.lists,
                                     &p.counter, pairing);
        };
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n && clips[i].isActive(p.groups); ++j)
                if (pair(i, j)) break;
        for (size_t j = 1; j < n; ++j)
            for (size_t i = j; i-- > 0 && clips[j].isActive(p.groups);)
                if (pair(j, i)) break;
    }
    return true;
}

RealignStageSettings stageSettings() {
    RealignStageSettings s;
    s.minSvSize = kMinSv;
    s.maxSvSize = kMaxSv;
    s.minMutLen = s.initMinMutLen = 20;
    s.minReadSupport = s.initMinReadSupport = 3;
    s.reportFusions = true;
    return s;
}

int realign(int argc, char** argv) {
    if (argc != 5) return usage();
    Paired p;
    const SvVcfSink out{stdout, false};
    if (!pairDeletions(p, out)) return 2;
    printf("--realign\n");
    RealignStageSettings s = stageSettings();
    s.reference = argv[2];
    s.tempDir = argv[3];
    s.command = argv[4];
    std::vector<CoverageReader> coverage;
    const std::vector<std::string> samples;
    RealignStageData data{p.lists, p.groups, p.reported, p.candidates, coverage, samples, out, &p.counter};
    fflush(stdout);
    const bool ok = realignCandidates(s, data);
    printf("result %d\n", ok ? 1 : 0);
    return 0;
}

int readsam(int argc, char** argv) {
    if (argc != 3) return usage();
    Paired p;
    FILE* sink = fopen("/dev/null", "w");
    if (!sink) return 1;
    const bool ok = pairDeletions(p, SvVcfSink{sink, false});
    const RealignStageSettings s = stageSettings();
    const ClipPointerLists chosen = chooseClipsForRealignment(p.lists, p.groups, p.reported);
    ClipRealignments hits;
    for (const auto& [contig, clips] : chosen)
        dumpClipsForRealignment(clips, contig, p.groups, p.lists, hits[contig], sink, s.minMutLen, s.initMinMutLen,
                                s.minReadSupport, s.initMinReadSupport);
    fclose(sink);
    if (!ok) return 2;
    std::vector<CoverageReader> coverage;
    const std::vector<std::string> samples;
    if (readRealignedSam(argv[2], chosen, coverage, samples, hits, p.candidates, kMaxSv, true) != 0) return 1;
    for (const auto& [contig, list] : hits)
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i].pos != ClipRealignment::kNoHit)
                printf("RS %s %zu %u %s %d\n", contig.c_str(), i, chosen.at(contig)[i]->pos, list[i].contig.c_str(),
                       list[i].pos);
    return 0;
}

}  // namespace

int pairreads(int argc, char** argv) {
    if (argc < 6) return usage();
    VCFCache mates(argv[2]);
    const int minMapq = atoi(argv[4]);
    std::vector<std::unique_ptr<BAMHandle>> bams;
    std::vector<BAMHandle*> inputs;
    for (int i = 5; i < argc; ++i) {
        bams.push_back(openBamFile(argv[i], nullptr, 1));
        inputs.push_back(bams.back().get());
    }
    ReadCache cache(inputs);
    const auto sample = cache.getHeader()->sampleIndex.find(argv[3]);
    const int tumor = sample == cache.getHeader()->sampleIndex.end() ? -1 : sample->second;
    const DIze::OncoSVAlgoParam param;
    const FilteredReadNames none;
    PairEvidence evidence;
    std::vector<const VCFCache::Event*> events;
    std::list<Read*> reads;
    for (const Contig& c : cache.getContigs()) {
        if (!c.name || !cache.setContig(c.name)) continue;
        mates.setContig(c.name);
        for (Locus s = 0; s < c.length; s += 1000) {
            cache.advance(s, s + 1000);
            reads.clear();
            cache.fetch(s, s + 1000, int(param.readFlagMask), reads);
            events.clear();
            mates.prefetch(s, s + 1000);
            mates.fetchRecords(s, s + 1000, events);
            evidence.clear();
            for (const VCFCache::Event* ev : events)
                if (ev->pos >= s) evidence.add(ev);
            evidence.finish();
            AbnormalRead a;
            for (const Read* r : reads) {
                if (!matchAbnormalPairRead(*r, s, s + 1000, c.name, none, evidence, tumor, minMapq, a)) continue;
                const std::string mate = a.cls == 2 ? "*" : std::string(a.mateContig);
                printf("%s %u %d %d %d %s %lld\n", r->qname, unsigned(a.pos), a.cls, int(a.tumor), int(a.forward),
                       mate.c_str(), a.cls == 2 ? -1LL : (long long)a.matePos);
            }
        }
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    try {
        if (cmd == "coverage") return coverage(argc, argv);
        if (cmd == "coverages") return coverages(argc, argv);
        if (cmd == "inversion") return inversion(argc, argv);
        if (cmd == "rs") return rs(argc, argv);
        if (cmd == "realign") return realign(argc, argv);
        if (cmd == "readsam") return readsam(argc, argv);
        if (cmd == "pairreads") return pairreads(argc, argv);
    } catch (const Exception& e) {
        fprintf(stderr, "%s", e.what());
        return 1;
    } catch (const std::exception& e) {
        fprintf(stderr, "sv_core_dump: %s\n", e.what());
        return 2;
    }
    return usage();
}
