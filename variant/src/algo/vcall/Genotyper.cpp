// The Genotyper algo: options, the objects shared by its engines, and the
// engine's walk over a shard.
#include "algo/vcall/Genotyper.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "algo/annotator/AnnotationContext.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/genome/FAHandle.h"
#include "algo/vcall/pairhmm/PairHMMModel.h"
#include "base/Profile.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/filters/ReadFlagFilter.h"
#include "base/StringUtil.h"
#include "algo/vcall/CallerOptions.h"
#include "base/DataNumber.h"
#include "readdata/vcf/VcfAlts.h"

namespace {

// Positions of the pileup handled at once are bounded so that an engine's
// buffer stays below this many bytes whatever the ploidy and sample count.
constexpr size_t kPileupBudget = size_t(64) << 20;

}  // namespace

// ------------------------------------------------------------------ algo

const OptionSpec Genotyper::kOptions[] = {
    {"annotation", 1, 0, "Annotations to include, or exclude using '!' prefix", OPT_TEXT},
    {"dbsnp", 1, 'd', "dbSNP file", OPT_INPUT_FILE},
    {"var_type", 1, 0, "Variant type to call: snp, indel or both", OPT_KEYWORD, "snp|indel|both|all", "snp"},
    {"call_conf", 1, 0, "Call confidence level", OPT_NUMBER,
     "[0,) a Phred-scaled confidence threshold: a higher one only emits fewer calls", "30", OPT_TUNING},
    {"emit_conf", 1, 0, "Emit confidence level", OPT_NUMBER,
     "[0,) a Phred-scaled confidence threshold: a higher one only emits fewer calls", "30", OPT_TUNING},
    {"emit_mode", 1, 0, "Emit mode: variant, confident or all",
     OPT_KEYWORD, "variant|confident|all", "variant"},
    {"genotype_model", 1, 0, "Genotype model: coalescent or multinomial",
     OPT_KEYWORD, "coalescent|multinomial", "coalescent", OPT_TUNING},
    {"min_base_qual", 1, 0, "Minimum base quality to consider", OPT_NUMBER, "[0,255]", "17", OPT_TUNING},
    {"cap_base_qual", 1, 0, "Cap a base's quality at its read's mapping quality: 1 yes, 0 no", OPT_NUMBER, "0|1",
     "1", OPT_TUNING},
    // Free text: a model sets numbers and keywords only.
    {"phmm_param", 1, 0, "Indel PairHMM parameters, key=value joined by commas (indelGOP=,\n...); the model's own "
     "when not given", OPT_TEXT, nullptr, nullptr, OPT_FIXED, OPT_CHEAP, kIndelPhmmKeys},
    {"ploidy", 1, 0, "Sample ploidy" COSTLY_PLOIDY_HELP OPT_COSTLY_TOGETHER(500), OPT_NUMBER, "[1,32]", "2",
     OPT_TUNING, OPT_COSTLY_HIGH},
    {"given", 1, 0, "Call only the variants given in a vcf file: its sites'\n"
     "alleles; no sample column is read", OPT_INPUT_FILE},
    {"merge", 0, 0, "Merge the partial VCFs given after the output into it"},
    {"read_flag_mask", 1, 0, kReadFlagMaskHelp, OPT_TEXT},
    {"sample", 1, 0, "Samples to call, joined by commas; every sample of the reads\nwhen not given", OPT_TEXT},
    {nullptr, 0, 0, nullptr},
};

// Help and merge runs return early, before the pair HMM and the genotype table are set up. A
// calling run parses the options first, then checks the arguments and inputs, and builds those two
// objects last because they depend on the final option values.
Genotyper::Genotyper(const AlgoContext& ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
    addCommandLine(argc, argv);
    if (ctx.mode == MODE_HELP) {
        OptionParser parser;
        parser.add(kOptions);
        printAlgoHelp(parser,
                      "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                      "         --algo %s [algo_options] output.vcf[.gz]\n\n");
        return;
    }
    parseOptions(argc, argv);

    // The option loop has to run first: it leaves optind at the first argument that is no option,
    // which is the output path.
    if (optind >= argc) throwMissingOutput(name);
    // A merge only concatenates partial outputs: nothing else applies.
    if (finishMergeOptions(argc, argv)) return;
    // This check follows the merge branch because a merge takes its partial files after the
    // output, where a calling run accepts nothing more.
    if (argc - optind > 1) throwExtraArgument(name);
    checkRequiredInputs(name, ctx, true, true);
    // The type is a set of two bits, so 1 to 3 are the non-empty choices; exec tests each bit by
    // itself.
    if (opts.varType < 1 || opts.varType > 3) throw InvalidArgument(name + ": invalid variant type");
    finishCallerOptions(argc, argv);

    phmm.reset(new PairHMM(uint8_t(45), uint8_t(10)));
    if (!opts.phmmParam.empty()) {
        std::map<std::string, double> params;
        if (!parsePhmmParams(opts.phmmParam, params))
            throw InvalidArgument(
            formatError(ERR_FMT("%s: invalid phmm_param format %s\n"), name.c_str(), opts.phmmParam.c_str()));
        // Two failures are told apart: text that does not split into key=number items is refused
        // above, and items that split well but that the model does not accept are refused here.
        if (!phmm->setParams(params)) throw InvalidArgument(
            formatError(ERR_FMT("%s: invalid phmm_param settings %s\n"), name.c_str(), opts.phmmParam.c_str()));
    }
    // Engines keep a pointer to this table and copy its genotype count when they are built, so it
    // must be complete before the first one is created.
    table.init(opts.ploidy, opts.minBaseQual, opts.capBaseQual);
}

// Each occurrence is first turned into its option's long name, whether it came as a long option (c
// is 0 and longindex gives the row) or as the letter d, so the chain below compares names only.
// Names it does not handle go on to parseCallerOption.
void Genotyper::parseOptions(int argc, char** argv) {
    OptionParser parser;
    parser.add(kOptions);
    // An empty occurrence among others has a meaning (an empty item).
    parser.refusesEmptyValueItself("phmm_param");
    // Tells an empty first occurrence from none at all. An empty one followed by a=1 joins to
    // ",a=1", which parsePhmmParams refuses for its empty first item, while a=1 followed by an
    // empty one joins to "a=1,", which it accepts.
    bool phmmParamSeen = false;
    int longindex = 0, c;
    while ((c = parser.getopt(argc, argv, &longindex)) != -1) {
        const char* opt = nullptr;
        if (c == 0) opt = parser.row(size_t(longindex)).name;
        else if (c == 'd') opt = "dbsnp";
        else throwUnknownOption(name);
        const char* arg = optarg;
        if (!strcmp(opt, "var_type")) {
            if (!strcasecmp(arg, "snp")) opts.varType = VAR_SNP;
            else if (!strcasecmp(arg, "indel")) opts.varType = VAR_INDEL;
            else if (!strcasecmp(arg, "both") || !strcasecmp(arg, "all")) opts.varType = VAR_SNP | VAR_INDEL;
            else throw InvalidArgument(name + ": unknown variant type " + arg);
        } else if (!strcmp(opt, "min_base_qual")) {
            if (readWholeInt<int32_t>(arg, 0, 255, &opts.minBaseQual) != NumberText::Ok)
                throw InvalidArgument(formatError(ERR_FMT("%s: invalid min_base_qual %s\n"), name.c_str(), arg));
        } else if (!strcmp(opt, "cap_base_qual")) {
            if (readWholeInt<int32_t>(arg, 0, 1, &opts.capBaseQual) != NumberText::Ok)
                throw InvalidArgument(formatError(ERR_FMT("%s: invalid cap_base_qual %s\n"), name.c_str(), arg));
        } else if (!strcmp(opt, "ploidy")) {
            if (readWholeInt<int32_t>(arg, 1, kMaxPloidy, &opts.ploidy) != NumberText::Ok)
                throw InvalidArgument(formatError(ERR_FMT("%s: invalid ploidy %s\n"), name.c_str(), arg));
        } else if (!strcmp(opt, "phmm_param")) {
            // a comma between occurrences, also after an empty one
            if (phmmParamSeen) opts.phmmParam += ',';
            opts.phmmParam += arg;
            phmmParamSeen = true;
        } else if (!strcmp(opt, "read_flag_mask")) {
            // The mask so far is passed in, so a repeated option works on the result of the one
            // before it rather than on the default.
            opts.readFlagMask = parseReadFlagMask(int(opts.readFlagMask), arg, int(kFixedFlagBits));
        } else if (!strcmp(opt, "annotation") || !strcmp(opt, "sample")) {
            refuseEmptyValue(name, opt, arg,
                             !strcmp(opt, "sample") ? "sample names separated by commas"
                                                    : "annotation keys separated by commas (a leading ! removes one)");
            // empty items are kept (and ignored by the annotation step)
            for (std::string& item : splitByChar(arg, ','))
                (!strcmp(opt, "annotation") ? annotationList_ : sampleList_).push_back(std::move(item));
        } else {
            parseCallerOption(opt, arg, false);
        }
    }
    // Occurrences join with commas (an empty last one ends the list); an
    // empty value alone would read as the option left out.
    if (phmmParamSeen && opts.phmmParam.empty())
        refuseEmptyValue(name, "phmm_param", "", "key=value items for the pair HMM");
    parser.reset();
}

// Splits the text at commas and each item at its first equals sign. "a=1,b=2," gives two entries,
// as the empty last item ends the text, but a lone "," is refused because its first item is empty.
// On false, params may already hold the items read before the bad one, so the caller must not use
// it.
bool Genotyper::parsePhmmParams(const std::string& text, std::map<std::string, double>& params) {
    const std::vector<std::string> items = splitByChar(text, ',');
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& item = items[i];
        if (item.empty() && i + 1 == items.size() && i > 0) break;  // a trailing comma ends the text
        const size_t eq = item.find('=');
        // A missing value, as in "a=", is refused along with a missing equals sign.
        if (eq == std::string::npos || eq + 1 >= item.size()) return false;
        double v = 0;
        if (readFiniteDouble(item.c_str() + eq + 1, &v) != NumberText::Ok) return false;
        // A key given twice keeps its last value, so a later occurrence of the option overrides an
        // earlier one.
        params[item.substr(0, eq)] = v;
    }
    return true;
}

Genotyper::~Genotyper() = default;

// The engine keeps raw pointers to this object's pair HMM and genotype table, so this object must
// outlive it.
Algo::Engine* Genotyper::createEngine(const AlgoContext& ctx) { return new Engine(ctx, *this); }

TemplateAlgoBuilder<Genotyper> genotyperBuilder("Genotyper", "");

// ------------------------------------------------------------------ engine

Genotyper::Engine::Engine(const AlgoContext& ctx, Genotyper& algo)
    : VariantCallAlgo::Engine(ctx, algo), opts(algo.opts), genotyper(algo), phmm(algo.phmm.get()),
      table(&algo.table), genotypes(algo.table.genotypes), ploidy(algo.opts.ploidy) {
    // One entry per called sample; exec takes its sample count from this size, so the sample names
    // must be settled before an engine is made.
    gls.assign(algo.sampleNames.size(), GenotypeLikelihoods(ploidy, {}));
}

Genotyper::Engine::~Engine() = default;

// Handles one step of the walk. In given mode the range first shrinks to the sites asked for; then
// the reference, the dbSNP sites and the reads are fetched, and indel candidates are sought. After
// that the range is walked in blocks: each block is piled up as a whole, then every position in it
// is called, written as uncalled or passed over. The order matters, since the fetches use the
// narrowed range and the calls use all that was fetched.
void Genotyper::Engine::exec(Locus start, Locus end) {
    // Function-level statics, so the counters are looked up once, on the first call, and shared by
    // all engines.
    static ProfileCounter* fetchRefCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* fetchDbCounter = getProfileCounter("fetch_db");
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    static ProfileCounter* indelCounter = getProfileCounter("calc_indel");
    static ProfileCounter* overlapCounter = getProfileCounter("find_overlaps");
    static ProfileCounter* snpCounter = getProfileCounter("calc_snp");
    static ProfileCounter* variantCounter = getProfileCounter("variant");

    // Later steps need no read that ends before this step's end.
    windowBegin = end;
    // Taken before loadGivenAlleles narrows end, so it keeps the end of the whole step; only the
    // end of the reference cuts it further down.
    shardEnd = end;
    reads.clear();
    // Both bounds go in by reference and come back as the span of the given sites; with no site
    // there is nothing to write in any emit mode.
    if (given && !loadGivenAlleles(start, end)) return;

    const bool snps = opts.varType & VAR_SNP;
    const bool indels = opts.varType & VAR_INDEL;
    const int S = int(gls.size());
    {
        ProfileTimer timer(fetchRefCounter);
        // given multi-base substitutions are haplotype sites too
        const bool pad = indels || (given && !indelCandidates.empty());
        // Haplotypes reach beyond their site, so 200 more bases are fetched on each side. Both
        // sums are clamped before they can wrap: start 150 gives 0, start 1000 gives 800.
        const Locus ws = pad ? (start > 200 ? start - 200 : 0) : start;
        const Locus we = pad ? (end > LOCUS_MAX - 200 ? LOCUS_MAX : end + 200) : end;
        refWindow.resize(size_t(we - ws));
        const int n = context.reference->fetch(context.shard.contig, ws, we, refWindow.data());
        if (n <= 0) return;
        refWindowStart = ws;
        // The fetch may return fewer bases than asked. With ws 800 and n 500 the window ends at
        // 1300, and a step that was to end at 2000 is cut to 1300 below, so no position is called
        // without its reference base.
        refWindowEnd = ws + Locus(n);
        refWindow.resize(size_t(n));
        if (refWindowEnd < end) end = refWindowEnd;
        if (shardEnd > refWindowEnd) shardEnd = refWindowEnd;
        if (start >= end) return;
        // Points into refWindow, so it is taken after the last resize and holds only until the
        // next step resizes the buffer.
        refAtStart = refWindow.data() + (start - ws);
    }
    if (dbsnp) {
        ProfileTimer timer(fetchDbCounter);
        dbsnpEvents.clear();
        dbsnp->prefetch(start, end);
        dbsnp->fetchSites(start, end, dbsnpEvents);
    }
    {
        ProfileTimer timer(fetchCounter);
        // Without a read source the list stays empty, and the step goes on only when every
        // position is to be emitted.
        if (context.reads) context.reads->fetch(start, end, int(opts.readFlagMask), reads);
        // Reads that sampleOf gives no index are removed here, once, so the steps below deal only
        // with reads of called samples.
        reads.remove_if([this](const Read* r) { return sampleOf(*r) < 0; });
    }
    if (reads.empty() && emitMode != EMIT_ALL) return;
    // In given mode loadGivenAlleles has already filled indelCandidates, and a search in the reads
    // would add sites nobody asked for.
    if (indels && !given) {
        ProfileTimer timer(indelCounter);
        findIndelCandidates(reads, start, end);
    }

    // In given mode the pileup is worth building only when some given site is a plain SNP;
    // haplotype sites do not use it.
    const bool pileup = snps && (!given || !givenSnps.empty());
    if (pileup && ploidy == 2) {
        ProfileTimer timer(overlapCounter);
        // the copy reuses the list nodes of earlier shards
        pileReads.splice(pileReads.end(), pairs);
        // Mates are sorted out on a copy because callSnp and callIndel still need the full list in
        // reads.
        pileReads.assign(reads.begin(), reads.end());
        collectOverlappingMates(pileReads, pairs);
    }
    // For ploidy 2 the overlapping mates are piled up as pairs and the others singly; for other
    // ploidies each read counts singly. pileReads is refilled only when there is a pileup, so
    // singles must not be used without one.
    const std::list<Read*>& singles = ploidy == 2 ? pileReads : reads;
    const size_t perPosition = size_t(genotypes) * size_t(S) * sizeof(double) + 2 * sizeof(uint32_t);
    // With 10 genotypes and 100 samples a position takes 10 * 100 * 8 + 8 = 8008 bytes, so a block
    // spans 67108864 / 8008 = 8380 positions. The lower bound of 1 keeps the walk moving even when
    // a single position exceeds the budget.
    const Locus span = Locus(std::max<size_t>(1, std::min<size_t>(kPileupBudget / perPosition, LOCUS_MAX)));
    // A record at p with the alternates in alts, no sample data and a
    // missing quality.
    auto writeUncalled = [this](Locus p) {
        // The likelihoods are left over from the last site called; clearing them, while keeping
        // one entry per sample, is what leaves the record without sample data.
        for (auto& g : gls) g.likelihoods.clear();
        const Allele ref(&refWindow[p - refWindowStart], 1);
        writeVariant(int(p), &ref, &alts, &gls, &reads, nullptr, std::nan(""), nullptr);
    };
    for (Locus p0 = start; p0 < end;) {
        // Comparing the distance left with span, rather than p0 + span with end, avoids an
        // overflow near the top of the Locus range.
        const Locus p1 = end - p0 > span ? p0 + span : end;
        if (pileup) {
            ProfileTimer timer(snpCounter);
            // The counts and likelihoods cover only [p0, p1), so they are reset before the reads
            // of each block are added, and each position must be called before the next block
            // starts.
            resetPileup(p0, p1);
            pileupSingles(singles, p0, p1);
            if (ploidy == 2) pileupPairs(pairs, p0, p1);
        }
        ProfileTimer timer(variantCounter);
        for (Locus p = p0; p < p1; ++p) {
            // A given record with no usable allele gets a bare reference record when everything is
            // emitted, and nothing otherwise. loadGivenAlleles has removed such marks where
            // another record at the position is usable, so the skip loses no call.
            if (given && givenOthers.count(p)) {
                if (emitMode == EMIT_ALL) {
                    alts.clear();
                    writeUncalled(p);
                }
                continue;
            }
            // ambiguity letters are treated like N: no genotype has them
            if (pileup && kBaseCode[uint8_t(refBase(p))] < 4) {
                const bool deep = deepEnough(alignedAt(p), deletedAt(p));
                if (!given) {
                    // Without a given list, emitting everything also sends shallow positions
                    // through the normal call.
                    if (emitMode == EMIT_ALL || deep) callSnp(p, start, reads);
                } else {
                    auto it = givenSnps.find(p);
                    if (it != givenSnps.end()) {
                        // A given SNP that is too shallow is not called; when everything is
                        // emitted it is still written, with the alternates that were asked for, so
                        // that the site shows up in the output.
                        if (deep) {
                            callSnp(p, start, reads);
                        } else if (emitMode == EMIT_ALL) {
                            alts.clear();
                            for (const AlleleCandidate& c : it->second) addSnpAlt(c.alt.bases, refBase(p));
                            writeUncalled(p);
                        }
                    }
                }
            }
            // given mode holds only the haplotype sites it was asked for
            if ((indels || given) && indelCandidates.count(p)) callIndel(p, start, reads);
        }
        p0 = p1;
    }
    reads.clear();
}

// ------------------------------------------------------------------ given alleles

bool Genotyper::Engine::loadGivenAlleles(Locus& start, Locus& end) {
    // Sorts the given records into three maps by position: plain SNPs, haplotype sites, and sites
    // with nothing to genotype. Each record is upper-cased, stripped of unusable alternates,
    // trimmed and then filed. The bounds come back as the smallest range holding all filed sites,
    // and false means there was none. The maps are emptied before the text their alleles were
    // built from.
    givenSnps.clear();
    givenOthers.clear();
    indelCandidates.clear();
    givenText.clear();
    std::vector<const VCFCache::Event*> events;
    given->prefetch(start, end);
    given->fetchSites(start, end, events);
    // An inverted range, so the first site sets both ends. Sites at 1200 and 1500 in a step from
    // 1000 to 2000 give [1200, 1501).
    Locus newStart = end, newEnd = start;
    const bool snps = opts.varType & VAR_SNP;
    const bool indels = opts.varType & VAR_INDEL;
    std::vector<std::string> altText;
    std::vector<Allele> trimmed;
    for (const VCFCache::Event* ev : events) {
        if (!ev->passing()) {
            // The fetch may hand back records that start outside the step, so a filtered one is
            // counted only by the step that holds its position, not twice.
            if (ev->pos >= start && ev->pos < end) ++vcAlgo.givenFiltered;
            continue;
        }
        // The reference and alternates, upper-cased; a symbolic allele as its
        // one-byte code.
        auto symbolic = [](const char* t, size_t n) { return n > 2 && t[0] == '<' && t[n - 1] == '>'; };
        const char* refText = ev->column(VCFCache::Event::REF);
        std::string refUpper;
        const size_t refLen = strlen(refText);
        if (symbolic(refText, refLen)) refUpper.assign(internSymbolicAllele(refText, refLen), 1);
        else
            for (size_t i = 0; i < refLen; ++i) refUpper += char(toupper(uint8_t(refText[i])));
        altText.clear();
        givenAlts.read(*ev);
        {
            for (size_t k = 0; k < givenAlts.listed(); ++k) {
                const std::string_view it = givenAlts.text(k);
                // Alternates of other kinds, such as symbolic ones, are passed over one by one;
                // the record's remaining alternates still count.
                if (it.empty() || givenAlts.kind(k) != VcfAlts::kBases) continue;
                std::string up;
                bool ok = true;
                for (char ch : it) {
                    const char u = char(toupper(uint8_t(ch)));
                    // One letter outside A, C, G, T and N rules out this alternate alone.
                    if (!strchr("ACGTN", u)) ok = false;
                    up += u;
                }
                // an alternate equal to the reference would be written as
                // one, and as an indel haplotype it is the reference itself
                if (ok && up != refUpper) altText.push_back(up);
            }
        }
        Locus pos = ev->pos;
        if (!refUpper.empty() && !altText.empty()) {
            // common suffix, then common prefix, every allele keeping a base
            size_t suffix = 0, prefix = 0;
            auto minLen = [&]() {
                size_t m = refUpper.size();
                for (const auto& a : altText) m = std::min(m, a.size());
                return m;
            };
            // The shortest allele limits the trimming, and the suffix goes first so that an indel
            // keeps its leading base. CAA with alternate CA has m = 2: one A is cut and CA to C
            // stays at the same position. CAGT with CTGT loses GT, then C, and becomes A to T one
            // position on.
            const size_t m = minLen();
            while (suffix + 1 < m) {
                const char b = refUpper[refUpper.size() - 1 - suffix];
                bool same = true;
                // A base is cut only when the reference and all alternates share it, so one
                // differing alternate stops the trimming for the whole record.
                for (const auto& a : altText) same = same && a[a.size() - 1 - suffix] == b;
                if (!same) break;
                ++suffix;
            }
            while (prefix + suffix + 1 < m) {
                bool same = true;
                for (const auto& a : altText) same = same && a[prefix] == refUpper[prefix];
                if (!same) break;
                ++prefix;
            }
            // Only the prefix moves the position, which can carry a record that begins before this
            // step into it.
            pos += Locus(prefix);
            // The trimmed record belongs to the shard its new position is in;
            // a record moved past this shard is called by the next one, so
            // records stay sorted.
            if (pos < start || pos >= end) continue;
            // The trimmed text is stored in givenText, which outlasts this loop, and the alleles
            // are built from that copy rather than from the local strings.
            givenText.push_back(refUpper.substr(prefix, refUpper.size() - prefix - suffix));
            const std::string& r = givenText.back();
            const Allele refAllele(r.data(), int32_t(r.size()));
            trimmed.clear();
            for (const auto& a : altText) {
                givenText.push_back(a.substr(prefix, a.size() - prefix - suffix));
                trimmed.emplace_back(givenText.back().data(), int32_t(givenText.back().size()));
            }
            // The branches below read this as bits: exactly 1 is a record of SNPs only, bit 2
            // marks an indel and bit 4 a multi-base substitution. A record mixing a SNP and an
            // indel has bit 2 set and goes to the haplotype site whole, if indels are called.
            const unsigned type = alleleVariantType(refAllele, trimmed);
            // The records at a position are genotyped together, every usable
            // allele of each: a multi-allelic record split into one record per
            // allele reads as the joined record does.
            auto addAll = [&](std::vector<AlleleCandidate>& v) {
                // Two alleles are the same only when both reference and alternate match in length
                // and bytes, since records at one position may have references of different
                // lengths.
                for (const Allele& a : trimmed) {
                    bool known = false;
                    for (const AlleleCandidate& c : v)
                        known = known || (c.ref.length == refAllele.length && c.alt.length == a.length &&
                                          !memcmp(c.ref.bases, refAllele.bases, size_t(c.ref.length)) &&
                                          !memcmp(c.alt.bases, a.bases, size_t(a.length)));
                    if (!known)
                        v.emplace_back(PHMMAllele(refAllele.bases, refAllele.length), PHMMAllele(a.bases, a.length));
                }
            };
            if (type == 1) {
                // SNPs: only alternates that are a base of the genotype table;
                // beside an indel or a multi-base allele of another record
                // they join that haplotype site, as in one record.
                auto hap = indelCandidates.find(pos);
                if (hap != indelCandidates.end()) {
                    addAll(hap->second);
                } else if (snps) {
                    std::vector<AlleleCandidate>& v = givenSnps[pos];
                    for (const Allele& a : trimmed) {
                        // An alternate N has no genotype in the table, so it is left out while the
                        // record's other bases stay.
                        if (kBaseCode[uint8_t(a.bases[0])] >= 4) continue;
                        bool known = false;
                        for (const AlleleCandidate& c : v) known = known || c.alt.bases[0] == a.bases[0];
                        if (!known)
                            v.emplace_back(PHMMAllele(refAllele.bases, refAllele.length), PHMMAllele(a.bases, a.length));
                    }
                    // The lookup above created the entry; left empty, it would count as a SNP site
                    // and keep the position from being marked in givenOthers below.
                    if (v.empty()) givenSnps.erase(pos);
                }
            } else if ((type & 2) ? indels : (type & 4) && snps) {
                // Indels, and multi-base substitutions (genotyped whole as one
                // allele, never base by base), are haplotypes of the site.
                auto& v = indelCandidates[pos];
                // SNPs filed here by an earlier record move to the haplotype site, ahead of its
                // own alleles, and leave givenSnps. A position held in both maps would be called
                // twice by exec, once as a SNP and once as a haplotype site.
                auto single = givenSnps.find(pos);
                if (single != givenSnps.end()) {
                    v.insert(v.begin(), single->second.begin(), single->second.end());
                    givenSnps.erase(single);
                }
                addAll(v);
            }
        } else if (pos < start || pos >= end) {
            continue;
        }
        // Reached by records in range that found no place, for example an indel when only SNPs are
        // called; the position is marked with its reference text and an empty alternate.
        if (!givenSnps.count(pos) && !indelCandidates.count(pos) && !givenOthers.count(pos)) {
            givenText.push_back(refUpper);
            const std::string& r = givenText.back();
            givenOthers[pos].emplace_back(PHMMAllele(r.data(), int32_t(r.size())), PHMMAllele("", 0));
        }
        newStart = std::min(newStart, pos);
        newEnd = std::max(newEnd, pos + 1);
    }
    // A record without usable allele leaves no mark where another record
    // at its position has one.
    for (auto it = givenOthers.begin(); it != givenOthers.end();)
        it = givenSnps.count(it->first) || indelCandidates.count(it->first) ? givenOthers.erase(it) : std::next(it);
    // The bounds are left untouched on this path, and exec ends the step without fetching
    // reference or reads.
    if (givenSnps.empty() && givenOthers.empty() && indelCandidates.empty()) return false;
    start = newStart;
    end = newEnd;
    return true;
}
