/*
 * Small helpers that answer questions about reads from their CIGAR, flags, tags and bases. The
 * N-section functions build on one another: one CIGAR's skipped reference stretches are listed,
 * then merged into a sorted list for a read or a pair. Positions are on the reference and ranges
 * half-open.
 */
#include "algo/umi/model/UmiReadUtil.h"

#include <algorithm>
#include <cstring>

#include "readdata/bam/BamRecord.h"
#include "readdata/bam/CigarOp.h"
#include "readdata/reads/Read.h"

namespace {

// A packed CIGAR word holds the operation in its low 4 bits and the length in the rest.
constexpr uint32_t kOpN = 3;

}  // namespace

bool cigar_has_n(const uint32_t* cigar, int n) {
    for (int i = 0; i < n; ++i)
        if ((cigar[i] & 0xf) == kOpN) return true;
    return false;
}

bool has_n_cigar(const Read* read) { return cigar_has_n(read->cigar, read->ncigar); }

void get_n_sections(const uint32_t* cigar, int n, int pos, std::vector<std::pair<int, int>>& out) {
    out.clear();
    for (int i = 0; i < n; ++i) {
        const uint32_t op = cigar[i] & 0xf;
        const int len = int(cigar[i] >> 4);
        // The section is stored before pos moves on: from pos 100, 50M200N50M gives (150, 350).
        if (op == kOpN) out.emplace_back(pos, pos + len);
        if (bam_cigar_consumes_ref(int(op))) pos += len;
    }
}

void get_read_n_sections(const Read* read, std::vector<std::pair<int, int>>& out) {
    get_n_sections(read->cigar, read->ncigar, int(read->pos), out);
}

int64_t read_n_length(const Read* read) {
    int64_t n = 0;
    for (int i = 0; i < read->ncigar; ++i)
        if ((read->cigar[i] & 0xf) == kOpN) n += read->cigar[i] >> 4;
    return n;
}

void merge_read_n_sections(const Read* read, std::vector<std::pair<unsigned, unsigned>>& list) {
    std::vector<std::pair<int, int>> own;
    get_read_n_sections(read, own);
    // An empty list takes the read's sections as they come, already in reference order.
    if (list.empty()) {
        for (const auto& s : own) list.emplace_back(unsigned(s.first), unsigned(s.second));
        return;
    }
    if (own.empty()) return;
    for (const auto& s : own) {
        const std::pair<unsigned, unsigned> u(unsigned(s.first), unsigned(s.second));
        // Only identical sections are merged; overlapping ones with different ends both stay.
        if (std::find(list.begin(), list.end(), u) == list.end()) list.push_back(u);
    }
    std::sort(list.begin(), list.end());
}

void get_pair_n_sections(const Read* first, const Read* second, std::vector<std::pair<unsigned, unsigned>>& list) {
    list.clear();
    merge_read_n_sections(first, list);
    merge_read_n_sections(second, list);
}

bool reads_overlap(const Read* a, const Read* b, bool oppositeStrands) {
    if (a->tid != b->tid || (a->flag & BAM_FUNMAP) || (b->flag & BAM_FUNMAP)) return false;
    // Ends are exclusive, so a read ending at 200 does not overlap one starting at 200.
    if (!(a->end > b->pos && a->pos < b->end)) return false;
    if (oppositeStrands) return ((a->flag ^ b->flag) & BAM_FREVERSE) != 0;
    return true;
}

int64_t unclipped_5prime_pos(const Read* read, bool withClips) {
    int lead = 0, trail = 0;
    if (withClips) read->getSoftClips(lead, trail);
    // A reverse read begins at its right end: with end 150 and a trailing clip of 5 the result is
    // 154.
    if (read->flag & BAM_FREVERSE) return int64_t(read->end) - 1 + trail;
    return int64_t(read->pos) - lead;
}

int get_tag_last_digit(const BAMRead* read, const char* tag) {
    const uint8_t* p = bam1_aux_find(&read->bam, tag);
    if (!p) return -1;
    const char* text = aux_string_value(p);
    if (!text || !*text) return -1;
    // Gives 0 to 9 only for text ending in a digit; -1 stands for a missing tag or empty text.
    return text[strlen(text) - 1] - '0';
}

double reads_gc_fraction(const ReadArray& reads) {
    int64_t gc = 0, total = 0;
    for (const Read* r : reads) {
        const uint8_t* b = r->getBases();
        for (int i = 0; i < r->len; ++i) {
            // Clearing this bit turns lower case into upper case; other letters, N included, still
            // count in total.
            const uint8_t c = uint8_t(b[i] & ~0x20);
            gc += c == 'C' || c == 'G';
        }
        total += r->len;
    }
    return total ? double(gc) / double(total) : 0.0;
}
