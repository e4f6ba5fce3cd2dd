/*
 * Turns the N operations of a read's CIGAR into half-open reference intervals and gathers them for
 * one read or for a pair. get_n_sections walks the CIGAR; the other section functions feed it a
 * read's fields or combine its results, so an interval found in both mates is listed once.
 */
#include "algo/umi/UmiReadUtil.h"

#include <algorithm>

#include "readdata/bam/CigarOp.h"
#include "readdata/reads/Read.h"

namespace {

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
        if (op == kOpN) out.emplace_back(pos, pos + len);
        // A section is recorded before pos moves past it: with pos 100, 10M5N10M yields [110,
        // 115).
        if (bam_cigar_consumes_ref(int(op))) pos += len;
    }
}

void get_read_n_sections(const Read* read, std::vector<std::pair<int, int>>& out) {
    get_n_sections(read->cigar, read->ncigar, int(read->pos), out);
}

void merge_read_n_sections(const Read* read, std::vector<std::pair<unsigned, unsigned>>& list) {
    std::vector<std::pair<int, int>> own;
    get_read_n_sections(read, own);
    if (list.empty()) {
        // One CIGAR gives its sections in ascending order, so no sort is needed here.
        for (const auto& s : own) list.emplace_back(unsigned(s.first), unsigned(s.second));
        return;
    }
    if (own.empty()) return;
    for (const auto& s : own) {
        const std::pair<unsigned, unsigned> u(unsigned(s.first), unsigned(s.second));
        if (std::find(list.begin(), list.end(), u) == list.end()) list.push_back(u);
    }
    std::sort(list.begin(), list.end());
}

void get_pair_n_sections(const Read* first, const Read* second, std::vector<std::pair<unsigned, unsigned>>& list) {
    list.clear();
    merge_read_n_sections(first, list);
    merge_read_n_sections(second, list);
}
