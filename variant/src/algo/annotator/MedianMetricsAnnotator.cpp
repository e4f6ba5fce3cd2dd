// Per-sample medians over the reads supporting each allele: fragment length
// for every allele; base quality, distance from the read end and mapping
// quality for the alternates.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "readdata/bam/BamRecord.h"
#include "algo/annotator/RawData.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

const AnnotationKeyDef kMedianKeys[] = {
    {2, "MBQ", "A", "Integer", "\"median base quality\""},
    {2, "MPOS", "A", "Integer", "\"median distance from end of read\""},
    {2, "MFRL", "R", "Integer", "\"median fragment length\""},
    {2, "MMQ", "A", "Integer", "\"median mapping quality\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// Median of the values (upper-rounded mean of the middle two for an even
// count); 0 for none. Sorts v.
long median(std::vector<long>& v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    if (n % 2) return v[n / 2];
    return (v[n / 2 - 1] + v[n / 2] + 1) / 2;
}

bool isAligned(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }

// Read offset of the record position u, or -1 when the read has none there.
int offsetOf(const Read& rd, Locus u) {
    Read::AlignEvent ev;
    const Locus wb = std::min(rd.end - 1, u), we = std::max(rd.pos + 1, u + 1);
    rd.beginAlign(ev, wb, we, Read::SNP | Read::DEL | Read::SCL);
    while (rd.nextAlign(ev)) {
        if (ev.type == Read::SCL) {
            // a leading clip can hold the position of a base before the alignment
            if (u < ev.sloc) {
                const Locus back = ev.sloc - u;
                return back <= Locus(ev.eoff - ev.soff) ? ev.eoff - int(back) : -1;
            }
            continue;
        }
        if (ev.sloc <= u && u < ev.eloc) return ev.type == Read::DEL ? ev.soff : ev.soff + int(u - ev.sloc);
    }
    return -1;
}

// False when the offset, counted along the CIGAR by the larger of each
// operation's read and reference lengths, falls in a deletion.
bool offsetClearOfDeletion(const Read& rd, int a) {
    int64_t left = a;
    for (int i = 0; i < rd.ncigar; ++i) {
        const int op = int(rd.cigar[i] & 0xf);
        const int64_t len = rd.cigar[i] >> 4;
        if (!isAligned(op) && op != BAM_CINS && op != BAM_CDEL && op != BAM_CSOFT_CLIP) continue;
        if (len >= left) return op != BAM_CDEL;
        left -= len;
    }
    return true;
}

// Distance of offset a from the read end nearer to it, along the aligned
// and soft-clipped bases.
long endDistance(const Read& rd, int a) {
    long d = 0, total = 0, cursor = 0;
    bool done = false;
    for (int i = 0; i < rd.ncigar; ++i) {
        const int op = int(rd.cigar[i] & 0xf);
        const long len = long(rd.cigar[i] >> 4);
        if (isAligned(op) || op == BAM_CSOFT_CLIP) total += len;
        if (done) continue;
        if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            cursor += len;
            if (cursor >= a) done = true;
        } else if (isAligned(op)) {
            if (a < cursor + len) {
                d += a - cursor;
                done = true;
            } else {
                d += len;
                cursor += len;
            }
        } else if (op == BAM_CDEL) {
            d += len;
        }
    }
    return std::min(d, total - d - 1);
}

class MedianMetricsAnnotator : public Annotator {
public:
    MedianMetricsAnnotator(const AnnotationKeyDef* k, bool g) : Annotator(k, g) {}
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override;
};

void MedianMetricsAnnotator::annotate(VariantContext& vc, AnnotationContext& ctx) const {
    if (!ctx.readClips || !ctx.alleleLikelihoods || !ctx.alts || !ctx.sampleNames || !ctx.sampleReadGroupIndex)
        return;
    const size_t nAll = ctx.alts->size() + 1;
    std::vector<char> valid(nAll, 1);
    for (size_t a = 1; a < nAll; ++a) valid[a] = (*ctx.alts)[a - 1].length != 0;
    std::vector<std::vector<long>> frag(nAll), bq(nAll), dist(nAll), mq(nAll);
    const Locus u = Locus(vc.pos);
    for (size_t s = 0; s < ctx.sampleNames->size(); ++s) {
        const int J = (*ctx.sampleReadGroupIndex)[s];
        for (size_t r = 0; r < ctx.readClips->size(); ++r) {
            const Read& rd = *(*ctx.readClips)[r].read;
            if (!rd.rg || rd.rg->sampleIndex != J) continue;
            const double* row = ctx.alleleLikelihoods + r * nAll;
            if (std::isnan(row[0]) || rd.mapq < 1 || rd.mapq > 254) continue;
            const int b = informativeAllele(row, nAll, valid.data());
            if (b < 0) continue;
            frag[size_t(b)].push_back(std::labs(long(rd.isize)));
            if (b == 0) continue;
            mq[size_t(b)].push_back(rd.mapq);
            if (u >= rd.end) continue;
            const int a = offsetOf(rd, u);
            if (a < 0 || a >= rd.len || !offsetClearOfDeletion(rd, a)) continue;
            bq[size_t(b)].push_back(rd.getQuals()[a]);
            dist[size_t(b)].push_back(endDistance(rd, a));
        }
        const char* name = (*ctx.sampleNames)[s].c_str();
        for (size_t a = 0; a < nAll; ++a) {
            if (!valid[a]) continue;
            setFormat(vc, name, "MFRL", "%ld", median(frag[a]));
            frag[a].clear();
            if (a == 0) continue;
            setFormat(vc, name, "MBQ", "%ld", median(bq[a]));
            setFormat(vc, name, "MPOS", "%ld", median(dist[a]));
            setFormat(vc, name, "MMQ", "%ld", median(mq[a]));
            bq[a].clear();
            dist[a].clear();
            mq[a].clear();
        }
    }
}

class MedianMetricsBuilder : public TemplateAnnotatorBuilder<MedianMetricsAnnotator> {
public:
    using TemplateAnnotatorBuilder<MedianMetricsAnnotator>::TemplateAnnotatorBuilder;
    std::unique_ptr<Annotator::RawData> createRawData(const char* key) override { return MedianRawData::create(key); }
};

MedianMetricsBuilder medianMetricsBuilder(kMedianKeys);

}  // namespace
