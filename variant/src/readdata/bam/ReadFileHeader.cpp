/*
 * Merges the headers of several BAM inputs into one set of contigs, read groups, samples and
 * header lines, and translates the contig numbers of records from an input's numbering to the
 * merged one. The constructor does the whole merge: contigs first, then the per-input tables, then
 * a walk through each header text. Most problems are reported as they are met and set a flag that
 * throws at the end, so one run shows them together. Names are handed out as pointers to map keys,
 * so those maps must keep their entries. Reordering contigs renumbers contigIndex, so it belongs
 * before the first record is translated.
 */
#include "readdata/bam/ReadFileHeader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>

#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/topological_sort.hpp>

#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "base/hash/Crc32.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

namespace {

typedef std::map<std::string, std::string> Attributes;

// Null means the tag is absent, while a tag with no value gives an empty string. The pointer leads
// into the map and lasts only as long as that entry is unchanged.
const char* attr(const Attributes& a, const char* key) {
    auto it = a.find(key);
    return it == a.end() ? nullptr : it->second.c_str();
}

// Removes repeated texts, keeping each at its first position.
void dedupe(std::vector<std::string>& lines) {
    // The set holds copies of the texts, so moving a line forward does not disturb later
    // comparisons. For a, b, a, c the second a is skipped, c moves from slot 3 to slot 2, and the
    // list is cut to 3.
    std::set<std::string> seen;
    size_t n = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!seen.insert(lines[i]).second) continue;
        if (n != i) lines[n] = std::move(lines[i]);
        ++n;
    }
    lines.resize(n);
}

// One header line split into its type and attributes; false for a line that
// is not a record (no '@', or no TAB after the type).
bool parseHeaderLine(const char* line, size_t len, std::string& type, Attributes& attrs) {
    if (len == 0 || line[0] != '@') return false;
    const char* end = line + len;
    const char* tab = static_cast<const char*>(memchr(line, '\t', len));
    if (!tab) return false;
    type.assign(line + 1, tab);
    attrs.clear();
    const char* p = tab + 1;
    for (;;) {
        const char* q = static_cast<const char*>(memchr(p, '\t', size_t(end - p)));
        if (!q) q = end;
        // Only the first colon splits a field, so DS:a:b gives the tag DS with the value a:b. A
        // field with no colon, such as the free text of a @CO line, becomes a key with an empty
        // value. When a tag is repeated, its last value stays.
        const char* colon = static_cast<const char*>(memchr(p, ':', size_t(q - p)));
        if (colon)
            attrs[std::string(p, colon)] = std::string(colon + 1, q);
        else
            attrs[std::string(p, q)] = std::string();
        // Testing for the end after storing the field lets the last field, which has no TAB behind
        // it, be kept as well.
        if (q == end) break;
        p = q + 1;
    }
    return true;
}

}  // namespace

// Pairs are written in the order given and no newline is added, so callers that append to a header
// text must add one.
std::string formatHeaderLine(const std::string& type, const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string s = "@" + type;
    for (const auto& kv : pairs) {
        s += '\t';
        s += kv.first;
        s += ':';
        s += kv.second;
    }
    return s;
}

// ID goes first and the other tags follow in the map's sorted order: CN:x, ID:a and SM:s under
// type RG give @RG, ID:a, CN:x, SM:s, joined by TABs. A rebuilt line can therefore order its tags
// differently from the input line.
std::string buildHeaderLine(const std::string& type, const std::map<std::string, std::string>& attributes) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(attributes.size());
    auto id = attributes.find("ID");
    if (id != attributes.end()) pairs.push_back(*id);
    for (const auto& kv : attributes)
        if (kv.first != "ID") pairs.push_back(kv);
    return formatHeaderLine(type, pairs);
}

std::string buildPGLine(const std::map<std::string, std::string>& attributes) {
    return buildHeaderLine("PG", attributes);
}

// With mergeReadGroups set, an ID stands for one group across all inputs, and differing attributes
// are an error. With 0, each input has its own groups, and a clash between inputs is settled by
// renaming in rgLines. modifiers may be null. The handles are kept in inputs and used by later
// calls, so they must outlive this object.
ReadFileHeader::ReadFileHeader(const std::vector<BAMHandle*>& in, const std::vector<ReadHeaderModifier*>* modifiers,
                               int mergeReadGroups)
    : inputs(in) {
    bool error = false;

    // Contigs: the first input's order, then what later inputs add.
    for (BAMHandle* h : inputs) {
        // header() reads the header when the handle holds none yet.
        const bam_header_t* bh = h->header();
        // A header that cannot be had ends the merge at once, unlike the flagged errors below,
        // because the later loops use it without a null test. The two cases differ only in whether
        // the handle has an error text to pass on.
        if (!bh && h->errorCode() != 0)
            throw RuntimeError(formatError(ERR_FMT("Failed to read %s: %s\n"), h->getPath().c_str(), h->errorText()));
        if (!bh) {
            REPORT_ERROR("Cannot read header from BAM file %s\n", h->getPath().c_str());
            throw RuntimeError(formatError(ERR_FMT("Cannot read header from BAM file %s\n"), h->getPath().c_str()));
        }
        for (int32_t j = 0; j < bh->n_ref; ++j) {
            const char* name = bh->ref_name[j];
            auto it = contigIndex.find(name);
            if (it == contigIndex.end()) {
                it = contigIndex.emplace(name, int32_t(contigs.size())).first;
                Contig c;
                // The name points to the key in contigIndex, not into the input's header. Map keys
                // do not move when entries are added, so the pointer holds while the entry exists.
                c.name = it->first.c_str();
                c.length = bh->ref_len[j];
                contigs.push_back(c);
            } else if (contigs[it->second].length != bh->ref_len[j]) {
                REPORT_ERROR("Incompatible contig length (%s) among input BAM files\n", name);
                error = true;
                // The merge goes on with the longer length so that further mismatches can still be
                // reported; the flag makes the constructor throw in the end.
                contigs[it->second].length = std::max(contigs[it->second].length, bh->ref_len[j]);
            }
        }
    }

    // Translation tables.
    inputTids.resize(inputs.size());
    inputContigNames.resize(inputs.size());
    rgRenames.resize(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const bam_header_t* bh = inputs[i]->header();
        // inputTids goes from merged index to the input's own, with -1 for a contig the input
        // lacks; inputContigNames goes from the input's index to the name. With inputs chr1, chr2
        // and chr2, chrM the merged order is chr1, chr2, chrM, so the second input gets the tids
        // -1, 0, 1 and the names chr2, chrM. The names stay right when the merged contigs are
        // renumbered.
        inputTids[i].assign(contigs.size(), -1);
        inputContigNames[i].assign(size_t(bh->n_ref), nullptr);
        for (int32_t j = 0; j < bh->n_ref; ++j) {
            auto it = contigIndex.find(bh->ref_name[j]);
            inputTids[i][it->second] = j;
            inputContigNames[i][j] = it->first.c_str();
        }
    }

    // Read-group bookkeeping over all inputs.
    std::map<std::string, std::vector<std::string>> rgFiles;  // ID -> paths, a path per line
    std::map<std::string, Attributes> firstAttrs;             // ID -> attributes of its first line
    std::map<std::string, int> conflicts;                     // ID -> conflicting lines (merging mode)
    std::map<std::string, int> renameCount;                   // ID -> renamings so far
    // Remembers the new ID given to each pair of ID and attributes, so the same clashing group in
    // several inputs shares one new ID and one kept line.
    std::map<std::pair<std::string, Attributes>, std::string> renamed;

    std::string type, text;
    Attributes attrs;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const char* path = inputs[i]->getPath().c_str();
        const bam_header_t* bh = inputs[i]->header();
        // l_text sets the length, so the text is copied without relying on a NUL at its end; a
        // null text counts as empty.
        std::string headerText(bh->text ? bh->text : "", bh->text ? bh->l_text : 0);
        // The text ends at its NUL. NULs that pad the end are usual; text
        // after one is lost, which is said.
        const size_t cut = strlen(headerText.c_str());
        if (headerText.find_first_not_of('\0', cut) != std::string::npos)
            fprintf(stderr,
                    lookupErrorFormat(ERR_FMT("Warning: BAM file %s: a NUL byte in its header text at line %zu ends "
                                              "the text; what follows it is ignored\n")),
                    path, size_t(std::count(headerText.begin(), headerText.begin() + std::ptrdiff_t(cut), '\n')) + 1);
        headerText.resize(cut);
        bool missingHD = true, missingRG = true;

        if (modifiers) {
            // A modifier may add a read group to an input that has none.
            Attributes rg{{"ID", ""}};
            bool changed = false;
            for (ReadHeaderModifier* m : *modifiers)
                if (m->modify("RG", rg, int(i))) changed = true;
            if (changed) {
                // The last line of a header may lack its newline; without this the new @RG record
                // would run into it.
                if (!headerText.empty() && headerText.back() != '\n') headerText += '\n';
                headerText += buildHeaderLine("RG", rg) + "\n";
            }
        }

        std::map<std::string, int32_t, std::less<>> localIds;  // per-input mode ID table
        size_t pos = 0;
        while (pos < headerText.size()) {
            size_t nl = headerText.find('\n', pos);
            size_t end = nl == std::string::npos ? headerText.size() : nl;
            const char* line = headerText.data() + pos;
            size_t len = end - pos;
            pos = end + 1;
            // Blank lines and lines without a leading @ or a TAB are dropped here and reach none
            // of the kept lists.
            if (!parseHeaderLine(line, len, type, attrs)) continue;
            // The line is kept byte for byte unless something changes it, since a rebuilt line has
            // sorted tags and gains a colon on fields that had none.
            text.assign(line, len);
            bool modified = false;
            if (modifiers) {
                bool changed = false;
                for (ReadHeaderModifier* m : *modifiers)
                    if (m->modify(type.c_str(), attrs, int(i))) changed = true;
                if (changed) {
                    // A modifier drops a line by emptying its attributes. The line is skipped
                    // before its type is looked at, so a dropped @HD counts as missing, and so
                    // does a dropped @RG when it was the only one.
                    if (attrs.empty()) continue;
                    text = buildHeaderLine(type, attrs);
                    modified = true;
                }
            }

            if (type == "CO") {
                coLines.push_back(text);
            } else if (type == "PG") {
                pgLines.push_back(text);
                // Unlike pgLines, which loses its repeats below, this list keeps each line
                // together with the input it came from.
                pgLinesByInput.push_back(PGLine{text, int32_t(i)});
            } else if (type == "HD") {
                missingHD = false;
                const char* so = attr(attrs, "SO");
                if (!so || strcmp(so, "coordinate") != 0) {
                    REPORT_ERROR("BAM file %s is not sorted by coordinate\n", path);
                    fprintf(stderr,
                            "Sort it with samtools sort -o sorted.bam %s and index it with samtools index "
                            "sorted.bam: the reads are read in coordinate order (@HD SO:coordinate)\n",
                            path);
                    error = true;
                }
            } else if (type == "SQ") {
                const char* sn = attr(attrs, "SN");
                if (!sn) {
                    REPORT_ERROR("BAM file %s does not have SN at one @SQ line\n", path);
                    error = true;
                    continue;
                }
                if (const char* m5 = attr(attrs, "M5")) {
                    auto known = sqMd5.find(sn);
                    if (known != sqMd5.end() && known->second != m5) {
                        REPORT_ERROR("BAM file %s @SQ SN:%s M5:%s does not match M5:%s from previous input files\n", path,
                                  sn, m5, known->second.c_str());
                        error = true;
                    } else {
                        sqMd5.emplace(sn, m5);
                    }
                }
                // Lines with the same SN are merged into one record: the text is that of the first
                // line, and the attributes are the union of all of them.
                SQRecord& rec = sqRecords[sn];
                if (!rec.text.empty()) {
                    for (const char* tag : {"LN", "M5"}) {
                        const char* mine = attr(attrs, tag);
                        const char* theirs = attr(rec.attributes, tag);
                        // LN and M5 are compared only when both sides have a value, so a line
                        // without M5 agrees with one that has it.
                        if (mine && theirs && *mine && *theirs && strcmp(mine, theirs) != 0) {
                            REPORT_ERROR("Inconsistent %s tag in @SQ lines for SN:%s in the input headers\n", tag, sn);
                            error = true;
                        }
                    }
                } else {
                    rec.text = text;
                }
                // insert leaves existing tags alone, so the earliest value of a tag wins and later
                // lines only fill gaps.
                for (const auto& kv : attrs) rec.attributes.insert(kv);
            } else if (type == "RG") {
                missingRG = false;
                // The PG tag is removed before any comparison, so groups that differ only in it
                // count as equal.
                if (attrs.erase("PG")) {
                    text = buildHeaderLine(type, attrs);
                    modified = true;
                }
                const char* idText = attr(attrs, "ID");
                if (!idText) {
                    REPORT_ERROR("Readgroup from %s does not have ID\n", path);
                    error = true;
                    continue;
                }
                const std::string id = idText;
                rgFiles[id].push_back(path);
                if (const char* sm = attr(attrs, "SM")) {
                    std::vector<int>& holders = sampleInputs[sm];
                    // Inputs are visited in rising order, so looking at the last entry is enough
                    // to keep each input once per sample, however many of its groups name that
                    // sample.
                    if (holders.empty() || holders.back() != int(i)) holders.push_back(int(i));
                }
                // The table decides what counts as a repeated ID: in merging mode one seen in any
                // input so far, otherwise one seen in this input. In the second mode
                // readGroupIndex stays empty.
                std::map<std::string, int32_t, std::less<>>& table = mergeReadGroups ? readGroupIndex : localIds;
                auto ins = table.emplace(id, int32_t(readGroups.size()));
                if (ins.second) {
                    ReadGroup g;
                    // In the merging mode the table outlives construction;
                    // otherwise the ID is kept in the header's own store.
                    g.id = mergeReadGroups ? ins.first->first.c_str()
                                           : ownedIds_.emplace(id, 0).first->first.c_str();
                    g.attributes = attrs;
                    // The index is the group's position in readGroups, the same number the table
                    // holds for its ID.
                    g.index = int32_t(readGroups.size());
                    g.sampleIndex = -1;
                    g.header = this;
                    if (const char* sm = attr(attrs, "SM")) {
                        auto s = sampleIndex.emplace(sm, int32_t(samples.size()));
                        if (s.second) samples.push_back(s.first->first.c_str());
                        g.sample = s.first->first.c_str();
                        g.sampleIndex = s.first->second;
                    } else {
                        REPORT_ERROR("Readgroup %s from BAM file %s has no SM tag\n", id.c_str(), path);
                        fprintf(stderr,
                                "Give it one with --replace_rg '%s=ID:%s\\tSM:sample' before -i %s (SM names the "
                                "sample of the reads: the callers write one column per sample)\n",
                                id.c_str(), id.c_str(), path);
                        error = true;
                    }
                    readGroups.push_back(std::move(g));

                    auto first = firstAttrs.find(id);
                    if (first == firstAttrs.end()) {
                        // Only the first line of an ID reaches rgLines unchanged. In per-input
                        // mode an identical group in a later input still gets its own ReadGroup
                        // but adds no second line.
                        firstAttrs.emplace(id, attrs);
                        rgLines.push_back(text);
                    } else if (first->second != attrs) {
                        // Per-input mode: the same ID with other attributes
                        // in an earlier input gets a new ID in the kept lines.
                        auto key = std::make_pair(id, attrs);
                        auto done = renamed.find(key);
                        std::string newId;
                        if (done != renamed.end()) {
                            newId = done->second;
                        } else {
                            char suffix[32];
                            // Numbering starts at 1 for each ID. If inputs 0, 1 and 2 hold group a
                            // with SM s1, s2 and s2, input 0 keeps a, input 1 gets a-dup-1 and
                            // input 2 reuses it; a third variant would become a-dup-2.
                            snprintf(suffix, sizeof suffix, "-dup-%d", ++renameCount[id]);
                            newId = id + suffix;
                            renamed.emplace(key, newId);
                            // Registering the new ID makes a later input's own group of that name
                            // count as a clash, so it is renamed too.
                            firstAttrs[newId] = attrs;
                            Attributes changed = attrs;
                            changed["ID"] = newId;
                            rgLines.push_back(buildHeaderLine("RG", changed));
                        }
                        // The ReadGroup keeps the ID its input uses; the new one is found only in
                        // rgLines and in this table, which is looked up by input and old ID.
                        rgRenames[i][id] = newId;
                    }
                } else {
                    const ReadGroup& g = readGroups[ins.first->second];
                    // Modifiers can turn several groups of a file into the same one, so an
                    // identical repeat of a changed line is accepted. An unchanged repeat in
                    // per-input mode is an error.
                    if (modified && attrs == g.attributes) continue;
                    if (mergeReadGroups) {
                        if (attrs != firstAttrs[id]) {
                            // Conflicts are only counted here, because the message after the loop
                            // names all the files with this ID and later inputs may add more.
                            ++conflicts[id];
                            error = true;
                        }
                    } else {
                        REPORT_ERROR("Readgroup %s occurred more than once in BAM file %s\n", id.c_str(), path);
                        error = true;
                    }
                }
            } else {
                otherLines.push_back(text);
            }
        }
        if (missingHD) {
            REPORT_ERROR("The header line (@HD) is missing in BAM file %s\n", path);
            fprintf(stderr,
                    "Sort it with samtools sort -o sorted.bam %s and index it with samtools index sorted.bam, "
                    "which writes @HD SO:coordinate: the reads are read in coordinate order\n",
                    path);
            error = true;
        }
        // An input without read groups is accepted in per-input mode; merging mode requires one in
        // each file.
        if (mergeReadGroups && missingRG) {
            REPORT_ERROR("There is no readgroup (@RG) in BAM file %s\n", path);
            fprintf(stderr,
                    "Add one with --replace_rg '=ID:x\\tSM:sample' before -i %s, which gives every read of the "
                    "file read group x (SM names the sample of the reads: the callers write one column per "
                    "sample), or align with a read group (bwa mem -R, minimap2 -R)\n",
                    path);
            error = true;
        }
    }

    dedupe(pgLines);
    dedupe(coLines);
    dedupe(otherLines);

    // The attribute maps of the groups no longer move: point into them now.
    for (ReadGroup& g : readGroups) {
        g.platform = attr(g.attributes, "PL");
        g.center = attr(g.attributes, "CN");
        g.library = attr(g.attributes, "LB");
        g.platformUnit = attr(g.attributes, "PU");
    }

    for (const auto& kv : conflicts) {
        if (kv.second <= 0) continue;
        std::string msg = "Readgroup " + kv.first + " with different attributes is present in multiple bam files: ";
        // The list has a path for each line with this ID, so files whose attributes agree with the
        // first one are named as well.
        const std::vector<std::string>& files = rgFiles[kv.first];
        for (size_t k = 0; k < files.size(); ++k) {
            if (k) msg += ", ";
            msg += files[k];
        }
        msg += ".";
        fprintf(stderr, "%s\n", msg.c_str());
        fprintf(stderr,
                "Give the group of one file another ID with --replace_rg '%s=ID:%s-2\\tSM:sample' before its -i "
                "(SM names the sample of the reads: the callers write one column per sample)\n",
                kv.first.c_str(), kv.first.c_str());
    }
    if (error) throw RuntimeError(formatError(ERR_FMT("Invalid input BAM files")));
}

ReadFileHeader::~ReadFileHeader() {}

// The search uses readGroupIndex, which the constructor fills only in merging mode. A record
// without an RG tag and one with an unknown group throw different errors; an RG tag whose value
// cannot be had as a string is looked up as an empty ID. The result points into readGroups and
// stays owned by the header.
ReadGroup* ReadFileHeader::getReadGroup(const bam1_t* record, int input) const {
    const char* path = input >= 0 && size_t(input) < inputs.size() ? inputs[input]->getPath().c_str() : "";
    const uint8_t* rg = bam1_aux_find(record, "RG");
    const char* value = rg ? aux_string_value(rg) : nullptr;
    if (!rg)
        throw RuntimeError(formatError(ERR_FMT("Read %s from %s has no readgroup\n"), bam1_qname(record), path));
    auto it = readGroupIndex.find(std::string_view(value ? value : ""));
    if (it == readGroupIndex.end())
        throw RuntimeError(formatError(ERR_FMT("Read %s from %s has a readgroup %s not present in the BAM header\n"),
                                       bam1_qname(record), path, value ? value : ""));
    return const_cast<ReadGroup*>(&readGroups[it->second]);
}

// Rewrites the contig numbers in place, so it must run once per record: a second call would read
// merged numbers as the input's own. With inputs chr1, chr2 and chr2, chrM, a record of the second
// input with refID 0 and mate 1 becomes 1 and 2.
void ReadFileHeader::translateTids(bam1_t* record, int input) const {
    if (input < 0 || size_t(input) >= inputs.size()) return;
    const std::vector<const char*>& names = inputContigNames[input];
    auto merged = [&](int32_t tid) -> int32_t {
        if (tid < 0 || size_t(tid) >= names.size() || !names[tid]) return -1;
        // Going through the name gives the current merged position even after the contigs were
        // reordered.
        auto it = contigIndex.find(std::string_view(names[tid]));
        if (it == contigIndex.end() || it->second < 0 || size_t(it->second) >= contigs.size()) return -1;
        return it->second;
    };
    int32_t tid = record->core.refID;
    int32_t k = merged(tid);
    // A record with no contig, or a number outside its input's header, is left as it is, mate
    // field included.
    if (k < 0) return;
    int32_t mtid = record->core.next_refID;
    if (mtid == tid) {
        record->core.refID = record->core.next_refID = k;
        return;
    }
    if (mtid < 0) {
        record->core.next_refID = -1;
        record->core.refID = k;
        return;
    }
    int32_t mk = merged(mtid);
    if (mk < 0) {
        // The mate field is cleared before the throw while refID still has the input's number, so
        // the record is only half translated and should not be used further.
        record->core.next_refID = -1;
        throw RuntimeError(formatError(ERR_FMT("Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam file %s\n"),
                                       bam1_qname(record), contigs[k].name, record->core.pos + 1, mtid,
                                       inputs[input]->getPath().c_str()));
    }
    record->core.refID = k;
    record->core.next_refID = mk;
}

// Finds the first contig, in merged order, that some input of sample of has in its header and no
// input of sample in has. The three outputs are written only when it returns true; an unknown
// sample name gives false.
bool ReadFileHeader::contigMissingFor(const std::string& of, const std::string& in, std::string* contig,
                                      std::string* ofFile, std::string* inFile) const {
    auto a = sampleInputs.find(of), b = sampleInputs.find(in);
    if (a == sampleInputs.end() || b == sampleInputs.end() || b->second.empty()) return false;
    for (size_t k = 0; k < contigs.size(); ++k) {
        // inputTids is indexed by the numbers in contigIndex, and these can differ from k after
        // restrictToReference, which reorders contigs without renumbering the index.
        const int32_t merged = contigIndex.at(contigs[k].name);
        auto has = [&](int input) {
            const std::vector<int32_t>& tids = inputTids[size_t(input)];
            return size_t(merged) < tids.size() && tids[size_t(merged)] >= 0;
        };
        bool covered = false;
        for (int input : b->second) covered = covered || has(input);
        if (covered) continue;
        for (int input : a->second)
            if (has(input)) {
                *contig = contigs[k].name;
                *ofFile = inputs[size_t(input)]->getPath();
                *inFile = inputs[size_t(b->second.front())]->getPath();
                return true;
            }
    }
    return false;
}

// Puts the contigs into reference order, provided each one is in the reference with the same
// length. On a mismatch it reports every offending contig and returns false with contigs
// untouched, so a contig is never silently dropped. contigIndex and inputTids keep the old
// numbering; checkContigOrder renews them.
bool ReadFileHeader::restrictToReference(const std::vector<Contig>& reference) {
    std::map<std::string, size_t> refIndex;
    for (size_t i = 0; i < reference.size(); ++i) refIndex.emplace(reference[i].name, i);
    std::vector<std::pair<size_t, Contig>> kept;
    bool ok = true;
    for (const Contig& c : contigs) {
        auto it = refIndex.find(c.name);
        if (it == refIndex.end()) {
            REPORT_ERROR("Contig %s from the bam files is not present in the reference\n", c.name);
            ok = false;
        } else if (reference[it->second].length != c.length) {
            REPORT_ERROR("Contig %s has different size in the bam files than in the reference\n", c.name);
            ok = false;
        } else {
            kept.emplace_back(it->second, c);
        }
    }
    if (!ok) return false;
    std::stable_sort(kept.begin(), kept.end(),
                     [](const std::pair<size_t, Contig>& a, const std::pair<size_t, Contig>& b) { return a.first < b.first; });
    contigs.clear();
    for (const auto& kc : kept) contigs.push_back(kc.second);
    return true;
}

// Returns -1 if a contig does not fit the reference or if an input lists its contigs in another
// order; a nonzero noOrderCheck skips the second test. The tables are rebuilt in full even when an
// order error is found.
int ReadFileHeader::checkContigOrder(const std::vector<Contig>& reference, int noOrderCheck) {
    if (!restrictToReference(reference)) return -1;
    // Only the numbers are rewritten. The keys stay in place, so the name pointers in contigs and
    // inputContigNames remain valid.
    for (size_t k = 0; k < contigs.size(); ++k) contigIndex[contigs[k].name] = int32_t(k);
    int rc = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        inputTids[i].assign(contigIndex.size(), -1);
        int32_t last = -1;
        bool reported = false;
        for (size_t j = 0; j < inputContigNames[i].size(); ++j) {
            int32_t k = contigIndex[inputContigNames[i][j]];
            inputTids[i][k] = int32_t(j);
            // Gaps are fine, only a step back is an error. Against chr1, chr2, chr3, an input with
            // chr1, chr3 gives 0, 2 and passes, while chr3, chr1 gives 2, 0 and fails. Each file
            // is reported once.
            if (!noOrderCheck && k < last && !reported) {
                fprintf(stderr,
                        "Contigs in bam file %s are not in the same order as the reference contigs. The input bam "
                        "file need be sorted in the reference order.\n",
                        inputs[i]->getPath().c_str());
                reported = true;
                rc = -1;
            }
            last = k;
        }
    }
    return rc;
}

// Finds an order that agrees with every input by linking neighbouring contigs of each one and
// sorting the graph topologically. It returns -1, with the order unchanged, when the inputs
// contradict each other, as with chr1, chr2 against chr2, chr1. Vertex numbers come from
// contigIndex and are used to index contigs, so the two must match on entry.
int ReadFileHeader::orderContigsByInputs() {
    typedef boost::adjacency_list<boost::vecS, boost::vecS, boost::directedS> Graph;
    Graph graph;
    for (BAMHandle* h : inputs) {
        // A header made from one input alone lists the contigs in that input's own order, which
        // the merged list does not always keep.
        ReadFileHeader one(std::vector<BAMHandle*>{h}, nullptr, 0);
        for (size_t j = 1; j < one.contigs.size(); ++j)
            boost::add_edge(contigIndex[one.contigs[j - 1].name], contigIndex[one.contigs[j].name], graph);
    }
    // Every merged contig is a vertex, so that one no edge touches keeps its
    // place instead of being dropped from the order.
    while (boost::num_vertices(graph) < contigs.size()) boost::add_vertex(graph);
    std::vector<Graph::vertex_descriptor> order;
    try {
        boost::topological_sort(graph, std::back_inserter(order));
    } catch (const boost::not_a_dag&) {
        return -1;
    }
    std::vector<Contig> ordered;
    // Boost emits the vertices in reverse topological order, hence the backward walk. Inputs chr1,
    // chr3 and chr2, chr3 merge to chr1, chr3, chr2 with edges 0 to 1 and 2 to 1; the sort emits
    // 1, 0, 2, which read backward gives chr2, chr1, chr3.
    for (auto it = order.rbegin(); it != order.rend(); ++it) ordered.push_back(contigs[*it]);
    // The list holds the same contigs, so this call serves to install the new order and renumber
    // the tables; the order test is off because the sort has already met it.
    checkContigOrder(ordered, 1);
    return 0;
}

// Samples appear once each, in the order of their first group, and groups without a sample are
// skipped. Groups with samples s2, s1, s2 give the list s2, s1.
std::string heldSamplesText(const std::vector<ReadGroup>& groups) {
    std::set<std::string_view> seen;
    std::string names;
    for (const ReadGroup& g : groups) {
        if (!g.sample || !seen.insert(g.sample).second) continue;
        if (!names.empty()) names += ", ";
        names += g.sample;
    }
    return names.empty() ? "the input names no sample" : "the input holds the samples: " + names;
}

// The digest depends on order, so reordering the contigs changes it, as does any change to a kept
// @RG line.
unsigned readHeaderDigest(const ReadFileHeader& header) {
    unsigned crc = 0;
    for (const Contig& c : header.contigs) {
        // The closing NUL is counted in so that the end of one name cannot blend into what follows
        // it.
        crc = crc32Calc(crc, c.name, std::strlen(c.name) + 1);
        // The length goes in as its raw bytes, so the digest depends on the field's type and the
        // machine's byte order.
        crc = crc32Calc(crc, &c.length, sizeof c.length);
    }
    for (const std::string& rg : header.rgLines) crc = crc32Calc(crc, rg.c_str(), rg.size() + 1);
    return crc;
}
