// The per-walker work of HybridStage1: windows of each shard, the window
// haplotypes cut into pieces, the unmapped reads and the long insertions.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/hybrid/HybridHapCut.h"
#include "algo/hybrid/haputil/HybridRead.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "base/StringUtil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/ReadFileHeader.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"

namespace {

// Unmapped, secondary, QC-failed and duplicate reads, and the malformed,
// mapping-quality-255 and two odd CIGAR shape classes of the extended flags.
const int kWindowReadMask = 0x360704;
// The test is strict: an insertion of exactly 100 bases is passed over.
const int kLongInsertion = 100;
const int kInsertionFlank = 50;
// Also the number of N bases put after each sequence in writeInsertions.
const size_t kFastaLine = 70;

// Lower case and N fail; an empty string passes.
bool isACGT(const std::string& s) {
    for (char c : s)
        if (c != 'A' && c != 'C' && c != 'G' && c != 'T') return false;
    return true;
}

// Writes one four-line FASTQ record. Write errors are not tested here; they show when closeTemp
// reads the stream's error flag.
void writeFastq(FILE* out, const std::string& name, const char* bases, int length) {
    // The fixed quality line in blocks rather than a call per base.
    static const std::string kQuals(256, ']');
    fprintf(out, "@%s\n", name.c_str());
    fwrite(bases, 1, size_t(length), out);
    fputs("\n+\n", out);
    // 600 bases take blocks of 256, 256 and 88.
    for (int left = length; left > 0; left -= int(kQuals.size()))
        fwrite(kQuals.data(), 1, std::min(size_t(left), kQuals.size()), out);
    fputc('\n', out);
}

}  // namespace

// With size 5000 and overlap 200, [0, 12000) gives [0, 5000), [4800, 9800) and [9600, 12000). An
// empty interval still gives one window.
void hybridWindows(Locus is, Locus ie, int64_t size, int64_t overlap, std::vector<Interval>& out) {
    if (int64_t(ie) - int64_t(is) <= size) {
        out.emplace_back(nullptr, is, ie);
        return;
    }
    const int64_t stride = size - overlap;
    // p is 64 bits wide so that p + size does not wrap before it is capped at ie.
    for (int64_t p = is;; p += stride) {
        const int64_t e = std::min<int64_t>(p + size, ie);
        out.emplace_back(nullptr, Locus(p), Locus(e));
        // Stopping at the first window that reaches ie avoids a further one lying wholly inside
        // it.
        if (e == int64_t(ie)) break;
    }
}

// soff and eoff count in the read's bases and leave out the soft clips at both ends; sloc and eloc
// are the matching reference positions, found through the CIGAR.
void cutRead(const Read* read, std::vector<ReadClip>& out, int cutLen, int step) {
    const int T = read->len;
    int h = 0, t = 0;
    read->getSoftClips(h, t);
    const int last = T - t;
    if (cutLen < last - h) {
        // Two cursors, because starts and ends each rise from piece to piece, while a mix of them
        // would jump back: 0, 150, 10, 160.
        CigarCursor starts(read->pos), ends(read->pos);
        for (int s = h; s < last; s += step) {
            int e = s + cutLen;
            if (e > last) {
                // For a part of 165 bases, length 150 and step 10, the third piece would be [20,
                // 170) and becomes [15, 165). The shift cannot go left of h, as the part is longer
                // than cutLen.
                s = last - cutLen;
                e = last;
            }
            ReadClip c;
            c.read = read;
            c.soff = s;
            c.eoff = e;
            c.sloc = cigarReadToRefLocus(read->cigar, read->ncigar, starts, s, false);
            c.eloc = cigarReadToRefLocus(read->cigar, read->ncigar, ends, e, false);
            out.push_back(c);
            if (e == last) break;
        }
    } else {
        ReadClip c;
        c.read = read;
        c.soff = h;
        c.eoff = last;
        // Soft clips take up no reference bases, so the unclipped part spans the read's own pos to
        // end.
        c.sloc = read->pos;
        c.eloc = read->end;
        out.push_back(c);
    }
}

void longInsertionRanges(const Read& read, std::vector<std::pair<int, int>>& out) {
    Read::AlignEvent ev;
    read.beginAlign(ev, read.pos, read.end, Read::INS);
    while (read.nextAlign(ev)) {
        if (ev.type != Read::INS || ev.eoff - ev.soff <= kLongInsertion) continue;
        const int s = std::max(0, ev.soff - kInsertionFlank);
        const int e = std::min(read.len, ev.eoff + kInsertionFlank);
        // Insertions at [200, 320) and [380, 500) widen to [150, 370) and [330, 550) and join into
        // [150, 550). Looking at the last range is enough only while events come in read order.
        if (!out.empty() && out.back().second >= s)
            out.back().second = e;
        else
            out.emplace_back(s, e);
    }
}

// 150 bases give lines of 70, 70 and 10; no bases give no line at all.
void writeFastaLines(FILE* out, const char* bases, size_t length) {
    for (size_t o = 0; o < length; o += kFastaLine) {
        fwrite(bases + o, 1, std::min(kFastaLine, length - o), out);
        fputc('\n', out);
    }
}

void writeSequencePieces(FILE* out, const char* bases, int length, int cutLen, int step,
                         const std::function<std::string(int, int)>& name) {
    if (length < cutLen) return;
    // Unlike in cutRead, the last piece is cut short and not moved: 165 bases with length 150 and
    // step 10 end in [20, 165).
    for (int o = 0;; o += step) {
        const int e = std::min(o + cutLen, length);
        writeFastq(out, name(o, e), bases + o, e - o);
        if (e == length) break;
    }
}

// Works in two passes. The first gathers each haplotype's events by reference position over the
// full window; the second turns the positions in [from, to) into lines, with the alleles of a
// position written over one common reference stretch. Haplotype 0 fills the first genotype place
// and any other the second.
void hapVcfRecords(const Interval& window, const std::vector<unsigned char>& ref,
                   const std::vector<HapUtil::Hap>& haps, Locus from, Locus to, int debug,
                   const std::function<void(Locus, Locus, const std::string&)>& emit) {
    struct Entry {
        size_t hap;
        std::string refBases;
        int refLen;
        std::string alt;
        int altLen;
        // 0 for a substitution, 1 for other events, whose first alternative base is taken as the
        // anchor.
        int kind;
    };
    const Locus ws = window.start;
    auto refText = [&](Locus s, Locus e) {
        // ref starts at ws, so a genome position has to be shifted; s and e must lie within the
        // fetched bases.
        return std::string(reinterpret_cast<const char*>(ref.data()) + (s - ws), e - s);
    };
    Haplotype refHap;
    refHap.bases = reinterpret_cast<const char*>(ref.data());
    refHap.length = ref.size();
    refHap.loc.start = int32_t(ws);
    refHap.loc.stop = int32_t(ws + ref.size());
    refHap.loc.contigName = window.contig;
    refHap.isRef = true;
    refHap.cigar.add(uint32_t(ref.size()), 0);

    std::map<Locus, std::vector<Entry>> table;
    std::vector<Event> events;
    for (size_t i = 0; i < haps.size(); ++i) {
        const HapUtil::Hap& h = haps[i];
        Haplotype hap;
        hap.bases = h.seq.data();
        hap.length = h.seq.size();
        hap.loc.start = int32_t(h.start);
        // The reference end comes from the CIGAR, since insertions and deletions make the sequence
        // length differ from it.
        hap.loc.stop = int32_t(h.start + Locus(h.cigar.getReferenceLength()));
        hap.loc.contigName = window.contig;
        hap.cigar = h.cigar;
        events.clear();
        hap.getEvents(refHap, events, 0);
        if (debug > 1) {
            hap.printEvents(stderr, refHap, false);
            fputc('\n', stderr);
        }
        // Reset for each haplotype, so that the merging below cannot reach another haplotype's
        // entry.
        bool havePrev = false;
        Locus prev = 0;
        for (const Event& e : events) {
            if (e.type == Event::SOFT_CLIP) continue;
            const Locus rs = Locus(e.loc.start), re = Locus(e.loc.stop);
            // For such an event refText would read outside ref.
            if (rs < ws || re > ws + ref.size()) continue;
            std::string r = refText(rs, re);
            std::string alt = e.bases();
            if (!isACGT(r) || !isACGT(alt)) continue;
            const int kind = e.type == Event::SUBSTITUTION ? 0 : 1;
            std::vector<Entry>& at = table[rs];
            // A haplotype gets one entry here for events in a row that share a start: the longer
            // reference and the longer alternative text are kept, and the kind stays that of the
            // first.
            if (havePrev && prev == rs && !at.empty()) {
                Entry& last = at.back();
                if (int(r.size()) > last.refLen) {
                    last.refLen = int(r.size());
                    last.refBases = r;
                }
                if (int(alt.size()) > last.altLen) {
                    last.altLen = int(alt.size());
                    last.alt = alt;
                }
            } else {
                at.push_back(Entry{i, r, int(r.size()), alt, int(alt.size()), kind});
            }
            havePrev = true;
            prev = rs;
        }
    }

    std::vector<std::string> alts;
    std::string line;
    // Positions before from are the previous window's to write; the windows overlap, and writing
    // them here would repeat them.
    for (auto it = table.lower_bound(from); it != table.end() && it->first < to; ++it) {
        const Locus k = it->first;
        int R = 0;
        // The longest reference stretch rules. A>G beside ACT>A gives R = 3, the reference ACT and
        // the alternatives GCT and A, as the shorter event is filled up with the reference bases
        // CT.
        for (const Entry& e : it->second) R = std::max(R, e.refLen);
        const std::string refAllele = refText(k, k + Locus(R));
        alts.clear();
        int g0 = 0, g1 = 0;
        for (const Entry& e : it->second) {
            std::string text;
            if (e.kind == 0) {
                text = e.alt;
            } else {
                text = refAllele.substr(0, 1) + e.alt.substr(1);
            }
            if (!(e.kind == 0 && e.refLen == R)) text += refText(k + Locus(e.refLen), k + Locus(R));
            // Equal alleles share one number. Numbers start at 1 because 0 means the reference in
            // GT, and a haplotype without an event here keeps that 0.
            size_t n = std::find(alts.begin(), alts.end(), text) - alts.begin();
            if (n == alts.size()) alts.push_back(text);
            if (e.hap == 0)
                g0 = int(n + 1);
            else
                g1 = int(n + 1);
        }
        // A lone haplotype stands for both copies, giving 1/1.
        if (haps.size() == 1) g1 = g0;
        std::string joined;
        for (size_t j = 0; j < alts.size(); ++j) {
            if (j) joined += ',';
            joined += alts[j];
        }
        line.clear();
        // k counts from 0 and VCF positions from 1.
        appendFormat(line, "%s\t%u\t.\t%s\t%s\t.\tPASS\t.\tGT\t%d/%d\n", window.contig, k + 1, refAllele.c_str(),
                joined.c_str(), g0, g1);
        if (debug > 1)
            fprintf(stderr, "Output variant at %s:%d %s %s %d/%d\n", window.contig, int(k + 1), refAllele.c_str(),
                    joined.c_str(), g0, g1);
        emit(k, k + Locus(R), line);
    }
}

// The writers are made from the stage's own, so each engine writes its parts through separate
// ones; an output that is not in use stays null.
HybridStage1::Engine::Engine(const AlgoContext& ctx, HybridStage1& algo) : Algo::Engine(ctx, algo), a(algo) {
    if (a.vcf) vcf = a.vcf->clone();
    if (a.hapBam) hapBam.reset(new HapBamWriter(*a.hapBam));
}

// Closes what an error left open. closeTemp sets a pointer to null before closing, so no stream is
// closed twice.
HybridStage1::Engine::~Engine() {
    for (FILE* f : {mainOut, faOut, bedOut, hapBedOut})
        if (f) fclose(f);
}

FILE* HybridStage1::Engine::openTemp(const std::string& output, std::string& path) {
    path = shardPartFile(output);
    FILE* f = fopenRunFile(path.c_str());
    if (!f) throw RuntimeError(a.name + ": Cannot open file " + path + ", " + strerror(errno));
    return f;
}

// Failed writes to the text parts come to light here, as the calls that write them go unchecked.
// The error flag is read and errno saved before fclose, which may change errno.
void HybridStage1::Engine::closeTemp(FILE*& f, const std::string& path) {
    if (!f) return;
    FILE* g = f;
    f = nullptr;
    const bool bad = ferror(g) != 0;
    const int err = errno;
    if (fclose(g) != 0 || bad)
        throw RuntimeError(formatError(ERR_FMT("Failed to close file %s: %s\n"), path.c_str(),
                                       strerror(bad ? err : errno)));
}

void HybridStage1::Engine::init() {
    Algo::Engine::init();
    insertions.clear();
    // An empty path tells done and merge that this shard has no such part.
    mainTemp.clear(), faTemp.clear(), bedTemp.clear(), hapBamTemp.clear(), hapBedTemp.clear(), vcfTemp.clear();
    const Shard& sh = context.shard;
    const bool noCoor = strcmp(sh.contig, "NO_COOR") == 0;
    mainOut = openTemp(a.mainPath, mainTemp);
    if (!a.faPath.empty()) {
        faOut = openTemp(a.faPath, faTemp);
        bedOut = openTemp(a.bedPath, bedTemp);
    }
    windows.clear();
    // Reads without coordinates have no windows, haplotypes or VCF records, so those parts are not
    // opened.
    if (noCoor) return;
    if (hapBam) {
        hapBamTemp = shardPartFile(a.hapBamPath);
        hapBam->open(hapBamTemp.c_str());
    }
    if (!a.hapBedPath.empty()) hapBedOut = openTemp(a.hapBedPath, hapBedTemp);
    if (vcf) {
        vcfTemp = shardPartFile(a.hapVcfPath);
        vcf->open(vcfTemp);
        vcf->startContig(sh.contig);
    }
    // Insertion mode cuts the reads themselves and queues no windows.
    if (a.cutIndel) return;

    // Windows belong to the shard holding their start, whatever the shard
    // size; each owns the VCF positions from the previous window's end.
    Locus is = sh.begin, ie = sh.end;
    // Laying the windows over the source interval keeps their positions the same however it is
    // split into shards.
    if (sh.source) {
        is = sh.source->start;
        ie = std::min<Locus>(sh.source->end, context.contig ? context.contig->length : sh.source->end);
    }
    std::vector<Interval> all;
    hybridWindows(is, ie, a.splitSize, a.splitOverlap, all);
    for (size_t j = 0; j < all.size(); ++j) {
        if (all[j].start < sh.begin || all[j].start >= sh.end) continue;
        Window w;
        w.itv = Interval(sh.contig, all[j].start, all[j].end);
        // With windows [0, 5000) and [4800, 9800) the second owns from 5000, so an event in the
        // overlap is written once.
        w.owns = j == 0 ? all[j].start : all[j - 1].end;
        windows.push_back(w);
    }
    // The last window may start inside the shard and end beyond it, so windowEnd moves out to its
    // end.
    if (!windows.empty()) windowEnd = std::max(windowEnd, windows.back().itv.end);
}

// Takes the queued windows in order as the ranges arrive. A window waits until the range's end
// reaches its own, and windowBegin is then set to the start of the one still waiting.
void HybridStage1::Engine::exec(Locus begin, Locus end) {
    if (a.cutIndel) {
        collectInsertions(begin, end);
        return;
    }
    // In the shard's last range the limit is windowEnd, so that windows running past the shard's
    // end are handled too.
    const Locus e = end == context.shard.end ? windowEnd : end;
    while (!windows.empty()) {
        if (e < windows.front().itv.end) {
            windowBegin = windows.front().itv.start;
            return;
        }
        // A copy, because pop_front destroys the queued one.
        const Window w = windows.front();
        windows.pop_front();
        processWindow(w);
    }
    windowBegin = begin;
}

void HybridStage1::Engine::collectInsertions(Locus begin, Locus end) {
    if (!context.reads) return;
    std::list<Read*> reads;
    context.reads->fetch(begin, end, a.readFlagMask, reads);
    std::vector<std::pair<int, int>> ranges;
    for (const Read* r : reads) {
        // A read can overlap several ranges; it is taken in the one that holds its start, so its
        // insertions are collected once.
        if (r->pos < begin || r->pos >= end) continue;
        ranges.clear();
        longInsertionRanges(*r, ranges);
        const char* bases = reinterpret_cast<const char*>(r->getBases());
        // A range shorter than cutLen would yield no piece. The bases are copied into strings
        // because they are written later, in done.
        for (const auto& rg : ranges)
            if (rg.second - rg.first >= a.cutLen) insertions.emplace_back(bases + rg.first, size_t(rg.second - rg.first));
    }
}

void HybridStage1::Engine::exec_no_coor() {
    static ProfileCounter* fetchCounter = getProfileCounter("fetch");
    if (a.cutIndel || !context.reads) return;
    std::list<Read*> reads;
    {
        ProfileTimer t(fetchCounter);
        context.reads->fetchAll(a.readFlagMask, reads);
    }
    if (faOut && bedOut) {
        for (const Read* r : reads) {
            fprintf(faOut, ">%s\tLN:%d\n", r->qname, r->len);
            writeFastaLines(faOut, reinterpret_cast<const char*>(r->getBases()), size_t(r->len));
            fprintf(bedOut, "%s\t1\t%d\n", r->qname, r->len);
        }
    }
    std::string name;
    for (const Read* r : reads) {
        const char* q = r->qname;
        // Offsets and the 1-based range name the same piece: [10, 160) of read q becomes
        // q_off_10_160_q:11-160.
        writeSequencePieces(mainOut, reinterpret_cast<const char*>(r->getBases()), r->len, a.cutLen, a.cutStep,
                            [&](int o, int e) {
                                name.clear();
                                appendFormat(name, "%s_off_%d_%d_%s:%d-%d", q, o, e, q, o + 1, e);
                                return name;
                            });
    }
}

// Joins the shard's insertions into one pseudo-contig with 70 N after each. Sequences of 201 and
// 300 bases start at 0 and 271, for a total of 641. Pieces are cut from each insertion by itself,
// so none reaches into the spacers.
void HybridStage1::Engine::writeInsertions() {
    const Shard& sh = context.shard;
    const std::string n = Interval(sh.contig, sh.begin, sh.end).toString();
    std::string all;
    for (const std::string& s : insertions) {
        all += s;
        all.append(kFastaLine, 'N');
    }
    const int L = int(all.size());
    fprintf(faOut, ">%s_INS\tLN:%d\n", n.c_str(), L);
    writeFastaLines(faOut, all.data(), all.size());
    fprintf(bedOut, "%s_INS\t%d\t%d\t\n", n.c_str(), 1, L);
    int base = 0;
    std::string name;
    for (const std::string& s : insertions) {
        writeSequencePieces(mainOut, s.data(), int(s.size()), a.cutLen, a.cutStep, [&](int o, int e) {
            name.clear();
            appendFormat(name, "%s_INS_off_%d_%d_%s_INS:%d-%d", n.c_str(), base + o, base + e, n.c_str(), base + o + 1,
                    base + e);
            return name;
        });
        // Must advance exactly as the joining loop did, or the piece names would point to the
        // wrong bases.
        base += int(s.size()) + int(kFastaLine);
    }
}

// Builds the haplotypes of one window and sends them to each output in use: the table line, then
// BAM record and FASTQ pieces haplotype by haplotype, then the VCF lines.
void HybridStage1::Engine::processWindow(const Window& w) {
    const char* C = w.itv.contig;
    const Locus ws = w.itv.start, we = w.itv.end;
    std::list<Read*> reads;
    if (context.reads) context.reads->fetch(ws, we, kWindowReadMask, reads);
    refBuf.resize(we - ws);
    const int got = context.reference->fetch(C, ws, we, refBuf.data());
    if (got <= 0) return;
    std::vector<unsigned char> ref(refBuf.begin(), refBuf.begin() + got);
    // hapVcfRecords drops events with letters other than capital A, C, G and T, so lower-case
    // reference bases are raised first.
    for (unsigned char& b : ref) b = uint8_t(toupper(b));
    // The fetch may return fewer bases than asked for; this interval ends with those received.
    const Interval itv(C, ws, ws + Locus(got));
    std::vector<HapUtil::Hap> haps;
    HapUtil::calc_hap_by_assemble(itv, ref, reads, haps, a.param);
    // Comes before the empty test, so the writer is flushed for a window without haplotypes too.
    if (hapBam) hapBam->flush(int(ws));
    if (haps.empty()) return;

    if (hapBedOut) {
        // Two haplotypes of 5000 and 5003 bases end the line with 2 and 5000,5003.
        fprintf(hapBedOut, "%s\t%u\t%u\t%zu\t%zu", C, ws + 1, we, haps.size(), haps[0].seq.size());
        for (size_t i = 1; i < haps.size(); ++i) fprintf(hapBedOut, ",%zu", haps[i].seq.size());
        fputc('\n', hapBedOut);
    }
    const ReadFileHeader* header = context.reads ? context.reads->getHeader() : nullptr;
    ReadGroup* group = header && !header->readGroups.empty() ? const_cast<ReadGroup*>(&header->readGroups[0]) : nullptr;
    // A contig absent from the index gets -1, the BAM number for no reference.
    const auto tidIt = a.contigIndex.find(C);
    const int tid = tidIt == a.contigIndex.end() ? -1 : tidIt->second;
    std::vector<ReadClip> pieces;
    std::string pieceName;
    char tag[96];
    for (size_t i = 0; i < haps.size(); ++i) {
        const HapUtil::Hap& h = haps[i];
        const Interval span(C, h.start, h.start + Locus(h.cigar.getReferenceLength()));
        const std::string hapName = hapReadName(w.itv, int(i));
        const std::vector<char> quals(h.quals.begin(), h.quals.end());
        SeqRead read(span, tid, h.seq, h.cigar, quals, hapName, group);
        if (hapBam) {
            // The pointer frees the record if a tag cannot be added; release then hands it to the
            // writer.
            std::unique_ptr<bam1_t, void (*)(bam1_t*)> b(bam1_init(), bam1_destroy);
            read.toBam(b.get());
            snprintf(tag, sizeof tag, "A%u_%u_H%zu", ws, we, i);
            // Both tag lengths include the closing NUL, as Z tags need: TO_HAP takes 7.
            if (bam1_aux_add(b.get(), "ZH", 'Z', int(strlen(tag) + 1), reinterpret_cast<const uint8_t*>(tag)) < 0 ||
                bam1_aux_add(b.get(), "XT", 'Z', 7, reinterpret_cast<const uint8_t*>("TO_HAP")) < 0)
                throw std::bad_alloc();
            hapBam->add(b.release());
        }
        pieces.clear();
        cutRead(&read, pieces, a.cutLen, a.cutStep);
        for (const ReadClip& p : pieces) {
            // A piece lying mostly inside an insertion spans few reference bases and is dropped.
            // Signed 64-bit arithmetic keeps the difference from wrapping.
            if (int64_t(p.eloc) - int64_t(p.sloc) < a.minPieceSpan || p.soff >= p.eoff) continue;
            pieceName.clear();
            appendFormat(pieceName, "%s_off_%d_%d_%s:%d-%d", hapName.c_str(), p.soff, p.eoff, C, int(p.sloc + 1),
                    int(p.eloc));
            writeFastq(mainOut, pieceName, h.seq.data() + p.soff, p.eoff - p.soff);
        }
    }

    if (!vcf) return;
    IOHandle* out = vcf->output();
    hapVcfRecords(itv, ref, haps, std::max(w.owns, ws), we, a.debug,
                  [&](Locus k, Locus e, const std::string& line) {
                      if (out->write(line.data(), line.size()) != ssize_t(line.size()))
                          throw RuntimeError(a.name + ": Failed to write to file " + vcfTemp + ": " + out->strerror());
                      vcf->cache().add(k, e);
                  });
}

// Writes pending insertions while the files are still open, closes the parts and hands their paths
// to merge in a result that the caller owns.
Algo::Result* HybridStage1::Engine::done() {
    if (a.cutIndel && !insertions.empty() && faOut && bedOut) writeInsertions();
    closeTemp(mainOut, mainTemp);
    closeTemp(faOut, faTemp);
    closeTemp(bedOut, bedTemp);
    closeTemp(hapBedOut, hapBedTemp);
    if (hapBam && !hapBamTemp.empty()) hapBam->close();
    std::unique_ptr<Result> r(new Result);
    r->mainPath = mainTemp;
    r->faPath = faTemp;
    r->bedPath = bedTemp;
    r->hapBamPath = hapBamTemp;
    r->hapBedPath = hapBedTemp;
    r->vcfPath = vcfTemp;
    // vcfTemp is empty for the NO_COOR shard, where the writer was not opened. endContig takes r,
    // so the result has to exist by now.
    if (vcf && !vcfTemp.empty()) {
        vcf->endContig(r.get());
        vcf->close();
    }
    return r.release();
}
