// Local realignment of the read pairs of one UMI family before their
// consensus: a template pair (or template first and second reads) is chosen,
// and every read is aligned against a local reference made of template bases,
// so that reads clipped at an indel and reads carrying it agree.
#pragma once

#include <cstdint>
#include <cstdio>
#include <set>
#include <vector>

#include "algo/umi/consensus/UmiPairProjection.h"

namespace SMITHWATERMAN {
struct Parameters;
}

// The layout of one pair (or one read) for the medoid choice.
struct TemplateRecord {
    std::set<int64_t> keys;  // +(start + (length << 32)) for I and S, negated otherwise
    int outerLead = 0;       // a forward read with a leading clip
    int outerTrail = 0;      // a reverse read with a trailing clip
    int leadTotal = 0;
    int trailTotal = 0;
    int distanceSum = 0;
};

void add_read_to_template_record(const Read& read, TemplateRecord& record);
// Chooses the records of smallest score among the first 200; 1 when the list
// is empty or every key set is empty (then every record is chosen).
int select_medoid_records(std::vector<TemplateRecord>& records, std::set<size_t>& chosen);
// The template pair of the overlapping pairs, or (first read, second read)
// chosen apart when no pair overlaps; allEqual 1 when nothing distinguishes
// the alignments.
ReadPair choose_template_pair(const std::vector<ReadPair>& pairs, int& overlapping, int& allEqual);

// The read scoring's gap extension for a family whose longest insertion and
// deletion are given: -1 past 7 bases, else -2.
int family_gap_extend(int maxIns, int maxDel);

// The two template reads of an overlapping pair and the segments of their
// overlap that the common reference is stitched from.
struct CommonRefInput {
    int debug = 0;
    const SMITHWATERMAN::Parameters* readScoring = nullptr;
    const Read* F = nullptr;  // forward-strand template read
    const Read* R = nullptr;
    int flc = 0, ftc = 0, rlc = 0, rtc = 0;
    int aB = 0, rlen = 0, tailF = 0, marginF = 0;
    int qStartR = 0, qlen = 0, v = 0, marginR = 0;
};

// 1 with C (length L) and range = [origin, origin + L), origin being the
// reference position of C's first base (F's first clipped base); 0 when no
// attempt succeeded or origin would be below 0.
int build_common_reference(const CommonRefInput& in, std::vector<char>& C, int& L, int64_t range[2]);

struct NonOverlapWindows {
    int anchor[2] = {0, 0};
    int64_t window[2][2] = {{0, 0}, {0, 0}};
    std::vector<int> lead[2];   // leading clips of first and second reads, per pair
    std::vector<int> trail[2];  // trailing clips
    std::vector<ReadPair> pairs;
};

// Aligns first reads onto T0's bases and second reads onto T1's, laid out
// ungapped at their anchors; pairs that cannot be placed whole are left out
// of w.pairs. Always 1.
int realign_nonoverlap_pairs(const UMIParam& param, const std::vector<ReadPair>& pairs, CreatedReads& created,
                             const Read* T0, const Read* T1, int maxIns, int maxDel, NonOverlapWindows& w);

// Realigns the family; see the source. Returns the overlapping pair count
// when the family was realigned onto a common reference or needed nothing,
// 0 otherwise.
int realign_pair_group(const UMIParam& param, int64_t range[2], std::vector<ReadPair>& pairs, CreatedReads& created);

void print_read_layout(FILE* out, const int64_t& origin, const Read& read);
