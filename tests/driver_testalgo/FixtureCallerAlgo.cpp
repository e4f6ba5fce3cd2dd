// A hidden caller for the end-to-end tests of the variant-calling base: it
// reads genotype likelihoods from a fixture file and emits them through the
// real base (QUAL and the emit decision, annotation, dbSNP, gVCF blocks,
// per-shard temporary files, merge), so every output can be checked with
// independent VCF tools. Linked only into the test build of the driver.
//
// Fixture lines (tab-separated, 1-based positions):
//   SITE contig pos REF ALT[,ALT...] likelihoods-of-sample-1 ...
//        (each "ploidy:v,v,..." in genotype order, or "ploidy:-" for no data)
//   BLOCK contig begin end depth v,v,v   (reference confidence of [begin, end])
//   REGION contig begin end numHaps refHap graph|pairs|pairs_ps
//        (the sites in [begin, end] are phased for the first sample; variant
//        emit modes only)
// A SITE line may end with "haps=h,h|h|..." listing, per allele (reference
// first), the candidate haplotypes that carry it, for the phasers.
// With --clip_reads every site is scored from the reads over it: a read
// supports the alleles whose first base it shows (log10 likelihood 0, else
// -3), and a read without a base there carries no allele evidence.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/algo/AlgoReadCache.h"
#include "algo/annotator/AnnotationContext.h"
#include "base/Exception.h"
#include "readdata/genome/FAHandle.h"
#include "algo/algo/OptionParser.h"
#include "algo/annotator/Phaser.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadClip.h"
#include "algo/vcalgo/VariantCallAlgo.h"

namespace {

// Replays genotype likelihoods from a text fixture through the variant-calling base. The caller
// loads sites, blocks and phasing regions into lists per contig, and each engine's exec walks the
// entries of its contig: blocks become reference confidence, while sites go through calcQual and
// then writeVariant, with read evidence if asked for. Inside a phasing region the overridden
// writeRecord holds records back until flushRegion has phased them. A region is flushed when a
// site falls outside it and again after the walk.
struct FixtureEntry {
    bool block = false;
    uint32_t pos = 0;  // 0-based
    uint32_t end = 0;  // blocks: exclusive
    std::string ref;
    std::vector<std::string> alts;
    std::vector<GenotypeLikelihoods> gls;
    int depth = 0;
    std::vector<double> blockLikelihoods;
    std::vector<std::vector<int>> haps;
};

struct FixtureRegion {
    uint32_t begin = 0;  // 0-based, inclusive
    uint32_t end = 0;    // 0-based, inclusive
    int numHaps = 0;
    int refHap = -1;
    std::string phaser;
};

// Splits at commas: "0,-3.5,-inf" gives 0, -3.5 and negative infinity. Empty text gives an empty
// vector.
std::vector<double> parseValues(const std::string& text) {
    std::vector<double> v;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) v.push_back(item == "-inf" ? -INFINITY : std::strtod(item.c_str(), nullptr));
    return v;
}

class FixtureCaller : public VariantCallAlgo {
public:
    class Engine;

    FixtureCaller(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
        OptionParser parser;
        static const OptionSpec own[] = {{"fixture", 1, 0, "Likelihood fixture file"},
                                         {"clip_reads", 0, 0, "Score the reads over each site"},
                                         {nullptr, 0, 0, nullptr}};
        parser.add(own);
        parser.add(kCallerOptions);
        // Help prints the options and returns before parsing, so no fixture is loaded.
        if (ctx.mode == MODE_HELP) {
            modeMask |= 1u << 31;
            fprintf(stderr, "Usage for %s:\n  driver [driver_options] --algo %s [options] OUTPUT\n", name.c_str(),
                    name.c_str());
            parser.printHelp(stderr, "Options for %s:\n", name.c_str());
            return;
        }
        addCommandLine(argc, argv);
        int longindex = 0, c;
        std::string fixture;
        while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
            const char* opt = nullptr;
            // A long option is named by its table row, and the short form d is mapped to dbsnp, so
            // the code below handles names only.
            if (c == 0) opt = parser.row(size_t(longindex)).name;
            else if (c == 'd') opt = "dbsnp";
            else throwUnknownOption(name);
            // The two options of this caller are taken here and the rest go to the base's parser.
            if (!strcmp(opt, "fixture")) fixture = optarg;
            else if (!strcmp(opt, "clip_reads")) clipReads = true;
            else parseCallerOption(opt, optarg, true);
        }
        finishCallerOptions(argc, argv);
        parser.reset();
        // Without a fixture the entry lists stay empty, and exec then finds nothing to emit.
        if (!fixture.empty()) load(fixture);
    }

    Algo::Engine* createEngine(const AlgoContext& ctx) override;

    void init() override {
        // the pairwise phaser's phase sets, as its callers declare them
        for (const auto& kv : regions)
            for (const FixtureRegion& r : kv.second)
                if (r.phaser == "pairs_ps" && context->mode != MODE_HELP)
                    header.addFormat("PS", "1", "Integer", "\"Phasing set (first position of the set)\"");
        // Called after the loop above, so the PS format is already in the header when the base
        // initializes.
        VariantCallAlgo::init();
        // Serves as the prototype that each engine clones, so it must exist before engines are
        // created. It stays null without clip_reads.
        if (clipReads) readView.reset(new AlgoReadCache(&name, context, 0));
    }

    void load(const std::string& path) {
        std::ifstream in(path);
        if (!in) throw InvalidArgument(name + ": cannot open fixture " + path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::vector<std::string> f;
            std::stringstream ss(line);
            std::string item;
            while (std::getline(ss, item, '\t')) f.push_back(item);
            FixtureEntry e;
            if (f[0] == "REGION") {
                FixtureRegion r;
                r.begin = uint32_t(std::stoul(f[2]) - 1);
                // A region's end stays inclusive: the fixture's 101 to 200 becomes 100 to 199.
                r.end = uint32_t(std::stoul(f[3]) - 1);
                r.numHaps = std::stoi(f[4]);
                r.refHap = std::stoi(f[5]);
                r.phaser = f[6];
                regions[f[1]].push_back(r);
                // Regions are kept apart from the entries, so this line must not reach the push
                // into entries below.
                continue;
            }
            if (f[0] == "BLOCK") {
                e.block = true;
                e.pos = uint32_t(std::stoul(f[2]) - 1);
                // A 1-based inclusive end equals a 0-based exclusive one, so nothing is
                // subtracted: 101 to 200 becomes pos 100 and end 200, which is 100 bases.
                e.end = uint32_t(std::stoul(f[3]));
                e.depth = std::stoi(f[4]);
                e.blockLikelihoods = parseValues(f[5]);
            } else {
                e.pos = uint32_t(std::stoul(f[2]) - 1);
                e.ref = f[3];
                std::stringstream as(f[4]);
                while (std::getline(as, item, ',')) e.alts.push_back(item);
                // The haplotype field must be the last on the line. It is removed after parsing,
                // so that the loop over samples sees only likelihoods.
                if (f.size() > 5 && f.back().compare(0, 5, "haps=") == 0) {
                    std::stringstream hs(f.back().substr(5));
                    while (std::getline(hs, item, '|')) e.haps.push_back(parseHaps(item));
                    // getline yields no empty item after a final separator. For "haps=0,2|1|" it
                    // returns "0,2" and "1", and this adds the empty list of the third allele.
                    if (!f.back().empty() && f.back().back() == '|') e.haps.emplace_back();
                    f.pop_back();
                }
                // One field per sample: "2:0,-3,-9" gives ploidy 2 and three likelihoods, while
                // "2:-" sets the ploidy and leaves the likelihoods empty.
                for (size_t i = 5; i < f.size(); ++i) {
                    const size_t colon = f[i].find(':');
                    GenotypeLikelihoods g;
                    g.ploidy = std::stoi(f[i].substr(0, colon));
                    const std::string v = f[i].substr(colon + 1);
                    if (v != "-") g.likelihoods = parseValues(v);
                    e.gls.push_back(g);
                }
            }
            entries[f[1]].push_back(std::move(e));
        }
        // exec emits in list order, so entries are put in position order whatever their order in
        // the file. The stable sort keeps file order for entries at the same position.
        for (auto& kv : entries)
            std::stable_sort(kv.second.begin(), kv.second.end(),
                             [](const FixtureEntry& a, const FixtureEntry& b) { return a.pos < b.pos; });
    }

    // Empty text gives an empty list, meaning that no haplotype carries the allele. An item that
    // is not a number makes stoi throw.
    static std::vector<int> parseHaps(const std::string& text) {
        std::vector<int> v;
        std::stringstream ss(text);
        std::string item;
        while (std::getline(ss, item, ',')) v.push_back(std::stoi(item));
        return v;
    }

    std::map<std::string, std::vector<FixtureEntry>> entries;
    std::map<std::string, std::vector<FixtureRegion>> regions;
    bool clipReads = false;
    std::unique_ptr<AlgoReadCache> readView;
};

class FixtureCaller::Engine : public VariantCallAlgo::Engine {
public:
    Engine(const AlgoContext& ctx, FixtureCaller& a) : VariantCallAlgo::Engine(ctx, a), caller(a) {
        // Each engine reads through its own clone. A null view later means that sites are written
        // without read evidence.
        if (a.readView) view = a.readView->clone(ctx);
    }

    // Records of a region being phased wait for the region's end.
    void writeRecord(VariantContext& rec) override {
        // The address test holds back only the engine's own record member. Another VariantContext
        // goes straight to the base, even while a phaser is active.
        if (phaser && &rec == &record) {
            phased.push_back(rec);
            // alts and siteHaps still describe the site of this record, because exec sets both
            // before it calls writeVariant.
            phaser->add(alts, *siteHaps);
            return;
        }
        VariantCallAlgo::Engine::writeRecord(rec);
    }

    void flushRegion() {
        if (!phaser) return;
        // Only the first sample is phased. With no samples the held records are written as they
        // are.
        if (!sampleNames->empty()) phaser->phase((*sampleNames)[0].c_str());
        // The phaser works on the phased vector through a pointer, so it is dropped before that
        // vector is emptied.
        phaser.reset();
        // The qualified call goes past the override above, so held records reach the output and
        // are not queued again.
        for (VariantContext& rec : phased) VariantCallAlgo::Engine::writeRecord(rec);
        phased.clear();
        // With the region forgotten, a later site in the same region starts a new phaser.
        region = nullptr;
    }

    void enterRegion(const FixtureEntry& e) {
        // Finds the region holding the site, both ends included. The search does not stop at a
        // match, so the last of several overlapping regions wins.
        const FixtureRegion* r = nullptr;
        auto it = caller.regions.find(context.shard.contig);
        if (it != caller.regions.end())
            for (const FixtureRegion& x : it->second)
                if (e.pos >= x.begin && e.pos <= x.end) r = &x;
        // Covers both staying in the same region and staying outside any, where both pointers are
        // null.
        if (r == region) return;
        // The old region must be written out before the new phaser is made, because both use the
        // same vector of held records.
        flushRegion();
        region = r;
        if (!r) return;
        // Any phaser name other than graph selects the pairwise phaser, and pairs_ps also turns on
        // its last argument.
        if (r->phaser == "graph") phaser.reset(new GraphPhaser(r->numHaps, r->refHap, &phased));
        else phaser.reset(new BuggyPhaser(r->numHaps, r->refHap, &phased, r->phaser == "pairs_ps"));
    }

    // Whole-read clips of the reads over the site and their allele rows.
    void scoreReads(const FixtureEntry& e) {
        reads.clear();
        clips.clear();
        rows.clear();
        view->fetch(e.pos, e.pos + 1, reads);
        for (const Read* r : reads) {
            // A read's end is exclusive: one from 100 to 200 covers position 199 but not 200.
            if (r->pos > e.pos || r->end <= e.pos) continue;
            clips.emplace_back(r);
            clips.back().sloc = r->pos;  // the window is the whole alignment
            clips.back().eloc = r->end;
            const uint8_t b = readBaseAt(*r, e.pos);
            // Each read adds a row of 1 + e.alts.size() values, reference first, in the same order
            // as clips. With REF A and ALT G, a read showing G adds -3 and 0, and a read without a
            // base there adds NaN and -3.
            rows.push_back(!b ? std::nan("") : b == uint8_t(e.ref[0]) ? 0.0 : -3.0);
            for (const std::string& a : e.alts) rows.push_back(b && !a.empty() && b == uint8_t(a[0]) ? 0.0 : -3.0);
        }
    }

    void exec(Locus begin, Locus end) override {
        auto it = caller.entries.find(context.shard.contig);
        if (it == caller.entries.end()) {
            // The view moves on even when the contig has no entries, just as it does after a
            // normal walk.
            if (view) view->advance(end);
            return;
        }
        for (const FixtureEntry& e : it->second) {
            if (e.block) {
                // Clips the block to this call's window: a block from 100 to 200 in a window from
                // 150 to 300 leaves 150 to 200. A block over several windows is thus emitted piece
                // by piece, with no base repeated.
                const uint32_t b = std::max<uint32_t>(e.pos, begin), x = std::min<uint32_t>(e.end, end);
                // Also keeps the unsigned subtraction below from wrapping around when block and
                // window do not meet.
                if (b >= x) continue;
                const size_t n = x - b, w = e.blockLikelihoods.size();
                // Bases stay N when no reference is loaded.
                bases.assign(n, 'N');
                if (context.reference) context.reference->fetch(context.shard.contig, b, x, bases.data());
                depths.assign(n, e.depth);
                // Holds one row of w values per position, all copies of the block's likelihoods.
                // With 50 positions and three values that makes 150, and the last argument of
                // addRefConfidence is 2.
                lik.resize(n * w);
                for (size_t i = 0; i < n; ++i) std::copy(e.blockLikelihoods.begin(), e.blockLikelihoods.end(), lik.begin() + long(i * w));
                addRefConfidence(b, x, bases.data(), depths.data(), lik.data(), int(w) - 1);
                continue;
            }
            // A site belongs to the window that holds its first base, so neighbouring windows emit
            // it once even when REF runs over the boundary.
            if (e.pos < begin || e.pos >= end) continue;
            ref = Allele(e.ref.c_str(), int32_t(e.ref.size()));
            alts.clear();
            bool snp = true;
            for (const std::string& a : e.alts) {
                alts.emplace_back(a.c_str(), int32_t(a.size()));
                // One alternate of another length than REF clears the flag; alternates of equal
                // length leave it set, even when longer than one base.
                if (a.size() != e.ref.size()) snp = false;
            }
            // one likelihood entry per output sample, in output order
            gls.clear();
            // A sample index past the fixture's columns gets an empty entry, so gls has one entry
            // per output sample. A negative index would become a huge size_t and get the empty
            // entry too.
            for (int idx : *sampleReadGroupIndex)
                gls.push_back(size_t(idx) < e.gls.size() ? e.gls[size_t(idx)] : GenotypeLikelihoods());
            double qual = 0;
            int n = calcQual(ref, alts, gls, &qual, emitMode, genotypeModel == GENOTYPE_MULTINOMIAL, snp, callConf,
                             emitConf);
            // Zero drops the site, a negative result keeps it without alternates, and a positive
            // one goes on with alts as calcQual left them.
            if (n == 0) continue;
            if (n < 0) alts.clear();
            refWindowStart = e.pos;
            // The window holds REF and one base more: pos 100 with REF TCA gives 100 to 104, which
            // matches the four bytes of the buffer.
            refWindowEnd = uint32_t(e.pos + e.ref.size() + 1);
            refWindow.assign(e.ref.size() + 1, 'N');
            if (context.reference)
                context.reference->fetch(context.shard.contig, refWindowStart, refWindowEnd, refWindow.data());
            // Cleared for every site, so that events of the site before are not carried over when
            // dbsnp is absent.
            dbsnpEvents.clear();
            if (dbsnp) {
                dbsnp->prefetch(e.pos, uint32_t(e.pos + e.ref.size()));
                dbsnp->fetchSites(e.pos, uint32_t(e.pos + e.ref.size()), dbsnpEvents);
            }
            // Must come before writeVariant, since writeRecord decides by the current phaser
            // whether to hold the record. Sites dropped above never open or close a region.
            enterRegion(e);
            // Points into the caller's entries, which do not change after loading.
            siteHaps = &e.haps;
            if (view) {
                scoreReads(e);
                writeVariant(int(e.pos), &ref, &alts, &gls, nullptr, &clips, qual, rows.data());
            } else {
                writeVariant(int(e.pos), &ref, &alts, &gls, nullptr, nullptr, qual, nullptr);
            }
        }
        // No record may stay held once exec returns, so phasing does not extend from one exec call
        // into the next.
        flushRegion();
        // The view advances only after the walk, because scoreReads fetches this window's reads
        // from it.
        if (view) view->advance(end);
    }

    FixtureCaller& caller;
    Allele ref;
    std::vector<Allele> alts;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<char> bases;
    std::vector<int> depths;
    std::vector<double> lik;
    std::unique_ptr<AlgoReadCache> view;
    std::list<Read*> reads;
    std::vector<ReadClip> clips;
    std::vector<double> rows;
    const FixtureRegion* region = nullptr;
    std::unique_ptr<Phaser> phaser;
    std::vector<VariantContext> phased;
    const std::vector<std::vector<int>>* siteHaps = nullptr;
};

Algo::Engine* FixtureCaller::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

TemplateAlgoBuilder<FixtureCaller> builder("FixtureCaller", "_test");

}  // namespace
