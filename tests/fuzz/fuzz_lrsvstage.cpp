// The files the stages of LongReadSV hand to each other. The first byte picks
// the file (0: signatures, 1: coverage, 2: candidates), the rest is its
// content, read against a fixed three-contig reference; what loads is
// printed again, and a candidate file read back must give the same file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "algo/sv/LongReadSvFiles.h"
#include "base/Exception.h"

namespace {

const SvContigTable& contigs() {
    static SvContigTable table = [] {
        SvContigTable t;
        static const char* const names[] = {"chr1", "chr2", "chr3"};
        static const uint32_t lengths[] = {20000, 15000, 13502};
        for (int i = 0; i < 3; ++i) {
            Contig c;
            c.name = names[i];
            c.length = lengths[i];
            t.contigs.push_back(c);
            t.index[names[i]] = i;
        }
        return t;
    }();
    return table;
}

std::string slurp(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) abort();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 256 * 1024) return 0;
    const std::string in = fuzz::scratchPath("in.stage");
    fuzz::writeFile(in, data + 1, size - 1);
    FILE* sink = fopen("/dev/null", "w");
    if (!sink) abort();
    try {
        switch (data[0] % 3) {
        case 0: {
            ReadNameBuffer names;
            std::vector<SvEdgeSignature> sigs;
            readSignatureFile("fuzz", in, contigs(), names, sigs);
            for (const SvEdgeSignature& s : sigs) printSignature(sink, contigs(), s, names);
            break;
        }
        case 1: {
            SvCoverage cov;
            readCoverageFile("fuzz", in, contigs(), 100, cov);
            break;
        }
        default: {
            ReadNameBuffer names;
            std::vector<SVCandidate> cands;
            readCandidateFile("fuzz", in, contigs(), names, cands);
            for (const SVCandidate& c : cands) printCandidate(sink, contigs(), c);
            // What was read is written and read again unchanged.
            const std::string once = fuzz::scratchPath("once.stage");
            const std::string twice = fuzz::scratchPath("twice.stage");
            writeCandidateFile("fuzz", once, contigs(), cands);
            std::vector<SVCandidate> again;
            ReadNameBuffer names2;
            readCandidateFile("fuzz", once, contigs(), names2, again);
            writeCandidateFile("fuzz", twice, contigs(), again);
            if (slurp(once) != slurp(twice)) {
                fprintf(stderr, "a candidate file read back wrote differently\n");
                abort();
            }
            break;
        }
        }
    } catch (const Exception&) {
    }
    fclose(sink);
    return 0;
}
