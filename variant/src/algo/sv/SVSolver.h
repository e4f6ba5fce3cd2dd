// SVSolver: pairs single breakends whose haplotypes describe one junction from
// its two sides, and writes the input VCF again with each paired allele in
// mate-bracket notation. It reads no reads: the engines idle, and done() loads
// the breakends, solves them and copies the input.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/algo/Algo.h"

class SeedIndex;
class VCFCache;

class SVSolver : public Algo {
public:
    class Engine;
    struct Breakend;
    struct Adjacency;

    // The lookup key of a breakend: CHROM, 0-based POS, record end, allele.
    struct BreakendKey {
        std::string_view contig;
        uint32_t pos;
        uint32_t end;
        int32_t allele;
    };

    // One single-breakend ALT allele.
    struct Breakend {
        std::string contig;
        uint32_t pos = 0;
        uint32_t end = 0;
        std::string alt;
        // Inserted bases (reverse-complemented for R), then the own reference
        // side read away from the junction.
        std::string hap;
        std::string cigar;  // of the BNDHAP item, "" without one
        int32_t allele = 0;
        char orient = 'R';  // 'R': the allele begins with a base; 'L': with '.'
        int32_t support = -1;
        std::string rcHap;  // reverse complement of hap, for the overlap test

        BreakendKey key() const { return BreakendKey{contig, pos, end, allele}; }
        // Inserted bases between the base and the dot.
        int insertLength() const { return int(alt.size()) - 2; }
        // Signed reference offset of the first count bases of the reference
        // side, read through the CIGAR from the junction; 0 for count <= 0.
        int refOffset(int count) const;
    };

    // Contig (byte-wise), POS, end, allele.
    struct BreakendOrder {
        using is_transparent = void;
        static bool less(const BreakendKey& a, const BreakendKey& b) {
            const int c = a.contig.compare(b.contig);
            if (c != 0) return c < 0;
            if (a.pos != b.pos) return a.pos < b.pos;
            if (a.end != b.end) return a.end < b.end;
            return a.allele < b.allele;
        }
        bool operator()(const Breakend& a, const Breakend& b) const { return less(a.key(), b.key()); }
        bool operator()(const Breakend& a, const BreakendKey& b) const { return less(a.key(), b); }
        bool operator()(const BreakendKey& a, const Breakend& b) const { return less(a, b.key()); }
    };

    // A candidate join of two breakends; b1 found it with its seed. The
    // references point at keys of the breakend map.
    struct Adjacency {
        int32_t overlap = 0;   // exact overlap of the two haplotypes
        int32_t homology = 0;  // > 0: bases both sides share; < 0: bases inserted between
        int32_t offset1 = 0;   // reference offset of b1 across the shared bases
        int32_t offset2 = 0;
        const Breakend* b1 = nullptr;
        const Breakend* b2 = nullptr;

        // The mate-bracket ALT of the side self (b1 or b2).
        std::string mateAlt(const Breakend& self) const;
        bool operator==(const Adjacency& o) const {
            return overlap == o.overlap && homology == o.homology && offset1 == o.offset1 &&
                   offset2 == o.offset2 && b1 == o.b1 && b2 == o.b2;
        }
    };

    typedef std::map<Breakend, Adjacency*, BreakendOrder> BreakendMap;

    struct Param {
        int32_t min_support = 2;
        int32_t min_match = 20;
        int32_t max_insertion = 30;
        int32_t max_overlap = 50;
        bool dump_matches = false;
        int32_t repeat_min_copies = 3;
        int32_t repeat_min_span = 20;
        int32_t repeat_max_period = 6;
        int32_t max_seed_len = 20;
        int32_t chunk_size = 100;
    };

    SVSolver(const AlgoContext& ctx, int argc, char** argv);
    ~SVSolver() override;

    void init() override;
    void done() override;
    bool readsReads() const override { return false; }
    void merge(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    // The three steps of done().
    void loadBreakends();
    void solve();
    void saveVcf();
    // Refuses an input VCF whose contigs are not the reference's.
    void checkContigs() const;

    // Appends every adjacency whose b1 lies in [first, last), in b1 order,
    // then b2 order, then position of the seed hit. Reads only the map.
    void solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator first,
                    BreakendMap::const_iterator last) const;
    // The same by scanning every later breakend's window; the reference that
    // the seed index must agree with.
    void solveChunkByScan(std::vector<Adjacency>& out, BreakendMap::const_iterator first,
                          BreakendMap::const_iterator last) const;

    // Whether the start of seq repeats a unit of up to repeat_max_period bases.
    bool isLowComplexity(const std::string& seq) const;
    // Enters the breakend unless a filter refuses it or its key is taken.
    void addBreakend(Breakend&& b);
    // Builds the seed index over the map; solveChunk needs it.
    void indexSeeds();

    const Param& params() const { return param_; }
    const BreakendMap& breakends() const { return breakends_; }
    const std::vector<Adjacency>& adjacencies() const { return adjacencies_; }
    // Breakend alleles met in the input, and those of them with a BNDHAP
    // haplotype.
    size_t breakendsRead() const { return breakendsRead_; }
    size_t breakendsWithHaplotype() const { return breakendsWithHap_; }
    // Breakend alleles that saveVcf() wrote with a mate.
    size_t breakendsPaired() const { return breakendsPaired_; }
    // The run's report on standard error, so that a copy made because
    // nothing paired is never silent.
    void report() const;

private:
    // Calls f(record) for every record of the input in file order, window by
    // window, contig by contig.
    template <class F>
    void walkRecords(VCFCache& cache, F&& f);
    // The adjacencies of b1 with b2 at b1's seed hits in b2's haplotype, in
    // increasing position.
    void examinePair(std::vector<Adjacency>& out, const Breakend& b1, const Breakend& b2,
                     const std::vector<int>& hits) const;

    Param param_;
    std::string vcfPath_;
    std::string outputPath_;
    std::string stagedPath_;
    BreakendMap breakends_;
    std::vector<const Breakend*> ordered_;  // the map's keys in order
    std::vector<Adjacency> adjacencies_;
    std::unique_ptr<SeedIndex> seeds_;
    size_t breakendsRead_ = 0;
    size_t breakendsWithHap_ = 0;
    size_t breakendsPaired_ = 0;
};

class SVSolver::Engine : public Algo::Engine {
public:
    Engine(const AlgoContext& ctx, SVSolver& algo) : Algo::Engine(ctx, algo), param(algo.params()) {}
    void exec(Locus, Locus) override {}
    Algo::Result* done() override { return new Algo::Result; }

    const SVSolver::Param& param;  // the algo's; it outlives the engine
};
