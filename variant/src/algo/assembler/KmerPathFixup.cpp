// Growing a k-mer path graph by one base of k-mer size (see
// fixupKmerPathGraph in MultiKmerAssembler.h).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "algo/assembler/haplotype/BaseCode.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "base/Profile.h"

namespace {

using GRAPH::KmerNode;
using GRAPH::KmerOccurrences;
using GRAPH::KmerPath;
using GRAPH::KmerPathGraph;

// Nodes of next that carry the first and the last K bases of one path of prev. They are the same
// node when the path is exactly K bases long, and stay -1 for a path that is not valid.
struct Ends {
    int32_t head = -1;
    int32_t tail = -1;
};

// The links of one junction: for every (in, out) pair a flag set (1 read,
// 2 reference, 4 forced) and a read count.
struct Junction {
    // Edge index by the code of the single base that tells the edges apart: the one before the
    // shared k-mer for in-edges, the one after it for out-edges; -1 where no edge has that base.
    // flags and reads are row-major: with b = 3, pair (1, 2) is entry 5.
    int32_t inBy[6];
    int32_t outBy[6];
    size_t a = 0, b = 0;
    std::vector<uint8_t> flags;
    std::vector<int> reads;

    void reset(size_t na, size_t nb) {
        a = na;
        b = nb;
        std::fill(inBy, inBy + 6, -1);
        std::fill(outBy, outBy + 6, -1);
        flags.assign(a * b, 0);
        reads.assign(a * b, 0);
    }
};

}  // namespace

// Each valid path of prev turns into one or two nodes of K = prev.k + 1 bases, and each valid node
// of prev into a junction whose in- and out-edges are joined by links of K + 1 bases. A pair is
// linked when the reference or enough reads run through it, or when clean forces it; other
// combinations come apart. False means the reference lost its source or sink. prev is used up,
// since its path strings move into next.
bool fixupKmerPathGraph(KmerPathGraph& prev, KmerPathGraph& next, std::vector<HaplotypeInfo>& hapInfos, bool nearMax,
                        bool debug, bool clean, const MultiKmerAssembler::PruneParam& param, bool removeIsoPath,
                        bool hasLoop) {
    if (debug) {
        fputs("prev kmerpath graph:\n", stderr);
        prev.dump(stderr);
    }
    const int32_t K = prev.k + 1;
    next.kmers.clear();
    next.paths.clear();
    // The caller reuses next as a spare that may hold an earlier step. It is emptied so that node
    // numbers restart at 0, which text needs because it is indexed by them.
    next.freeOccurrences();
    next.k = K;
    next.ref_source = next.ref_sink = -1;

    std::vector<Ends> ends(prev.paths.size());
    std::vector<const char*> text;  // per node of next: where its K bases start
    std::vector<char> tip(prev.paths.size(), 0);
    auto newNode = [&](bool isRef, const char* t) {
        const int32_t id = next.addKmer(-1, -1, isRef);
        text.push_back(t);
        return id;
    };
    {
        static ProfileCounter* c = getProfileCounter("\"kmerpath_add_lower_path\"");
        SampledProfileTimer t(c);
        for (size_t j = 0; j < prev.paths.size(); ++j) {
            KmerPath& e = prev.paths[j];
            if (e.not_valid) continue;
            const KmerNode& s = prev.kmers[size_t(e.start_kmer_id)];
            const KmerNode& d = prev.kmers[size_t(e.end_kmer_id)];
            const int32_t L = int32_t(e.seq.size());
            // A path of L bases holds L - K + 1 k-mers, so this limit means fewer than K of them:
            // with K = 11, at most 20 bases. Such a short path with a free end is a tip, and the
            // read test at the junctions below is stricter on it.
            if (L < 2 * K - 1 && (s.in_paths.empty() || d.out_paths.empty())) {
                tip[j] = 1;
                if (debug) fprintf(stderr, "prevPath %d is a tip, len=%d.\n", int(j), int(L));
            }
            if (L == K) {
                const int32_t n = newNode(e.is_ref, e.seq.data());
                next.kmers[size_t(n)].is_start = s.is_start;
                next.kmers[size_t(n)].is_end = d.is_end;
                ends[j] = {n, n};
            } else {
                // A longer path keeps its sequence between two new end nodes: ACGTAC with K = 4
                // runs from ACGT to GTAC. Their texts are set after addPath because they point
                // into the string that next then owns.
                const int32_t h = newNode(e.is_ref, nullptr);
                const int32_t tl = newNode(e.is_ref, nullptr);
                next.kmers[size_t(h)].is_start = s.is_start;
                next.kmers[size_t(tl)].is_end = d.is_end;
                ends[j] = {h, tl};
                // The moved string keeps its buffer, so the texts may point into it.
                next.addPath(h, tl, e.seq, e.is_ref);
                const std::string& moved = next.paths.back().seq;
                text[size_t(h)] = moved.data();
                text[size_t(tl)] = moved.data() + moved.size() - size_t(K);
            }
            if (e.start_kmer_id == prev.ref_source && e.is_ref) next.ref_source = ends[j].head;
            if (e.end_kmer_id == prev.ref_sink && e.is_ref) next.ref_sink = ends[j].tail;
        }
        if (debug) {
            fputs("After kmerpth add path:\n", stderr);
            next.dump(stderr);
        }
    }
    {
        static ProfileCounter* c = getProfileCounter("\"kmerpath_connect\"");
        SampledProfileTimer t(c);
        Junction jn;
        std::vector<std::vector<KmerOccurrences::Occurrence>> inLists, outLists;
        for (size_t x = 0; x < prev.kmers.size(); ++x) {
            const KmerNode& X = prev.kmers[x];
            if (X.not_valid) continue;
            const std::vector<int32_t>& I = X.in_paths;
            const std::vector<int32_t>& O = X.out_paths;
            jn.reset(I.size(), O.size());
            // An in-edge's tail is one base plus X's k-mer, so its first base identifies the edge;
            // an out-edge's head is X's k-mer plus one base, so its last base does. With K = 4 and
            // X = CGT, the tail ACGT is filed under A and the head CGTC under C, and their link is
            // ACGTC.
            for (size_t i = 0; i < I.size(); ++i)
                if (!prev.paths[size_t(I[i])].not_valid)
                    jn.inBy[baseCode(text[size_t(ends[size_t(I[i])].tail)][0])] = int32_t(i);
            for (size_t o = 0; o < O.size(); ++o)
                if (!prev.paths[size_t(O[o])].not_valid)
                    jn.outBy[baseCode(text[size_t(ends[size_t(O[o])].head)][K - 1])] = int32_t(o);
            // Distributes X's occurrences over its edges; with counts, per pair.
            auto distribute = [&](int32_t occIdx, bool reference) {
                inLists.assign(jn.a, {});
                outLists.assign(jn.b, {});
                const auto& occ = prev.occurrences[size_t(occIdx)].list;
                for (const auto& o : occ) {
                    const GRAPH::ReadSequence& s = *o.sequence;
                    const int32_t p = o.position;
                    // X counts only where its K - 1 bases lie within [start, stop). The longer
                    // k-mers need one more base on their side: with K = 5 and X at 7, the
                    // in-edge's tail occurs at 6 if start is 6 or less, and the out-edge's head at
                    // 7 if base 11 is still before stop.
                    if (p < s.start || p + K - 1 > s.stop) continue;
                    int32_t in = -1, out = -1;
                    if (p > s.start) {
                        in = jn.inBy[baseCode(s.bases[p - 1])];
                        if (in >= 0) inLists[size_t(in)].push_back({o.sequence, p - 1});
                    }
                    if (p + K - 1 < s.stop) {
                        out = jn.outBy[baseCode(s.bases[p + K - 1])];
                        if (out >= 0) outLists[size_t(out)].push_back({o.sequence, p});
                    }
                    if (in >= 0 && out >= 0) {
                        const size_t pair = size_t(in) * jn.b + size_t(out);
                        if (reference)
                            jn.flags[pair] |= 2;
                        else
                            ++jn.reads[pair];
                    }
                    // Where the reference begins or ends with X itself, X has only one reference
                    // neighbour, and that edge's node becomes the new source or sink, replacing
                    // the one taken from the path ends above.
                    if (reference && p == s.start && out >= 0) next.ref_source = ends[size_t(O[size_t(out)])].head;
                    if (reference && p + K - 1 == s.stop && in >= 0) next.ref_sink = ends[size_t(I[size_t(in)])].tail;
                }
            };
            // Hands the non-empty lists to the edges' end nodes.
            auto handOver = [&](bool reference) {
                for (size_t i = 0; i < jn.a; ++i) {
                    if (inLists[i].empty()) continue;
                    // Lists are swapped out instead of copied, so the reference lists must be
                    // handed over before distribute resets them for the reads. A node made from a
                    // path of K bases is reached from both its ends; the later list replaces the
                    // earlier.
                    const int32_t idx = next.takeOccurrences(K);
                    next.occurrences[size_t(idx)].list.swap(inLists[i]);
                    KmerNode& n = next.kmers[size_t(ends[size_t(I[i])].tail)];
                    (reference ? n.ref_occ : n.read_occ) = idx;
                }
                for (size_t o = 0; o < jn.b; ++o) {
                    if (outLists[o].empty()) continue;
                    const int32_t idx = next.takeOccurrences(K);
                    next.occurrences[size_t(idx)].list.swap(outLists[o]);
                    KmerNode& n = next.kmers[size_t(ends[size_t(O[o])].head)];
                    (reference ? n.ref_occ : n.read_occ) = idx;
                }
            };
            if (X.is_ref && X.ref_occ >= 0) {
                distribute(X.ref_occ, true);
                handOver(true);
            }
            if (X.read_occ >= 0) {
                distribute(X.read_occ, false);
                if (param.afTest && !hasLoop && jn.a > 0 && jn.b > 0) {
                    if (debug) {
                        fprintf(stderr, "PrevKmer %d in_out_readcnt : ", int(x));
                        for (int r : jn.reads) fprintf(stderr, "%d ", r);
                    }
                    int64_t g = 0;
                    for (int r : jn.reads) g += r;
                    for (size_t i = 0; i < jn.a; ++i) {
                        int t = tip[size_t(I[i])] ? 1 : 0;
                        for (size_t o = 0; o < jn.b; ++o) {
                            if (tip[size_t(O[o])]) ++t;
                            int& r = jn.reads[i * jn.b + o];
                            // A pair with a low share of the reads is tested against the count e
                            // expected at allele fraction af. With af = 0.1, 100 reads and no
                            // tips, e is 10 and the deviation 3, so 2 reads score 2.67 and are
                            // cleared if zThreshold is lower. Only the read count goes; a pair on
                            // the reference stays linked by its own flag.
                            if (g > 0 && double(r) / double(g) < param.af) {
                                const double e = param.af * double(g) * (1 + t);
                                if ((e - r) / std::sqrt(e * (1 - param.af)) > param.zThreshold) r = 0;
                            }
                        }
                    }
                    if (debug) {
                        fputs(" After localPrune : ", stderr);
                        for (int r : jn.reads) fprintf(stderr, "%d ", r);
                        fputc('\n', stderr);
                    }
                }
                for (size_t pair = 0; pair < jn.reads.size(); ++pair)
                    if (jn.reads[pair] != 0) jn.flags[pair] |= 1;
                handOver(false);
            }
            // With a single edge on one side there is no combination to resolve, so all pairs are
            // linked even if no read spans X or the read test cleared them. Without this the path
            // would break at X. The reference ends are exempt.
            if (int32_t(x) != prev.ref_source && int32_t(x) != prev.ref_sink && clean) {
                if (jn.a == 1)
                    for (size_t o = 0; o < jn.b; ++o) jn.flags[o] |= 4;
                if (jn.b == 1)
                    for (size_t i = 0; i < jn.a; ++i) jn.flags[i * jn.b] |= 4;
            }
            for (size_t i = 0; i < jn.a; ++i)
                for (size_t o = 0; o < jn.b; ++o) {
                    const uint8_t f = jn.flags[i * jn.b + o];
                    if (f == 0) continue;
                    const int32_t tl = ends[size_t(I[i])].tail, hd = ends[size_t(O[o])].head;
                    std::string seq(text[size_t(tl)], size_t(K));
                    seq += text[size_t(hd)][K - 1];
                    next.addPath(tl, hd, seq, (f & 2) != 0);
                    if (debug) fprintf(stderr, "link vertex %d to %d with flag %d\n", int(tl), int(hd), int(f));
                }
        }
        if (next.ref_source < 0 || next.ref_sink < 0 || next.kmers[size_t(next.ref_source)].not_valid ||
            next.kmers[size_t(next.ref_sink)].not_valid)
            return false;
        next.set_refidx_start_end();
        if (debug) {
            fputs("After kmerpath add connect path:\n", stderr);
            next.dump(stderr);
        }
    }
    static ProfileCounter* c = getProfileCounter("\"kmerpath_merge\"");
    SampledProfileTimer t(c);
    next.mergeLinearKmers();
    // A node without paths would vanish in the next step, which makes its nodes from paths alone.
    // Near the largest k-mer size its bases are saved as a candidate; at smaller sizes they are
    // dropped.
    for (size_t n = 0; n < next.kmers.size(); ++n) {
        KmerNode& node = next.kmers[n];
        if (node.not_valid || !node.in_paths.empty() || !node.out_paths.empty()) continue;
        const std::string bases(text[n], size_t(K));
        if (nearMax) {
            HaplotypeInfo h;
            h.bases = bases;
            h.is_ref = h.is_start = h.is_end = false;
            hapInfos.push_back(std::move(h));
        }
        node.not_valid = true;
        if (debug) fprintf(stderr, "remove iso kmer : %s\n", bases.c_str());
    }
    if (removeIsoPath) {
        for (size_t id = 0; id < next.paths.size(); ++id) {
            KmerPath& p = next.paths[id];
            if (p.is_ref || p.not_valid) continue;
            KmerNode& h = next.kmers[size_t(p.start_kmer_id)];
            KmerNode& tl = next.kmers[size_t(p.end_kmer_id)];
            // Only a path that stands alone off the reference is taken out: nothing enters its
            // start and nothing leaves its end. It becomes a candidate at any k-mer size, and path
            // and nodes are retired together so that no part of it is left behind.
            if (!h.in_paths.empty() || h.out_paths.size() != 1 || !tl.out_paths.empty() || tl.in_paths.size() != 1 ||
                h.is_ref || tl.is_ref)
                continue;
            HaplotypeInfo info;
            info.bases = p.seq;
            info.is_ref = p.is_ref;
            info.is_start = h.is_start;
            info.is_end = tl.is_end;
            hapInfos.push_back(std::move(info));
            p.not_valid = h.not_valid = tl.not_valid = true;
            if (debug)
                fprintf(stderr, "remove iso path %d(%d-%d): %s\n", int(id), int(p.start_kmer_id), int(p.end_kmer_id),
                        p.seq.c_str());
        }
    }
    if (debug) {
        fputs("After kmerpth merge path:\n", stderr);
        next.dump(stderr);
    }
    return true;
}
