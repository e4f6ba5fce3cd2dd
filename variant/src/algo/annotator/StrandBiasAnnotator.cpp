// Strand bias of the reads supporting the reference and the alternates:
// FS, SOR, their allele-specific forms, and the raw SB / AS_SB_TABLE values
// that a later joint run turns into the final keys.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "algo/annotator/StrandBias.h"
#include "base/math/FisherTest.h"
#include "readdata/vcf/VcfNumber.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/vcf/VariantContext.h"

// Turns counts of forward and reverse reads per allele into the strand-bias values of a site.
// addHeaderLines first rewrites the selected keys to suit a VCF or a gVCF, then annotate picks one
// of three sources: the pileup, the allele likelihoods of the read clips, or the SB and
// AS_SB_TABLE text the record already carries. The three modes keep two running tables, one of the
// samples with a count and one of the samples with more than two. SOR comes from the first table
// and FS from the second, so samples with very few reads do not drive the test.
const AnnotationKeyDef kStandardStrandBiasKeys[] = {
    {1, "FS", "1", "Float", "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "SOR", "1", "Float", "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_FS", "A", "Float",
     "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
    {1, "AS_SOR", "A", "Float",
     "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
    {1, "AS_SB_TABLE", "1", "String", "\"Allele-specific forward/reverse read counts for strand bias tests\""},
    {2, "SB", "4", "Integer",
     "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
    {2, "SAC", ".", "Integer",
     "\"Number of reads on the forward and reverse strand supporting each allele (including reference)\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

// One key of a pair is enough to switch the whole pair: {FS} becomes SB for a gVCF, and SB becomes
// FS and SOR for a VCF. A repeated call with the same gvcf changes nothing more, because the keys
// it looks for are already gone.
void rewriteStrandBiasKeys(std::set<std::string>& infoKeys, std::set<std::string>& formatKeys, bool gvcf) {
    if (gvcf) {
        if (infoKeys.count("FS") || infoKeys.count("SOR")) {
            infoKeys.erase("FS");
            infoKeys.erase("SOR");
            formatKeys.insert("SB");
        }
        if (infoKeys.count("AS_FS") || infoKeys.count("AS_SOR")) {
            infoKeys.erase("AS_FS");
            infoKeys.erase("AS_SOR");
            infoKeys.insert("AS_SB_TABLE");
        }
    } else {
        // erase returns the number of keys removed, so the test and the removal are one step.
        if (formatKeys.erase("SB")) {
            infoKeys.insert("FS");
            infoKeys.insert("SOR");
        }
        if (infoKeys.erase("AS_SB_TABLE")) {
            infoKeys.insert("AS_FS");
            infoKeys.insert("AS_SOR");
        }
    }
}

// A p-value of 0.001 gives 30. A p-value of 1 gives -0.0, and with 0.0 as the first argument
// std::max returns the positive zero, so no "-0.000" is printed.
double phredScaledFisher(const int* targetSize, Table2x2 t) {
    double fs = -10 * std::log10(fisherExactTest(targetSize, t, false));
    return std::isnan(fs) ? 0 : std::max(0.0, fs);
}

void writeAlleleSpecificStrandBias(const Annotator& a, VariantContext& vc, const std::vector<Allele>& alts,
                                   const int* targetSize, const std::vector<long long>& pa) {
    // Allele i owns cells 2i and 2i+1 of pa, while alts starts at the first alternate, hence i -
    // 1. With pa = {10, 12, 3, 0, 5, 4} the second alt is tested as 10, 12 against 5, 4. An alt of
    // zero length gets no value at all, so there can be fewer values than alts.
    for (size_t i = 1; i <= alts.size(); ++i) {
        if (alts[i - 1].length == 0) continue;
        // Joint sums pass int: scaled for the test before any cell narrows.
        Table2x2 t = fisherTable(targetSize, pa[0], pa[1], pa[2 * i], pa[2 * i + 1]);
        a.setInfo(vc, "AS_FS", "%.3f", phredScaledFisher(targetSize, t));
        // The odds ratio takes the unscaled counts, as doubles, so large joint sums need no
        // narrowing here.
        a.setInfo(vc, "AS_SOR", "%.3f",
                  symmetricOddsRatio(double(pa[0]), double(pa[1]), double(pa[2 * i]), double(pa[2 * i + 1])));
    }
}

void writeStrandBiasSite(const Annotator& a, VariantContext& vc, const std::vector<Allele>& alts,
                         const int* targetSize, const Table2x2& fsTable, const Table2x2& allTable,
                         const std::vector<long long>& pa) {
    if (!a.gvcf && (a.hasInfoKey("AS_FS") || a.hasInfoKey("AS_SOR")))
        writeAlleleSpecificStrandBias(a, vc, alts, targetSize, pa);
    if (a.gvcf && a.hasInfoKey("AS_SB_TABLE")) {
        // Same key and same second argument as in createRawData below; the two must stay alike for
        // the text written here to be read back by a later run.
        ASSumRawData<int> raw("AS_SB_TABLE", 2);
        raw.values.push_back(pa[0]);
        raw.values.push_back(pa[1]);
        for (size_t i = 1; i <= alts.size(); ++i) {
            // Alts of zero length are left out of the table, so a site with two alts of which one
            // is empty writes four cells, not six.
            if (alts[i - 1].length == 0) continue;
            raw.values.push_back(pa[2 * i]);
            raw.values.push_back(pa[2 * i + 1]);
        }
        std::string k, v;
        if (raw.format(k, v)) a.setInfo(vc, "AS_SB_TABLE", "%s", v.c_str());
    }
    // The two values rest on different tables: fsTable leaves out samples with two counts or
    // fewer, allTable holds them too.
    a.setInfo(vc, "FS", "%.3f", phredScaledFisher(targetSize, fsTable));
    a.setInfo(vc, "SOR", "%.3f", symmetricOddsRatio(allTable));
}

namespace {

// Cells are numbered 2 * row + strand: 0 and 1 are the reference forward and reverse, 2 and 3 the
// alternate forward and reverse. The counting loops below build their index this way.
int cell(const Table2x2& t, int i) { return i == 0 ? t.a : i == 1 ? t.b : i == 2 ? t.c : t.d; }
int& cell(Table2x2& t, int i) { return i == 0 ? t.a : i == 1 ? t.b : i == 2 ? t.c : t.d; }
// The first operand is widened, so the whole sum is done in 64 bits and four large int cells
// cannot overflow it.
long long tableSum(const Table2x2& t) { return (long long)t.a + t.b + t.c + t.d; }
void addTable(Table2x2& to, const Table2x2& t) {
    for (int i = 0; i < 4; ++i) cell(to, i) += cell(t, i);
}

// A null read or one without a read group yields -1 rather than a sample index.
int sampleOf(const Read* r) { return r && r->rg ? r->rg->sampleIndex : -1; }

class StrandBiasAnnotator : public Annotator {
public:
    StrandBiasAnnotator(const AnnotationKeyDef* k, bool g) : Annotator(k, g) {}
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override;
    void addHeaderLines(VCFHeader& header) override;

    // Handed by pointer to the Fisher functions in all three modes, so that values from reads and
    // values from stored tables are scaled alike.
    int fisherTargetSize = 200;

private:
    void likelihoodMode(VariantContext& vc, const AnnotationContext& ctx) const;
    void pileupMode(VariantContext& vc, const AnnotationContext& ctx) const;
    void existingMode(VariantContext& vc, const AnnotationContext& ctx) const;
};

// The key sets are rewritten before the base class uses them, so the header describes the keys of
// the chosen output and not those first selected.
void StrandBiasAnnotator::addHeaderLines(VCFHeader& header) {
    rewriteStrandBiasKeys(infoKeys, formatKeys, gvcf);
    Annotator::addHeaderLines(header);
}

// The order of the tests matters: a record of variantType 1 with a pileup is counted from the
// pileup even when read clips are present. Without either source the values are derived from what
// the record already holds.
void StrandBiasAnnotator::annotate(VariantContext& vc, AnnotationContext& ctx) const {
    if (!ctx.alts) return;
    if (ctx.variantType == 1 && ctx.pileup) pileupMode(vc, ctx);
    else if (ctx.readClips) likelihoodMode(vc, ctx);
    else existingMode(vc, ctx);
}

void StrandBiasAnnotator::likelihoodMode(VariantContext& vc, const AnnotationContext& ctx) const {
    if (!ctx.sampleNames || ctx.sampleNames->empty() || !ctx.alleleLikelihoods || !ctx.sampleReadGroupIndex) return;
    size_t nAll = ctx.alts->size() + 1;
    std::vector<char> valid(nAll, 1);
    // Entry 0 is the reference and stays valid; an alternate of zero length is marked invalid, so
    // it can take part in a search but gets no count of its own.
    for (size_t i = 1; i < nAll; ++i) valid[i] = (*ctx.alts)[i - 1].length != 0;
    Table2x2 t0, t2;
    std::vector<long long> pa(2 * nAll, 0);
    // c1 holds the counts of the search among real alleles and feeds SAC. c2 holds those of the
    // search among all entries and feeds the allele-specific table. Both are per sample and
    // cleared for the next one.
    std::vector<int> c1(2 * nAll), c2(2 * nAll);
    long long reads = 0;
    for (size_t s = 0; s < ctx.sampleNames->size(); ++s) {
        const std::string& name = (*ctx.sampleNames)[s];
        int J = s < ctx.sampleReadGroupIndex->size() ? (*ctx.sampleReadGroupIndex)[s] : -1;
        Table2x2 st;
        std::fill(c1.begin(), c1.end(), 0);
        std::fill(c2.begin(), c2.end(), 0);
        for (size_t r = 0; r < ctx.readClips->size(); ++r) {
            const Read* rd = (*ctx.readClips)[r].read;
            if (sampleOf(rd) != J) continue;
            // Counted before the likelihood test, so a site whose reads are all uninformative
            // still gets its values, while a site without reads of these samples gets none.
            ++reads;
            // The likelihoods form one flat matrix with a row of nAll values per clip, in the
            // order of readClips.
            const double* row = ctx.alleleLikelihoods + r * nAll;
            if (std::isnan(row[0])) continue;
            // 0x10 is the SAM flag bit for a read aligned to the reverse strand.
            int rev = (rd->flag & 0x10) ? 1 : 0;
            // The searches differ when a zero-length entry fits a read best. Left out of the first
            // search, it lets the read count for a real allele in SAC; in the second it wins the
            // read, which then counts in neither SB nor the allele-specific table.
            for (int search = 0; search < 2; ++search) {
                // first over the real alleles only, then over every entry
                const int b = informativeAllele(row, nAll, search == 0 ? valid.data() : nullptr);
                if (b < 0) continue;
                if (search == 0) {
                    c1[2 * b + rev] += 1;
                } else if (valid[b]) {
                    // All alternates share the second row: a reverse read of allele 3 goes to cell
                    // 3 here, but to c2[7] in the per-allele counts.
                    cell(st, 2 * (b == 0 ? 0 : 1) + rev) += 1;
                    c2[2 * b + rev] += 1;
                }
            }
        }
        if (hasFormatKey("SAC"))
            for (size_t a = 0; a < nAll; ++a)
                if (valid[a]) {
                    vc.addFormat(name, "SAC", c1[2 * a]);
                    vc.addFormat(name, "SAC", c1[2 * a + 1]);
                }
        if (hasFormatKey("SB"))
            for (int i = 0; i < 4; ++i) vc.addFormat(name, "SB", cell(st, i));
        // A sample with two counted reads enters t0 but not t2; from three reads on it enters
        // both.
        long long sum = tableSum(st);
        if (sum > 0) addTable(t0, st);
        if (sum > 2) addTable(t2, st);
        // st and c2 grow together, so this sum equals the one above and pa covers the same samples
        // as t2.
        long long c2sum = 0;
        for (int v : c2) c2sum += v;
        if (c2sum > 2)
            for (size_t i = 0; i < pa.size(); ++i) pa[i] += c2[i];
    }
    if (reads == 0) return;
    writeStrandBiasSite(*this, vc, *ctx.alts, &fisherTargetSize, t2, t0, pa);
}

// Counts bases at one position straight from the reads. It makes no per-allele table and no
// per-sample values, so FS and SOR are its whole output.
void StrandBiasAnnotator::pileupMode(VariantContext& vc, const AnnotationContext& ctx) const {
    if (!ctx.sampleNames || ctx.sampleNames->empty() || !ctx.sampleReadGroupIndex) return;
    Table2x2 t0, t2, h;
    long long reads = 0;
    Locus pos = Locus(ctx.position);
    char refBase = ctx.ref->length > 0 ? ctx.ref->bases[0] : 0;
    for (size_t s = 0; s < ctx.sampleNames->size(); ++s) {
        int J = s < ctx.sampleReadGroupIndex->size() ? (*ctx.sampleReadGroupIndex)[s] : -1;
        Table2x2 all, hq;
        for (const Read* rd : *ctx.pileup) {
            // Ends the scan at the first read starting past the position, which requires the
            // pileup to be sorted by start.
            if (rd->pos > pos) break;
            // end is exclusive: a read with end 150 covers position 149 but not 150.
            if (rd->end <= pos || sampleOf(rd) != J) continue;
            ++reads;
            if (rd->mapq == 0 || rd->mapq == 255) continue;
            Read::AlignEvent ev;
            rd->beginAlign(ev, rd->pos, rd->end, Read::SNP);
            // The window is cut at the adaptor boundary before the walk starts, so bases outside
            // it are not counted.
            clipToAdaptorBoundary(*rd, ev.wstart, ev.wend);
            while (rd->nextAlign(ev)) {
                if (ev.sloc > pos) break;
                if (ev.eloc <= pos) continue;
                // Offset into the read: an event starting at 100 with read offset 5 puts position
                // 103 at base 8.
                int off = ev.soff + int(pos - ev.sloc);
                uint8_t q = rd->getQuals()[off];
                // A base below quality 6 ends the walk, so the read adds to neither table. A base
                // that matches neither the reference nor an alt does the same below.
                if (q < 6) break;
                char base = char(rd->getBases()[off]);
                int allele = -1;
                if (base == refBase) {
                    allele = 0;
                } else {
                    for (const Allele& a : *ctx.alts)
                        if (a.length != 0 && a.bases[0] == base) {
                            allele = 1;
                            break;
                        }
                }
                if (allele < 0) break;
                int c = 2 * allele + ((rd->flag & 0x10) ? 1 : 0);
                cell(all, c) += 1;
                // The smaller of the two qualities must pass 16, so both mapping and base quality
                // have to be at least 17.
                if (std::min<int>(rd->mapq, q) > 16) cell(hq, c) += 1;
                break;
            }
        }
        long long sum = tableSum(all);
        if (sum > 0) addTable(t0, all);
        if (sum > 2) addTable(t2, all);
        if (tableSum(hq) > 2) addTable(h, hq);
    }
    if (reads == 0) return;
    Table2x2 a = t2, b = h;
    // Taking the larger p-value reports the weaker of the two findings, so bias must show both in
    // all counted bases and in the high-quality ones. With p-values of 0.001 and 0.1 FS is 10, not
    // 30.
    double p = std::max(fisherExactTest(&fisherTargetSize, a, false), fisherExactTest(&fisherTargetSize, b, false));
    double fs = -10 * std::log10(p);
    setInfo(vc, "FS", "%.3f", std::isnan(fs) ? 0.0 : std::max(0.0, fs));
    setInfo(vc, "SOR", "%.3f", symmetricOddsRatio(t0));
}

void StrandBiasAnnotator::existingMode(VariantContext& vc, const AnnotationContext& ctx) const {
    size_t nAll = ctx.alts->size() + 1;
    if (hasInfoKey("AS_FS") || hasInfoKey("AS_SOR")) {
        auto it = vc.info.find("AS_SB_TABLE");
        if (it != vc.info.end() && !it->second.empty()) {
            ASSumRawData<int> raw("AS_SB_TABLE", 2);
            // The identity map keeps each allele of the stored table at its own index, since the
            // record's alleles are not renumbered here.
            std::vector<int> map(nAll);
            for (size_t i = 0; i < nAll; ++i) map[i] = int(i);
            const std::string& text = it->second[0];
            raw.accumulate(map, text.data(), text.size());  // a refused tail counts 0
            std::vector<long long> pa(2 * nAll, 0);
            // The lengths may differ: missing cells stay 0 and surplus ones are ignored.
            for (size_t i = 0; i < raw.values.size() && i < pa.size(); ++i) pa[i] = raw.values[i];
            // Old values are dropped before the new ones are set, so that the two do not mix.
            vc.info.erase("AS_FS");
            vc.info.erase("AS_SOR");
            writeAlleleSpecificStrandBias(*this, vc, *ctx.alts, &fisherTargetSize, pa);
        }
    }
    vc.info.erase("AS_SB_TABLE");
    // Summed over the samples in 64 bits: a joint call's counts pass int.
    long long t0[4] = {}, t2[4] = {};
    int withSB = 0;
    size_t ns = ctx.sampleNames ? ctx.sampleNames->size() : 0;
    for (size_t s = 0; s < ns; ++s) {
        const std::string& name = (*ctx.sampleNames)[s];
        auto fs = vc.format.find(name);
        if (fs == vc.format.end()) continue;
        auto sb = fs->second.find("SB");
        if (sb == fs->second.end()) continue;
        // A sample without called alleles adds nothing to the sums, yet its SB entry is still
        // erased below.
        bool isCalled = s < ctx.calledAlleleCounts.size() && !ctx.calledAlleleCounts[s].empty();
        if (isCalled && !sb->second.empty()) {
            long long t[4] = {};
            // The caller's own counts, or a gVCF's that the joint caller has
            // read whole already; a cell that is no count stays 0.
            const std::string& text = sb->second[0];
            size_t at = 0;
            // "12,9,0,4" fills the four cells in turn. After the last field the position passes
            // the end of the text and stops the loop, so a shorter list leaves the remaining cells
            // 0.
            for (int i = 0; i < 4 && at <= text.size(); ++i) {
                size_t comma = text.find(',', at);
                if (comma == std::string::npos) comma = text.size();
                int v = 0;
                if (readVcfInt<int>(text.data() + at, comma - at, 0, INT_MAX, &v) == VcfNumber::Ok) t[i] = v;
                at = comma + 1;
            }
            const long long sum = t[0] + t[1] + t[2] + t[3];
            for (int i = 0; i < 4; ++i) {
                if (sum > 0) t0[i] += t[i];
                if (sum > 2) t2[i] += t[i];
            }
            ++withSB;
        }
        // Has to come after the parsing, because text refers into the entry erased here.
        fs->second.erase(sb);
    }
    // Without a usable SB entry, FS and SOR already in the record are left as they are.
    if (withSB == 0) return;
    vc.info.erase("FS");
    vc.info.erase("SOR");
    setInfo(vc, "FS", "%.3f",
            phredScaledFisher(&fisherTargetSize, fisherTable(&fisherTargetSize, t2[0], t2[1], t2[2], t2[3])));
    setInfo(vc, "SOR", "%.3f", symmetricOddsRatio(double(t0[0]), double(t0[1]), double(t0[2]), double(t0[3])));
}

class StrandBiasBuilder : public TemplateAnnotatorBuilder<StrandBiasAnnotator> {
public:
    using TemplateAnnotatorBuilder<StrandBiasAnnotator>::TemplateAnnotatorBuilder;
    std::unique_ptr<Annotator::RawData> createRawData(const char* key) override {
        // Strand tables are merged by adding their cells; the other keys go to the median form.
        if (std::string(key) == "AS_SB_TABLE") return std::make_unique<ASSumRawData<int>>(key, 2);
        return MedianRawData::create(key);
    }
};

StrandBiasBuilder strandBiasBuilder(kStandardStrandBiasKeys);

}  // namespace
