// VarCal's training flow and its outputs: annotation transforms,
// normalisation, the two mixture models, VQSLOD and culprit, the
// recalibration VCF, the tranches and the plot data.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <ctime>

#include "algo/algo/TextOutput.h"
#include "algo/vqsr/VarCal.h"
#include "algo/vqsr/tranche.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "base/Version.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

// Matched without regard to case. The order of this list fixes the order of the jitter draws
// within a datum, so rearranging it changes the results of a run with the same seed.
const char* const kJitterNames[] = {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"};

bool isMq(const std::string& name) { return strcasecmp(name.c_str(), "MQ") == 0; }

}  // namespace

// Walks forward, swapping element i with one at index 0 to i, and makes one draw per element after
// the first. The amount taken from gen therefore depends on the list's length, which shifts
// everything drawn from it later.
void shuffleDatums(std::vector<Datum*>::iterator first, std::vector<Datum*>::iterator last, JavaUtil::Random& gen) {
    const long count = long(last - first);
    for (long i = 1; i < count; ++i) {
        const double u = gen.nextDouble();
        // u is below 1, so the product truncates to 0..i: with i = 3 and u = 0.6, long(2.4) picks
        // index 2.
        const long j = long(u * double(i + 1)) % (i + 1);
        std::swap(first[i], first[j]);
    }
}

// Rewrites the raw values in place, with NaN standing for a missing annotation. It has to come
// before recalibrate(), which turns NaN into missing flags and then normalises, and it must run
// once only: a second call would take the logit of a logit.
void VarCal::transformAnnotations() {
    const size_t n = annotations.size();
    std::vector<size_t> jitter;
    for (const char* j : kJitterNames)
        for (size_t k = 0; k < n; ++k)
            if (strcasecmp(annotations[k].c_str(), j) == 0) jitter.push_back(k);
    long mq = -1;
    for (size_t k = 0; k < n; ++k)
        if (isMq(annotations[k])) mq = long(k);
    const double maxMq = params.max_mq;
    const double f = maxMq + 0.01;
    // The value that the logit below gives for v equal to maxMq. With maxMq = 60 it is log(60.01 /
    // 0.01), about 8.70.
    const double cap = maxMq > 0 ? std::log(f / (f - maxMq)) : 0;
    double largest = 0;
    JavaUtil::Random& gen = *rng_;
    for (VariantDatum& d : datums) {
        for (size_t k : jitter) {
            double& v = d.values[k];
            if (!std::isnan(v) && std::fabs(v) < 0.01) v += 0.01 * gen.nextGaussian();
        }
        if (mq < 0) continue;
        double& v = d.values[size_t(mq)];
        if (std::isnan(v)) continue;
        if (maxMq > 0) {
            largest = std::max(largest, v);
            // Values above the maximum become NaN and later count as missing. The 1e-6 slack
            // tolerates rounding, and v + 0.01 stays clear of the pole, so the logarithm below has
            // a positive denominator.
            if (v >= maxMq + 1e-6) {
                v = NAN;
            } else {
                // The 0.01 at both ends keeps the logit finite at 0 and at maxMq. With maxMq = 60,
                // v = 30 gives 0, v = 0 gives about -8.70 and v = 59.9 gives about 6.30.
                v = std::log((v + 0.01) / (maxMq + 0.01 - v));
                // Spreads the sites sitting at the maximum, which would otherwise share one
                // identical value. The test is on the logit scale, so with maxMq = 60 it catches
                // only raw values within about 0.0001 of 60.
                if (std::fabs(v - cap) <= 0.01) v += 0.05 * gen.nextGaussian();
            }
        } else if (std::fabs(v) < 0.01) {
            // With no positive maximum there is no logit; MQ stays in its own units and only
            // values near zero are jittered.
            v += 0.05 * gen.nextGaussian();
        }
    }
    if (maxMq > 0 && largest >= maxMq + 1e-6)
        fprintf(stderr, "maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", largest, maxMq);
}

// Converts every annotation to units of the training sites' mean and sigma, flags outliers, then
// reorders the annotations. The missing flags must be set beforehand, since NaN values are
// overwritten here. The mean and sigma are kept because writePlotData() needs them to get back to
// raw units.
void VarCal::normalizeData(JavaUtil::Random& gen) {
    static ProfileCounter* counter = getProfileCounter("vqsr::normalizeData");
    ProfileTimer timer(counter);
    const size_t n = annotations.size();
    // NaN survives for an annotation that no training site carries, and the check after
    // normalisation turns it into an error.
    mean.assign(n, NAN);
    sigma.assign(n, NAN);
    for (size_t k = 0; k < n; ++k) {
        double sum = 0;
        size_t count = 0;
        for (const VariantDatum& d : datums)
            if (d.training && !d.missing[k]) {
                sum += d.values[k];
                ++count;
            }
        if (count == 0) continue;
        const double m = sum / double(count);
        double squares = 0;
        for (const VariantDatum& d : datums)
            if (d.training && !d.missing[k]) squares += (d.values[k] - m) * (d.values[k] - m);
        mean[k] = m;
        // Divides by the count, not the count less one: training values 1 and 3 give mean 2 and
        // sigma 1.
        sigma[k] = std::sqrt(squares / double(count));
    }
    for (size_t k = 0; k < n; ++k)
        for (VariantDatum& d : datums) {
            double& v = d.values[k];
            // A missing value becomes small noise around 0, which is the training mean in
            // normalised units, while its missing flag stays set. Draws go annotation by
            // annotation, then datum by datum, so swapping the loops would change seeded results.
            v = d.missing[k] ? 0.1 * gen.nextGaussian() : (v - mean[k]) / sigma[k];
        }
    for (size_t k = 0; k < n; ++k) {
        const char* an = annotations[k].c_str();
        if (params.debug) fprintf(stderr, "an[%d] %s: mean = %f sigma = %f\n", int(k), an, mean[k], sigma[k]);
        if (std::isnan(mean[k]))
            throw RuntimeError(formatError(ERR_FMT("There is no training data for annotation %s for var_type %s. "
                                                   "Please remove %s from annotations\n"),
                                           an, varTypeText.c_str(), an));
        // Dividing by a sigma this small would blow the values up. The normalised values are
        // already stored by now, but the exception leaves before anything reads them.
        if (sigma[k] < 1e-5)
            throw RuntimeError(formatError(ERR_FMT("Training data is constant for annotation %s for var_type %s. "
                                                   "Please remove %s from annotations\n"),
                                           an, varTypeText.c_str(), an));
    }
    for (VariantDatum& d : datums)
        for (size_t k = 0; k < n; ++k)
            if (std::fabs(d.values[k]) > params.std_thresh) {
                // One value too far out on either side marks the whole datum: with a threshold of
                // 10, a single -12 is enough. An outlier joins neither training set, yet an input
                // site so marked is still scored and written.
                d.outlier = true;
                break;
            }

    // Annotations whose untrained values lie farthest from the training mean first.
    std::vector<std::pair<double, size_t>> keys(n);
    for (size_t k = 0; k < n; ++k) {
        double sum = 0;
        size_t count = 0;
        for (const VariantDatum& d : datums)
            if (!d.training && !d.missing[k]) {
                sum += d.values[k];
                ++count;
            }
        const double m = count ? sum / double(count) : NAN;
        keys[k] = {-std::fabs(mean[k] - m), k};
    }
    // NaN keys (no untrained value) go last, in annotation order.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const std::pair<double, size_t>& a, const std::pair<double, size_t>& b) {
                         // NaN compares false with everything, which would break the strict
                         // ordering the sort requires, so it is handled before the ordinary
                         // comparison.
                         const bool an = std::isnan(a.first), bn = std::isnan(b.first);
                         if (an || bn) return !an && bn;
                         // Keys are negated distances, so ascending order puts the largest
                         // distance first.
                         if (a.first != b.first) return a.first < b.first;
                         return a.second < b.second;
                     });
    std::vector<size_t> order(n);
    // order[i] is the old index of the annotation that moves to slot i: {2, 0, 1} puts old
    // annotation 2 first.
    for (size_t i = 0; i < n; ++i) order[i] = keys[i].second;
    auto permute = [&](auto& vec) {
        auto copy = vec;
        for (size_t i = 0; i < n; ++i) vec[i] = copy[order[i]];
    };
    // Mean, sigma, names and every datum's values and missing flags must be permuted alike. Index
    // k ties them together later, both for the culprit's name and for the conversion back to raw
    // units.
    permute(mean);
    permute(sigma);
    permute(annotations);
    std::vector<double> values(n);
    std::vector<bool> missing(n);
    for (VariantDatum& d : datums) {
        for (size_t i = 0; i < n; ++i) {
            values[i] = d.values[order[i]];
            missing[i] = d.missing[order[i]];
        }
        std::copy(values.begin(), values.end(), d.values.begin());
        std::copy(missing.begin(), missing.end(), d.missing.begin());
    }
    if (params.debug) {
        fprintf(stderr, "reorder annotations by order of ");
        for (size_t k = 0; k < n; ++k) fprintf(stderr, "%s(%f) ", annotations[k].c_str(), sigma[k]);
        fprintf(stderr, "\n");
    }
}

// Normalisation, both models and the plot shuffles all use the one generator, so adding, dropping
// or moving a draw changes everything after it for a given seed. The sequence also carries data:
// the first model's scores choose the second model's training set.
void VarCal::recalibrate() {
    static ProfileCounter* counter = getProfileCounter("vqsr::recalibrate");
    ProfileTimer timer(counter);
    const size_t n = annotations.size();
    if (!stagedPlot_.empty()) {
        // Creates the plot file and closes it at once, so an unwritable path fails before the long
        // training rather than after it.
        FILE* f = fopenRunFile(stagedPlot_.c_str());
        if (!f)
            throw InvalidArgument(formatError(ERR_FMT("%s: cannot open file %s, %s\n"), name.c_str(), plotPath.c_str(),
                                              strerror(errno)));
        closeTextOutput(f, name, plotPath);
    }
    // Without a datum of the input there is nothing to score: a header-only
    // recalibration VCF would pass for a model.
    if (std::none_of(datums.begin(), datums.end(), [](const VariantDatum& d) { return !d.aggre; }))
        throw RuntimeError(formatError(ERR_FMT("%s failed: could not find training data: no record of %s passes the "
                                               "FILTER test with var_type %s\n"),
                                       name.c_str(), vcfPath.c_str(), varTypeText.c_str()));
    for (VariantDatum& d : datums) {
        d.missing.assign(n, false);
        // Must precede normalizeData(), which replaces the NaN values with noise and so erases the
        // only sign that they were missing.
        for (size_t k = 0; k < n; ++k) d.missing[k] = std::isnan(d.values[k]);
    }
    normalizeData(*rng_);

    // These lists point into datums, which must not grow, shrink or be reordered until the
    // function returns.
    std::vector<Datum*> all, positive, negative;
    all.reserve(datums.size());
    for (VariantDatum& d : datums) {
        all.push_back(&d);
        if (d.training && !d.outlier) positive.push_back(&d);
    }
    fprintf(stderr, "positive training data size %lu%s\n", (unsigned long)positive.size(),
            long(positive.size()) < long(params.min_training_variants) ? " (Warning: too few training variant sites!)"
                                                                       : "");
    // A model fitted to nothing scores nonsense (infinite VQSLODs).
    if (positive.empty())
        throw RuntimeError(formatError(
            ERR_FMT("%s failed: no positive training data (every training site is an outlier)\n"), name.c_str()));
    GaussianMixtureModel good(params.max_gaussians, int(n), params, *rng_);
    good.pool = context->pool;
    {
        static ProfileCounter* c = getProfileCounter("vqsr::trainGoodModel");
        ProfileTimer t(c);
        good.train(positive);
        good.evaluateData(all, false);
    }
    // Rebuilt with the input's datums only. Aggregate sites help to train the models, but get no
    // record in the recalibration VCF and no part in the tranches.
    all.clear();
    for (VariantDatum& d : datums) {
        // A training site is not exempt, so one datum can end up in both training sets. With a
        // threshold of -5, a score of -7.2 qualifies while minus infinity does not.
        if (!d.outlier && std::isfinite(d.lod) && d.lod < params.bad_lod_thresh) {
            d.bad = true;
            negative.push_back(&d);
        }
        if (!d.aggre) all.push_back(&d);
    }
    fprintf(stderr, "negative training data size %lu\n", (unsigned long)negative.size());
    if (negative.empty())
        throw RuntimeError(formatError(
            ERR_FMT("%s failed: no negative training data (no variant scores below --bad_lod_thresh)\n"),
            name.c_str()));
    GaussianMixtureModel bad(std::min(params.max_neg_gaussians, params.max_gaussians), int(n), params, *rng_);
    bad.pool = context->pool;
    {
        static ProfileCounter* c = getProfileCounter("vqsr::trainBadModel");
        ProfileTimer t(c);
        bad.train(negative);
        bad.evaluateData(all, true);
    }
    // A score that became NaN leaves no trustworthy output: fail the run.
    if (!good.valid || !bad.valid)
        throw RuntimeError(formatError(ERR_FMT("%s failed: the trained models score a site as no number\n"),
                                       name.c_str()));
    findCulprit(all, good, bad);
    // Comes before createTranches(), which receives the list by mutable reference: the VCF needs
    // genome order, and nothing after the tranches relies on the order of this list.
    writeRecalVcf(all);
    double lo = DBL_MAX, hi = -DBL_MAX;
    for (const Datum* d : all) {
        lo = std::min(lo, d->lod);
        hi = std::max(hi, d->lod);
    }
    if (params.debug)
        fprintf(stderr, "srand %ld training size %ld/%ld vqslod range [%.4f, %.4f]\n", long(seed),
                long(positive.size()), long(negative.size()), lo, hi);
    createTranches(all);

    std::vector<Datum*> others;
    for (VariantDatum& d : datums)
        if (!d.training && !d.bad && !d.outlier) others.push_back(&d);
    // Shuffling and then taking the front of each list gives a random sample without repeats
    // within that list. The shuffles run even when no plot was asked for.
    shuffleDatums(others.begin(), others.end(), *rng_);
    shuffleDatums(positive.begin(), positive.end(), *rng_);
    shuffleDatums(negative.begin(), negative.end(), *rng_);
    // A negative sample size takes nothing.
    const size_t take = plotSampleSize > 0 ? size_t(plotSampleSize) : 0;
    std::vector<Datum*> sample;
    for (const std::vector<Datum*>* list : {&others, &positive, &negative})
        sample.insert(sample.end(), list->begin(), list->begin() + long(std::min(take, list->size())));
    // Sorting by address brings together a datum drawn from both the positive and the negative
    // list. The duplicate has to go, because writePlotData() converts each entry to raw units in
    // place and would convert that datum twice.
    std::sort(sample.begin(), sample.end());
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
    shuffleDatums(sample.begin(), sample.end(), *rng_);
    if (!plotPath.empty()) writePlotData(sample, good, bad);
}

void VarCal::createTranches(std::vector<Datum*>& data) {
    static ProfileCounter* counter = getProfileCounter("vqsr::createTranches");
    ProfileTimer timer(counter);
    const std::vector<double> levels = tranches.empty() ? std::vector<double>{100, 99.9, 99, 90} : tranches;
    writeTranchesFile(buildTranches(data, levels, varType), stagedTranches_);
}

// Expects the datums of a contig to be adjacent, as each change of contig closes the previous one
// in the writer. Output goes to the staged path, while errors name the path the user gave.
void VarCal::writeRecalVcf(const std::vector<Datum*>& data) {
    VCFWriter writer(name);
    writer.param.preset = "vcf";
    writer.open(stagedOutput_);
    VCFHeader header;
    header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
    header.addInfo("NEGATIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the negative training set of bad variants\"");
    header.addInfo("POSITIVE_TRAIN_SITE", "0", "Flag",
                   "\"This variant was used to build the positive training set of good variants\"");
    header.addInfo("VQSLOD", "1", "Float",
                   "\"Log odds ratio of being a true variant versus being false under the trained gaussian mixture "
                   "model\"");
    header.addInfo("culprit", "1", "String",
                   "\"The annotation which was the worst performing in the Gaussian mixture model, likely the reason "
                   "why the variant was filtered out\"");
    const std::string& build = context->reference->getBuild();
    header.addContigs(contigs, build.empty() ? nullptr : build.c_str());
    char ref[1024];
    snprintf(ref, sizeof ref, "file://%s", context->reference->getPath().c_str());
    header.addMeta("reference", ref);
    char stamp[24], date[32];
    const time_t now = time(nullptr);
    struct tm tmv;
    // UTC, to agree with the literal Z in the format below.
    gmtime_r(&now, &tmv);
    strftime(stamp, sizeof stamp, "%FT%TZ", &tmv);
    snprintf(date, sizeof date, "\"%s\"", stamp);
    const std::string version = std::string("\"") + kVersionText + "\"";
    header.addDef(("QuorvaneCommandLine." + name).c_str(), name.c_str(), "Version", version.c_str(), "Date", date,
                  "CommandLine", commandLine.c_str(), nullptr);
    writer.index()->setContigs(contigs);
    writer.writeHeader(header);

    int current = -1;
    std::string line;
    char buf[256];
    for (const Datum* base : data) {
        const auto& d = static_cast<const VariantDatum&>(*base);
        // A datum whose contig is not in the table has no name to write and is left out.
        if (d.contig < 0 || size_t(d.contig) >= contigs.size()) continue;
        if (d.contig != current) {
            if (current >= 0) writer.finishContig();
            writer.startContig(contigs[size_t(d.contig)].name);
            current = d.contig;
        }
        line.assign(contigs[size_t(d.contig)].name);
        // pos counts from 0, while VCF positions count from 1 and END is inclusive: pos 99 with
        // refLen 3 gives POS 100 and END 102.
        snprintf(buf, sizeof buf, "\t%d\t.\tN\t<VQSR>\t.\t.\tEND=%d", d.pos + 1, d.pos + d.refLen);
        line += buf;
        // The two flags are independent, so a training site that scored below the threshold
        // carries both.
        if (d.bad) line += ";NEGATIVE_TRAIN_SITE";
        if (d.training) line += ";POSITIVE_TRAIN_SITE";
        snprintf(buf, sizeof buf, ";VQSLOD=%.4f;culprit=", d.lod);
        line += buf;
        // The culprit index refers to the reordered annotations, so the name must come from the
        // same reordered list.
        line += d.culprit >= 0 ? annotations[size_t(d.culprit)] : std::string("NULL");
        line += '\n';
        IOHandle* out = writer.output();
        if (out->write(line.data(), line.size()) != ssize_t(line.size()))
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s: %s\n"), name.c_str(),
                                           outputPath.c_str(), out->strerror()));
        // The same span as zero-based start and exclusive end: 99 and 102 for the record at POS
        // 100 with END 102.
        writer.cache().add(uint32_t(d.pos), uint32_t(d.pos + d.refLen));
    }
    writer.finishContig();
    writer.close();
}

// Writes two blocks for each pair of annotations, the sampled sites and then a grid of model
// scores, so 4 annotations give 6 pairs and 12 blocks. It alters the sample's values, which is why
// it runs after the other outputs.
void VarCal::writePlotData(std::vector<Datum*>& sample, GaussianMixtureModel& positive,
                           GaussianMixtureModel& negative) {
    const size_t n = annotations.size();
    // An empty sample has no plane to draw: the file stays empty.
    if (sample.empty()) return;
    // A copy, so the rename stays within the plot. Raw units for MQ are still on the logit scale
    // when a maximum is set, as toRaw() undoes only the normalisation.
    std::vector<std::string> names = annotations;
    if (params.max_mq > 0)
        for (std::string& s : names)
            if (isMq(s)) s = "logit_MQ";
    // Taken before the sample is converted, because the grid built from these bounds has to be in
    // the normalised units the models were trained on.
    std::vector<double> lo(n, DBL_MAX), hi(n, -DBL_MAX);
    for (const Datum* d : sample)
        for (size_t k = 0; k < n; ++k) {
            lo[k] = std::min(lo[k], d->values[k]);
            hi[k] = std::max(hi[k], d->values[k]);
        }
    auto toRaw = [&](Datum& d) {
        // With sigma 3 and mean 10, a normalised 2 becomes 16.
        for (size_t k = 0; k < n; ++k) d.values[k] = d.values[k] * sigma[k] + mean[k];
    };
    for (Datum* d : sample) toRaw(*d);
    const int S = plotSimuSteps;
    // Both ends of each axis are included, so 60 steps make 61 by 61, or 3721 points. The grid is
    // reused for every pair.
    std::vector<VariantDatum> grid(size_t(S + 1) * size_t(S + 1));
    std::vector<Datum*> points;
    points.reserve(grid.size());
    for (VariantDatum& g : grid) {
        g.resize(int(n));
        points.push_back(&g);
    }
    FILE* f = fopenRunFile(stagedPlot_.c_str());
    if (!f) throw InvalidArgument("cannot open file " + plotPath + ", " + strerror(errno));
    const char* type = varTypeText.c_str();
    for (size_t a = 0; a < n; ++a)
        for (size_t b = a + 1; b < n; ++b) {
            const double stepA = (hi[a] - lo[a]) / S, stepB = (hi[b] - lo[b]) / S;
            for (int x = 0; x <= S; ++x)
                for (int y = 0; y <= S; ++y) {
                    VariantDatum& g = grid[size_t(x) * size_t(S + 1) + size_t(y)];
                    g.prior = 0;
                    // Clears what the previous pair left behind, including values already
                    // converted to raw units. Only the two plotted annotations are then marked
                    // present.
                    std::fill(g.values.begin(), g.values.end(), 0.0);
                    std::fill(g.missing.begin(), g.missing.end(), true);
                    g.missing[a] = g.missing[b] = false;
                    g.values[a] = x * stepA + lo[a];
                    g.values[b] = y * stepB + lo[b];
                }
            // Same order and flags as the scoring in recalibrate(). The grid is converted to raw
            // units only after both calls, since the models expect normalised values.
            positive.evaluateData(points, false);
            negative.evaluateData(points, true);
            for (VariantDatum& g : grid) toRaw(g);
            fprintf(f, "#%s_vqsr_data_%d_%d\n%s,%s,outcome,training,known\n", type, int(a), int(b), names[a].c_str(),
                    names[b].c_str());
            for (const Datum* base : sample) {
                const auto& d = static_cast<const VariantDatum&>(*base);
                // Sites in neither training set are not printed; their only effect is to widen the
                // axis bounds taken above.
                if (!d.training && !d.bad) continue;
                fprintf(f, "%.4f,%.4f,%d,%d,%d\n", d.values[a], d.values[b], d.lod < params.bad_lod_thresh ? -1 : 1,
                        d.bad ? -1 : 1, d.known ? 1 : -1);
            }
            fprintf(f, "#%s_vqsr_simu_%d_%d\n%s,%s,lod\n", type, int(a), int(b), names[a].c_str(), names[b].c_str());
            // Scores are clamped to the range -4 to 4, so 7.3 is written as 4.0000 and extreme
            // corners do not swamp the scale.
            for (const VariantDatum& g : grid)
                fprintf(f, "%.4f,%.4f,%.4f\n", g.values[a], g.values[b], std::max(-4.0, std::min(4.0, g.lod)));
        }
    closeTextOutput(f, name, plotPath);
}
