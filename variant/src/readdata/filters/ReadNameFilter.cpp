/*
 * Builds include and exclude lists of name sets from an option string and passes, drops or marks
 * reads by looking up their names in them. setOptions collects the sets of one call in two local
 * lists and appends them to the filter's own at the end; apply then only reads them. Text files
 * and inline names share one in-memory set per side and call, while each ".db" path gets a
 * read-only LMDB set of its own. Options have to be set before reads are applied, since a filter
 * without sets passes everything.
 */
#include "readdata/filters/ReadNameFilter.h"

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "readdata/bam/BamRecord.h"
#include "base/ErrorFormat.h"
#include "readdata/reads/Read.h"
#include "readdata/filters/FilterOptions.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "base/TextUtil.h"

namespace {

typedef std::vector<std::shared_ptr<StringSetBase>> SetList;

// The length test comes first because s.size() - n would wrap for a shorter string and compare
// would throw.
bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The side's in-memory set, made when it has none yet.
StringSetBase* memorySet(SetList& side) {
    // The cast skips LMDB sets, so names are not added to a database opened read-only.
    for (const auto& s : side)
        if (dynamic_cast<StringHashSet*>(s.get())) return s.get();
    side.push_back(std::make_shared<StringHashSet>());
    return side.back().get();
}

}  // namespace

void ReadNameFilter::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,read_name_file=FILE|FILE...,include=true/false,exclude=true/false,mark_dup\n", name);
    fprintf(stderr, "\n  --read_filter %s,read_name=NAME|NAME...\n", name);
    fprintf(stderr, "\n  Groups separated by ';' each keep (include) or drop (exclude) the named reads;\n");
    fprintf(stderr, "  mark_dup marks dropped reads as duplicates instead.\n\n");
}

bool ReadNameFilter::setOptions(const char* args) {
    if (!args) return true;
    std::vector<std::string> groups;
    splitString(args, ";", groups);
    SetList include, exclude;
    bool ok = true;
    for (const std::string& group : groups) {
        std::map<std::string, std::string> kv;
        parseKeyValueList(group.c_str(), ",", "=", kv);
        bool toExclude = false;
        // The map yields its keys sorted, so "include" is handled after "exclude" and decides when
        // both are given: exclude=true,include=true ends on the include side.
        for (const auto& e : kv) {
            const bool isInclude = e.first == "include";
            if (isInclude || e.first == "exclude") {
                if (!strcasecmp(e.second.c_str(), "true")) {
                    toExclude = !isInclude;
                } else if (!strcasecmp(e.second.c_str(), "false")) {
                    toExclude = isInclude;
                } else {
                    REPORT_ERROR("%s: Invalid %s value %s\n", name.c_str(), e.first.c_str(), e.second.c_str());
                    ok = false;
                }
            } else if (e.first == "mark_dup") {
                // The mark belongs to the filter, not to the group: given in one group, it applies
                // to the exclude sets of them all.
                markFlags = BAM_FDUP;
            }
        }
        SetList& side = toExclude ? exclude : include;
        for (const auto& e : kv) {
            if (e.first == "include" || e.first == "exclude" || e.first == "mark_dup") continue;
            const bool inline_ = e.first == "read_name";
            if (!inline_ && e.first != "read_name_file") {
                REPORT_ERROR("%s: Unknown option %s\n", name.c_str(), e.first.c_str());
                ok = false;
                continue;
            }
            std::vector<std::string> items;
            splitString(e.second.c_str(), "|", items);
            if (items.empty()) {
                REPORT_ERROR("%s: Empty %s param\n", name.c_str(), e.first.c_str());
                ok = false;
            }
            if (inline_) {
                StringSetBase* set = memorySet(side);
                for (const std::string& p : items) set->add(p.c_str());
                continue;
            }
            for (const std::string& path : items) {
                inputFiles.push_back(path);
                if (endsWith(path, ".db")) {
                    // A database that cannot be opened throws from the constructor instead of
                    // clearing ok. The map size is not applied in "r" mode.
                    side.push_back(std::make_shared<StringMdbSet>(path, "r", 10485760));
                    continue;
                }
                // Cleared so that a load failing without setting errno is reported as EIO, not
                // with a stale code.
                errno = 0;
                if (!memorySet(side)->load(path.c_str())) {
                    REPORT_ERROR("%s: Failed to open file %s, %s\n", name.c_str(), path.c_str(),
                                 strerror(errno ? errno : EIO));
                    ok = false;
                    break;
                }
            }
        }
    }
    includeSets.insert(includeSets.end(), include.begin(), include.end());
    excludeSets.insert(excludeSets.end(), exclude.begin(), exclude.end());
    return ok;
}

Read* ReadNameFilter::apply(Read* read) {
    const char* n = read->qname;
    // Exclusion is tested first: a name on both sides is dropped, or with a mark returned at once
    // without consulting the include sets.
    for (const auto& s : excludeSets) {
        if (!s->contains(n)) continue;
        if (!markFlags) return nullptr;
        // A read other views share is marked on a copy.
        BAMRead* out = writableBAMRead(read, 0);
        // The flag is held both in the raw record and in the read object, and the two have to
        // agree.
        out->bam.core.flag = uint16_t(out->bam.core.flag | markFlags);
        out->flag = uint16_t(out->flag | markFlags);
        return out;
    }
    // The number of sets counts here, not their content: an include file without names still
    // leaves a set, and then no read passes.
    if (includeSets.empty()) return read;
    for (const auto& s : includeSets)
        if (s->contains(n)) return read;
    return nullptr;
}

namespace {
TemplateReadFilterBuilder<ReadNameFilter> readNameFilterBuilder("ReadNameFilter", "__INTERNAL__", readFilterParamsOf("ReadNameFilter"));
}  // namespace
