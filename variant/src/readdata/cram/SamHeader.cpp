/*
 * Parses SAM header text into line records, indexes the SQ, RG and PG lines, and turns the records
 * back into text or a BAM header. Added text goes through sam_header_add_text, which splits it
 * into lines and tags and passes each record to index_line. The header owns its records through
 * h->lines; the per-type lists and the tables hold plain pointers to them. Tag edits touch the
 * records alone, so sam_header_rebuild must run before the text is used. PG lines also form chains
 * through PP, whose last members are kept in pg_end.
 */
#include "readdata/cram/SamHeader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/DataNumber.h"
#include "readdata/bam/BamRecord.h"

void sam_header_deleter::operator()(sam_header* h) const { sam_header_release(h); }

namespace {

// Packs two characters into one key, first character high: "SQ" (0x53, 0x51) gives 0x5351. The
// uint8_t casts keep a negative char from spreading its sign bits.
uint16_t type_code(const char* t) { return (uint16_t)((uint8_t)t[0] << 8 | (uint8_t)t[1]); }

// Returns the whole "SN:chr1" string, not the value, so callers skip three characters. The first
// match wins.
const std::string* tag_value_of(const sam_header_line* line, const char* key) {
    for (const auto& t : line->tags)
        if (t.size() >= 3 && t[0] == key[0] && t[1] == key[1] && t[2] == ':') return &t;
    return nullptr;
}

std::string value_of(const sam_header_line* line, const char* key) {
    const std::string* t = tag_value_of(line, key);
    return t ? t->substr(3) : std::string();
}

// The error text for a line that cannot be indexed, or null.
const char* index_line(sam_header* h, sam_header_line* line) {
    if (line->type == type_code("SQ")) {
        sam_header_sq e;
        e.name = value_of(line, "SN");
        // A reference length is 32 bits wide in the BAM header it maps to;
        // a line without LN keeps length 0.
        if (const std::string* ln = tag_value_of(line, "LN"))
            if (readWholeInt64(ln->c_str() + 3, 0, UINT32_MAX, &e.length) != NumberText::Ok)
                return "LN is not a whole number from 0 to 4294967295";
        e.line = line;
        // The index is taken before the push, so it is the new entry's position. A repeated name
        // keeps both entries in sq, but the map then points to the later one.
        if (!e.name.empty()) h->sq_index[e.name] = (int32_t)h->sq.size();
        h->sq.push_back(std::move(e));
    } else if (line->type == type_code("RG")) {
        sam_header_rg e;
        e.id = value_of(line, "ID");
        e.line = line;
        e.index = (int32_t)h->rg.size();
        if (!e.id.empty()) h->rg_index[e.id] = e.index;
        h->rg.push_back(std::move(e));
    } else if (line->type == type_code("PG")) {
        sam_header_pg e;
        e.id = value_of(line, "ID");
        e.line = line;
        e.index = (int32_t)h->pg.size();
        // A PP extends a chain: its parent stops being an end and this line becomes one. With a at
        // 0 and then b with PP:a, pg_end goes from {0} to {1}. If a second line also names a,
        // nothing is left to erase and the chain forks into two ends. Only lines indexed so far
        // are found here.
        if (const std::string* pp = tag_value_of(line, "PP")) {
            auto it = h->pg_index.find(pp->substr(3));
            if (it != h->pg_index.end()) {
                e.prev = it->second;
                for (size_t i = 0; i < h->pg_end.size(); ++i)
                    if (h->pg_end[i] == it->second) {
                        h->pg_end.erase(h->pg_end.begin() + (long)i);
                        break;
                    }
            }
        }
        if (!e.id.empty()) h->pg_index[e.id] = e.index;
        h->pg_end.push_back(e.index);
        h->pg.push_back(std::move(e));
    }
    return nullptr;
}

sam_header_line* new_line(sam_header* h, uint16_t type) {
    auto line = std::make_unique<sam_header_line>();
    line->type = type;
    auto& list = h->by_type[type];
    // Tests for an empty list rather than a missing key, because a lookup with [] in
    // sam_header_add_line may already have created the entry.
    if (list.empty()) h->type_order.push_back(type);
    line->order = list.empty() ? 0 : list.back()->order + 1;
    list.push_back(line.get());
    // The unique_ptr keeps the record at a fixed address while h->lines grows, so the pointer
    // stored in the type list stays valid.
    h->lines.push_back(std::move(line));
    return h->lines.back().get();
}

// Links the chains again once the whole text is indexed, so a PP that names a line further down is
// resolved too, which index_line cannot do. Every entry starts as an end and loses that mark when
// another line names it.
void recompute_pg_chains(sam_header* h) {
    h->pg_end.clear();
    std::vector<bool> end(h->pg.size(), true);
    for (auto& p : h->pg) {
        p.prev = -1;
        if (const std::string* pp = tag_value_of(p.line, "PP")) {
            auto it = h->pg_index.find(pp->substr(3));
            if (it != h->pg_index.end()) {
                p.prev = it->second;
                end[(size_t)it->second] = false;
            }
        }
    }
    for (size_t i = 0; i < end.size(); ++i)
        if (end[i]) h->pg_end.push_back((int32_t)i);
}

}  // namespace

sam_header_ptr sam_header_new() {
    sam_header_ptr h(new sam_header());
    return h;
}

void sam_header_release(sam_header* h) {
    // A null header is accepted; the holder that brings the count to zero deletes it.
    if (h && --h->ref_count <= 0) delete h;
}

void sam_header_acquire(sam_header* h) { ++h->ref_count; }

// A length of 0 means text is NUL-terminated and is measured here. On failure the result is -1,
// but the appended text and the records made up to then stay in h; sam_header_parse drops the
// whole header in that case.
int sam_header_add_text(sam_header* h, const char* text, size_t length) {
    if (length == 0) length = strlen(text);
    size_t base = h->text.size();
    h->text.append(text, length);
    // The scan runs over the header's own copy, so h->text must not change inside the loop. Tags
    // are copied out of it.
    const char* s = h->text.data() + base;
    const char* end = s + length;
    int lineno = 0;
    while (s < end) {
        // Counts from the start of this call's text, not of the whole header.
        ++lineno;
        const char* eol = static_cast<const char*>(memchr(s, '\n', (size_t)(end - s)));
        if (!eol) eol = end;
        const char* err = nullptr;
        if (s[0] != '@') {
            err = "Header line does not start with '@'";
        } else if (eol - s < 3 || s[1] < 'A' || s[1] > 'z' || s[2] < 'A' || s[2] > 'z') {
            err = "Header line does not have a two character key";
        } else if (eol - s == 3) {
            s = eol + 1;  // "@XY" alone: no record
            continue;
        } else if (s[3] != '\t') {
            err = "Missing tab";
        }
        if (!err) {
            uint16_t type = type_code(s + 1);
            sam_header_line* line = new_line(h, type);
            const char* f = s + 4;
            if (type == type_code("CO")) {
                // A comment is free text that may contain tabs, so it is kept as one element and
                // not split.
                line->tags.emplace_back(f, (size_t)(eol - f));
            } else {
                // The bound includes eol so that a trailing tab is caught: f then equals eol, the
                // tag has length 0 and the line is malformed. After a proper last tag f is eol + 1
                // and the loop ends.
                while (f <= eol) {
                    const char* t = static_cast<const char*>(memchr(f, '\t', (size_t)(eol - f)));
                    if (!t) t = eol;
                    // "SN:" has length 3 and passes with an empty value.
                    if (t - f <= 2 || f[2] != ':') {
                        err = "Malformed key:value pair";
                        break;
                    }
                    line->tags.emplace_back(f, (size_t)(t - f));
                    f = t + 1;
                }
            }
            if (!err) err = index_line(h, line);
        }
        if (err) {
            fprintf(stderr, "%s at line %d: \"%.*s\"\n", err, lineno, (int)(eol - s), s);
            return -1;
        }
        s = eol + 1;
    }
    return 0;
}

sam_header_ptr sam_header_parse(const char* text, size_t length) {
    sam_header_ptr h = sam_header_new();
    if (!text) return h;
    if (sam_header_add_text(h.get(), text, length) < 0) return nullptr;
    recompute_pg_chains(h.get());
    return h;
}

sam_header_ptr sam_header_copy(sam_header* h) {
    // Rebuilding first brings tag edits into the text that is parsed again. It also replaces the
    // text of the source header.
    if (sam_header_rebuild(h) < 0) return nullptr;
    return sam_header_parse(h->text.c_str(), h->text.size());
}

// Formats the line and sends it through the parser, so it is checked and indexed like read text.
// Returns its position among lines of its type, counted from 0.
int sam_header_add_line(sam_header* h, const char* type, const sam_header_kv& pairs) {
    std::string line = std::string("@") + type[0] + type[1];
    for (const auto& kv : pairs) line += "\t" + kv.first + ":" + kv.second;
    line += "\n";
    size_t before = h->by_type[type_code(type)].size();
    if (sam_header_add_text(h, line.c_str(), line.size()) < 0) return -1;
    auto& list = h->by_type[type_code(type)];
    // Without pairs the line is a bare "@XY", which parses without error but makes no record; the
    // unchanged count turns that into -1.
    return list.size() > before ? list.back()->order : -1;
}

sam_header_line* sam_header_find_line(sam_header* h, const char* type, const char* key,
                                      const char* value) {
    uint16_t t = type_code(type);
    auto it = h->by_type.find(t);
    if (it == h->by_type.end() || it->second.empty()) return nullptr;
    // Without a key the first line of the type is returned.
    if (!key) return it->second.front();
    auto indexed = [&](const auto& map, const auto& vec) -> sam_header_line* {
        auto f = map.find(value);
        return f == map.end() ? nullptr : vec[(size_t)f->second].line;
    };
    if (t == type_code("SQ") && !strcmp(key, "SN")) return indexed(h->sq_index, h->sq);
    if (t == type_code("RG") && !strcmp(key, "ID")) return indexed(h->rg_index, h->rg);
    if (t == type_code("PG") && !strcmp(key, "ID")) return indexed(h->pg_index, h->pg);
    // Other keys need a scan, which returns the first match; for a repeated value the tables above
    // return the last.
    for (sam_header_line* l : it->second) {
        const std::string* tag = tag_value_of(l, key);
        if (tag && tag->compare(3, std::string::npos, value) == 0) return l;
    }
    return nullptr;
}

std::string sam_header_line_text(sam_header* h, const char* type, const char* key,
                                  const char* value, bool* found) {
    sam_header_line* l = sam_header_find_line(h, type, key, value);
    *found = l != nullptr;
    if (!l) return std::string();
    std::string s = std::string("@") + type[0] + type[1];
    for (const auto& t : l->tags) s += "\t" + t;
    return s;
}

int sam_header_find_tag(const sam_header_line* line, const char* key) {
    for (size_t i = 0; i < line->tags.size(); ++i) {
        const std::string& t = line->tags[i];
        if (t.size() >= 3 && t[0] == key[0] && t[1] == key[1] && t[2] == ':') return (int)i;
    }
    return -1;
}

int sam_header_update_line(sam_header* h, sam_header_line* line, const sam_header_kv& pairs) {
    (void)h;
    for (const auto& kv : pairs) {
        // A short key stops the update, but pairs before it have already been applied.
        if (kv.first.size() < 2) return -1;
        std::string tag = kv.first.substr(0, 2) + ":" + kv.second;
        int i = sam_header_find_tag(line, kv.first.c_str());
        if (i >= 0)
            line->tags[(size_t)i] = tag;
        else
            line->tags.push_back(tag);
    }
    // The text is stale until sam_header_rebuild.
    return 0;
}

// Writes HD first, then the other types by first appearance, with lines grouped by type: SQ, PG,
// SQ comes out as SQ, SQ, PG. Bare "@XY" lines have no record and drop out of the text.
int sam_header_rebuild(sam_header* h) {
    std::string out;
    auto emit = [&](uint16_t type) {
        for (const sam_header_line* l : h->by_type[type]) {
            out += '@';
            out += (char)(type >> 8);
            out += (char)(type & 0xff);
            for (const auto& t : l->tags) {
                out += '\t';
                out += t;
            }
            out += '\n';
        }
    };
    uint16_t hd = type_code("HD");
    if (h->by_type.count(hd)) emit(hd);
    for (uint16_t t : h->type_order)
        if (t != hd) emit(t);
    h->text.swap(out);
    return 0;
}

// The pointer holds only until the text is next appended to or rebuilt.
const char* sam_header_text(const sam_header* h) { return h->text.c_str(); }
size_t sam_header_length(const sam_header* h) { return h->text.size(); }

sam_header_rg* sam_header_find_rg(sam_header* h, const char* id) {
    auto it = h->rg_index.find(id);
    return it == h->rg_index.end() ? nullptr : &h->rg[(size_t)it->second];
}

int sam_header_find_sq_index(const sam_header* h, const char* name) {
    auto it = h->sq_index.find(name);
    return it == h->sq_index.end() ? -1 : it->second;
}

// Returns name itself when it is free, otherwise a pointer into h->id_buffer that the next such
// call overwrites. The counter belongs to the header, not to the name: after "a.1", a taken "b"
// tries "b.2".
const char* sam_header_unique_pg_id(sam_header* h, const char* name) {
    if (!h->pg_index.count(name)) return name;
    // Fits the longest result: 1000 characters of name, a dot, up to 11 for the number and the
    // NUL.
    char buf[1100];
    do {
        snprintf(buf, sizeof buf, "%.1000s.%d", name, h->id_counter++);
    } while (h->pg_index.count(buf));
    h->id_buffer = buf;
    return h->id_buffer.c_str();
}

int sam_header_add_pg(sam_header* h, const char* name, const sam_header_kv& pairs) {
    // Works on a copy, because each added line changes h->pg_end. With ends {1, 3} two PG lines
    // are added, one continuing each chain, and they become the new ends.
    std::vector<int32_t> ends = h->pg_end;
    auto add = [&](const char* pp) {
        sam_header_kv kv{{"ID", sam_header_unique_pg_id(h, name)}, {"PN", name}};
        if (pp) kv.emplace_back("PP", pp);
        kv.insert(kv.end(), pairs.begin(), pairs.end());
        return sam_header_add_line(h, "PG", kv) < 0 ? -1 : 0;
    };
    if (ends.empty()) return add(nullptr);
    for (int32_t e : ends) {
        // Copied because adding a line grows h->pg, which may move the entry.
        std::string pp = h->pg[(size_t)e].id;
        if (add(pp.c_str()) < 0) return -1;
    }
    return 0;
}

void sam_header_dump(const sam_header* h) {
    printf("===DUMP===\n");
    for (uint16_t type : h->type_order) {
        const auto& lines = h->by_type.at(type);
        if (lines.empty()) continue;
        const char t[2] = {(char)(type >> 8), (char)(type & 0xff)};
        printf("Type %.2s, count %d\n", t, lines.back()->order + 1);
        for (const sam_header_line* l : lines) {
            printf(">>>%d ", l->order);
            for (const auto& tag : l->tags) {
                // A comment line may be shorter than three characters; it then prints with an
                // empty value.
                const int vlen = tag.size() > 3 ? (int)(tag.size() - 3) : 0;
                printf("\"%.2s\":\"%.*s\"\t", tag.c_str(), vlen, vlen ? tag.c_str() + 3 : "");
            }
            printf("\n");
        }
    }
    printf("\n@PG chains:\n");
    for (size_t i = 0; i < h->pg_end.size(); ++i) {
        printf("  %d:", (int)i);
        // A PP cycle cannot form (a PP names an earlier line), but stop anyway.
        size_t steps = 0;
        // Walks from the end back to the root: b at 1 with parent a at 0 prints " 1(b)->0(a)".
        for (int32_t j = h->pg_end[i]; j >= 0 && steps <= h->pg.size(); j = h->pg[(size_t)j].prev, ++steps) {
            const std::string& id = h->pg[(size_t)j].id;
            printf("%s%d(%.*s)", j == h->pg_end[i] ? " " : "->", j, (int)id.size(), id.c_str());
        }
        printf("\n");
    }
    printf("===END DUMP===\n");
    fflush(stdout);
}

std::string join_arguments(int count, const char* const* args) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        // A tab would end the tag when the joined text is put into a header line, so it becomes a
        // space. Each argument is followed by a space, the last one too.
        for (const char* p = args[i]; *p; ++p) out += *p == '\t' ? ' ' : *p;
        out += ' ';
    }
    return out;
}

bam_header_t* sam_header_to_bam_header(const sam_header* h) {
    auto* b = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
    if (!b) return nullptr;
    size_t n = h->sq.size();
    b->n_ref = (int32_t)n;
    // With no references one element is still requested, since calloc of zero may return null and
    // would pass for a lack of memory.
    b->ref_name = static_cast<char**>(calloc(n ? n : 1, sizeof(char*)));
    b->ref_len = static_cast<uint32_t*>(calloc(n ? n : 1, sizeof(uint32_t)));
    b->text = static_cast<char*>(malloc(h->text.size() + 1));
    if (!b->ref_name || !b->ref_len || !b->text) {
        bam_header_free(b);
        free(b);
        return nullptr;
    }
    for (size_t i = 0; i < n; ++i) {
        b->ref_name[i] = strdup(h->sq[i].name.c_str());
        // The cast loses nothing: index_line accepts LN only up to UINT32_MAX.
        b->ref_len[i] = (uint32_t)h->sq[i].length;
    }
    // The text is copied as it stands, so edited tags need sam_header_rebuild beforehand. l_text
    // leaves out the NUL.
    memcpy(b->text, h->text.data(), h->text.size());
    b->text[h->text.size()] = 0;
    b->l_text = (uint32_t)h->text.size();
    return b;
}

sam_header_ptr sam_header_from_bam_header(const bam_header_t* b) {
    return sam_header_parse(b->text ? b->text : "", b->l_text);
}
