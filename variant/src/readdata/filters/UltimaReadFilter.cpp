/*
 * Rewrites the qualities of flow-based reads from their homopolymer error tags, or restores the
 * original ones when that is asked for. Options are parsed into flags and flat values, which
 * clones copy. For each read, the tags are checked first, then new texts are built run by run in
 * scratch strings, and only then is the record made writable and changed. A read that fails a
 * check is therefore still untouched when the exception leaves. The scratch strings belong to the
 * instance, so threads need their own clones.
 */
#include "readdata/filters/UltimaReadFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "readdata/bam/BamRecord.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/filters/FilterOptions.h"
#include "readdata/filters/QualityTags.h"
#include "base/math/LogMath.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "base/TextUtil.h"

namespace {

// Quality characters stay printable: '!' (0) to '~' (93).
inline char qualChar(int v) { return char(v < 33 ? 33 : v > 126 ? 126 : v); }

// Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3.
int roundHalfAway(double v) { return int(std::lround(v)); }

}  // namespace

bool UltimaReadFilter::setOptions(const char* args) {
    if (!args) return true;
    std::map<std::string, std::string> kv;
    parseKeyValueList(args, ",", "=", kv);
    bool ok = true;
    auto parseFlag = [&](const std::pair<const std::string, std::string>& e, bool* out) {
        if (parseBool(e.second.c_str(), out) == 0) return true;
        fprintf(stderr, "%s: Unknown %s val %s\n", name.c_str(), e.first.c_str(), e.second.c_str());
        ok = false;
        return false;
    };
    for (const auto& e : kv) {
        const std::string& key = e.first;
        int32_t* qual = key == "flat_base_qual" ? &flatBaseQual
                        : key == "flat_ins_qual" ? &flatInsQual
                        : key == "flat_del_qual" ? &flatDelQual
                                                 : nullptr;
        bool on = false;
        if (qual) {
            // The range starts at 0, so the negative value that selects the lower of BI and BD can
            // only be the field's default, not an option.
            ok &= parseIntOption(name, key, e.second, 0, 255, qual);
        } else if (key == "keep_oq") {
            if (parseFlag(e, &on)) flags = on ? flags | KEEP_OQ : flags & ~uint32_t(KEEP_OQ);
        } else if (key == "use_oq") {
            // Restoring also turns on both removals; the loop further down can then switch either
            // of them off again.
            const uint32_t bits = USE_OQ | REMOVE_BI_BD | REMOVE_OQ;
            if (parseFlag(e, &on)) flags = on ? flags | bits : flags & ~bits;
        } else if (key == "rgid") {
            rgid = e.second;
        } else if (key != "remove_bi_bd" && key != "remove_oq") {
            printUnknownOption(name, key);
            ok = false;
        }
    }
    // These two wait for a second pass because the map is sorted and would give them before
    // use_oq, whose bits would then overwrite theirs. With use_oq=true,remove_oq=false the flags
    // go from 14 to 6.
    for (const char* key : {"remove_bi_bd", "remove_oq"}) {
        auto it = kv.find(key);
        if (it == kv.end()) continue;
        if (!(flags & USE_OQ)) {
            fprintf(stderr, "%s: %s should be used with use_oq=true\n", name.c_str(), key);
            ok = false;
        }
        bool on = false;
        const uint32_t bit = it->first == "remove_oq" ? REMOVE_OQ : REMOVE_BI_BD;
        if (parseFlag(*it, &on)) flags = on ? flags | bit : flags & ~bit;
    }
    return ok;
}

std::unique_ptr<ReadTransform> UltimaReadFilter::clone(FAHandle*) const {
    auto f = std::make_unique<UltimaReadFilter>(name);
    f->flatBaseQual = flatBaseQual;
    f->flatInsQual = flatInsQual;
    f->flatDelQual = flatDelQual;
    f->flags = flags;
    f->rgid = rgid;
    return f;
}

void UltimaReadFilter::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,flat_base_qual=INT,keep_oq=true/false\n", name);
    fprintf(stderr, "\n  --read_filter %s,use_oq=true\n", name);
    fprintf(stderr, "\n  --read_filter %s,rgid=RG", name);
    fprintf(stderr, "\n");
}

int UltimaReadFilter::extraSize(const ReadGroup*, const bam1_t* record) {
    if (flags & USE_OQ) return 0;
    // A text tag takes two name bytes, a type byte, the text and a NUL: 154 bytes for 150 bases,
    // or 308 when both BI and BD are new. A tag already present is replaced at the same length and
    // needs no room.
    const int tag = record->core.l_seq + 4;
    int extra = 0;
    if (!bam1_aux_find(record, "BI")) extra += tag;
    if (!bam1_aux_find(record, "BD")) extra += tag;
    if ((flags & KEEP_OQ) && !bam1_aux_find(record, "OQ")) extra += tag;
    return extra;
}

Read* UltimaReadFilter::restoreOQ(Read* read) {
    return restoreOriginalQualities(read, flags & REMOVE_OQ, flags & REMOVE_BI_BD);
}

Read* UltimaReadFilter::apply(Read* read) {
    BAMRead* br = dynamic_cast<BAMRead*>(read);
    if (!br) return read;
    if (!rgid.empty() && (!read->rg || !read->rg->id || rgid != read->rg->id)) return read;
    if (flags & USE_OQ) return restoreOQ(read);

    const bam1_t* b = &br->bam;
    const int len = b->core.l_seq;
    const uint8_t* tp = bam1_aux_find(b, "tp");
    // Only an array of signed bytes carries homopolymer errors.
    if (!tp || tp[0] != 'B' || tp[1] != 'c') return read;
    const uint8_t* t0 = bam1_aux_find(b, "t0");
    if (t0 && *t0 != 'Z') return read;
    uint32_t count;
    // The element count sits right after the two type bytes, at no guaranteed alignment, hence the
    // copy. The values follow at offset 6.
    memcpy(&count, tp + 2, 4);
    const char* name = read->qname;
    if (count != uint32_t(len))
        throw RuntimeError(formatError(ERR_FMT("tp tag length is different from the read length for read %s.\n"), name));
    if (t0 && qualityTagLength(b, t0) != len)
        throw RuntimeError(formatError(ERR_FMT("t0 tag length is different from the read length for read %s.\n"), name));
    const uint8_t* biTag = bam1_aux_find(b, "BI");
    const uint8_t* bdTag = bam1_aux_find(b, "BD");
    const uint8_t* oqTag = bam1_aux_find(b, "OQ");
    if (biTag && qualityTagLength(b, biTag) != len)
        throw RuntimeError(formatError(ERR_FMT("Read %s has BI length not consistent with seq length\n"), name));
    if (bdTag && qualityTagLength(b, bdTag) != len)
        throw RuntimeError(formatError(ERR_FMT("Read %s has BD length not consistent with seq length\n"), name));
    // OQ is checked only when it is to be kept, as it is not looked at otherwise.
    if ((flags & KEEP_OQ) && oqTag && qualityTagLength(b, oqTag) != len)
        throw RuntimeError(formatError(ERR_FMT("Read %s has OQ length not consistent with seq length\n"), name));

    // New tag texts and qualities are worked out on scratch copies, then
    // written: nothing taken from the record is used after it may move.
    const int8_t* tpv = reinterpret_cast<const int8_t*>(tp + 6);
    const char* t0v = t0 ? reinterpret_cast<const char*>(t0 + 1) : nullptr;
    const uint8_t* q = bam1_qual(b);
    bases_.assign(reinterpret_cast<const char*>(read->getBases()), size_t(len));
    // The flat values fill every position first; runs whose tags say more overwrite them below.
    bi_.assign(size_t(len), qualChar(flatInsQual + 33));
    bd_.assign(size_t(len), qualChar(flatDelQual + 33));
    const bool addOQ = (flags & KEEP_OQ) && !oqTag;
    if (addOQ) {
        oq_.resize(size_t(len));
        for (int i = 0; i < len; ++i) oq_[size_t(i)] = qualChar(q[i] + 33);
    }
    quals_.assign(reinterpret_cast<const char*>(q), size_t(len));
    // Each pass handles one run of equal bases, s to e, and gives all its bases the same BI and
    // BD.
    for (int s = 0; s < len;) {
        int e = s;
        while (e + 1 < len && bases_[size_t(e + 1)] == bases_[size_t(s)]) ++e;
        const int n = e - s + 1;
        // The error of a run is spread over its bases, which raises the quality of each: a run of
        // 4 adds 6, a single base adds 0.
        const int l = roundHalfAway(10 * log10OfInt(n));
        // Only the first half of the run is searched, the middle base included: offsets 0 to 2 in
        // a run of 5.
        const int half = s + (n + 1) / 2;
        bool sawNeg = false, sawPos = false;
        for (int i = s; i < half && !(sawNeg && sawPos); ++i) {
            const int qi = uint8_t(quals_[size_t(i)]);
            if (tpv[i] < 0 && !sawNeg) {
                sawNeg = true;
                // The first negative entry sets the insertion quality. A base quality of 20 in a
                // run of 4 gives 26, written as ';'.
                memset(&bi_[size_t(s)], qualChar(qi + l + 33), size_t(n));
            } else if (tpv[i] > 0 && !sawPos) {
                sawPos = true;
                int d = qi;
                if (t0v) {
                    const double parts[2] = {-qi / 10.0, -(uint8_t(t0v[e]) - 33) / 10.0};
                    // The deletion error adds the t0 error of the run's last base as a
                    // probability: 20 and 20 make 0.02, which is 17. The run's share is added
                    // after the floor of 3.
                    d = roundHalfAway(-10 * log10SumLog10(parts, parts + 2));
                    if (d < 3) d = 3;
                }
                memset(&bd_[size_t(s)], qualChar(d + l + 33), size_t(n));
            }
        }
        // Without a positive entry, t0 alone gives the deletion quality. Its character already
        // includes the 33, so only the run's share is added: 'I' in a run of 4 becomes 'O'.
        if (!sawPos && t0v) memset(&bd_[size_t(s)], qualChar(uint8_t(t0v[e]) + l), size_t(n));
        s = e + 1;
    }
    // Base qualities: unchanged, flat, or the lower of BI and BD; never above
    // what a quality character can show.
    for (int i = 0; i < len; ++i) {
        // This has to wait until all runs are done, because they read the old qualities from the
        // same string. A flat value of 0 matches neither branch and keeps them.
        if (flatBaseQual > 0)
            quals_[size_t(i)] = char(flatBaseQual > 93 ? 93 : flatBaseQual);
        else if (flatBaseQual < 0)
            quals_[size_t(i)] = char(std::min(bi_[size_t(i)], bd_[size_t(i)]) - 33);
    }

    // The room is worked out from the old record before the call can move it; from here on only
    // out is used.
    BAMRead* out = writableBAMRead(read, extraSize(read->rg, b));
    if (out->setTag("BI", 'Z', len + 1, bi_.c_str()) < 0 || out->setTag("BD", 'Z', len + 1, bd_.c_str()) < 0 ||
        (addOQ && out->setTag("OQ", 'Z', len + 1, oq_.c_str()) < 0)) {
        // A copy made here has no other owner yet, while the read passed in stays with the caller.
        if (out != read) delete out;
        throw std::bad_alloc();
    }
    // The quality address is taken again because adding tags may have moved the record's data.
    memcpy(bam1_qual(&out->bam), quals_.data(), size_t(len));
    return out;
}

namespace {
TemplateReadFilterBuilder<UltimaReadFilter> ultimaReadFilterBuilder("UltimaReadFilter", "__INTERNAL__", readFilterParamsOf("UltimaReadFilter"));
}  // namespace
