// Test tool for the long-read consensus core: cuts the read windows of one
// reference window, clusters them by identity and refines each cluster's
// consensus until it stops changing,
//   lrsv_consensus ref.fa in.bam contig start end [hap.bam]
// printing one line per window ("clip", read name, flag, record contig and
// position, first and end offset, reversed, bases) and one per cluster ("cluster",
// window count, consensus). With hap.bam, the two largest clusters are called
// against the reference window, one line per record ("call", position, REF
// length, ALT lengths, depths), and the haplotypes and realigned windows are
// written to hap.bam.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <cstdlib>
#include <exception>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/SvCaller.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/OutputHeader.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        fprintf(stderr, "usage: lrsv_consensus ref.fa in.bam contig start end [hap.bam]\n");
        return 2;
    }
    try {
        FAHandle ref(argv[1]);
        SvContigTable contigs;
        ref.getContigs(contigs.contigs, contigs.index);
        std::unique_ptr<BAMHandle> bam = openBamFile(argv[2], &ref, 1);
        std::vector<BAMHandle*> inputs{bam.get()};
        ReadCache cache(inputs);
        const Locus start = Locus(atol(argv[4])), end = Locus(atol(argv[5]));
        if (!cache.setContig(argv[3])) {
            fprintf(stderr, "unknown contig %s\n", argv[3]);
            return 1;
        }
        cache.advance(start, end);
        LongReadSV::Param param;
        SvCaller caller(param, &ref, contigs);
        SvCaller::Engine engine(caller, &cache);
        std::list<Read*> reads;
        std::map<std::string, ReadSvClip> clips;
        std::vector<AlignedClip> windows;
        engine.getReadClips(&cache, start, end, false, {}, start, end, reads, clips, windows);
        for (AlignedClip& w : windows) {
            const auto s = w.getSeq();
            printf("clip\t%s\t%d\t%s\t%d\t%d\t%d\t%d\t%.*s\n", w.rc.read->qname, int(w.rc.read->flag),
                   w.rc.read->getContigName(), int(w.rc.read->pos),
                   w.rc.soff, w.rc.eoff, int(w.reversed), s.second, s.first ? s.first : "");
        }
        std::vector<SvConsensusCluster> clusters;
        clusterConsensus(windows, clusters, param, false);
        for (SvConsensusCluster& c : clusters) {
            for (int round = 0; round < 10 && alignAndUpdateConsensus(c, param); ++round) {
            }
            printf("cluster\t%d\t%s\n", int(c.second.size()), c.first.c_str());
        }
        if (argc == 7) {
            std::stable_sort(clusters.begin(), clusters.end(),
                             [](const SvConsensusCluster& a, const SvConsensusCluster& b) {
                                 return a.second.size() > b.second.size();
                             });
            if (clusters.size() > 2) clusters.resize(2);
            std::vector<uint8_t> window(size_t(end - start));
            window.resize(size_t(std::max(0, ref.fetch(argv[3], start, end, reinterpret_cast<char*>(window.data())))));
            std::vector<BAMHandle*> in{bam.get()};
            ReadFileHeader header(in, nullptr, 1);
            OutputHeader desc(&header);
            caller.hapWriter.reset(new HapBamWriter(nullptr, desc, {}));
            caller.hapWriter->open(argv[6]);
            std::vector<AlignedClip> unsupported;
            std::deque<SVCalledCandidate> calls;
            engine.callFromConsensus(contigs.index.at(argv[3]), start, Locus(start + window.size()), window, reads,
                                     clusters, unsupported, true, false, false, calls);
            caller.hapWriter->close();
            for (const SVCalledCandidate& c : calls) {
                printf("call\t%d\t%d\t", int(c.bnds[0].pos), int(c.bnds[1].pos - c.bnds[0].pos));
                for (size_t i = 0; i < c.consensuses.size(); ++i) printf(i ? ",%zu" : "%zu", c.consensuses[i].size());
                for (size_t i = 0; i < c.ad.size(); ++i) printf(i ? ",%d" : "\t%d", c.ad[i]);
                putchar('\n');
            }
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
