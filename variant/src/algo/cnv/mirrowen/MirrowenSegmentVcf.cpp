/*
 * Turns finished segments into VCF lines, contig by contig, reusing one scratch context for all
 * records. A single cursor reads each feature vector front to back, so the layout passed in has to
 * name the same features, in the same order, as those the segments were built with. An annotation
 * absent from either layout map raises std::out_of_range. A write error ends the work before that
 * record reaches the index.
 */
#include "algo/cnv/mirrowen/MirrowenSegmentVcf.h"

#include <cmath>
#include <cstdio>

#include "base/Exception.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VariantContext.h"

namespace cnv {

namespace {

// Truncated toward zero; a value that is no number is written missing.
void addTruncated(VariantContext& vc, const std::string& sample, const std::string& key, double v) {
    // The bound sits just under 2^63, about 9.22e18, since casting a larger double to long long is
    // undefined.
    if (std::isfinite(v) && std::fabs(v) < 9.2e18)
        vc.addFormatf(sample, key, "%lld", static_cast<long long>(v));
    else
        vc.addFormatf(sample, key, ".");
}

}  // namespace

void writeSegmentRecords(VCFWriter& writer, VariantContext& scratch, const std::vector<std::string>& samples,
                         const ContigRecords& segments, const SegmentVcfLayout& layout, const std::string& algo) {
    static const std::string kNoSample;
    const std::string& sample = samples.empty() ? kNoSample : samples[0];
    for (const std::vector<TargetRecord>& list : segments) {
        if (list.empty()) continue;
        writer.startContig(list[0].contig.c_str());
        for (const TargetRecord& rec : list) {
            const std::vector<double>& f = rec.features;
            scratch.chrom = rec.contig;
            scratch.ref = Allele(&rec.ref, 1);
            scratch.pos = int32_t(rec.start);
            scratch.end = int32_t(rec.end);
            // Averages the pv1 and pv2 slots of the first depth feature, so the layout needs at
            // least one. A contig with a single segment holds 1 in both and gets a quality of 1.
            scratch.qual = (f[2] + f[3]) / 2;
            scratch.addInfo("END", long(rec.end));
            scratch.addInfo("SVLEN", long(rec.end) - long(rec.start));
            scratch.addInfo("CNT", long(f.back()));
            size_t i = 0;
            for (const std::string& d : layout.depthFeatures) {
                const std::string key = d + "S";
                for (int m = 0; m < 4; ++m) scratch.addFormatf(sample, key, "%.6f", f[i++]);
            }
            for (const std::string& a : layout.annotations) {
                const int count = layout.featureCount->at(a);
                const int values = layout.annotationKind->at(a) >= 1 ? 2 * count : count;
                const std::string key = a + "S";
                for (int m = 0; m < values; ++m) addTruncated(scratch, sample, key, f[i++]);
            }
            IOHandle* out = writer.output();
            scratch.write(out, samples);
            if (out->error()) {
                fprintf(stderr, "%s: %s\n", writer.path().c_str(), out->strerror());
                throw RuntimeError(algo + ": failed to write to VCF file");
            }
            scratch.clear();
            writer.cache().add(rec.start, rec.end);
        }
        writer.finishContig();
    }
}

}  // namespace cnv
