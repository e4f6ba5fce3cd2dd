// One shard's training rows: every record of the training VCFs within 1000
// bases of the shard gets its label (FORMAT LABEL, or the comparison VCF's
// truth GT and decision) and its features; the labelled records starting in
// the shard become rows of the shard's twelve tables.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "algo/vmodel/DNAModelTrain/DNAModelTrain.h"
#include "algo/vmodel/VariantGetter.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/vcf/VariantContext.h"
#include "readdata/vcf/VcfAlts.h"
#include "readdata/vcf/VcfGenotype.h"

namespace {

// Turns one shard of each training VCF into labelled feature rows in temporary tables. init opens
// the tables, exec fills them and done closes them and hands their paths to the merger, so the
// three must run in that order. For each file exec lets labelMode or truthMode fill the shared
// records list, adds the features that need the whole list, and has writeRows encode what belongs
// to the shard. The margin set here lets records near a shard edge see neighbours beyond it;
// writeRows leaves those neighbours out.
constexpr Locus kContext = 1000;

// A training record's alleles are compared to a truth record's by text.
std::string alleleText(const Allele& a) { return std::string(a.bases, size_t(a.length)); }

// Orders the merged list: position, end, truth first, ALT text.
struct MergeOrder {
    // The int is 0 for a truth record and 1 for a call, so at equal position and end the truth
    // record sorts first and is already pending when truthMode reaches the call.
    bool operator()(const std::pair<int, const VCFCache::Event*>& x,
                    const std::pair<int, const VCFCache::Event*>& y) const {
        if (x.second->pos != y.second->pos) return x.second->pos < y.second->pos;
        if (x.second->end != y.second->end) return x.second->end < y.second->end;
        if (x.first != y.first) return x.first < y.first;
        // alt-text: a sort key, the column as written
        return std::strcmp(x.second->altColumn(), y.second->altColumn()) < 0;
    }
};

// A sample's FORMAT value as written ("." when missing).
std::string formatText(const VariantContext& record, const std::string& sample, const char* key) {
    const std::vector<std::string>* v = formatValues(record, sample, key);
    if (!v || v->empty()) return ".";
    std::string text = (*v)[0];
    for (size_t k = 1; k < v->size(); ++k) text += "," + (*v)[k];
    return text;
}

}  // namespace

DNAModelTrain::Engine::Engine(const AlgoContext& ctx, DNAModelTrain& algo) : Algo::Engine(ctx, algo), owner(algo) {
    // Each engine builds its own reader objects, since init sets a contig on them and fetching
    // moves them. The caches are dereferenced here, so none may be null by the time engines are
    // created. Order is kept: index i also selects the owner's headers, paths, weights and
    // dbDefined.
    for (const auto& c : algo.truthCaches) truthReaders.emplace_back(new VCFCache(*c));
    for (const auto& c : algo.vcfCaches) vcfReaders.emplace_back(new VCFCache(*c));
}

DNAModelTrain::Engine::~Engine() {
    // done nulls each stream it takes over, so this closes just the streams left open when a run
    // ends early.
    for (FILE*& f : shardStreams)
        if (f) std::fclose(f);
}

void DNAModelTrain::Engine::init() {
    Algo::Engine::init();
    for (auto& r : truthReaders) r->setContig(context.shard.contig);
    for (auto& r : vcfReaders) r->setContig(context.shard.contig);
    // All twelve tables are created even if no row will reach some of them, so that done can
    // report a path for each.
    for (int t = 0; t < kTables; ++t) {
        const std::string suffix = tableSuffix(t);
        shardFiles[t] = tempfile(owner.outputPath + suffix, int(suffix.size()));
        shardStreams[t] = fopenRunFile(shardFiles[t].c_str());
        if (!shardStreams[t])
            throw RuntimeError(owner.name + ": Failed to open tmp file " + shardFiles[t] + ": " + strerror(errno));
    }
}

void DNAModelTrain::Engine::exec(Locus begin, Locus end) {
    // The test comes before the subtraction so that the start stops at 0: begin 400 gives 0, begin
    // 5000 gives 4000.
    const Locus from = begin > kContext ? begin - kContext : 0;
    const Locus to = end + kContext;
    for (size_t i = 0; i < vcfReaders.size(); ++i) {
        // Records of different files must not mix: neighbour features, the db flag and the weight
        // all belong to one file.
        records.clear();
        if (truthReaders.empty())
            labelMode(i, from, to);
        else
            truthMode(i, from, to);
        DNAModelData::markDbPresent(records, owner.dbDefined[i]);
        // Runs while the list still holds unlabelled and out-of-shard records, and before
        // writeRows encodes the records in place.
        owner.modelData.addNeighborFeatures(records);
        writeRows(begin, end, owner.weights[i]);
    }
    records.clear();
}

Algo::Result* DNAModelTrain::Engine::done() {
    // A table cut short (a full disk) fails the run here rather than
    // training on what was written.
    std::unique_ptr<Result> result(new Result);
    for (int t = 0; t < kTables; ++t) {
        FILE* f = shardStreams[t];
        // Nulled before the close, so that the destructor does not close it again if the throw
        // below is taken.
        shardStreams[t] = nullptr;
        result->shardFiles[t] = shardFiles[t];
        if (!f) continue;
        // The error flag has to be read before fclose, after which the stream is gone. fclose is
        // checked as well because it writes out the last buffered rows.
        const bool failed = std::ferror(f) != 0;
        if (std::fclose(f) != 0 || failed)
            throw RuntimeError(owner.name + ": Failed to write to file " + shardFiles[t] + ": " +
                               strerror(errno ? errno : EIO));
    }
    return result.release();
}

int DNAModelTrain::Engine::countAlleles(const char* text, std::vector<int>& counts) {
    thread_local VcfGenotype gt;
    const size_t n = std::strlen(text);
    size_t bad = n;
    // On failure bad is the offset of the offending allele. "0/-1" is a number out of range: the
    // "0" before it is counted and the result is 0. "0/x" has no digits there and gives -1.
    if (!gt.read(text, n, &bad)) {
        // A number out of range (a negative one among them) stops the count
        // after the alleles before it; anything else is no allele.
        size_t q = bad + (text[bad] == '-');
        const size_t digits = q;
        while (q < n && text[q] >= '0' && text[q] <= '9') ++q;
        if (q == digits || (q < n && text[q] != '/' && text[q] != '|')) return -1;
        // Reads again only the part before the bad allele; the extra 1 drops its separator.
        gt.read(text, bad == 0 ? 0 : bad - 1);
    }
    int slots = 0;
    for (int a : gt.alleles) {
        // With two counters, "0/2" leaves counts[0] at 1 and returns 0, which labelFromCounts then
        // rejects for not matching the ploidy.
        if (a >= 0 && size_t(a) >= counts.size()) return 0;
        if (a >= 0) ++counts[size_t(a)];
        // A missing allele takes a slot without being counted, so "./1" returns 2 with one allele
        // counted.
        ++slots;
    }
    return bad < n ? 0 : slots;
}

bool DNAModelTrain::Engine::sameAllele(const std::string& ref1, const std::string& alt1, const std::string& ref2,
                                       const std::string& alt2) {
    // Both changes must have the same length difference, written as sums because the sizes are
    // unsigned. A to AT and AC to ATC pass with 1 + 3 = 2 + 2; the common "AT" agrees, and the
    // remaining "C" equals AC beyond its first base, so they are the same allele.
    if (ref1.size() + alt2.size() != alt1.size() + ref2.size()) return false;
    const size_t shorter = std::min(alt1.size(), alt2.size());
    if (alt1.compare(0, shorter, alt2, 0, shorter) != 0) return false;
    // The longer ALT carries on with the other record's reference beyond the
    // shorter reference.
    if (alt2.size() < alt1.size()) return alt1.compare(alt2.size(), std::string::npos, ref1, ref2.size()) == 0;
    if (alt1.size() < alt2.size()) return alt2.compare(alt1.size(), std::string::npos, ref2, ref1.size()) == 0;
    return true;
}

int DNAModelTrain::Engine::labelFromCounts(int n, const std::vector<int>& counts, int allele1, int allele2,
                                           int ploidy) {
    auto at = [&](int i) { return i >= 0 && size_t(i) < counts.size() ? counts[size_t(i)] : 0; };
    const int a = at(allele1), b = at(allele2);
    // Each slot must be the reference or one of the two selected alleles. "./1" has 2 slots but 1
    // counted allele and gives -1, as does a genotype with a third allele.
    if (n != ploidy || n != a + b + at(0)) return -1;
    // Classes for selected alleles 1 and 2: "0/0" gives 0, "0/1" gives 1, "1/1" gives 2 and "1/2"
    // gives 3. A haploid "2" also gives 2, while a diploid "0/2" gives 0 because only the first
    // allele's count is returned.
    if (a == 1 && b == 1) return 3;
    if (b == 1 && n == 1) return 2;
    return a;
}

void DNAModelTrain::Engine::formatRow(const DNAModelData& data, const DNAModelData::Record& record,
                                      std::vector<double>& scratch, std::string& out) {
    scratch.clear();
    data.appendRow(record, scratch);
    char text[64];
    out.clear();
    // The label goes first, where datasetParameters tells the trainer to look for it.
    out.append(text, size_t(std::snprintf(text, sizeof text, "%d", record.label)));
    for (double v : scratch) out.append(text, size_t(std::snprintf(text, sizeof text, ",%g", v)));
}

int DNAModelTrain::Engine::genotypeCounts(const std::string& text, std::vector<int>& counts,
                                          const VCFCache::Event* event, const std::string& path,
                                          const char* key) const {
    // Only text that is no genotype stops the run. A result of 0, for an allele out of range, goes
    // back to the caller.
    const int n = countAlleles(text.c_str(), counts);
    if (n < 0)
        throw RuntimeError(owner.name + ": invalid FORMAT " + key + " value " + text + " at " + event->chrom() + ":" +
                           std::to_string(event->pos + 1) + " in vcf " + path);
    return n;
}

DNAModelData::Record* DNAModelTrain::Engine::extract(const VariantGetter& getter, const VCFHeader& header) {
    // Filled in place at the end of the list and taken off again if rejected. The returned pointer
    // holds only until records next grows.
    records.emplace_back();
    owner.modelData.extractRecord(getter, &header, records.back());
    if (records.back().isIndel != -1) return &records.back();
    records.pop_back();
    return nullptr;
}

void DNAModelTrain::Engine::labelMode(size_t file, Locus from, Locus to) {
    VCFCache& reader = *vcfReaders[file];
    const VCFHeader& header = owner.vcfHeaders[file];
    const std::string& sample = header.samples[0];
    const DNAModelData& data = owner.modelData;
    reader.prefetch(from, to);
    events.clear();
    reader.fetchSites(from, to, events);
    VariantContext vc;
    std::vector<int> counts;
    for (const VCFCache::Event* ev : events) {
        // A fetched record may begin before the window and reach into it; it is skipped.
        if (ev->pos < from) continue;
        VariantGetter getter(ev, &header, &vc);
        // Slot 0 is the reference and slot k + 1 is ALT k. vc is filled by building the getter, so
        // that has to come first.
        counts.assign(vc.alts.size() + 1, 0);
        const int n = genotypeCounts(formatText(vc, sample, "LABEL"), counts, ev, owner.vcfFiles[file], "LABEL");
        DNAModelData::Record* extracted = extract(getter, header);
        if (!extracted) continue;
        DNAModelData::Record& r = *extracted;
        r.label = labelFromCounts(n, counts, r.allele1, r.allele2, r.ploidy);
        // Copied before the push_back below, which may move the list and leave r dangling.
        DNAModelData::Record copy = r;
        if (data.mirrorRecord(getter, &header, copy)) {
            copy.label = labelFromCounts(n, counts, copy.allele1, copy.allele2, copy.ploidy);
            records.push_back(std::move(copy));
        }
    }
}

void DNAModelTrain::Engine::truthMode(size_t file, Locus from, Locus to) {
    VCFCache& reader = *vcfReaders[file];
    VCFCache& truth = *truthReaders[file];
    const VCFHeader& header = owner.vcfHeaders[file];
    const VCFHeader& truthHeader = owner.truthHeaders[file];
    const DNAModelData& data = owner.modelData;
    reader.prefetch(from, to);
    truth.prefetch(from, to);
    events.clear();
    truthEvents.clear();
    reader.fetchSites(from, to, events);
    truth.fetchSites(from, to, truthEvents);
    std::vector<std::pair<int, const VCFCache::Event*>> merged;
    merged.reserve(events.size() + truthEvents.size());
    for (const VCFCache::Event* ev : truthEvents) merged.emplace_back(0, ev);
    for (const VCFCache::Event* ev : events) merged.emplace_back(1, ev);
    std::sort(merged.begin(), merged.end(), MergeOrder());

    std::vector<const VCFCache::Event*> pending;
    VariantContext vc, tvc;
    std::vector<int> counts, truthCounts;
    for (const auto& item : merged) {
        const VCFCache::Event* ev = item.second;
        if (ev->pos < from) continue;
        if (item.first == 0) {
            // pending holds the truth records of a single position; the first one at a new
            // position drops the old group.
            if (!pending.empty() && pending.front()->pos != ev->pos) pending.clear();
            pending.push_back(ev);
            continue;
        }
        // A call with no truth record at its position is not extracted at all, so it is no
        // neighbour to others either.
        if (pending.empty() || pending.front()->pos != ev->pos) {
            pending.clear();
            continue;
        }
        VariantGetter getter(ev, &header, &vc);
        counts.assign(vc.alts.size() + 1, 0);
        int matched = 0, unmatched = 0;
        const std::string ref2 = alleleText(vc.ref);
        for (const VCFCache::Event* t : pending) {
            VariantGetter truthGetter(t, &truthHeader, &tvc);
            // The comparison VCF needs two samples: the decision is read from the second, the
            // truth genotype from the first.
            const std::string decision = formatText(tvc, truthHeader.samples[1], "BD");
            // A TP decision lets the call's own GT supply the counts and ends the search;
            // mismatches from earlier truth records no longer reject the site.
            if (decision == "TP") {
                genotypeCounts(formatText(vc, header.samples[0], "GT"), counts, ev, owner.vcfFiles[file], "GT");
                matched = 1;
                unmatched = 0;
                break;
            }
            if (decision != "FP") continue;
            truthCounts.assign(tvc.alts.size() + 1, 0);
            genotypeCounts(formatText(tvc, truthHeader.samples[0], "GT"), truthCounts, t, owner.truthFiles[file], "GT");
            const std::string ref1 = alleleText(tvc.ref);
            for (size_t k = 0; k < tvc.alts.size(); ++k) {
                const std::string alt1 = alleleText(tvc.alts[k]);
                bool equal = false;
                for (size_t q = 0; q < vc.alts.size(); ++q) {
                    if (!sameAllele(ref1, alt1, ref2, alleleText(vc.alts[q]))) continue;
                    // For an FP the truth genotype is carried over to the call's allele: truth
                    // "0/1" for the same change adds 1, even where the call says "1/1".
                    counts[q + 1] += truthCounts[k + 1];
                    equal = true;
                }
                // A match counts even when the truth has no copy of the allele, which is how a
                // site gets label 0. An allele that the truth does carry but the call lacks makes
                // the site unusable.
                if (equal)
                    ++matched;
                else if (truthCounts[k + 1] != 0)
                    ++unmatched;
            }
        }
        DNAModelData::Record* extracted = extract(getter, header);
        if (!extracted) continue;
        DNAModelData::Record& r = *extracted;
        // The call's alleles as listed: the any-other allele and "*" are
        // none, wherever they stand.
        size_t alleles[2] = {0, 0}, alts = 0;
        for (size_t q = 0; q < vc.alts.size(); ++q) {
            if (!VcfAlts::isAlleleKind(VcfAlts::kindOf(vc.alts[q].toString()))) continue;
            if (alts < 2) alleles[alts] = q + 1;
            // Counting goes on past two so that sites with more real alleles can be turned away
            // below.
            ++alts;
        }
        int altTotal = 0;
        for (size_t q = 1; q < counts.size(); ++q) altTotal += counts[q];
        // Several truth records adding to one call allele can exceed a
        // diploid genotype: such a site fits none of the classes.
        if (matched == 0 || unmatched != 0 || alts < 1 || alts > 2 || altTotal > 2) {
            // The record stays in the list for its neighbours, and writeRows skips it.
            r.label = -1;
            continue;
        }
        const bool both = alts == 2 && counts[alleles[0]] == 1 && counts[alleles[1]] == 1;
        r.label = both ? 3 : counts[alleles[0]];
        if (alts != 2) continue;
        DNAModelData::Record copy = r;
        if (data.mirrorRecord(getter, &header, copy)) {
            // The mirrored copy is labelled by the second allele: counts {1, 0, 1} give 0 for the
            // original and 1 for the copy.
            copy.label = both ? 3 : counts[alleles[1]];
            records.push_back(std::move(copy));
        }
    }
}

void DNAModelTrain::Engine::writeRows(Locus begin, Locus end, float weight) {
    const bool test = !owner.holdout.empty() && owner.holdout == context.shard.contig;
    char weightText[32];
    const size_t weightLength = size_t(std::snprintf(weightText, sizeof weightText, "%g\n", double(weight)));
    for (DNAModelData::Record& r : records) {
        // The range is half-open, so a record in the margin is written only by the shard it starts
        // in and not twice.
        if (r.label < 0 || r.pos < 0 || Locus(r.pos) < begin || Locus(r.pos) >= end) continue;
        owner.modelData.encodeRecord(r);
        // The split depends on the position alone, so it is the same however the genome is
        // sharded: position 1279 goes to train (79), 1280 to valid (80). A held-out contig goes
        // wholly to test.
        const int set = test ? 2 : (r.pos % 100 < 80 ? 0 : 1);
        formatRow(owner.modelData, r, rowValues, line);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), shardStreams[tableIndex(r.isIndel, set, 0)]);
        // One weight line per row, in the same order: weights are later matched to rows by line.
        // Write errors are not checked here; they show up in done through the stream's error flag.
        std::fwrite(weightText, 1, weightLength, shardStreams[tableIndex(r.isIndel, set, 1)]);
    }
}
