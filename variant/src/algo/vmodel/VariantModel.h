// A trained model that scores VCF records, and the registry of model types by
// name. A master model is built by its type's builder over the algo's inputs;
// each walker works through a clone bound to its own inputs. Training: the
// master reads a stencil and its settings (deserialize, configure); clones
// accumulate rows per shard and hand them over (done); the master merges the
// results in shard order, calibrates and serializes. Applying: the master
// deserializes a model document; clones score and write each shard (apply).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "algo/vmodel/ModelInputSet.h"
#include "readdata/genome/Locus.h"

class thread_coop;

class VariantModel {
public:
    // What a clone collected in one shard.
    class Result {
    public:
        virtual ~Result() = default;
        virtual size_t size() const { return 1024; }
    };

    // The inputs must outlive the model.
    explicit VariantModel(ModelInputSet* inputs) : inputs(inputs) {}
    virtual ~VariantModel() = default;
    VariantModel(const VariantModel&) = delete;
    VariantModel& operator=(const VariantModel&) = delete;

    // A clone of this master bound to a walker's inputs.
    virtual std::unique_ptr<VariantModel> clone(ModelInputSet* inputs) = 0;
    // Clone, training: collect rows from the records of [begin, end).
    virtual void accumulate(Locus begin, Locus end) = 0;
    // Clone, applying: score the records of [begin, end) and write them.
    virtual void apply(Locus begin, Locus end) = 0;
    // Clone: a walker starts a shard.
    virtual void init() {}
    // Clone, training: what the shard collected (null when nothing).
    virtual std::unique_ptr<Result> done() { return nullptr; }
    // Master: take the training settings and enter training mode.
    virtual bool configure(const std::string& text) = 0;
    // Master, training: fit on everything merged.
    virtual void calibrate(thread_coop* pool) = 0;
    // Master, training: fold one shard's result in, in shard order.
    virtual void merge(Result* result) = 0;
    // Bases of context the model needs around a region.
    virtual int getAmbit() { return 0; }
    // Master, trained: the model document.
    virtual bool serialize(std::string& text) const = 0;
    // Master: reads a model document or training stencil; false when the
    // text is not of this model type.
    virtual bool deserialize(const std::string& text) = 0;
    // The training report.
    virtual std::string report() = 0;
    // Non-zero: training writes its log (report).
    virtual void setVerbose(int) {}
    // Master: why the features of a stencil read without inputs cannot be
    // compiled (a text that is no expression), empty when they can: packing
    // checks it, so the fault is not blamed on a later run's VCF.
    virtual std::string stencilProblem() const { return std::string(); }

    bool isValid() const { return valid; }
    bool isUntrained() const { return untrained; }

    // Header fields of the model document.
    std::string stencilId, modelType, algoParams, algoName;
    uint64_t modelVersion = 0;

protected:
    ModelInputSet* inputs;  // borrowed
    // The document was read completely and the model may be used.
    bool valid = false;
    // Some sub-model has no trained classifier.
    bool untrained = true;
};

class VariantModelBuilder {
public:
    virtual ~VariantModelBuilder() = default;
    // A new master model of the builder's type over the inputs.
    virtual std::unique_ptr<VariantModel> create(ModelInputSet* inputs) = 0;
};

// Model types by name, in name order. A function-local map, so it exists
// before the first static builder registers; a later registration of a name
// replaces the earlier one.
class VariantModelRegistry {
public:
    typedef std::map<std::string, VariantModelBuilder*> Map;
    static Map& builders();
    static void add(const std::string& name, VariantModelBuilder* builder);
    // The builder of a name, or null after printing "Unknown variant model
    // <name>" on standard error.
    static VariantModelBuilder* find(const std::string& name);
};

// One static instance per model type registers it under its name.
template <class Model>
class TemplateVariantModelBuilder : public VariantModelBuilder {
public:
    explicit TemplateVariantModelBuilder(const char* name) { VariantModelRegistry::add(name, this); }
    std::unique_ptr<VariantModel> create(ModelInputSet* inputs) override {
        return std::unique_ptr<VariantModel>(new Model(inputs));
    }
};
