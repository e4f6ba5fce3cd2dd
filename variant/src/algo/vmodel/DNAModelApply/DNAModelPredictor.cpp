// Scoring one window: records and mirror copies to rows, four class
// probabilities per row, six genotype slots per record, and the verdict
// written into each record.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/vmodel/DNAModelApply/DNAModelApply.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "readdata/io/IOHandle.h"

namespace {

// Also the stride of the score buffer: row r starts at r * kClasses. mergePredictions reads c[0]
// to c[3] by hand, so another count needs a new slot mapping there too.
constexpr int kClasses = 4;

// The comparison is strict, so a tie goes to the lower index: {0.4, 0.4, 0.2} gives 0. For
// genotype slots this means that a tie with slot 0 counts as a rejection.
int firstHighest(const double* v, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

// Allele pairs of the diploid slots, as positions in [0, a, b].
const int kSlotPair[6][2] = {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}, {2, 2}};

// DNAModelTrain writes four-class classifiers of the selected columns (the
// encoded ones categorical) and expressions; Kestrane applies them too.
const gbdt::BoosterLoader kDnaLoader("DNAModelApply", kClasses);
const gbdt::BoosterLoader kKestraneLoader("Kestrane", kClasses);

}  // namespace

// An empty model text returns with the slot untouched. predict then finds no handle for that kind
// and builds no rows, so those records reach writeVcf with merged at 0 and keep their values.
void DNAModelApply::Model::loadBooster(int isIndel, const std::string& algo, BoosterSlot& slot) const {
    const std::string& text = isIndel ? indelModel : snpModel;
    if (text.empty()) return;
    const DNAModelData::FeatureSelection& rows = data.selection(isIndel);
    gbdt::BoosterShape shape;
    // The flags follow the order in which appendRow fills a row: selected columns first, then
    // expressions, which are not categorical. Three columns and two expressions give five
    // features, the last two false.
    for (const DNAModelData::FeatureColumn& c : rows.columns) shape.categorical.push_back(c.categorical);
    shape.categorical.resize(rows.columns.size() + rows.expressions.size(), false);
    shape.features = int64_t(shape.categorical.size());
    const std::string why = slot.load(algo == kKestraneLoader.name ? kKestraneLoader : kDnaLoader, shape, text);
    if (!why.empty())
        throw RuntimeError(algo + ": Failed to load the " + (isIndel ? "INDEL" : "SNP") + " model: " + why + " (the " +
                           (isIndel ? "INDEL" : "SNP") + " booster of model file " + path + ")");
}

// Both boosters are loaded into this predictor's own slots, while the header and model are held by
// reference and must outlive it.
DNAModelApply::Predictor::Predictor(const std::string& algo, const VCFHeader& h, const Model& m)
    : algoName(algo), header(h), model(m) {
    model.loadBooster(0, algoName, snpBooster);
    model.loadBooster(1, algoName, indelBooster);
}

// Scores the records that start in [begin, end). The events may reach beyond the window on both
// sides: those outside supply neighbour features but get no prediction. Results go to out in event
// order, and the member buffers are reused from window to window.
void DNAModelApply::Predictor::predict(const char* contig, Locus begin, Locus end,
                                       const std::vector<const VCFCache::Event*>& events,
                                       std::vector<Prediction>& out) {
    const DNAModelData& data = model.data;
    out.clear();
    records.clear();
    {
        static ProfileCounter* counter = getProfileCounter("collect_data");
        ProfileTimer timer(counter);
        // An event adds at most two records, itself and its mirror copy.
        records.reserve(events.size() * 2);
        for (size_t i = 0; i < events.size(); ++i) {
            const VCFCache::Event* ev = events[i];
            // Too far left of the window to serve as context. The distance is added to the
            // position, so a window at the contig start needs no bound below zero.
            if (ev->pos + kContext < begin) continue;
            VariantGetter getter(ev, &header, &record);
            records.emplace_back();
            DNAModelData::Record& r = records.back();
            data.extractRecord(getter, &header, r);
            // Checked before the window test below, so a context record with another ploidy also
            // stops the run.
            if (r.ploidy != model.ploidy)
                throw RuntimeError(algoName + ": Inconsistent ploidy at " + ev->chrom() + ":" +
                                   std::to_string(ev->pos + 1));
            // Read out now because pop_back below destroys the record that r refers to.
            const int hasNonRef = r.hasNonRef;
            int code = -1;
            // A record that cannot be scored leaves the list, and so the neighbour features, but
            // its prediction stays with code -1 so that writeVcf still writes it.
            if (r.isIndel == -1) {
                records.pop_back();
            } else {
                // Index of the record times two, with the low bit telling whether a mirror copy
                // follows. Index 4 gives 8, or 9 with a mirror; the encoding loop reads 9 back as
                // records 4 and 5.
                code = 2 * int(records.size() - 1);
                DNAModelData::Record copy = r;
                if (data.mirrorRecord(getter, &header, copy)) {
                    records.push_back(std::move(copy));
                    ++code;
                }
            }
            // Half open, so that a record on the border of two adjacent windows is predicted in
            // just one of them.
            if (ev->pos < begin || ev->pos >= end) continue;
            Prediction p;
            p.eventIndex = int(i);
            p.code = code;
            p.flags = hasNonRef;
            if (model.debug.level > 0 && model.debug.levelFor(contig, ev->pos, ev->end) > 0) p.flags |= kDebugFlag;
            out.push_back(p);
        }
        // These steps need the complete list, context included, and must come before appendRow
        // copies the feature values into rows.
        DNAModelData::markDbPresent(records, model.dbPresent);
        data.addNeighborFeatures(records);
    }
    snpRows.clear();
    indelRows.clear();
    snpRowPrediction.clear();
    indelRowPrediction.clear();
    {
        static ProfileCounter* counter = getProfileCounter("encode_data");
        ProfileTimer timer(counter);
        // The row lists store k, the index into out, to lead each row's scores back to its
        // prediction. The original is appended before its mirror, and mergePredictions relies on
        // that order when both share a matrix.
        for (size_t k = 0; k < out.size(); ++k) {
            Prediction& p = out[k];
            if (p.code < 0) continue;
            const size_t first = size_t(p.code >> 1);
            const size_t last = first + size_t(p.code & 1);
            for (size_t j = first; j <= last; ++j) {
                DNAModelData::Record& r = records[j];
                const bool snp = r.isIndel == 0;
                if (snp ? snpBooster.handle != nullptr : indelBooster.handle != nullptr) {
                    data.encodeRecord(r);
                    data.appendRow(r, snp ? snpRows : indelRows);
                    (snp ? snpRowPrediction : indelRowPrediction).push_back(int(k));
                }
                if (p.flags & kDebugFlag)
                    std::fprintf(stderr, "Event %d/%d %s:%d %d/%d %s\n", p.eventIndex, int(j - first), contig,
                                 r.pos + 1, r.allele1, r.allele2, data.recordToString(r).c_str());
            }
            // From here on code has a new meaning: the two allele numbers in 16 bits each, which
            // writeVcf unpacks. Alleles 1 and 2 give 65538. The record index is no longer needed
            // once the rows exist.
            p.code = records[first].allele1 << 16 | records[first].allele2;
        }
    }
    static ProfileCounter* counter = getProfileCounter("predict");
    ProfileTimer timer(counter);
    predictKind(snpBooster, "SNP", snpRows, snpRowPrediction, out);
    predictKind(indelBooster, "INDEL", indelRows, indelRowPrediction, out);
}

void DNAModelApply::Predictor::predictKind(const BoosterSlot& slot, const char* kind,
                                           const std::vector<double>& matrix, const std::vector<int>& rowPrediction,
                                           std::vector<Prediction>& predictions) {
    // Covers a kind without a booster or without records, and keeps the division by nrow below
    // from dividing by zero.
    if (rowPrediction.empty()) return;
    const size_t nrow = rowPrediction.size();
    scores.assign(nrow * kClasses, 0.0);
    try {
        predictRows(slot, kind, matrix.data(), nrow, matrix.size() / nrow, scores.data(), scores.size());
    } catch (const RuntimeError& e) {
        throw RuntimeError(algoName + ": " + e.what());
    }
    mergePredictions(scores, rowPrediction, predictions);
}

// Spreads four class scores over six slots laid out as in kSlotPair. The classes stand for 0/0,
// 0/a, a/a and a/b; in a mirror row a and b have changed places. merged tells the first row of a
// prediction from the second.
void DNAModelApply::Predictor::mergePredictions(const std::vector<double>& rows, const std::vector<int>& rowPrediction,
                                                std::vector<Prediction>& predictions) const {
    const bool haploid = model.ploidy == 1;
    for (size_t r = 0; r < rowPrediction.size(); ++r) {
        const double* c = &rows[r * kClasses];
        Prediction& p = predictions[size_t(rowPrediction[r])];
        if (p.flags & kDebugFlag)
            std::fprintf(stderr, "Pred %d/%d %f,%f,%f,%f\n", p.eventIndex, int(p.merged), c[0], c[1], c[2], c[3]);
        double* s = p.slots;
        if (p.merged == 0) {
            // Slots 3 and 5, the pairs 0/b and b/b, have no class in an unmirrored row and stay 0.
            // A haploid record uses slots 0 to 2 as the alleles 0, a and b.
            const double own[6] = {c[0], c[1], c[2], 0, haploid ? 0 : c[3], 0};
            std::memcpy(s, own, sizeof own);
            p.best = int16_t(firstHighest(s, 6));
        } else if (haploid) {
            // Haploid rows are averaged, with classes 1 and 2 crossed over for the mirror.
            // Original 0.1, 0.7, 0.2 and mirror 0.1, 0.3, 0.6 give 0.1, 0.65, 0.25, so allele a
            // wins.
            s[0] = (s[0] + c[0]) / 2;
            s[1] = (s[1] + c[2]) / 2;
            s[2] = (s[2] + c[1]) / 2;
            p.best = int16_t(firstHighest(s, 6));
        } else {
            // Diploid rows are not averaged; one of them wins. The mirror does if it calls a
            // genotype and the original rejects or has the higher slot 0. With original 0.3, 0.5,
            // 0.2, 0 and mirror 0.1, 0.2, 0.6, 0.1, the mirror's best is slot 5 and 0.1 < 0.3, so
            // b/b is taken.
            const double mirrored[6] = {c[0], 0, 0, c[1], c[3], c[2]};
            const int m = firstHighest(mirrored, 6);
            // When both rows reject, slot 0 becomes exactly 1 whatever the two scores were.
            if (p.best == 0 && m == 0) {
                const double rejected[6] = {1, 0, 0, 0, 0, 0};
                std::memcpy(s, rejected, sizeof rejected);
            } else if (m != 0 && (p.best == 0 || c[0] < s[0])) {
                std::memcpy(s, mirrored, sizeof mirrored);
                p.best = int16_t(m);
            }
        }
        // writeVcf reads this count too: 0 means not scored, 2 that a mirror took part.
        ++p.merged;
    }
}

// Writes one record per prediction, in the order given. Model::load refuses a header without
// samples, so samples[0] exists.
void DNAModelApply::Predictor::writeVcf(VCFWriter& writer, const std::vector<const VCFCache::Event*>& events,
                                        const std::vector<Prediction>& predictions) {
    static ProfileCounter* counter = getProfileCounter("write_vcf");
    ProfileTimer timer(counter);
    const std::string& sample = header.samples[0];
    const bool haploid = model.ploidy == 1;
    std::string text;
    for (const Prediction& p : predictions) {
        const VCFCache::Event* ev = events[size_t(p.eventIndex)];
        record.clear();
        // Copied verbatim, so that what the verdict leaves alone is written as read.
        fillVariantContext(ev, &record, &header);
        // Taken from the raw column, to tell a record that came as PASS from one without a filter
        // verdict; only the former gets PASS back below.
        const bool pass = std::strcmp(ev->column(VCFCache::Event::FILTER), "PASS") == 0;
        const int n = int(record.alts.size()) + 1;
        const int A[3] = {0, p.code >> 16, p.code & 0xffff};
        const int s = p.best;
        // The genotype of slot s, or empty when it names an allele beyond the record's.
        text.clear();
        if (haploid) {
            if (s < 3 && A[s] < n) text = std::to_string(A[s]);
        } else if (A[kSlotPair[s][0]] < n && A[kSlotPair[s][1]] < n) {
            text = std::to_string(A[kSlotPair[s][0]]) + "/" + std::to_string(A[kSlotPair[s][1]]);
        }
        if (p.merged == 0) {
            // Not scored: as it came.
        } else if (model.gvcf) {
            // One value per genotype of the n alleles in VCF order, where j/m with j <= m sits at
            // m(m+1)/2 + j. Three alleles need 6 values and 1/2 lands at 4. Slots naming an allele
            // beyond the record are dropped, and genotypes without a slot stay 0.
            std::vector<double> ml(size_t(haploid ? n : n * (n + 1) / 2), 0.0);
            for (int k = 0; k < (haploid ? 3 : 6); ++k) {
                const int j = haploid ? 0 : A[kSlotPair[k][0]];
                const int m = haploid ? A[k] : A[kSlotPair[k][1]];
                const size_t at = haploid ? size_t(m) : size_t(std::max(j, m)) * size_t(std::max(j, m) + 1) / 2 +
                                                            size_t(std::min(j, m));
                if (at < ml.size()) ml[at] = p.slots[k];
            }
            VariantContext::ValueMap& values = record.format[sample];
            std::vector<std::string>& out = values["ML"];
            out.clear();
            char num[32];
            for (double v : ml) {
                // Rounded to three decimals first, so 0.9996 is printed as 1.
                std::snprintf(num, sizeof num, "%.3g", std::round(v * 1000) * 0.001);
                out.emplace_back(num);
            }
            if ((A[1] == n && A[2] == n) || s == 0)
                values["GT"].assign(1, haploid ? "0" : "0/0");
            else if (!text.empty())
                values["GT"].assign(1, text);
        } else {
            // Newer models and haploid calls always take the verdict. For older diploid models it
            // depends on the genotype read and the number of rows merged.
            bool standard = model.version >= DNAModelData::kNewModelVersion || haploid;
            if (!standard) {
                std::string gt;
                auto entry = record.format.find(sample);
                if (entry != record.format.end()) {
                    auto it = entry->second.find("GT");
                    if (it != entry->second.end())
                        for (size_t i = 0; i < it->second.size(); ++i) gt += (i ? "," : "") + it->second[i];
                }
                // A 1/2 call is left alone if its single row calls a genotype. Other calls are
                // left alone if two rows were merged. So 0/1 with one row is annotated, and 0/1
                // with two is written as read.
                standard = gt == "1/2" ? !(p.merged == 1 && s >= 1) : p.merged != 2;
            }
            if (standard) {
                // A record scored before takes the new score in place of the old.
                record.info.erase("ML_PROB");
                record.filters.erase("MLrejected");
                if (s == 0) record.filters.insert("MLrejected");
                // This is the score of slot 0, the rejection, and not that of the genotype chosen:
                // a low value favours the call.
                record.addInfo("ML_PROB", p.slots[0]);
                if (s > 0 && !text.empty()) record.format[sample]["GT"].assign(1, text);
            }
        }
        if (pass && record.filters.empty()) record.filters.insert("PASS");
        IOHandle* out = writer.output();
        record.write(out, header.samples);
        if (out->error()) throw RuntimeError(algoName + ": Failed to write to " + writer.path());
        // Added only after the write succeeded, so the writer's cache does not list a record that
        // failed.
        writer.cache().add(uint32_t(record.pos), uint32_t(record.end));
    }
}
