// The breakend VCF: loading single breakends from it, and copying it to the
// output with the solved alleles in mate-bracket notation.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algo/assembler/sw/Cigar.h"
#include "algo/sv/SVSolver.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/Profile.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfAlts.h"
#include "readdata/vcf/VcfNumber.h"

namespace {

constexpr uint32_t kWindow = 1000;

// The length test keeps out the lone . of a missing ALT and ensures that insertLength() is not
// negative: ACG. has two inserted bases, .A has none.
bool isBreakendAllele(const char* text, size_t len) { return len >= 2 && (text[0] == '.' || text[len - 1] == '.'); }

// Calls f(begin, length) for every comma-separated item of [text, text + len).
template <class F>
void forEachItem(const char* text, size_t len, F&& f) {
    const char* end = text + len;
    const char* p = text;
    // An empty text gives one empty item and a,,b gives three, so the callers may take an item's
    // number as its place in the list.
    for (;;) {
        const char* c = static_cast<const char*>(memchr(p, ',', size_t(end - p)));
        const char* e = c ? c : end;
        f(p, size_t(e - p));
        if (!c) break;
        p = c + 1;
    }
}

// An AD value: "." counts 0; any other text that is no count is refused,
// never read as 0 or as its prefix.
int64_t adValue(const char* text, size_t len, const std::string& who, const std::string& path,
                const std::string& sample, const VCFCache::Event& r) {
    int64_t v = 0;
    const VcfNumber what = readVcfInt<int64_t>(text, len, 0, INT32_MAX, &v);
    if (what == VcfNumber::Ok || what == VcfNumber::Missing) return v;
    throw InvalidArgument(who + ": " + path + ": " +
                          vcfNumberMessage(what, "FORMAT", "AD", std::string(text, len), sample, r.chrom(),
                                           int64_t(r.pos) + 1));
}

// The key is compared by its length, not up to a terminator, and the lengths come first: AD does
// not take ADF, and memcmp stays inside both texts.
bool keyIs(const EventFieldIterator& it, const char* key) {
    return size_t(it.keyLength) == strlen(key) && memcmp(it.key, key, size_t(it.keyLength)) == 0;
}

}  // namespace

// The contig's records in file order: windows of kWindow bases over the
// contig's length as the header gives it, then whatever lies past it (records
// beyond the stated length, or every record of a contig without a length), so
// that each record of the file is visited once.
template <class F>
void SVSolver::walkRecords(VCFCache& cache, F&& f) {
    const std::vector<Contig> contigs = cache.contigs();
    std::vector<const VCFCache::Event*> records;
    for (const Contig& c : contigs) {
        f.startContig(c.name);
        cache.setContig(c.name);
        // With a length of 0 the window loop does not run, and the fetch behind it takes the
        // contig's records from 0 on.
        const uint32_t length = c.length == 0xFFFFFFFFu ? 0 : c.length;
        // A contig of 2500 bases goes as [0, 1000), [1000, 2000) and [2000, 2500). s is 64 bits
        // wide, since a 32-bit sum would wrap near the largest length and the loop would not end.
        for (uint64_t s = 0; s < length; s += kWindow) {
            const Locus b = Locus(s);
            const Locus e = Locus(std::min<uint64_t>(s + kWindow, length));
            cache.prefetch(b, e);
            records.clear();
            cache.fetchRecords(b, e, records);  // records: every record is written back, solved or not
            for (const VCFCache::Event* r : records) {
                // A record may reach into this window from the one before, where its start lay:
                // one at 990 that ends at 1010 belongs to [0, 1000) alone. The break below relies
                // on records coming in order of POS.
                if (r->pos < b) continue;
                if (r->pos >= e) break;
                f.record(*r);
            }
        }
        cache.prefetch(length, LOCUS_MAX);
        records.clear();
        cache.fetchRecords(length, LOCUS_MAX, records);  // records: every record is written back, solved or not
        for (const VCFCache::Event* r : records)
            if (r->pos >= length) f.record(*r);
        f.endContig();
    }
}

void SVSolver::addBreakend(Breakend&& b) {
    ++breakendsRead_;
    if (!b.hap.empty()) ++breakendsWithHap_;
    // min_match is at least the seed length, so a haplotype that passes has room for a seed;
    // solveChunk() takes its pattern without another test.
    if ((int64_t)b.hap.size() < param_.min_match || b.support < param_.min_support || isLowComplexity(b.hap))
        return;
    // Filled in before the move, because a key in the map can no longer be changed. When the key
    // is taken, emplace keeps the earlier breakend and drops this one.
    b.rcHap = seq_reverse_complement(b.hap);
    breakends_.emplace(std::move(b), nullptr);
}

// Compares the first p bases with the units that follow, for each period p up to the limit. For 20
// bases of ACACAC and so on with p = 2, nine later units match, copies is 10 and 10 * 2 reaches
// the default span of 20, so the answer is true; a single base has to repeat 20 times.
bool SVSolver::isLowComplexity(const std::string& seq) const {
    const int len = int(seq.size());
    if (len < param_.repeat_min_copies) return false;
    const int maxPeriod = std::min(param_.repeat_max_period, len / param_.repeat_min_copies);
    const char* s = seq.data();
    for (int p = 1; p <= maxPeriod; ++p) {
        const int limit = std::min(len, std::max(param_.repeat_min_span, param_.repeat_min_copies * p));
        int copies = 1;
        for (int k = 1; k * p < limit; ++k) {
            // The last unit may be cut off by the end of seq and still counts whole: 20 bases with
            // p = 3 leave 2 for the seventh unit, and 7 * 3 is 21.
            const int m = std::min(p, len - k * p);
            if (memcmp(s + k * p, s, size_t(m)) != 0) break;
            ++copies;
        }
        if (copies >= param_.repeat_min_copies && p * copies >= param_.repeat_min_span) return true;
    }
    return false;
}

void SVSolver::loadBreakends() {
    VCFCache cache(vcfPath_.c_str());
    VCFHeader header;
    cache.readHeader(header);

    struct Loader {
        Loader(SVSolver& s, const VCFHeader& h) : solver(s), header(h), samples(int(h.samples.size())) {}
        SVSolver& solver;
        const VCFHeader& header;
        int samples;
        const char* contig = nullptr;
        std::vector<Breakend> pending;
        VcfAlts alts;

        void startContig(const char* name) { contig = name; }
        void endContig() {}
        // Places in pending are not allele numbers, as other alleles are left out: with ALT T,ACG.
        // allele 1 is pending[0], and allele 0 gives null.
        Breakend* find(size_t allele) {
            for (Breakend& b : pending)
                if (size_t(b.allele) == allele) return &b;
            return nullptr;
        }
        void record(const VCFCache::Event& r) {
            alts.read(r);
            if (alts.listed() == 0) return;
            pending.clear();
            int32_t index = 0;
            for (size_t k = 0; k < alts.listed(); ++k) {
                const char* item = alts.text(k).data();
                const size_t len = alts.text(k).size();
                if (isBreakendAllele(item, len)) {
                    Breakend b;
                    b.contig = r.chrom();
                    b.pos = r.pos;
                    b.end = r.end;
                    b.alt.assign(item, len);
                    // The number counts every ALT allele, breakend or not. It picks the BNDHAP
                    // item and the AD count below, and Saver must count the same way to find the
                    // key again.
                    b.allele = index;
                    b.orient = item[0] == '.' ? 'L' : 'R';
                    pending.push_back(std::move(b));
                }
                ++index;
            }
            if (pending.empty()) return;
            // Index -1 asks for the record's own fields rather than a sample's. BNDHAP items are
            // matched to ALT alleles by place, so j also moves on for alleles that are no
            // breakends.
            for (EventFieldIterator it(&r, -1); it.valid(); it.next()) {
                if (!it.value || !keyIs(it, "BNDHAP")) continue;
                size_t j = 0;
                forEachItem(it.value, size_t(it.valueLength), [&](const char* item, size_t len) {
                    if (Breakend* b = find(j++)) {
                        setHaplotype(*b, item, len);
                        checkHaplotype(*b, r);
                    }
                });
            }
            std::vector<int64_t> support(pending.size(), -1);
            for (int s = 0; s < samples; ++s) {
                for (EventFieldIterator it(&r, s); it.valid(); it.next()) {
                    if (!keyIs(it, "AD") || !it.value || it.valueLength == 0) continue;  // not reached: missing
                    size_t j = 0;
                    // Every count read, the reference's too, and one per allele
                    // as the format's Number=R gives (a lone "." missing).
                    forEachItem(it.value, size_t(it.valueLength), [&](const char* item, size_t len) {
                        const int64_t v = adValue(item, len, solver.name, solver.vcfPath_, header.samples[size_t(s)], r);
                        // Item 0 is the reference's count, so ALT allele j - 1 owns item j: from
                        // 10,4,7 allele 0 takes 4 and allele 1 takes 7.
                        if (j > 0)
                            for (size_t i = 0; i < pending.size(); ++i)
                                if (size_t(pending[i].allele) == j - 1) support[i] += v;
                        ++j;
                    });
                    const bool missing = it.valueLength == 1 && it.value[0] == '.';
                    // index is now the number of ALT alleles: two of them need three counts. A
                    // lone . is a single item and would fail this test, hence the exception for
                    // it.
                    if (!missing && !vcfListLengthFits("R", j, size_t(index)))
                        throw InvalidArgument(solver.name + ": " + solver.vcfPath_ + ": " +
                                              vcfListLengthMessage("FORMAT", "AD", std::string(it.value, size_t(it.valueLength)),
                                                                   header.samples[size_t(s)], r.chrom(),
                                                                   int64_t(r.pos) + 1, "R", j, size_t(index)));
                }
            }
            for (size_t i = 0; i < pending.size(); ++i) {
                // Clamped rather than cut to 32 bits: a sum of 3000000000 would turn negative and
                // fail min_support.
                pending[i].support = int32_t(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, support[i])));
                solver.addBreakend(std::move(pending[i]));
            }
        }
        // The CIGAR of a BNDHAP item covers the whole haplotype: its aligned
        // bases and the inserted ones. One that does not would place the
        // junction, and so the mate position, off its bases.
        void checkHaplotype(const Breakend& b, const VCFCache::Event& r) const {
            if (b.cigar.empty()) return;
            const Cigar ops(b.cigar);
            // Five inserted and 40 aligned bases pass with 5I40M, while 40M alone covers only 40
            // of 45 and is refused. The comparison needs hap, so setHaplotype() has to run first.
            const std::string why = ops.empty() ? "is not a CIGAR"
                                  : size_t(ops.getReadLength()) != b.hap.size()
                                      ? "covers " + std::to_string(ops.getReadLength()) + " bases, not the " +
                                            std::to_string(b.hap.size()) + " of its haplotype"
                                      : std::string();
            if (why.empty()) return;
            throw InvalidArgument(solver.name + ": record at " + r.chrom() + ":" + std::to_string(r.pos + 1) +
                                  " of " + solver.vcfPath_ + ": BNDHAP CIGAR " + b.cigar + " of allele " +
                                  std::to_string(b.allele + 1) + " " + why);
        }
        // The haplotype from the allele's BNDHAP item "aligned[|cigar]".
        static void setHaplotype(Breakend& b, const char* item, size_t len) {
            const char* bar = static_cast<const char*>(memchr(item, '|', len));
            const size_t alignedLen = bar ? size_t(bar - item) : len;
            b.cigar = bar ? std::string(bar + 1, item + len) : std::string();
            const size_t ins = size_t(b.insertLength());
            const char* inserted = b.alt.data() + 1;
            // For .GGA and the item TTA the L haplotype is GGTTA.
            if (b.orient == 'L') {
                b.hap.assign(inserted, ins);
                b.hap.append(item, alignedLen);
            } else {
                // For AGG. and the item TTA the forward text is TTAGG and the haplotype CCTAA, so
                // that here too the inserted bases come first and the reference side leads away
                // from the junction.
                std::string forward(item, alignedLen);
                forward.append(inserted, ins);
                b.hap = seq_reverse_complement(forward);
            }
        }
    };

    Loader loader(*this, header);
    walkRecords(cache, loader);
}

std::string SVSolver::Adjacency::mateAlt(const Breakend& self) const {
    const bool selfIsB1 = &self == b1;
    const Breakend& mate = selfIsB1 ? *b2 : *b1;
    // The shared bases stay on self's side, so it is the mate's position that moves past them.
    const int32_t mateOffset = selfIsB1 ? offset2 : offset1;
    const char bracket = mate.orient == 'L' ? '[' : ']';
    // The stored position is 0-based and the text 1-based. A negative offset of an R mate wraps in
    // the unsigned sum and comes out right: 99 with -10 gives 90.
    const std::string pos = std::to_string(uint32_t(mate.pos + uint32_t(mateOffset) + 1u));
    std::string bracketText;
    bracketText.reserve(mate.contig.size() + pos.size() + 3);
    bracketText += bracket;
    bracketText += mate.contig;
    bracketText += ':';
    bracketText += pos;
    bracketText += bracket;

    const int n = self.insertLength();
    const int h = homology;
    const int hapLen = int(self.hap.size());
    std::string s;
    if (h >= 0) {
        // The mate's reference side already holds self's inserted bases here, so only the base
        // next to the junction is written.
        if (hapLen > n) s.assign(1, self.hap[size_t(n)]);
    } else if (n >= -h) {
        // Self's insertion holds the whole inserted stretch. With n = 8 and h = -5, from is 3:
        // bases 3 to 7 are inserted, base 8 is the reference base, and bases 0 to 2 belong to the
        // mate's reference side.
        const int from = n + h;
        if (from < hapLen) s = self.hap.substr(size_t(from), size_t(std::min(-h + 1, hapLen - from)));
    } else {
        // Self has too few inserted bases and the mate supplies the rest. With n = 2, h = -5 and 6
        // inserted bases in the mate, k is 3 and lo 3: the mate's bases 3 to 5,
        // reverse-complemented, come before self's 2 and its reference base.
        const int k = -h - n;
        const int mateN = std::min(mate.insertLength(), int(mate.hap.size()));
        const int lo = std::max(0, mateN - k);
        s = seq_reverse_complement(mate.hap.substr(size_t(lo), size_t(mateN - lo)));
        s += self.hap.substr(0, size_t(std::min(n + 1, hapLen)));
    }
    // The haplotype of an R side runs against the reference, so its text is turned back and stands
    // before the bracket.
    return self.orient == 'L' ? bracketText + s : seq_reverse_complement(s) + bracketText;
}

void SVSolver::saveVcf() {
    VCFCache cache(vcfPath_.c_str());
    VCFHeader header;
    cache.readHeader(header);
    VCFWriter writer(name);
    writer.param.preset = "vcf";
    writer.open(stagedPath_);
    writer.index()->setContigs(cache.contigs());
    header.addInfo("CIPOS", "2", "Integer", "\"Confidence interval around POS for imprecise variants\"");
    header.addInfo("BNDOVL", "A", "Integer", "\"Overlapped bases between breakend mates\"");
    writer.writeHeader(header);

    static ProfileCounter* counter = getProfileCounter("svsolver_save");
    ProfileTimer timer(counter);

    struct Saver {
        Saver(SVSolver& s, VCFWriter& w) : solver(s), writer(w) {}
        SVSolver& solver;
        VCFWriter& writer;
        std::string line;
        std::string alt;
        std::string overlaps;
        VcfAlts alts;

        void startContig(const char* contig) { writer.startContig(contig); }
        void endContig() { writer.finishContig(); }
        void record(const VCFCache::Event& r) {
            typedef VCFCache::Event E;
            alts.read(r);
            alt.clear();
            overlaps.clear();
            bool solved = false;
            int32_t low = 0, high = 0;
            int32_t index = 0;
            if (alts.listed() > 0) {
                for (size_t k = 0; k < alts.listed(); ++k) {
                    const char* item = alts.text(k).data();
                    const size_t len = alts.text(k).size();
                    if (index > 0) alt += ',';
                    // The list brings its own equals sign and has a number for each ALT allele:
                    // =25,0 for a paired one followed by an unpaired one.
                    overlaps += index > 0 ? ',' : '=';
                    const Adjacency* adj = nullptr;
                    const Breakend* self = nullptr;
                    if (isBreakendAllele(item, len)) {
                        // Has to be the key that loadBreakends() built. No entry means that a
                        // filter refused the allele, a null value that solve() gave it no mate.
                        auto it = solver.breakends_.find(BreakendKey{r.chrom(), r.pos, r.end, index});
                        if (it != solver.breakends_.end() && it->second) {
                            adj = it->second;
                            self = &it->first;
                        }
                    }
                    if (adj) {
                        solved = true;
                        ++solver.breakendsPaired_;
                        alt += adj->mateAlt(*self);
                        overlaps += std::to_string(adj->overlap);
                        if (adj->homology > 0) {
                            const int32_t offset = self == adj->b1 ? adj->offset1 : adj->offset2;
                            // An R side's offset is negative and lowers low, an L side's raises
                            // high; both start at 0, so the interval contains POS. An offset of
                            // -10 alone gives CIPOS=-10,0.
                            low = std::min(low, offset);
                            high = std::max(high, offset);
                        }
                    } else {
                        alt.append(item, len);
                        overlaps += '0';
                    }
                    ++index;
                }
            }
            line.assign(r.chrom());
            line += '\t';
            line += std::to_string(uint64_t(r.pos) + 1);
            line += '\t';
            line += r.column(E::ID);
            line += '\t';
            line += r.column(E::REF);
            line += '\t';
            line += solved ? alt.c_str() : r.altColumn();  // alt-text: the record written back as read
            for (const E::Column c : {E::QUAL, E::FILTER}) {
                line += '\t';
                line += r.column(c);
            }
            line += '\t';
            const char* info = r.infoColumn();
            if (!solved) {
                line += info;
            } else {
                // "." is a missing INFO: the new keys take its place rather
                // than follow it, which no reader would accept.
                const size_t from = line.size();
                if (strcmp(info, ".") != 0) line += info;
                if (low != 0 || high != 0) {
                    line += ";CIPOS=";
                    line += std::to_string(low);
                    line += ',';
                    line += std::to_string(high);
                }
                line += ";BNDOVL";
                line += overlaps;
                // With a missing INFO the first new key leaves a leading semicolon: ;BNDOVL=25
                // becomes BNDOVL=25, while DP=9;BNDOVL=25 is left alone.
                if (line[from] == ';') line.erase(from, 1);
            }
            // Columns the input line lacks stay absent: a sites-only file
            // keeps eight columns.
            if (r.hasFormat()) {
                line += '\t';
                line += r.formatColumn();
            }
            if (r.hasSamples()) {
                line += '\t';
                line += r.samplesColumn();
            }
            line += '\n';
            IOHandle* out = writer.output();
            if (out->write(line.data(), line.size()) != ssize_t(line.size()) || out->error())
                throw RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s, %s\n"),
                                               solver.name.c_str(), solver.outputPath_.c_str(), out->strerror()));
            writer.cache().add(r.pos, r.end);
        }
    };

    Saver saver(*this, writer);
    walkRecords(cache, saver);
    writer.close();
}
