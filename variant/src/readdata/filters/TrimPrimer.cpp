// TrimPrimer options, the matching of one read to its amplicon, the primer
// placement inside soft clips and the neutralising of primer bases.
#include "readdata/filters/TrimPrimer.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <strings.h>
#include <map>

#include "readdata/bam/BamRecord.h"
#include "readdata/bam/SamTag.h"
#include "readdata/bam/BamTrim.h"
#include "readdata/filters/FilterOptions.h"
#include "readdata/filters/PrimerAligner.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/reads/ReadLite.h"
#include "base/OutputStaging.h"
#include "base/TextUtil.h"
#include "base/Settings.h"

namespace {

int readDebugSwitch() { return int(settingNumber(Setting::DbgAmpliconSw)); }

int64_t distance(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// Caps only at the top, so it suits the distances it is given here, which are never negative.
int clampToInt(int64_t v) { return v > INT_MAX ? INT_MAX : int(v); }

// Whether the metrics file can be written, without touching a file that is
// already there: only a file made by this check is removed again.
bool metricsWritable(const std::string& path) {
    const int err = probeOutputTarget(path);
    if (err == 0) return true;
    fprintf(stderr, "Failed to open file %s: %s\n", path.c_str(), strerror(err));
    return false;
}

// Unmapped, secondary and supplementary records carry one of these flags. match treats them all as
// skipped, and trimRecord leaves their flags as they are.
bool unusable(uint16_t flag) { return flag & (BAM_FUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY); }

// A position for a search, or false when it lies off the contig.
bool asPosition(int64_t v, uint32_t& out) {
    // A negative insert size can push the sum below zero: position 100 with insert size -250 gives
    // -150, which would wrap to a huge value if it were cast to uint32_t unchecked.
    if (v < 0 || v > int64_t(UINT32_MAX)) return false;
    out = uint32_t(v);
    return true;
}

}  // namespace

// Evaluated once during static initialisation, so a later change of the setting has no effect on a
// running process.
const int dbg_amplicon_sw = readDebugSwitch();

TrimPrimer::TrimPrimer(const std::string& name)
    : name(name), panel_(std::make_shared<Panel>()), scratch_(bam1_init()) {
    if (!scratch_) throw std::bad_alloc();
}

// The clone shares the panel through the shared_ptr but gets its own scratch record. The contig
// cache and the last placement are not copied and start at their defaults, so no per-read state is
// shared between threads.
TrimPrimer::TrimPrimer(const TrimPrimer& s, bool)
    : name(s.name),
      ampliconTable(s.ampliconTable),
      metrics(s.metrics),
      ampliconTag(s.ampliconTag),
      trimBaseQual(s.trimBaseQual),
      alignTol(s.alignTol),
      matchMode(s.matchMode),
      trimMode(s.trimMode),
      discardUnmatched(s.discardUnmatched),
      advancedMatch(s.advancedMatch),
      clip(s.clip),
      calcStat(s.calcStat),
      isClone_(true),
      initialized_(s.initialized_),
      panel_(s.panel_),
      scratch_(bam1_init()) {
    if (!scratch_) throw std::bad_alloc();
    // Counts start at zero: the clone adds all of its own into the source
    // when it goes, so copying the source's would count them twice.
    stats_.rows.assign(s.stats_.rows.size(), {{0, 0, 0, 0}});
    // Points into the source object itself, which is why the source must outlive its clones. The
    // const_cast is needed because clone() is const, yet the counts are later added to the source.
    sourceStats_ = const_cast<AmpliconStats*>(&s.stats_);
}

std::unique_ptr<TrimPrimer> TrimPrimer::clone() const {
    return std::unique_ptr<TrimPrimer>(new TrimPrimer(*this, true));
}

// Options are handled in key order, not in the order written, because they pass through a map. A
// bad option only clears ok and the loop goes on, so one call reports every bad option. Null
// arguments keep the defaults and skip the amplicon_table check at the end.
bool TrimPrimer::setOptions(const char* args) {
    if (!args) return true;
    std::map<std::string, std::string> kv;
    parseKeyValueList(args, ",", "=", kv);
    bool ok = true;
    for (const auto& e : kv) {
        const std::string& key = e.first;
        const std::string& value = e.second;
        // Integer options only select a field and its upper limit here; the shared parse at the
        // foot of the loop does the rest. The default limit of 1 makes an option a 0/1 switch. The
        // lower limit is 0, so the -1 that discardUnmatched starts with means it was not set by an
        // option.
        int32_t* field = nullptr;
        int32_t hi = 1;
        if (key == "amplicon_table") {
            ampliconTable = value;
        } else if (key == "metrics") {
            metrics = value;
            if (!metricsWritable(value)) ok = false;
        } else if (key == "trim_base_qual") {
            field = &trimBaseQual;
            hi = 255;
        } else if (key == "align_tol") {
            field = &alignTol;
            hi = 100;
        } else if (key == "match_mode") {
            field = &matchMode;
        } else if (key == "trim_mode") {
            field = &trimMode;
        } else if (key == "discard_unmatched") {
            field = &discardUnmatched;
        } else if (key == "advanced_match") {
            field = &advancedMatch;
            hi = 9;
        } else if (key == "calc_stat") {
            field = &calcStat;
        } else if (key == "clip") {
            // Keywords in either case, as the parameter table takes them.
            if (!strcasecmp(value.c_str(), "low_bq")) clip = CLIP_LOW_BQ;
            else if (!strcasecmp(value.c_str(), "soft")) clip = CLIP_SOFT;
            else if (!strcasecmp(value.c_str(), "hard")) clip = CLIP_HARD;
            else {
                fprintf(stderr, "%s: Unknown clip value %s\n", name.c_str(), value.c_str());
                ok = false;
            }
        } else if (key == "amplicon_tag") {
            ampliconTag = value;
            if (value.size() != 2) {
                fprintf(stderr, "Invalid amplicon_tag '%s': 2 bytes exact\n", value.c_str());
                ok = false;
            } else if (!isSamTagName(value)) {
                fprintf(stderr, "%s: Invalid amplicon_tag '%s': expected %s\n", name.c_str(), value.c_str(),
                        kSamTagRule);
                ok = false;
            }
        } else {
            printUnknownOption(name, key);
            ok = false;
        }
        if (field && !parseIntOption(name, key, value, 0, hi, field)) ok = false;
    }
    // Runs after the loop so that a metrics path wins over calc_stat: "metrics=m.txt,calc_stat=0"
    // still ends with statistics on.
    if (!metrics.empty()) calcStat = 1;
    if (ampliconTable.empty()) {
        fprintf(stderr, "%s: requires amplicon_table\n", name.c_str());
        return false;
    }
    return ok;
}

// Adds one match to the chosen row, whose id is the index into stats_.rows. Column 0 is TOTAL,
// which is already counted, so only a non-zero column adds a second count.
void TrimPrimer::countSides(const Amplicon* chosen, int column, const Amplicon* first, const Amplicon* second) {
    if (!calcStat) return;
    auto& row = stats_.rows[size_t(chosen->id)];
    ++row[AmpliconStats::TOTAL];
    if (column) ++row[size_t(column)];
    // For a proper pair this counts a mixed fragment once. If its start finds row 3 and its end
    // row 5, the forward mate passes (3, 5) and is counted, while the reverse mate passes (5, 3)
    // and is not.
    if (first && second && second->id > first->id) ++stats_.crossMatches[{first->id, second->id}];
}

// Searches each end of the alignment on its own. When the two ends find different rows the start's
// row wins and only SIDE_START is reported; the disagreement goes to the cross matches. With no
// row found, sides is left untouched.
const Amplicon* TrimPrimer::matchUnpairedSingle(const ReadLite& view, int& sides) {
    const char* contig = view.contigName();
    const Amplicon* s = searchStart(contig, view.pos());
    const Amplicon* e = searchEnd(contig, view.end());
    if (!s && !e) return nullptr;
    sides = s && e ? (s == e ? SIDE_BOTH : SIDE_START) : s ? SIDE_START : SIDE_END;
    const int column = sides == SIDE_START ? AmpliconStats::MATCH_START
                       : sides == SIDE_END ? AmpliconStats::MATCH_END
                                           : AmpliconStats::MATCH_BOTH;
    countSides(s ? s : e, column, s, e);
    return s ? s : e;
}

// A forward read owns the fragment's start and a reverse read its end. The row found at the read's
// own end is preferred, and the mate's end is the fallback. sides follows the strand even when the
// fallback supplied the row, while the statistics column names the end that matched.
const Amplicon* TrimPrimer::matchPairedSingle(const ReadLite& view, bool otherSide, int& sides) {
    const char* contig = view.contigName();
    const bool forward = !(view.flag() & BAM_FREVERSE);
    sides = forward ? SIDE_START : SIDE_END;
    const Amplicon* own = forward ? searchStart(contig, view.pos()) : searchEnd(contig, view.end());
    const Amplicon* other = nullptr;
    uint32_t at = 0;
    // otherSide is true only after the whole fragment was searched, so the mate is known to lie on
    // the same contig and the insert size gave a usable range.
    if (otherSide) {
        if (forward && asPosition(int64_t(view.pos()) + view.insertSize(), at)) other = searchEnd(contig, at);
        else if (!forward && asPosition(view.matePos(), at)) other = searchStart(contig, at);
    }
    if (!own && !other) return nullptr;
    const int ownColumn = forward ? AmpliconStats::MATCH_START : AmpliconStats::MATCH_END;
    const int otherColumn = forward ? AmpliconStats::MATCH_END : AmpliconStats::MATCH_START;
    countSides(own ? own : other, own ? ownColumn : otherColumn, own, other);
    return own ? own : other;
}

TrimPrimer::Match TrimPrimer::match(const ReadLite& view) {
    Match m;
    const uint16_t flag = view.flag();
    // trimMatched takes its insert bounds from chosen_ whenever that holds an amplicon, so a
    // placement left from the previous read would trim this one at the wrong bases.
    chosen_ = PrimerPlacement();
    const char* contig = view.contigName();
    // A mapped read whose contig has no name cannot be looked up.
    if (unusable(flag) || view.length() <= 0 || !contig) {
        // A skipped read counts as unmatched too, so skipped is a part of unmatched and not a
        // separate group.
        if (calcStat) {
            ++stats_.skipped;
            ++stats_.unmatched;
        }
        return m;
    }
    const uint32_t pos = view.pos(), end = view.end();
    enum { UNPAIRED, ONE_SIDED, PAIR_FRAGMENT } kind;
    if (!(flag & BAM_FPAIRED)) {
        kind = UNPAIRED;
    } else {
        const char* mate = view.mateContigName();
        const bool sameStrand = bool(flag & BAM_FREVERSE) == bool(flag & BAM_FMREVERSE);
        // The whole fragment is known only when both mates are mapped to the same contig on
        // opposite strands. Any other paired read is matched by its own end alone.
        kind = (flag & BAM_FMUNMAP) || sameStrand || !mate || strcmp(mate, contig) != 0 ? ONE_SIDED : PAIR_FRAGMENT;
    }

    bool bothRan = false;
    if (kind == UNPAIRED) {
        bothRan = true;
        m.amplicon = searchBothEnds(contig, pos, end, view);
    } else if (kind == PAIR_FRAGMENT) {
        const bool forward = !(flag & BAM_FREVERSE);
        // Both mates should arrive at the same range. A forward read at 100 with insert size 250
        // gives 100 to 350, and its reverse mate ending at 350 takes 100 from its mate position.
        const int64_t s = forward ? int64_t(pos) : int64_t(view.matePos());
        const int64_t e = forward ? int64_t(pos) + view.insertSize() : int64_t(end);
        uint32_t us = 0, ue = 0;
        // A zero or negative insert size on a forward read fails s < e. The read then falls
        // through to single-end matching with bothRan false, so the mate's end is not searched.
        if (s < e && asPosition(s, us) && asPosition(e, ue)) {
            bothRan = true;
            m.amplicon = searchBothEnds(contig, us, ue, view);
        }
    }
    if (m.amplicon) {
        m.sides = SIDE_BOTH;
        // The null rows keep a match of both ends out of the cross matches.
        countSides(m.amplicon, AmpliconStats::MATCH_BOTH, nullptr, nullptr);
        return m;
    }

    if (matchMode == 1) {
        // Only both ends count as a match; the single-end searches still feed
        // the statistics.
        if (calcStat) {
            int sides = 0;
            if (kind == UNPAIRED) matchUnpairedSingle(view, sides);
            else matchPairedSingle(view, bothRan, sides);
            ++stats_.unmatched;
        }
        return m;
    }
    m.amplicon = kind == UNPAIRED ? matchUnpairedSingle(view, m.sides) : matchPairedSingle(view, bothRan, m.sides);
    if (!m.amplicon) {
        if (calcStat) ++stats_.unmatched;
        return m;
    }
    // With trim_mode 1, both primers are trimmed even if only one end of the fragment was matched.
    if (trimMode == 1) m.sides = SIDE_BOTH;
    return m;
}

// Walks the CIGAR to turn the insert's reference bounds into the number of read bases to
// neutralise at each end, then masks or cuts them. It needs a matched m, since the amplicon is
// dereferenced at once. A record without a CIGAR is tagged but not trimmed.
void TrimPrimer::trimMatched(bam1_t* b, const ReadLite& view, const Match& m, bool cut, int clipKind) const {
    const Amplicon& a = *m.amplicon;
    char text[16];
    const int n = snprintf(text, sizeof text, "%d", a.id);
    // Set, not added: a read tagged before keeps a single tag.
    if (bam1_aux_set(b, ampliconTag.c_str(), 'Z', n + 1, reinterpret_cast<const uint8_t*>(text)) < 0)
        throw std::bad_alloc();
    if (!b->core.n_cigar_op) return;

    // A placement made through a soft clip replaces the table's insert bounds for this read only;
    // the shared row is not changed.
    const int64_t is = chosen_.amplicon ? chosen_.insertStart : a.insertStart;
    const int64_t ie = chosen_.amplicon ? chosen_.insertEnd : a.insertEnd;
    const bool trimStart = m.sides & SIDE_START, trimEnd = m.sides & SIDE_END;
    int lead = 0, trail = 0;
    view.softClips(lead, trail);
    // Soft-clipped bases are laid out on the reference like aligned ones.
    int64_t r = int64_t(b->core.pos) - lead;
    int64_t qs = 0, qn = 0;
    // Fetched after the tag is set, because growing the record for the tag may move its data.
    const uint32_t* cigar = bam1_cigar(b);
    // With position 100, CIGAR 5S45M and an insert of 120 to 140, r starts at 95. The clip adds 5
    // to qs, the match adds 20 to qs and 5 to qn, so bases 25 to 44 of 50 remain.
    for (uint32_t k = 0; k < b->core.n_cigar_op; ++k) {
        const int op = bam_cigar_op(cigar[k]);
        const int64_t len = bam_cigar_oplen(cigar[k]);
        const int type = bam_cigar_type(op);
        // Deletions and skips move the reference position without using read bases; hard clips and
        // padding do neither.
        if (!(type & 1)) {
            if (type & 2) r += len;
        } else if (op == BAM_CINS) {
            // An insertion has no width on the reference, so it goes whole to the primer its
            // position falls in, or stays if it lies within the insert.
            if (trimStart && r < is) qs += len;
            else if (trimEnd && r >= ie) qn += len;
        } else {
            if (trimStart) qs += std::max<int64_t>(0, std::min(r + len, is) - r);
            if (trimEnd) qn += std::max<int64_t>(0, r + len - std::max(r, ie));
            r += len;
        }
    }
    const int64_t length = b->core.l_seq;
    // A record may have a CIGAR but no stored bases, with l_seq 0. The caps keep the writes below
    // inside the quality array.
    qs = std::min(qs, length);
    qn = std::min(qn, length);
    if (!cut) {
        uint8_t* q = bam1_qual(b);
        memset(q, trimBaseQual, size_t(qs));
        memset(q + length - qn, trimBaseQual, size_t(qn));
        return;
    }
    // Primers that cover the whole read leave nothing: the cut unmaps it.
    const int64_t qe = std::max(qs, length - qn);
    bam1_trim(b, int(qs), int(qe), clipKind);
}

Read* TrimPrimer::trimRead(Read* read) {
    ReadLiteOnRead view(read);
    const Match m = match(view);
    // Here the unset value -1 drops unmatched reads, as 1 does; only an explicit 0 keeps them.
    // trimRecord treats -1 differently.
    if (!m.amplicon) return discardUnmatched != 0 ? nullptr : read;
    int spare = 0;
    if (const BAMRead* br = dynamic_cast<const BAMRead*>(read))
        spare = std::max(0, br->bam.data_cap - br->bam.data_len - br->bam.core.l_seq);
    read->toBam(scratch_);
    // An unset clip masks qualities in this form, whereas trimRecord soft clips when clip is
    // unset.
    const bool cut = clip == CLIP_SOFT || clip == CLIP_HARD;
    trimMatched(scratch_, view, m, cut, clip == CLIP_HARD ? TRIM_HARD : TRIM_SOFT);
    return new BAMRead(scratch_, read->rg, spare);
}

bam1_t* TrimPrimer::trimRecord(bam1_t* record) {
    ReadLiteOnBam view(&panel_->contigs, record);
    const Match m = match(view);
    if (!m.amplicon) {
        // When discard_unmatched is unset, only hard clipping drops the record. Otherwise an
        // unmatched record stays in the output but is made unmapped, unless its flags already made
        // it unusable for matching.
        if (discardUnmatched == 1 || (discardUnmatched == -1 && clip == CLIP_HARD)) return nullptr;
        if (!unusable(record->core.flag)) bam1_make_unmapped(record);
        return record;
    }
    trimMatched(record, view, m, clip != CLIP_LOW_BQ, clip == CLIP_HARD ? TRIM_HARD : TRIM_SOFT);
    return record;
}

// Decides which end of the fragment misses its primer, aligns that primer to the soft clip there
// and derives a new insert bound from the result. out is written only when true is returned.
bool TrimPrimer::placePrimer(const ReadLite& view, const Amplicon& a, PrimerPlacement& out) const {
    if (!panel_->aligner) return false;
    int lead = 0, trail = 0;
    view.softClips(lead, trail);
    const uint16_t flag = view.flag();
    int64_t s = view.pos(), e = view.end();
    // For a paired read the far end comes from the mate, so both distances are measured on the
    // fragment and not on this read alone.
    if (flag & BAM_FPAIRED) {
        if (flag & BAM_FREVERSE) s = view.matePos();
        else e = int64_t(view.pos()) + view.insertSize();
    }
    const int64_t dS = distance(s, a.pcrStart), dE = distance(e, a.pcrEnd);
    bool startSide;
    // With both ends in tolerance there is nothing to place. If one end fits, the other must have
    // a soft clip: with align_tol 5, distances of 2 and 30 need a trailing clip. If neither fits,
    // a side is chosen only when exactly one end is clipped.
    if (dS <= alignTol && dE <= alignTol) return false;
    if (dS <= alignTol) {
        if (trail <= 0) return false;
        startSide = false;
    } else if (dE <= alignTol) {
        if (lead <= 0) return false;
        startSide = true;
    } else if (lead > 0 && trail == 0) {
        startSide = true;
    } else if (trail > 0 && lead == 0) {
        startSide = false;
    } else {
        return false;
    }

    const char* bases = view.bases();
    const int length = view.length();
    const char* readPart = startSide ? bases : bases + (length - trail);
    const int readLen = startSide ? lead : trail;
    // The amplicon's bases begin at pcrStart, so the reverse primer is found by offset. For an
    // amplicon of 100 to 300 with its insert ending at 280, it starts at 180 and is 20 long.
    const char* primer = startSide ? a.bases.data() : a.bases.data() + (a.insertEnd - a.pcrStart);
    const int primerLen = int(startSide ? a.insertStart - a.pcrStart : a.pcrEnd - a.insertEnd);
    // Three bases or fewer are too little to place a primer; the same limit applies below to the
    // primer bases that the alignment covers.
    if (std::min(readLen, primerLen) <= 3) return false;

    // One buffer per thread, reused between calls to save allocations; clones on other threads do
    // not share it.
    thread_local std::vector<uint32_t> cigar;
    int off = -1;
    panel_->aligner->align(readPart, readLen, primer, primerLen, cigar, off);
    if (cigar.empty()) return false;
    int m = 0;
    for (uint32_t w : cigar)
        if (bam_cigar_type(bam_cigar_op(w)) & 2) m += int(bam_cigar_oplen(w));
    if (m <= 3) return false;

    if (dbg_amplicon_sw) {
        std::string text = cigar.empty() ? "*" : Read::cigarToString(int(cigar.size()), cigar.data());
        fprintf(stderr, "%c %d\t%s new cigar %s wr1 %d match len %d\n", startSide ? 'L' : 'R',
                clampToInt(startSide ? dS : dE), view.name(), text.c_str(), off, m);
        const int firstOp = bam_cigar_op(cigar[0]);
        const int firstLen = int(bam_cigar_oplen(cigar[0]));
        if (firstOp == BAM_CSOFT_CLIP && off == 0) fprintf(stderr, "%*s", firstLen, "");
        fprintf(stderr, "%.*s\n", readLen, readPart);
        const int pad = off - (firstOp == BAM_CINS ? firstLen : 0);
        if (pad > 0) fprintf(stderr, "%*s", pad, "");
        fprintf(stderr, "%.*s\n", primerLen, primer);
    }

    const int64_t pos = view.pos(), end = view.end();
    out.amplicon = &a;
    if (startSide) {
        // The clip's first base lies at pos - lead, so this is the offset from pos to the base
        // after the aligned primer. With pos 130, lead 20, off 0 and m 18, d is -2 and the insert
        // starts at 128; trimMatched then takes 18 bases off the clip.
        const int64_t d = int64_t(off) - lead + m;
        out.insertEnd = a.insertEnd;
        // The new start would fall before the contig and wrap as an unsigned value, so it is set
        // to 0.
        if (d < 0 && pos < -d) {
            out.insertStart = 0;
        } else {
            out.insertStart = uint32_t(pos + d);
            // Keeps the insert from ending before its moved start.
            out.insertEnd = std::max(a.insertEnd, out.insertStart);
        }
        // The placed side counts as an exact hit; only the other side keeps its measured distance.
        out.startDistance = 0;
        out.endDistance = clampToInt(dE);
    } else {
        out.insertStart = a.insertStart;
        // The trailing clip begins at end, so the reverse primer begins at end + off. The result
        // is never put before the insert's start, which also covers an offset reaching below
        // position 0.
        if (off < 0 && end < -int64_t(off)) out.insertEnd = a.insertStart;
        else out.insertEnd = uint32_t(std::max<int64_t>(end + off, a.insertStart));
        out.startDistance = clampToInt(dS);
        out.endDistance = 0;
    }
    return true;
}
