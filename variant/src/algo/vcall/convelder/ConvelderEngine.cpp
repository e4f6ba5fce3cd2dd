// Genotyping one site of the cohort, and the shard engine that finds the
// sites of its shard and the record of every input at each.
#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "algo/annotator/RawData.h"
#include "algo/vcall/convelder/Convelder.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/vcf/VcfNumber.h"

namespace {

// The cast makes bytes from 128 up compare as large values; where char is signed they would be
// negative and pass for symbolic.
bool symbolic(const Allele& a) { return a.length == 1 && static_cast<unsigned char>(a.bases[0]) < 32; }

// A record allele that deletes bases of its REF.
bool isDeletion(const InputRecord& r, const InputAllele& a) {
    // An allele given length 0 has been removed, and one as long as the REF or longer deletes
    // nothing. The tests below are still needed because "*" is also shorter than a REF of two or
    // more bases, yet it marks a deletion made by another record.
    if (a.length == 0 || a.length >= r.ref.length) return false;
    const Allele x(a.bases, a.length);
    return !symbolic(x) && !isStar(a.bases, a.length) && !isNonRef(a.bases, a.length);
}

// Said once per key and run: the joint value of key at contig:pos1 (from)
// passed the VCF Integer range and was written at its end.
void warnIntegerCapped(const std::string& key, const char* contig, int64_t pos1, double from) {
    // Both statics are shared by the engines of the process, which may run on different threads,
    // so the lock covers the lookup as well as the printing.
    static std::mutex lock;
    static std::set<std::string> said;
    std::lock_guard<std::mutex> hold(lock);
    // insert reports false for a key already in the set, which makes the first site to exceed the
    // range the one named in the message.
    if (!said.insert(key).second) return;
    fprintf(stderr,
            "Warning: Convelder: the joint INFO %s at %s:%lld, %.0f, passes the VCF Integer range; it and every "
            "such %s are written as %lld or %lld, the range's ends\n",
            key.c_str(), contig, (long long)pos1, from, key.c_str(), (long long)kVcfIntegerMax,
            (long long)kVcfIntegerMin);
}

}  // namespace

Convelder::Engine::Engine(const AlgoContext& ctx, Convelder& algo)
    : VariantCallAlgo::Engine(ctx, algo), param(&algo.param), inputSamples(&algo.inputSamples),
      ploidies(&algo.ploidies), alleleMaps(algo.inputs.size()), sampleLikelihoods(algo.sampleNames.size()),
      convelder(&algo), mergedSamples(algo.sampleNames.size()), inputRecords(algo.inputs.size()) {
    unifier.bndHapMinMatch = algo.param.bnd_hap_min_match;
}

Convelder::Engine::~Engine() = default;

// -10 log10(1 - 10^(-q/10)); q = 0 would be infinite, so the probability is
// kept above the smallest normal double and the value stays finite (3076.5).
double Convelder::Engine::referenceQual(double q) {
    // Worked through: q = 10 gives p = 0.9 and a result of about 0.46, while q = 0 gives p = 0,
    // which is raised to DBL_MIN. A negative q makes p negative and is caught by the same bound.
    const double p = 1 - std::pow(10.0, -q / 10);
    // For a large q, p rounds to 1 and the product is -0.0; adding 0.0 turns it into plain 0, so
    // no minus sign can reach the output.
    return -10 * std::log10(std::max(p, DBL_MIN)) + 0.0;
}

void fetchReferenceWindow(FAHandle& reference, const std::string& algoName, const char* contig, Locus begin,
                          Locus& end, unsigned& refStart, unsigned& refEnd, std::vector<char>& bases) {
    static ProfileCounter* counter = getProfileCounter("fetch_ref");
    ProfileTimer timer(counter);
    // Begins below 10 are cut to 0, as the subtraction would wrap around in unsigned arithmetic. A
    // window [1000, 2000) loads [990, 2110).
    refStart = begin < 10 ? 0 : begin - 10;
    refEnd = end + 110;
    bases.resize(refEnd - refStart);
    const int got = reference.fetch(contig, refStart, refEnd, bases.data());
    if (got < 0)
        throw RuntimeError(algoName + ": failed to read the reference at " + contig + ":" +
                           std::to_string(refStart + 1));
    // A short read means the contig ended. With 2050 bases in the contig, the window [1000, 2100)
    // asks for [990, 2210), gets 1060 bases, and both refEnd and end become 2050. If nothing was
    // read, refEnd equals refStart and end can fall below begin, so callers have to test for an
    // empty window.
    if (size_t(got) < bases.size()) {
        bases.resize(size_t(got));
        refEnd = refStart + unsigned(got);
        if (end > refEnd) end = refEnd;
    }
}

void Convelder::Engine::fetchReference(const char* contig, Locus& begin, Locus& end) {
    fetchReferenceWindow(*context.reference, convelder->getName(), contig, begin, end, refWindowStart,
                         refWindowEnd, refWindow);
}

const std::string& Convelder::Engine::inputPath(size_t input) const {
    // The function returns a reference, so the fallback must outlive the call; a local string
    // would dangle.
    static const std::string none;
    return input < convelder->inputs.size() ? convelder->inputs[input] : none;
}

// Finds or creates the accumulator of an INFO key. The result stays owned by rawInfo and may be
// null. A null is stored as well, so the builder is looked up once per key and engine. keyScratch_
// still holds the key on return, and accumulateInfo relies on that when it checks freeKeys_.
Annotator::RawData* Convelder::Engine::accumulator(const char* key, size_t length) {
    keyScratch_.assign(key, length);
    auto it = rawInfo.find(keyScratch_);
    if (it == rawInfo.end()) {
        AnnotatorBuilder* builder = findAnnotatorBuilder(InfoAnnotatorRegistry(), keyScratch_, convelder);
        // A builder that serves the key but gives no accumulator (MQ, QD):
        // the key is computed afresh, not combined.
        if (!builder) freeKeys_.insert(keyScratch_);
        std::unique_ptr<Annotator::RawData> made =
            builder ? builder->createRawData(keyScratch_.c_str()) : MedianRawData::create(keyScratch_.c_str());
        it = rawInfo.emplace(keyScratch_, std::move(made)).first;
    }
    return it->second.get();
}

void Convelder::Engine::accumulateInfo(const InputRecord& r, uint32_t pos, size_t input, int depthSum) {
    const VCFCache::Event& e = *r.event;
    // False when the record starts earlier and merely spans pos, as a reference block or a longer
    // deletion does.
    const bool here = e.pos == pos;
    const std::vector<int>& map = alleleMaps[input];
    bool pair = false, hasDepth = false, hasRawMQ = false;
    long rawMQ = 0;
    // Mapping quality assumed when the record gives none, which includes a record that starts
    // before pos, since its MQ is not read.
    double mq = 60;
    int depth = 0;
    const char* info = e.infoColumn();
    const size_t infoLength = strlen(info);
    if (!(infoLength == 1 && info[0] == '.')) {
        for (const auto& piece : splitField(info, infoLength, ';')) {
            const char* key = info + piece.first;
            const char* eq = static_cast<const char*>(memchr(key, '=', piece.second));
            const size_t keyLength = eq ? size_t(eq - key) : piece.second;
            auto is = [&](const char* k) { return keyLength == strlen(k) && !memcmp(key, k, keyLength); };
            // A record starting here offers its INFO keys except END, DB and BNDHAP, which
            // describe that one record and cannot be combined. A record that merely spans pos
            // offers its DP alone, because its other values belong to the site where it starts.
            if (here ? (is("END") || is("DB") || is("BNDHAP")) : !is("DP")) continue;
            if (!eq) continue;
            const char* value = eq + 1;
            const size_t valueLength = piece.second - keyLength - 1;
            // Read whole, a count (DP) as a whole number from 0; false for
            // "." (the value missing).
            auto number = [&](double& v) {
                const std::string k(key, keyLength);
                const VcfNumber read = readVcfFieldDouble(k, value, valueLength, &v);
                if (read == VcfNumber::Missing) return false;
                // A malformed number is reported with its contig, 1-based position and input path
                // instead of being taken as missing.
                if (read != VcfNumber::Ok)
                    refuseGvcfValue(vcfNumberMessage(read, "INFO", k, std::string(value, valueLength), std::string(),
                                                     e.chrom(), int64_t(e.pos) + 1, inputPath(input)));
                return true;
            };
            double v = 0;
            if (is("RAW_MQandDP")) {
                pair = true;
            } else if (is("RAW_MQ")) {
                if (number(v)) {
                    rawMQ = std::lround(v);
                    hasRawMQ = true;
                }
            } else if (is("DP")) {
                if (number(v)) {
                    depth = int(v);
                    hasDepth = true;
                }
            } else if (is("MQ")) {
                if (number(v)) mq = v;
            }
            // The accumulators read the user's values whole: one they refuse
            // ("nan", "0x10", " 5", an empty or malformed value) is named.
            if (valueLength == 1 && value[0] == '.') continue;
            Annotator::RawData* acc = accumulator(key, keyLength);
            // A refused value is an error if an annotator serves the key. For keys in freeKeys_
            // the refusal is ignored, as they may hold text. The lookup uses keyScratch_, so no
            // other accumulator call may come between.
            if (acc && !acc->accumulate(map, value, valueLength) && !freeKeys_.count(keyScratch_))
                refuseGvcfValue(vcfNumberMessage(VcfNumber::NotANumber, "INFO", std::string(key, keyLength),
                                                 std::string(value, valueLength), std::string(), e.chrom(),
                                                 int64_t(e.pos) + 1, inputPath(input)));
        }
    }
    char buf[64];
    // With DP absent or ".", the depth summed from the sample columns stands in for it, so the
    // joint DP still counts this input.
    if (!hasDepth) {
        const int n = snprintf(buf, sizeof buf, "%d", depthSum);
        if (Annotator::RawData* acc = accumulator("DP", 2)) acc->accumulate(map, buf, size_t(n));
    }
    // Builds the raw pair for inputs that lack it, from INFO DP and not from depthSum. RAW_MQ is
    // used if given; otherwise the sum of squares is rebuilt from MQ. DP=10 without MQ gives 60 *
    // 60 * 10, written "36000,10". Skipping this when the pair is present keeps the same reads
    // from counting twice.
    if (depth > 0 && !pair) {
        const long raw = hasRawMQ ? rawMQ : std::lround(mq * mq * depth);
        const int n = snprintf(buf, sizeof buf, "%ld,%d", raw, depth);
        if (Annotator::RawData* acc = accumulator("RAW_MQandDP", 11)) acc->accumulate(map, buf, size_t(n));
    }
}

int Convelder::Engine::calcSiteQual(uint32_t pos, const Allele& ref, std::vector<Allele>& alts, double* qual,
                                    bool substitution) {
    // The result steers callSite: above 0 it is the number of alternate alleles kept, 0 means no
    // record, and below 0 a record without a variant.
    int c = calcQual(ref, alts, sampleLikelihoods, qual, emitMode, genotypeModel == GENOTYPE_MULTINOMIAL,
                     substitution, callConf, emitConf);
    if (c <= 0) return c;
    // Spans ending at or before pos cannot cover this site or a later one. This relies on sites
    // being called in ascending order.
    deletionSpans.erase(std::remove_if(deletionSpans.begin(), deletionSpans.end(),
                                       [&](const DeletionSpan& s) { return s.end <= pos; }),
                        deletionSpans.end());
    bool inside = false;
    // The start is excluded because a deletion's first base is its anchor and is still present.
    // The test runs before this site's own deletions are added below, so they cannot keep a "*"
    // here.
    for (const DeletionSpan& s : deletionSpans) inside = inside || (s.start < pos && pos < s.end);
    for (Allele& a : alts) {
        if (a.length == 0) continue;
        if (isStar(a.bases, a.length)) {
            if (!inside) {
                // Length 0 marks an allele as removed while its slot stays, so indexes shared with
                // alleleMaps and the breakend haplotypes remain valid.
                a.length = 0;
                --c;
            }
        } else if (a.length < ref.length && !symbolic(a)) {
            // Counts trailing bases shared with the REF, leaving at least one base of the allele,
            // since they are not deleted. At pos 100, REF ACGTT with allele ATT shares TT, so s =
            // 2 and the span is [100, 103): positions 101 and 102 count as deleted.
            int32_t s = 0;
            while (s < a.length - 1 && a.bases[a.length - 1 - s] == ref.bases[ref.length - 1 - s]) ++s;
            deletionSpans.push_back({pos, pos + uint32_t(ref.length - s)});
        }
    }
    // Reached when the called alleles were all "*" outside a deletion. Variant mode then writes
    // nothing, and the other modes continue as for a site without a variant.
    if (c == 0) return emitMode == EMIT_VARIANT ? 0 : -1;
    return c;
}

void Convelder::Engine::callSite(const char* contig, uint32_t pos, std::vector<InputRecord>& records,
                                 unsigned refStart, unsigned refEnd, const std::vector<char>& refBases,
                                 const std::vector<const VCFCache::Event*>& dbsnpEvents, bool probe) {
    const bool model = param->model_likelihoods;
    if (probe && model) return;  // this mode calls no deletions
    // 1. Alleles.
    const SiteAlleles site =
        unifier.unify(pos, records, refStart, refBases.data(), refBases.size(), emitMode != EMIT_VARIANT);
    if (site.dropped) return;
    const int maxAlts = param->max_alt_alleles;
    // Scoring needs another pass over the records, so it runs only above the limit; a limit of 0
    // or less turns pruning off. The extra score slot is for the REF at index 0.
    if (maxAlts > 0 && size_t(maxAlts) < unifier.mergedAlts.size()) {
        alleleScores.assign(unifier.mergedAlts.size() + 1, 0);
        for (size_t i = 0; i < records.size(); ++i)
            if (records[i].event)
                unifier.addAlleleScores(records[i], contig, (*inputSamples)[i], *sampleNames, alleleScores,
                                        inputPath(i));
        unifier.prune(records, alleleScores, maxAlts);
    }
    // 2. Reset the samples.
    for (size_t s = 0; s < mergedSamples.size(); ++s) {
        // Inputs without a record here are skipped by the merge below, so their samples would keep
        // the previous site's values without this reset.
        sampleLikelihoods[s].ploidy = (*ploidies)[s];
        sampleLikelihoods[s].likelihoods.clear();
        mergedSamples[s].reset();
    }
    // 3. Merge.
    const int n = int(unifier.mergedAlts.size());
    // Used as QUAL by the model likelihood mode; the calling mode takes its QUAL from
    // calcSiteQual.
    double contributions = 0;
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].event)
            contributions += mergeSampleFormats(records[i], contig, (*inputSamples)[i], n, alleleMaps[i],
                                                sampleLikelihoods, mergedSamples, *sampleNames, inputPath(i));
    // Decisions below zero the lengths in alts_ and leave unifier.mergedAlts alone. Entries are
    // not erased, so alts_[k] keeps matching unifier.bndHaps[k] and count k + 1.
    alts_.clear();
    for (const AlleleUnifier::Merged& m : unifier.mergedAlts) alts_.emplace_back(m.bases, m.length);
    Allele ref = site.ref;
    double qual = NAN;
    bool variant = false;
    // The reference rule: no NON_REF, the confidence of no variant as QUAL;
    // written only in emit mode all.
    auto referenceRule = [&](double q) {
        for (Allele& a : alts_)
            if (isNonRef(a.bases, a.length)) a.length = 0;
        qual = referenceQual(q);
        return emitMode == EMIT_ALL;
    };
    // 4. Decide with model likelihoods: the calls decide the alleles.
    if (model) {
        // Slot 0 counts the REF and slot k the alternate allele k, hence the k - 1 when alts_ is
        // indexed below.
        alleleScores.assign(size_t(n) + 1, 0);
        for (const MergedSample& m : mergedSamples)
            for (size_t k = 0; k < m.alleleCounts.size() && k <= size_t(n); ++k) alleleScores[k] += m.alleleCounts[k];
        int c = 0;
        for (int k = 1; k <= n; ++k) {
            // An alternate allele that no sample's call carries is dropped.
            if (alleleScores[size_t(k)] == 0) alts_[size_t(k - 1)].length = 0;
            else ++c;
        }
        if (c > 0) {
            if (site.referenceOnly) {
                if (!referenceRule(contributions)) return;
            } else {
                qual = contributions;
                variant = true;
            }
        } else {
            // No alternate allele was called, so the site is written in emit mode all and nowhere
            // else, with variant left false.
            if (emitMode != EMIT_ALL) return;
            qual = contributions;
        }
    } else {
        // 5. Decide by calling.
        const int c = calcSiteQual(pos, ref, alts_, &qual, site.substitution);
        // calcSiteQual has by now stored the called deletions, which is what a probe is for.
        // Returning here leaves the record and the INFO accumulators untouched.
        if (probe) return;
        if (site.referenceOnly) {
            if (c == 0) return;
            if (c > 0) {
                if (!referenceRule(qual)) return;
            } else {
                // 7. Samples without information lose their likelihoods.
                bool informed = false;
                for (GenotypeLikelihoods& g : sampleLikelihoods) {
                    if (g.likelihoods.empty()) continue;
                    double sum = 0;
                    for (double v : g.likelihoods) sum += v;
                    // Likelihoods that are nearly all 0 do not tell the genotypes apart. Values 0,
                    // -0.01, -0.02 sum to -0.03 and are cleared; 0, -3, -30 sum to -33 and stay.
                    if (sum > -0.09) g.likelihoods.clear();
                    else informed = true;
                }
                // No sample had evidence, so there is no meaningful QUAL to report.
                if (!informed) {
                    if (emitMode != EMIT_ALL) return;
                    qual = NAN;
                }
            }
        } else {
            if (c == 0) return;
            // A negative count continues as a non-variant site, which calcSiteQual reports for its
            // own "*" removals in the modes other than variant.
            variant = c > 0;
        }
    }
    // 8. Trailing bases every plain allele shares with the REF.
    int32_t trim = ref.length - 1;
    bool plain = false;
    auto hasHap = [&](size_t k) { return k < unifier.bndHaps.size() && !unifier.bndHaps[k].empty(); };
    for (size_t k = 0; k < alts_.size(); ++k) {
        const Allele& a = alts_[k];
        if (a.length == 0 || isStar(a.bases, a.length)) continue;
        plain = true;
        // These alleles count as plain, so they justify writing the site, but their text is not
        // compared with the REF and does not limit the trim.
        if (symbolic(a) || hasHap(k)) continue;
        trim = std::min(trim, a.length - 1);
        int32_t s = 0;
        while (s < trim && a.bases[a.length - 1 - s] == ref.bases[ref.length - 1 - s]) ++s;
        trim = s;
    }
    // Only "*" is left: the deletion belongs to an earlier site and there is no variant of this
    // one. This is also the last return before the record and accumulators are filled.
    if (variant && !plain) return;
    // 9. Sample fields and raw INFO of every input.
    written_.clear();
    // Copied before the trim of step 13, so the sample fields are written against the untrimmed
    // alleles, with removed ones at length 0.
    for (const Allele& a : alts_) written_.push_back({a.bases, a.length});
    for (size_t i = 0; i < records.size(); ++i) {
        if (!records[i].event) continue;
        const int depth = writeSampleFormats(record, *sampleNames, (*inputSamples)[i], written_, alleleMaps[i],
                                             sampleLikelihoods, mergedSamples);
        accumulateInfo(records[i], pos, i, depth);
    }
    // 10. Combined INFO.
    for (auto& entry : rawInfo) {
        if (!entry.second) continue;
        if (entry.second->format(keyScratch_, valueScratch_)) {
            record.addInfof(keyScratch_, "%s", valueScratch_.c_str());
            if (entry.second->capped) warnIntegerCapped(keyScratch_, contig, int64_t(pos) + 1, entry.second->cappedFrom);
        }
        // Reset even when format yields nothing, or this site's values would leak into the next
        // one.
        entry.second->reset();
    }
    // 11. A variant nobody has depth for is not written.
    if (variant && emitMode != EMIT_ALL && !model) {
        // A missing DP leaves the sum at 0 and drops the site as well. The record must then be
        // cleared because sample fields and INFO are already in it.
        long depth = 0;
        auto dp = record.info.find("DP");
        // DP here is the combined value this engine wrote itself.
        if (dp != record.info.end())
            for (const std::string& v : dp->second) depth += atol(v.c_str());
        if (depth == 0) {
            record.clear();
            return;
        }
    }
    // 12. Breakend haplotypes of the remaining alleles.
    bool haps = false;
    // As soon as one remaining allele has a haplotype, a value is added for each remaining allele,
    // empty where there is none, so the values line up with the written alleles.
    for (size_t k = 0; k < alts_.size(); ++k) haps = haps || (alts_[k].length != 0 && hasHap(k));
    if (haps)
        for (size_t k = 0; k < alts_.size(); ++k)
            if (alts_[k].length != 0) record.addInfof("BNDHAP", "%s", hasHap(k) ? unifier.bndHaps[k].c_str() : "");
    // 13. Trim.
    ref.length -= trim;
    for (size_t k = 0; k < alts_.size(); ++k) {
        Allele& a = alts_[k];
        if (a.length != 0 && !isStar(a.bases, a.length) && !symbolic(a) && !hasHap(k)) a.length -= trim;
    }
    // 14. Annotate (the genotype fixer last) and write.
    record.priv = &mergedSamples;
    annotateAndWrite(contig, int(pos), &ref, &alts_, &sampleLikelihoods, nullptr, nullptr, qual, nullptr, refStart,
                     refEnd, &refBases, &dbsnpEvents);
    record.priv = nullptr;
}

Convelder::ShardEngine::ShardEngine(const AlgoContext& ctx, Convelder& algo)
    : Engine(ctx, algo), lists_(algo.caches.size()), removed_(algo.caches.size()), cursors_(algo.caches.size()) {
    // Each engine works on its own copies, as prefetching moves a cache's window and engines are
    // at different places in the genome.
    for (const auto& c : algo.caches) caches.emplace_back(new VCFCache(*c));
}

void Convelder::ShardEngine::init() {
    VariantCallAlgo::Engine::init();
    for (auto& c : caches) c->setContig(context.shard.contig);
    deletionSpans.clear();
    continued_ = false;
}

// Picks for each input the record starting at the position, or else the first one still covering
// it. With a block [100, 200) and a SNP [150, 151), position 120 gets the block, 150 the SNP and
// 151 the block again. Both lists_ and sites must be in ascending order, because cursors and
// removed flags only move forward.
template <class Visit>
void Convelder::ShardEngine::walkSites(Locus begin, Locus end, const std::vector<Locus>* sites, Visit visit) {
    const size_t inputs = caches.size();
    for (size_t i = 0; i < inputs; ++i) {
        removed_[i].assign(lists_[i].size(), 0);
        cursors_[i] = 0;
        inputRecords[i].set(nullptr);
    }
    // Variant mode visits only positions where some record starts.
    if (!sites && emitMode == EMIT_VARIANT) {
        sites_.clear();
        for (const auto& list : lists_)
            for (const VCFCache::Event* e : list)
                if (e->pos >= begin && e->pos < end) sites_.push_back(e->pos);
        std::sort(sites_.begin(), sites_.end());
        sites_.erase(std::unique(sites_.begin(), sites_.end()), sites_.end());
        sites = &sites_;
    }
    auto site = [&](Locus k) {
        int covering = 0, starting = 0;
        for (size_t i = 0; i < inputs; ++i) {
            const auto& list = lists_[i];
            auto& removed = removed_[i];
            const VCFCache::Event *exact = nullptr, *first = nullptr;
            bool leading = true;
            for (size_t j = cursors_[i]; j < list.size() && list[j]->pos <= k; ++j) {
                // Ends are exclusive, so a record ending at k no longer covers it.
                if (!removed[j] && list[j]->end <= k) removed[j] = 1;
                if (removed[j]) {
                    // The cursor passes only the leading run of expired records. One that expires
                    // behind a live record is flagged instead: in the example above, the block
                    // holds the cursor while the SNP is skipped by its flag.
                    if (leading) cursors_[i] = j + 1;
                    continue;
                }
                leading = false;
                if (!first) first = list[j];
                // If an input has several records starting at k, the first in its list is used.
                if (list[j]->pos == k) {
                    exact = list[j];
                    break;
                }
            }
            const VCFCache::Event* chosen = exact ? exact : first;
            covering += chosen != nullptr;
            starting += exact != nullptr;
            inputRecords[i].set(chosen);
        }
        // Positions no input covers are skipped in all modes. In variant mode a position that
        // records merely span is skipped too.
        if (covering > 0 && (starting > 0 || emitMode != EMIT_VARIANT)) visit(k);
    };
    if (sites) {
        for (Locus k : *sites)
            if (k >= begin && k < end) site(k);
    } else {
        for (Locus k = begin; k < end; ++k) site(k);
    }
    // The records point into cache storage, which is reused when a cache moves on, so they must
    // not outlive the walk.
    for (InputRecord& r : inputRecords) r.set(nullptr);
}

void Convelder::Engine::deletionStartsBefore(const std::vector<std::vector<const VCFCache::Event*>>& lists,
                                             Locus at, std::vector<Locus>& starts) {
    starts.clear();
    InputRecord probe;
    for (const auto& list : lists) {
        for (const VCFCache::Event* e : list) {
            // Both bounds are strict. For at = 1000, a record over [995, 1005) reaches past it,
            // while one ending at 1000 does not.
            if (e->pos >= at || e->end <= at) continue;
            probe.set(e);
            for (const InputAllele& a : probe.alts)
                if (isDeletion(probe, a)) {
                    starts.push_back(e->pos);
                    break;
                }
        }
        probe.set(nullptr);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
}

// Works in two passes: the records overlapping at give the starts of deletions reaching it, then
// those sites are called as probes to see which deletions the cohort really calls. It overwrites
// lists_, the reference window and the cache positions, so exec must run it before loading its own
// window.
void Convelder::ShardEngine::learnDeletions(const char* contig, Locus at) {
    deletionSpans.clear();
    if (at == 0 || param->model_likelihoods) return;
    std::vector<Locus> starts;
    for (size_t i = 0; i < caches.size(); ++i) {
        caches[i]->prefetch(at, at + 1);
        lists_[i].clear();
        caches[i]->fetchRecords(at, at + 1, lists_[i]);  // records: a gVCF's reference blocks are its sample's calls
    }
    deletionStartsBefore(lists_, at, starts);
    if (starts.empty()) return;
    // Copies, because fetchReference may lower the end it is given.
    Locus from = starts.front(), to = at;
    fetchReference(contig, from, to);
    for (size_t i = 0; i < caches.size(); ++i) {
        // The first fetch saw only records that overlap at. Calling a start site jointly also
        // needs the other inputs' records there, including those that end before at, so the range
        // is read again.
        caches[i]->prefetch(starts.front(), at);
        lists_[i].clear();
        // records: a gVCF's reference blocks are its sample's calls
        caches[i]->fetchRecords(starts.front(), at, lists_[i]);
    }
    const std::vector<const VCFCache::Event*> noEvents;
    walkSites(starts.front(), at, &starts, [&](Locus k) {
        callSite(contig, k, inputRecords, refWindowStart, refWindowEnd, refWindow, noEvents, true);
    });
}

void Convelder::ShardEngine::exec(Locus begin, Locus end) {
    const char* contig = context.shard.contig;
    // Adjoining windows keep the spans already learned. After a gap, or at the first window, they
    // are rebuilt.
    if (!continued_ || begin != lastEnd_) learnDeletions(contig, begin);
    continued_ = true;
    // Stored before fetchReference, which may lower end at the contig end; the next window's begin
    // has to be compared with the end as requested.
    lastEnd_ = end;
    fetchReference(contig, begin, end);
    // Happens when the window lies at or past the contig end.
    if (refWindow.empty() || begin >= end) return;
    if (dbsnp) {
        static ProfileCounter* counter = getProfileCounter("fetch_db");
        ProfileTimer timer(counter);
        dbsnpEvents.clear();
        dbsnp->prefetch(begin, end);
        dbsnp->fetchSites(begin, end, dbsnpEvents);
    }
    {
        static ProfileCounter* counter = getProfileCounter("fetch_vc");
        ProfileTimer timer(counter);
        for (size_t i = 0; i < caches.size(); ++i) {
            caches[i]->prefetch(begin, end);
            lists_[i].clear();
            // records: a gVCF's reference blocks are its sample's calls
            caches[i]->fetchRecords(begin, end, lists_[i]);
            // Every input has sample columns: a cut record would lose its genotypes silently.
            for (const VCFCache::Event* e : lists_[i]) {
                // These checks cover the window's records of every input before its first site is
                // called, so a bad record stops the run before this window writes anything.
                if (!e->hasSamples())
                    throw RuntimeError(formatError(ERR_FMT("Convelder: record at %s:%u of %s is cut short: it "
                                                           "lacks the FORMAT and sample columns\n"),
                                                   contig, unsigned(e->pos + 1), caches[i]->getPath().c_str()));
                const std::string qualFault =
                    vcfQualFault(e->column(VCFCache::Event::QUAL), contig, int64_t(e->pos) + 1);
                if (!qualFault.empty())
                    throw RuntimeError("Convelder: " + qualFault + " of " + caches[i]->getPath());
            }
        }
    }
    static ProfileCounter* counter = getProfileCounter("call");
    ProfileTimer timer(counter);
    walkSites(begin, end, nullptr, [&](Locus k) {
        callSite(contig, k, inputRecords, refWindowStart, refWindowEnd, refWindow, dbsnpEvents);
    });
}

Algo::Result* Convelder::ShardEngine::done() {
    // Sites after the shard end belong to the next shard, which learns the
    // deletions reaching into it by itself.
    deletionSpans.clear();
    // Makes the next exec relearn its deletions, even if it begins where this shard ended.
    continued_ = false;
    return VariantCallAlgo::Engine::done();
}
