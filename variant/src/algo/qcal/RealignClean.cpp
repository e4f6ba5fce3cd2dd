#include "algo/qcal/RealignClean.h"

#include <cstdint>

#include "algo/qcal/RealignConsensus.h"
#include "algo/qcal/RealignMateFixer.h"
#include "readdata/reads/Read.h"

namespace realign {

namespace {

bool isMatchOp(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

}  // namespace

bool updateReadToConsensus(const Consensus& c, Locus w, AlignedRead& r, int b) {
    if (c.cigar.size() < 2) return false;
    const int op0 = bam_cigar_op(c.cigar[0]), op1 = bam_cigar_op(c.cigar[1]);
    int g, e, kind;
    if (op0 == BAM_CINS && op1 == BAM_CMATCH) {
        g = c.offset;
        e = int(bam_cigar_oplen(c.cigar[0]));
        kind = BAM_CINS;
    } else if (op0 == BAM_CMATCH && (op1 == BAM_CINS || op1 == BAM_CDEL)) {
        g = c.offset + int(bam_cigar_oplen(c.cigar[0]));
        e = int(bam_cigar_oplen(c.cigar[1]));
        kind = op1;
    } else {
        return false;
    }
    const int n = r.read->len - r.leadClip - r.trailClip;
    std::vector<uint32_t> cig;
    if (b < g) {
        r.newStart = int32_t(w) + b;
        if (g < b + n) {
            cig.push_back(bam_cigar_word(BAM_CMATCH, uint32_t(g - b)));
            int used = g - b;
            bool complete = false;
            if (kind == BAM_CINS) {
                if (b + n < g + e) {
                    cig.push_back(bam_cigar_word(BAM_CINS, uint32_t(n + b - g)));
                    complete = true;
                } else {
                    cig.push_back(bam_cigar_word(BAM_CINS, uint32_t(e)));
                    used += e;
                }
            } else {
                cig.push_back(bam_cigar_word(BAM_CDEL, uint32_t(e)));
            }
            if (!complete && n - used > 0) cig.push_back(bam_cigar_word(BAM_CMATCH, uint32_t(n - used)));
        }
    } else if (kind == BAM_CINS && b + n <= g + e) {
        cig.push_back(bam_cigar_word(BAM_CINS, uint32_t(n)));
    } else if (kind == BAM_CINS && b < g + e) {
        r.newStart = int32_t(w) + g;
        cig.push_back(bam_cigar_word(BAM_CINS, uint32_t(g + e - b)));
        if (n - (g + e - b) > 0) cig.push_back(bam_cigar_word(BAM_CMATCH, uint32_t(n - (g + e - b))));
    }
    if (cig.empty()) r.newCigar.clear();
    else r.setCigarKeepClips(cig);
    return true;
}

bool reducesMismatchColumns(const std::vector<AlignedRead*>& reads, const std::string& W, Locus w, FILE* debug) {
    const int64_t N = int64_t(W.size());
    if (N == 0) return true;
    std::vector<uint32_t> priorMis(size_t(N), 0), priorTot(size_t(N), 0), realMis(size_t(N), 0),
        realTot(size_t(N), 0);
    for (const AlignedRead* a : reads) {
        const Read& rd = *a->read;
        int matchOps = 0;
        for (int i = 0; i < rd.ncigar; ++i) matchOps += isMatchOp(bam_cigar_op(rd.cigar[i]));
        if (matchOps > 1) continue;
        const uint8_t* bases = rd.getBases();
        const uint8_t* quals = rd.getQuals();
        auto add = [&](int64_t wp, int off, std::vector<uint32_t>& mis, std::vector<uint32_t>& tot) {
            if (wp < 0) return;
            tot[size_t(wp)] += quals[off];
            if (bases[off] != uint8_t(W[size_t(wp)])) mis[size_t(wp)] += quals[off];
        };
        int64_t wp = int64_t(rd.pos) - int64_t(w);
        for (int off = a->leadClip; off < rd.len - a->trailClip && wp < N; ++off, ++wp) add(wp, off, priorMis, priorTot);

        const bool own = a->newCigar.empty();
        const uint32_t* cig = own ? rd.cigar : a->newCigar.data();
        const int ncig = own ? rd.ncigar : int(a->newCigar.size());
        wp = int64_t(a->newStart != -1 ? a->newStart : rd.pos) - int64_t(w);
        int off = a->leadClip;
        for (int i = 0; i < ncig && wp < N; ++i) {
            const int op = bam_cigar_op(cig[i]);
            const int len = int(bam_cigar_oplen(cig[i]));
            if (isMatchOp(op)) {
                for (int j = 0; j < len && wp < N && off < rd.len; ++j, ++wp, ++off) add(wp, off, realMis, realTot);
            } else if (op == BAM_CINS) {
                off += len;
            } else if (op == BAM_CDEL) {
                wp += len;
            }
        }
    }
    int nOrg = 0, nCleaned = 0;
    for (size_t p = 0; p < size_t(N); ++p) {
        if (priorMis[p] == realMis[p]) continue;
        if (priorMis[p] > 0.15 * priorTot[p]) {
            ++nOrg;
            if (double(realMis[p]) * priorTot[p] > double(priorMis[p]) * realTot[p] * 0.25) ++nCleaned;
        } else if (realMis[p] > 0.15 * realTot[p]) {
            ++nCleaned;
        }
    }
    const bool reduces = nOrg == 0 || nCleaned < nOrg;
    if (debug) fprintf(debug, "nOrgMismatch=%d nCleanedMismatch=%d reduce?%c\n", nOrg, nCleaned, reduces ? 't' : 'f');
    return reduces;
}

}  // namespace realign
