// The TrevasinNovo family: the read allele call and the counted-read rule of
// its annotators on hand-built contexts, the annotator builders of both
// families against each other and against the generic ones, TrevasinNovo's
// header built as Pardune builds it (judged by bcftools), and the engine's
// shard lifecycle: window, clip filter, area-info parts merged in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../SomaticInputs.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "algo/onco/novo/NovoAnnotationContext.h"
#include "algo/onco/novo/Trevasin.h"
#include "algo/onco/novo/VAzedu.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadClip.h"

namespace {

// Hides a read when it stands as the first value of its likelihood row.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(NovoReadAllele, BestBySecondWithTiesToTheLowerIndex) {
    struct Case {
        const char* name;
        std::vector<double> row;
        int best;
        int allele;  // supported, -1 for none
    } cases[] = {
        {"reference clearly best", {-0.1, -2.0}, 0, 0},
        {"alt clearly best", {-3.0, -0.5}, 1, 1},
        {"margin of 0.2 is not enough", {-1.0, -0.8}, 1, -1},
        {"margin just above 0.2", {-1.0, -0.79}, 1, 1},
        {"alts within 1e-6: the lower is best, without margin", {-5.0, -1.0, -1.0 + 5e-7}, 1, -1},
        {"alt within 1e-6 of the reference", {-1.0, -1.0 + 5e-7, -9.0}, 0, -1},
        {"second alt best", {-4.0, -3.0, -0.5}, 2, 2},
        {"second best among the alts", {-9.0, -0.5, -0.6}, 1, -1},
        {"reference second", {-0.8, -9.0, -0.5}, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument is the number of alternates, one less than the row's length because
        // the reference comes first.
        const ReadAlleleCall call = callReadAllele(c.row.data(), c.row.size() - 1);
        EXPECT_EQ(call.best, c.best);
        EXPECT_EQ(call.allele(), c.allele);
    }
}

// Reads of a tumor (sample 0) and a normal (sample 1).
struct HandBuiltSite {
    ReadGroup tumor, normal;
    std::vector<Read> reads;
    std::vector<ReadClip> clips;
    std::vector<Allele> alts;
    std::vector<double> likelihoods;
    std::vector<int> status;
    // Holds pointers to the vectors above it, so a site must be used where it was built; a copy's
    // context would still point at the original's data.
    vazedu::AnnotationContextVAzedu ctx;

    HandBuiltSite() {
        tumor.sampleIndex = 0;
        normal.sampleIndex = 1;
        // {sample, mapq, first likelihood, status}
        struct R {
            ReadGroup* rg;
            int mapq;
            double first;
            int status;
        } rows[] = {
            {&tumor, 60, -0.1, novo::CLIP_ALLELE_ANNOTATE},
            {&tumor, 255, -0.1, novo::CLIP_ALLELE_ANNOTATE},
            {&tumor, 0, -0.1, novo::CLIP_ALLELE_ANNOTATE},
            {&normal, 255, -0.1, novo::CLIP_ALLELE_ANNOTATE | novo::CLIP_PASS_BASE_FILTER},
            {&normal, 0, -0.1, novo::CLIP_ALLELE_ANNOTATE},
            {&tumor, 60, kNaN, novo::CLIP_ALLELE_ANNOTATE},
            {&tumor, 60, -0.1, novo::CLIP_ALLELE_COVER},
            {nullptr, 60, -0.1, novo::CLIP_ALLELE_ANNOTATE},
        };
        // Sized once before the clips are made, because each clip takes the address of its read
        // and a growing vector would move the reads.
        reads.resize(sizeof rows / sizeof rows[0]);
        alts.resize(1);
        for (size_t i = 0; i < reads.size(); ++i) {
            reads[i].rg = rows[i].rg;
            reads[i].mapq = uint8_t(rows[i].mapq);
            likelihoods.push_back(rows[i].first);
            // The alternate's value is ordinary in every row. In row 5 the NaN of the reference
            // alone must therefore be enough to hide the read.
            likelihoods.push_back(-3.0);
            status.push_back(rows[i].status);
        }
        for (const Read& r : reads) clips.emplace_back(&r);
        ctx.readClips = &clips;
        ctx.alts = &alts;
        ctx.alleleLikelihoods = likelihoods.data();
        ctx.clipStatus = &status;
        ctx.tumorSampleIndex = 0;
        ctx.normalSampleIndex = 1;
    }

    // Returns the indices of the reads that count for a sample, so that a failure shows which read
    // was judged wrongly and not just a differing total.
    std::vector<size_t> counted(int sample, bool mapqRule) const {
        std::vector<size_t> out;
        for (size_t r = 0; r < clips.size(); ++r)
            if (isCountedRead(ctx, r, sample, mapqRule)) out.push_back(r);
        return out;
    }
};

TEST(NovoCountedReads, HiddenRowsStatusSampleAndMappingQuality) {
    HandBuiltSite site;
    // Rows 5 (NaN) and 6 (no annotate bit) never count; row 7 has no sample.
    EXPECT_EQ(site.counted(0, false), (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(site.counted(0, true), (std::vector<size_t>{0}));
    // The normal counts its reads at any mapping quality.
    EXPECT_EQ(site.counted(1, true), (std::vector<size_t>{3, 4}));
    EXPECT_EQ(site.counted(1, false), (std::vector<size_t>{3, 4}));
    // With no normal sample set, sample 1 falls under the same quality rule as the tumor. Its two
    // reads have qualities 255 and 0, so neither is left.
    site.ctx.normalSampleIndex = -1;  // a tumor-only run has no normal exemption
    EXPECT_EQ(site.counted(1, true), (std::vector<size_t>{}));
}

// Any variant caller outside both families.
class OtherCaller : public VariantCallAlgo {
public:
    explicit OtherCaller(const AlgoContext& ctx) : VariantCallAlgo(ctx, 0, nullptr) {}
    // The registry tests use this caller for its type alone and do not ask it for an engine.
    Algo::Engine* createEngine(const AlgoContext&) override { return nullptr; }
};

std::unique_ptr<TrevasinNovo> novoDetector(const AlgoContext& ctx, const TrevasinNovo::Param& p,
                                           const TrevasinNovoBase::FileParam& f) {
    return std::make_unique<TrevasinNovo>(ctx, "Pardune", p, f);
}

std::unique_ptr<Trevasin> trevasin(const AlgoContext& ctx, std::vector<std::string> args) {
    // The arguments are written as on the command line, with the output path as the positional
    // one.
    return buildAlgo<Trevasin>(ctx, "Trevasin", std::move(args));
}

// The sample names must match the read groups that Inputs was given, and the output lies in its
// temporary directory, so the Inputs object has to outlive the run.
TrevasinNovoBase::FileParam pairNames(const Inputs& in) {
    TrevasinNovoBase::FileParam f;
    f.tumorSample = "T";
    f.normalSample = "N";
    f.output = in.dir.file("novo.vcf.gz");
    return f;
}

TEST(NovoAnnotatorRegistry, FamiliesWinForTheirOwnCallersOnly) {
    Inputs in({"T", "N"});
    auto novo = novoDetector(in.ctx, TrevasinNovo::Param(), pairNames(in));
    auto trev = trevasin(in.ctx, {"--tumor_sample", "T", "--normal_sample", "N", in.dir.file("t.vcf.gz")});
    OtherCaller other(in.ctx);
    const AnnotatorRegistry& info = InfoAnnotatorRegistry();
    const AnnotatorRegistry& format = FormatAnnotatorRegistry();

    // FS: TrevasinNovo's family wins over the generic builder; Trevasin has none of its own.
    AnnotatorBuilder* fsNovo = findAnnotatorBuilder(info, "FS", novo.get());
    // A family builder scores 10 for its own caller and 0 for others, including no caller at all.
    // A score of 0 rules it out: Trevasin, which has no builder of its own for FS, gets a
    // different one.
    ASSERT_NE(fsNovo, nullptr);
    EXPECT_EQ(fsNovo->score(novo.get()), 10);
    EXPECT_EQ(fsNovo->score(trev.get()), 0);
    EXPECT_EQ(fsNovo->score(&other), 0);
    EXPECT_EQ(fsNovo->score(nullptr), 0);
    EXPECT_EQ(std::string(fsNovo->keys[6].id), "SAC");
    AnnotatorBuilder* fsTrev = findAnnotatorBuilder(info, "FS", trev.get());
    ASSERT_NE(fsTrev, nullptr);
    EXPECT_NE(fsTrev, fsNovo);
    // Trevasin scores the same as a caller outside both families, which shows that this builder is
    // the generic one.
    EXPECT_EQ(fsTrev->score(trev.get()), fsTrev->score(&other));

    // Keys only the families carry: each caller gets its own family's table.
    for (const char* key : {"QSS", "ReadPosEndDistPS", "ALT_F1R2", "FOXOG"}) {
        // These keys have no generic builder, so the unrelated caller finds none, and the two
        // families must not pick up each other's.
        SCOPED_TRACE(key);
        AnnotatorBuilder* a = findAnnotatorBuilder(format, key, novo.get());
        AnnotatorBuilder* b = findAnnotatorBuilder(format, key, trev.get());
        ASSERT_TRUE(a && b);
        EXPECT_NE(a, b);
        EXPECT_EQ(a->score(trev.get()), 0);
        EXPECT_EQ(b->score(novo.get()), 0);
        EXPECT_EQ(findAnnotatorBuilder(format, key, &other), nullptr);
    }
    EXPECT_EQ(findAnnotatorBuilder(info, "MEDIAN_LEFT_OFFSET", &other), nullptr);
    // The tables where the families differ.
    auto ids = [](const AnnotatorBuilder* b) {
        std::vector<std::string> out;
        // The key table ends at the entry whose id is null; a table without that entry would be
        // read past its end.
        for (const AnnotationKeyDef* k = b->keys; k->id; ++k) out.push_back(k->id);
        return out;
    };
    EXPECT_EQ(ids(findAnnotatorBuilder(format, "FOXOG", novo.get())),
              (std::vector<std::string>{"ALT_F1R2", "ALT_F2R1", "F1R2", "F2R1", "FAD", "FOXOG", "REF_F1R2",
                                        "REF_F2R1"}));
    EXPECT_EQ(ids(findAnnotatorBuilder(format, "FOXOG", trev.get())),
              (std::vector<std::string>{"ALT_F1R2", "ALT_F2R1", "FOXOG", "REF_F1R2", "REF_F2R1"}));
    EXPECT_EQ(ids(findAnnotatorBuilder(format, "AD", novo.get())), (std::vector<std::string>{"AD", "ReadHash"}));
    EXPECT_EQ(ids(findAnnotatorBuilder(format, "AD", trev.get())), (std::vector<std::string>{"AD"}));
    EXPECT_EQ(findAnnotatorBuilder(format, "ReadHash", trev.get()), nullptr);
    EXPECT_EQ(ids(findAnnotatorBuilder(info, "STR", trev.get())), (std::vector<std::string>{"RPA", "RU", "STR"}));

    // The strand-bias builder keeps per-allele sums for AS_SB_TABLE only.
    auto raw = fsNovo->createRawData("AS_SB_TABLE");
    ASSERT_TRUE(raw);
    EXPECT_NE(dynamic_cast<ASSumRawData<int>*>(raw.get()), nullptr);
    EXPECT_NE(dynamic_cast<MedianRawData*>(fsNovo->createRawData("FS").get()), nullptr);
}

TEST(NovoAnnotatorRegistry, AnnotatorsRefuseTheOtherFamilysContext) {
    Inputs in({"T", "N"});
    auto novo = novoDetector(in.ctx, TrevasinNovo::Param(), pairNames(in));
    auto trev = trevasin(in.ctx, {"--tumor_sample", "T", "--normal_sample", "N", in.dir.file("t.vcf.gz")});
    auto qssNovo = findAnnotatorBuilder(FormatAnnotatorRegistry(), "QSS", novo.get())->create(false);
    auto rpaTrev = findAnnotatorBuilder(InfoAnnotatorRegistry(), "RPA", trev.get())->create(false);
    VariantContext vc;
    // No reads: nothing to do, whatever the context.
    trevasin::AnnotationContextVAzedu noReads;
    EXPECT_NO_THROW(qssNovo->annotate(vc, noReads));
    HandBuiltSite site;  // a VAzedu context with reads
    // This has the same class name as the type inside HandBuiltSite but lives in the other
    // namespace, so it is an unrelated type to the cast. The borrowed clips take the annotator
    // past its check for reads, and the cast of the reference then throws std::bad_cast.
    trevasin::AnnotationContextVAzedu trevSite;
    trevSite.readClips = &site.clips;
    EXPECT_THROW(qssNovo->annotate(vc, trevSite), std::bad_cast);
    // The tandem-repeat annotator takes its context before anything else.
    EXPECT_THROW(rpaTrev->annotate(vc, site.ctx), std::bad_cast);
    // Has no reads at all, and still throws: here the cast comes before the check for reads, the
    // reverse of the order in QSS.
    vazedu::AnnotationContextVAzedu bare;
    EXPECT_THROW(rpaTrev->annotate(vc, bare), std::bad_cast);
}

std::string runBcftoolsHeader(const std::string& path) {
    // Error output is joined to the result, so a failing bcftools shows its message in the
    // mismatch and not just an empty header.
    return testutil::runOutput("bcftools view -h " + path + " 2>&1");
}

std::set<std::string> keysOf(const std::string& header, const std::string& kind) {
    std::set<std::string> out;
    std::istringstream in(header);
    const std::string prefix = "##" + kind + "=<ID=";
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0)
            out.insert(line.substr(prefix.size(), line.find_first_of(",>", prefix.size()) - prefix.size()));
    return out;
}

// Union and difference keep the expected sets below short. The left operand is taken by value, so
// the shared constants stay unchanged, and removing a key that is absent does nothing.
std::set<std::string> operator+(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

std::set<std::string> operator-(std::set<std::string> a, const std::set<std::string>& b) {
    for (const auto& k : b) a.erase(k);
    return a;
}

// The test compares complete sets, so a header line added to or dropped from the default run has
// to be reflected here, while one that depends on a switch belongs in that switch's case.
const std::set<std::string> kFilters = {
    "PASS", "alt_allele_in_normal", "clustered_events", "germline_risk", "homologous_mapping_event",
    "multi_event_alt_allele_in_normal", "panel_of_normals", "str_contraction", "t_lod_fstar", "triallelic_site",
    "low_t_alt_frac"};
const std::set<std::string> kInfo = {"DB", "ECNT", "HCNT", "MAX_ED", "MIN_ED", "NLOD", "PON", "TLOD", "RPA", "RU",
                                     "STR", "FS", "SOR", "NLODF", "PV", "PV2"};
const std::set<std::string> kFormat = {"AF",       "GQ",       "GT",      "PL",        "AD",         "ALT_F1R2",
                                       "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG",    "QSS",        "PID",
                                       "PGT",      "DP",       "DPHC",    "ALTHC",     "AFLOWMQ",    "AFDPLOWMQ",
                                       "DPHCLOWMQ", "ALTHCLOWMQ"};
const std::set<std::string> kRankSumPS = {"BaseQRankSumPS",   "ClippingRankSumPS", "MQRankSumPS",
                                          "ReadPosRankSumPS", "ReadPosEndDistPS",  "NBQPS"};
const std::set<std::string> kLowMapQual = {"NLODLOWMQ", "NLODFLOWMQ", "TLODLOWMQ", "PVLOWMQ", "PVLOWMQ2"};

TEST(TrevasinNovoHeader, KeySetsPerSwitch) {
    struct Case {
        const char* name;
        std::vector<std::string> samples;  // read groups; the second is the normal
        // Edits the default parameters and the pair's file names before the algorithm is built, so
        // a case states just what differs from the plain pair.
        std::function<void(TrevasinNovo::Param&, TrevasinNovoBase::FileParam&)> set;
        std::set<std::string> filters, info, format;
    } cases[] = {
        {"pair", {"T", "N"}, [](auto&, auto&) {}, kFilters, kInfo, kFormat},
        {"tumor only", {"T"}, [](auto&, auto& f) { f.normalSample.clear(); }, kFilters, kInfo, kFormat},
        {"Pardune preset: rank sums per sample", {"T", "N"}, [](auto& p, auto&) { p.ps_rank_sum = true; },
         kFilters, kInfo, kFormat + kRankSumPS},
        {"phasing 0 wins over the annotation list", {"T", "N"},
         [](auto& p, auto& f) {
             p.phasing = false;
             f.annotations = {"PID", "PGT", "ReadHash"};
         },
         kFilters, kInfo, (kFormat - std::set<std::string>{"PID", "PGT"}) + std::set<std::string>{"ReadHash"}},
        {"clustered read position and strand bias", {"T", "N"},
         [](auto& p, auto&) { p.flags |= TNB_CLUSTERED_READ_POS | TNB_STRAND_BIAS; },
         kFilters + std::set<std::string>{"clustered_read_position", "strand_artifact"},
         kInfo + std::set<std::string>{"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET",
                                       "MEDIAN_RIGHT_OFFSET", "TLOD_FWD", "TLOD_REV", "TUMOR_SB_POWER_FWD",
                                       "TUMOR_SB_POWER_REV"},
         kFormat},
        {"entropy", {"T", "N"}, [](auto& p, auto&) { p.ann_entropy = true; }, kFilters, kInfo,
         kFormat + std::set<std::string>{"HENTROPY"}},
        // From level 1 the records carry TLODLOWMQ, NLODLOWMQ and NLODFLOWMQ.
        {"syn level 2", {"T", "N"}, [](auto& p, auto&) { p.syndbgmode = 2; }, kFilters, kInfo + kLowMapQual,
         kFormat},
        {"syn level 3", {"T", "N"}, [](auto& p, auto&) { p.syndbgmode = 3; }, kFilters, kInfo + kLowMapQual,
         kFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inputs in(c.samples);
        TrevasinNovo::Param p;
        TrevasinNovoBase::FileParam f = pairNames(in);
        c.set(p, f);
        {
            // The algorithm lives in its own block so that it is finished and destroyed before the
            // outputs are committed; the header is read from the final path after that.
            auto novo = novoDetector(in.ctx, p, f);
            novo->init();
            // AD and ReadHash come from one annotator.
            int depthAnnotators = 0;
            // An annotator that offers both keys adds one to the count. Two separate annotators
            // would make it 2, and the expected 1 holds whether or not ReadHash was requested.
            for (const auto& a : novo->annotators) depthAnnotators += a->hasFormatKey("AD") || a->hasFormatKey("ReadHash");
            EXPECT_EQ(depthAnnotators, 1);
            EXPECT_TRUE(novo->trimmer().avoidCuttingIndels);
            EXPECT_TRUE(novo->trimmer().widenByDeletions);
            novo->done();
        }
        ASSERT_TRUE(commitRunOutputs());
        const std::string header = runBcftoolsHeader(f.output);
        EXPECT_EQ(keysOf(header, "FILTER"), c.filters);
        EXPECT_EQ(keysOf(header, "INFO"), c.info);
        EXPECT_EQ(keysOf(header, "FORMAT"), c.format);
        // Searched from the end, so the text from the column line onward is compared, and anything
        // that follows it would fail too. The tumor's column comes before the normal's.
        const std::string last = header.substr(header.rfind("#CHROM"));
        EXPECT_EQ(last, c.samples.size() == 2 ? "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\tN\n"
                                              : "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tT\n");
        // No shard was run, so the file must have a header without records.
        EXPECT_EQ(testutil::runOutput("bcftools view -H " + f.output + " 2>&1"), "");
        // An index must exist even for an empty file. If it did not, tabix's error message would
        // be part of the output and the comparison would fail.
        EXPECT_EQ(testutil::runOutput("tabix -l " + f.output + " 2>&1"), "");
    }
}

// A walker's context over one shard of chr1.
AlgoContext walkerContext(const Inputs& in, const Contig& contig, Locus begin, Locus end, int seq) {
    // Copies the run's context and fills in the shard. The contig is kept by pointer, so the
    // caller's object must outlive the returned context.
    AlgoContext w = in.ctx;
    w.shard.contig = "chr1";
    w.shard.begin = begin;
    w.shard.end = end;
    w.shard.seq = seq;
    w.contig = &contig;
    return w;
}

TEST(NovoSomaticEngine, ShardWindowClipFilterAndAreaInfoParts) {
    Inputs in({"T", "N"});
    TrevasinNovo::Param p;
    p.min_clip_len = 10;
    TrevasinNovoBase::FileParam f = pairNames(in);
    f.areaInfo = in.dir.file("area.txt");
    auto novo = novoDetector(in.ctx, p, f);
    novo->init();
    Contig chr1;
    chr1.name = "chr1";
    chr1.length = 20000;
    struct Piece {
        Locus begin, end;
        // A made-up row for the area-info file, different in each shard so that the order after
        // merging can be seen.
        const char* line;
    } shards[] = {{50, 1000, "chr1\t1\t2\n"}, {1000, 2000, "chr1\t3\t4\n"}, {19000, 20000, "chr1\t5\t6\n"}};
    std::string lines;
    int seq = 0;
    for (const Piece& s : shards) {
        SCOPED_TRACE(s.begin);
        // Declared before the engine and therefore destroyed after it, which the engine needs
        // because it refers to this context throughout its life.
        const AlgoContext w = walkerContext(in, chr1, s.begin, s.end, seq++);
        std::unique_ptr<Algo::Engine> e(novo->createEngine(w));
        auto* engine = dynamic_cast<TrevasinNovo::Engine*>(e.get());
        ASSERT_NE(engine, nullptr);
        engine->init();
        EXPECT_FALSE(engine->tracker.spreadMode);
        EXPECT_NE(engine->readCache, nullptr);
        const Locus pad = Locus(std::max(engine->tracker.margin(), 100));
        // Comparing before subtracting avoids a position below 0. With a pad of 100, begin 50
        // gives 0 and begin 1000 gives 900.
        EXPECT_EQ(engine->windowBegin, s.begin < pad ? 0 : s.begin - pad);
        // The right side gets 600 bases more than the left. With a pad of 100, end 1000 gives
        // 1700, while end 20000 is cut to the contig's length.
        EXPECT_EQ(engine->windowEnd, std::min<Locus>(s.end + pad + 600, 20000));
        EXPECT_EQ(engine->lastPieceBegin, int32_t(s.begin));
        ASSERT_TRUE(engine->areaInfoTmpOut);
        // Written straight to the engine's temporary part, because without reads the engine has no
        // row of its own to add.
        fputs(s.line, engine->areaInfoTmpOut.get());
        lines += s.line;
        engine->exec(s.begin, s.end);  // no reads: nothing to refuse
        // What done() returns carries the engine's part over to the algorithm. The shards are
        // merged in the order of their seq, and the final file must show the rows in that order.
        novo->merge(w.shard, engine->done());
    }
    novo->done();
    ASSERT_TRUE(commitRunOutputs());
    std::ifstream area(f.areaInfo);
    std::stringstream text;
    text << area.rdbuf();
    // One column line for the whole file, then the rows of the three parts; a part that brought
    // its own column line would break the comparison.
    EXPECT_EQ(text.str(),
              "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\t"
              "poor_read_ratio\tentropy\thap_cnt\tphase_span\n" + lines);
}

TEST(NovoSomaticEngine, ClipFilterRules) {
    Inputs in({"T", "N"});
    ReadGroup tumor, normal;
    tumor.sampleIndex = 0;
    normal.sampleIndex = 1;
    // {group, clip length, mapq, mate on another contig}
    struct R {
        ReadGroup* rg;
        int length, mapq;
        bool mateElsewhere;
    } rows[] = {
        {&normal, 29, 0, true},   // the normal: length alone
        {&normal, 9, 60, false},  // too short
        {&tumor, 29, 60, false},
        {&tumor, 29, 19, false},  // below min_map_qual
        {&tumor, 29, 60, true},   // mate on another contig
        {&tumor, 30, 0, true},
    };
    std::vector<Read> reads(sizeof rows / sizeof rows[0]);
    std::vector<ReadClip> clips;
    // The vector already has its final size, so the addresses given to the clips stay valid, and a
    // read's fields are set before its clip is made.
    for (size_t i = 0; i < reads.size(); ++i) {
        reads[i].rg = rows[i].rg;
        reads[i].mapq = uint8_t(rows[i].mapq);
        reads[i].extFlags = rows[i].mateElsewhere ? 1 : 0;
        reads[i].len = rows[i].length;
        clips.emplace_back(&reads[i]);
    }
    Contig chr1;
    chr1.name = "chr1";
    chr1.length = 20000;
    for (int syn : {0, 3}) {
        // Without the mode, a minimum length of 10 applies, and tumor reads must also pass on
        // mapping quality and have their mate on the same contig. At level 3, a length of 30
        // decides alone: the last read passes with quality 0 and its mate elsewhere, while those
        // of 29 bases fail.
        SCOPED_TRACE(syn);
        TrevasinNovo::Param p;
        p.min_clip_len = 10;
        p.syndbgmode = syn;
        auto novo = novoDetector(in.ctx, p, pairNames(in));
        // The engine keeps a reference to its context.
        const AlgoContext w = walkerContext(in, chr1, 0, 1000, 0);
        std::unique_ptr<Algo::Engine> e(novo->createEngine(w));
        auto& engine = dynamic_cast<TrevasinNovo::Engine&>(*e);
        std::vector<int> status(clips.size(), 0);
        std::vector<double> likelihoods(clips.size() * 2, -1.0);
        // Neither the algorithm nor the engine has been initialised here, so the filter has to
        // work from the parameters and the sample indices alone.
        engine.filterClips(2, clips, status, likelihoods);
        const std::vector<bool> want = syn ? std::vector<bool>{false, false, false, false, false, true}
                                           : std::vector<bool>{true, false, true, false, false, false};
        for (size_t i = 0; i < clips.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(status[i] == novo::CLIP_PASS_BASE_FILTER, bool(want[i]));
            // A rejected clip is marked by NaN in the first value of its row, and the second stays
            // at -1. Code that reads the rows later must therefore test the first value.
            EXPECT_EQ(std::isnan(likelihoods[2 * i]), !want[i]);
            EXPECT_EQ(likelihoods[2 * i + 1], -1.0);
        }
    }
}

TEST(TrevasinOptions, PresetAndOptionsInNameOrder) {
    Inputs in({"T", "N"});
    const std::string out = in.dir.file("t.vcf.gz");
    auto t = trevasin(in.ctx, {"--tumor_sample", "T", "--normal_sample", "N", out});
    const NovoSomaticAlgo::Param& p = t->param();
    EXPECT_EQ(p.min_base_qual, 10);
    EXPECT_EQ(p.min_base_qual_asm, 10);
    EXPECT_EQ(p.pcr_indel_model, 1);
    EXPECT_EQ(p.kmer_sizes, (std::vector<int32_t>{10, 25}));
    EXPECT_EQ(p.resample_depth, 10000);
    EXPECT_EQ(p.fg.extendSoftClipThresh, -10);
    // The parameter is a float, so it is compared with a float constant; the double 1e-5 is a
    // slightly different number.
    EXPECT_FLOAT_EQ(p.min_tumor_allele_frac, 1e-5f);
    EXPECT_EQ(p.filter_t_alt_frac, 0);
    EXPECT_EQ(p.trim_flags, TNB_TRIM_ADAPTOR);
    EXPECT_EQ(p.flags, TNB_FILTER_STR_CONTRACTION);  // on unless given as 0
    EXPECT_EQ(p.readFlagMask, 0x00360704u);
    // The read groups are given as T and N, so the normal has index 1.
    EXPECT_EQ(t->normalSampleIndex(), 1);

    auto u = trevasin(in.ctx, {"--tumor_sample", "T", "--min_base_qual", "12", "--kmer_sizes", "+31",
                               "--pcr_indel_model", "conservative", "--filter_str_contraction", "0",
                               "--filter_strand_bias", "1", "--no_mapq_cap", "0", "--min_map_qual", "7",
                               "--cosmic", "a.vcf", "--cosmic", "b.vcf", "--assemble_mode", "9", "--trim_soft_clip",
                               "--normal_sample", "N", out});
    const NovoSomaticAlgo::Param& q = u->param();
    EXPECT_EQ(q.min_base_qual, 12);
    EXPECT_EQ(q.min_base_qual_asm, 12);
    // The leading plus adds 31 to the preset's sizes 10 and 25. A list without it replaces them,
    // as the last case shows with 21 and 41.
    EXPECT_EQ(q.kmer_sizes, (std::vector<int32_t>{10, 25, 31}));
    EXPECT_EQ(q.pcr_indel_model, 3);
    // Turning on the strand-bias filter sets its bit, and the explicit 0 clears the one that is on
    // by default, so a single flag is left.
    EXPECT_EQ(q.flags, TNB_STRAND_BIAS);
    // One option feeds three settings: the assembly graph's limit, that of the active-region stage
    // and the tumor's. A change to how it is read must keep them equal.
    EXPECT_EQ(q.fg.minMapQual, 7);
    EXPECT_EQ(q.min_map_qual_active, 7);
    EXPECT_EQ(q.min_map_qual_tumor, 7);
    EXPECT_EQ(q.trim_flags, TNB_TRIM_ADAPTOR | TNB_TRIM_SOFT_CLIP);
    EXPECT_TRUE(u->trimmer().avoidCuttingIndels);
    // When an option that takes one file is repeated, the last value stays, so b.vcf is registered
    // as an input and a.vcf is not.
    EXPECT_NE(std::find(u->ownInputs.begin(), u->ownInputs.end(), "b.vcf"), u->ownInputs.end());
    EXPECT_EQ(std::find(u->ownInputs.begin(), u->ownInputs.end(), "a.vcf"), u->ownInputs.end());

    auto v = trevasin(in.ctx, {"--tumor_sample", "T", "--normal_sample", "N", "--kmer_sizes", "21,41", out});
    EXPECT_EQ(v->param().kmer_sizes, (std::vector<int32_t>{21, 41}));
}

}  // namespace
