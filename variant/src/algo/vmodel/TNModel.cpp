#include "algo/vmodel/TNModel.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "algo/algo/OptionValueText.h"
#include "algo/vmodel/ExpressionCode.h"
#include "base/Exception.h"
#include "readdata/vcf/VariantContext.h"

namespace {

typedef VCFCache::Event E;

// A fetched record and whether it came from the truth calls.
struct Fetched {
    const VCFCache::Event* event;
    bool truth;
};

// -1 without a LABEL entry; 0 for LABEL=0; 1 for any other value or a bare
// LABEL.
int infoLabel(const VCFCache::Event& event) {
    for (EventFieldIterator it(&event, -1); it.valid(); it.next()) {
        if (it.keyLength != 5 || std::memcmp(it.key, "LABEL", 5) != 0) continue;
        return it.value && it.valueLength == 1 && it.value[0] == '0' ? 0 : 1;
    }
    return -1;
}

// A call and its truth list the same alleles after the same REF: the
// any-other allele and "*", wherever listed, are none (a truth gVCF reads
// as its VCF).
bool sameAlleles(const VCFCache::Event& a, const VcfAlts& alleles, const VCFCache::Event& b, VcfAlts& truth) {
    if (std::strcmp(a.column(E::REF), b.column(E::REF)) != 0) return false;
    truth.read(b);
    if (truth.alleles() != alleles.alleles()) return false;
    for (size_t i = 0; i < alleles.alleles(); ++i)
        if (alleles.text(alleles.alleleNumbers()[i] - 1) != truth.text(truth.alleleNumbers()[i] - 1)) return false;
    return true;
}

}  // namespace

TNModel::TNModel(ModelInputSet* in) : VariantModel(in) {
    subModels.push_back({"SNP", {}});
    subModels.push_back({"INDEL", {}});
}

TNModel::TNModel(ModelInputSet* in, const TNModel& master)
    : VariantModel(in),
      features(master.features),
      subModels(master.subModels.size()),
      rows(master.rows.size()),
      is_clone(true),
      is_train(master.is_train),
      verbose(master.verbose) {}

void TNModel::init() { assert(is_clone && is_train); }

bool TNModel::configure(const std::string&) {
    assert(!is_clone);
    is_train = true;
    rows.resize(subModels.size());
    return true;
}

std::string TNModel::stencilProblem() const {
    for (const SubModel& sub : subModels) {
        const std::string problem = featureProblem(sub.name, sub.features);
        if (!problem.empty()) return problem;
    }
    return std::string();
}

bool TNModel::deserialize(const std::string&) {
    assert(!is_clone);
    features.clear();
    ownedFeatures.clear();
    for (const ModelInputSet::Input& in : inputs->inputs) {
        for (const SubModel& sub : subModels) {
            if (sub.features.empty()) {
                features.push_back(nullptr);
                continue;
            }
            try {
                ownedFeatures.emplace_back(new VariantExpression(in.header, sub.features));
            } catch (const RuntimeError& e) {
                throw RuntimeError(std::string(e.what()) + ". Please use Quorvane Pardune tumor/normal vcf as input.");
            }
            features.push_back(ownedFeatures.back().get());
        }
    }
    return true;
}

namespace {

// The value after "--<key>" (as the next word or after '=') in a command
// line; empty when absent.
std::string commandLineValue(const std::string& line, const std::string& key) {
    const std::string flag = "--" + key;
    std::vector<std::string> words;
    std::string w;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w += c;
        }
    }
    if (!w.empty()) words.push_back(w);
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == flag && i + 1 < words.size()) return words[i + 1];
        if (words[i].compare(0, flag.size() + 1, flag + "=") == 0) return words[i].substr(flag.size() + 1);
    }
    return std::string();
}

// The tumor and normal names the calling algo wrote into the header: its
// tumor_sample/normal_sample lines, else its command line.
void callerSamples(const VCFHeader& h, std::string& tumor, std::string& normal) {
    size_t pos = 0;
    if (const char* t = h.getMeta("tumor_sample", pos)) {
        tumor = t;
        pos = 0;
        if (const char* n = h.getMeta("normal_sample", pos)) normal = n;
        return;
    }
    for (const auto& section : h.defs) {
        if (section.first.compare(0, 20, "QuorvaneCommandLine.") != 0) continue;
        for (const VCFHeader::Definition& d : section.second)
            for (const std::string& f : d.fields) {
                if (f.compare(0, 12, "CommandLine=") != 0) continue;
                std::string line = f.substr(12);
                if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
                const std::string t = commandLineValue(line, "tumor_sample");
                if (t.empty()) continue;
                tumor = t;
                normal = commandLineValue(line, "normal_sample");
                return;
            }
    }
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : ", ") + x;
    return s;
}

}  // namespace

void requireTumorNormalColumns(const std::string& algo, const VCFHeader& h,
                               const std::vector<std::pair<std::string, std::string>>& options) {
    // The model's features name the tumor column first, the normal second:
    // columns in another order, or more of them, would be read as the
    // wrong samples.
    std::string tumor, normal;
    bool named = false;
    for (const auto& o : options) {
        if (o.first == "tumor_sample") tumor = o.second;
        else if (o.first == "normal_sample") normal = o.second;
    }
    if (!tumor.empty()) {
        named = true;
        checkTumorIsNotNormal(algo, tumor, normal);
    } else if (!normal.empty()) {
        throw InvalidArgument(algo + ": --normal_sample " + normal + " is given without --tumor_sample");
    } else {
        callerSamples(h, tumor, normal);
    }
    if (!tumor.empty()) {
        std::vector<std::string> want{tumor};
        if (!normal.empty()) want.push_back(normal);
        if (h.samples != want) {
            std::string which = (named ? "the tumor " : "the caller's tumor ") + tumor;
            if (!normal.empty()) which += " and normal " + normal;
            if (named) which += normal.empty() ? " of --tumor_sample" : " of --tumor_sample and --normal_sample";
            if (!normal.empty()) which += ", in that order";
            throw InvalidArgument(algo + ": the sample columns of " + h.source + " (" + joined(h.samples) +
                                  ") are not " + which + ": keep just those, e.g. with bcftools view -s " +
                                  tumor + (normal.empty() ? std::string() : "," + normal));
        }
    } else if (h.samples.size() > 1) {
        // Two columns by their order would be a guess.
        throw InvalidArgument(algo + ": " + h.source + " has " + std::to_string(h.samples.size()) +
                              " sample columns (" + joined(h.samples) +
                              ") and its header names no tumor and normal (no tumor_sample line, no caller "
                              "command line with --tumor_sample): name them with --tumor_sample and "
                              "--normal_sample (the columns must be those two, tumor first), or use the "
                              "caller's VCF, whose header names them");
    }
}

int TNModel::variantClass(const VCFCache::Event& event, const VcfAlts& alts) {
    const char* ref = event.column(E::REF);
    return ref[0] && !ref[1] && alts.alleles() == 1 && alts.text(alts.firstAllele()).size() == 1 ? 1 : 2;
}

int TNModel::variantClass(const VariantContext& record) {
    for (const Allele& a : record.alts) {
        const VcfAlts::Kind k = VcfAlts::kindOf(std::string_view(a.bases, size_t(std::max(a.length, 0))));
        if (!VcfAlts::isAlleleKind(k)) continue;
        return record.ref.length == 1 && a.length == 1 ? 1 : 2;
    }
    return 2;
}

void TNModel::accumulate(Locus begin, Locus end) {
    assert(is_clone && is_train);
    const size_t nSub = subModels.size();
    std::vector<Fetched> sorted;
    std::vector<const VCFCache::Event*> calls, truths;
    std::vector<double> values;
    VcfAlts alts, truthAlts;
    for (size_t i = 0; i < inputs->inputs.size(); ++i) {
        calls.clear();
        truths.clear();
        if (!inputs->fetch(i, calls, false)) continue;
        const bool hasTruth = inputs->fetch(i, truths, true);
        sorted.clear();
        for (const VCFCache::Event* e : calls) sorted.push_back({e, false});
        for (const VCFCache::Event* e : truths) sorted.push_back({e, true});
        // By start, then end; a truth record before a call with the same
        // span; file order otherwise.
        std::stable_sort(sorted.begin(), sorted.end(), [](const Fetched& a, const Fetched& b) {
            if (a.event->pos != b.event->pos) return a.event->pos < b.event->pos;
            if (a.event->end != b.event->end) return a.event->end < b.event->end;
            return a.truth && !b.truth;
        });
        double weight = inputs->inputs[i].weight;
        if (inputs->negateWeights) weight = -weight;

        const VCFCache::Event* lastTruth = nullptr;
        for (const Fetched& f : sorted) {
            if (f.truth) {
                lastTruth = f.event;
                continue;
            }
            const VCFCache::Event& call = *f.event;
            // Only records starting in the region make rows: one that spans a
            // shard boundary, or lies in the margin, belongs to one shard, so
            // the rows do not depend on the shard size.
            if (call.pos < begin || call.pos >= end) continue;
            alts.read(call);
            // A record with no allele (ALT ".", or the any-other allele
            // alone) is no call.
            if (!alts.alleles()) continue;
            int label;
            if (hasTruth) {
                label = lastTruth && call.pos < lastTruth->end && lastTruth->pos < call.end &&
                        sameAlleles(call, alts, *lastTruth, truthAlts);
            } else {
                label = infoLabel(call);
                if (label < 0) continue;
            }
            const size_t cls = size_t(variantClass(call, alts) - 1);
            const VariantExpression* expr = features.size() > i * nSub + cls ? features[i * nSub + cls] : nullptr;
            if (!expr || cls >= rows.size()) continue;  // a class without features makes no row
            // Per-allele values are read at the alleles' listed places.
            expr->evaluate(call, values, alts.alleleNumbers().data(), alts.alleles());
            values.push_back(double(call.pos) * 256 + label);
            values.push_back(weight);
            rows[cls].push_back(values);
        }
    }
}

std::unique_ptr<VariantModel::Result> TNModel::done() {
    assert(is_clone && is_train);
    return takeTrainingRows(rows);
}

void TNModel::merge(VariantModel::Result* result) {
    assert(!is_clone && is_train);
    appendTrainingRows(result, rows);
}
