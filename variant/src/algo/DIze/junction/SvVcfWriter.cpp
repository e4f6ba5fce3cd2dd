#include "algo/DIze/junction/SvVcfWriter.h"

#include <cstdint>
#include <cstdlib>

#include "readdata/genome/FAHandle.h"

namespace {

const char kHeaderInfo[] =
    "##fileformat=VCFv4.1\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise variants\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
    "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
    "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
    "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"
    "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"
    "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";

const char kIntervalAlts[] =
    "##ALT=<ID=INV,Description=\"Inversion\">\n"
    "##ALT=<ID=DUP,Description=\"Duplication\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "##ALT=<ID=INS,Description=\"Insertion\">\n";

const char kBreakendAlts[] =
    "##ALT=<ID=BND,Description=\"Breakend\">\n"
    "##ALT=<ID=INS,Description=\"Insertion\">\n";

const char kColumns[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";

const char kImpreciseLine[] =
    "%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;END=%d\tGT\t./.%s\n";
const char kImpreciseOtherLine[] =
    "%s\t%s\t%d\t.\t%c\t<%s>\t%d\tPASS\tCIPOS=%d,%d;IMPRECISE;SVTYPE=%s;SVLEN=%d;SOMATIC;CIEND=%d,%d;END=%d\tGT\t./.%s\n";

int refDepth(int support, int depth) { return depth - support > 0 ? depth - support : 0; }

// "]" or "[" + contig:pos + the same bracket, with the inserted bases and
// the REF base after it (retained sequence after the junction) or before it.
std::string breakendAlt(bool after, char bracket, const std::string& mateContig, int matePos,
                        const std::string& inserted, char ref) {
    const std::string mate = bracket + mateContig + ":" + std::to_string(matePos) + bracket;
    return after ? mate + inserted + ref : ref + inserted + mate;
}

}  // namespace

std::string svVcfHeaderText(int synMode, const std::string& tumor, const std::string& normal) {
    std::string h = kHeaderInfo;
    h += synMode != 0 ? kIntervalAlts : kBreakendAlts;
    h += kColumns;
    h += '\t';
    h += tumor;
    if (!normal.empty()) {
        h += '\t';
        h += normal;
    }
    h += '\n';
    return h;
}

SvQualFilter svQualFilter(double score, double threshold) {
    SvQualFilter r;
    r.qual = int(score + 0.5);
    const int t = int(threshold + 0.5);
    if (r.qual >= t)
        std::snprintf(r.filter, sizeof r.filter, "PASS");
    else
        std::snprintf(r.filter, sizeof r.filter, "q%d", t);
    return r;
}

unsigned writeBreakendPair(const SvVcfSink& out, bool firstAfter, bool secondBefore,
                           const std::string& inserted1, const std::string& inserted2,
                           const std::string& contig1, const std::string& contig2, int pos1,
                           double score, double threshold, int pos2, char ref1, char ref2,
                           int support1, int depth1, int support2, int depth2, unsigned* counter) {
    const SvQualFilter qf = svQualFilter(score, threshold);
    const char* normal = out.twoSampleOutput ? "\t./.:." : "";
    const unsigned n = *counter;
    const std::string alt1 = breakendAlt(firstAfter, secondBefore ? ']' : '[', contig2, pos2, inserted1, ref1);
    const std::string alt2 = breakendAlt(!secondBefore, firstAfter ? '[' : ']', contig1, pos1, inserted2, ref2);
    std::fprintf(out.file, "%s\t%d\tbnd_%u\t%c\t%s\t%d\t%s\tSVTYPE=%s;MATEID=bnd_%u;SOMATIC\tGT:AD\t./.:%d,%d%s\n",
                 contig1.c_str(), pos1, n, ref1, alt1.c_str(), qf.qual, qf.filter, "BND", n + 1,
                 refDepth(support1, depth1), support1, normal);
    std::fprintf(out.file, "%s\t%d\tbnd_%u\t%c\t%s\t%d\t%s\tSVTYPE=%s;MATEID=bnd_%u;SOMATIC\tGT:AD\t./.:%d,%d%s\n",
                 contig2.c_str(), pos2, n + 1, ref2, alt2.c_str(), qf.qual, qf.filter, "BND", n,
                 refDepth(support2, depth2), support2, normal);
    *counter = n + 2;
    return *counter;
}

char svRefBase(FAHandle* ref, const std::string& contig, uint32_t pos, char fallback) {
    char base = 0;
    if (ref && pos > 0 && ref->fetch(contig.c_str(), pos - 1, pos, &base) == 1) return base;
    return fallback;
}

void writeInsertion(const SvVcfSink& out, const std::string& contig, int pos, char refBase,
                    int support1, int depth1, int support2, int depth2, double quality,
                    double threshold, int* insId) {
    const SvQualFilter qf = svQualFilter(quality, threshold);
    const int64_t alt = int64_t(support1) + support2;
    const int64_t ref = int64_t(depth1) + depth2 - alt;
    std::fprintf(out.file, "%s\t%d\tins_%d\t%c\t<%s>\t%d\t%s\tSVTYPE=%s;SOMATIC\tGT:AD\t./.:%d,%d%s\n",
                 contig.c_str(), pos, *insId, refBase, "INS", qf.qual, qf.filter, "INS",
                 int(ref > 0 ? ref : 0), int(alt), out.twoSampleOutput ? "\t./.:." : "");
    ++*insId;
}

int writeImpreciseRecord(const SvVcfSink& out, const char* type, const std::string& contig, int a,
                         int b, int* counter, char refBase, bool reportOther,
                         const std::string& mateContig) {
    const int lo = a < b ? a : b;
    const int end = (a < b ? b : a) + 1;
    const char* normal = out.twoSampleOutput ? "\t./." : "";
    if (mateContig == "=" || mateContig == contig)
        std::fprintf(out.file, kImpreciseLine, contig.c_str(), lo, refBase, type, 100, -100, 100, type,
                     end - lo, -100, 100, end, normal);
    else if (reportOther)
        std::fprintf(stderr, kImpreciseOtherLine, contig.c_str(), mateContig.c_str(), lo, refBase, type,
                     100, -100, 100, type, end - lo, -100, 100, end, normal);
    return ++*counter;
}

void writeImpreciseCandidates(const std::vector<RealignCandidate>& candidates, const SvVcfSink& out,
                              const char* type, int* counter, int minLen, int maxLen,
                              bool reportOther) {
    for (const RealignCandidate& c : candidates) {
        const int lo = c.pos1 < c.pos2 ? c.pos1 : c.pos2;
        const int hi = c.pos1 < c.pos2 ? c.pos2 : c.pos1;
        const int64_t length = std::llabs(int64_t(hi) + 1 - lo);
        if (length >= minLen && length <= maxLen)
            writeImpreciseRecord(out, type, c.contig, lo, hi, counter, c.refBase, reportOther, "=");
    }
}

void writeRealignedCandidates(const std::vector<RealignCandidate>& candidates, const SvVcfSink& out,
                              int* counter, int minLen, int maxLen) {
    for (const RealignCandidate& c : candidates) {
        const int e = c.dir == 1 ? c.pos1 : c.pos2;
        const int o = c.dir == 1 ? c.pos2 : c.pos1;
        const int64_t f = int64_t(o) - c.shift1 + 1;
        const int64_t length = std::llabs(f - e);
        if (length < minLen || length > maxLen) continue;
        const char* type = unsigned(e) < unsigned(o) ? "DEL" : "DUP";
        const int64_t lo = f < e ? f : e;
        const int64_t hi = f < e ? e : f;
        writeImpreciseRecord(out, type, c.contig, int(lo), int(hi - 1), counter, c.refBase, true, "=");
    }
}
