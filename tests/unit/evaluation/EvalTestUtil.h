// Records parsed from text and module rows printed to text, for the
// evaluation tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/evaluation/VariantEvaluator.h"

namespace evaltest {

// One VCF data line parsed in place, kept alive with its text.
struct Record {
    explicit Record(const std::string& line) : text(line.begin(), line.end()) {
        text.push_back(0);
        if (event.parse(text.data()) != 0) abort();
    }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    std::vector<char> text;
    VCFCache::Event event;
};

// "chr1 100 . REF ALT 50 FILTER . FORMAT samples..." from its varying parts.
inline std::unique_ptr<Record> rec(const std::string& ref, const std::string& alt, const std::string& samples = "GT\t0/1",
                                   const std::string& filter = "PASS", int pos = 100) {
    std::string line = "chr1\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t50\t" + filter + "\t.";
    if (!samples.empty()) line += "\t" + samples;
    return std::make_unique<Record>(line);
}

inline TrackVariant track(const Record* r, int t = 0) {
    TrackVariant v;
    v.set(r ? &r->event : nullptr, t);
    return v;
}

inline VariantPair pair(const Record* eval, const Record* comp) {
    VariantPair p;
    p.eval = track(eval);
    p.comp = track(comp);
    return p;
}

// The eight modules over one cell each.
struct Modules {
    uint64_t loci = 1000;
    std::vector<std::unique_ptr<VariantEvaluator::Evaluator>> list = makeEvaluationModules(&loci);
    std::vector<std::unique_ptr<VariantEvaluator::Evaluation>> cells =
        std::vector<std::unique_ptr<VariantEvaluator::Evaluation>>(8);
    PairView::Scratch scratch;

    size_t index(const std::string& name) const {
        for (size_t i = 0; i < list.size(); ++i)
            if (name == list[i]->name()) return i;
        abort();
    }
    void count(const VariantPair& p) {
        PairView view(p, scratch);
        for (size_t i = 0; i < list.size(); ++i) list[i]->update(cells[i], view);
    }
    bool has(const std::string& name) const { return cells[index(name)] != nullptr; }
    // The printed values of one row, split at the tabs.
    std::vector<std::string> row(const std::string& name, int r = 0) const {
        const size_t i = index(name);
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        list[i]->print(f, cells[i].get(), r);
        fclose(f);
        std::string text(buf, len);
        free(buf);
        std::vector<std::string> v;
        size_t start = 1;  // every value follows a tab
        while (start <= text.size()) {
            size_t tab = text.find('\t', start);
            if (tab == std::string::npos) tab = text.size();
            v.push_back(text.substr(start, tab - start));
            start = tab + 1;
        }
        return v;
    }
    // One value by column name.
    std::string value(const std::string& name, const std::string& column, int r = 0) const {
        const auto& cols = list[index(name)]->columns();
        const auto values = row(name, r);
        for (size_t k = 0; k < cols.size(); ++k)
            if (column == cols[k].name) return k < values.size() ? values[k] : "<missing>";
        return "<no column>";
    }
};

}  // namespace evaltest
