// The FORMAT fields of the gene-edit VCF: allele depths in distinct read
// names, depth, the read codes behind each ALT allele and a missing genotype.
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/genoediting/GeneEditEvaluator.h"
#include "algo/genoediting/ReadKey.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/Read.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

// ReadHash is declared per ALT allele (A) while AD also has a reference entry (R), which is why
// annotate() starts the ReadHash loop at 1 and the AD loop at 0.
const AnnotationKeyDef kKeys[] = {
    {0, "GT", "1", "String", "\"Genotype\""},
    {0, "AD", "R", "Integer", "\"Allelic depths for the ref and alt alleles in the order listed\""},
    {0, "DP", "1", "Integer", "\"Read depth\""},
    {0, "ReadHash", "A", "String", "\"Unique IDs of reads supporting the alleles\""},
    {1, "PV", "A", "Float", "\"Fisher P-value for treat/mock samples\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

class GEGTAnnotator : public Annotator {
public:
    using Annotator::Annotator;

    // GQ and PL are removed after the base call, so definitions it has put in the header go as
    // well; annotate() writes neither field.
    void addHeaderLines(VCFHeader& header) override {
        Annotator::addHeaderLines(header);
        header.addDef("ALT", "NON_REF", "Description", "\"Represents any other possible alt allele\"", nullptr);
        header.removeFormat("GQ");
        header.removeFormat("PL");
    }

    // Sorts the read names of the pileup into one set per sample and allele, then writes the set
    // sizes as AD and their sum as DP. The sets lie in one flat array at s * A + i, with slot 0
    // for the reference and i >= 1 for the ALTs.
    void annotate(VariantContext& vc, AnnotationContext& ctx) const override {
        if (!ctx.pileup || !ctx.alts || !ctx.sampleNames) return;
        const size_t A = ctx.alts->size() + 1;
        const size_t S = ctx.sampleNames->size();
        // Keys are gathered in read order and sorted once: inserting each
        // into a sorted set would be quadratic at deep targets.
        std::vector<std::vector<ReadKey>> raw(S * A);
        const Locus pos = Locus(ctx.position);
        size_t r = 0;
        for (const Read* read : *ctx.pileup) {
            // The likelihoods form a flat matrix with A columns and one row per pileup read. The
            // counter must advance before any continue, otherwise a skipped read would shift the
            // rows of all later ones.
            const double* row = ctx.alleleLikelihoods ? ctx.alleleLikelihoods + r * A : nullptr;
            ++r;
            const int s = sampleOf(*read, ctx);
            if (s < 0 || size_t(s) >= S) continue;
            // Reads that begin one base after pos still count as covering it.
            if (!(read->pos <= pos + 1 && read->end >= pos)) continue;
            const ReadKey h = readNameKey(read->qname);
            bool alt = false;
            // A read is entered under each ALT whose value is positive. Without a likelihood row
            // it falls through to the reference slot.
            for (size_t i = 1; i < A; ++i)
                if (row && row[i] > 0) {
                    raw[size_t(s) * A + i].push_back(h);
                    alt = true;
                }
            if (!alt) raw[size_t(s) * A].push_back(h);
        }
        std::vector<ReadKeySet> sets(S * A);
        for (size_t i = 0; i < sets.size(); ++i) sets[i].assign(std::move(raw[i]));
        for (size_t s = 0; s < S; ++s) {
            ReadKeySet* row = &sets[s * A];
            // A mate on the reference does not make its ALT-carrying pair a
            // second read: each name counts once.
            for (size_t i = 1; i < A; ++i) row[0] = ReadKeySet::minus(row[0], row[i]);
            const char* sample = (*ctx.sampleNames)[s].c_str();
            // With names a (reference and ALT 1), b (reference) and c (ALT 1 and ALT 2), AD is
            // 1,2,1 and DP is 4.
            size_t dp = 0;
            for (size_t i = 0; i < A; ++i) {
                setFormat(vc, sample, "AD", "%d", int(row[i].size()));
                dp += row[i].size();
            }
            for (size_t i = 1; i < A; ++i) setFormat(vc, sample, "ReadHash", "%s", row[i].join('|').c_str());
            setFormat(vc, sample, "DP", "%d", int(dp));
            setFormat(vc, sample, "GT", "%s", "./.");
        }
    }

private:
    // Goes from read group to sample through readGroupSample and gives -1 when a link is absent or
    // out of range. The looked-up value itself is not checked here, so the caller tests it against
    // S.
    static int sampleOf(const Read& read, const AnnotationContext& ctx) {
        if (!read.rg || !ctx.readGroupSample) return -1;
        const int idx = read.rg->sampleIndex;
        if (idx < 0 || size_t(idx) >= ctx.readGroupSample->size()) return -1;
        return (*ctx.readGroupSample)[size_t(idx)];
    }
};

// Constructed during static initialisation; kKeys stands earlier in the same file and is therefore
// ready by then.
AlgoSpecificAnnotatorBuilder<GEGTAnnotator, GeneEditEvaluator> builder(kKeys);

}  // namespace
