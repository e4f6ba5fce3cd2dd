// The indel observation walk of a family against its consensus, on tiny
// families whose readings are worked out by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "../../readdata/ReadTestUtil.h"
#include "algo/umi/model/UmiObservations.h"

using namespace UMI_MODEL;
using namespace readtest;

namespace {

// One read to build. flag takes SAM bits, so 0x10 marks the reverse strand and 0x4 an unmapped
// read. Two entries with the same name act as mates, which is how the "p" row of the table gets
// its paired readings.
struct Spec {
    const char* name;
    uint16_t flag;
    int pos;
    const char* cigar;
};

// Singles as "col:diff", pairs as "col:diff+diff".
std::string readings(const ObservationAccumulator& acc) {
    // Singles of all columns come before the pairs, whatever their column, so an expected string
    // must list them in that order. The base field holds the length difference here and is printed
    // as a number.
    std::string out;
    for (size_t c = 0; c < acc.singles.size(); ++c)
        for (const bq_t& r : acc.singles[c]) out += " " + std::to_string(c) + ":" + std::to_string(r.base);
    for (size_t c = 0; c < acc.pairs.size(); ++c)
        for (const bq_pair_t& r : acc.pairs[c])
            out += " " + std::to_string(c) + ":" + std::to_string(r.first.base) + "+" + std::to_string(r.second.base);
    // Each item starts with a blank, so the first character is dropped. The empty case needs its
    // own branch because substr(1) on an empty string throws.
    return out.empty() ? "" : out.substr(1);
}

// Keeps the reads alive for the walk. The three vectors run in parallel: clips[i] and reads[i]
// belong to owned[i]. The raw pointers stay valid while owned grows, since moving a unique_ptr
// does not move the read it points to.
struct Family {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<Read*> reads;
    std::vector<std::pair<int, int>> clips;
    explicit Family(const std::vector<Spec>& specs) {
        for (const Spec& s : specs) {
            owned.push_back(makeRead(RecordSpec(s.name, s.flag, 0, s.pos, s.cigar)));
            reads.push_back(owned.back().get());
            int l, t;
            owned.back()->getSoftClips(l, t);
            clips.emplace_back(l, t);
        }
    }
};

// Adds up the operations that consume query bases, which gives the number of consensus columns:
// 3M2D3M has 6 columns and 3M3I3M has 9.
int consLength(const std::vector<uint32_t>& cigar) {
    int n = 0;
    for (uint32_t w : cigar)
        if (bam_cigar_type(bam_cigar_op(w)) & 1) n += int(bam_cigar_oplen(w));
    return n;
}

// The consensus mask: 2 on deleted positions, 0 elsewhere.
std::vector<uint8_t> maskOf(const std::vector<uint32_t>& cigar, int64_t span) {
    std::vector<uint8_t> m;
    for (uint32_t w : cigar) {
        const int op = int(bam_cigar_op(w));
        // The mask has one entry per reference position, and an insertion covers none. 3M2D3M
        // gives 0 0 0 2 2 0 0 0, whereas 3M3I3M gives six zeros although its consensus has nine
        // columns.
        if (op == BAM_CINS) continue;
        m.insert(m.end(), bam_cigar_oplen(w), op == BAM_CDEL ? 2 : op == BAM_CSOFT_CLIP ? 4 : 0);
    }
    // Pads with zeros, or cuts, so that the mask is exactly as long as the reference span handed
    // to the walk.
    m.resize(size_t(span), 0);
    return m;
}

// One model for the tests here, built at the first call and kept until the process ends, so the
// pointers the contexts hold stay valid. With a maximum length of 4 it has 2 * 4 + 2 = 10 states:
// state 4 is no difference, state 0 is -4 or less and state 9 is +5 or more.
IndelErrorModel& model4() {
    static IndelErrorModel* m = [] {
        auto* x = new IndelErrorModel();
        const double ins[2] = {1e-3, 0.1}, del[2] = {2e-3, 0.1};
        x->initTransMatrix(ins, del, 4, nullptr);
        return x;
    }();
    return *m;
}

}  // namespace

TEST(UmiIndelObservations, Table) {
    const struct {
        const char* what;
        std::vector<Spec> reads;
        // A half-open reference range: 100 to 108 is the 8 positions that 3M2D3M spans.
        int64_t start, end;
        const char* consCigar;
        // Decides whether a read that stops short of or beyond the family end gives a length
        // reading. The same reverse 4M read yields -2 in its last column when this is false and 0
        // when it is true.
        bool training;
        // Readings are indexed by consensus column, not by reference position. A shortfall sits on
        // the first column the read cannot fill, and the rest of that gap stays silent: 1 inserted
        // base against 3 gives 3:0 4:-2 and nothing in column 5. A surplus sits on the column
        // after it: 5 against 3 gives 6:2.
        const char* want;
    } rows[] = {
        {"agrees with a 2-base deletion", {{"a", 0, 100, "3M2D3M"}}, 100, 108, "3M2D3M", true,
         "0:0 1:0 2:0 3:0 4:0 5:0"},
        {"keeps the 2 deleted bases", {{"a", 0, 100, "8M"}}, 100, 108, "3M2D3M", true, "0:0 1:0 2:0 3:2 4:0 5:0"},
        {"deletes 2 where the consensus deletes 1", {{"a", 0, 100, "3M2D3M"}}, 100, 108, "3M1D4M", true,
         "0:0 1:0 2:0 3:-1 4:0 5:0 6:0"},
        {"lacks a 3-base insertion", {{"a", 0, 100, "6M"}}, 100, 106, "3M3I3M", true, "0:0 1:0 2:0 3:-3 7:0 8:0"},
        {"insertion 1 against 3", {{"a", 0, 100, "3M1I3M"}}, 100, 106, "3M3I3M", true,
         "0:0 1:0 2:0 3:0 4:-2 6:0 7:0 8:0"},
        {"insertion 2 against 3", {{"a", 0, 100, "3M2I3M"}}, 100, 106, "3M3I3M", true,
         "0:0 1:0 2:0 3:0 4:0 5:-1 6:0 7:0 8:0"},
        {"insertion 3 against 3", {{"a", 0, 100, "3M3I3M"}}, 100, 106, "3M3I3M", true,
         "0:0 1:0 2:0 3:0 4:0 5:0 6:0 7:0 8:0"},
        {"insertion 5 against 3", {{"a", 0, 100, "3M5I3M"}}, 100, 106, "3M3I3M", true,
         "0:0 1:0 2:0 3:0 4:0 5:0 6:2 7:0 8:0"},
        {"an insertion of its own", {{"a", 0, 100, "3M2I3M"}}, 100, 106, "6M", true, "0:0 1:0 2:0 3:2 4:0 5:0"},
        {"a deletion of its own", {{"a", 0, 100, "3M1D2M"}}, 100, 106, "6M", true, "0:0 1:0 2:0 3:-1 4:0 5:0"},
        {"a reverse group's read ending 2 early", {{"a", 0x10, 100, "4M"}}, 100, 106, "6M", false,
         "0:0 1:0 2:0 3:-2"},
        {"no end reading in training", {{"a", 0x10, 100, "4M"}}, 100, 106, "6M", true, "0:0 1:0 2:0 3:0"},
        {"no end reading for a forward group", {{"a", 0, 100, "4M"}}, 100, 106, "6M", false, "0:0 1:0 2:0 3:0"},
        {"a reverse read ending 2 late", {{"a", 0x10, 100, "8M"}}, 100, 106, "6M", false,
         "0:0 1:0 2:0 3:0 4:0 5:2"},
        {"a difference beyond 127 keeps its sign", {{"a", 0, 100, "3M200I3M"}}, 100, 106, "6M", true,
         "0:0 1:0 2:0 3:127 4:0 5:0"},
        {"overlapping mates give paired readings", {{"p", 0, 100, "3M1D2M"}, {"p", 0, 102, "4M"}}, 100, 106, "6M",
         true, "0:0 1:0 2:0+0 3:-1+0 4:0+0 5:0+0"},
        {"an unmapped first read: nothing", {{"a", 0x4, 100, "6M"}}, 100, 106, "6M", true, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Family f(r.reads);
        const std::vector<uint32_t> cigar = parseCigar(r.consCigar);
        const int length = consLength(cigar);
        const std::vector<uint8_t> mask = maskOf(cigar, r.end - r.start);
        const int dim = model4().dim;
        // One row more than there are columns: column c is kept in row c + 1, and row 0 must stay
        // as it was.
        std::vector<int> counts(size_t(length + 1) * size_t(dim), 0);
        // The walk multiplies into the likelihoods, so they have to start at 1.
        std::vector<double> lik(size_t(length + 1) * size_t(dim), 1.0);
        UMIIndelErrorModel::Histogram ins, del;
        RepAwareErrorModel ctx;
        ctx.model = &model4();
        ctx.dim = dim;
        ctx.initContext(0, length, nullptr);
        // The accumulator is shared between calls. Without the clear, the unmapped read, which
        // must yield nothing, could be compared with readings of the row before.
        indelAccumulator().clear();
        accumIndelObservations(ctx, f.reads, nullptr, f.clips, r.start, r.end, length, mask, cigar, lik.data(),
                               counts.data(), nullptr, &ins, &del, nullptr, nullptr, r.training);
        EXPECT_EQ(readings(indelAccumulator()), r.want);
        // Row 0 is never written; every accepted reading is counted once.
        for (int k = 0; k < dim; ++k) {
            EXPECT_EQ(counts[size_t(k)], 0);
            EXPECT_EQ(lik[size_t(k)], 1.0);
        }
        int total = 0, inserted = 0, deleted = 0, nonzero = 0;
        for (int c : counts) total += c;
        for (const auto& kv : ins) inserted += int(kv.second);
        for (const auto& kv : del) deleted += int(kv.second);
        const std::string w = r.want;
        // Counts the expected readings that are not 0 from the text itself. The character after
        // ':' or '+' is '0' just for a zero reading, so "3:-1+0" adds one.
        for (size_t i = 0; i < w.size(); ++i)
            if (w[i] == ':' || w[i] == '+') nonzero += w[i + 1] != '0';
        int readingsN = 0;
        for (const auto& col : indelAccumulator().singles) readingsN += int(col.size());
        // Both mates of a pair are counted. The overlapping mates have 2 singles and 4 pairs,
        // hence a total of 10.
        for (const auto& col : indelAccumulator().pairs) readingsN += 2 * int(col.size());
        EXPECT_EQ(total, readingsN);
        EXPECT_EQ(inserted + deleted, nonzero);
    }
}

TEST(UmiIndelObservations, ClampedCountsAndHistograms) {
    // Against 12M, the first read has +200 in column 3 and the second has -6 in column 2. Both lie
    // outside the 10 states of the model.
    Family f({{"a", 0, 100, "3M200I3M"}, {"b", 0, 100, "2M6D4M"}});
    const std::vector<uint32_t> cigar = parseCigar("12M");
    const int dim = model4().dim;
    std::vector<int> counts(size_t(13 * dim), 0);
    UMIIndelErrorModel::Histogram ins, del, repIns, repDel;
    RepAwareErrorModel ctx;
    ctx.model = &model4();
    // The entry for the repeat points to the same model, so the number of states, and with it the
    // layout of counts, is the same whichever model a column uses.
    ctx.rep_em[{1, 85}] = &model4();
    const std::vector<uint8_t> rep = {0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0};
    ctx.initContext(0, 12, &rep);
    accumIndelObservations(ctx, f.reads, nullptr, f.clips, 100, 112, 12, std::vector<uint8_t>(12, 0), cigar,
                           nullptr, counts.data(), nullptr, &ins, &del, &repIns, &repDel, true);
    // Column 3 is row 4, and +200 is clamped to state 9, the last one.
    EXPECT_EQ(counts[size_t(4 * dim + dim - 1)], 1);  // +200 in the last state
    EXPECT_EQ(counts[size_t(3 * dim + 0)], 1);        // -6 in the first
    // The histograms keep the true length, 200, although the state is clamped and a reading itself
    // stops at 127.
    EXPECT_EQ(ins, (UMIIndelErrorModel::Histogram{{200, 1}}));
    EXPECT_EQ(del, (UMIIndelErrorModel::Histogram{{6, 1}}));
    EXPECT_EQ(repIns, (UMIIndelErrorModel::Histogram{{200, 1}}));  // column 3 sits on the repeat
    EXPECT_EQ(repDel, (UMIIndelErrorModel::Histogram{{6, 1}}));    // column 2 is next to it
}

TEST(UmiIndelObservations, AlleleCountsTakeSignsWhereNoModel) {
    Family f({{"a", 0, 100, "3M3I3M"}, {"b", 0, 100, "2M2D2M"}});
    const std::vector<uint32_t> cigar = parseCigar("6M");
    const std::vector<TidInterval> iv = {{0, 100, 110}};
    LocusAlleleCount lac(iv);
    RepAwareErrorModel ctx;  // no model
    // Without a model there is nothing to take the number of states from, so it is set by hand: 22
    // is 2 * 10 + 2, for lengths up to 10.
    ctx.dim = 22;
    ctx.initContext(0, 6, nullptr);
    accumIndelObservations(ctx, f.reads, nullptr, f.clips, 100, 106, 6, std::vector<uint8_t>(6, 0), cigar, nullptr,
                           nullptr, &lac, nullptr, nullptr, nullptr, nullptr, true);
    // The first read's +3 in column 3 is stored as 1 and the second read's -2 in column 2 as -1:
    // the sign stays and the length is lost. The second read is silent in column 3, the rest of
    // its deletion.
    EXPECT_EQ(readings(indelAccumulator()), "0:0 0:0 1:0 1:0 2:0 2:-1 3:1 4:0 4:0 5:0 5:0");
}

TEST(UmiIndelObservations, EmissionsOnlyForNoIndel) {
    Family f({{"a", 0, 100, "2M1I2M"}});
    const std::vector<uint32_t> cigar = parseCigar("4M");
    const int dim = model4().dim;
    std::vector<double> e(size_t(5 * dim));
    // Gives each cell its own value, so that a wrong read offset or state cannot pass by chance.
    for (size_t i = 0; i < e.size(); ++i) e[i] = 0.25 + 0.001 * double(i);
    // One array per read, in the order of the family, with dim values for each read offset.
    const std::vector<const double*> emis = {e.data()};
    std::vector<double> lik(size_t(5 * dim), 1.0);
    std::vector<int> counts(size_t(5 * dim), 0);
    RepAwareErrorModel ctx;
    ctx.model = &model4();
    ctx.initContext(0, 4, nullptr);
    accumIndelObservations(ctx, f.reads, &emis, f.clips, 100, 104, 4, std::vector<uint8_t>(4, 0), cigar, lik.data(),
                           counts.data(), nullptr, nullptr, nullptr, nullptr, nullptr, true);
    // Columns 0, 1, 3 read 0 through the emission array (read offsets 0, 1,
    // 4); column 2 reads +1 through the model.
    EXPECT_EQ(readings(indelAccumulator()), "2:1");
    // The inserted base takes read offset 2, so column 2 is at offset 3 and column 3 at offset 4.
    // The -1 is never used as an index, because column 2 takes its expected value from the model.
    const int offs[4] = {0, 1, -1, 4};
    for (int c = 0; c < 4; ++c) {
        for (int k = 0; k < dim; ++k) {
            double want = c == 2 ? model4().lookupOne(1, 1)[k] : e[size_t(offs[c] * dim + k)];
            EXPECT_DOUBLE_EQ(lik[size_t((c + 1) * dim + k)], want) << c << " " << k;
        }
        // A reading taken from the emissions is still counted, in state 4. The +1 of column 2 goes
        // to state 5.
        EXPECT_EQ(counts[size_t((c + 1) * dim + 4 + (c == 2))], 1) << c;
    }
    for (int k = 0; k < dim; ++k) EXPECT_EQ(lik[size_t(k)], 1.0);
}

TEST(UmiIndelObservations, SkipCoordEnd) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable is set in the child process that runs this statement, so it does not reach the
    // other tests. The family is the reverse 4M read that gives 3:-2 in the table; here its last
    // column must read 0. The exit code carries the result back, since a comparison made in the
    // child is not seen by the parent.
    EXPECT_EXIT(
        {
            setenv("skip_coord_end", "", 1);
            Family f({{"a", 0x10, 100, "4M"}});
            RepAwareErrorModel ctx;
            ctx.model = &model4();
            ctx.initContext(0, 6, nullptr);
            accumIndelObservations(ctx, f.reads, nullptr, f.clips, 100, 106, 6, std::vector<uint8_t>(6, 0),
                                   parseCigar("6M"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   false);
            exit(readings(indelAccumulator()) == "0:0 1:0 2:0 3:0" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(UmiIndelObservations, DebugDump) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The dump is matched against the child's stderr. The marks of the first read stop after its
    // insertion, "--II", and those of the second after its deletion, "-D". The first read covers 4
    // of the 5 columns and has '#' in the last; the second covers all 5 and has none.
    EXPECT_EXIT(
        {
            setenv("debug_bibd", "", 1);
            Family f({{"a", 0, 100, "2M2I2M"}, {"b", 0, 100, "1M1D3M"}});
            RepAwareErrorModel ctx;
            ctx.model = &model4();
            ctx.initContext(0, 5, nullptr);
            accumIndelObservations(ctx, f.reads, nullptr, f.clips, 100, 105, 5, std::vector<uint8_t>(5, 0),
                                   parseCigar("5M"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   true);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "a 2M2I2M\n--II\n----#\nb 1M1D3M\n-D\n-----\n");
}
