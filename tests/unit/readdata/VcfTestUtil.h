// Helpers of the VCF reader and index tests: running the command-line oracles
// and building this system's own indexes over a file.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "readdata/io/BGZFHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/index/LinearIndex.h"
#include "readdata/index/Tabix.h"
#include "readdata/vcf/VCFCache.h"
#include "../../support/TestUtil.h"

namespace vcftest {

using testutil::haveTool;
using testutil::TempDir;

inline std::string run(const std::string& cmd) { return testutil::runOutput(cmd); }

// Feeds every data line of a file (through h, positioned at 0) to an index:
// one contig index per contig, offsets from the stream.
inline void feedIndex(GenomeIndex& g, IOHandle* h) {
    std::string cur;
    GenomeIndex::ContigIndex* ci = nullptr;
    char* line = nullptr;
    size_t cap = 0;
    for (;;) {
        int64_t before = h->seek(0, 1);
        ssize_t n = IOHandle::getline(h, &line, &cap, '\n');
        if (n <= 0) break;
        if (line[0] == '#') continue;
        if (line[n - 1] == '\n') line[n - 1] = 0;
        int64_t after = h->seek(0, 1);
        VCFCache::Event ev;
        if (ev.parse(line) < 0) abort();
        if (!ci || cur != ev.line) {
            if (ci) {
                ci->done();
                g.addContigIndex(ci);
            }
            cur = ev.line;
            ci = g.newContigIndex(cur.c_str());
            ci->start(before);
        }
        ci->add(ev.pos, ev.end, after);
    }
    if (ci) {
        ci->done();
        g.addContigIndex(ci);
    }
    free(line);
}

// Writes path.idx of the given type for a plain-text file.
inline bool writeLinearIndex(const std::string& path, int type, const GenomeIndex::Param& p = {}) {
    LinearIndex li(p);
    li.header.type = type;
    std::unique_ptr<IOHandle> h(openIOHandle(path.c_str(), "r"));
    feedIndex(li, h.get());
    return li.save(path.c_str());
}

// Writes path.tbi (or .csi) for a bgzipped file.
inline bool writeTabix(const std::string& path, bool csi, const GenomeIndex::Param& p = {}) {
    Tabix t(p);
    if (csi) t.header.magic = Tabix::kMagicCSI;
    std::unique_ptr<IOHandle> h(new BGZFHandle(openIOHandle(path.c_str(), "r"), -1));
    feedIndex(t, h.get());
    return t.save(path.c_str());
}

}  // namespace vcftest
