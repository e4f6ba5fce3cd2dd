/*
 * Recalibrates base qualities, and unless told not to the insertion and deletion qualities,
 * through tables kept in one process-wide list, or restores base qualities from OQ. setOptions
 * parses the option text, loads a table and appends it to the list; the first init then binds the
 * header's read groups to the tables on behalf of all instances; apply looks up the read's group
 * and recalibrates only when that group is bound to this filter's own table. Clones share the
 * table by raw pointer, so the list has to outlive their use. A table and its flags sit at the
 * same list index, which is the number a binding stores.
 */
#include "readdata/filters/QualCalFilter.h"

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TextUtil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/FilterOptions.h"
#include "readdata/filters/QualityTags.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilterRegistry.h"

// ------------------------------------------------------------ table list

QualCalTableList& QualCalTableList::instance() {
    // Made on the first call and shared by all filters and clones of the process. Nothing here
    // locks it, so filling and binding must be finished before several threads apply filters.
    static QualCalTableList list;
    return list;
}

// Frees the tables, so a filter or clone that still points at one must not be applied afterwards.
// Resetting initialised lets the next init bind again.
void QualCalTableList::clear() {
    tables.clear();
    flags.clear();
    bindings.clear();
    initialised = false;
}

// Works in two lookups: by ID alone to find the table that holds a group, then by ID and platform
// to get the index inside it. Bindings are rebuilt from scratch; a null header leaves them empty,
// and table filters then return reads unchanged. Conflicts are all printed before it fails.
bool QualCalTableList::bind(ReadFileHeader* header, thread_coop* pool) {
    initialised = true;
    const size_t n = header ? header->readGroups.size() : 0;
    bindings.assign(n, QualCalBinding());
    // Null entries, left by use_oq filters, do not count: with nothing else in the list no group
    // is bound and the closing warning stays silent.
    bool hasTable = false;
    for (const auto& t : tables) hasTable |= bool(t);
    int conflicts = 0, applicable = 0;
    for (size_t i = 0; i < n; ++i) {
        const ReadGroup& rg = header->readGroups[i];
        // The slot follows the group's own index because bindingOf searches by it. An index
        // outside the list, including a negative one, which turns into a huge size_t, falls back
        // to the group's position in the header.
        QualCalBinding& b = bindings[size_t(rg.index) < n ? size_t(rg.index) : i];
        b = QualCalBinding();
        if (!rg.id || !rg.platform || !hasTable) continue;
        for (size_t t = 0; t < tables.size(); ++t) {
            // The null platform makes this a test of the ID only, so a group with a known ID but
            // an unknown platform still counts for conflicts and gets its own warning below.
            if (!tables[t] || tables[t]->lookupReadGroup(rg.id, nullptr) < 0) continue;
            if (b.table >= 0) {
                fprintf(stderr, "Error: read group %s is in more than one QualCal tables\n", rg.id);
                ++conflicts;
            }
            b.table = int32_t(t);
        }
        if (b.table < 0) continue;
        b.index = tables[size_t(b.table)]->lookupReadGroup(rg.id, rg.platform);
        if (b.index < 0) {
            fprintf(stderr, "Warning: read group %s has an unknown platform %s, quality correction will not be applied\n",
                    rg.id, rg.platform);
            // Back to unbound. apply and extraSize test only the table number, so leaving it set
            // would let them go on with a negative index.
            b = QualCalBinding();
        } else {
            ++applicable;
        }
    }
    if (conflicts) {
        fputs(lookupErrorFormat(ERR_FMT("Conflicting QualCal tables\n")), stderr);
        return false;
    }
    for (const auto& t : tables)
        if (t) t->delayed_init(pool);
    if (hasTable && !applicable)
        fprintf(stderr, "Warning: none of the QualCal tables is applicable to the input BAM files\n");
    return true;
}

// ------------------------------------------------------------ options

bool QualCalFilter::setOptions(const char* args) {
    // Null text adds nothing to the list; with the members at their defaults, apply then returns
    // reads unchanged.
    if (!args) return true;
    std::map<std::string, std::string> kv;
    parseKeyValueList(args, ",", "=", kv);
    QualCalTableList& list = QualCalTableList::instance();
    std::unique_ptr<ReadQualCal> loaded;
    if (kv.empty()) {
        if (!(flags & USE_OQ)) {
            fprintf(stderr, "%s: missing param table\n", name.c_str());
            return false;
        }
    } else {
        bool error = false;
        std::string path;
        auto flag = [&](const std::string& key, const std::string& value, uint32_t bits) {
            bool on = false;
            if (parseBool(value.c_str(), &on) != 0) {
                fprintf(stderr, "%s: Unknown %s val %s\n", name.c_str(), key.c_str(), value.c_str());
                error = true;
                return;
            }
            flags = on ? flags | bits : flags & ~bits;
        };
        // First pass. The map yields keys in alphabetical order, not as typed, so use_oq comes
        // after the remove_ keys, and table after prior, min_qual and levels. Keys that depend on
        // those are only recognised here and handled in the later loops. Faults set error instead
        // of returning, so that one call can print several.
        for (const auto& e : kv) {
            const std::string& key = e.first;
            if (key == "table") {
                path = e.second;
                inputFiles.push_back(path);
            } else if (key == "prior" || key == "min_qual" || key == "levels" || key == "rounding_down" ||
                       key == "remove_bi_bd" || key == "remove_oq") {
            } else if (key == "indel") {
                bool on = true;
                if (parseBool(e.second.c_str(), &on) != 0) {
                    fprintf(stderr, "%s: Unknown %s val %s\n", name.c_str(), key.c_str(), e.second.c_str());
                    error = true;
                } else {
                    flags = on ? flags & ~uint32_t(NO_INDEL) : flags | NO_INDEL;
                }
            } else if (key == "keep_oq") {
                flag(key, e.second, KEEP_OQ);
            } else if (key == "use_oq") {
                flag(key, e.second, USE_OQ | REMOVE_BI_BD | REMOVE_OQ);
            } else {
                fprintf(stderr, "%s: Unknown param %s\n", name.c_str(), key.c_str());
                error = true;
            }
        }
        // Second pass, once use_oq has its final value, so an explicit remove_ key overrides what
        // use_oq implied. For use_oq=true,remove_oq=false the flags become 4 | 8 | 16 = 28, then
        // lose 16 and end as 12: OQ is restored but stays in the record.
        for (const auto& e : kv) {
            if (e.first != "remove_bi_bd" && e.first != "remove_oq") continue;
            if (!(flags & USE_OQ)) {
                fprintf(stderr, "%s: %s should be used with use_oq=true\n", name.c_str(), e.first.c_str());
                error = true;
            }
            flag(e.first, e.second, e.first == "remove_bi_bd" ? REMOVE_BI_BD : REMOVE_OQ);
        }
        // Without a file only use_oq can work. loaded stays null then, and the null is still
        // appended below to keep tables and flags in step.
        if (path.empty()) {
            if (!(flags & USE_OQ)) {
                fprintf(stderr, "%s: missing param table\n", name.c_str());
                return false;
            }
            if (error) return false;
        } else {
            if (flags & USE_OQ) {
                fprintf(stderr, "%s: table and use_oq cannot be used together\n", name.c_str());
                return false;
            }
            if (error) return false;
            // The remaining keys need this object: the setters act on it, and the level check
            // reads its max_quality. All settings are in place before init runs.
            loaded.reset(new ReadQualCal(path, false));
            for (const auto& e : kv) {
                const std::string& key = e.first;
                if (key == "prior") {
                    double prior = 0;
                    if (!parseDoubleOption(name, key, e.second, -FLT_MAX, FLT_MAX, &prior)) error = true;
                    // Rounded to single precision, so prior=0.1 arrives as about 0.1000000015. The
                    // FLT_MAX limits above keep the conversion within float range.
                    if (!error) loaded->setGlobalPrior(double(float(prior)));
                } else if (key == "min_qual") {
                    int32_t minQual = 0;
                    // Base 10 refuses a hexadecimal value, which the default base would accept.
                    if (!parseIntOption(name, key, e.second, INT32_MIN, INT32_MAX, &minQual, 10)) error = true;
                    if (!error) loaded->setMinRecalQuality(minQual);
                } else if (key == "levels") {
                    std::vector<std::string> pieces;
                    splitString(e.second.c_str(), "/", pieces);
                    std::vector<int32_t> levels;
                    for (const std::string& p : pieces) {
                        int64_t v = 0;
                        const NumberText t = readWholeInt64(p.c_str(), INT64_MIN, INT64_MAX, &v);
                        if (t != NumberText::Ok) {
                            fprintf(stderr, "%s: Invalid level %s\n", name.c_str(), p.c_str());
                            error = true;
                        } else if (v < 0) {
                            fprintf(stderr, "%s: Negative level %s\n", name.c_str(), p.c_str());
                            error = true;
                        } else if (v > loaded->args.max_quality) {
                            // A level above the highest quality has no quality character.
                            fprintf(stderr, "%s: Level %s above the highest quality %d\n", name.c_str(), p.c_str(),
                                    loaded->args.max_quality);
                            error = true;
                        } else {
                            // v lies between 0 and max_quality here, so the narrowing loses
                            // nothing; levels=10/20/30 collects 10, 20 and 30.
                            levels.push_back(int32_t(v));
                        }
                    }
                    if (!error) loaded->setQuantLevels(levels);
                } else if (key == "rounding_down") {
                    bool on = false;
                    if (parseBool(e.second.c_str(), &on) != 0) {
                        fprintf(stderr, "%s: Unknown %s val %s\n", name.c_str(), key.c_str(), e.second.c_str());
                        error = true;
                    } else if (!error) {
                        loaded->setRoundingDown(on);
                    }
                }
            }
            if (error) return false;
            loaded->init(true);
            // Taken before loaded is moved from. The move passes on ownership but leaves the
            // object where it is, so the pointer holds even when the vector grows.
            table = loaded.get();
        }
    }
    list.tables.push_back(std::move(loaded));
    list.flags.push_back(flags);
    return true;
}

void QualCalFilter::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr,
            "\n  --read_filter %s,table=qctable_file,prior=FLOAT,min_qual=INT,indel=true/false,levels=l1/l2/l3,"
            "rounding_down=true/false,keep_oq=true/false\n",
            name);
    fprintf(stderr, "\n  --read_filter %s,use_oq=true", name);
    fprintf(stderr, "\n");
}

// The first instance binds for all, so each filter's setOptions must run before any init. A table
// added later would have no group bound to it, and its filter would pass reads through untouched.
bool QualCalFilter::init(ReadFileHeader* header, FAHandle*, thread_coop* pool) {
    QualCalTableList& list = QualCalTableList::instance();
    if (list.initialised) return true;
    return list.bind(header, pool);
}

// Copies the settings without calling setOptions, so cloning neither loads the file again nor adds
// a list entry that would conflict with the first one.
std::unique_ptr<ReadTransform> QualCalFilter::clone(FAHandle*) const {
    std::unique_ptr<QualCalFilter> c(new QualCalFilter(name));
    c->table = table;
    c->flags = flags;
    return c;
}

// ------------------------------------------------------------ applying

namespace {

// Null for a read without a group or with an index beyond the bound ones. The pointer leads into
// bindings and is good only until the next bind or clear.
const QualCalBinding* bindingOf(const ReadGroup* rg) {
    const QualCalTableList& list = QualCalTableList::instance();
    if (!rg || rg->index < 0 || size_t(rg->index) >= list.bindings.size()) return nullptr;
    return &list.bindings[size_t(rg->index)];
}

}  // namespace

int QualCalFilter::extraSize(const ReadGroup* readGroup, const bam1_t* record) {
    const QualCalBinding* b = bindingOf(readGroup);
    if (!b || b->table < 0) return 0;
    // Flags of the filter that loaded the bound table, not of this instance, so the answer does
    // not depend on which instance is asked.
    const uint32_t f = QualCalTableList::instance().flags[size_t(b->table)];
    // Two name bytes, a type byte, the characters and a closing zero. A read of 150 bases that
    // lacks BI, BD and OQ, with KEEP_OQ set and NO_INDEL clear, needs 3 * 154 = 462 bytes.
    const int per = record->core.l_seq + 4;
    int extra = 0;
    if (!(f & NO_INDEL)) extra += per * (!bam1_aux_find(record, "BI") + !bam1_aux_find(record, "BD"));
    if ((f & KEEP_OQ) && !bam1_aux_find(record, "OQ")) extra += per;
    return extra;
}

Read* QualCalFilter::apply(Read* read) {
    if (!read->rg) return read;
    if (!table) {
        if (!(flags & USE_OQ)) return read;
        if (dynamic_cast<BAMRead*>(read)) return restoreOriginalQualities(read, flags & REMOVE_OQ, flags & REMOVE_BI_BD);
        // restoreOriginalQualities casts to BAMRead without a check, so a read of another class
        // has to be turned into one first.
        BAMRead* copy = writableBAMRead(read, 0);
        Read* out = restoreOriginalQualities(copy, flags & REMOVE_OQ, flags & REMOVE_BI_BD);
        return out;
    }
    const QualCalBinding* b = bindingOf(read->rg);
    const QualCalTableList& list = QualCalTableList::instance();
    // With several filters in a run, only the one that owns the group's table may go on; otherwise
    // a read could be recalibrated more than once.
    if (!b || b->table < 0 || list.tables[size_t(b->table)].get() != table) return read;

    const int len = read->len;
    const bool indel = !(flags & NO_INDEL);
    const bool keepOQ = flags & KEEP_OQ;
    BAMRead* br = writableBAMRead(read, 0);
    try {
        bam1_t* rec = &br->bam;
        const uint8_t* bi = bam1_aux_find(rec, "BI");
        const uint8_t* bd = bam1_aux_find(rec, "BD");
        const uint8_t* oq = bam1_aux_find(rec, "OQ");
        // Lengths are checked before any tag or quality is altered, because recalibrateRead gets
        // the tag texts as bare pointers. A tag that is not text measures -1 and fails here as
        // well.
        if (indel) {
            if (bi && qualityTagLength(rec, bi) != len)
                throw RuntimeError(formatError(ERR_FMT("Read %s has BI length not consistent with seq length\n"), read->qname));
            if (bd && qualityTagLength(rec, bd) != len)
                throw RuntimeError(formatError(ERR_FMT("Read %s has BD length not consistent with seq length\n"), read->qname));
        }
        if (keepOQ && oq && qualityTagLength(rec, oq) != len)
            throw RuntimeError(formatError(ERR_FMT("Read %s has OQ length not consistent with seq length\n"), read->qname));
        // An OQ already present is kept, so it goes on holding the older qualities.
        const bool addBI = indel && !bi, addBD = indel && !bd, addOQ = keepOQ && !oq;
        if (addBI || addBD || addOQ) {
            thread_local std::string text;
            // New BI and BD tags start with 'N' at each base, character 78, which is quality 78 -
            // 33 = 45.
            text.assign(size_t(len), 'N');
            if ((addBI && br->setTag("BI", 'Z', len + 1, text.c_str()) < 0) ||
                (addBD && br->setTag("BD", 'Z', len + 1, text.c_str()) < 0))
                throw std::bad_alloc();
            // Must follow the BI and BD tags, whose buffer it refills, and precede
            // recalibrateRead, which changes the qualities saved here. Quality 30 is stored as
            // character 63, '?'.
            if (addOQ) {
                const uint8_t* q = bam1_qual(&br->bam);
                for (int i = 0; i < len; ++i) text[size_t(i)] = char(q[i] + 33);
                if (br->setTag("OQ", 'Z', len + 1, text.c_str()) < 0) throw std::bad_alloc();
            }
        }
        uint8_t* quals = bam1_qual(&br->bam);
        char* biText = nullptr;
        char* bdText = nullptr;
        // Looked up again instead of reusing bi and bd, since adding a tag can move the record's
        // data. The + 1 steps over the type byte.
        if (indel) {
            biText = reinterpret_cast<char*>(bam1_aux_find(&br->bam, "BI") + 1);
            bdText = reinterpret_cast<char*>(bam1_aux_find(&br->bam, "BD") + 1);
        }
        table->recalibrateRead(*br, quals, biText, bdText, *b);
        br->biOffset = br->bdOffset = 0;
    } catch (...) {
        // A copy made by writableBAMRead is unknown to the caller, so it is freed here; the
        // caller's own read is left to the caller.
        if (br != read) delete br;
        throw;
    }
    return br;
}

TemplateReadFilterBuilder<QualCalFilter> qualCalFilterBuilder("QualCalFilter", "QualCalFilter", readFilterParamsOf("QualCalFilter"));
