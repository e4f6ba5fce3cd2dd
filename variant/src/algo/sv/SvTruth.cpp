/*
 * Labels structural variant candidates against a truth set and writes them out as training rows.
 * labelStage drives the path: loadTruth fills regions and variants per contig, the candidates are
 * read and grouped by the contig of their first breakend, and fetchLabelCandidates picks the ones
 * near each region or variant. The hits are recorded as bits in a flags table that runs parallel
 * to the candidate lists, so both must keep the same order. makeTrainingRow then turns each
 * candidate into features, and the row goes to the file of all rows and to one of the three split
 * files.
 */
#include "algo/sv/SvTruth.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/sv/LongReadSv.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/genome/IntervalList.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfAlts.h"
#include "readdata/vcf/VcfGenotype.h"

namespace {

void printCounts(const char* title, const std::vector<size_t>& counts, bool total) {
    fputs(title, stderr);
    size_t sum = 0;
    for (size_t n : counts) {
        fprintf(stderr, "%d\t", int(n));
        sum += n;
    }
    if (total)
        fprintf(stderr, "\nTotal %d\n", int(sum));
    else
        fputc('\n', stderr);
}

template <class T>
std::vector<size_t> sizes(const std::vector<std::vector<T>>& lists) {
    std::vector<size_t> n;
    for (const auto& l : lists) n.push_back(l.size());
    return n;
}

// The first sample's GT text, or null when the record has none.
const char* firstGenotype(const VCFCache::Event& ev, int32_t& length) {
    // The 0 picks the first sample's column. The key is compared by length and bytes, since it is
    // not taken to end in a null character.
    for (EventFieldIterator it(&ev, 0); it.valid(); it.next()) {
        if (it.keyLength != 2 || memcmp(it.key, "GT", 2) != 0) continue;
        // A GT key without a value gives null and length 0, the same answer as a record without
        // the key, so the caller needs one test for both.
        length = it.value ? it.valueLength : 0;
        return it.value;
    }
    length = 0;
    return nullptr;
}

}  // namespace

void mergeTruthRegions(std::vector<std::pair<uint32_t, uint32_t>>& regions) {
    std::sort(regions.begin(), regions.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& r : regions) {
        // The <= also joins regions that only touch: [10,20) and [20,30) become [10,30). The max
        // keeps the longer end when one region lies inside another, so [10,30) followed by [12,15)
        // stays [10,30). Comparing with the last merged region is enough because the input is
        // sorted by start.
        if (!merged.empty() && r.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    regions.swap(merged);
}

void loadTruth(const std::string& algo, const SvContigTable& contigs, int debug, const std::string& bedPath,
               const std::string& vcfPath, SvTruthSet& truth) {
    const size_t n = contigs.contigs.size();
    // Both tables get one slot per contig of the run, even an empty one, so that labelStage can
    // index them by tid without a check.
    truth.regions.assign(n, {});
    truth.variants.assign(n, {});

    IntervalList bed;
    if (!bed.load(bedPath.c_str())) throw RuntimeError(algo + ": Failed to load truth bed file " + bedPath);
    for (size_t k = 0; k < bed.contigs.size() && k < bed.targets.size(); ++k) {
        const char* name = bed.contigs[k].name;
        const auto it = contigs.index.find(name);
        // A BED contig that the run does not have is reported and passed over; it does not stop
        // the load.
        if (it == contigs.index.end()) {
            fprintf(stderr, "Unknown contig %s in bed file %s\n", name, bedPath.c_str());
            continue;
        }
        for (const IntervalList::Target& t : bed.targets[k])
            truth.regions[size_t(it->second)].emplace_back(uint32_t(t.start), uint32_t(t.end));
    }
    if (debug > 0) printCounts("load bed, org regions numbers\n", sizes(truth.regions), false);
    // Merging waits until the whole BED is in, because two BED entries of the same name would add
    // to the same contig's list.
    for (auto& r : truth.regions) mergeTruthRegions(r);
    if (debug > 0) printCounts("After merge, regions numbers\n", sizes(truth.regions), false);

    VCFCache vcf(vcfPath.c_str());
    {
        // The truth is one sample's calls: of several columns none is the
        // truth by its place.
        VCFHeader header;
        vcf.readHeader(header);
        if (header.samples.size() > 1) {
            std::string names;
            for (const std::string& s : header.samples) names += (names.empty() ? "" : ", ") + s;
            throw InvalidArgument(algo + ": truth VCF " + vcfPath + " has " + std::to_string(header.samples.size()) +
                                  " samples (" + names + "): give the truth of one sample, e.g. with bcftools view -s");
        }
    }
    std::vector<const VCFCache::Event*> events;
    VcfGenotype genotype;
    VcfAlts alts;
    for (size_t tid = 0; tid < n; ++tid) {
        const Contig& contig = contigs.contigs[tid];
        vcf.setContig(contig.name);
        vcf.prefetch(0, contig.length);
        events.clear();
        vcf.fetchSites(0, contig.length, events);
        for (const VCFCache::Event* ev : events) {
            const char* filter = ev->column(VCFCache::Event::FILTER);
            // Only records with no filter set or with exactly PASS count as truth; any other
            // filter text drops the record without a message.
            if (strcmp(filter, ".") != 0 && strcmp(filter, "PASS") != 0) continue;
            int32_t gtLength = 0;
            const char* gt = firstGenotype(*ev, gtLength);
            // A record without a usable genotype is reported and left out, while the rest of the
            // file is still loaded. A symbolic ALT further down stops the whole load instead.
            if (!gt || gtLength == 0) {
                fprintf(stderr, "Can't get gt for sv at %s:%d\n", contig.name, int(ev->pos));
                continue;
            }
            // Through the one GT reader: a haploid "1" is a hom-alt call,
            // "1|1" reads as "1/1", and "." is the reference here.
            if (!genotype.read(gt, size_t(gtLength)) || genotype.alleles.size() > 2) {
                fprintf(stderr, "Invalid gt for sv at %s:%d\n", contig.name, int(ev->pos));
                continue;
            }
            const char* ref = ev->column(VCFCache::Event::REF);
            alts.read(*ev);
            // Only a sequence-resolved allele gives the event's size; the
            // any-other allele and "*" are no alleles, wherever listed.
            for (size_t i = 0; i < alts.listed(); ++i)
                if (alts.kind(i) == VcfAlts::kSymbolic || alts.kind(i) == VcfAlts::kBreakend)
                    throw RuntimeError(algo + ": truth VCF " + vcfPath + " record " + contig.name + ":" +
                                       std::to_string(ev->pos + 1) + " has the symbolic ALT " +
                                       ev->altColumn() +  // alt-text: the record's ALT named whole in the refusal
                                       "; only sequence-resolved records can label candidates");
            SvTruthVariant v;
            // The end follows from the REF length, so an insertion with a one-base REF spans a
            // single base here, however long its ALT is.
            v.start = ev->pos;
            v.end = ev->pos + uint32_t(strlen(ref));
            // Positive for an insertion and negative for a deletion: REF A with ALT ATTT gives 3,
            // REF ATTT with ALT A gives -3. The length comes from the site's first real allele,
            // whichever allele the genotype names.
            v.svlen = int32_t(alts.text(alts.firstAllele()).size()) - int32_t(strlen(ref));
            // A genotype's allele by its place among the site's alleles (0:
            // the reference, or an entry that is none).
            const auto rank = [&](int a) {
                // Ranks are positions in alleleNumbers plus one. With numbers {1, 3}, allele 3
                // gets rank 2 and allele 2, which is not listed, gets 0. A negative allele is
                // looked up as 0, like the reference.
                const std::vector<unsigned>& n = alts.alleleNumbers();
                const auto it = std::find(n.begin(), n.end(), unsigned(a > 0 ? a : 0));
                return it == n.end() ? 0 : int32_t(it - n.begin()) + 1;
            };
            // When only one allele was read, the first and the last are the same element, so both
            // fields get its rank.
            v.gt0 = rank(genotype.alleles[0]);
            v.gt1 = rank(genotype.alleles.back());
            truth.variants[tid].push_back(v);
        }
    }
    for (auto& list : truth.variants)
        std::sort(list.begin(), list.end(), [](const SvTruthVariant& a, const SvTruthVariant& b) {
            // Start comes first because labelStage measures distances between neighbours in this
            // list; the other keys settle the order of variants with the same start.
            if (a.start != b.start) return a.start < b.start;
            if (a.svlen != b.svlen) return a.svlen < b.svlen;
            if (a.gt0 != b.gt0) return a.gt0 < b.gt0;
            return a.gt1 < b.gt1;
        });
    if (debug > 0) printCounts("After loading, sv numbers:\n", sizes(truth.variants), true);
}

void makeTrainingRow(const SVCandidate& c, const SvContigTable& contigs, int maxSvSize,
                     CandidateModel::CandidateData& row) {
    char label[128];
    snprintf(label, sizeof label, "%s:%d-%d", contigs.name(c.bnds[0].tid), c.bnds[0].pos, c.bnds[1].pos);
    row.label = label;
    if (c.is_split) {
        // These values stand when the breakends lie on different contigs or on the same strand, or
        // when their distance is too large to give a size. They are a ceiling, not a measured
        // length.
        row.len = maxSvSize;
        row.type = 0;
        if (c.bnds[0].tid == c.bnds[1].tid && c.bnds[0].strand != c.bnds[1].strand) {
            const int64_t d = int64_t(c.bnds[1].pos) - c.bnds[0].pos;
            // The size is the difference between c.len and the distance of the breakends. With
            // distance 10 and c.len 300 the row gets len 290 and type 1; with distance 500 and
            // c.len 20 it gets len 480 and type 0. Equal values give len 0.
            if (d < c.len) {
                row.len = int32_t(c.len - d);
                row.type = 1;
            } else if (d < maxSvSize) {
                row.len = int32_t(d - c.len);
            }
        }
    }
    row.cnt = c.support;
    // dp is the mean of the non-zero values, rounded down: 10, 0, 20, 0 and 31 give 61 / 3 = 20.
    // Zeros are left out so that they do not pull the mean down, and all zeros give 0.
    uint64_t sum = 0, count = 0;
    for (uint64_t v : {c.bnd_dp[0], c.bnd_dp[1], c.bnd_dp[2], c.bnd_dp[3], c.mid_dp})
        if (v != 0) {
            sum += v;
            ++count;
        }
    row.dp = count ? int32_t(sum / count) : 0;
    row.var_pos0 = c.var[0];
    row.var_pos1 = c.var[1];
    row.var_svlen = c.var[2];
    // A length of 0 is possible, as when the breakend distance equals c.len, and must not be
    // divided by. The ratio fields then keep the values the row came with.
    if (row.len > 0) {
        row.var_pos0_r = c.var[0] / row.len;
        row.var_pos1_r = c.var[1] / row.len;
        row.var_svlen_r = c.var[2] / row.len;
    }
}

void fetchLabelCandidates(const std::vector<const SVCandidate*>& list, size_t& cursor, int64_t start, int64_t end,
                          std::vector<size_t>& out) {
    out.clear();
    while (cursor > 0 && list[cursor - 1]->bnds[1].pos >= start) --cursor;
    while (cursor < list.size() && list[cursor]->bnds[1].pos <= start) ++cursor;
    // The scan uses its own index, so the cursor is not moved past candidates that the next,
    // possibly overlapping, window needs again. For breakends (10,50), (60,90), (95,120) and the
    // window 90 to 100, the cursor stops at index 2 and that index is returned. Indexes are
    // returned, not pointers, because the caller also uses them on its flags.
    for (size_t i = cursor; i < list.size() && list[i]->bnds[0].pos < end; ++i)
        if (list[i]->filter == 0) out.push_back(i);
}

std::string percentileLine(const std::vector<int64_t>& sorted) {
    static const int kPercents[] = {0, 1, 2, 3, 4, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 96, 97, 98, 99, 100};
    std::string line;
    const size_t n = sorted.size();
    char item[64];
    for (int p : kPercents) {
        // With no values the line is just the newline; this check also keeps n - 1 below from
        // wrapping around.
        if (n == 0) break;
        // The index is n * p / 100, capped at the last element: for five values, 50% reads index
        // 2, and 100% would read index 5 but is held at 4.
        snprintf(item, sizeof item, "%d%%:%d\t", p, int(sorted[std::min(n - 1, n * size_t(p) / 100)]));
        line += item;
    }
    return line + "\n";
}

void LongReadSV::labelStage() {
    SvTruthSet truth;
    loadTruth(name, contigs_, param_.debug, truthBedPath_, truthVcfPath_, truth);

    std::vector<int64_t> lengths, distances;
    for (const auto& list : truth.variants)
        for (size_t j = 0; j < list.size(); ++j) {
            lengths.push_back(list[j].svlen);
            // The gap is measured from the end of the previous variant on the same contig, in
            // signed arithmetic, so overlapping variants give a negative distance.
            if (j > 0) distances.push_back(int64_t(list[j].start) - int64_t(list[j - 1].end));
        }
    std::sort(lengths.begin(), lengths.end());
    std::sort(distances.begin(), distances.end());
    fprintf(stderr, "sv_lens %d : %s", int(lengths.size()), percentileLine(lengths).c_str());
    fprintf(stderr, "sv_distances %d : %s", int(distances.size()), percentileLine(distances).c_str());

    fprintf(stderr, "Loading candidate ...\n");
    readCandidateFile(name, candidatePath_, contigs_, names_, candidates_);
    fprintf(stderr, "Filtering candidates ...\n");
    const size_t n = contigs_.contigs.size();
    std::vector<std::vector<const SVCandidate*>> lists(n);
    std::vector<std::vector<int>> flags(n);
    for (const SVCandidate& c : candidates_) {
        // The lists hold pointers into candidates_, which must not grow or be reordered from here
        // on. One flag is pushed for each pointer, so flags[tid][i] belongs to lists[tid][i].
        lists[size_t(c.bnds[0].tid)].push_back(&c);
        flags[size_t(c.bnds[0].tid)].push_back(0);
    }
    if (param_.debug > 0) printCounts("After filtering, inCandidates numbers:\n", sizes(lists), true);

    std::vector<size_t> hits;
    for (size_t tid = 0; tid < n; ++tid) {
        // The cursor is an index into one contig's list, so it starts again at 0 for each contig
        // and for each of the two passes.
        size_t cursor = 0;
        for (const auto& r : truth.regions[tid]) {
            fetchLabelCandidates(lists[tid], cursor, r.first, r.second, hits);
            fprintf(stderr, "Fetch %d:%d-%d. get %d : \n", int(tid), int(r.first), int(r.second), int(hits.size()));
            for (size_t i : hits) {
                flags[tid][i] |= 1;
                printCandidate(stderr, contigs_, *lists[tid][i]);
            }
        }
    }
    for (size_t tid = 0; tid < n; ++tid) {
        size_t cursor = 0;
        for (const SvTruthVariant& v : truth.variants[tid]) {
            // The window reaches truth_window bases to both sides of the variant and is held at 0
            // near the start of a contig.
            const int64_t from = std::max<int64_t>(int64_t(v.start) - param_.truth_window, 0);
            fetchLabelCandidates(lists[tid], cursor, from, int64_t(v.end) + param_.truth_window, hits);
            for (size_t i : hits) {
                const SVCandidate& c = *lists[tid][i];
                // Only a split candidate with both breakends on one contig and on opposite strands
                // has a size to compare, the same condition makeTrainingRow uses to compute one.
                if (!c.is_split || c.bnds[0].tid != c.bnds[1].tid || c.bnds[0].strand == c.bnds[1].strand) continue;
                const int64_t d = int64_t(c.bnds[1].pos) - c.bnds[0].pos;
                if (!(c.len > d || d < param_.max_sv_size)) continue;
                flags[tid][i] |= 2;
                if (double(c.len - d - v.svlen) < 0.2 * std::fabs(double(v.svlen))) flags[tid][i] |= 6;
            }
        }
    }
    // Bits are set with OR, so a candidate counts once per kind however many regions or variants
    // reached it. Bit 4 is set only together with bit 2, so every matched candidate is also a
    // nearby one.
    int inRegion = 0, nearby = 0, matched = 0;
    for (const auto& f : flags)
        for (int v : f) {
            inRegion += (v & 1) != 0;
            nearby += (v & 2) != 0;
            matched += (v & 4) != 0;
        }
    fprintf(stderr, "Tot_range %d tot_nearby %d tot_match %d\n", inRegion, nearby, matched);

    static const char* const kSuffixes[4] = {"_all.csv", "_train.csv", "_valid.csv", "_test.csv"};
    std::string paths[4];
    SvFilePtr files[4];
    for (int k = 0; k < 4; ++k) {
        paths[k] = candidatePath_ + kSuffixes[k];
        // Cleared first so that the message cannot show an error left over from an earlier call;
        // if the open fails without setting errno, EIO is shown.
        errno = 0;
        files[k].reset(fopenRunFile(stageOutput(paths[k]).c_str()));
        if (!files[k])
            throw RuntimeError(name + ": Failed to create " + paths[k] + ": " + strerror(errno ? errno : EIO));
        fprintf(files[k].get(), "%s\n", kTrainingHeader);
    }
    for (size_t tid = 0; tid < n; ++tid) {
        const char* contig = contigs_.name(int32_t(tid));
        const bool test = !strcmp(contig, "20") || !strcmp(contig, "21") || !strcmp(contig, "22");
        for (size_t i = 0; i < lists[tid].size(); ++i) {
            // Drawn for each candidate, test contigs included, so which contigs are test contigs
            // does not shift the numbers the others get.
            const int r = rand();
            CandidateModel::CandidateData row;
            makeTrainingRow(*lists[tid][i], contigs_, param_.max_sv_size, row);
            row.flag = flags[tid][i];
            row.predict = 0;
            writeTrainingRow(files[0].get(), row);
            // Rows of contigs named exactly 20, 21 or 22 go to the test file. Of the others,
            // remainders 0 to 80 go to training and 81 to 99 to validation, about 81 in 100
            // against 19.
            writeTrainingRow(files[test ? 3 : r % 100 < 81 ? 1 : 2].get(), row);
        }
    }
    for (int k = 0; k < 4; ++k) closeWrittenFile(name, files[k], paths[k]);
}
