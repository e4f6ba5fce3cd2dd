// Test tool for the minimizer candidate searches, reading standard input:
//   param <w> <k> <max_occ> <cluster_dist>
//   hap <cid> <bases>          a reference sequence (before build)
//   build
//   read <name> <bases>        a query, after build
//   pair <name> <bases0> <bases1>  a read pair, after build
// Per read: "<name> <member> <cid>:<loc>:<strand>..." for the members plain,
// flat, highqual and cid (over every cid), best first, then
// "<name> exact <cid>:<loc>:<strand>..." with every word of every
// exact-match run, then "<name> perfect ..." with the forward and then the
// reverse words of the perfect-match search.
// Per pair: "<name>/<mate> m<method> ..." for the pair entry's methods 1-4.
#include <cstdio>
#include <iostream>
#include <list>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include "ToolInput.h"
#include "algo/assembler/minimizer/MinimizerSearch.h"

namespace {

using namespace MinimizerAligner;

void printWords(const std::string& name, const char* member, const std::vector<uint64_t>& words) {
    printf("%s %s", name.c_str(), member);
    for (uint64_t w : words) printf(" %u:%u:%u", wordCid(w), wordPos(w), wordStrand(w));
    printf("\n");
}

}  // namespace

int main() {
    Param param;
    MinimerIndex idx;
    std::list<std::string> names;  // the index keeps pointers to them
    std::unordered_set<uint32_t> cids;
    std::string line;
    int lineNo = 0;
    std::vector<Minimizer> ms, ms1;
    std::vector<uint64_t> cand, cand1, buf;
    while (std::getline(std::cin, line)) {
        ++lineNo;
        std::istringstream in(line);
        std::string kind;
        if (!(in >> kind)) continue;
        if (kind == "param") {
            if (!(in >> param.w >> param.k >> param.max_occ >> param.cluster_dist))
                return toolinput::failLine("minimizer_candidates", lineNo, line, "bad param line");
        } else if (kind == "hap") {
            long cid = 0;
            std::string cidText, bases;
            if (!(in >> cidText >> bases) || !toolinput::parseInt(cidText, cid) || cid < 0)
                return toolinput::failLine("minimizer_candidates", lineNo, line, "bad hap line");
            if (!sketch(bases.data(), int32_t(bases.size()), param, uint32_t(cid), ms))
                return toolinput::failLine("minimizer_candidates", lineNo, line, "sketch failed");
            names.push_back("h" + cidText);
            idx.addSequence(int32_t(cid), names.back().c_str(), bases.size(), ms);
            cids.insert(uint32_t(cid));
        } else if (kind == "build") {
            if (!idx.build(param)) return toolinput::failLine("minimizer_candidates", lineNo, line, "build failed");
        } else if (kind == "read") {
            std::string name, bases;
            if (!(in >> name >> bases) || !idx.model_ready)
                return toolinput::failLine("minimizer_candidates", lineNo, line, "bad read line or no build");
            sketch(bases.data(), int32_t(bases.size()), param, 0, ms);
            getAlignCandidateByHough(idx, ms, param, cand);
            printWords(name, "plain", cand);
            getAlignCandidateByHough2(idx, ms, param, cand, buf);
            printWords(name, "flat", cand);
            getAlignCandidateByHoughHighQual(idx, ms, param, cand, buf);
            printWords(name, "highqual", cand);
            getAlignCandidateByHoughCidAndHighQual(idx, ms, param, cids, cand, buf);
            printWords(name, "cid", cand);
            std::vector<ExactMatch> runs;
            findMaxExactMatch(idx, ms, param, runs);
            std::vector<uint64_t> words;
            for (const ExactMatch& r : runs) {
                words.insert(words.end(), r.fwd.begin(), r.fwd.end());
                words.insert(words.end(), r.rev.begin(), r.rev.end());
            }
            printWords(name, "exact", words);
            std::vector<uint64_t> neg;
            getAlignPerfectCandidateByHough(idx, param, ms, cand, neg);
            cand.insert(cand.end(), neg.begin(), neg.end());
            printWords(name, "perfect", cand);
        } else if (kind == "pair") {
            std::string name, bases0, bases1;
            if (!(in >> name >> bases0 >> bases1) || !idx.model_ready)
                return toolinput::failLine("minimizer_candidates", lineNo, line, "bad pair line or no build");
            sketch(bases0.data(), int32_t(bases0.size()), param, 0, ms);
            sketch(bases1.data(), int32_t(bases1.size()), param, 0, ms1);
            for (int32_t method = 1; method <= 4; ++method) {
                getPairAlignCandidate(idx, param, ms, ms1, cand, cand1, method);
                const std::string tag = "m" + std::to_string(method);
                printWords(name + "/0", tag.c_str(), cand);
                printWords(name + "/1", tag.c_str(), cand1);
            }
        } else {
            return toolinput::failLine("minimizer_candidates", lineNo, line, "unknown line");
        }
    }
    return 0;
}
