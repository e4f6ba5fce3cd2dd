/*
 * Builds the header of an output file from the headers of its inputs. The inputs' @PG lines are
 * checked per input, equal program steps are merged under one new ID, and the running program's
 * record is attached to the end of each chain. addProgram loads the input chains on first use, so
 * it must come before toBamHeader, which only reads the collected lines and turns them into the C
 * structure and its text. Lists set on the output header take precedence over those of the input
 * header.
 */
#include "readdata/bam/OutputHeader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/StringUtil.h"
#include "readdata/io/IOHandle.h"
#include "base/TextUtil.h"
#include "base/Version.h"


namespace {

typedef std::map<std::string, std::string> Fields;

const char* const kDefaultHD = "@HD\tVN:1.5\tSO:coordinate";

// A @PG line as tag -> value, without the record type.
Fields parsePG(const std::string& line) {
    Fields f;
    parseKeyValueList(line.c_str(), "\t", ":", f);
    // The record type is not a tag; left in the map, it would reach buildPGLine as a field.
    f.erase("@PG");
    return f;
}

// Raw @PG lines (not built as a chain) with repeated IDs get unique ones:
// the k-th repeat of an ID becomes ID-k (with "-k" repeated while that text
// is an ID as read). Lines without ID are dropped.
std::vector<std::string> regroupPGLines(const std::vector<std::string>& lines) {
    // IDs in order of first appearance, which the sorted map would lose. Repeats move up behind
    // their first: A, B, A comes out as A, A-1, B.
    std::vector<std::string> order;
    std::map<std::string, std::vector<Fields>> groups;
    std::set<std::string> seen;
    for (const std::string& line : lines) {
        Fields f = parsePG(line);
        auto id = f.find("ID");
        if (id == f.end()) continue;
        std::string key = id->second;
        if (seen.insert(key).second) order.push_back(key);
        groups[key].push_back(std::move(f));
    }
    std::vector<std::string> out;
    for (const std::string& id : order) {
        std::vector<Fields>& g = groups[id];
        for (size_t k = 0; k < g.size(); ++k) {
            if (k > 0) {
                std::string suffix = "-" + std::to_string(k);
                std::string newId = id + suffix;
                while (seen.count(newId)) newId += suffix;
                g[k]["ID"] = newId;
            }
            out.push_back(buildPGLine(g[k]));
        }
    }
    return out;
}

// Used for error texts only, so an input that is out of range or not open gives an empty name
// instead of a failure.
const char* inputPath(const ReadFileHeader& header, int input) {
    if (input >= 0 && size_t(input) < header.inputs.size() && header.inputs[input])
        return header.inputs[input]->getPath().c_str();
    return "";
}

// Compares the records pointed to, not the addresses, so equal records from different inputs meet
// in one map entry.
struct RecordLess {
    bool operator()(const ProgramRecord* a, const ProgramRecord* b) const { return programRecordLess(*a, *b); }
};

}  // namespace

// A strict order over the content of a record and its ancestors. ID is left out on purpose of the
// comparison, since the same step may carry different IDs in different inputs. A record lacking a
// tag sorts before one that has it, and one without a parent before one with a parent.
bool programRecordLess(const ProgramRecord& a, const ProgramRecord& b) {
    for (const char* tag : {"PN", "CL", "VN", "DS"}) {
        auto x = a.fields.find(tag);
        auto y = b.fields.find(tag);
        bool hasA = x != a.fields.end(), hasB = y != b.fields.end();
        if (hasA && !hasB) return false;
        if (hasB && !hasA) return true;
        if (hasA && x->second != y->second) return x->second < y->second;
    }
    if (!a.parent || !b.parent) return !a.parent && b.parent;
    // Climbs one PP link on both sides. This ends only because buildProgramChain refuses cycles
    // before it compares any records.
    return programRecordLess(*a.parent, *b.parent);
}

// True when the walk can follow PP for the given number of steps without reaching an end. Among n
// records a chain without a cycle has at most n - 1 links, so n steps suffice. For A and B naming
// each other, the two steps from A lead to B and back to A, and the result is true.
bool hasPPCycle(const std::map<std::string, std::map<std::string, std::string>>& records, const std::string& id,
                int steps) {
    std::string cur = id;
    // Followed iteratively: the step count bounds the walk.
    for (; steps >= 1; --steps) {
        auto it = records.find(cur);
        if (it == records.end()) return false;
        auto pp = it->second.find("PP");
        if (pp == it->second.end()) return false;
        cur = pp->second;
    }
    return true;
}

// Works in three passes: link the records within each input, give each distinct step an ID, then
// write the lines with the new IDs. IDs need to be unique within one input only; between inputs
// they may clash.
void buildProgramChain(const ReadFileHeader& header, const std::vector<ReadFileHeader::PGLine>& lines,
                       std::vector<std::string>& pgLines, std::set<std::string>& programIds,
                       std::set<std::string>& programLeaves) {
    if (lines.empty()) return;
    std::map<int, std::vector<ProgramRecord>> byInput;
    for (const ReadFileHeader::PGLine& line : lines) {
        ProgramRecord r;
        r.fields = parsePG(line.text);
        // All vectors are filled before any parent pointer is taken, because a later push_back
        // could move the records and leave those pointers dangling.
        byInput[line.input].push_back(std::move(r));
    }

    for (auto& group : byInput) {
        const char* path = inputPath(header, group.first);
        std::vector<ProgramRecord>& records = group.second;
        std::map<std::string, Fields> ids;
        std::map<std::string, size_t> position;
        for (size_t k = 0; k < records.size(); ++k) {
            auto id = records[k].fields.find("ID");
            if (id == records[k].fields.end())
                throw RuntimeError(formatError(ERR_FMT("BAM file %s has \"@PG\" line that doesn't contain 'ID'\n"), path));
            if (!ids.emplace(id->second, records[k].fields).second)
                throw RuntimeError(formatError(ERR_FMT("BAM file %s has duplicated \"@PG\" lines for 'ID' %s\n"), path,
                                               id->second.c_str()));
            position.emplace(id->second, k);
        }
        for (const auto& kv : ids) {
            auto pp = kv.second.find("PP");
            if (pp == kv.second.end()) continue;
            // A parent has to be in the same input. The lookup through position further down
            // relies on this check.
            if (!ids.count(pp->second))
                throw RuntimeError(formatError(ERR_FMT("BAM file %s has \"@PG\" line that has invalid 'PP' %s\n"), path,
                                               pp->second.c_str()));
            if (hasPPCycle(ids, pp->second, int(records.size())))
                throw RuntimeError(formatError(
                    ERR_FMT("BAM file %s has \"@PG\" lines that contain 'PP' attributes that create a cycle\n"), path));
        }
        for (ProgramRecord& r : records) {
            auto pp = r.fields.find("PP");
            if (pp == r.fields.end()) continue;
            ProgramRecord& parent = records[position[pp->second]];
            r.parent = &parent;
            // The count tells later which records end a chain.
            ++parent.children;
        }
    }

    // Records equal in PN, CL, VN, DS and history are one program step.
    typedef std::vector<std::pair<std::string, int>> Owners;
    // The key is the first of several equal records; the value lists the ID and input of each of
    // them.
    std::map<const ProgramRecord*, Owners, RecordLess> steps;
    for (const auto& group : byInput)
        for (const ProgramRecord& r : group.second)
            steps[&r].emplace_back(r.fields.at("ID"), group.first);

    std::map<const ProgramRecord*, std::string, RecordLess> newIds;
    std::set<std::string> givenOut;
    for (auto& step : steps) {
        Owners& owners = step.second;
        // Puts the smallest ID first, so the ID chosen does not depend on the order of the inputs.
        std::sort(owners.begin(), owners.end());
        const std::string& first = owners[0].first;
        std::string base = first, candidate = first;
        auto pn = step.first->fields.find("PN");
        // On a clash the program name replaces the ID as the base, if there is one. Three
        // different steps with ID A and PN tool become A, tool_1 and tool_2; without PN they
        // become A, A_1 and A_2.
        for (int k = 1; givenOut.count(candidate); ++k) {
            if (base == first && pn != step.first->fields.end()) base = pn->second;
            candidate = base + "_" + std::to_string(k);
        }
        givenOut.insert(candidate);
        owners[0].first = candidate;
        newIds.emplace(step.first, candidate);
    }

    // A second pass, because a step may sort before its parent, whose new ID must be known for PP.
    // For the same reason a child's line can come before its parent's.
    for (const auto& step : steps) {
        const ProgramRecord* r = step.first;
        Fields f = r->fields;
        const std::string& id = newIds.at(r);
        f["ID"] = id;
        // Found by content, so this works even when the parent belongs to another input than the
        // key stored in the map.
        if (r->parent) f["PP"] = newIds.at(r->parent);
        programIds.insert(id);
        if (r->children == 0) programLeaves.insert(id);
        pgLines.push_back(buildPGLine(f));
    }
}

void OutputHeader::loadPrograms() {
    buildProgramChain(*header, header->pgLinesByInput, pgLines, programIds, programLeaves);
}

void OutputHeader::addProgram(const std::string& id, const std::string& commandLine, const std::string& programName) {
    // Lines already present are kept, and loading again would append the chains twice.
    if (pgLines.empty()) loadPrograms();
    Fields f;
    f["PN"] = programName.empty() ? id : programName;
    f["VN"] = kVersionText;
    f["CL"] = commandLine;
    int k = 0;
    auto nextId = [&]() {
        // k is kept between calls. With ID T and two leaves, the records become T and T_1; if an
        // input already uses T, they become T_1 and T_2.
        std::string candidate = id;
        while (programIds.count(candidate)) candidate = id + "_" + std::to_string(++k);
        programIds.insert(candidate);
        return candidate;
    };
    // Without any input record the program's own record still documents how
    // the output was made; it then has no predecessor.
    if (programLeaves.empty()) {
        f["ID"] = nextId();
        pgLines.push_back(buildPGLine(f));
        return;
    }
    // One record per chain, since PP can name a single predecessor.
    for (const std::string& leaf : programLeaves) {
        f["ID"] = nextId();
        f["PP"] = leaf;
        pgLines.push_back(buildPGLine(f));
    }
}

// The caller owns the result and releases it as the error paths here do: bam_header_free for the
// contents, then free for the structure itself.
bam_header_t* OutputHeader::toBamHeader() const {
    const std::vector<Contig>& source = contigs.empty() ? header->contigs : contigs;
    bam_header_t* h = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
    if (!h) throw std::bad_alloc();
    size_t n = source.size();
    h->n_ref = int32_t(n);
    // At least one element, because calloc may return null for a size of zero, which would look
    // like lack of memory.
    h->ref_name = static_cast<char**>(calloc(std::max<size_t>(n, 1), sizeof(char*)));
    h->ref_len = static_cast<uint32_t*>(calloc(std::max<size_t>(n, 1), sizeof(uint32_t)));
    if (!h->ref_name || !h->ref_len) {
        bam_header_free(h);
        free(h);
        throw std::bad_alloc();
    }
    for (size_t i = 0; i < n; ++i) {
        h->ref_name[i] = strdup(source[i].name);
        h->ref_len[i] = source[i].length;
        // The arrays start zeroed, so names not reached yet are null when the half-filled header
        // is released.
        if (!h->ref_name[i]) {
            bam_header_free(h);
            free(h);
            throw std::bad_alloc();
        }
    }

    std::ostringstream text;
    text << (hdLine.empty() ? kDefaultHD : hdLine) << '\n';
    for (const Contig& c : source) {
        text << "@SQ\tSN:" << c.name << "\tLN:" << c.length;
        // Further attributes of the input's @SQ line are carried over by contig name. SN and LN
        // come from the contig list alone, so text and binary part agree.
        auto sq = header->sqRecords.find(c.name);
        if (sq != header->sqRecords.end())
            for (const auto& kv : sq->second.attributes)
                if (kv.first != "SN" && kv.first != "LN") text << '\t' << kv.first << ':' << kv.second;
        text << '\n';
    }
    for (const std::string& l : rgLines.empty() ? header->rgLines : rgLines) text << l << '\n';
    // No program IDs means that the lines were not built by buildProgramChain or addProgram, so
    // IDs may repeat. A single line cannot clash with itself.
    if (programIds.empty() && pgLines.size() >= 2) {
        for (const std::string& l : regroupPGLines(pgLines)) text << l << '\n';
    } else {
        for (const std::string& l : pgLines) text << l << '\n';
    }
    for (const std::string& l : coLines.empty() ? header->coLines : coLines) text << l << '\n';
    for (const std::string& l : otherLines.empty() ? header->otherLines : otherLines) text << l << '\n';

    // The last guard of the one-line rule: a value of an input (a read-group
    // field, a program record) that would end its line early.
    for (const std::vector<std::string>* group :
         {&(rgLines.empty() ? header->rgLines : rgLines), &pgLines, &(coLines.empty() ? header->coLines : coLines),
          &(otherLines.empty() ? header->otherLines : otherLines)})
        for (const std::string& l : *group)
            if (const char* why = headerTextBreak(l, false, false)) {
                bam_header_free(h);
                free(h);
                std::string shown;
                appendCommandWord(shown, l.c_str());
                throw InvalidArgument(
                    formatError(ERR_FMT("BAM header: the line \"%s\" holds %s\n"), shown.c_str(), why));
            }
    std::string s = text.str();
    h->text = static_cast<char*>(malloc(s.size() + 1));
    if (!h->text) {
        bam_header_free(h);
        free(h);
        throw std::bad_alloc();
    }
    // The terminating zero is copied too, but l_text does not count it.
    memcpy(h->text, s.c_str(), s.size() + 1);
    h->l_text = uint32_t(s.size());
    return h;
}

// Stops at the first short write or failed flush, so earlier lines may already be out when it
// returns false. An empty list succeeds.
bool writeLines(IOHandle* out, const std::vector<std::string>& lines) {
    for (const std::string& l : lines) {
        if (out->write(l.data(), l.size()) != ssize_t(l.size()) || out->write("\n", 1) != 1) return false;
        if (out->flush() != 0) return false;
    }
    return true;
}
