// HybridStage2's per-walker work: misplaced reads scored into activity,
// active regions cut from it, the pieces of each region turned into
// alternate alignments and the other reads assembled into NO_COOR records.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "algo/hybrid/haputil/HybridRead.h"
#include "algo/vcall/altmap/HapCutAltMap.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "algo/vcall/ShardRegions.h"
#include "base/DataNumber.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadClip.h"

namespace {

// The SAM flag bits 0x100 (secondary) and 0x800 (supplementary) together; a read with either bit
// set is kept out of the assembly.
const int kSecondaryOrSupplementary = 0x900;
const int kMaxAssemblyDepth = 600;
const int kMaxHaplotypes = 128;
const int kAssemblerDepth = 10;

// The Z value of tag, null when absent or of another type.
const char* tagText(const Read* r, const char tag[2]) {
    // Only a BAMRead carries the raw record with its tags. The type byte comes before the text,
    // hence p + 1 below; the result points into the record and must not outlive it.
    const BAMRead* br = dynamic_cast<const BAMRead*>(r);
    if (!br) return nullptr;
    const uint8_t* p = bam1_aux_find(&br->bam, tag);
    if (!p || *p != 'Z') return nullptr;
    return reinterpret_cast<const char*>(p + 1);
}

// Decimal digits filling the whole text.
bool decimal(const std::string& s, int& out) {
    // Checked before readWholeInt so that a sign, a blank or a letter is refused here, whatever
    // the number reader would accept. The range 0 to INT32_MAX then bounds the value.
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return readWholeInt<int>(s.c_str(), 0, INT32_MAX, &out) == NumberText::Ok;
}

}  // namespace

// Cuts with std::getline, so an empty text gives no fields, "a,,b" gives three with an empty one
// in the middle, and "a,b," gives two, because nothing is added after a trailing separator.
// Callers test the field count before they index.
std::vector<std::string> splitString(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string field;
    while (std::getline(in, field, sep)) out.push_back(field);
    return out;
}

// Reads names of the form hap_off_a_b_contig:range. "h_1_off_100_250_chr2:501-650" splits into six
// fields with "off" at index 2, giving hap "h_1", a 100 and b 250. Returns false for other names,
// which is how callers tell pieces from ordinary reads. hap and origin are set only on success,
// but a and b may already have changed on failure.
bool parsePieceName(const char* name, std::string& hap, int& a, int& b, Interval& origin,
                    const std::map<std::string, int>& contigIndex) {
    const std::vector<std::string> f = splitString(name ? name : "", '_');
    size_t off = 0;
    while (off < f.size() && f[off] != "off") ++off;
    // The first "off" is the divider. It needs at least one field before it for the haplotype name
    // and three after it: two offsets and the origin.
    if (off == 0 || off == f.size() || f.size() - off - 1 < 3) return false;
    if (!decimal(f[off + 1], a) || !decimal(f[off + 2], b)) return false;
    // A contig name may itself contain '_', so the fields after the two offsets are joined again
    // before the interval is parsed.
    std::string text = f[off + 3];
    for (size_t i = off + 4; i < f.size(); ++i) text += "_" + f[i];
    // The parser gets a writable, zero-terminated copy rather than the string itself.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    Interval itv;
    // An end left at LOCUS_MAX means the text has no end of its own; a piece needs a bounded
    // origin, so the name is refused.
    if (!itv.parse(buf.data()) || itv.end == LOCUS_MAX) return false;
    const auto it = contigIndex.find(itv.contig);
    if (it == contigIndex.end()) return false;
    hap = f[0];
    for (size_t i = 1; i < off; ++i) hap += "_" + f[i];
    // The contig name comes from the map key, not from itv, because buf is gone once this function
    // returns. The origin therefore depends on contigIndex staying in place.
    origin = Interval(it->first.c_str(), itv.start, itv.end);
    return true;
}

// Walks entries of the form contig,signed position,CIGAR,number; and turns each into a 0-based
// half-open hit. "chr1,-501,50M2D48M,3;" becomes reverse, start 500, span 50 + 2 + 48 = 100, end
// 600. On false, out may hold the hits read before the malformed entry.
bool getFromXA(const char* xa, std::vector<XAHit>& out, const std::map<std::string, int>& contigIndex) {
    out.clear();
    std::string contig;
    const char* p = xa;
    while (*p) {
        const char* c1 = strchr(p, ',');
        if (!c1) return false;
        contig.assign(p, size_t(c1 - p));
        const auto it = contigIndex.find(contig);
        // A contig outside the reference ends the walk without an error: the hits found so far are
        // kept and the entries after it are not read.
        if (it == contigIndex.end()) return true;
        const char* q = c1 + 1;
        const char* e = strchr(q, ',');
        int64_t pos = 0;
        // The strand sign, then the whole 1-based position.
        if (!e || (*q != '+' && *q != '-') ||
            readWholeInt64(std::string(q, size_t(e - q)).c_str(), -INT32_MAX, INT32_MAX, &pos) != NumberText::Ok ||
            pos == 0)
            return false;
        q = e + 1;
        int64_t span = 0;
        while (*q && *q != ',') {
            e = q;
            while (*e >= '0' && *e <= '9') ++e;
            int64_t len = 0;
            // The end of the text has to be tested on its own, since strchr also finds the
            // terminating zero and would accept a length with no operator behind it.
            if (readWholeInt64(std::string(q, size_t(e - q)).c_str(), 1, INT32_MAX, &len) != NumberText::Ok || !*e ||
                !strchr("MIDNSHP=XB", *e))
                return false;
            // Only operators that consume the reference widen the span; insertions, clips and
            // padding do not.
            if (strchr("MDN=X", *e)) span += len;
            q = e + 1;
        }
        if (*q != ',') return false;
        // The last field is not needed and is skipped up to the ';', which must be present after
        // the final entry too.
        const char* semi = strchr(q, ';');
        if (!semi) return false;
        XAHit h;
        h.tid = it->second;
        h.reverse = pos < 0;
        h.start = Locus(std::labs(pos) - 1);
        h.end = Locus(int64_t(h.start) + span);
        out.push_back(h);
        p = semi + 1;
    }
    return true;
}

// Only the writers the mode needs are made: the NO_COOR writer when the algorithm has one, the
// reorganised BAM in mode 5. record_ is a scratch record that mode 5 fills again for each read it
// writes.
HybridStage2::Engine::Engine(const AlgoContext& ctx, HybridStage2& algo) : Algo::Engine(ctx, algo), a(algo) {
    if (a.unmapWriter) unmapWriter.reset(new HapBamWriter(*a.unmapWriter));
    if (a.param.mode == 5) reorgWriter = createReadWriter(a.reorgBamPath, ctx.reference, {}, "bam");
    spiller.reset(new RecordHelperHelper(a.name, a.altAlignPrefix, a.altAlignDir, a.param.file_trunk_size));
    record_ = bam1_init();
}

HybridStage2::Engine::~Engine() {
    bam1_destroy(record_);
    // The engine owns the haplotype infos until done() swaps them into its Result; after that swap
    // the map is empty and nothing is deleted twice.
    for (auto& kv : tid2reads) delete kv.second;
}

// done() hands alignments to the spiller but leaves it open, so this call belongs after the
// engine's last shard. Closing comes first, then the runs are read.
const RecordRunTable& HybridStage2::Engine::closeRuns() {
    spiller->close();
    return spiller->runs();
}

std::string HybridStage2::Engine::inputName(const Read* r) const {
    const ReadFileHeader* h = context.reads ? context.reads->getHeader() : nullptr;
    // The name is used only in error texts, so a missing header, an index out of range or an empty
    // slot gives a general word rather than a second failure.
    if (!h || r->input < 0 || size_t(r->input) >= h->inputs.size() || !h->inputs[size_t(r->input)]) return "input";
    return h->inputs[size_t(r->input)]->getPath();
}

// Resets the state that belongs to one shard. Modes 4 and up return early and leave the tracker,
// targets and NO_COOR writer untouched, so exec() and done() must branch on the mode in the same
// way.
void HybridStage2::Engine::init() {
    Algo::Engine::init();
    const Shard& sh = context.shard;
    depthRanges.clear();
    pairChecks.clear();
    noCoorSkipped = 0;
    if (a.param.mode >= 4) {
        // Each stretch is handled on its own: no window beyond the shard.
        windowBegin = sh.begin;
        windowEnd = sh.end;
        start = sh.begin;
        if (reorgWriter) {
            reorgTemp = shardPartFile(a.reorgBamPath);
            reorgWriter->open(reorgTemp.c_str(), a.reorgHeader, 1, 0);
            if (context.pool) reorgWriter->enableAsync(context.pool);
        }
        return;
    }
    contigLength = context.contig ? context.contig->length : sh.end;
    tracker.reset(sh.source && sh.source->start <= sh.begin ? int(sh.source->start) : 0);
    // The margin is the larger of the region extension and what the tracker needs. For a shard
    // 10000-20000 and a margin of 100, scanning covers 9900-20100, cut at 0 and at the contig end.
    const Locus e = Locus(std::max(a.param.region_extension, tracker.margin()));
    windowBegin = sh.begin > e ? sh.begin - e : 0;
    end = std::min<Locus>(sh.end + e, contigLength);
    start = windowBegin;
    // A region begun in the shard reaches max_region_size past it, and its
    // reads region_extension further.
    windowEnd = Locus(std::min<int64_t>(int64_t(end) + a.param.max_region_size + a.param.region_extension, contigLength));
    shardTargets(context, contigLength, targets);
    unmapTemp = shardPartFile(a.unmapBamPath);
    unmapWriter->open(unmapTemp.c_str());
    // Infos left from a shard that never reached done() are freed here, before the map is filled
    // again.
    for (auto& kv : tid2reads) delete kv.second;
    tid2reads.clear();
    pending.clear();
}

void HybridStage2::Engine::exec(Locus begin, Locus stop) {
    switch (a.param.mode) {
        case 4: execDepth(begin, stop); break;
        case 5: execReorgAltbam(begin, stop); break;
        case 6: execCheckWithAltbam(begin, stop); break;
        default: break;
    }
    // The auxiliary modes finish a stretch within the call, so start moves straight to its end and
    // the region logic below is not used.
    if (a.param.mode >= 4) {
        start = stop;
        return;
    }
    const Shard& sh = context.shard;
    const int32_t ext = a.param.region_extension;
    // Activity has to be scored before processRegions() can take regions from the tracker. Pending
    // alignments are passed on only once they exceed batchLimit; done() passes on the remainder.
    scanBehind(begin, stop, ext, sh.begin, sh.end, start, end, [this](Locus x, Locus y) { execLoci(x, y); });
    processRegions();
    if (pending.size() > a.param.batchLimit) flushPending();
    const Locus lo = lagBehind(begin, ext, end);
    if (start + 3000 < lo)
        fprintf(stderr, "WARN: start(%u) is not set for %s:%u-%u\n", start, sh.contig, lo, lagBehind(stop, ext, end));
    // The window's left edge only moves forward.
    windowBegin = std::max(windowBegin, start);
}

void HybridStage2::Engine::flushPending() {
    flushAltAligns(pending, uint32_t(a.param.target_extension), a.contigs, a.targetHapContigs,
                   a.param.max_target_size, a.param.debug, *spiller);
}

// Does two jobs on one fetch: it collects the TO_HAP records into tid2reads, then counts misplaced
// reads per locus and gives the tracker one activity value for each locus in [lo, hi).
void HybridStage2::Engine::execLoci(Locus lo, Locus hi) {
    static ProfileCounter* counter = getProfileCounter("execLoci");
    ProfileTimer t(counter);
    if (hi <= lo) return;
    const Param& p = a.param;
    std::list<Read*> reads;
    if (context.reads) context.reads->fetch(lo, hi, p.readFlagMask, reads);
    for (const Read* r : reads) {
        const char* xt = tagText(r, "XT");
        if (!xt || strcmp(xt, "TO_HAP") != 0) continue;
        const auto it = a.targetHapTids.find(r->qname);
        if (it == a.targetHapTids.end())
            throw RuntimeError(a.name + ": ERROR : failed find " + r->qname + " in target_hap_tids: the TO_HAP record of " +
                               inputName(r) + " is not listed in hap_bed " + a.hapBedPath);
        // A long haplotype record is fetched again by each stretch it overlaps; the first copy is
        // kept and the later ones are skipped.
        if (tid2reads.count(it->second)) continue;
        std::unique_ptr<HapReadInfo> info(new HapReadInfo);
        info->contig = context.shard.contig;
        info->start = r->pos;
        info->bases.assign(reinterpret_cast<const char*>(r->getBases()), size_t(r->len));
        for (int i = 0; i < r->ncigar; ++i) info->cigar.add(r->cigar[i]);
        // The stored CIGAR must span the aligned reference and use up the bases exactly, since the
        // info keeps start, CIGAR and bases together for later use. The length is then compared
        // with the haplotype list as well.
        if (info->cigar.getReferenceLength() != int(r->end - r->pos) || info->cigar.getReadLength() != r->len)
            throw RuntimeError(a.name + ": the CIGAR of TO_HAP record " + r->qname + " of " + inputName(r) +
                               " does not fit its bases and alignment");
        if (size_t(r->len) != a.targetHapContigs[size_t(it->second)].length)
            throw RuntimeError(a.name + ": ERROR : length of HAP " + r->qname + " doesn't match hap_bed " +
                               a.hapBedPath + " (" + inputName(r) + ")");
        tid2reads[it->second] = info.release();
    }
    // With max_depth 1000 and 100 loci, more than 100000 reads empties the list. The haplotype
    // records are already stored by then, and the tracker still receives its n values, computed
    // from depth 0.
    if (int64_t(reads.size()) > int64_t(hi - lo) * p.max_depth) {
        fprintf(stderr, "WARN: too many reads %d in %s:%u-%u\n", int(reads.size()), context.shard.contig, lo, hi);
        reads.clear();
    }
    const size_t n = hi - lo;
    activity.assign(n, 0.0);
    depth.assign(n, 0);
    Interval origin;
    for (const Read* r : reads) {
        if (tagText(r, "XT")) continue;
        // A read signals misplacement if it has an XA tag, if its name is not a piece name, or if
        // it does not overlap its origin. Ends are exclusive: with origin 500-650, a read starting
        // at 650 is misplaced and one starting at 649 is not.
        bool signal = tagText(r, "XA") != nullptr;
        if (!signal) {
            int pa = 0, pb = 0;
            signal = !parsePieceName(r->qname, hapName, pa, pb, origin, a.contigIndex) ||
                     strcmp(origin.contig, context.shard.contig) != 0 || r->end <= origin.start ||
                     r->pos >= origin.end;
        }
        if (!signal) continue;
        // Only the part inside [lo, hi) is counted; a read wholly outside runs no iteration, so
        // the index stays within depth.
        for (Locus l = std::max(r->pos, lo); l < std::min(r->end, hi); ++l) ++depth[l - lo];
    }
    for (size_t i = 0; i < n; ++i) activity[i] = misplacedActivity(depth[i]);
    tracker.addProbs(int(lo), hi, activity.data(), nullptr);
}

void HybridStage2::Engine::processRegions() {
    unsigned rb = 0, re = 0;
    while (tracker.nextRegion(&rb, &re, unsigned(a.param.min_region_size), unsigned(a.param.max_region_size))) {
        // Without a source the regions are still drawn from the tracker, but none is executed.
        if (!context.shard.source) continue;
        pieces.clear();
        clipToTargets(targets, Interval(context.shard.contig, rb, re), a.param.max_region_size, pieces);
        for (const Interval& piece : pieces) execRegion(piece);
    }
    const Locus ext = Locus(a.param.region_extension);
    // The next start stays region_extension before re and never moves back. The test keeps the
    // subtraction from going below 0, as with re 50 and an extension of 100.
    if (re >= ext) start = std::max(start, Locus(re) - ext);
}

void HybridStage2::Engine::execRegion(const Interval& region) {
    static ProfileCounter* counter = getProfileCounter("execRegion");
    static ProfileCounter* fetchCounter = getProfileCounter("fetch_ref");
    static ProfileCounter* readsCounter = getProfileCounter("execRegion_reads");
    const Shard& sh = context.shard;
    // A region belongs to the shard that contains its start. For shard 1000-2000, region 1990-2100
    // is handled here, while 2000-2100 is left to the next, so overlapping scan margins do not
    // produce it twice.
    if (region.start < sh.begin || region.start >= sh.end) return;
    ProfileTimer t(counter);
    const Param& p = a.param;
    const auto cit = a.contigIndex.find(region.contig);
    if (cit == a.contigIndex.end()) {
        fprintf(stderr, "Invalid contig for active region %s\n", region.toString().c_str());
        return;
    }
    const int tid = cit->second;
    Interval window = regionWindow(region, p.region_extension, contigLength);
    refBuf.resize(window.end - window.start);
    int got = 0;
    {
        ProfileTimer ft(fetchCounter);
        got = context.reference->fetch(window.contig, window.start, window.end, reinterpret_cast<char*>(refBuf.data()));
    }
    if (got <= 0) return;
    // A short fetch shortens window and refBuf together; assembleUnplaced() throws if their
    // lengths differ.
    if (Locus(got) < window.end - window.start) {
        fprintf(stderr, "WARN: active region %s extended region %s out of ref %d\n", region.toString().c_str(),
                window.toString().c_str(), int(window.start) + got);
        window.end = window.start + Locus(got);
        refBuf.resize(size_t(got));
    }
    if (p.debug)
        fprintf(stderr, "@%s:%u-%u %s:%u-%u\n", region.contig, region.start + 1, region.end, window.contig,
                window.start + 1, window.end);
    std::list<Read*> reads;
    if (context.reads) context.reads->fetch(window.start, window.end, p.readFlagMask, reads);
    if (int64_t(reads.size()) > int64_t(window.end - window.start) * p.max_depth) {
        fprintf(stderr, "WARN: too many reads %d in region %s\n", int(reads.size()), window.toString().c_str());
        return;
    }
    std::list<Read*> unplaced;
    {
        ProfileTimer rt(readsCounter);
        Interval origin;
        for (Read* r : reads) {
            // Reads that stick out of the window are ignored, as are records with an XT tag, which
            // are haplotypes rather than reads.
            if (r->pos < window.start || r->end > window.end || tagText(r, "XT")) continue;
            int pa = 0, pb = 0;
            const bool piece = parsePieceName(r->qname, hapName, pa, pb, origin, a.contigIndex);
            if (p.debug > 1)
                fprintf(stderr, "R %s(%s:%d-%d/%s:%d-%d)", r->qname, region.contig, int(r->pos), int(r->end),
                        piece ? origin.contig : "UNMAP", piece ? int(origin.start) : 0, piece ? int(origin.end) : 0);
            // A name that does not parse marks a read with no known origin. Primary records of
            // this kind go to the assembly; secondary and supplementary ones are dropped.
            if (!piece) {
                const bool skip = (r->flag & kSecondaryOrSupplementary) != 0;
                if (!skip) unplaced.push_back(r);
                if (p.debug > 1) fputs(skip ? " Skipped\n" : " Unmapped\n", stderr);
                continue;
            }
            const bool atOrigin =
                strcmp(origin.contig, region.contig) == 0 && r->end > origin.start && r->pos < origin.end;
            if (atOrigin && p.debug > 1) fputs(" MatchOrg\n", stderr);
            const char* xa = tagText(r, "XA");
            // A piece lying at its origin with no other hits tells nothing new about alternate
            // places.
            if (atOrigin && !xa) continue;
            const auto hit = a.targetHapTids.find(hapName);
            if (hit == a.targetHapTids.end())
                throw RuntimeError(a.name + ": ERROR: failed to find target hap " + hapName + " of piece " + r->qname +
                                   " of " + inputName(r) + " in hap_bed " + a.hapBedPath);
            AltAlign aa;
            aa.hid = hit->second;
            aa.hs = uint32_t(pa);
            aa.he = uint32_t(pb);
            // The piece's own alignment is an alternate place when it is away from the origin. It
            // is added at once, so the max_xa limit below does not affect it.
            if (!atOrigin) {
                aa.tid = tid;
                aa.rs = r->pos;
                aa.re = r->end;
                aa.reverse = (r->flag & 0x10) != 0;
                pending.push_back(aa);
                if (p.debug > 1) fputs(" Add to hap2hapse_reads\n", stderr);
            }
            if (!xa) continue;
            if (p.debug > 1) fprintf(stderr, "XA %s\n", xa);
            if (!getFromXA(xa, hits, a.contigIndex))
                throw RuntimeError(a.name + ": malformed XA tag of read " + r->qname + " in " + inputName(r) + ": " +
                                   xa);
            candidates.clear();
            // at() cannot throw here, because parsePieceName() accepted this contig from the same
            // map.
            const int originTid = a.contigIndex.at(origin.contig);
            for (const XAHit& h : hits) {
                // Only a hit with exactly the origin's contig, start and end is left out; one
                // shifted by a single base still counts as alternate.
                if (h.tid == originTid && h.start == origin.start && h.end == origin.end) continue;
                aa.tid = h.tid;
                aa.rs = h.start;
                aa.re = h.end;
                aa.reverse = h.reverse;
                candidates.push_back(aa);
                if (p.debug > 1)
                    fprintf(stderr, "Add XA %s:%u-%u:%c to hap2hapse_reads\n", a.contigs[size_t(h.tid)].name, h.start,
                            h.end, h.reverse ? '-' : '+');
            }
            // The hits are taken all or none: with max_xa 5, five are added and six are all
            // dropped.
            if (candidates.size() <= size_t(p.max_xa)) pending.insert(pending.end(), candidates.begin(), candidates.end());
        }
    }
    if (!unplaced.empty()) assembleUnplaced(region, window, tid, refBuf, unplaced);
}

void HybridStage2::Engine::assembleUnplaced(const Interval& region, const Interval& window, int tid,
                                            const std::vector<unsigned char>& ref, const std::list<Read*>& reads) {
    static ProfileCounter* counter = getProfileCounter("execRegion_unmapped");
    static ProfileCounter* assembleCounter = getProfileCounter("execRegion_unmapped_assemble");
    static ProfileCounter* outputCounter = getProfileCounter("execRegion_unmapped_output");
    ProfileTimer t(counter);
    const Param& p = a.param;
    if (p.debug > 3) {
        fprintf(stderr, "Assemble unmapped reads : %d\n", int(reads.size()));
        int i = 0;
        for (const Read* r : reads)
            fprintf(stderr, "R%d %s %s:%d-%d %d %.*s\n", i++, r->qname, window.contig, int(r->pos), int(r->end), r->len,
                    r->len, reinterpret_cast<const char*>(r->getBases()));
    }
    const size_t W = window.end - window.start;
    // refHap takes its length and CIGAR from the window but its bases from ref, so the two sizes
    // have to agree.
    if (ref.size() != W) throw RuntimeError(a.name + ": refwin.size()==(extendedRegion.end - extendedRegion.start)");
    Haplotype refHap;
    // refHap only points at the caller's buffer, which must stay unchanged until the output loop
    // is done.
    refHap.bases = reinterpret_cast<const char*>(ref.data());
    refHap.length = W;
    refHap.loc = GenomeLoc{int32_t(window.start), int32_t(window.end), window.contig};
    refHap.isRef = true;
    refHap.score = 0;
    refHap.cigar.add(uint32_t(W), CigarOperator::M);

    AssemblyResultSet result;
    {
        ProfileTimer at(assembleCounter);
        std::unique_ptr<MultiKmerAssembler> mk(new MultiKmerAssembler);
        mk->minKmerSize = p.min_kmer_size;
        mk->maxHapCnt = kMaxHaplotypes;
        mk->dp = kAssemblerDepth;
        mk->debugFlags = p.debug >= 4 ? 4 : 0;
        mk->estimateMode = 0;
        std::vector<ReadClip> clips, kept;
        // Reads are first clipped to the window and then thinned to kMaxAssemblyDepth, so the
        // depth limit applies to what the assembler really receives.
        clipReadsInWindow(window.start, window.end, reads, clips);
        AssemblerBase::downSample(clips, kept, refHap.loc, kMaxAssemblyDepth, false);
        std::unique_ptr<GRAPH::ReadSequenceList> list =
            mk->getReadSequenceList(kept, refHap, std::vector<const Haplotype*>(), nullptr, p.min_kmer_size);
        mk->pruneFactor = p.prune_factor;
        mk->runLocalAssembly_(*list, refHap, result);
    }
    ProfileTimer ot(outputCounter);
    unmapWriter->flush(int(window.start));
    const ReadFileHeader* header = context.reads ? context.reads->getHeader() : nullptr;
    ReadGroup* group = header && !header->readGroups.empty() ? const_cast<ReadGroup*>(&header->readGroups[0]) : nullptr;
    const std::vector<Haplotype*>& haps = result.haplotypes();
    char zh[96];
    for (size_t i = 0; i < haps.size(); ++i) {
        const Haplotype& h = *haps[i];
        if (p.debug > 1) {
            fprintf(stderr, "H%d ", int(i));
            h.printEvents(stderr, refHap, false);
            fputc('\n', stderr);
        }
        // The reference itself and short haplotypes are not written. With min_read_span 50, a
        // haplotype at 1000-1049 spans 49 and is skipped, while 1000-1050 is kept.
        if (h.isRef || int64_t(h.loc.stop) < int64_t(h.loc.start) + p.min_read_span) continue;
        const std::string seq(h.bases, h.length);
        if (p.debug > 1)
            fprintf(stderr, "Write out hap for %s %s %s\n", window.toString().c_str(), seq.c_str(),
                    h.cigar.toString().c_str());
        if (seq.empty()) continue;
        const Interval span(window.contig, Locus(h.loc.start), Locus(h.loc.stop));
        SeqRead read(span, tid, seq, h.cigar, int(i), group);
        // The pointer frees the record if adding a tag throws; release() below gives it to the
        // writer only when it is complete.
        std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam1_init(), bam1_destroy);
        read.toBam(b.get());
        snprintf(zh, sizeof zh, "A%u_%u_H%zu", region.start, region.end, i);
        // Tag lengths include the terminating zero, hence 8 for the seven letters of ALT_HAP and
        // of NO_COOR. Mode 5 recognises these two values, counts the record and does not move it.
        if (bam1_aux_add(b.get(), "ZH", 'Z', int(strlen(zh) + 1), reinterpret_cast<const uint8_t*>(zh)) < 0 ||
            bam1_aux_add(b.get(), "XT", 'Z', 8, reinterpret_cast<const uint8_t*>("ALT_HAP")) < 0 ||
            bam1_aux_add(b.get(), "ZT", 'Z', 8, reinterpret_cast<const uint8_t*>("NO_COOR")) < 0)
            throw std::bad_alloc();
        unmapWriter->add(b.release());
    }
}

Algo::Result* HybridStage2::Engine::done() {
    static ProfileCounter* counter = getProfileCounter("Engine::done");
    ProfileTimer t(counter);
    if (a.param.mode >= 4) {
        std::unique_ptr<Result> r(new Result);
        if (reorgWriter) {
            // The file must be finished, and its write errors seen, before its path is handed on
            // in the result.
            if (reorgWriter->doneBam() < 0)
                throw RuntimeError(a.name + ": Failed to write to " + reorgTemp + ": " + reorgWriter->errorText());
            r->path = reorgTemp;
        }
        r->ranges.swap(depthRanges);
        r->pairChecks.swap(pairChecks);
        r->noCoorSkipped = noCoorSkipped;
        return r.release();
    }
    // The order matters: finish() closes the tracker's last region, processRegions() may still add
    // records and pending alignments, and only then is the writer closed and the remainder
    // flushed.
    tracker.finish(end);
    processRegions();
    unmapWriter->close();
    flushPending();
    std::unique_ptr<Result> r(new Result);
    r->path = unmapTemp;
    // Ownership of the infos passes to the result here.
    r->infos.swap(tid2reads);
    return r.release();
}
