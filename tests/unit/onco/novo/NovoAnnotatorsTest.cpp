// The annotators of both somatic families on hand-built sites: allele
// depths and read hashes, base-quality sums, read-position statistics,
// tandem repeats, strand bias (FS and SOR judged by scipy), read
// orientation and per-sample rank sums (judged by scipy's Mann-Whitney).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../../../support/TestUtil.h"
#include "../../readdata/ReadTestUtil.h"
#include "algo/annotator/Annotator.h"
#include "algo/onco/novo/NovoAnnotators.h"
#include "algo/onco/novo/VAzedu.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/reads/ReadClip.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VariantContext.h"

namespace {

using VCtx = vazedu::AnnotationContextVAzedu;
using TCtx = trevasin::AnnotationContextVAzedu;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr Locus kSite = 1000;
constexpr int kAnnotate = novo::CLIP_ALLELE_ANNOTATE;

// One read of a site.
struct R {
    R(char sample_, std::vector<double> row_, std::string name_ = "r", uint16_t flag_ = 0, Locus pos_ = 950,
      std::string cigar_ = "100M", int mapq_ = 60, int status_ = novo::CLIP_ALLELE_ANNOTATE,
      std::vector<uint8_t> quals_ = {})
        : sample(sample_), row(std::move(row_)), name(std::move(name_)), flag(flag_), pos(pos_),
          cigar(std::move(cigar_)), mapq(mapq_), status(status_), quals(std::move(quals_)) {}
    char sample;  // T tumor (index 0), N normal (1), E a read-less listed sample (2), X unlisted (3)
    std::vector<double> row;
    std::string name;
    uint16_t flag;
    Locus pos;
    std::string cigar;
    int mapq;
    int status;
    std::vector<uint8_t> quals;  // empty: 30 each
    int32_t tid = 0, mtid = 0, mpos = -1, isize = 0;
    int32_t clipStart = 0, clipEnd = -1;  // clip window; -1: the read's end
};

// Rows favouring the reference, the first alt or the second alt by far.
const std::vector<double> kRef = {-0.1, -3.0};
const std::vector<double> kAlt = {-3.0, -0.1};

// A site at kSite: record REF and the called ALT, the context's alts (every
// one but the called has length 0 once the engine withdrew it) and reads.
template <class Ctx>
struct Site {
    ReadGroup groups[4];
    std::deque<std::string> texts;
    std::deque<std::vector<uint32_t>> cigars;
    std::deque<std::vector<uint8_t>> quals;
    std::deque<Read> reads;
    std::vector<ReadClip> clips;
    std::vector<double> lik;
    std::vector<int> status;
    std::vector<Allele> alts;
    std::vector<std::string> sampleNames{"T", "N"};
    std::vector<int> sampleIndexes{0, 1};
    std::vector<char> refBases;
    VariantContext vc;
    Ctx ctx;

    // alts: the context's alleles, "" for a withdrawn one; the record's ALT
    // is the called one (recordAlt overrides it).
    Site(const std::string& ref, const std::vector<std::string>& altTexts, int called = 0,
         const char* recordAlt = nullptr) {
        for (int i = 0; i < 4; ++i) groups[i].sampleIndex = i;
        for (const std::string& a : altTexts) alts.emplace_back(keep(a), int32_t(a.size()));
        vc.pos = int32_t(kSite);
        vc.ref = Allele(keep(ref), int32_t(ref.size()));
        vc.end = vc.pos + vc.ref.length;
        const std::string alt = recordAlt ? recordAlt : altTexts[size_t(called)];
        vc.alts.emplace_back(keep(alt), int32_t(alt.size()));
        ctx.altIndex = called;
        ctx.tumorSampleIndex = 0;
        ctx.normalSampleIndex = 1;
    }
    const char* keep(const std::string& s) {
        texts.push_back(s);
        return texts.back().c_str();
    }
    Read& add(const R& s) {
        cigars.push_back(readtest::parseCigar(s.cigar));
        reads.emplace_back();
        Read& r = reads.back();
        r.cigar = cigars.back().data();
        r.ncigar = int(cigars.back().size());
        Locus end = s.pos;
        for (uint32_t w : cigars.back()) {
            const uint32_t op = w & 0xf, n = w >> 4;
            if (op == 0 || op == 1 || op == 4 || op == 7 || op == 8) r.len += int32_t(n);
            if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) end += n;
        }
        quals.push_back(s.quals.empty() ? std::vector<uint8_t>(size_t(r.len), 30) : s.quals);
        r.quals = quals.back().data();
        r.pos = s.pos;
        r.end = end;
        r.mapq = uint8_t(s.mapq);
        r.flag = s.flag;
        r.tid = s.tid;
        r.mtid = s.mtid;
        r.mpos = s.mpos;
        r.isize = s.isize;
        r.qname = keep(s.name);
        r.rg = &groups[s.sample == 'T' ? 0 : s.sample == 'N' ? 1 : s.sample == 'E' ? 2 : 3];
        ReadClip c(&r);
        c.soff = s.clipStart;
        c.eoff = s.clipEnd < 0 ? r.len : s.clipEnd;
        clips.push_back(c);
        std::vector<double> row = s.row;
        row.resize(alts.size() + 1, -9.0);
        lik.insert(lik.end(), row.begin(), row.end());
        status.push_back(s.status);
        return r;
    }
    // The quality of the last read's base aligned to the site (no clips before it).
    void qualAtSite(uint8_t q) { quals.back()[kSite - reads.back().pos] = q; }

    Ctx& context() {
        ctx.position = int(kSite);
        ctx.contig = "chr1";
        ctx.alts = &alts;
        ctx.readClips = &clips;
        ctx.alleleLikelihoods = lik.data();
        ctx.clipStatus = &status;
        ctx.sampleNames = &sampleNames;
        ctx.sampleReadGroupIndex = &sampleIndexes;
        if (!refBases.empty()) ctx.refBases = &refBases;
        return ctx;
    }
};

// The family annotator of class T with the given selection, its header hook
// run on header.
template <class T>
std::unique_ptr<Annotator> makeAnnotator(const char* key, std::set<std::string> info, std::set<std::string> format,
                                         bool gvcf, VCFHeader& header) {
    for (const AnnotatorRegistry* reg : {&InfoAnnotatorRegistry(), &FormatAnnotatorRegistry()}) {
        auto range = reg->equal_range(key);
        for (auto it = range.first; it != range.second; ++it) {
            std::unique_ptr<Annotator> a = it->second->create(gvcf);
            if (!dynamic_cast<T*>(a.get())) continue;
            a->infoKeys = std::move(info);
            a->formatKeys = std::move(format);
            a->addHeaderLines(header);
            return a;
        }
    }
    ADD_FAILURE() << "no family annotator for " << key;
    return nullptr;
}
template <class T>
std::unique_ptr<Annotator> makeAnnotator(const char* key, std::set<std::string> info, std::set<std::string> format) {
    VCFHeader header;
    return makeAnnotator<T>(key, std::move(info), std::move(format), false, header);
}

std::string joined(const std::vector<std::string>& v) {
    std::string out;
    for (const std::string& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
}
// A FORMAT value as written, "-" when absent.
std::string fmt(const VariantContext& vc, const std::string& sample, const std::string& key) {
    auto s = vc.format.find(sample);
    if (s == vc.format.end()) return "-";
    auto k = s->second.find(key);
    return k == s->second.end() ? "-" : joined(k->second);
}
std::string info(const VariantContext& vc, const std::string& key) {
    auto k = vc.info.find(key);
    return k == vc.info.end() ? "-" : joined(k->second);
}
std::set<std::string> infoKeys(const VariantContext& vc) {
    std::set<std::string> out;
    for (const auto& kv : vc.info) out.insert(kv.first);
    return out;
}
std::set<std::string> formatKeys(const VariantContext& vc) {
    std::set<std::string> out;
    for (const auto& s : vc.format)
        for (const auto& kv : s.second) out.insert(kv.first);
    return out;
}
std::set<std::string> declared(const VCFHeader& h, const char* section) {
    std::set<std::string> out;
    auto it = h.defs.find(section);
    if (it != h.defs.end())
        for (const auto& d : it->second) out.insert(d.id);
    return out;
}

// ------------------------------------------------------------------ depth

TEST(NovoDepth, SimpleSiteStrictMarginHashesAndNormalDepth) {
    Site<VCtx> site("A", {"T"});
    site.add({'T', kAlt, "alt-1"});
    site.add({'T', kAlt, "alt-2", 0, 950, "100M", 60, kAnnotate | novo::CLIP_ALLELE_MATE_MERGED});
    site.add({'T', kRef, "read1"});
    site.add({'T', {0.2, 0.0}, "tie-ref"});  // margins of exactly 0.2 count nowhere
    site.add({'T', {0.0, 0.2}, "tie-alt"});
    site.add({'T', kAlt, "a", 0, 950, "100M", 0});  // no mapping-quality rule
    site.add({'T', {kNaN, -0.1}, "hidden"});
    site.add({'T', kAlt, "unmarked", 0, 950, "100M", 60, novo::CLIP_ALLELE_COVER});
    site.add({'N', kAlt, "HWI-ST1234:8:1101:12345:67890"});
    site.add({'X', kAlt, "elsewhere"});
    site.sampleNames = {"T", "N", "E"};
    site.sampleIndexes = {0, 1, 2};
    VCFHeader header;
    header.addFormat("AF", "1", "Float", "\"f\"");
    header.addFormat("DP", "1", "Integer", "\"d\"");
    auto a = makeAnnotator<DepthPerAlleleAnnotator<VCtx>>("AD", {}, {"AD", "ReadHash"}, false, header);
    a->annotate(site.vc, site.context());
    // Hashable: every counted read without the mate-merged bit, alt or not.
    EXPECT_EQ(fmt(site.vc, "T", "AD"), "1,3");
    EXPECT_EQ(fmt(site.vc, "T", "DP"), "4");
    EXPECT_EQ(fmt(site.vc, "T", "AF"), "0.75");
    EXPECT_EQ(fmt(site.vc, "T", "ReadHash"), "5|hlUS1|hBAAA");
    EXPECT_EQ(fmt(site.vc, "N", "AD"), "0,1");
    EXPECT_EQ(fmt(site.vc, "N", "AF"), "1");
    EXPECT_EQ(fmt(site.vc, "N", "ReadHash"), "1|oRbf+");
    // A sample without reads.
    EXPECT_EQ(fmt(site.vc, "E", "AD"), "0,0");
    EXPECT_EQ(fmt(site.vc, "E", "AF"), "0");
    EXPECT_EQ(fmt(site.vc, "E", "DP"), "0");
    EXPECT_EQ(fmt(site.vc, "E", "ReadHash"), "0");
    EXPECT_EQ(site.ctx.normalAltDepth, 1);
}

TEST(NovoDepth, MultiAllelicRuleAndTheTrevasinCopy) {
    // A reference read, an alt read, a read whose second alt is best with
    // the first alt far above the reference (the simple rule counts it as
    // alt, the multi-allelic rule only in DP) and a read the allele call
    // leaves uninformative, which the simple rule counts as alt.
    auto addReads = [](auto& site) {
        site.add({'T', {-0.1, -3.0, -3.0}});
        site.add({'T', {-3.0, -0.1, -3.0}});
        site.add({'T', {-3.0, -1.0, -0.5}});
        site.add({'T', {-3.0, -0.5, -0.55}});
    };
    struct Case {
        const char* name;
        bool triallelic;
        int normal1, normal2;
        const char* ad;
        const char* dp;
        const char* af;
    } cases[] = {
        {"simple", false, 0, 0, "1,3", "4", "0.75"},
        {"triallelic_site filter", true, 0, 0, "1,1", "3", "0.333333"},
        {"normal genotype with an alt", false, 0, 2, "1,1", "3", "0.333333"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VCFHeader header;
        header.addFormat("AF", "1", "Float", "\"f\"");
        header.addFormat("DP", "1", "Integer", "\"d\"");
        Site<VCtx> site("A", {"T", "G"});
        addReads(site);
        if (c.triallelic) site.vc.filters.insert("triallelic_site");
        site.ctx.normalAllele1 = c.normal1;
        site.ctx.normalAllele2 = c.normal2;
        auto a = makeAnnotator<DepthPerAlleleAnnotator<VCtx>>("AD", {}, {"AD"}, false, header);
        a->annotate(site.vc, site.context());
        EXPECT_EQ(fmt(site.vc, "T", "AD"), c.ad);
        EXPECT_EQ(fmt(site.vc, "T", "DP"), c.dp);
        EXPECT_EQ(fmt(site.vc, "T", "AF"), c.af);
        EXPECT_EQ(fmt(site.vc, "T", "ReadHash"), "-");

        // Trevasin: always the simple rule, AD alone.
        Site<TCtx> trev("A", {"T", "G"});
        addReads(trev);
        trev.add({'N', kAlt});
        if (c.triallelic) trev.vc.filters.insert("triallelic_site");
        auto t = makeAnnotator<DepthPerAlleleAnnotator<TCtx>>("AD", {}, {"AD"}, false, header);
        t->annotate(trev.vc, trev.context());
        EXPECT_EQ(fmt(trev.vc, "T", "AD"), "1,3");
        EXPECT_EQ(formatKeys(trev.vc), (std::set<std::string>{"AD"}));
        EXPECT_EQ(trev.ctx.normalAltDepth, 1);
    }
}

// AF and DP come from the caller's header, not from the table: a header
// without them gets no such values.
TEST(NovoDepth, KeysTheHeaderLacksAreNotWritten) {
    for (bool withAF : {false, true}) {
        SCOPED_TRACE(withAF);
        VCFHeader header;
        if (withAF) header.addFormat("AF", "1", "Float", "\"f\"");
        Site<VCtx> site("A", {"T"});
        site.add({'T', kAlt});
        auto a = makeAnnotator<DepthPerAlleleAnnotator<VCtx>>("AD", {}, {"AD"}, false, header);
        a->annotate(site.vc, site.context());
        const std::set<std::string> want = withAF ? std::set<std::string>{"AD", "AF"} : std::set<std::string>{"AD"};
        EXPECT_EQ(formatKeys(site.vc), want);
    }
}

// ------------------------------------------------------------------ base-quality sums

template <class Ctx>
void qualitySums() {
    Site<Ctx> site("A", {"T"});
    site.sampleNames = {"T", "N", "E"};
    site.sampleIndexes = {0, 1, 2};
    site.add({'T', kAlt, "alt", 0, 950});
    site.qualAtSite(35);
    site.add({'T', kRef, "ref", 0, 990});
    site.qualAtSite(20);
    // Starts at the site with its first base soft-clipped: that base counts.
    std::vector<uint8_t> q(100, 40);
    q[0] = 7;
    site.add({'T', kAlt, "clipped", 0, kSite, "3S97M", 60, kAnnotate, q});
    site.add({'T', kAlt, "mq0", 0, 950, "100M", 0});
    site.add({'T', kAlt, "mq255", 0, 950, "100M", 255});
    site.add({'T', kAlt, "before", 0, 800});  // ends before the site
    site.add({'T', {-1.0, -0.9}, "unsure"});
    site.add({'N', kAlt, "n-mq0", 0, 950, "100M", 0});
    site.qualAtSite(25);
    site.add({'N', kAlt, "n-mq255", 0, 960, "100M", 255});
    site.qualAtSite(5);
    site.add({'N', kRef, "n-ref", 0, 960});
    site.add({'X', kAlt, "elsewhere"});
    auto a = makeAnnotator<BaseQualSumPerAlleleAnnotator<Ctx>>("QSS", {}, {"QSS"});
    a->annotate(site.vc, site.context());
    EXPECT_EQ(fmt(site.vc, "T", "QSS"), "20,42");
    EXPECT_EQ(fmt(site.vc, "N", "QSS"), "30,30");
    EXPECT_EQ(fmt(site.vc, "E", "QSS"), "0,0");
    EXPECT_EQ(site.ctx.normalAltQualSum, 30);
}

TEST(NovoQualSums, MappingQualityBySampleAndReadsStartingAtTheSite) {
    {
        SCOPED_TRACE("TrevasinNovo");
        qualitySums<VCtx>();
    }
    {
        SCOPED_TRACE("Trevasin");
        qualitySums<TCtx>();
    }
}

// ------------------------------------------------------------------ read position

TEST(NovoPositionInRead, MediansAndDeviationsOfTheTumorsAltReads) {
    struct Case {
        const char* name;
        std::vector<R> reads;
        std::set<std::string> selected;
        double medianLeft, madLeft, medianRight, madRight;
        std::set<std::string> written;
        const char* medianLeftText;
    } cases[] = {
        {"no tumor alt read",
         {{'T', kRef}, {'N', kAlt}, {'T', kAlt, "mq255", 0, 990, "100M", 255}},
         {"MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET", "MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET"},
         -1, -1, -1, -1, {}, "-"},
        {"one alt read",
         {{'T', kAlt, "r", 0, 990}},
         {"MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET", "MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET"},
         10, 0, 89, 0, {"MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET", "MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET"},
         "10.00"},
        // Offsets 10, 20, 30 (second alt), 50; the normal's read and the
        // tumor's MAPQ 0 read stay out.
        {"four alt reads",
         {{'T', kAlt, "a", 0, 990}, {'T', kAlt, "b", 0, 980}, {'T', {-3, -3, -0.1}, "c", 0, 970},
          {'T', kAlt, "d", 0, 950}, {'T', kAlt, "e", 0, 999, "100M", 0}, {'N', kAlt, "f", 0, 999}},
         {"MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET", "MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET"},
         25, 10, 74, 10, {"MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET", "MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET"},
         "25.00"},
        // Counted from the first base, clipped bases included.
        {"soft-clipped read starting at the site",
         {{'T', kAlt, "s", 0, kSite, "5S95M"}},
         {"MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET", "MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET"},
         5, 0, 94, 0, {"MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET", "MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET"}, "5.00"},
        // Only the selected key is written; the outputs are all set.
        {"one key selected",
         {{'T', kAlt, "r", 0, 990}},
         {"MEDIAN_LEFT_OFFSET"},
         10, 0, 89, 0, {"MEDIAN_LEFT_OFFSET"}, "10.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site<VCtx> site("A", {"T", ""});
        for (const R& r : c.reads) site.add(r);
        auto a = makeAnnotator<PositionInReadAnnotator<VCtx>>("MEDIAN_LEFT_OFFSET", c.selected, {});
        site.ctx.medianLeftOffset = 7;  // reset by every call
        a->annotate(site.vc, site.context());
        EXPECT_EQ(site.ctx.medianLeftOffset, c.medianLeft);
        EXPECT_EQ(site.ctx.madLeftOffset, c.madLeft);
        EXPECT_EQ(site.ctx.medianRightOffset, c.medianRight);
        EXPECT_EQ(site.ctx.madRightOffset, c.madRight);
        EXPECT_EQ(infoKeys(site.vc), c.written);
        EXPECT_EQ(info(site.vc, "MEDIAN_LEFT_OFFSET"), c.medianLeftText);
    }
}

// ------------------------------------------------------------------ tandem repeats

TEST(NovoTandemRepeat, RepeatUnitsAndCounts) {
    // Anchor G at the site, then five CA units, then T.
    const std::string window = std::string(10, 'A') + "G" + "CACACACACA" + std::string(10, 'T');
    struct Case {
        const char* name;
        const char* ref;
        const char* alt;
        std::set<std::string> selected;
        const char* ru;
        const char* rpa;
        bool str;
        int unitLength, refCount, altCount;
    } cases[] = {
        {"deletion of one unit", "GCA", "G", {"RU", "RPA", "STR"}, "CA", "5,4", true, 2, 5, 4},
        {"insertion of one unit", "G", "GCA", {"RU", "RPA", "STR"}, "CA", "5,6", true, 2, 5, 6},
        {"insertion of a unit the reference lacks", "G", "GTG", {"RU", "RPA", "STR"}, "-", "-", false, 0, 0, 0},
        {"substitution", "G", "T", {"RU", "RPA", "STR"}, "-", "-", false, 0, 0, 0},
        {"empty alt", "G", "", {"RU", "RPA", "STR"}, "-", "-", false, 0, 0, 0},
        // A deletion padded with the bases of a longer event at the site.
        {"padded deletion", "GCACA", "GCA", {"RU", "RPA", "STR"}, "CA", "5,4", true, 2, 5, 4},
        {"deletion of the whole repeat", "GCACACACACA", "G", {"RU", "RPA", "STR"}, "-", "-", false, 0, 0, 0},
        // The alt breaks the unit: no negative count is written.
        {"alt that breaks the unit", "GCAC", "GT", {"RU", "RPA", "STR"}, "-", "-", false, 0, 0, 0},
        {"only RPA selected", "GCA", "G", {"RPA"}, "-", "5,4", false, 2, 5, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site<VCtx> site(c.ref, {c.alt});
        site.refBases.assign(window.begin(), window.end());
        site.ctx.refStart = unsigned(kSite) - 10;
        site.ctx.refEnd = site.ctx.refStart + unsigned(window.size());
        VCtx& ctx = site.context();
        ctx.readClips = nullptr;  // needs no reads
        auto a = makeAnnotator<TandemRepeatAnnotator<VCtx>>("RPA", c.selected, {});
        a->annotate(site.vc, ctx);
        EXPECT_EQ(info(site.vc, "RU"), c.ru);
        EXPECT_EQ(info(site.vc, "RPA"), c.rpa);
        EXPECT_EQ(site.vc.info.count("STR") == 1, c.str);
        EXPECT_EQ(ctx.repeatUnitLength, c.unitLength);
        EXPECT_EQ(ctx.repeatUnit, c.unitLength ? "CA" : "");
        EXPECT_EQ(ctx.refRepeatCount, c.refCount);
        EXPECT_EQ(ctx.altRepeatCount, c.altCount);
    }
}

// A substitution that shares its site with a longer deletion: the engine's
// allele record holds the substitution padded to the deletion's span, the
// record its own REF and ALT. It is no insertion of a repeat unit.
TEST(NovoTandemRepeat, SubstitutionAtAMixedSiteIsNoRepeat) {
    const std::string window = std::string(10, 'A') + "G" + "CACACACACA" + std::string(10, 'T');
    for (int family = 0; family < 2; ++family) {
        SCOPED_TRACE(family ? "Trevasin" : "TrevasinNovo");
        VariantContext vc;
        const Allele eventRef("G", 1), padded("TCA", 3);
        std::vector<const Allele*> records = {&padded};
        std::vector<char> bases(window.begin(), window.end());
        std::unique_ptr<Annotator> a;
        std::unique_ptr<NovoAnnotationContext> ctx;
        if (family) {
            a = makeAnnotator<TandemRepeatAnnotator<TCtx>>("RPA", {"RU", "RPA", "STR"}, {});
            ctx = std::make_unique<TCtx>();
        } else {
            a = makeAnnotator<TandemRepeatAnnotator<VCtx>>("RPA", {"RU", "RPA", "STR"}, {});
            ctx = std::make_unique<VCtx>();
        }
        ctx->position = int(kSite);
        ctx->refStart = unsigned(kSite) - 10;
        ctx->refEnd = ctx->refStart + unsigned(window.size());
        ctx->refBases = &bases;
        ctx->eventRefAllele = &eventRef;
        ctx->siteAlleleRecords = &records;
        vc.pos = int32_t(kSite);
        vc.ref = Allele("G", 1);
        vc.alts.emplace_back("T", 1);
        a->annotate(vc, *ctx);
        EXPECT_TRUE(vc.info.empty());
        EXPECT_EQ(ctx->repeatUnitLength, 0);
        EXPECT_EQ(ctx->refRepeatCount, 0);
        EXPECT_EQ(ctx->altRepeatCount, 0);
    }
}

// ------------------------------------------------------------------ scipy oracle

// One value per request line of tests/tools/novo_annotator_oracle.py.
std::vector<double> oracle(const std::vector<std::string>& requests) {
    testutil::TempDir dir("novo_ann");
    std::string text;
    for (const std::string& r : requests) text += r + "\n";
    const std::string in = dir.write("requests.txt", text);
    const std::string script = std::string(QV_TESTDATA_DIR) + "/../tests/tools/novo_annotator_oracle.py";
    std::vector<double> out;
    for (const std::string& line : testutil::lines(testutil::runOutput("/usr/bin/python3 '" + script + "' '" + in + "'")))
        out.push_back(line == "nan" ? kNaN : std::strtod(line.c_str(), nullptr));
    return out;
}

std::string fixed3(double v) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

bool haveScipy() { return std::system("/usr/bin/python3 -c 'import scipy' >/dev/null 2>&1") == 0; }

// ------------------------------------------------------------------ strand bias

// Adds n reads of the sample with the row, forward or reverse.
template <class Ctx>
void addReads(Site<Ctx>& site, char sample, const std::vector<double>& row, bool reverse, int n) {
    for (int i = 0; i < n; ++i) site.add({sample, row, "s", uint16_t(reverse ? 0x10 : 0)});
}

TEST(NovoStrandBias, TablesFisherAndOddsRatioAgainstScipy) {
    QV_NEED(haveScipy(), "python3-scipy");
    // The second alt is withdrawn (length 0).
    Site<VCtx> site("A", {"T", ""});
    site.sampleNames = {"T", "N", "E"};
    site.sampleIndexes = {0, 1, 2};
    addReads(site, 'T', kRef, false, 150);
    addReads(site, 'T', kRef, true, 120);
    addReads(site, 'T', kAlt, false, 40);
    addReads(site, 'T', kAlt, true, 5);
    // Best on the withdrawn alt: out of SB, judged among REF and T for SAC.
    addReads(site, 'T', {-3.0, -2.0, -0.5}, false, 1);
    addReads(site, 'N', kRef, false, 60);
    addReads(site, 'N', kRef, true, 70);
    addReads(site, 'N', kAlt, false, 1);
    // Two reads: into the SOR table only.
    addReads(site, 'E', kRef, false, 1);
    addReads(site, 'E', kAlt, true, 1);
    addReads(site, 'X', kAlt, true, 9);  // a sample outside the output
    VariantContext gvcf = site.vc;
    auto a = makeAnnotator<StrandBiasAnnotator<VCtx>>("FS", {"FS", "SOR", "AS_FS", "AS_SOR"}, {"SAC", "SB"});
    a->annotate(site.vc, site.context());
    EXPECT_EQ(fmt(site.vc, "T", "SAC"), "150,120,41,5");
    EXPECT_EQ(fmt(site.vc, "T", "SB"), "-");  // a VCF carries the tests
    // The gVCF form of the same site: the raw tables.
    VCFHeader header;
    auto g = makeAnnotator<StrandBiasAnnotator<VCtx>>("FS", {"AS_SB_TABLE"}, {"SB"}, true, header);
    g->annotate(gvcf, site.context());
    EXPECT_EQ(fmt(gvcf, "T", "SB"), "150,120,40,5");
    EXPECT_EQ(fmt(gvcf, "N", "SB"), "60,70,1,0");
    EXPECT_EQ(fmt(gvcf, "E", "SB"), "1,0,0,1");
    EXPECT_EQ(info(gvcf, "AS_SB_TABLE"), "210,190|41,5");
    EXPECT_EQ(infoKeys(gvcf), std::set<std::string>{"AS_SB_TABLE"});
    const std::vector<double> want = oracle({"fs 200 210 190 41 5", "sor 211 190 41 6", "sor 210 190 41 5"});
    ASSERT_EQ(want.size(), 3u);
    EXPECT_EQ(info(site.vc, "FS"), fixed3(want[0]));
    EXPECT_EQ(info(site.vc, "SOR"), fixed3(want[1]));
    // Allele-specific: the per-sample tables with more than two reads.
    EXPECT_EQ(info(site.vc, "AS_FS"), fixed3(want[0]));
    EXPECT_EQ(info(site.vc, "AS_SOR"), fixed3(want[2]));
    EXPECT_GT(want[0], 10.0);  // the scaled table still shows the bias
}

TEST(NovoStrandBias, KeySetsPerOutputAndSitesWithoutCountedReads) {
    struct Case {
        const char* name;
        bool gvcf;
        std::set<std::string> info, format;
        std::set<std::string> wantInfo, wantFormat;
    } cases[] = {
        {"variant output with SB selected", false, {}, {"SB"}, {"FS", "SOR"}, {}},
        {"variant output with AS_SB_TABLE", false, {"AS_SB_TABLE"}, {}, {"AS_FS", "AS_SOR"}, {}},
        {"gVCF with FS selected", true, {"FS"}, {"SAC"}, {}, {"SB", "SAC"}},
        {"gVCF with AS_SOR selected", true, {"AS_SOR"}, {}, {"AS_SB_TABLE"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VCFHeader header;
        auto a = makeAnnotator<StrandBiasAnnotator<VCtx>>("FS", c.info, c.format, c.gvcf, header);
        EXPECT_EQ(declared(header, "INFO"), c.wantInfo);
        EXPECT_EQ(declared(header, "FORMAT"), c.wantFormat);
        Site<VCtx> site("A", {"T"});
        addReads(site, 'T', kRef, false, 3);
        addReads(site, 'T', kAlt, true, 2);
        a->annotate(site.vc, site.context());
        EXPECT_EQ(infoKeys(site.vc), c.wantInfo);
        EXPECT_EQ(formatKeys(site.vc), c.wantFormat);
        if (c.gvcf && c.wantInfo.count("AS_SB_TABLE")) {
            EXPECT_EQ(info(site.vc, "AS_SB_TABLE"), "3,0|0,2");
        }
        if (c.gvcf && c.wantFormat.count("SB")) {
            EXPECT_EQ(fmt(site.vc, "T", "SB"), "3,0,0,2");
        }
    }
    // Every read belongs to a sample outside the output: no site values,
    // zero tables per listed sample.
    {
        Site<VCtx> site("A", {"T"});
        addReads(site, 'X', kAlt, true, 4);
        VCFHeader header;
        auto a = makeAnnotator<StrandBiasAnnotator<VCtx>>("FS", {"AS_SB_TABLE"}, {"SAC", "SB"}, true, header);
        a->annotate(site.vc, site.context());
        EXPECT_EQ(infoKeys(site.vc), std::set<std::string>{});
        EXPECT_EQ(fmt(site.vc, "T", "SB"), "0,0,0,0");
        EXPECT_EQ(fmt(site.vc, "N", "SAC"), "0,0,0,0");
    }
    // At most two reads per sample: FS from an empty table.
    {
        Site<VCtx> site("A", {"T"});
        addReads(site, 'T', kRef, false, 1);
        addReads(site, 'T', kAlt, true, 1);
        addReads(site, 'N', kRef, true, 2);
        auto a = makeAnnotator<StrandBiasAnnotator<VCtx>>("FS", {"FS", "SOR"}, {});
        a->annotate(site.vc, site.context());
        EXPECT_EQ(info(site.vc, "FS"), "0.000");
        // Table 1,2,0,1 plus one per cell.
        EXPECT_EQ(info(site.vc, "SOR"), fixed3(std::log((4.0 / 3 + 3.0 / 4) * (2.0 / 3) / (1.0 / 2))));
    }
}

TEST(NovoStrandBias, NormalGenotypeWithTheCalledAlt) {
    // The normal's genotype holds the called alt: SB still counts the alt
    // reads as alt, SAC puts them in the reference slot.
    Site<VCtx> site("A", {"T"});
    site.ctx.normalAllele1 = 0;
    site.ctx.normalAllele2 = 1;
    addReads(site, 'T', kRef, false, 2);
    addReads(site, 'T', kAlt, true, 3);
    VCFHeader header;
    auto a = makeAnnotator<StrandBiasAnnotator<VCtx>>("FS", {}, {"SAC", "SB"}, true, header);
    a->annotate(site.vc, site.context());
    EXPECT_EQ(fmt(site.vc, "T", "SB"), "2,0,0,3");
    EXPECT_EQ(fmt(site.vc, "T", "SAC"), "2,3,0,0");
}

// ------------------------------------------------------------------ orientation

// Reads at a C>A site: a fragment whose two mates support the alt in F1R2,
// a read whose mate is on another contig, an unpaired read, a read whose
// mate is unmapped, a read of no orientation, an uninformative read and a
// read of the same name after it, and a tumor read of mapping quality 0.
template <class Ctx>
void addOrientationReads(Site<Ctx>& site) {
    site.add({'T', kAlt, "frag", 0x1 | 0x40 | 0x20});
    site.add({'T', kAlt, "frag", 0x1 | 0x80 | 0x10});
    R other{'T', kAlt, "other", 0x1 | 0x40 | 0x10 | 0x20};
    other.mtid = 1;
    site.add(other);
    site.add({'T', kRef, "unp", 0});
    site.add({'T', kRef, "mu", 0x1 | 0x80 | 0x8});
    site.add({'T', kAlt, "bad", 0x1 | 0x40 | 0x80});
    site.add({'T', {-1.0, -0.9}, "dup", 0});
    site.add({'T', kAlt, "dup", 0});
    site.add({'T', kAlt, "mq0", 0x1 | 0x40 | 0x20, 950, "100M", 0});
    site.add({'N', kAlt, "n-mq255", 0x1 | 0x40 | 0x20, 950, "100M", 255});  // the normal's count
}

TEST(NovoOrientation, ReadAndFragmentCountsOfTrevasinNovo) {
    const std::set<std::string> readKeys = {"ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG"};
    struct Case {
        const char* name;
        const char* ref;
        const char* alt;
        std::set<std::string> selected;
        std::set<std::string> declared;
        std::vector<std::pair<const char*, const char*>> values;
    } cases[] = {
        {"read counts",
         "C", "A", readKeys, readKeys,
         {{"ALT_F1R2", "3"}, {"ALT_F2R1", "1"}, {"REF_F1R2", "1"}, {"REF_F2R1", "1"}, {"FOXOG", "0.250"}}},
        {"fragment counts with FAD",
         "C", "A", {"ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "FAD"},
         {"F1R2", "F2R1", "FAD", "FOXOG"},
         {{"F1R2", "1,2"}, {"F2R1", "1,1"}, {"FAD", "2,4"}, {"FOXOG", "0.333"}}},
        {"fragment keys without FAD", "C", "A", {"F1R2", "F2R1", "FOXOG"}, readKeys,
         {{"ALT_F1R2", "3"}, {"FOXOG", "0.250"}}},
        // A lower-case reference base takes the G/T branch.
        {"lower-case reference", "c", "A", readKeys, readKeys, {{"FOXOG", "0.750"}}},
        {"insertion", "C", "CA", readKeys, {"ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG"},
         {{"ALT_F1R2", "3"}, {"FOXOG", "-"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VCFHeader header;
        auto a = makeAnnotator<OxoGReadCountsAnnotator<VCtx>>("FOXOG", {}, c.selected, false, header);
        EXPECT_EQ(declared(header, "FORMAT"), c.declared);
        Site<VCtx> site(c.ref, {c.alt});
        addOrientationReads(site);
        a->annotate(site.vc, site.context());
        for (const auto& [key, value] : c.values) EXPECT_EQ(fmt(site.vc, "T", key), value) << key;
        if (c.declared.count("ALT_F1R2")) {
            EXPECT_EQ(fmt(site.vc, "N", "ALT_F1R2"), "1");
        }
        std::set<std::string> written = formatKeys(site.vc);
        for (const std::string& k : written) EXPECT_TRUE(c.declared.count(k)) << k << " is not declared";
    }
}

TEST(NovoOrientation, TrevasinCopyOrientsByTheReadsOwnBits) {
    struct Case {
        const char* name;
        const char* alt;
        std::set<std::string> selected;
        std::vector<std::pair<const char*, const char*>> values;
    } cases[] = {
        // Unpaired reads are dropped; the mate's contig and state are not looked at.
        {"substitution", "A", {"ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG"},
         {{"ALT_F1R2", "3"}, {"ALT_F2R1", "1"}, {"REF_F1R2", "0"}, {"REF_F2R1", "1"}, {"FOXOG", "0.250"}}},
        {"insertion", "CA", {"ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG"},
         {{"ALT_F1R2", "3"}, {"FOXOG", "."}}},
        {"only FOXOG selected", "A", {"FOXOG"}, {{"ALT_F1R2", "-"}, {"REF_F2R1", "-"}, {"FOXOG", "0.250"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = makeAnnotator<OxoGReadCountsAnnotator<TCtx>>("FOXOG", {}, c.selected);
        Site<TCtx> site("C", {c.alt});
        addOrientationReads(site);
        a->annotate(site.vc, site.context());
        for (const auto& [key, value] : c.values) EXPECT_EQ(fmt(site.vc, "T", key), value) << key;
        if (c.selected.count("ALT_F1R2")) {
            EXPECT_EQ(fmt(site.vc, "N", "ALT_F1R2"), "1");
        }
        EXPECT_EQ(formatKeys(site.vc), c.selected);
    }
}

// ------------------------------------------------------------------ rank sums

struct RankRead {
    bool alt;
    int offset;  // of the site in the read (100 bases, 100M)
    int bq, mq, clipped;
};

// Reads from the table, their lists as the oracle sees them.
template <class Ctx>
void addRankReads(Site<Ctx>& site, const std::vector<RankRead>& table, std::vector<int> lists[4][2]) {
    for (const RankRead& r : table) {
        R read{'T', r.alt ? kAlt : kRef, "rs", 0, kSite - Locus(r.offset), "100M", r.mq};
        read.quals.assign(100, 30);
        read.quals[size_t(r.offset)] = uint8_t(r.bq);
        read.clipEnd = 100 - r.clipped;
        site.add(read);
        const int g = r.alt ? 1 : 0;
        lists[0][g].push_back(r.bq);
        lists[1][g].push_back(r.clipped);
        lists[2][g].push_back(r.mq);
        lists[3][g].push_back(r.offset < 50 ? r.offset : 99 - r.offset);
    }
}

std::string rankRequest(const std::vector<int>* lists) {
    std::string s = "ranksum";
    for (int v : lists[1]) s += " " + std::to_string(v);
    s += " |";
    for (int v : lists[0]) s += " " + std::to_string(v);
    return s;
}

TEST(NovoRankSums, ExactAndNormalPathsAgainstScipy) {
    QV_NEED(haveScipy(), "python3-scipy");
    const char* const keys[4] = {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS"};
    // Fewer than 10 values each, every value distinct: the exact path.
    std::vector<RankRead> exact;
    const int perm[13] = {7, 2, 11, 4, 0, 9, 12, 5, 1, 8, 3, 10, 6};
    for (int i = 0; i < 13; ++i)
        exact.push_back({i < 6, 6 + perm[i], 10 + perm[(i + 3) % 13], 20 + perm[(i + 7) % 13], perm[(i + 5) % 13]});
    // 14 alt and 12 reference reads with ties: the normal approximation.
    std::vector<RankRead> normal;
    for (int i = 0; i < 26; ++i) {
        const bool alt = i % 2 == 0 || i >= 24;
        normal.push_back({alt, 6 + (i * 7) % 11, alt ? 20 + i % 5 : 25 + i % 7, 40 + (i * 3) % 4, (i * 5) % 6});
    }
    for (const auto* table : {&exact, &normal}) {
        SCOPED_TRACE(table == &exact ? "exact" : "normal");
        Site<VCtx> site("A", {"T"});
        std::vector<int> lists[4][2];
        addRankReads(site, *table, lists);
        // A read that starts after the site and one whose short fragment ends
        // before it: only their clipped lengths count.
        R after{'T', kAlt, "after", 0, kSite + 5};
        after.clipEnd = 80;
        site.add(after);
        R clamped{'T', kRef, "short", 0x1 | 0x20, 990};
        clamped.isize = 8;
        clamped.mpos = 992;
        clamped.clipEnd = 79;
        site.add(clamped);
        lists[1][1].push_back(20);
        lists[1][0].push_back(21);
        std::vector<std::string> requests;
        for (auto& l : lists) requests.push_back(rankRequest(l));
        const std::vector<double> want = oracle(requests);
        ASSERT_EQ(want.size(), 4u);
        auto a = makeAnnotator<RankSumPerSampleAnnotator<VCtx>>(
            "BaseQRankSumPS", {},
            {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS", "ReadPosRankSumPS", "ReadPosEndDistPS", "NBQPS"});
        a->annotate(site.vc, site.context());
        for (int k = 0; k < 4; ++k) EXPECT_EQ(fmt(site.vc, "T", keys[k]), fixed3(want[size_t(k)])) << keys[k];
        // Means: end distances over both groups, neighbouring qualities over
        // the alt reads' eleven bases around the site.
        double dist = 0, nbq = 0;
        int nAlt = 0;
        for (const RankRead& r : *table) {
            dist += r.offset < 50 ? r.offset : 99 - r.offset;
            if (r.alt) nbq += 300 + r.bq, ++nAlt;
        }
        EXPECT_EQ(fmt(site.vc, "T", "ReadPosEndDistPS"), fixed3(dist / double(table->size())));
        EXPECT_EQ(fmt(site.vc, "T", "NBQPS"), fixed3(nbq / (11.0 * nAlt)));
        EXPECT_EQ(fmt(site.vc, "N", "BaseQRankSumPS"), "-");
    }
}

TEST(NovoRankSums, EmptyAltListDeletionsAndTheReferenceGroup) {
    const std::set<std::string> all = {"BaseQRankSumPS", "ClippingRankSumPS", "MQRankSumPS",
                                       "ReadPosRankSumPS", "ReadPosEndDistPS",  "NBQPS"};
    // Only reference reads; one has a deletion over the site and stands on
    // the base before it (offset 44).
    {
        Site<VCtx> site("A", {"T"});
        site.add({'T', kRef, "del", 0, 955, "45M3D55M"});
        auto a = makeAnnotator<RankSumPerSampleAnnotator<VCtx>>("NBQPS", {}, all);
        a->annotate(site.vc, site.context());
        EXPECT_EQ(formatKeys(site.vc), std::set<std::string>{"ReadPosEndDistPS"});
        EXPECT_EQ(fmt(site.vc, "T", "ReadPosEndDistPS"), "44.000");
    }
    // A read of the second alt joins the reference group when the normal's
    // genotype holds that alt (TrevasinNovo), never in Trevasin.
    const std::vector<double> second = {-3.0, -3.0, -0.1};
    {
        Site<VCtx> site("A", {"T", "G"});
        site.ctx.normalAllele2 = 2;
        site.add({'T', kRef, "r", 0, 990});
        site.add({'T', second, "g", 0, 980});
        auto a = makeAnnotator<RankSumPerSampleAnnotator<VCtx>>("NBQPS", {}, all);
        a->annotate(site.vc, site.context());
        EXPECT_EQ(fmt(site.vc, "T", "ReadPosEndDistPS"), "15.000");
    }
    {
        Site<TCtx> site("A", {"T", "G"});
        site.add({'T', kRef, "r", 0, 990});
        site.add({'T', second, "g", 0, 980});
        auto a = makeAnnotator<RankSumPerSampleAnnotator<TCtx>>("NBQPS", {}, all);
        a->annotate(site.vc, site.context());
        EXPECT_EQ(fmt(site.vc, "T", "ReadPosEndDistPS"), "10.000");
    }
    // Only the selected key is written.
    {
        Site<VCtx> site("A", {"T"});
        site.add({'T', kRef, "r", 0, 990});
        site.add({'T', kAlt, "a", 0, 980});
        auto a = makeAnnotator<RankSumPerSampleAnnotator<VCtx>>("NBQPS", {}, {"NBQPS"});
        a->annotate(site.vc, site.context());
        EXPECT_EQ(formatKeys(site.vc), std::set<std::string>{"NBQPS"});
        EXPECT_EQ(fmt(site.vc, "T", "NBQPS"), "30.000");
    }
}

// ------------------------------------------------------------------ traces

// The alt reads are traced while the engine's location debugging has bit
// 0x100 on at the site, and only then.
TEST(NovoAnnotatorTraces, AltReadsUnderLocationDebugging) {
    struct Case {
        const char* setting;
        const char* expected;
    } cases[] = {
        {"chr1:990-1010#256",
         "AD alt for T : R0 alt-1 hlUS1\nQSS alt : alt-1 30\nLEFT_PIR add read alt-1 value 50\n"
         "RIGHT_PIR add read alt-1 value 49\n"},
        {"chr1:990-1010#255", ""},
        {"chr2:990-1010#256", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        Site<VCtx> site("A", {"T"});
        site.add({'T', kAlt, "alt-1"});
        site.add({'T', kRef, "ref-1"});
        VCtx& ctx = site.context();
        auto depth = makeAnnotator<DepthPerAlleleAnnotator<VCtx>>("AD", {}, {"AD", "ReadHash"});
        auto qss = makeAnnotator<BaseQualSumPerAlleleAnnotator<VCtx>>("QSS", {}, {"QSS"});
        auto pir = makeAnnotator<PositionInReadAnnotator<VCtx>>("MEDIAN_LEFT_OFFSET", {"MEDIAN_LEFT_OFFSET"}, {});
        somaticDebugLocations.parse(c.setting);
        testing::internal::CaptureStderr();
        depth->annotate(site.vc, ctx);
        qss->annotate(site.vc, ctx);
        pir->annotate(site.vc, ctx);
        const std::string err = testing::internal::GetCapturedStderr();
        somaticDebugLocations.parse("");
        EXPECT_EQ(err, c.expected);
    }
}

}  // namespace
