// The SNP segmentation of the allele-fraction model: sites in contig order,
// one one-base target per site, circular binary segmentation of the per-site
// minor-fraction estimates alternated with the parameter fit, and the tumor
// het pileup reader.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "algo/cnv/allelic/AllelicFraction.h"
#include "algo/cnv/common/CnvDebug.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/io/TextLines.h"

namespace {

const char kIllFormed[] = "Ill-formed tumor pileup file.";

}  // namespace

// Copies inputSites into sites contig by contig, keeping the input order within a contig. firstRun
// holds where each contig begins: for chr1, chr1, chr2 it is chr1 at 0 and chr2 at 2. This works
// only if each contig forms one run, which the loop checks before any old state except contigRuns
// is dropped.
void AllelicFraction::sortSites() {
    contigRuns.clear();
    std::map<std::string, size_t> firstRun;
    for (size_t i = 0; i < inputSites.size(); ++i) {
        const std::string& contig = inputSites[i].contig;
        if (i > 0 && contig == inputSites[i - 1].contig) continue;
        contigRuns.push_back(contig);
        // A second run of a contig would be dropped and its first run copied
        // twice.
        if (!firstRun.emplace(contig, i).second)
            throw RuntimeError(formatError(
                ERR_FMT("TNcnv: the heterozygous sites of contig %s in %s are not listed together"), contig.c_str(),
                inputSource.empty() ? "the tumor sites" : inputSource.c_str()));
    }
    sortedContigs = contigRuns;
    // Plain string order, so chr10 comes before chr2. unionSegments compares contig names the same
    // way.
    std::sort(sortedContigs.begin(), sortedContigs.end());
    // The targets, segments and cached estimates belong to the old list.
    siteFractions.clear();
    snpSegments.reset();
    snpTargets.clear();
    targetStore_.reset();
    sites.clear();
    sites.reserve(inputSites.size());
    for (const std::string& contig : sortedContigs)
        for (size_t i = firstRun[contig]; i < inputSites.size() && inputSites[i].contig == contig; ++i)
            sites.push_back(inputSites[i]);
}

// Rebuilds one target per site, covering position to position + 1, so that a target index is also
// a site index. Must run after sortSites, since it reads sites and appends to the siteFractions
// emptied there.
void AllelicFraction::initSites() {
    // The segments and the target list go before the store that the targets were added to is
    // replaced.
    snpSegments.reset();
    snpTargets.clear();
    targetStore_ = std::make_unique<cnv::TargetStore>();
    snpTargets.reserve(sites.size());
    for (const HetSite& site : sites)
        snpTargets.push_back(targetStore_->add(site.contig, site.position, site.position + 1,
                                               site.contig + "_" + std::to_string(site.position)));
    const std::vector<double> estimates = estimateSiteFractions(siteFractionBias);
    siteFractions.insert(siteFractions.end(), estimates.begin(), estimates.end());
    // Reseeding here makes the coin flips of later merges repeat from run to run.
    cnv::tieBreakRandom().setSeed(42);
}

void AllelicFraction::segmentSites() {
    if (sites.empty()) throw RuntimeError("TNcnv: the tumor has no heterozygous site to segment");
    std::vector<double> signal = estimateSiteFractions(meanBias);
    // Has to come before the signal is moved into the segments below.
    if (cnv::tnCnvDebug) writeSignalDebug(signal);
    snpSegments.reset();
    auto segs = std::make_unique<Segments>(snpTargets, nullptr);
    segs->name = "TNcnv";
    segs->setSignal(std::move(signal));
    segs->prepare(true, true);
    // Segment indices are site indices only while no site was dropped.
    if (segs->count() != static_cast<int>(sites.size()))
        throw RuntimeError("TNcnv: a heterozygous site has no positive minor allele fraction estimate");
    segs->segment();
    // Stored only after segmentation has succeeded; if a step above throws, snpSegments stays
    // null.
    snpSegments = std::move(segs);
    if (cnv::tnCnvDebug) writeSegmentsDebug();
}

// Alternates segmentation with initialize until the segment bounds repeat or maxIterations is
// reached, and returns the number of segmentation runs. If the second run repeats the first, the
// result is 3, as a repeat adds one more run; the result can therefore be maxIterations + 1.
int AllelicFraction::segmentSnps(int maxIterations) {
    // Without a cap a cycle longer than the history could run forever.
    if (maxIterations < 1)
        throw InvalidArgument(formatError(ERR_FMT("TNcnv: the SNP segmentation needs at least one iteration, not %d"),
                                          maxIterations));
    std::vector<std::vector<int>> history;
    int runs = 0;
    for (int i = 0;;) {
        segmentSites();
        ++runs;
        std::vector<int> bounds;
        const auto& segs = snpSegments->segments;
        // The end of the last segment is left out because it does not tell segmentations apart.
        // Ends 40, 70 and 100 are recorded as 40 and 70, and a single segment as an empty list.
        for (size_t s = 0; s + 1 < segs.size(); ++s) bounds.push_back(segs[s]->end);
        // Looks through all earlier bounds, not just the latest, so a cycle such as A, B, A also
        // stops the loop.
        if (std::find(history.begin(), history.end(), bounds) != history.end()) {
            segmentSites();
            ++runs;
            break;
        }
        history.push_back(std::move(bounds));
        // Checked before initialize, so at the cap the loop leaves with the state the last
        // segmentation was made from.
        if (++i == maxIterations) break;
        initialize();
    }
    if (cnv::tnCnvDebug) printSegmentation();
    return runs;
}

// Needs a finished segmentation, as snpSegments is read without a check. The right bound is the
// exclusive end of the last target.
void AllelicFraction::printSegmentation() const {
    fputs("SNP segmentation result:\n", stderr);
    const auto& segs = snpSegments->segments;
    for (size_t s = 0; s < segs.size(); ++s)
        fprintf(stderr, "%zu: %s %u -> %u\n", s, segs[s]->contig.c_str(),
                snpTargets[size_t(segs[s]->start)]->start, snpTargets[size_t(segs[s]->end - 1)]->end);
}

// The debug tables go with the other debug lines to standard error: a debug
// level changes only what is logged.
void AllelicFraction::writeSignalDebug(const std::vector<double>& signal) const {
    fputs("SNP segmentation signal:\n", stderr);
    for (size_t i = 0; i < sites.size(); ++i)
        fprintf(stderr, "%s\t%u\t%g\n", sites[i].contig.c_str(), sites[i].position, signal[i]);
}

// Prints the zero-based positions of the first and last site, not an exclusive end. A segment with
// sites at 99 and 499 shows 499 here but 500 in printSegmentation.
void AllelicFraction::writeSegmentsDebug() const {
    fputs("SNP segments:\n", stderr);
    for (const auto& seg : snpSegments->segments)
        fprintf(stderr, "%s\t%u\t%u\t%d\n", seg->contig.c_str(), sites[size_t(seg->start)].position,
                sites[size_t(seg->end - 1)].position, seg->n);
}

// Returns the sites in file order; sortSites does the ordering by contig. A file that cannot be
// opened throws InvalidArgument, bad content RuntimeError.
std::vector<HetSite> readTumorPileup(const std::string& path) {
    const std::unique_ptr<TextLineReader> in = TextLineReader::open(path);
    if (!in) throw InvalidArgument("Failed to open tumor pileup file.");
    std::vector<HetSite> out;
    std::string_view text;
    long lineNumber = 0;
    while (in->next(&text)) {
        // Skipped header and comment lines count too, so the number in a message matches the file.
        ++lineNumber;
        if (text.compare(0, 6, "CONTIG") == 0 || (!text.empty() && text[0] == '#')) continue;
        const std::string line(text);
        std::vector<std::string> fields;
        // Keeps empty fields, so columns do not shift. An empty line yields one empty field and is
        // rejected by the count below, while fields after the fourth are ignored.
        for (size_t from = 0;;) {
            const size_t tab = line.find('\t', from);
            fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        if (fields.size() < 4) throw RuntimeError(kIllFormed);
        HetSite site;
        site.contig = fields[0];
        // Position 0 would wrap to 4294967295; negative counts are no reads.
        const auto number = [&](size_t i, int64_t lo, int64_t hi, int base, const char* what) {
            int64_t v = 0;
            if (readWholeInt64(fields[i].c_str(), lo, hi, &v, base) != NumberText::Ok)
                throw RuntimeError(std::string(kIllFormed) + " Line " + std::to_string(lineNumber) + ": the " + what +
                                   " \"" + fields[i] + "\" is not a number from " + std::to_string(lo) + " to " +
                                   std::to_string(hi) + ".");
            return v;
        };
        // The position in the C notation, as the format has it.
        const uint32_t oneBased = static_cast<uint32_t>(number(1, 1, UINT32_MAX, 0, "position"));
        site.refCount = static_cast<int32_t>(number(2, 0, INT32_MAX, 10, "reference count"));
        site.altCount = static_cast<int32_t>(number(3, 0, INT32_MAX, 10, "alternate count"));
        // The file counts from 1 and HetSite from 0: chr1, 100, 12, 8 becomes position 99 with 12
        // reference and 8 alternate reads.
        site.position = oneBased - 1;
        out.push_back(std::move(site));
    }
    return out;
}
