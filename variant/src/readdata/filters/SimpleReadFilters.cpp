/*
 * Implements five filters that each test one property of a read, returning the read to pass it and
 * null to drop it. Their setOptions methods split a comma-separated list into a sorted key map,
 * except for the tag filter, which takes its argument whole. Faults are printed to standard error
 * and turn the result false, and parsing mostly goes on so that one call can report several.
 * Fields may already be changed when it returns false, so such a filter should not be applied.
 * Limits that depend on two fields are checked after the loop, once both have their final values.
 */
#include "readdata/filters/SimpleReadFilters.h"

#include <zlib.h>

#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/bam/SamTag.h"
#include "readdata/filters/FilterOptions.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/TextUtil.h"

namespace {

typedef std::map<std::string, std::string> OptionMap;

void unknownOption(const std::string& name, const std::string& key) {
    fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: Unknown option %s\n")), name.c_str(), key.c_str());
}

// One bounded unsigned option; false after printing its fault.
bool parseBoundedOption(const std::string& name, const std::string& key, const std::string& value, uint32_t lo,
                        uint32_t hi, uint32_t* field) {
    // Code 22 is reported as an invalid value and 34 as one outside lo to hi; other codes count as
    // success.
    int rc = parseUIntInRange(value.c_str(), lo, hi, field);
    if (rc == 22) {
        fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: Invalid %s value %s\n")), name.c_str(), key.c_str(), value.c_str());
        return false;
    }
    if (rc == 34) {
        fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: %s val %s is %s\n")), name.c_str(), key.c_str(), value.c_str(),
                outOfRangeText(lo, hi).c_str());
        return false;
    }
    return true;
}

// A signed decimal integer, read whole. Text that is not a number would
// otherwise silently read as 0 or as its prefix.
bool parseWholeLong(const std::string& value, long* out) {
    int64_t v = 0;
    if (readWholeInt64(value.c_str(), LONG_MIN, LONG_MAX, &v) != NumberText::Ok) return false;
    *out = long(v);
    return true;
}

// DownSampleFilter's ratio, "M/N" or "L-M/N", each part a decimal integer
// read whole; false when the text has another shape.
bool parseRatio(const std::string& value, bool withFirst, int* l, int* m, int* n) {
    // For "2-5/10" with withFirst, the dash is at 1 and the slash at 3, giving L = 2, M = 5 and N
    // = 10. The outputs may be partly written when the result is false.
    const size_t slash = value.find('/');
    if (slash == std::string::npos) return false;
    size_t mBegin = 0;
    if (withFirst) {
        // The search starts at 1 so that a leading minus stays part of L: "-3-5/10" reads as L =
        // -3, which the caller then rejects with its own message.
        const size_t dash = value.find('-', 1);
        if (dash == std::string::npos || dash > slash) return false;
        if (readWholeInt<int>(value.substr(0, dash).c_str(), INT_MIN, INT_MAX, l) != NumberText::Ok) return false;
        mBegin = dash + 1;
    }
    return readWholeInt<int>(value.substr(mBegin, slash - mBegin).c_str(), 0, INT_MAX, m) == NumberText::Ok &&
           readWholeInt<int>(value.substr(slash + 1).c_str(), 0, INT_MAX, n) == NumberText::Ok;
}

// The two-key min/max filters share their shape.
bool parseMinMax(const std::string& name, const char* args, const char* minKey, const char* maxKey, uint32_t hi,
                 uint32_t* minField, uint32_t* maxField) {
    // Without arguments the fields keep their present values, and that is a success.
    if (!args) return true;
    OptionMap kv;
    parseKeyValueList(args, ",", "=", kv);
    bool ok = true;
    for (const auto& e : kv) {
        uint32_t* field = e.first == minKey ? minField : e.first == maxKey ? maxField : nullptr;
        if (!field) {
            unknownOption(name, e.first);
            ok = false;
        } else if (!parseBoundedOption(name, e.first, e.second, 0, hi, field)) {
            ok = false;
        }
    }
    // The check waits for the whole list because a key given alone is compared with the other
    // field's current value: min_map_qual=20 is held against the default maximum of 255. It is
    // skipped after a fault, when the fields may not reflect what was asked.
    if (ok && *minField > *maxField) {
        fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: %s %u is larger than %s %u\n")), name.c_str(), minKey, *minField, maxKey, *maxField);
        ok = false;
    }
    return ok;
}

}  // namespace

// ---- MapQualFilter

Read* MapQualFilter::apply(Read* read) {
    const uint32_t q = read->mapq;
    return q >= minMapQual && q <= maxMapQual ? read : nullptr;
}

bool MapQualFilter::setOptions(const char* args) {
    return parseMinMax(name, args, "min_map_qual", "max_map_qual", 255, &minMapQual, &maxMapQual);
}

void MapQualFilter::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,min_map_qual=INT,max_map_qual=INT\n", name);
    fprintf(stderr, "\n");
}

// ---- ReadLengthFilter

Read* ReadLengthFilter::apply(Read* read) {
    const uint32_t len = uint32_t(read->getLength());
    return len >= minReadLen && len <= maxReadLen ? read : nullptr;
}

bool ReadLengthFilter::setOptions(const char* args) {
    return parseMinMax(name, args, "min_read_len", "max_read_len", 4294967295u, &minReadLen, &maxReadLen);
}

void ReadLengthFilter::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,min_read_len=INT,max_read_len=INT\n", name);
    fprintf(stderr, "\n");
}

// ---- OverclippingFilter

Read* OverclippingFilter::apply(Read* read) {
    int lead = 0, trail = 0;
    read->getSoftClips(lead, trail);
    // Enough aligned bases pass a read whatever its clips. With the default of 30, a read of 100
    // bases clipped by 50 and 30 has 20 left and is dropped. Clipped by 80 at one end, it is
    // dropped only if countBothEnds is false. An unclipped read of 25 bases passes either way.
    if (read->getLength() - lead - trail >= minAlignLen) return read;
    const bool drop = countBothEnds ? (lead > 0 && trail > 0) : (lead > 0 || trail > 0);
    return drop ? nullptr : read;
}

bool OverclippingFilter::setOptions(const char* args) {
    if (!args) return true;
    OptionMap kv;
    parseKeyValueList(args, ",", "=", kv);
    bool ok = true;
    for (const auto& e : kv) {
        if (e.first == "min_align_len") {
            long v = 0;
            // Negative numbers within 32 bits get past this test and reach the next branch, which
            // has a clearer message; -5 goes there, 3000000000 stops here.
            if (!parseWholeLong(e.second, &v) || v > INT32_MAX || v < INT32_MIN) {
                fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: Invalid %s value %s\n")), name.c_str(), e.first.c_str(), e.second.c_str());
                ok = false;
            } else if (v < 0) {
                fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: min_align_len need be non-negative\n")), name.c_str());
                ok = false;
            } else {
                minAlignLen = int32_t(v);
            }
        } else if (e.first == "count_both_ends") {
            if (parseBool(e.second.c_str(), &countBothEnds) != 0) {
                fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: Unknown count_both_ends val %s\n")), name.c_str(), e.second.c_str());
                ok = false;
            }
        } else {
            unknownOption(name, e.first);
            ok = false;
        }
    }
    return ok;
}

void OverclippingFilter::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,min_align_len=INT,count_both_ends=true/false\n", name);
    fprintf(stderr, "\n");
}

// ---- ReadTagFilter

Read* ReadTagFilter::apply(Read* read) {
    // Stays false for a read that is not a BAMRead or lacks the tag, so such reads pass just when
    // exclude is set. The method writes to the member buffer, so one filter object must not run in
    // two threads at once; clone copies the buffer along with the rest.
    bool match = false;
    const BAMRead* br = dynamic_cast<const BAMRead*>(read);
    if (br) {
        const uint8_t* type = bam1_aux_find(&br->bam, spec.c_str());
        if (type) {
            // In a BAM record the two-character tag name stands directly before the type byte, so
            // formatting starts two bytes back to get the text from the tag name on.
            const size_t n = size_t(aux_format(&buffer[0], buffer.size(), type - 2));
            // The lengths have to be equal, so that NM:i:1 does not match a value of 12. A spec of
            // five characters, such as RG:Z:, has an empty value and matches on tag and type
            // alone.
            match = n >= spec.size() && memcmp(buffer.data(), spec.data(), spec.size()) == 0 &&
                    (n == spec.size() || spec.size() == 5);
        }
    }
    return match != exclude ? read : nullptr;
}

bool ReadTagFilter::setOptions(const char* args) {
    // No tag is set by default, so missing arguments are an error here, unlike in the range
    // filters.
    if (!args) {
        fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: tag missing\n")), name.c_str());
        return false;
    }
    const char* rest = args;
    // "-NM:i:0" sets exclude and leaves NM:i:0 as the spec. Without a sign, exclude keeps its
    // current value.
    if (*rest == '-') {
        exclude = true;
        ++rest;
    } else if (*rest == '+') {
        exclude = false;
        ++rest;
    }
    const size_t len = strlen(rest);
    // The length is tested first, which keeps both index accesses inside the text. Five characters
    // are enough, since the value may be empty.
    if (len <= 4 || rest[2] != ':' || rest[4] != ':') {
        fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: invalid tag %s\n")), name.c_str(), rest);
        return false;
    }
    // No record holds a tag of another form: every read would be dropped.
    if (!isSamTagName(std::string(rest, 2))) {
        fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: invalid tag %s: %.2s is not %s\n")), name.c_str(), rest, rest, kSamTagRule);
        return false;
    }
    spec = rest;
    // apply formats into this buffer, so it is resized whenever the spec changes; the extra byte
    // leaves room for a terminator.
    buffer.assign(spec.size() + 1, '\0');
    return true;
}

void ReadTagFilter::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,[-]TAG:TYPE:VALUE\n", name);
    fprintf(stderr, "\n");
}

// ---- DownSampleFilter

Read* DownSampleFilter::apply(Read* read) {
    // With rgid set, sampling is confined to that read group: reads of other groups, or of none,
    // pass unsampled.
    if (!rgid.empty() && (!read->rg || !read->rg->id || rgid != read->rg->id)) return read;
    const char* qname = read->qname ? read->qname : "";
    // The seed is the starting value of the CRC, so the choice depends on name and seed alone and
    // repeats from run to run. A negative seed is taken as its 32-bit pattern: -1 becomes
    // 4294967295.
    uint32_t bucket = uint32_t(crc32(uLong(uint32_t(seed)), reinterpret_cast<const Bytef*>(qname),
                                     uInt(strlen(qname))));
    // Successful options guarantee n >= m > firstBucket, hence n of at least 1; the test prevents
    // a division by zero when the public fields hold something else.
    if (n) bucket %= n;
    // Ratio 1-3/10 keeps buckets 0 to 2 and 4-10/10 keeps 3 to 9, so two filters with the same
    // seed split the reads without overlap.
    return bucket >= firstBucket && bucket < m ? read : nullptr;
}

bool DownSampleFilter::setOptions(const char* args) {
    OptionMap kv;
    if (args) parseKeyValueList(args, ",", "=", kv);
    bool ok = true;
    // Points into kv for the messages below. It is set even when the value does not parse, so that
    // a bad ratio is not also reported as missing.
    const std::string* ratio = nullptr;
    for (const auto& e : kv) {
        const std::string& key = e.first;
        const std::string& value = e.second;
        if (key == "ratio") {
            ratio = &value;
            int l = 0, mm = 0, nn = 0;
            // A minus anywhere selects the L-M/N form, so "-1/2" is refused for lack of a second
            // dash.
            if (value.find('-') != std::string::npos) {
                if (!parseRatio(value, true, &l, &mm, &nn)) {
                    fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: Unknown option value %s\n")), name.c_str(), value.c_str());
                    ok = false;
                    continue;
                }
                if (l < 1) {
                    fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: L must be a positive integer for ratio %s with format L-M/N\n")),
                            name.c_str(), value.c_str());
                    ok = false;
                    continue;
                }
                // L counts from 1 and buckets from 0. The M/N form leaves firstBucket as it is.
                firstBucket = uint32_t(l - 1);
            } else if (!parseRatio(value, false, &l, &mm, &nn)) {
                fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: Unknown option value %s\n")), name.c_str(), value.c_str());
                ok = false;
                continue;
            }
            m = uint32_t(mm);
            n = uint32_t(nn);
        } else if (key == "seed") {
            long v = 0;
            if (!parseWholeLong(value, &v)) {
                fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: Invalid %s value %s\n")), name.c_str(), key.c_str(), value.c_str());
                ok = false;
            } else {
                seed = int32_t(v);
            }
        } else if (key == "rgid") {
            rgid = value;
        } else {
            unknownOption(name, key);
            ok = false;
        }
    }
    if (!ratio) {
        fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: Missing option ratio\n")), name.c_str());
        return false;
    }
    // Both tests need the final m, n and firstBucket. 6-5/10 gives firstBucket 5, not below M = 5,
    // and is refused; so is 0/10, where firstBucket 0 is not below M = 0.
    if (ok && n < m) {
        fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: M %u is larger than N %u for ratio %s\n")), name.c_str(), m, n, ratio->c_str());
        ok = false;
    } else if (ok && firstBucket >= m) {
        fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: L %u is not less than or equal to M %u for ratio %s with format L-M/N\n")),
                name.c_str(), firstBucket + 1, m, ratio->c_str());
        ok = false;
    }
    return ok;
}

void DownSampleFilter::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,ratio=M/N,seed=K,rgid=RG\n", name);
    fprintf(stderr, "\n");
}

namespace {
TemplateReadFilterBuilder<MapQualFilter> mapQualFilterBuilder("MapQualFilter", "__INTERNAL__", readFilterParamsOf("MapQualFilter"));
TemplateReadFilterBuilder<OverclippingFilter> overclippingFilterBuilder("OverclippingFilter", "OverclippingFilter", readFilterParamsOf("OverclippingFilter"));
TemplateReadFilterBuilder<ReadLengthFilter> readLengthFilterBuilder("ReadLengthFilter", "__INTERNAL__", readFilterParamsOf("ReadLengthFilter"));
TemplateReadFilterBuilder<ReadTagFilter> readTagFilterBuilder("ReadTagFilter", "__INTERNAL__", readFilterParamsOf("ReadTagFilter"));
TemplateReadFilterBuilder<DownSampleFilter> downSampleFilterBuilder("DownSampleFilter", "__INTERNAL__", readFilterParamsOf("DownSampleFilter"));
}  // namespace
