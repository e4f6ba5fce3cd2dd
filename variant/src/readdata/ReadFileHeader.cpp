#include "ReadFileHeader.h"

#include "BamHandle.h"
#include "ErrorFormat.h"
#include "Exception.h"

// Interim form: merging needs the inputs' BAM headers, which cannot be read
// yet; a header over no inputs is empty.
ReadFileHeader::ReadFileHeader(const std::vector<BAMHandle*>& in, FAHandle* reference, int flag,
                               const std::vector<ReadHeaderModifier*>* modifiers)
    : inputs(in) {
    if (!inputs.empty())
        throw RuntimeError(formatError(ERR_FMT("Failed to read the header of %s: BAM/CRAM input is not supported yet\n"),
                                       inputs[0]->getPath().c_str()));
}

ReadFileHeader::~ReadFileHeader() {
    for (ReadGroup* rg : readGroups) delete rg;
}

int ReadFileHeader::checkContigOrder(const ReadFileHeader* header, const std::vector<Contig>& reference,
                                     int flag) {
    if (!header) return 0;
    // Every input's contigs, taken in its own order, must appear in the
    // reference in increasing order.
    std::map<std::string, size_t> refPos;
    for (size_t i = 0; i < reference.size(); ++i) refPos.emplace(reference[i].name, i);
    for (size_t in = 0; in < header->inputContigNames.size(); ++in) {
        long last = -1;
        for (const char* name : header->inputContigNames[in]) {
            auto it = refPos.find(name);
            if (it == refPos.end()) continue;
            if (long(it->second) < last) {
                fprintf(stderr,
                        lookupErrorFormat(ERR_FMT("Contigs in bam file %s are not in the same order as the reference contigs. The input bam file need be sorted in the reference order.")),
                        in < header->inputs.size() ? header->inputs[in]->getPath().c_str() : "");
                fputc('\n', stderr);
                return -1;
            }
            last = long(it->second);
        }
    }
    return 0;
}
