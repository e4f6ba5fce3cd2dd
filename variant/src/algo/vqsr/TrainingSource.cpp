/*
 * Reads a resource's settings from its parameter text and transfers them to the call set's datums
 * by position. parse builds the source, clone gives an engine a copy with its own reader, and
 * labelDatums looks up the resource records of one window among that window's datums. Labels
 * accumulate over the sources: flags are only ever switched on, cc counts, and prior keeps the
 * largest value.
 */
#include "algo/vqsr/TrainingSource.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "algo/vqsr/DatumCollect.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TextUtil.h"
#include "readdata/vcf/VcfAlts.h"

std::unique_ptr<TrainingSource> TrainingSource::parse(const std::string& path, const std::string& text) {
    // The name ends at the first comma: "res,training=true,prior=15" gives name "res", training on
    // and prior 15, with the other flags left false.
    const size_t comma = text.find(',');
    if (comma == std::string::npos)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to parse training data source %s\n"), "ValCal",
                                       text.c_str()));
    auto src = std::make_unique<TrainingSource>();
    src->name = text.substr(0, comma);
    std::map<std::string, std::string> items;
    parseKeyValueList(text.c_str() + comma + 1, ",", "=", items);
    for (auto& kv : items) {
        bool* flag = nullptr;
        if (kv.first == "known")
            flag = &src->known;
        else if (kv.first == "training")
            flag = &src->training;
        else if (kv.first == "bad")
            flag = &src->bad;
        else if (kv.first == "truth")
            flag = &src->truth;
        else if (kv.first == "consensus")
            flag = &src->consensus;
        const bool isPrior = kv.first == "prior";
        // Keys other than the five flags and prior are passed over without an error.
        if (!flag && !isPrior) continue;
        const bool ok = flag ? parseBool(kv.second.c_str(), flag) == 0
                             : readFiniteDouble(kv.second.c_str(), &src->prior) == NumberText::Ok;
        if (!ok)
            throw RuntimeError(formatError(ERR_FMT("%s: Invalid %s value %s\n"), "resource_param", kv.first.c_str(),
                                           kv.second.c_str()));
    }
    // Opened last, so a bad parameter is reported before the resource file is touched.
    src->reader = std::make_unique<VCFCache>(path.c_str());
    return src;
}

std::unique_ptr<TrainingSource> TrainingSource::clone() const {
    auto copy = std::make_unique<TrainingSource>();
    copy->reader = std::make_unique<VCFCache>(*reader);
    copy->known = known;
    copy->training = training;
    copy->bad = bad;
    copy->truth = truth;
    copy->consensus = consensus;
    copy->prior = prior;
    copy->name = name;
    return copy;
}

void labelDatums(std::vector<VariantDatum>& datums, size_t first, Locus begin, Locus end,
                 std::vector<std::unique_ptr<TrainingSource>>& sources, std::vector<const VCFCache::Event*>& events) {
    if (first >= datums.size()) return;
    // Datums of the window by position (stable for equal positions).
    std::vector<std::pair<int32_t, size_t>> byPos;
    byPos.reserve(datums.size() - first);
    for (size_t i = first; i < datums.size(); ++i) byPos.emplace_back(datums[i].pos, i);
    std::stable_sort(byPos.begin(), byPos.end(),
                     [](const std::pair<int32_t, size_t>& a, const std::pair<int32_t, size_t>& b) {
                         return a.first < b.first;
                     });
    for (auto& src : sources) {
        events.clear();
        src->reader->prefetch(begin, end);
        src->reader->fetchSites(begin, end, events);
        for (const VCFCache::Event* r : events) {
            if (r->pos < begin || r->pos >= end) continue;
            // The comparison looks at the position alone, so the 0 is a dummy and the range covers
            // every datum at that position.
            auto range = std::equal_range(byPos.begin(), byPos.end(), std::make_pair(int32_t(r->pos), size_t(0)),
                                          [](const std::pair<int32_t, size_t>& a, const std::pair<int32_t, size_t>& b) {
                                              return a.first < b.first;
                                          });
            if (range.first == range.second) continue;
            // One scratch object per thread, refilled for each record that meets a datum.
            thread_local VcfAlts alts;
            alts.read(*r);
            const int bits = variantTypeBits(*r, nullptr);
            const char* filter = r->column(VCFCache::Event::FILTER);
            const bool passing = filter[0] == '\0' || strcmp(filter, ".") == 0 || strcasecmp(filter, "PASS") == 0;
            for (auto it = range.first; it != range.second; ++it) {
                VariantDatum& d = datums[it->second];
                // Set before the checks below: a bad resource marks a datum by position alone,
                // even if its record is filtered or of another type.
                d.bad = d.bad || src->bad;
                // Only bit 2 has to agree: record bits 3 match datum bits 2, while 1 and 2 do not
                // match.
                if (bits == 0 || (bits & 2) != (d.typeBits & 2)) continue;
                if (alts.listed() == 0 || !passing) continue;
                d.known = d.known || src->known;
                d.truth = d.truth || src->truth;
                d.training = d.training || src->training;
                d.cc += src->consensus ? 1 : 0;
                // Still on the resource's Phred scale here; the engine converts it once all
                // windows are labelled.
                d.prior = std::max(d.prior, src->prior);
            }
        }
    }
}
