// Training of the gradient-boosted variant models, shared by every model that
// keeps one booster per sub-model: the hyper-parameter sets, the split of a
// sub-model's rows into training, validation and held-out test sets, the
// boosting loop with its own early stopping, and the training log.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "algo/gbdt/GbdtBooster.h"
#include "algo/vmodel/TrainingRows.h"

class thread_coop;

struct BoosterSlot;

// A clone's boosters, one per master slot that has a model text; throws
// RuntimeError naming the sub-model (names, by slot) when one does not load,
// so that a clone never scores without its booster.
void loadBoosters(const std::vector<BoosterSlot>& master, const std::vector<std::string>& names,
                  std::vector<BoosterSlot>& out);
// Early stopping's view of a metric: score = sign x value, higher is better.
const std::map<std::string, double>& metricSigns();
// Releases every booster and empties its model text.
void resetBoosters(std::vector<BoosterSlot>& slots);
// Predicts nrow row-major rows of ncol doubles on one thread into out, which
// holds capacity values (nrow x classes are written); returns the value
// count. Throws RuntimeError when the named sub-model has no booster or the
// prediction fails (a buffer too short for the booster's values among them).
int64_t predictRows(const BoosterSlot& slot, const std::string& name, const double* rows, size_t nrow, size_t ncol,
                    double* out, size_t capacity);

// One trained classifier: the booster built from its model text.
struct BoosterSlot {
    BoosterHandle handle = nullptr;  // owned; null without a booster
    std::string modelText;           // with its terminating NUL; empty when untrained
    int numIterations = 0;
    // Who loaded it from a model and for which rows (null for a booster
    // trained in this run): its clones load the same way.
    const gbdt::BoosterLoader* loader = nullptr;
    gbdt::BoosterShape shape;

    BoosterSlot() = default;
    BoosterSlot(const BoosterSlot&) = delete;
    BoosterSlot& operator=(const BoosterSlot&) = delete;
    BoosterSlot(BoosterSlot&& o) noexcept;
    BoosterSlot& operator=(BoosterSlot&& o) noexcept;
    ~BoosterSlot() { release(); }
    void release();
    // Holds text and loads it through gbdt::loadBooster; empty, else the
    // reason it does not load (and no handle).
    std::string load(const gbdt::BoosterLoader& by, const gbdt::BoosterShape& rows, std::string text);
};

// The booster and dataset parameters of one sub-model, as name -> value text.
struct HyperParamSet {
    std::unordered_map<std::string, std::string> boosterParams;
    std::unordered_map<std::string, std::string> datasetParams;
    float trainPercent = 0.8f;
    // Row weight factors of the copy-number model: rows of its neutral
    // class, and of the classes above it.
    float neutralWeight = 0.05f;
    float gainWeight = 1.0f;

    // The defaults of a binary classifier (numClass 1), or of a multi-class
    // one with numClass classes.
    explicit HyperParamSet(int numClass = 1);
    // Reads one sub-model's section of a hyper-parameter document:
    // "train_percent" (a number in [0, 1]) and string values of known booster
    // names; `overrides` (applied first, whatever the section's shape) are
    // the sub-model's own defaults that a present section switches on;
    // otherKeys are the names the caller reads itself. Any other name, a
    // value of the wrong type, or a numeric booster value that is not one
    // whole number within its meaning throws InvalidArgument naming the key.
    void read(const nlohmann::json& section,
              const std::unordered_map<std::string, std::string>& overrides = {},
              const std::vector<std::string>& otherKeys = {});
    // Throws InvalidArgument naming the key when num_trees or
    // early_stopping_round is above kMaxBoostingRounds.
    void checkRounds() const;
    // Ten times the default number of trees.
    static constexpr int kMaxBoostingRounds = 100000;
};

// The number at key of a hyper-parameter section, within [lo, hi]; else
// InvalidArgument naming the key.
float hyperNumber(const nlohmann::json& section, const char* key, float lo, float hi);
// Refuses (InvalidArgument) a top-level key of a hyper-parameter document
// that names none of the model's sections: a misspelt section ("snp" for
// "SNP") would train that model with the defaults without a word.
void refuseUnknownHyperSections(const nlohmann::json& doc, const std::vector<std::string>& sections);

// What a numeric booster value at key must be ("an integer >= 1") when text
// is not that, whole and within range; null when it is, or when key names no
// numeric booster value. The booster library would read "12x" as 12.
const char* boosterValueRefusal(const std::string& key, const std::string& text);

// The evaluation state of one training run and the loop that fills a slot.
class GbdtTrainer {
public:
    // Trains the named sub-model's booster into `slot` (handle and model
    // text). The num_threads in `params` becomes the count the booster
    // uses: the pool's worker count ("1" without a pool), or a smaller
    // positive count it names. Lines go to `log` only when
    // `verbose` is not 0. Failures throw RuntimeError.
    void train(const std::string& name, HyperParamSet& params, const TrainingRows& rows, thread_coop* pool,
               int verbose, std::ostream& log, BoosterSlot& slot);

    // Reads the booster's metric names and starts the evaluation state.
    void prepareEvaluation(BoosterHandle handle);
    // Boosts at most numTrees rounds. With stopRounds >= 1, training stops
    // once a validation metric (data set 1) has not improved for stopRounds
    // rounds (a tie is no improvement), and those rounds are rolled back.
    // True when training ended before numTrees rounds (finished or stopped).
    bool boost(BoosterHandle handle, int numTrees, int stopRounds, bool hasTest, int verbose, std::ostream& log);

    int evalCount = 0;
    std::vector<char*> evalNames;  // into nameBuffer, 256 bytes each
    std::vector<double> evalResults;
    std::vector<double> bestScores;
    std::vector<int> bestIterations;
    std::vector<std::string> bestMessages;

private:
    std::string evaluate(BoosterHandle handle, int iteration, int stopRounds, bool hasTest, int verbose,
                         std::ostream& log);
    std::vector<char> nameBuffer;
};
