/*
 * Trains, stores, loads and applies one booster for each of the two sub-models, SNP at index 0 and
 * INDEL at index 1; subModels, rows, hyperParams and boosterSlots share that index. A master is
 * either configured, calibrated and serialized, or deserialized from a finished document. Scoring
 * runs on clones, which share the master's compiled features but load boosters of their own. In
 * apply a shard is walked twice: the first pass batches feature rows so that each booster predicts
 * once per input, and the second writes the records with their scores.
 */
#include "algo/vmodel/TNModelGB.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "algo/vmodel/ModelDocument.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "base/JsonParse.h"
#include "readdata/vcf/VariantContext.h"

namespace {

TemplateVariantModelBuilder<TNModelGB> tnModelGBBuilder("TNModelGB");

// TNModelTrain writes binary classifiers of the sub-model's features.
const gbdt::BoosterLoader kBoosterLoader("TNModelApply", 1);

}  // namespace

TNModelGB::TNModelGB(ModelInputSet* in) : TNModel(in) {}

TNModelGB::TNModelGB(ModelInputSet* in, const TNModelGB& master) : TNModel(in, master) {
    std::vector<std::string> names;
    for (const SubModel& sub : master.subModels) names.push_back(sub.name);
    // The boosters are loaded again rather than shared, so each clone predicts through its own.
    // The names are listed in slot order because slot k belongs to sub-model k.
    loadBoosters(master.boosterSlots, names, boosterSlots);
}

std::unique_ptr<VariantModel> TNModelGB::clone(ModelInputSet* in) {
    return std::unique_ptr<VariantModel>(new TNModelGB(in, *this));
}

void TNModelGB::apply(Locus begin, Locus end) {
    assert(is_clone);
    const size_t nSub = subModels.size();
    std::vector<const VCFCache::Event*> records;
    VariantContext record;
    VcfAlts alts;
    batches.resize(nSub);
    for (size_t i = 0; i < inputs->inputs.size(); ++i) {
        const VCFHeader* header = inputs->inputs[i].header;
        records.clear();
        if (!inputs->fetch(i, records, false)) continue;
        for (Batch& b : batches) {
            // Ordinals count the records of one input, so rows left from the previous input would
            // send scores to the wrong records. Clearing keeps the capacity for the next shard.
            b.values.clear();
            b.ordinals.clear();
            b.featureCount = 0;
        }
        // First pass: the features of every record starting in the region,
        // batched per sub-model.
        size_t n = 0;
        for (const VCFCache::Event* ev : records) {
            // A record belongs to the shard it starts in, so one that only reaches into the region
            // is skipped and not written twice. The break below relies on the records being in
            // position order.
            if (ev->pos < begin) continue;
            if (ev->pos >= end) break;
            alts.read(*ev);
            // A record with no allele is no call: it is written back unscored.
            if (!alts.alleles()) continue;
            record.clear();
            fillVariantContext(ev, &record, header);
            // Class 1 (SNP) becomes index 0 and class 2 (INDEL) index 1, the order of subModels.
            const size_t cls = variantClass(record) == 1 ? 0 : 1;
            // The table is laid out by input, then sub-model: with two sub-models, the INDEL
            // expression of input 1 is entry 1 x 2 + 1 = 3. The size test covers a model whose
            // features were not compiled.
            const VariantExpression* expr = features.size() > i * nSub + cls ? features[i * nSub + cls] : nullptr;
            if (expr) {
                // Per-allele values are read at the alleles' listed places.
                expr->evaluate(record, row, alts.alleleNumbers().data(), alts.alleles());
                Batch& b = batches[cls];
                b.featureCount = row.size();
                b.ordinals.push_back(n);
                b.values.insert(b.values.end(), row.begin(), row.end());
            }
            // Every record with an allele is counted, whether or not it got a row, because the
            // second pass steps through probabilities in the same way.
            ++n;
        }
        // A record whose class has no expression keeps p = 0 and is therefore written with ML_PROB
        // 1 and MLrejected.
        probabilities.assign(n, 0.0);
        for (size_t k = 0; k < nSub; ++k) {
            const Batch& b = batches[k];
            if (b.ordinals.empty()) continue;
            const int32_t nrow = int32_t(b.ordinals.size());
            predicted.assign(b.ordinals.size(), 0.0);
            // A failed prediction is an error, not a shard of rejected calls.
            static const BoosterSlot kNone;
            predictRows(k < boosterSlots.size() ? boosterSlots[k] : kNone, k == 0 ? "SNP" : "INDEL", b.values.data(),
                        size_t(nrow), b.featureCount, predicted.data(), predicted.size());
            // Row j goes back to the record it came from: with ordinals {0, 3}, predicted[1]
            // becomes probabilities[3].
            for (size_t j = 0; j < b.ordinals.size(); ++j) probabilities[b.ordinals[j]] = predicted[j];
        }
        // Second pass: annotate and write the same records.
        n = 0;
        // The skips here must match those of the first pass exactly, or the scores shift to
        // neighbouring records.
        for (const VCFCache::Event* ev : records) {
            if (ev->pos < begin) continue;
            if (ev->pos >= end) break;
            record.clear();
            fillVariantContext(ev, &record, header);
            alts.read(*ev);
            if (!alts.alleles()) {
                // Written as it stands and without advancing n, since the first pass gave it no
                // ordinal.
                if (!inputs->write(i, record)) inputs->failWrite(i);
                continue;
            }
            const double p = probabilities[n++];
            // A record scored before takes the new score in place of the old.
            record.info.erase("ML_PROB");
            // Only this model's own filter is removed; those set by other tools stay.
            record.filters.erase("MLrejected");
            record.addInfo("ML_PROB", 1 - p);
            // A p of exactly 0.5 is rejected. An accepted record gets PASS only when no other
            // filter remains, so a good score does not override an earlier rejection.
            if (p > 0.5) {
                if (record.filters.empty()) record.filters.insert("PASS");
            } else {
                record.filters.insert("MLrejected");
            }
            if (!inputs->write(i, record)) inputs->failWrite(i);
        }
    }
}

bool TNModelGB::configure(const std::string& text) {
    assert(!is_clone);
    nlohmann::json doc;
    try {
        doc = parseJson(text);
        std::vector<std::string> sections;
        for (const SubModel& m : subModels) sections.push_back(m.name);
        // The known section names are the sub-models' own, so a misspelt one is an error and not
        // silently ignored.
        refuseUnknownHyperSections(doc, sections);
        hyperParams.resize(subModels.size());
        for (size_t k = 0; k < subModels.size(); ++k) {
            const std::string& name = subModels[k].name;
            if (!doc.is_object() || !doc.contains(name)) continue;
            // Handed to read only for the INDEL section; the SNP section is read with an empty set
            // of defaults.
            static const std::unordered_map<std::string, std::string> indelDefaults = {
                {"max_depth", "7"}, {"min_child_weight", "1"}, {"reg_alpha", "1.3"}, {"reg_lambda", "3"}};
            static const std::unordered_map<std::string, std::string> none;
            hyperParams[k].read(doc[name], name == "INDEL" ? indelDefaults : none);
        }
    } catch (const nlohmann::json::exception& e) {
        // The library's own words, as the program's error.
        throw RuntimeError(jsonErrorText(e));
    }
    // Reached only once the hyperparameters have been read, so a bad document throws before the
    // loaded boosters are dropped.
    resetBoosters(boosterSlots);
    untrained = true;
    return TNModel::configure(text);
}

void TNModelGB::calibrate(thread_coop* pool) {
    assert(!is_clone && is_train);
    // No row at all: say which of the labels' two sources is missing.
    const bool noRows = std::all_of(rows.begin(), rows.end(), [](const TrainingRows& r) { return r.empty(); });
    // This fires only when both sub-models lack rows; a single empty one is left to the trainer.
    if (noRows && !inputs->inputs.empty()) {
        const bool truthGiven = std::any_of(inputs->inputs.begin(), inputs->inputs.end(),
                                            [](const ModelInputSet::Input& in) { return in.secondCache != nullptr; });
        throw RuntimeError(truthGiven ? "No usable training data: the training VCFs (-v) hold no call"
                                      : "No usable training data: no call carries INFO LABEL and no truth VCF "
                                        "(-t truth.vcf.gz) is given");
    }
    boosterSlots.resize(subModels.size());
    for (size_t k = 0; k < subModels.size(); ++k)
        trainer.train(subModels[k].name, hyperParams[k], rows[k], pool, verbose, trainLog, boosterSlots[k]);
}

bool TNModelGB::serialize(std::string& text) const {
    assert(!is_clone && is_train);
    nlohmann::json doc = nlohmann::json::object();
    writeDocumentHeader(*this, doc);
    nlohmann::json models = nlohmann::json::object();
    for (size_t k = 0; k < subModels.size(); ++k) {
        nlohmann::json sub = nlohmann::json::object();
        // A sub-model without a booster is written with its features alone, and deserialize takes
        // such a document as untrained.
        if (k < boosterSlots.size() && !boosterSlots[k].modelText.empty()) sub["LGBM"] = boosterSlots[k].modelText;
        sub["Features"] = jsonTextList(subModels[k].features);
        models[subModels[k].name] = sub;
    }
    doc["Models"] = models;
    text = doc.dump();
    return true;
}

bool TNModelGB::deserialize(const std::string& text) {
    assert(!is_clone);
    try {
        nlohmann::json doc = parseJson(text.c_str());
        if (doc.is_null()) doc = nlohmann::json::object();
        const bool isObject = doc.is_object();
        if (isObject && doc.contains("ModelType")) {
            const nlohmann::json& type = doc["ModelType"];
            // Another type is turned down before any member changes, so the caller's false means
            // that this model is as it was.
            if (!type.is_string() || type.get<std::string>() != "TNModelGB") return false;
        }
        modelType = "TNModelGB";
        if (isObject) readDocumentHeader(doc, *this);
        boosterSlots.clear();
        // Fresh slots keep a booster of an earlier document from surviving when the new one has
        // none.
        boosterSlots.resize(subModels.size());
        // Another top level fails here with the library's type error.
        const nlohmann::json* models = nullptr;
        if (!isObject || doc.contains("Models")) models = &doc.at("Models");
        if (models) requireJsonObject(*models);
        for (size_t k = 0; k < subModels.size(); ++k) {
            if (!models || !models->contains(subModels[k].name)) continue;
            const nlohmann::json& sub = (*models)[subModels[k].name];
            requireJsonObject(sub);
            // The features must be read before the booster, since their count is the shape the
            // booster is loaded against.
            if (sub.contains("Features")) subModels[k].features = featureTexts(sub["Features"]);
            if (sub.contains("LGBM")) {
                gbdt::BoosterShape shape;
                shape.features = int64_t(subModels[k].features.size());
                // A booster that does not load is a damaged model, not an
                // untrained one.
                const std::string why = boosterSlots[k].load(kBoosterLoader, shape, sub["LGBM"].get<std::string>());
                if (!why.empty()) throw RuntimeError("its " + subModels[k].name + " booster does not load: " + why);
            }
        }
    } catch (const nlohmann::json::exception& e) {
        // The library's own words, as the program's error.
        throw RuntimeError(jsonErrorText(e));
    }

    // The document is of this type but cannot be used: the result is true, yet valid is not set
    // and nothing is compiled.
    if (subModels[0].features.empty() || subModels[1].features.empty()) {
        std::fputs("The model is incomplete\n", stderr);
        return true;
    }
    bool trained = true;
    // One missing booster is enough: a document with only the SNP booster does not count as
    // trained.
    for (const BoosterSlot& slot : boosterSlots) trained = trained && !slot.modelText.empty();
    if (trained) untrained = false;
    if (!acceptDocumentVersion(modelVersion, untrained, kModelVersion)) return true;
    valid = true;
    // Compiling comes last because it needs the feature texts read above.
    return TNModel::deserialize(text);
}
