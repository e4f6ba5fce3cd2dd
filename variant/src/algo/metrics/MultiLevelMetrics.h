// A metric kept per read category (unpaired reads, first and second reads of
// pairs, all paired reads): each read is counted into a scratch metric that
// is then merged into its categories, and every title and row gets the
// category column in front.
#pragma once

#include <array>
#include <cassert>
#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/ReadMetrics.h"
#include "readdata/reads/Read.h"

// The values index both the categories array and the names in readCategoryName, so a change here
// has to reach both.
enum ReadCategory { UNPAIRED = 0, FIRST_OF_PAIR = 1, SECOND_OF_PAIR = 2, PAIR = 3 };

inline const char* readCategoryName(int c) {
    static const char* const kNames[] = {"UNPAIRED", "FIRST_OF_PAIR", "SECOND_OF_PAIR", "PAIR"};
    return kNames[c];
}

// Metric must be constructible from a pointer to the builder's settings. PAIR repeats what
// FIRST_OF_PAIR and SECOND_OF_PAIR hold, so a total must take one side or the other.
template <class Metric, class Builder>
class MultiCategroyReadMetric : public ReadMetrics {
public:
    explicit MultiCategroyReadMetric(const Builder& builder) {
        for (auto& c : categories) c = makeMetric(builder);
        scratch = makeMetric(builder);
    }

    void handleRead(const Read& read, const std::string& refBases, Locus refStart) override {
        // Without the clear, the previous read would be merged a second time.
        scratch->clear();
        scratch->handleRead(read, refBases, refStart);
        if (!(read.flag & 0x1)) {
            categories[UNPAIRED]->merge(*scratch);
            return;
        }
        // Flag 0x41 goes to FIRST_OF_PAIR and PAIR, 0x81 to SECOND_OF_PAIR and PAIR. A paired read
        // without 0x40 counts as second even if 0x80 is unset.
        categories[(read.flag & 0x40) ? FIRST_OF_PAIR : SECOND_OF_PAIR]->merge(*scratch);
        categories[PAIR]->merge(*scratch);
    }
    void merge(const ReadMetrics& other) override {
        const auto& o = sameMetric<MultiCategroyReadMetric>(other);
        // scratch is left out: what it holds has already gone into the categories.
        for (size_t i = 0; i < categories.size(); ++i) categories[i]->merge(*o.categories[i]);
    }
    void clear() override {
        for (auto& c : categories) c->clear();
    }
    void finish() override {
        for (auto& c : categories) c->finish();
    }
    // The four categories come from one builder, so UNPAIRED can answer for the number and titles
    // of the sections.
    int getNType() const override { return categories[UNPAIRED]->getNType(); }
    void getTitles(std::vector<std::string>& titles) const override {
        const int nType = getNType();
        std::vector<std::string> inTitles;
        categories[UNPAIRED]->getTitles(inTitles);
        assert((int)inTitles.size() == nType);
        for (const std::string& t : inTitles) titles.push_back("CATEGORY\t" + t);
    }
    void getTextOutputs(std::vector<std::vector<std::string>>& lines) const override {
        const int nType = getNType();
        lines.assign(size_t(nType), {});
        std::vector<std::vector<std::string>> inTextOutput[4];
        for (size_t i = 0; i < categories.size(); ++i) {
            categories[i]->getTextOutputs(inTextOutput[i]);
            assert((int)inTextOutput[i].size() == nType);
        }
        auto append = [&](int c) {
            for (int j = 0; j < nType; ++j)
                for (const std::string& row : inTextOutput[c][size_t(j)])
                    lines[size_t(j)].push_back(std::string(readCategoryName(c)) + "\t" + row);
        };
        const bool paired = categories[FIRST_OF_PAIR]->getReadCount() > 0;
        if (paired) {
            append(FIRST_OF_PAIR);
            append(SECOND_OF_PAIR);
            append(PAIR);
        }
        // Without paired reads the UNPAIRED rows are written even at a count of 0, so empty input
        // still gets whatever rows the metric gives for it.
        if (categories[UNPAIRED]->getReadCount() >= 1 || !paired) append(UNPAIRED);
    }
    int64_t getReadCount() const override {
        // PAIR already covers both ends. For a metric that counts each read once, 20 paired and 3
        // unpaired reads give 23; adding the two end categories as well would give 43.
        return categories[UNPAIRED]->getReadCount() + categories[PAIR]->getReadCount();
    }

private:
    static std::unique_ptr<Metric> makeMetric(const Builder& builder) {
        return std::make_unique<Metric>(&builder.getSettings());
    }

    std::array<std::unique_ptr<Metric>, 4> categories;
    std::unique_ptr<Metric> scratch;
};
