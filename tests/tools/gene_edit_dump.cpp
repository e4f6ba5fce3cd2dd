// Gene-edit candidate statistics for the end-to-end tests. Case lines:
//   fisher TA MA TR MR              -> the p-value
//   test TDEPTH TALT MDEPTH MALT    -> flags and p-value with default settings
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "ToolInput.h"
#include "algo/genoediting/GeneEditCandidate.h"

int main() {
    int lineNo = 0;
    std::string line, kind;
    std::vector<std::string> words;
    while (toolinput::nextWords(std::cin, lineNo, line, kind, words)) {
        long v[4];
        if (words.size() != 4) return toolinput::failLine("gene_edit_dump", lineNo, line, "four numbers expected");
        for (int i = 0; i < 4; ++i)
            if (!toolinput::parseInt(words[size_t(i)], v[i]))
                return toolinput::failLine("gene_edit_dump", lineNo, line, "bad number");
        if (kind == "fisher") {
            printf("%.17g\n", geneEditFisherPValue(int(v[0]), int(v[1]), int(v[2]), int(v[3])));
        } else if (kind == "test") {
            GeneEditEvaluator::Settings s;
            GeneEditEvaluator::CandidateInfo info;
            info.depth[0] = int(v[0]);
            info.altCnt[0] = int(v[1]);
            info.depth[1] = int(v[2]);
            info.altCnt[1] = int(v[3]);
            geneEditTestCandidate(s, true, info);
            printf("%u %.17g\n", info.flags, info.pvalue);
        } else {
            return toolinput::failLine("gene_edit_dump", lineNo, line, "unknown case");
        }
    }
    return 0;
}
