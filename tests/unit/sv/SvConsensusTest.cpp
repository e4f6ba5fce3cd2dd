#include "readdata/bam/BamRecord.h"
#include "algo/sv/SvConsensus.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../readdata/ReadTestUtil.h"
#include "algo/assembler/sw/SmithWaterman.h"
#include "base/ThreadCoop.h"

namespace {

// Reads made from base strings; clips over their whole stored bases.
struct Reads {
    std::vector<std::unique_ptr<BAMRead>> owned;
    AlignedClip clip(const std::string& bases, bool reversed = false) {
        owned.push_back(readtest::makeRead(readtest::RecordSpec("r" + std::to_string(owned.size()), 0, 0, 100,
                                                                std::to_string(bases.size()) + "M", -1, -1, 0,
                                                                bases)));
        AlignedClip c;
        c.rc.read = owned.back().get();
        c.rc.soff = 0;
        c.rc.eoff = int32_t(bases.size());
        c.reversed = reversed;
        c.two_sided = true;
        return c;
    }
};

std::string randomBases(std::mt19937& rng, size_t n) {
    std::string s(n, 'A');
    for (char& c : s) c = "ACGT"[rng() % 4];
    return s;
}

}  // namespace

TEST(SvConsensus, ReverseComplementAndBaseCodes) {
    EXPECT_EQ(seq_reverse_complement_acgt("ACGTNDX"), "NNNACGT");
    EXPECT_EQ(seq_reverse_complement_acgt("acgt"), "ACGT");
    EXPECT_EQ(seq_reverse_complement_acgt(""), "");
    const std::string letters = "ACGTNDacgtndX*";
    const uint8_t want[] = {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 78, 78};
    for (size_t i = 0; i < letters.size(); ++i) EXPECT_EQ(svBaseCode(uint8_t(letters[i])), want[i]) << letters[i];
}

TEST(SvConsensus, ClipBases) {
    Reads r;
    AlignedClip c = r.clip("AACGTT");
    c.rc.soff = 1;
    c.rc.eoff = 4;
    EXPECT_EQ(std::string(c.getSeq().first, size_t(c.getSeq().second)), "ACG");
    c.reversed = true;
    EXPECT_EQ(std::string(c.getSeq().first, size_t(c.getSeq().second)), "CGT");
    EXPECT_EQ(c.rc_seq, "CGT");
    c.rc.eoff = 0;
    c.rc_seq.clear();
    EXPECT_EQ(c.getSeq().first, nullptr);
}

TEST(SvConsensus, UpdateConsensusVotes) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> windows;  // bases, CIGAR (anchor 0)
        std::string want;
    } cases[] = {
        // The inserted bases vote with the base after them, in read order.
        {{{"ACTTTGT", "2M3I2M"}}, "ACTTTGT"},
        {{{"AT", "1M2D1M"}}, "AT"},
        // Uncovered columns keep their bases.
        {{{"AC", "2M"}}, "ACGT"},
        // A tie between the empty allele and a base deletes the base.
        {{{"ACGT", "4M"}, {"AGT", "1M1D2M"}}, "AGT"},
        {{{"ACGT", "4M"}, {"AGT", "1M1D2M"}, {"ACGT", "4M"}}, "ACGT"},
        // Soft clips skip bases; an insertion before a deletion votes there.
        {{{"GGACCCT", "2S2M2I1D1M"}}, "ACCCT"},
    };
    for (const Case& k : cases) {
        Reads r;
        SvConsensusCluster cl{"ACGT", {}};
        for (const auto& w : k.windows) {
            AlignedClip c = r.clip(w.first);
            c.cigar = Cigar(w.second);
            cl.second.push_back(c);
        }
        const bool changed = updateConsensus(cl, cl.second, false);
        EXPECT_EQ(cl.first, k.want) << k.windows[0].second;
        EXPECT_EQ(changed, k.want != "ACGT");
    }
}

TEST(SvConsensus, UpdateConsensusMatchesAPlainVote) {
    // Random windows over a short consensus, with letters beyond ACGTN and
    // insertions, against a vote kept in one ordered map per column.
    std::mt19937 rng(19);
    const std::string letters = "ACGTNR";
    for (int round = 0; round < 200; ++round) {
        const int L = 5 + int(rng() % 20);
        std::string cons;
        for (int i = 0; i < L; ++i) cons += "ACGT"[rng() % 4];
        Reads r;
        SvConsensusCluster cl{cons, {}};
        std::vector<std::map<std::string, int>> model(static_cast<size_t>(L));
        for (int w = 0, windows = 1 + int(rng() % 6); w < windows; ++w) {
            const int anchor = int(rng() % 3);
            std::string bases, pending, cigar;
            bool hasPending = false;
            char last = 0;
            for (int o = anchor; o < L;) {
                const char op = "MMMIDS"[rng() % (o == anchor ? 6 : 5)];
                // Equal neighbours would merge into one CIGAR element.
                if (op == last) continue;
                last = op;
                const int n = op == 'I' || op == 'S' ? 1 + int(rng() % 3) : std::min(1 + int(rng() % 3), L - o);
                if (op == 'I' || op == 'S') {
                    std::string ins;
                    for (int k = 0; k < n; ++k) ins += letters[rng() % letters.size()];
                    bases += ins;
                    if (op == 'I') {
                        pending = ins;
                        hasPending = true;
                    }
                } else {
                    for (int k = 0; k < n; ++k, ++o) {
                        std::string a = k == 0 && hasPending ? pending : std::string();
                        if (op == 'M') {
                            const char b = letters[rng() % letters.size()];
                            bases += b;
                            a += b;
                        }
                        ++model[size_t(o)][a];
                    }
                    hasPending = false;
                }
                cigar += std::to_string(n) + op;
            }
            AlignedClip c = r.clip(bases);
            c.anchor_start = anchor;
            c.cigar = Cigar(cigar);
            cl.second.push_back(c);
        }
        std::string want;
        for (int i = 0; i < L; ++i) {
            if (model[size_t(i)].empty()) {
                want += cons[size_t(i)];
                continue;
            }
            auto best = model[size_t(i)].begin();
            for (auto it = best; it != model[size_t(i)].end(); ++it)
                if (it->second > best->second) best = it;
            want += best->first;
        }
        EXPECT_EQ(updateConsensus(cl, cl.second, false), want != cons) << round;
        EXPECT_EQ(cl.first, want) << round;
    }
}

TEST(SvConsensus, UpdateConsensusDebugText) {
    SvContigTable contigs;
    Contig c1;
    c1.name = "c1";
    contigs.contigs.push_back(c1);
    struct Case {
        std::vector<std::pair<std::string, std::string>> windows;
        std::string text;
    } cases[] = {
        // Column 1 ties the empty allele (first in byte order, the winner)
        // with C; the columns all windows agree on print nothing.
        {{{"ACGT", "4M"}, {"AGT", "1M1D2M"}},
         "1/(1)*/C(1) \nChanged:1:C-> \nnewConsensus len=3 : AGT update\n"},
        // Uncovered columns name the first window's contig and start.
        {{{"AC", "2M"}},
         "Err : allele empty around c1:40\nErr : allele empty around c1:40\n\nChanged:\n"
         "newConsensus len=4 : ACGT no change\n"},
        {{{"ACTTTGT", "2M3I2M"}}, "2/TTTG(1)* \nChanged:2:G->TTTG \nnewConsensus len=7 : ACTTTGT update\n"},
    };
    for (const Case& k : cases) {
        Reads r;
        SvConsensusCluster cl{"ACGT", {}};
        for (const auto& w : k.windows) {
            AlignedClip c = r.clip(w.first);
            c.cigar = Cigar(w.second);
            c.rc.sloc = 40;
            cl.second.push_back(c);
        }
        testing::internal::CaptureStderr();
        updateConsensus(cl, cl.second, true, &contigs);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), k.text);
    }
}

TEST(SvConsensus, AlignToConsensus) {
    Reads r;
    std::mt19937 rng(11);
    const std::string cons = randomBases(rng, 200);
    LongReadSV::Param p;
    AlignedClip same = r.clip(cons);
    alignToConsensus(cons, same, false, true);
    EXPECT_EQ(same.cigar.toString(), "200M");
    EXPECT_EQ(same.nMatch, 200);
    EXPECT_EQ(same.nMismatch + same.nGap + same.nExt + same.maxGap, 0);
    EXPECT_EQ(same.anchor_start, 0);
    EXPECT_EQ(same.anchor_end, 200);
    EXPECT_TRUE(clipMatches(same, 200, p));

    AlignedClip ins = r.clip(cons.substr(0, 100) + "ACGTACGTACGT" + cons.substr(100));
    alignToConsensus(cons, ins, false, true);
    EXPECT_EQ(ins.cigar.toString(), "100M12I100M");
    EXPECT_EQ(ins.maxGap, 12);
    EXPECT_EQ(ins.nGap, 1);
    EXPECT_FALSE(clipMatches(ins, 200, p));

    AlignedClip lone = r.clip(cons.substr(0, 20));
    alignToConsensus("", lone, false, true);
    EXPECT_EQ(lone.cigar.toString(), "20I");
    EXPECT_EQ(lone.nGap, 1);
    EXPECT_EQ(lone.nExt, 20);
    EXPECT_EQ(lone.maxGap, 20);
    EXPECT_EQ(lone.anchor_start, 0);
    EXPECT_EQ(lone.anchor_end, 0);
}

TEST(SvConsensus, BandedAlignmentIsTheFullOne) {
    // Both overhang strategies; windows with a few indels, and for the
    // clipped one a few bases more or less at either end; long enough for
    // the band to cost less than the full matrix.
    std::mt19937 rng(5);
    Reads r;
    const SMITHWATERMAN::Parameters scoring(1, -4, -6, -1);
    for (int round = 0; round < 60; ++round) {
        const bool global = round % 2;
        const std::string cons = randomBases(rng, 1500 + rng() % 800);
        std::string alt = cons;
        for (int e = 0; e < 4; ++e) {
            const size_t at = rng() % alt.size();
            const int kind = int(rng() % 3);
            if (kind == 0)
                alt[at] = "ACGT"[rng() % 4];
            else if (kind == 1)
                alt.insert(at, randomBases(rng, 1 + rng() % 30));
            else
                alt.erase(at, std::min<size_t>(1 + rng() % 30, alt.size() - at - 1));
        }
        if (!global) {
            if (rng() % 2)
                alt = randomBases(rng, rng() % 20) + alt;
            else
                alt.erase(0, rng() % 20);
            if (rng() % 2)
                alt += randomBases(rng, rng() % 20);
            else
                alt.erase(alt.size() - rng() % 20);
        }
        AlignedClip c = r.clip(alt);
        alignToConsensus(cons, c, false, global);
        Cigar full;
        SMITHWATERMAN::SWPairwiseAlignment sw(global ? SMITHWATERMAN::OVERHANG_GLOBAL : SMITHWATERMAN::OVERHANG_CLIP);
        SMITHWATERMAN::SWPairwiseAlignmentResult res(&full);
        sw.align(res, cons.data(), int(cons.size()), alt.data(), int(alt.size()), scoring);
        EXPECT_EQ(c.cigar.toString(), full.toString()) << round;
        EXPECT_EQ(c.anchor_start, std::max(res.alignment_offset, 0)) << round;
    }
}

TEST(SvConsensus, EndToEndAlignmentWithinABandIsTheFullOne) {
    // Clip, haplotype and read scorings; windows with indels up to 40 bases
    // against a margin of 64, and with a deletion and an insertion of 150
    // bases each (no length difference) against a margin of 256 (the
    // haplotypes'), which a band of 8 misses. The windows are long enough
    // for those bands to cost less than the full matrix.
    const SMITHWATERMAN::Parameters scorings[] = {{1, -4, -6, -1}, {4, -3, -50, -1}, {200, -150, -260, -11}};
    std::mt19937 rng(13);
    for (int round = 0; round < 45; ++round) {
        const SMITHWATERMAN::Parameters& scoring = scorings[round % 3];
        const std::string ref = randomBases(rng, 2000 + rng() % 600);
        std::string alt = ref;
        int margin = 64;
        if (round % 2) {
            for (int e = 0; e < 4; ++e) {
                const size_t at = 20 + rng() % (alt.size() - 80);
                if (rng() % 2)
                    alt.insert(at, randomBases(rng, 1 + rng() % 40));
                else
                    alt.erase(at, 1 + rng() % 40);
                alt[rng() % alt.size()] = "ACGT"[rng() % 4];
            }
        } else {
            alt = ref.substr(0, 100) + ref.substr(250, 100) + randomBases(rng, 150) + ref.substr(350);
            margin = 256;
        }
        Cigar banded, full;
        SMITHWATERMAN::SWPairwiseAlignment sw(SMITHWATERMAN::OVERHANG_GLOBAL);
        SMITHWATERMAN::SWPairwiseAlignmentResult b(&banded), f(&full);
        sw.alignProven(b, ref.data(), int(ref.size()), alt.data(), int(alt.size()), margin, scoring);
        const int score = b.score;
        sw.align(f, ref.data(), int(ref.size()), alt.data(), int(alt.size()), scoring);
        EXPECT_EQ(banded.toString(), full.toString()) << round;
        EXPECT_EQ(score, f.score) << round;
        EXPECT_EQ(b.alignment_offset, f.alignment_offset) << round;
        if (margin == 256) {
            // The first band alone misses the two long gaps.
            Cigar narrow;
            SMITHWATERMAN::SWPairwiseAlignmentResult n(&narrow);
            sw.align(n, ref.data(), int(ref.size()), alt.data(), int(alt.size()), 8, scoring);
            EXPECT_NE(narrow.toString(), full.toString()) << round;
        }
    }
}

TEST(SvConsensus, MatchBoundsAtHandComputedValues) {
    const SMITHWATERMAN::Parameters clip(1, -4, -6, -1);
    LongReadSV::Param p;  // min_identity 0.95
    // 950 matches at least; the other 100 bases of the 2000 taken as single
    // gaps of -6 (a mismatch costs less per base): 950 - 600, 100 edits.
    MatchBounds b = matchBounds(1000, 1000, true, clip, p);
    EXPECT_EQ(b.floor, 350);
    EXPECT_EQ(b.edits, 100);
    // Clipped: 950 matches may span 1000 consensus bases (5000 to choose from).
    b = matchBounds(5000, 1000, false, clip, p);
    EXPECT_EQ(b.floor, 350);
    EXPECT_EQ(b.edits, 100);
    // 600 consensus bases hold no 950 matches.
    EXPECT_LT(matchBounds(600, 1000, true, clip, p).edits, 0);
    EXPECT_LT(matchBounds(600, 1000, false, clip, p).edits, 0);
    // No identity asked: no match is needed, every base may be a gap.
    p.min_identity = 0;
    b = matchBounds(600, 1000, true, clip, p);
    EXPECT_EQ(b.floor, -6 * 1600);
    EXPECT_EQ(b.edits, 1600);
    // A substitution matrix or a gap score above 0 gives no score bound.
    SMITHWATERMAN::Parameters up = clip;
    up.w_extend = 1;
    EXPECT_EQ(matchBounds(1000, 1000, true, up, p).floor, INT64_MIN);
}

TEST(SvConsensus, MatchTestSkipsOnlyClipsThatCannotMatch) {
    // Windows of the consensus's haplotype with HiFi-like errors, of another
    // (a long deletion or insertion), unrelated ones, short pieces, windows
    // with an N (no bound applies) and repeats; identities from none to
    // exact, both overhang strategies. The match decision with the test is
    // the one the full alignment gives; a clip not skipped keeps exactly
    // the full alignment.
    std::mt19937 rng(41);
    Reads r;
    int skipped = 0, matched = 0, alignedNotMatched = 0, nearLimit[2] = {0, 0};
    for (int round = 0; round < 80; ++round) {
        const std::string cons = randomBases(rng, 300 + rng() % 700);
        std::string alt;
        switch (round % 6) {
            case 0: alt = cons; break;
            case 1: alt = cons.substr(0, 100) + cons.substr(100 + rng() % 120); break;
            case 2: alt = randomBases(rng, cons.size() - rng() % 100); break;
            case 3: alt = cons.substr(rng() % 100, 150 + rng() % 100); break;
            case 4: alt = cons.substr(0, 200) + randomBases(rng, 60) + cons.substr(200); break;
            default: alt = cons.substr(cons.size() / 2) + cons.substr(cons.size() / 2);
        }
        // Near the identity limit (3 to 7 % errors) for the haplotype's own windows.
        const int edits = round % 6 == 0 ? int(alt.size() * (3 + rng() % 5) / 100) : int(rng() % 12);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % alt.size();
            if (rng() % 2)
                alt[at] = "ACGT"[rng() % 4];
            else
                alt.insert(at, 1, "ACGT"[rng() % 4]);
        }
        if (round % 9 == 4) alt[rng() % alt.size()] = 'N';
        LongReadSV::Param p;
        p.min_identity = std::vector<double>{0.95, 0.95, 0.9, 0.6, 0.0, 1.0}[round % 12 == 6 ? rng() % 6 : 0];
        for (bool global : {true, false}) {
            AlignedClip tested = r.clip(alt), full = r.clip(alt);
            alignToConsensus(cons, tested, false, global, &p);
            alignToConsensus(cons, full, false, global);
            auto decide = [&](const AlignedClip& c) {
                return clipMatchesSpan(c, global ? int(cons.size()) : c.anchor_end - c.anchor_start, p);
            };
            ASSERT_EQ(decide(tested), decide(full)) << round << " global " << global;
            ASSERT_FALSE(full.unmatchable);
            if (tested.unmatchable) {
                ++skipped;
                EXPECT_TRUE(tested.cigar.empty());
                EXPECT_EQ(tested.nMatch, 0);
                continue;
            }
            EXPECT_EQ(tested.cigar.toString(), full.cigar.toString()) << round;
            EXPECT_EQ(tested.anchor_start, full.anchor_start) << round;
            EXPECT_EQ(tested.anchor_end, full.anchor_end) << round;
            EXPECT_EQ(tested.nMatch, full.nMatch) << round;
            EXPECT_EQ(tested.maxGap, full.maxGap) << round;
            (decide(full) ? matched : alignedNotMatched)++;
            if (round % 6 == 0) ++nearLimit[decide(full)];
        }
    }
    EXPECT_GT(skipped, 30);
    EXPECT_GT(matched, 20);
    EXPECT_GT(alignedNotMatched, 10);
    // Both decisions near the limit came from alignments, not bounds.
    EXPECT_GT(nearLimit[0], 3);
    EXPECT_GT(nearLimit[1], 3);
}

TEST(SvConsensus, RefineStopsAtACycleWithTheConsensusAllRoundsLeave) {
    // Rounds driven by a table of successors: fixed points, cycles of one
    // to four consensuses entered after zero to three others. Remembering
    // leaves the consensus every round would have left, in fewer rounds.
    for (int lead = 0; lead < 4; ++lead)
        for (int period = 1; period <= 4; ++period)
            for (int rounds = 1; rounds <= 7; ++rounds) {
                std::map<std::string, std::string> next;
                auto name = [](int k) { return "c" + std::to_string(k); };
                for (int k = 0; k < lead + period; ++k) next[name(k)] = name(k + 1 < lead + period ? k + 1 : lead);
                if (period == 1) next[name(lead)] = name(lead);  // a fixed point: the round changes nothing
                auto run = [&](bool remember, int& ran) {
                    std::string c = name(0);
                    ran = 0;
                    refineConsensus(c, rounds, remember, [&](int) {
                        ++ran;
                        const std::string n = next[c];
                        const bool changed = n != c;
                        c = n;
                        return changed;
                    });
                    return c;
                };
                int all = 0, some = 0;
                const std::string plain = run(false, all), kept = run(true, some);
                EXPECT_EQ(kept, plain) << lead << " " << period << " " << rounds;
                EXPECT_LE(some, all);
                if (period > 1 && rounds > lead + period) {
                    EXPECT_EQ(some, lead + period) << lead << " " << period << " " << rounds;
                }
            }
}

TEST(SvConsensus, ClusterByIdentityAndBySize) {
    std::mt19937 rng(2);
    const std::string hap = randomBases(rng, 400);
    const std::string del = hap.substr(0, 150) + hap.substr(250);
    Reads r;
    std::vector<AlignedClip> clips = {r.clip(hap), r.clip(del), r.clip(hap), r.clip(del), r.clip(hap)};
    std::vector<SvConsensusCluster> clusters;
    LongReadSV::Param p;
    clusterConsensus(clips, clusters, p, false);
    ASSERT_EQ(clusters.size(), 2u);
    EXPECT_EQ(clusters[0].first, hap);
    EXPECT_EQ(clusters[0].second.size(), 3u);
    EXPECT_EQ(clusters[1].first, del);
    EXPECT_EQ(clusters[1].second.size(), 2u);

    // Sizes -300, -290, 10, 12, 400 against a region of 1000 bases.
    std::vector<AlignedClip> sized;
    for (int size : {10, -300, 400, 12, -290}) sized.push_back(r.clip(randomBases(rng, size_t(1000 + size))));
    const std::string medians[] = {std::string(sized[1].getSeq().first, 700),
                                   std::string(sized[0].getSeq().first, 1010),
                                   std::string(sized[2].getSeq().first, 1400)};
    clusters.clear();
    clusterConsensusByDist(1000, sized, clusters, p, false);
    ASSERT_EQ(clusters.size(), 3u);
    const size_t counts[] = {2, 2, 1};
    for (int g = 0; g < 3; ++g) {
        EXPECT_EQ(clusters[size_t(g)].second.size(), counts[g]) << g;
        EXPECT_EQ(clusters[size_t(g)].first, medians[g]) << g;
    }
}

// Clips aligned as pool tasks get what one thread gives them, whatever
// worker (and engine) each lands on; so do the clusters built from them.
TEST(SvConsensus, AlignmentsOnAPoolAreTheSerialOnes) {
    std::mt19937 rng(31);
    const std::string hap = randomBases(rng, 900);
    Reads r;
    std::vector<AlignedClip> clips;
    for (int i = 0; i < 40; ++i) {
        std::string s = hap.substr(rng() % 60, 700 + rng() % 200);
        for (int k = 0; k < 6; ++k) s[rng() % s.size()] = "ACGT"[rng() % 4];
        if (i % 3 == 1) s.erase(100 + rng() % 300, 20 + rng() % 200);   // other haplotypes
        if (i % 5 == 2) s.insert(200, randomBases(rng, 150));
        clips.push_back(r.clip(i % 4 == 3 ? seq_reverse_complement_acgt(s) : s, i % 4 == 3));
    }
    thread_coop pool;
    for (int w = 0; w < 4; ++w) pool.startWorker([] {});
    for (bool global : {true, false}) {
        std::vector<AlignedClip> serial = clips, pooled = clips;
        alignAllToConsensus(hap, serial, false, global, nullptr);
        alignAllToConsensus(hap, pooled, false, global, &pool);
        for (size_t i = 0; i < clips.size(); ++i) {
            EXPECT_EQ(pooled[i].cigar.toString(), serial[i].cigar.toString()) << i << " global " << global;
            EXPECT_EQ(pooled[i].anchor_start, serial[i].anchor_start) << i;
            EXPECT_EQ(pooled[i].anchor_end, serial[i].anchor_end) << i;
            EXPECT_EQ(pooled[i].nMatch, serial[i].nMatch) << i;
            EXPECT_EQ(pooled[i].maxGap, serial[i].maxGap) << i;
        }
    }
    LongReadSV::Param p;
    std::vector<AlignedClip> a = clips, b = clips;
    std::vector<SvConsensusCluster> one, many;
    clusterConsensus(a, one, p, false);
    clusterConsensus(b, many, p, false, &pool);
    ASSERT_EQ(many.size(), one.size());
    ASSERT_GT(one.size(), 1u);
    for (size_t c = 0; c < one.size(); ++c) {
        EXPECT_EQ(many[c].first, one[c].first) << c;
        ASSERT_EQ(many[c].second.size(), one[c].second.size()) << c;
        for (size_t i = 0; i < one[c].second.size(); ++i)
            EXPECT_EQ(many[c].second[i].cigar.toString(), one[c].second[i].cigar.toString()) << c << " " << i;
    }
    pool.stopPool();
}

TEST(SvConsensus, AlignAndUpdateFixesTheConsensus) {
    std::mt19937 rng(9);
    const std::string hap = randomBases(rng, 300);
    std::string draft = hap;
    draft[120] = draft[120] == 'A' ? 'C' : 'A';
    draft.erase(200, 3);
    Reads r;
    SvConsensusCluster cl{draft, {}};
    for (int i = 0; i < 5; ++i) cl.second.push_back(r.clip(hap, false));
    LongReadSV::Param p;
    EXPECT_TRUE(alignAndUpdateConsensus(cl, p));
    EXPECT_EQ(cl.first, hap);
    EXPECT_FALSE(alignAndUpdateConsensus(cl, p));
}

TEST(SvConsensus, KmerScores) {
    std::mt19937 rng(4);
    const std::string a = randomBases(rng, 200), b = randomBases(rng, 300);
    const std::vector<SvConsensusCluster> clusters = {{a, {}}, {b, {}}, {"ACGT", {}}};
    const int k = 15;
    const auto kmers = consensusKmers(clusters, k);
    EXPECT_TRUE(kmers[2].empty());
    EXPECT_EQ(svKmerCode("AC", 2), uint64_t('A') * 33 + 'C');
    const std::string w = a.substr(50, 100);
    EXPECT_DOUBLE_EQ(kmerScore(w.data(), int(w.size()), kmers[0], k, 4), 1.0);
    EXPECT_DOUBLE_EQ(kmerScore(w.data(), int(w.size()), kmers[1], k, 4), 0.0);
    // Shorter than k, or than half the shortest consensus.
    EXPECT_EQ(kmerScore(w.data(), 14, kmers[0], k, 4), 0.0);
    EXPECT_EQ(kmerScore(w.data(), 99, kmers[0], k, 200), 0.0);
    EXPECT_GT(kmerScore(w.data(), 100, kmers[0], k, 200), 0.0);
    const std::string half = a.substr(0, 50) + b.substr(0, 50);
    EXPECT_NEAR(kmerScore(half.data(), 100, kmers[0], k, 4), 36.0 / 86, 1e-12);

    struct Case {
        std::vector<double> scores;
        int want;
    } cases[] = {{{0.5, 0.5}, -1}, {{0.2, 0.9, 0.5}, 1}, {{0.9, 0.2}, 0}, {{0.002}, 0}, {{0.001}, -1},
                 {{0.5, 0.5005}, -1}, {{}, -1}};
    for (const Case& c : cases) EXPECT_EQ(bestKmerCluster(c.scores), c.want);
}
