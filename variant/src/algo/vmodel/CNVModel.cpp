/*
 * Trains and applies a boosted-tree classifier that gives copy-number segments one of kClasses
 * classes, from a segment's own features and those of the segments touching it. A master model
 * reads the JSON document in deserialize() and compiles its feature expressions; clones do the
 * work on intervals. For training, configure() comes before cloning, accumulate() collects rows in
 * the clones, done() and merge() bring them to the master, and calibrate() and serialize() turn
 * them into a model. For calling, apply() scores a clone's records and writes them. Clones use the
 * master's compiled expressions through plain pointers, so the master must outlive them.
 */
#include "algo/vmodel/CNVModel.h"

#include <climits>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "algo/vmodel/ExpressionCode.h"
#include "algo/vmodel/ModelDocument.h"
#include "algo/vmodel/VariantGetter.h"
#include "readdata/vcf/VcfNumber.h"
#include "base/Exception.h"
#include "base/JsonParse.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

TemplateVariantModelBuilder<CNVModel> cnvModelBuilder("CNVModel");

// CNVModelTrain writes classifiers of the copy-number classes over a
// segment's features and its neighbours'.
const gbdt::BoosterLoader kBoosterLoader("CNVModelApply", CNVModel::kClasses);

constexpr int kLabelCap = CNVModel::kClasses - 1;

// The LABEL value of a record: -1 without one (or "."); a value that is not
// one whole integer in the int range is bad input and names the record.
int segmentLabel(const VCFCache::Event& event, const VCFCache* cache) {
    for (EventFieldIterator it(&event, -1); it.valid(); it.next()) {
        // The length is compared first, so a longer key such as LABEL2 is passed over and memcmp
        // stays within the key.
        if (it.keyLength != 5 || std::memcmp(it.key, "LABEL", 5) != 0) continue;
        // The value is bounded by a length, while readVcfInt() takes C text, hence the copy. A key
        // without a value is read as empty text.
        const std::string text = it.value ? std::string(it.value, size_t(it.valueLength)) : std::string();
        int v = -1;
        const VcfNumber read = readVcfInt<int>(text.c_str(), INT_MIN, INT_MAX, &v);
        if (read == VcfNumber::Missing) return -1;
        if (read != VcfNumber::Ok)
            throw RuntimeError("Invalid LABEL value '" + text + "' at " + event.chrom() + ":" +
                               std::to_string(event.pos + 1) + " in " + (cache ? cache->getPath() : std::string()));
        return v;
    }
    return -1;
}

void jsonTexts(nlohmann::json& sub, const char* key, const std::vector<std::string>& texts) {
    // Setting the array first makes an empty list appear in the document as [] instead of being
    // left out.
    sub[key] = nlohmann::json::array();
    for (const std::string& t : texts) sub[key].push_back(t);
}

}  // namespace

CNVModel::CNVModel(ModelInputSet* in) : VariantModel(in) {
    SubModel diploid;
    diploid.name = "diploid";
    subModels.push_back(diploid);
}

// Builds a worker from the master. trainingRows takes the master's number of lists but none of its
// rows, so merging a clone back does not add the master's rows a second time.
CNVModel::CNVModel(ModelInputSet* in, const CNVModel& master)
    : VariantModel(in),
      hyperParams(master.hyperParams),
      featureCounts(master.featureCounts),
      ambit(master.ambit),
      featureExpressions(master.featureExpressions),
      subModels(master.subModels.size()),
      trainingRows(master.trainingRows.size()),
      is_clone(true),
      is_train(master.is_train),
      verbose(master.verbose) {
    // The names come from the master's sub-models, because those of the clone have only been sized
    // at this point.
    std::vector<std::string> names;
    for (const SubModel& sub : master.subModels) names.push_back(sub.name);
    loadBoosters(master.boosterSlots, names, boosterSlots);
}

CNVModel::~CNVModel() {}

std::unique_ptr<VariantModel> CNVModel::clone(ModelInputSet* in) {
    return std::unique_ptr<VariantModel>(new CNVModel(in, *this));
}

void CNVModel::init() { assert(is_clone && is_train); }

// Fills out with the record's own features, then the previous segment's, then the next one's; x
// holds these three expressions, null for an empty list. Rows are later laid end to end in one
// matrix, so the width must not depend on whether a neighbour exists: a missing one is filled with
// NaN.
void CNVModel::featureRow(const std::vector<const VCFCache::Event*>& recs, size_t j,
                          const VariantExpression* const* x, std::vector<double>& out) {
    const VCFCache::Event& r = *recs[j];
    out.clear();
    if (x[0]) x[0]->evaluate(r, out);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (x[1]) {
        // deserialize() pushes the counts as own, previous, next, so index 1 is the previous list.
        // The count is needed because without a neighbour there is nothing to evaluate.
        const size_t n = featureCounts.size() > 1 ? size_t(featureCounts[1]) : 0;
        // A neighbour counts only when it touches this segment: one ending at 5000 is used for a
        // segment with pos 5000, but not for one with pos 5001.
        if (j > 0 && recs[j - 1]->end == r.pos) {
            // The neighbour is evaluated into the scratch vector part, so the values already in
            // out are kept and these are appended.
            x[1]->evaluate(*recs[j - 1], part);
            out.insert(out.end(), part.begin(), part.end());
        } else {
            out.insert(out.end(), n, nan);
        }
    }
    if (x[2]) {
        const size_t n = featureCounts.size() > 2 ? size_t(featureCounts[2]) : 0;
        if (j + 1 < recs.size() && recs[j + 1]->pos == r.end) {
            x[2]->evaluate(*recs[j + 1], part);
            out.insert(out.end(), part.begin(), part.end());
        } else {
            out.insert(out.end(), n, nan);
        }
    }
}

// A segment (ALT "." with its END) or a record with an allele; a
// monomorphic site of an all-sites VCF (ALT ".", no END) is no call.
bool CNVModel::isCall(const VCFCache::Event& r) {
    // alts is a member refilled on each call, so one model object must not run this on two threads
    // at once.
    alts.read(r);
    if (alts.alleles()) return true;
    if (alts.listed()) return false;
    for (EventFieldIterator it(&r, -1); it.valid(); it.next())
        if (it.keyLength == 3 && std::memcmp(it.key, "END", 3) == 0) return true;
    return false;
}

// The records that are calls, in order.
void CNVModel::keepCalls(const std::vector<const VCFCache::Event*>& from, std::vector<const VCFCache::Event*>& to) {
    // to is emptied before from is read, so the two must be different vectors.
    to.clear();
    for (const VCFCache::Event* r : from)
        if (isCall(*r)) to.push_back(r);
}

// Adds one row for each labelled call with pos in [begin, end): the features, then a packed label
// and position, then the weight. Fetched calls outside the window give no row but still serve as
// neighbours.
void CNVModel::accumulate(Locus begin, Locus end) {
    assert(is_clone && is_train);
    if (subModels.empty() || trainingRows.empty() || hyperParams.empty()) return;
    const int neutral = subModels[0].neutralCN;
    const HyperParamSet& h = hyperParams[0];
    // Each sub-model has three expression entries per input, in the order deserialize() pushes
    // them. With one sub-model, input 2 starts at entry 6.
    const size_t perInput = 3 * subModels.size();
    for (size_t i = 0; i < inputs->inputs.size(); ++i) {
        records.clear();
        if (!inputs->fetch(i, records, false) || records.empty()) continue;
        if (featureExpressions.size() < (i + 1) * perInput) continue;
        keepCalls(records, calls);
        // From here records holds calls only, so a monomorphic site between two segments does not
        // part them. apply() filters the same way, which keeps training and scoring features
        // alike.
        records.swap(calls);
        const VariantExpression* const* x = &featureExpressions[i * perInput];
        float weight = float(inputs->inputs[i].weight);
        if (inputs->negateWeights) weight = -weight;
        for (size_t j = 0; j < records.size(); ++j) {
            const VCFCache::Event& r = *records[j];
            if (r.pos < begin) continue;
            // Stopping here relies on the records being in ascending position order.
            if (r.pos >= end) break;
            int label = segmentLabel(r, inputs->inputs[i].cache);
            if (label < 0) continue;
            // Labels past the last class are trained as the last class: if kClasses were 6, a
            // label of 9 would become 5.
            label = std::min(label, kLabelCap);
            float w = weight;
            // Labels below neutral keep the input's weight. With weight 1, neutral 2 and
            // gainWeight 3, label 3 weighs 3 and label 1 weighs 1.
            if (label == neutral)
                w = w * h.neutralWeight;
            else if (label > neutral)
                w = w * h.gainWeight;
            featureRow(records, j, x, row);
            // The label takes the low 8 bits and the position the bits above: label 3 at pos 1000
            // gives 3 + 256000 = 256003. A double holds whole numbers exactly up to 2^53, so
            // positions below 2^45 survive the conversion.
            row.push_back(double(uint64_t(label) | (uint64_t(r.pos) << 8)));
            row.push_back(double(w));
            trainingRows[0].push_back(row);
        }
    }
}

// Writes the prediction from the kClasses probabilities at p into the record. A false return means
// the record is to be left out of the output, and it comes before any change is made.
bool CNVModel::annotate(VariantContext& record, const double* p, int neutral, double threshold,
                        const std::string& sample) {
    // Picks the most probable class; the strict comparison gives a tie to the lower one.
    int c = 0;
    for (int k = 1; k < kClasses; ++k)
        if (p[k] > p[c]) c = k;
    // A neutral copy number outside the classes has no entry in p, so the range is checked before
    // indexing.
    const double neutralP = neutral >= 0 && neutral < kClasses ? p[neutral] : 0.0;
    // With neutral 2 and a threshold of 0.9, p[2] = 0.95 as the best class drops the record, while
    // 0.80 lets it through to be marked MLrejected.
    if (c == 2 && neutralP > threshold) return false;
    // The prediction replaces what the segment already says under the keys
    // it writes: appended, an ALT <CNV>,<DEL> with GT ./.,0/1 is no VCF.
    for (const char* key : {"ML_PROB", "CN", "PROBS", "SVTYPE"}) record.info.erase(key);
    if (!sample.empty()) {
        // Only the named sample loses its GT; the sample may have no FORMAT entry, hence the
        // check.
        auto it = record.format.find(sample);
        if (it != record.format.end()) it->second.erase("GT");
    }
    // ML_PROB is the chance that the chosen class is wrong: p[c] = 0.9 gives 0.1.
    record.addInfo("ML_PROB", 1 - p[c]);
    record.filters.insert(c == 2 ? "MLrejected" : "PASS");
    record.addInfo("CN", c);
    for (int k = 0; k < kClasses; ++k) record.addInfof("PROBS", "%.2f", p[k]);
    static const Allele kDel("<DEL>", 5);
    static const Allele kDup("<DUP>", 5);
    const char* gt;
    // With neutral 2, class 3 gives <DUP> 0/1, class 4 or more <DUP> ./., class 1 <DEL> 0/1 and
    // class 0 <DEL> 1/1. The neutral class leaves ALT as it was.
    if (c == neutral) {
        gt = "0/0";
    } else if (c > neutral) {
        record.alts.assign(1, kDup);
        gt = c == neutral + 1 ? "0/1" : "./.";
    } else {
        record.alts.assign(1, kDel);
        gt = c == 0 ? "1/1" : "0/1";
    }
    if (!sample.empty()) record.addFormatf(sample, "GT", "%s", gt);
    record.addInfof("SVTYPE", "%s", "CNV");
    // The quality is the neutral probability on the Phred scale: 0.01 gives 20 and 0.001 gives 30.
    record.qual = -10 * std::log10(neutralP);
    return true;
}

// Works in two passes over the fetched records: the first gathers feature rows of the calls in
// [begin, end) and scores them together, the second writes the records in order. Both use the same
// window and isCall() tests, which keeps the k-th call matched to the k-th row of probabilities.
void CNVModel::apply(Locus begin, Locus end) {
    assert(is_clone);
    if (subModels.empty()) return;
    const int neutral = subModels[0].neutralCN;
    const size_t perInput = 3 * subModels.size();
    VariantContext record;
    for (size_t i = 0; i < inputs->inputs.size(); ++i) {
        records.clear();
        if (!inputs->fetch(i, records, false) || records.empty()) continue;
        // The apply algo gives the model one input: its entries are the first.
        if (featureExpressions.size() < perInput) continue;
        const VCFHeader* header = inputs->inputs[i].header;
        const std::string sample = header && !header->samples.empty() ? header->samples[0] : std::string();
        matrix.clear();
        size_t nrow = 0, width = 0;
        keepCalls(records, calls);
        for (size_t j = 0; j < calls.size(); ++j) {
            if (calls[j]->pos < begin) continue;
            if (calls[j]->pos >= end) break;
            // Features are built from the full calls list, so a segment at the window's edge still
            // sees a fetched neighbour outside it.
            featureRow(calls, j, &featureExpressions[0], row);
            width = row.size();
            matrix.insert(matrix.end(), row.begin(), row.end());
            ++nrow;
        }
        // A segment scored from a zeroed buffer would read as a deletion.
        static const BoosterSlot kNone;
        // Laid out row by row: class c of row n is at n * kClasses + c.
        probabilities.assign(nrow * kClasses, 0.0);
        // The returned count must be exactly kClasses values per row; a booster with another
        // number of outputs, or none, ends in the error below.
        if (nrow > 0 && predictRows(boosterSlots.empty() ? kNone : boosterSlots[0], "diploid", matrix.data(), nrow, width,
                        probabilities.data(), probabilities.size()) != int64_t(nrow * kClasses))
            throw RuntimeError("Failed to score records: the model does not give " + std::to_string(kClasses) +
                               " class probabilities");
        size_t k = 0;
        for (const VCFCache::Event* ev : records) {
            if (ev->pos < begin) continue;
            if (ev->pos >= end) break;
            record.clear();
            fillVariantContext(ev, &record, header);
            // A record that is no call is written back as it came.
            if (!isCall(*ev)) {
                if (!inputs->write(i, record)) inputs->failWrite(i);
                continue;
            }
            // k advances even when annotate() drops the record, so the next call still reads its
            // own probabilities. The && skips the write of a dropped record.
            if (annotate(record, &probabilities[kClasses * k++], neutral, emitThreshold, sample) &&
                !inputs->write(i, record))
                inputs->failWrite(i);
        }
    }
}

std::unique_ptr<VariantModel::Result> CNVModel::done() {
    assert(is_clone && is_train);
    return takeTrainingRows(trainingRows);
}

void CNVModel::merge(VariantModel::Result* result) {
    assert(!is_clone && is_train);
    appendTrainingRows(result, trainingRows);
}

// Returns the first problem found in the three feature lists, or an empty string when there is
// none.
std::string CNVModel::stencilProblem() const {
    for (const SubModel& sub : subModels)
        for (const std::vector<std::string>* list : {&sub.features, &sub.featuresPrev, &sub.featuresNext}) {
            const std::string problem = featureProblem(sub.name, *list);
            if (!problem.empty()) return problem;
        }
    return std::string();
}

bool CNVModel::configure(const std::string& text) {
    assert(!is_clone);
    try {
        const nlohmann::json doc = parseJson(text);
        std::vector<std::string> sections;
        for (const SubModel& m : subModels) sections.push_back(m.name);
        refuseUnknownHyperSections(doc, sections);
        // Sub-models without a section in the document keep the values set up here.
        hyperParams.resize(subModels.size(), HyperParamSet(kClasses));
        for (size_t k = 0; k < subModels.size(); ++k) {
            const std::string& name = subModels[k].name;
            if (!doc.is_object() || !doc.contains(name)) continue;
            const nlohmann::json& section = doc[name];
            HyperParamSet& h = hyperParams[k];
            // The two weight names are passed along because those keys are read just below.
            h.read(section, {}, {"neutral_weight", "gain_weight"});
            if (!section.is_object()) continue;
            // The weights end up in float arithmetic, so the upper limit is the largest float.
            const float most = std::numeric_limits<float>::max();
            if (section.contains("neutral_weight")) h.neutralWeight = hyperNumber(section, "neutral_weight", 0, most);
            if (section.contains("gain_weight")) h.gainWeight = hyperNumber(section, "gain_weight", 0, most);
        }
    } catch (const nlohmann::json::exception& e) {
        // The library's own words, as the program's error.
        throw RuntimeError(jsonErrorText(e));
    }
    // Boosters loaded with the document are dropped, since training starts anew and fills the
    // slots in calibrate().
    resetBoosters(boosterSlots);
    untrained = true;
    is_train = true;
    // Clones take their number of row lists from here, and accumulate() returns at once when there
    // are none, so this has to happen before cloning.
    trainingRows.resize(subModels.size());
    return true;
}

// Trains one booster per sub-model from the merged rows, so the clones' results must have been
// merged first.
void CNVModel::calibrate(thread_coop* pool) {
    assert(!is_clone && is_train);
    boosterSlots.resize(subModels.size());
    for (size_t k = 0; k < subModels.size(); ++k)
        trainer.train(subModels[k].name, hyperParams[k], trainingRows[k], pool, verbose, trainLog, boosterSlots[k]);
}

bool CNVModel::serialize(std::string& text) const {
    assert(!is_clone && is_train);
    nlohmann::json doc = nlohmann::json::object();
    writeDocumentHeader(*this, doc);
    doc["ambit"] = ambit;
    nlohmann::json models = nlohmann::json::object();
    for (size_t k = 0; k < subModels.size(); ++k) {
        const SubModel& s = subModels[k];
        nlohmann::json sub = nlohmann::json::object();
        // Without a trained booster the LGBM key is left out, and deserialize() then takes the
        // document as untrained.
        if (k < boosterSlots.size() && !boosterSlots[k].modelText.empty()) sub["LGBM"] = boosterSlots[k].modelText;
        jsonTexts(sub, "Features", s.features);
        jsonTexts(sub, "Features_prev", s.featuresPrev);
        jsonTexts(sub, "Features_next", s.featuresNext);
        sub["Neutral_CN"] = s.neutralCN;
        models[s.name] = sub;
    }
    doc["Models"] = models;
    text = doc.dump();
    return true;
}

// Returns false when the document belongs to another model type and throws when it is damaged. A
// true return alone does not make the model usable: an incomplete document or an unaccepted
// version also returns true, but before valid is set.
bool CNVModel::deserialize(const std::string& text) {
    assert(!is_clone);
    try {
        nlohmann::json doc = parseJson(text.c_str());
        // An empty document is treated as an empty object; naming neither a type nor models, it is
        // then refused below.
        if (doc.is_null()) doc = nlohmann::json::object();
        // Another top level fails here with the library's type error.
        const nlohmann::json* models = doc.contains("Models") ? &doc.at("Models") : nullptr;
        if (!doc.is_object()) models = &doc.at("Models");
        if (doc.contains("ModelType")) {
            const nlohmann::json& type = doc["ModelType"];
            if (!type.is_string() || type.get<std::string>() != "CNVModel") return false;
        } else if (!models || !models->is_object() || !models->contains("diploid")) {
            // Types are tried in name order: a stencil of another type that
            // names none is not ours.
            return false;
        }
        modelType = "CNVModel";
        readDocumentHeader(doc, *this);
        if (doc.contains("ambit")) ambit = doc["ambit"].get<int>();
        // Clearing before the resize leaves no booster from an earlier load in a slot.
        boosterSlots.clear();
        boosterSlots.resize(subModels.size());
        if (models) requireJsonObject(*models);
        for (size_t k = 0; k < subModels.size(); ++k) {
            SubModel& s = subModels[k];
            if (!models || !models->contains(s.name)) continue;
            const nlohmann::json& sub = (*models)[s.name];
            requireJsonObject(sub);
            // A section without Features is passed over; if the list is still empty, the
            // completeness check below reports it.
            if (!sub.contains("Features")) continue;
            s.features = featureTexts(sub["Features"]);
            featureCounts.push_back(int(s.features.size()));
            if (sub.contains("Features_prev")) s.featuresPrev = featureTexts(sub["Features_prev"]);
            // A count is pushed even when the list is empty, so that featureRow() finds the
            // previous and next counts at fixed places.
            featureCounts.push_back(int(s.featuresPrev.size()));
            if (sub.contains("Features_next")) s.featuresNext = featureTexts(sub["Features_next"]);
            featureCounts.push_back(int(s.featuresNext.size()));
            s.neutralCN = sub.contains("Neutral_CN") ? sub["Neutral_CN"].get<int>() : 2;
            if (sub.contains("LGBM")) {
                gbdt::BoosterShape shape;
                // The booster has to match the width of a featureRow() row: 5 own, 3 previous and
                // 3 next features make 11. The label and weight columns of the training rows are
                // not features.
                shape.features = int64_t(s.features.size() + s.featuresPrev.size() + s.featuresNext.size());
                // A booster that does not load is a damaged model, not an
                // untrained one.
                const std::string why = boosterSlots[k].load(kBoosterLoader, shape, sub["LGBM"].get<std::string>());
                if (!why.empty()) throw RuntimeError("its " + s.name + " booster does not load: " + why);
            }
        }
    } catch (const nlohmann::json::exception& e) {
        throw RuntimeError(jsonErrorText(e));
    }

    for (const SubModel& s : subModels) {
        if (s.features.empty()) {
            std::fputs("The model is incomplete\n", stderr);
            return true;
        }
    }
    // One sub-model without booster text is enough to make the whole model untrained.
    bool trained = true;
    for (const BoosterSlot& slot : boosterSlots) trained = trained && !slot.modelText.empty();
    untrained = !trained;
    if (!acceptDocumentVersion(modelVersion, untrained, kModelVersion)) return true;
    valid = true;

    featureExpressions.clear();
    ownedFeatures.clear();
    for (const ModelInputSet::Input& in : inputs->inputs) {
        for (const SubModel& s : subModels) {
            for (const std::vector<std::string>* list : {&s.features, &s.featuresPrev, &s.featuresNext}) {
                // The null entry keeps three entries per sub-model, so the index sums in
                // accumulate() and apply() hold; featureRow() skips it.
                if (list->empty()) {
                    featureExpressions.push_back(nullptr);
                    continue;
                }
                try {
                    ownedFeatures.emplace_back(new VariantExpression(in.header, *list));
                } catch (const RuntimeError& e) {
                    throw RuntimeError(std::string(e.what()) + ". Error loading model.");
                }
                // ownedFeatures keeps the expression alive while this list holds a plain pointer,
                // which stays valid as ownedFeatures grows because the expressions themselves do
                // not move.
                featureExpressions.push_back(ownedFeatures.back().get());
            }
        }
    }
    return true;
}
