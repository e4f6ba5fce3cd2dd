/*
 * Applies the results of a recalibration run to variant records by merging score annotations into
 * INFO and deriving a FILTER value from the score. parseParams comes first, then load, which fills
 * the tranches and opens the recalibration reader. After that, fetch caches the recalibration
 * records of a region and apply looks edited records up in that cache. RecordEdit holds the split
 * FILTER list and INFO between its parse and appendLine, and borrows the other columns from the
 * record. InfoMap serves both sides and keeps its keys sorted and unique, which its binary search
 * depends on.
 */
#include "algo/vqsr/VqsrModel.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/vqsr/DatumCollect.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TextUtil.h"

// ------------------------------------------------------------------ InfoMap

InfoMap::Item& InfoMap::push() {
    // Slots from n_ on are spares from earlier records, so a reused one still holds old text and
    // the caller must set both key and value. Growing the vector can move the items, which
    // invalidates references and pointers from find.
    if (n_ == items_.size()) items_.emplace_back();
    return items_[n_++];
}

// Binary search for the first live slot whose key is not below the given one; n_ when there is
// none. strcmp and std::string's operator< both compare unsigned bytes, so the search agrees with
// the sort in parse.
size_t InfoMap::lowerBound(const char* key) const {
    size_t lo = 0, hi = n_;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (strcmp(items_[mid].key.c_str(), key) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void InfoMap::parse(const char* info) {
    n_ = 0;
    if (!info[0] || (info[0] == '.' && !info[1])) return;
    const char* p = info;
    for (;;) {
        const char* semi = strchr(p, ';');
        const size_t len = semi ? size_t(semi - p) : strlen(p);
        // The search stops at the item's end, so a flag does not pick up the '=' of a later item.
        // Only the first '=' splits: "A=b=c" gives key A and value "b=c".
        const char* eq = static_cast<const char*>(memchr(p, '=', len));
        const size_t keyLen = eq ? size_t(eq - p) : len;
        if (keyLen > 0) {
            Item& it = push();
            it.key.assign(p, keyLen);
            if (eq)
                it.value.assign(eq + 1, len - keyLen - 1);
            else
                it.value.clear();
        }
        if (!semi) break;
        p = semi + 1;
    }
    // Sorted by key with equal keys in input order; the last of each run
    // wins. Records carry a handful of keys: insertion sort, no buffer.
    auto less = [](const Item& a, const Item& b) { return a.key < b.key; };
    if (n_ <= 64) {
        // The strict comparison stops an item behind an equal key, which keeps duplicates in input
        // order as the step below requires.
        for (size_t i = 1; i < n_; ++i)
            for (size_t j = i; j > 0 && less(items_[j], items_[j - 1]); --j) std::swap(items_[j], items_[j - 1]);
    } else {
        std::stable_sort(items_.begin(), items_.begin() + long(n_), less);
    }
    size_t out = 0;
    for (size_t i = 0; i < n_; ++i) {
        // Skipping an item whose successor has the same key leaves the last of the run.
        // "DP=5;DB;DP=7" sorts to DB, DP=5, DP=7 and shrinks to DB, DP=7 with n_ = 2.
        if (i + 1 < n_ && items_[i + 1].key == items_[i].key) continue;
        // Swapping rather than assigning keeps the dropped item's string storage in a spare slot.
        if (out != i) std::swap(items_[out], items_[i]);
        ++out;
    }
    n_ = out;
}

const std::string* InfoMap::find(const char* key) const {
    const size_t i = lowerBound(key);
    return i < n_ && items_[i].key == key ? &items_[i].value : nullptr;
}

// key and value must not refer to entries of this same map, because push may reallocate the items
// before they are copied.
bool InfoMap::addIfAbsent(const std::string& key, const std::string& value) {
    size_t i = lowerBound(key.c_str());
    if (i < n_ && items_[i].key == key) return false;
    Item& slot = push();
    slot.key = key;
    slot.value = value;
    // Move the new slot down to its place.
    for (size_t j = n_ - 1; j > i; --j) std::swap(items_[j], items_[j - 1]);
    return true;
}

void InfoMap::erase(const char* key) {
    const size_t i = lowerBound(key);
    if (i >= n_ || items_[i].key != key) return;
    // Walks the erased item to the end of the live range, so the order of the others holds and its
    // slot becomes a spare.
    for (size_t j = i; j + 1 < n_; ++j) std::swap(items_[j], items_[j + 1]);
    --n_;
}

void InfoMap::appendText(std::string& out) const {
    if (n_ == 0) {
        out += '.';
        return;
    }
    for (size_t i = 0; i < n_; ++i) {
        if (i) out += ';';
        out += items_[i].key;
        // An empty value is written without '=', so an item read as "KEY=" comes back as "KEY",
        // the same as a flag.
        if (!items_[i].value.empty()) {
            out += '=';
            out += items_[i].value;
        }
    }
}

// ------------------------------------------------------------------ RecordEdit

void RecordEdit::parse(const VCFCache::Event& r) {
    record = &r;
    typeBits = variantTypeBits(r, nullptr);
    filters.clear();
    splitString(r.column(VCFCache::Event::FILTER), ";", filters);
    info.parse(r.infoColumn());
}

void RecordEdit::addFilter(const std::string& text) {
    if (filters.empty()) {
        filters.push_back(text);
        return;
    }
    const std::string& first = filters[0];
    if (first.empty() || first == "." || strcasecmp(first.c_str(), "PASS") == 0) {
        // A neutral first value discards the whole list, including whatever follows it. The new
        // text then stands alone, while a real first filter such as q10 is kept and becomes
        // "q10;text".
        filters.resize(1);
        filters[0] = text;
        return;
    }
    if (std::find(filters.begin(), filters.end(), text) == filters.end()) filters.push_back(text);
}

bool RecordEdit::filtersAccepted(const std::set<std::string>& ignored) const {
    // An empty list is accepted. The lookup in ignored is case-sensitive, unlike the PASS test.
    for (const std::string& f : filters)
        if (!filterValueNeutral(f.data(), f.size()) && !ignored.count(f)) return false;
    return true;
}

void RecordEdit::appendLine(std::string& out) const {
    typedef VCFCache::Event E;
    const E& r = *record;
    out += r.chrom();
    out += '\t';
    char num[16];
    // Positions are held 0-based and written 1-based: pos 99 is printed as 100.
    snprintf(num, sizeof num, "%u", unsigned(r.pos) + 1);
    out += num;
    for (const E::Column c : {E::ID, E::REF, E::QUAL, E::FILTER}) {
        // Stops at the first column the record lacks, so later columns cannot shift into its
        // place.
        if (!r.has(c)) break;
        out += '\t';
        if (c == E::FILTER) {
            if (filters.empty()) {
                out += "PASS";
            } else {
                for (size_t i = 0; i < filters.size(); ++i) {
                    if (i) out += ';';
                    out += filters[i];
                }
            }
        } else {
            out += r.column(c);
        }
        if (c == E::REF) {
            out += '\t';
            out += r.altColumn();  // alt-text: the record written back as read
        }
    }
    if (r.hasInfo()) {
        out += '\t';
        info.appendText(out);
    }
    if (r.hasFormat()) {
        out += '\t';
        out += r.formatColumn();
    }
    if (r.hasSamples()) {
        out += '\t';
        out += r.samplesColumn();
    }
    out += '\n';
}

// ------------------------------------------------------------------ VqsrModel

namespace {

// Named string objects rather than literals, because filterFor returns a reference that has to
// outlive the call.
const std::string kPass = "PASS";
const std::string kLowVqslod = "LOW_VQSLOD";

}  // namespace

std::string VqsrModel::varTypeText() const {
    auto it = params.find("var_type");
    return it == params.end() ? std::string() : it->second;
}

bool VqsrModel::parseParams(const std::map<std::string, std::string>& given) {
    params = given;
    const char* n = name.c_str();
    bool ok = true;
    // The loop goes on after a bad parameter so that one run reports all the problems.
    for (const auto& kv : params) {
        const char* key = kv.first.c_str();
        const char* value = kv.second.c_str();
        if (kv.first == "var_type") {
            if (!strcasecmp(value, "SNP"))
                varType = VM_SNP;
            else if (!strcasecmp(value, "INDEL"))
                varType = VM_INDEL;
            else if (!strcasecmp(value, "BOTH"))
                varType = VM_BOTH;
            else {
                REPORT_ERROR("%s: Invalid %s value %s\n", n, key, value);
                ok = false;
            }
        } else if (kv.first == "recal") {
            // The engines need the records: an empty path cannot stand.
            if (kv.second.empty()) {
                REPORT_ERROR("%s: Empty %s param\n", n, key);
                ok = false;
            }
            recalPath = kv.second;
        } else if (kv.first == "tranches_file") {
            tranchesPath = kv.second;
        } else if (kv.first == "sensitivity") {
            double v = 0;
            const NumberText rc = readFiniteDouble(value, &v, 0.0, 100.0);
            if (rc == NumberText::NotANumber) {
                REPORT_ERROR("%s: Invalid %s value %s\n", n, key, value);
                ok = false;
            } else if (rc == NumberText::OutOfRange) {
                REPORT_ERROR("%s: %s val %s is out of range [%s, %s]\n", n, key, value, "0.000000", "100.000000");
                ok = false;
            } else {
                // Stored only when valid. A rejected value leaves -DBL_MAX, which reads as "not
                // given", and since accepted values start at 0 the sign alone tells the two modes
                // apart.
                sensitivity = v;
            }
        } else if (kv.first == "vqslod_cutoff") {
            double v = 0;
            if (readFiniteDouble(value, &v) != NumberText::Ok) {
                REPORT_ERROR("%s: Invalid %s value %s\n", n, key, value);
                ok = false;
            } else {
                cutoff = v;
            }
        } else {
            REPORT_ERROR("%s: Unknown param %s\n", n, key);
            ok = false;
        }
    }
    // Checks presence only; an empty tranches_file passes here.
    for (const char* key : {"recal", "var_type", "tranches_file"})
        if (!params.count(key)) {
            REPORT_ERROR("%s: Missing param %s\n", n, key);
            ok = false;
        }
    return ok;
}

bool VqsrModel::load() {
    bool ok = true;
    // -DBL_MAX marks a setting that was not given. With neither one given the cut-off becomes 0,
    // so records with a VQSLOD of 0 or more pass.
    if (sensitivity >= 0 && cutoff != -DBL_MAX) {
        REPORT_ERROR("%s: Cannot set both --sensitivity and --vqslod_cutoff\n", name.c_str());
        ok = false;
    } else if (sensitivity < 0 && cutoff == -DBL_MAX) {
        cutoff = 0;
    }
    // Reads the sensitivity, so parseParams must have run before. Without a sensitivity its value
    // of -DBL_MAX lets every finite target through the comparison.
    keepTranches(readTranchesFile(tranchesPath));
    if (!recalPath.empty()) {
        GenomeIndex::Param param;
        param.preset = "vcf";
        recal = std::make_unique<VCFCache>(recalPath.c_str(), param);
    }
    return ok;
}

void VqsrModel::keepTranches(std::vector<std::unique_ptr<Tranche>> all) {
    // With no tranche at or above the sensitivity nothing could be filtered:
    // every record would PASS.
    if (truthSensitivityMode()) {
        bool reached = false;
        std::string targets;
        char num[400];  // room for "%.2f" of any double
        for (const auto& t : all) {
            reached = reached || t->targetTruthSensitivity >= sensitivity;
            snprintf(num, sizeof num, "%s%.2f", targets.empty() ? "" : ", ", t->targetTruthSensitivity);
            targets += num;
        }
        if (all.empty())
            throw InvalidArgument(name + ": Tranches file " + tranchesPath +
                                  " holds no tranche (VarCal found no truth site); --sensitivity needs one");
        if (!reached) {
            snprintf(num, sizeof num, "%g", sensitivity);
            throw InvalidArgument(name + ": Tranches file " + tranchesPath + " has no tranche at truth sensitivity " +
                                  num + " or above (its targets: " + targets + ")");
        }
    }
    tranches.clear();
    // The input order is kept, and filterFor relies on it being descending. With sensitivity 99,
    // targets 100, 99.9, 99 and 90 leave the first three, and 99 becomes the passing tranche.
    for (auto& t : all)
        if (t->targetTruthSensitivity >= sensitivity) tranches.push_back(std::move(t));
    belowAll_.clear();
    // Stored as a member because filterFor returns it by reference; it has to be rebuilt whenever
    // the tranches change.
    if (!tranches.empty()) belowAll_ = tranches.front()->name + "+";
}

// Tranches are copied deeply and the reader gets its own object, so the two models share no
// mutable tranche. The fetched records are not carried over: the copy needs its own fetch before
// apply can match anything.
std::unique_ptr<VqsrModel> VqsrModel::clone() const {
    std::unique_ptr<VqsrModel> m(new VqsrModel(name));
    m->params = params;
    m->varType = varType;
    m->recalPath = recalPath;
    m->tranchesPath = tranchesPath;
    for (const auto& t : tranches) m->tranches.push_back(std::make_unique<Tranche>(*t));
    if (recal) m->recal = std::make_unique<VCFCache>(*recal);
    m->sensitivity = sensitivity;
    m->cutoff = cutoff;
    m->belowAll_ = belowAll_;
    return m;
}

const std::string& VqsrModel::filterFor(double x) const {
    // Searches from the strictest cut-off down and takes the first one x reaches. With A (minimum
    // -2) then B (minimum 1.5), x = 2 gives PASS, 0 gives A, and -3 gives "A+". A NaN fails every
    // comparison and also ends at "A+".
    if (truthSensitivityMode()) {
        // Tranches run from the highest target (lowest cut-off) down; the
        // last one's records pass.
        for (size_t i = tranches.size(); i-- > 0;)
            if (tranches[i]->minVQSLod <= x) return i + 1 == tranches.size() ? kPass : tranches[i]->name;
        // No tranche left: nothing to filter against.
        return tranches.empty() ? kPass : belowAll_;
    }
    // A VQSLOD that is not a number does not reach any cut-off.
    return x >= cutoff ? kPass : kLowVqslod;
}

void VqsrModel::addFilterLines(std::map<std::string, std::string>& lines) const {
    char buf[1200];
    if (truthSensitivityMode()) {
        // The last tranche gets no line because its records pass. Each other one spans from its
        // own minimum up to the next tranche's, the same ranges filterFor uses.
        for (size_t i = 0; i + 1 < tranches.size(); ++i) {
            const Tranche& t = *tranches[i];
            snprintf(buf, sizeof buf,
                     "##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level for %s model at VQS Lod: %f <= x "
                     "< %f\">\n",
                     t.name.c_str(), variantModeName(t.model).c_str(), t.minVQSLod, tranches[i + 1]->minVQSLod);
            lines.emplace(t.name, buf);
        }
        if (!tranches.empty()) {
            const Tranche& t = *tranches.front();
            snprintf(buf, sizeof buf,
                     "##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for %s model at VQS Lod < %f\">\n",
                     t.name.c_str(), variantModeName(t.model).c_str(), t.minVQSLod);
            lines.emplace(belowAll_, buf);
        }
    } else {
        snprintf(buf, sizeof buf, "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < %f\">\n", cutoff);
        lines.emplace(kLowVqslod, buf);
    }
    lines.emplace(kPass, "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");
}

void VqsrModel::fetch(const char* contig, Locus begin, Locus end) {
    // Cleared before the early return, so a model without a reader has nothing left from a
    // previous region to match.
    records_.clear();
    byPos_.clear();
    if (!recal) return;
    recal->setContig(contig);
    recal->prefetch(begin, end);
    recal->fetchRecords(begin, end, records_);  // records: VarCal's own recalibration records, matched to the calls
    for (size_t i = 0; i < records_.size(); ++i) byPos_.emplace_back(records_[i]->pos, uint32_t(i));
    // Pairs compare by position and then by index, which keeps records at one position in file
    // order. apply needs this order for its binary search.
    if (!std::is_sorted(byPos_.begin(), byPos_.end())) std::sort(byPos_.begin(), byPos_.end());
}

// Needs a fetch that covers the record's position. The first recalibration record with the same
// start, the same end and a VQSLOD is used.
bool VqsrModel::apply(RecordEdit& edit) {
    const uint32_t pos = edit.record->pos;
    // VarCal writes END as the position plus the length of REF, also for a
    // record with an INFO END of its own (a symbolic allele's).
    const long refEnd = long(pos) + long(strlen(edit.record->column(VCFCache::Event::REF)));
    // Index 0 is the smallest possible second member, so the search lands on the first record at
    // this position.
    auto it = std::lower_bound(byPos_.begin(), byPos_.end(), std::make_pair(pos, uint32_t(0)));
    for (; it != byPos_.end() && it->first == pos; ++it) {
        scratch_.parse(records_[it->second]->infoColumn());
        const std::string* end = scratch_.find("END");
        if (!end || !scratch_.find("VQSLOD")) continue;
        // The reader has read END whole into the record's end.
        if (long(records_[it->second]->end) != refEnd) continue;
        const std::string* lod = scratch_.find("VQSLOD");
        double value = 0;
        if (readFiniteDouble(lod->c_str(), &value) != NumberText::Ok)
            throw RuntimeError(name + ": Invalid VQSLOD value \"" + *lod + "\" in recalibration file " + recalPath +
                               " at " + edit.record->chrom() + ":" + std::to_string(pos + 1) + ": not a finite number");
        // The record's own END goes only when it says no more than REF does.
        const std::string* own = edit.info.find("END");
        // Worked out before the copy, since addIfAbsent can move the items that own points into.
        // For pos 99 and REF "ACG", refEnd is 102: an own END that gives 102 is dropped, another
        // is kept.
        const bool keepOwn = own && long(edit.record->end) != refEnd;
        // Keys the record already has keep their own values, VQSLOD included, and the filter below
        // is chosen from whichever value is then in the edit.
        for (size_t i = 0; i < scratch_.size(); ++i) edit.info.addIfAbsent(scratch_.at(i).key, scratch_.at(i).value);
        // Also removes the END just copied from the recalibration record when the call had none.
        if (!keepOwn) edit.info.erase("END");
        break;
    }
    const std::string* lod = edit.info.find("VQSLOD");
    if (!lod) return false;
    // Own values are read whole by the caller, the copied ones above.
    double value = 0;
    readFiniteDouble(lod->c_str(), &value);
    edit.addFilter(filterFor(value));
    return true;
}
