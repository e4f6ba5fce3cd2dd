// Helpers of the VCF reader and index tests: a scratch directory, running the
// command-line oracles, and building this system's own indexes over a file.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "BGZFHandle.h"
#include "IOHandle.h"
#include "LinearIndex.h"
#include "Tabix.h"
#include "VCFCache.h"

namespace vcftest {

struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/vcfread.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { if (!getenv("QV_KEEP_TMP")) std::system(("rm -rf '" + path + "'").c_str()); }
    std::string write(const std::string& name, const std::string& text) const {
        std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
}

inline bool haveTool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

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
