/*
 * Corrects cell barcodes held in text tags of reads, or in check mode compares the raw barcode
 * with the corrected one. Options are set first, then init fixes the distance settings and loads
 * the whitelist, and clones made after that share the list. For each read, decide picks a drop,
 * pass or tag outcome without touching the record, and the two apply methods carry it out on a
 * bare record or on a Read. Counts of distances gather in each engine and flow back to the
 * builder's engine as clones are destroyed.
 */
#include "readdata/filters/CorrectBarcodeReadTransform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string_view>

#include "readdata/bam/BamRecord.h"
#include "readdata/bam/SamTag.h"
#include "readdata/filters/FilterOptions.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "base/Exception.h"
#include "base/TextUtil.h"
#include "readdata/io/TextLines.h"

namespace {

// A text tag's value, null when the record has no such tag or it is not text.
const char* textTag(const bam1_t* record, const std::string& tag) {
    const uint8_t* t = bam1_aux_find(record, tag.c_str());
    return t ? aux_string_value(t) : nullptr;
}

}  // namespace

CorrectBarcode::CorrectBarcode(const std::string& name) : name(name) {}

// A clone folds its counters in and prints nothing, so the table comes out once, from the
// builder's engine, and only after a successful init. Clones must therefore be gone before that
// engine is.
CorrectBarcode::~CorrectBarcode() {
    if (source_) {
        // Clones may end on different threads, so the additions are serialised by the lock of the
        // engine they share.
        std::lock_guard<std::mutex> hold(source_->lock_);
        for (int k = 0; k < kCounters; ++k) source_->counters[k] += counters[k];
        return;
    }
    if (!ready_) return;
    fprintf(stderr, "ed\tcounts\n");
    for (int k = 0; k < kCounters; ++k)
        if (counters[k]) fprintf(stderr, "%d\t%lld\n", k, static_cast<long long>(counters[k]));
}

// Copies settings and the whitelist pointer as they are now, so a clone taken before init would
// have neither. Counters are left at zero, or counts would be added twice at the end.
std::unique_ptr<CorrectBarcode> CorrectBarcode::clone() const {
    auto c = std::make_unique<CorrectBarcode>(name);
    c->shared = true;
    c->whitelistPath = whitelistPath;
    c->rawTag = rawTag;
    c->correctedTag = correctedTag;
    c->umiTag = umiTag;
    c->barcodeLen = barcodeLen;
    c->umiLen = umiLen;
    c->countBound = countBound;
    c->editBound = editBound;
    c->dangling = dangling;
    c->settings = settings;
    c->checkDistance = checkDistance;
    c->dropUncorrected = dropUncorrected;
    c->whitelist = whitelist;
    // Counts always reach the builder's engine, whatever the clone's parent.
    c->source_ = source_ ? source_ : const_cast<CorrectBarcode*>(this);
    return c;
}

bool CorrectBarcode::setOptions(const char* args) {
    if (!args) return true;
    std::map<std::string, std::string> kv;
    parseKeyValueList(args, ",", "=", kv);
    // Any 32-bit value is accepted for these keys; parseIntOption refuses text that is no number
    // or does not fit.
    const std::pair<const char*, int32_t*> numbers[] = {
        {"barcode_len", &barcodeLen}, {"umi_len", &umiLen},          {"ecc_lev_dist", &editBound},
        {"ecc_dist", &countBound},    {"ecc_dangling", &dangling},   {"check_ed", &checkDistance},
        {"rm_no_cb", &dropUncorrected},
    };
    const std::pair<const char*, std::string*> tags[] = {
        {"uncorrected_barcode_tag", &rawTag},
        {"corrected_barcode_tag", &correctedTag},
        {"corrected_umi_tag", &umiTag},
    };
    bool ok = true;
    for (const auto& e : kv) {
        const std::string& key = e.first;
        const std::string& value = e.second;
        // Keys of no option are ignored; numbers are decimal.
        if (key == "whitelist") whitelistPath = value;
        for (const auto& n : numbers) {
            if (key != n.first) continue;
            if (!parseIntOption(name, key, value, INT32_MIN, INT32_MAX, n.second, 10)) ok = false;
        }
        for (const auto& t : tags) {
            if (key != t.first) continue;
            // These names are later used to find and write tags in records, so a malformed one is
            // refused here and the former name stays.
            if (!isSamTagName(value)) {
                fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str());
                ok = false;
            } else {
                *t.second = value;
            }
        }
    }
    // Placed after the loop, so the order of the keys does not matter: ecc_lev_dist=3 with
    // ecc_dist=5 leaves both bounds at 3.
    if (editBound > 0) countBound = editBound;
    // Check mode compares two tags of the same read and needs no list.
    if (checkDistance == 0 && whitelistPath.empty()) {
        fprintf(stderr, "%s: requires whitelist\n", name.c_str());
        return false;
    }
    return ok;
}

namespace {

// Why a whitelist entry is no barcode (empty when it is one): bases, N and
// the "-" of a dual barcode only, of barcode_len when that is given.
std::string whitelistEntryFault(const std::string& entry, int barcodeLength) {
    if (entry.empty()) return "is no barcode";
    // The zero test is needed because strchr also finds the terminator of its string, and would
    // let a NUL character through.
    for (char c : entry)
        if (c == 0 || !strchr("ACGTN-", c)) return "holds a character other than A, C, G, T, N or -";
    if (barcodeLength > 0 && entry.size() != size_t(barcodeLength))
        return "is " + std::to_string(entry.size()) + " characters long, not barcode_len " +
               std::to_string(barcodeLength);
    return std::string();
}

}  // namespace

bool CorrectBarcode::init() {
    // Taken from the options once, here; a bound changed later would not reach the distance
    // computation.
    settings = BarcodeDistance{countBound, editBound, dangling, 1};
    if (checkDistance != 0) {
        ready_ = true;
        return true;
    }
    const std::unique_ptr<TextLineReader> f = TextLineReader::open(whitelistPath);
    if (!f) {
        fprintf(stderr, "Failed to open file %s: %s\n", whitelistPath.c_str(), strerror(errno));
        return false;
    }
    auto list = std::make_shared<BarcodeWhitelist>();
    std::string bad;
    try {
        // Stops at the first bad entry, whose line number goes into the message. An empty line
        // counts as bad, while one starting with # is skipped.
        for (std::string_view line; bad.empty() && f->next(&line);) {
            if (!line.empty() && line[0] == '#') continue;
            const std::string entry(line);
            bad = whitelistEntryFault(entry, barcodeLen);
            if (!bad.empty()) bad = "line " + std::to_string(f->lineNumber()) + ": \"" + entry + "\" " + bad;
            // The set keeps a repeated entry once. Twice in the list, it would tie with itself and
            // could never be chosen as the nearest.
            list->emplace(entry);
        }
    } catch (const RuntimeError& e) {
        // It names the file and the line.
        fprintf(stderr, "%s\n", e.what());
        return false;
    }
    // A wrong entry would be written into reads as their barcode, and an
    // empty list corrects none.
    if (!bad.empty() || list->empty()) {
        fprintf(stderr, "%s: invalid whitelist %s, %s\n", name.c_str(), whitelistPath.c_str(),
                bad.empty() ? "which holds no barcode" : bad.c_str());
        return false;
    }
    // Published only when complete, and read-only from then on, so clones can search it without a
    // lock.
    whitelist = std::move(list);
    ready_ = true;
    return true;
}

CorrectBarcode::Outcome CorrectBarcode::decide(const bam1_t* record) {
    return checkDistance ? check(record) : correct(record);
}

// Tries an exact lookup first and measures the distance to each whitelist entry only when that
// fails. A read without the raw tag is dropped whatever rm_no_cb says.
CorrectBarcode::Outcome CorrectBarcode::correct(const bam1_t* record) {
    const char* v = textTag(record, rawTag);
    if (!v) return kDrop;
    // A copy: the record's tag block may move once tags are written.
    raw_.assign(v);
    // A barcode_len of 0, or one not below the text's length, takes the whole text. With 16 and a
    // raw value of 26 characters, the first 16 are the barcode.
    const size_t blen = barcodeLen > 0 && size_t(barcodeLen) < raw_.size() ? size_t(barcodeLen) : raw_.size();
    const std::string_view barcode(raw_.data(), blen);
    const BarcodeWhitelist& list = *whitelist;
    auto exact = list.find(barcode);
    if (exact != list.end()) {
        cb_.assign(barcode);
        count(0);
    } else if (list.empty()) {
        count(15);
        return dropUncorrected ? kDrop : kPass;
    } else {
        // The scan cannot stop at the first close entry, as a later one may be nearer or equally
        // near.
        int best = INT_MAX, ties = 0;
        const std::string* nearest = nullptr;
        for (const std::string& w : list) {
            const int d = settings.distance(w.data(), int(w.size()), barcode.data(), int(blen));
            if (d < best) {
                best = d;
                ties = 1;
                nearest = &w;
            } else if (d == best) {
                ++ties;
            }
        }
        // Counted before the bound is tested, so the table also covers barcodes that stay
        // uncorrected.
        count(best);
        // Two entries at the same least distance leave the choice open, so neither is used. With a
        // bound of 2, distances 1 and 2 choose the first entry, but 2 and 2 choose none.
        if (best > editBound || ties != 1) return dropUncorrected ? kDrop : kPass;
        cb_ = *nearest;
    }
    // umi_ still holds the value of an earlier read, so this flag alone tells whether it belongs
    // to the current one.
    haveUmi_ = false;
    if (!cb_.empty() && umiLen >= 1 && raw_.size() > cb_.size()) {
        // With umi_len 12, a raw value of 26 and a barcode of 16, take is min(12, 10) = 10. The
        // size test above keeps the subtraction from wrapping.
        const size_t take = std::min(size_t(umiLen), raw_.size() - cb_.size());
        umi_.assign(raw_, cb_.size(), take);
        haveUmi_ = true;
    }
    return kTag;
}

CorrectBarcode::Outcome CorrectBarcode::check(const bam1_t* record) {
    const char* u = textTag(record, rawTag);
    if (!u) {
        // Only for the raw tag XR is a missing value rebuilt, by joining CR and UR. The joined
        // text lives in a member, so the pointer stays valid for the comparison.
        if (rawTag != "XR") return kDrop;
        const char* cr = textTag(record, "CR");
        const char* ur = textTag(record, "UR");
        if (!cr || !ur) return kDrop;
        joined_.assign(cr);
        joined_ += ur;
        u = joined_.c_str();
    }
    const char* c = textTag(record, correctedTag);
    if (!c) return kDrop;
    const int d = settings.distance(u, int(strlen(u)), c, int(strlen(c)));
    count(d);
    // Close pairs are the ones removed: with check_ed=2, distance 1 is dropped and distance 3
    // passes.
    return d <= checkDistance ? kDrop : kPass;
}

bool CorrectBarcode::apply(bam1_t* record) {
    const Outcome o = decide(record);
    if (o == kDrop) return false;
    if (o == kTag) {
        // The length includes the terminating NUL that a Z tag carries. The second tag is written
        // only if the first succeeded.
        const int rc = bam1_aux_set(record, correctedTag.c_str(), 'Z', int(cb_.size() + 1),
                                    reinterpret_cast<const uint8_t*>(cb_.c_str()));
        if (rc < 0 || (haveUmi_ && bam1_aux_set(record, umiTag.c_str(), 'Z', int(umi_.size() + 1),
                                                 reinterpret_cast<const uint8_t*>(umi_.c_str())) < 0))
            throw std::bad_alloc();
    }
    return true;
}

Read* CorrectBarcode::apply(Read* read) {
    // A read without a record of its own is judged on one written from it.
    BAMRead* br = dynamic_cast<BAMRead*>(read);
    std::unique_ptr<BAMRead> made(br ? nullptr : writableBAMRead(read, 64));
    if (made) br = made.get();
    const Outcome o = decide(&br->bam);
    if (o == kDrop) return nullptr;
    // A record made for the judgement replaces the read here, while on a drop its unique_ptr frees
    // it.
    if (o == kPass) return made ? made.release() : read;
    BAMRead* out = setTextTags(br, correctedTag.c_str(), cb_, haveUmi_ ? umiTag.c_str() : nullptr, &umi_);
    made.release();  // out is made itself when there is one
    return out;
}

CorrectBarcodeReadTransform::CorrectBarcodeReadTransform(const std::string& name)
    : ReadFilter(name), engine(new CorrectBarcode(name)) {}

CorrectBarcodeReadTransform::CorrectBarcodeReadTransform(const std::string& name,
                                                         std::unique_ptr<CorrectBarcode> engine)
    : ReadFilter(name), engine(std::move(engine)) {}

bool CorrectBarcodeReadTransform::setOptions(const char* args) {
    const bool ok = engine->setOptions(args);
    // Added even when other options failed; in check mode the path may be empty and is then left
    // out.
    if (!engine->whitelistPath.empty()) inputFiles.push_back(engine->whitelistPath);
    return ok;
}

// Cloning the engine, not building a new one, is what keeps the whitelist shared and leads the
// counts back to the builder's engine.
std::unique_ptr<ReadTransform> CorrectBarcodeReadTransform::clone(FAHandle* reference) const {
    return std::make_unique<CorrectBarcodeReadTransform>(name, engine->clone());
}

void CorrectBarcodeReadTransform::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,whitelist=STRING\n", name);
    fprintf(stderr, "\n");
}

TemplateReadFilterBuilder<CorrectBarcodeReadTransform> correctBarcodeReadTransformBuilder("CorrectBarcodeReadTransform",
                                                                                          "__INTERNAL__", readFilterParamsOf("CorrectBarcodeReadTransform"));
