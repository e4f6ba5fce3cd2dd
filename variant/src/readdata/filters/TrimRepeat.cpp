/*
 * Finds short tandem repeats in a read's bases and flattens the qualities in their middle. Each
 * read is scanned once into a scratch list, which is then walked again to write the qualities, so
 * nothing may refill the list in between. A writable read is asked for only when at least one
 * quality will change. The scratch list makes an instance unfit for use by two threads at once;
 * clones carry the settings but start with an empty list.
 */
#include "readdata/filters/TrimRepeat.h"
#include "base/DataNumber.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/FilterOptions.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "base/StringUtil.h"

bool TrimRepeat::setOptions(const char* args) {
    if (!args) return true;
    std::map<std::string, std::string> kv;
    splitKeyValuesByChar(args, kv, ',', '=');
    bool ok = true;
    for (const auto& e : kv) {
        const std::string& key = e.first;
        if (key == "max_repeat_unit" || key == "min_repeat_span") {
            // A whole decimal number that fits an int; an empty value reads as 0.
            const char* s = e.second.c_str();
            int v = 0;
            if (*s && readWholeInt<int>(s, 0, INT_MAX, &v) != NumberText::Ok) {
                // A bad value leaves the field as it was and the remaining options are still read,
                // so one call reports every bad entry.
                fprintf(stderr, "%s: option %s invalid value %s\n", name.c_str(), key.c_str(), s);
                ok = false;
                continue;
            }
            (key == "max_repeat_unit" ? maxRepeatUnit : minRepeatSpan) = int32_t(v);
        } else if (key == "rgid") {
            rgid = e.second;
        } else {
            fprintf(stderr, "%s: unknown option %s\n", name.c_str(), key.c_str());
            ok = false;
        }
    }
    return ok;
}

std::unique_ptr<ReadTransform> TrimRepeat::clone(FAHandle*) const {
    auto f = std::make_unique<TrimRepeat>(name);
    f->maxRepeatUnit = maxRepeatUnit;
    f->minRepeatSpan = minRepeatSpan;
    f->rgid = rgid;
    return f;
}

void TrimRepeat::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,max_repeat_unit=INT,min_repeat_span=INT,rgid=RG\n", name);
    fprintf(stderr, "\n");
}

const std::vector<TrimRepeat::Repeat>& TrimRepeat::findRepeats(const char* s, int len) {
    repeats_.clear();
    const int64_t m = minRepeatSpan;
    for (int n = 0; n < len; ++n) {
        // A unit as long as the rest of the read cannot repeat.
        const int units = maxRepeatUnit < len - n ? maxRepeatUnit : len - n;
        // Shorter units are tried first, so a run of one base is found with unit 1 and not as a
        // repeat of pairs. A start with fewer than m bases left is not tried.
        for (int i = 1; i <= units && int64_t(len) >= n + m; ++i) {
            int j = n + i;
            if (j >= len) continue;
            while (j < len && s[j] == s[j - i]) ++j;
            if (j == len) continue;  // runs to the end of the read
            // The span counts the first unit too. In GAAAAAACT with n = 1 and i = 1, j stops at 7
            // and the span is 6.
            const int span = j - n;
            if (n == 0 || span < m) {
                if (span < m) continue;
                n += span - i;  // a repeat at the start of the read: skipped
                break;
            }
            if (j + 1 < len) repeats_.push_back({n, span});
            // With the loop's own step the search resumes at j - i + 1: right after a unit 1
            // repeat, but on the last base of a unit 2 repeat, which may begin another.
            n += span - i;
            break;
        }
    }
    return repeats_;
}

Read* TrimRepeat::apply(Read* read) {
    if (!rgid.empty() && (!read->rg || !read->rg->id || rgid != read->rg->id)) return read;
    const int len = read->len;
    const uint8_t* q = read->getQuals();
    if (len <= 0 || !q || q[0] == 0xff) return read;
    const int h = minRepeatSpan / 2;
    bool any = false;
    // With a minimum span of 6, h is 3: a span of 6 has no inner part, while a span of 8 has its
    // offsets 3 and 4 lowered.
    for (const Repeat& r : findRepeats(reinterpret_cast<const char*>(read->getBases()), len)) any |= r.span > 2 * h;
    if (!any) return read;
    // Other views of a shared read keep its qualities.
    BAMRead* out = writableBAMRead(read, 0);
    uint8_t* quals = bam1_qual(&out->bam);
    for (const Repeat& r : repeats_)
        for (int k = h; k < r.span - h; ++k) quals[r.start + k] = 3;
    return out;
}

namespace {
TemplateReadFilterBuilder<TrimRepeat> trimRepeatBuilder("TrimRepeat", "__INTERNAL__", readFilterParamsOf("TrimRepeat"));
}  // namespace
