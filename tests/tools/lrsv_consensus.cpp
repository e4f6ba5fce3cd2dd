// Test tool for the long-read consensus core: cuts the read windows of one
// reference window, clusters them by identity and refines each cluster's
// consensus until it stops changing,
//   lrsv_consensus ref.fa in.bam contig start end
// printing one line per window ("clip", read name, flag, record contig and
// position, first and end offset, reversed, bases) and one per cluster ("cluster",
// window count, consensus).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/sv/SvCaller.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: lrsv_consensus ref.fa in.bam contig start end\n");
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
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
