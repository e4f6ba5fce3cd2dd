// Haplotype CIGARs against the reference: k-mer hashes, CIGAR normalisation,
// computeCigar's batch and dangling rules, and the iterative chaining.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/AssemblerBase.h"
#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/HaplotypeCigar.h"

namespace {

const char* const kContig = "chrC";

// A 60-base reference window at 1000 without short repeats near the edits.
const std::string kRef = "GATTACAGGCTTACCGTAGCTAGGCATCGATCGGATCCATGCAAGTCTGAGCTTGACCTA";

Haplotype refHap(const std::string& bases, int start = 1000) {
    Haplotype h;
    h.bases = bases.data();
    h.length = bases.size();
    h.loc = {start, start + int(bases.size()), kContig};
    h.isRef = true;
    h.cigar = Cigar(std::to_string(bases.size()) + "M");
    return h;
}

HaplotypeInfo info(const std::string& bases, bool start = true, bool end = true, bool isRef = false) {
    HaplotypeInfo i;
    i.bases = bases;
    i.is_start = start;
    i.is_end = end;
    i.is_ref = isRef;
    i.score = -1.5;
    return i;
}

// "TYPE refStart allele" per event, joined by "; ".
std::string events(const Haplotype& h, const Haplotype& ref) {
    static const char* names[] = {"SUB", "INS", "DEL", "CLIP"};
    std::vector<Event> ev;
    h.getEvents(ref, ev, 0);
    std::string s;
    for (const Event& e : ev) {
        if (!s.empty()) s += "; ";
        s += std::string(names[e.type]) + " " + std::to_string(e.loc.start) + " " + e.bases();
    }
    return s;
}

std::string edit(std::string s, size_t at, size_t erase, const std::string& insert) {
    return s.replace(at, erase, insert);
}

TEST(KmerHashes, BasePolynomial) {
    std::set<unsigned long> h;
    AssemblerBase::getKmerHashs("ACG", 3, 2, h);
    EXPECT_EQ(h, (std::set<unsigned long>{65 * 33 + 67, 67 * 33 + 71}));
    h.clear();
    AssemblerBase::getKmerHashs("ACG", 3, 4, h);
    EXPECT_TRUE(h.empty());
    // long k-mers wrap around in 64 bits; rolling agrees with direct
    const std::string s = kRef + kRef;
    AssemblerBase::getKmerHashs(s.c_str(), int(s.size()), 40, h);
    EXPECT_EQ(h.size(), 60u);  // the second copy repeats the first 60
}

struct NormCase {
    const char* what;
    const char* ref;
    const char* hap;
    int offset;  // haplotype start - reference start
    const char* cigar;
    const char* want;
    int wantOffset;
};

TEST(NormalizeHapCigar, Cases) {
    const NormCase cases[] = {
        {"a mismatch is a match", "ACGTA", "ACTTA", 0, "2M1X2M", "5M", 0},
        {"three bases against two", "ACGTCATGCA", "ACGTGGGTGCA", 0, "4M1I6M", "6M1I4M", 0},
        {"deletion kept", "ACGTCATGCA", "ACGTTGCA", 0, "4M2D4M", "4M2D4M", 0},
        {"mismatching first base", "ACGTA", "TCGTA", 0, "5M", "1S4M", 1},
        {"mismatch run at the end", "ACGTA", "ACGGG", 0, "5M", "3M2S", 0},
        {"inside the window", "TTACGTA", "ACGTA", 2, "5M", "5M", 2},
        {"equal-length substitution run", "ACGTTTACGT", "ACGAAAACGT", 0, "10M", "10M", 0},
    };
    for (const NormCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string r = c.ref, b = c.hap;
        Haplotype ref = refHap(r, 500);
        Haplotype h;
        h.bases = b.data();
        h.length = b.size();
        h.cigar = Cigar(c.cigar);
        h.loc = {500 + c.offset, 500 + c.offset + h.cigar.getReferenceLength(), kContig};
        normalizeHapCigar(ref, h);
        EXPECT_EQ(h.cigar.toString(), c.want);
        EXPECT_EQ(h.loc.start, 500 + c.wantOffset);
        EXPECT_EQ(h.loc.stop, h.loc.start + h.cigar.getReferenceLength());
    }
}

TEST(ComputeCigar, AnchoredCandidates) {
    const Haplotype ref = refHap(kRef);
    GRAPH::ReadSequenceList list(10, 0);
    std::vector<HaplotypeInfo> infos = {
        info(kRef, true, true, true),
        info(edit(kRef, 20, 1, "G")),             // SNP T>G at 1020
        info(edit(kRef, 30, 0, "TTT")),           // insertion before 1030
        info(edit(kRef, 40, 3, "")),              // deletion of 1040..1042
        info(edit(kRef, 20, 1, "G")),             // duplicate: one copy kept
    };
    AssemblyResultSet result;
    computeCigar(list, infos, result, ref, 10, false, 0, 2, 0);
    const auto& h = result.haplotypes();
    ASSERT_EQ(h.size(), 4u);
    EXPECT_TRUE(h[0]->isRef);
    EXPECT_EQ(h[0]->cigar.toString(), "60M");
    EXPECT_EQ(events(*h[1], ref), "SUB 1020 G");
    EXPECT_EQ(events(*h[2], ref), "INS 1029 " + kRef.substr(29, 1) + "TTT");
    EXPECT_EQ(events(*h[3], ref), "DEL 1039 " + kRef.substr(39, 1));
    for (const Haplotype* x : h) {
        EXPECT_EQ(x->loc.start, 1000);
        EXPECT_EQ(x->loc.stop, 1060);
        EXPECT_EQ(x->cigar.getReferenceLength(), 60);
        EXPECT_EQ(x->cigar.getReadLength(), int(x->length));
        EXPECT_EQ(x->score, -1.5);
    }
}

TEST(ComputeCigar, ShortReferenceSpansAreDropped) {
    for (int len : {29, 30}) {
        SCOPED_TRACE(len);
        const std::string r = kRef.substr(0, size_t(len));
        const Haplotype ref = refHap(r);
        GRAPH::ReadSequenceList list(10, 0);
        std::vector<HaplotypeInfo> infos = {info(edit(r, 12, 1, "T"))};
        AssemblyResultSet result;
        computeCigar(list, infos, result, ref, 10, false, 0, 2, 0);
        EXPECT_EQ(result.haplotypes().size(), len == 29 ? 0u : 1u);
    }
}

TEST(ComputeCigar, EmptyCandidatesAndReference) {
    const Haplotype ref = refHap(kRef);
    GRAPH::ReadSequenceList list(10, 0);
    std::vector<HaplotypeInfo> infos = {info(""), info("", true, false), info(edit(kRef, 20, 1, "G"))};
    AssemblyResultSet result;
    computeCigar(list, infos, result, ref, 10, false, 0, 2, 0);
    ASSERT_EQ(result.haplotypes().size(), 1u);
    EXPECT_EQ(events(*result.haplotypes()[0], ref), "SUB 1020 G");
    const std::string none;
    const Haplotype empty = refHap(none);
    std::vector<HaplotypeInfo> more = {info("ACGT"), info("ACGT", true, false)};
    AssemblyResultSet nothing;
    computeCigar(list, more, nothing, empty, 10, false, 0, 2, 0);
    EXPECT_TRUE(nothing.haplotypes().empty());
}

TEST(ComputeCigarDeathTest, ReferenceRecordOfAnotherLength) {
    const Haplotype ref = refHap(kRef);
    GRAPH::ReadSequenceList list(10, 0);
    std::vector<HaplotypeInfo> infos = {info(kRef.substr(1), true, true, true)};
    AssemblyResultSet result;
    EXPECT_DEATH(computeCigar(list, infos, result, ref, 10, false, 0, 2, 0),
                 "refHaplotype.length\\(\\) 60 != hi.bases.size\\(\\) 59");
}

TEST(ComputeCigar, DanglingCandidatesGetReferenceFlanks) {
    const Haplotype ref = refHap(kRef);
    GRAPH::ReadSequenceList list(10, 0);
    // a tail that ends early and a head that starts late, each with a SNP
    std::vector<HaplotypeInfo> infos = {info(edit(kRef, 25, 1, "T").substr(0, 45), true, false),
                                        info(edit(kRef, 35, 1, "A").substr(12), false, true)};
    AssemblyResultSet result;
    computeCigar(list, infos, result, ref, 10, false, 0, 2, 0);
    const auto& h = result.haplotypes();
    ASSERT_EQ(h.size(), 2u);
    EXPECT_EQ(events(*h[0], ref), "SUB 1025 T");
    EXPECT_EQ(std::string(h[0]->bases, h[0]->length), edit(kRef, 25, 1, "T"));
    EXPECT_EQ(events(*h[1], ref), "SUB 1035 A");
    EXPECT_EQ(infos[0].bases, edit(kRef, 25, 1, "T"));  // rewritten in place
}

TEST(ComputeCigar, DanglingEndsFromSoftClipsAreCut) {
    // The reads' soft clips carry the candidate's loose tail: its k-mers are
    // all soft-clip k-mers, so the tail is clipped away and replaced by the
    // reference; the SNP before it stays.
    const Haplotype ref = refHap(kRef);
    const std::string junk = "CCCCCCCCCCCC";
    const std::string cand = edit(kRef, 20, 1, "G").substr(0, 40) + junk;
    const std::string readText = kRef.substr(26, 14) + junk;
    GRAPH::ReadSequenceList list(5, 0);
    list.add("r1", "s", readText.c_str(), 0, int(readText.size()), 1, false, 0, 14);
    std::vector<HaplotypeInfo> infos = {info(cand, true, false)};
    AssemblyResultSet result;
    computeCigar(list, infos, result, ref, 5, false, 3, 1, 0);
    ASSERT_EQ(result.haplotypes().size(), 1u);
    EXPECT_EQ(events(*result.haplotypes()[0], ref), "SUB 1020 G");
    EXPECT_EQ(result.haplotypes()[0]->cigar.toString(), "60M");
}

TEST(ComputeCigar, RecoveredDanglingTail) {
    // A marked candidate held uniquely by a read: aligned with clipping, and
    // a soft-clipped tail that mostly matches the reference becomes M.
    const Haplotype ref = refHap(kRef);
    std::string cand = kRef.substr(0, 50);
    cand[46] = 'A';  // 2 of the last 4 bases differ
    cand[48] = 'A';
    GRAPH::ReadSequenceList list(5, 0);
    list.add("r1", "s", cand.c_str(), 10, 50, 1, false, 10, 50);
    std::vector<HaplotypeInfo> infos = {info(cand, true, false)};
    AssemblyResultSet result;
    testing::internal::CaptureStderr();
    computeCigar(list, infos, result, ref, 5, false, 2, 1, 4);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("DanglingHap " + cand + " (f,f)(t,1)"), std::string::npos) << err;
    ASSERT_EQ(result.haplotypes().size(), 1u);
    EXPECT_EQ(events(*result.haplotypes()[0], ref), "SUB 1046 A; SUB 1048 A");
}

TEST(ComputeCigar, ClipInsideTheWindow) {
    // A loose tail that matches nothing: clipped by the local alignment
    // inside the window. Trimming keeps it as a soft clip of a haplotype that
    // ends where the alignment does; otherwise it is cut and the reference
    // completes the candidate.
    const Haplotype ref = refHap(kRef);
    std::string cand = kRef.substr(0, 45);
    for (size_t i = 40; i < 45; ++i) cand[i] = cand[i] == 'A' ? 'C' : 'A';
    for (bool trim : {true, false}) {
        SCOPED_TRACE(trim);
        GRAPH::ReadSequenceList list(10, 0);
        std::vector<HaplotypeInfo> infos = {info(cand, true, false)};
        AssemblyResultSet result;
        computeCigar(list, infos, result, ref, 10, trim, 0, 2, 0);
        ASSERT_EQ(result.haplotypes().size(), 1u);
        const Haplotype& h = *result.haplotypes()[0];
        if (trim) {
            EXPECT_EQ(std::string(h.bases, h.length), cand);
            EXPECT_EQ(h.cigar.toString(), "40M5S");
            EXPECT_EQ(h.loc.start, 1000);
            EXPECT_EQ(h.loc.stop, 1040);
        } else {
            EXPECT_EQ(std::string(h.bases, h.length), kRef);
            EXPECT_EQ(h.cigar.toString(), "60M");
        }
    }
}

TEST(ComputeCigarIterative, ChainsThroughAcceptedHaplotypes) {
    const Haplotype ref = refHap(kRef);
    const std::string one = edit(kRef, 20, 1, "G");
    const std::string two = edit(one, 40, 2, "");
    std::vector<HaplotypeInfo> infos = {info(kRef, true, true, true), info(two), info(one),
                                        info(edit(kRef, 50, 1, "A").substr(5), false, true)};
    AssemblyResultSet result;
    result.add(&ref);
    computeCigarIterative(infos, result, ref, 0);
    const auto& h = result.haplotypes();
    ASSERT_EQ(h.size(), 4u);
    // the closest to the reference first, then the one chained through it;
    // the dangling candidate last
    EXPECT_EQ(events(*h[1], ref), "SUB 1020 G");
    EXPECT_EQ(events(*h[2], ref), "SUB 1020 G; DEL 1039 " + kRef.substr(39, 1));
    // completed with the reference prefix it did not reach
    EXPECT_EQ(std::string(h[3]->bases, h[3]->length), edit(kRef, 50, 1, "A"));
    EXPECT_EQ(h[3]->loc.start, 1000);
    EXPECT_EQ(events(*h[3], ref), "SUB 1050 A");
    for (size_t i = 1; i < h.size(); ++i) {
        EXPECT_EQ(h[i]->cigar.getReadLength(), int(h[i]->length));
        EXPECT_EQ(h[i]->loc.stop - h[i]->loc.start, h[i]->cigar.getReferenceLength());
    }
}

}  // namespace
