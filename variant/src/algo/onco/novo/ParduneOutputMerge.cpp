/*
 * Merges a file of structural variants into a file of small variants, giving one indexed VCF in
 * reference order, and leaves out small variants that fall in the masked surroundings of a
 * structural one. mergeSvOutput reads the small variants twice, once to check their order and once
 * to copy them, while the structural variants are held in memory and sorted. Records are copied as
 * text; parsing serves to find their contig, span, filter and mask. The output is opened after
 * both inputs have passed their checks, so a bad record is reported before any writing. Errors
 * leave as RuntimeError.
 */
#include "algo/onco/novo/ParduneOutputMerge.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/Exception.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/io/IOHandle.h"
#include "readdata/io/TextLines.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfMerge.h"
#include "readdata/vcf/VcfNumber.h"

namespace {

typedef VCFCache::Event Event;

// One text line at a time, line break included (added to a last line that
// lacks one), through the text reader; the header through the VCF opener.
class LineReader {
public:
    LineReader(const std::string& algo, const std::string& path) : algo_(algo), path_(path) { rewind(); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Returns false at the end of the input. Reader errors are thrown again with the algorithm's
    // name in front. The text is copied into line_, so it stays valid until the following call.
    bool next() {
        std::string_view text;
        try {
            if (!in_->next(&text)) return false;
        } catch (const RuntimeError& e) {
            throw RuntimeError(algo_ + ": " + e.what());
        }
        line_.assign(text);
        line_ += '\n';
        ++lineNo_;
        return true;
    }
    // Back to the first line: the file read anew.
    void rewind() {
        // Cleared first so that a stale errno from earlier work is not reported; if the open fails
        // without setting it, EIO stands in.
        errno = 0;
        in_ = TextLineReader::open(path_);
        if (!in_) throw RuntimeError("Failed to open file " + path_ + ", " + std::strerror(errno ? errno : EIO));
        lineNo_ = 0;
    }
    // The header; records are read after a rewind.
    void readHeader(VCFHeader& header) {
        errno = 0;
        // A handle of its own, closed on return, so the position of the line reader does not move.
        const std::unique_ptr<IOHandle> h = openVcfFile(path_);
        if (!h) throw RuntimeError("Failed to open file " + path_ + ", " + std::strerror(errno ? errno : EIO));
        if (!header.read(h.get())) {
            if (h->error()) fail(h->strerror());
            throw RuntimeError(algo_ + ": " + path_ + " is not a VCF file with sample columns");
        }
        header.source = path_;
    }
    // Parses a copy of the current line; the event points into the copy.
    void parse(Event& ev, std::string& copy) const {
        // Needs a line read by next(), since the size less one drops the line break. A carriage
        // return is dropped from the copy alone; line_ keeps it and is written out unchanged. The
        // copy must outlive the event and stay untouched while the event is in use.
        copy.assign(line_, 0, line_.size() - 1);
        if (!copy.empty() && copy.back() == '\r') copy.pop_back();
        if (ev.parse(&copy[0]) != 0) badRecord("is not a VCF record");
    }
    // Quotes at most the first 80 characters of the current line, without its line break.
    [[noreturn]] void badRecord(const std::string& what) const {
        std::string text(line_, 0, std::min<size_t>(line_.size() - 1, 80));
        throw RuntimeError(algo_ + ": record at line " + std::to_string(lineNo_) + " of " + path_ + " " + what +
                           ": " + text);
    }

    const char* line() const { return line_.c_str(); }
    size_t length() const { return line_.size(); }
    const std::string& path() const { return path_; }

private:
    [[noreturn]] void fail(const char* err) const {
        throw RuntimeError(algo_ + ": " + err + ", reading " + path_);
    }

    std::string algo_;
    std::string path_;
    std::unique_ptr<TextLineReader> in_;
    std::string line_;
    uint64_t lineNo_ = 0;
};

// A structural variant waiting to be written. Order and index go by start and end; maskStart and
// maskEnd serve for dropping small variants alone.
struct SvEntry {
    std::string line;
    int32_t contig;
    uint32_t start;
    uint32_t end;
    uint32_t maskStart;
    uint32_t maskEnd;
};

// A structural variant remembered for masking; contig -1: none.
struct Mask {
    int32_t contig = -1;
    uint32_t start = 0;
    uint32_t end = 0;
    // True on any overlap, not just full containment. Both intervals are half-open: a mask of
    // 990-1210 covers a record at 1209-1210 but not one at 1210-1211.
    bool covers(int32_t c, uint32_t s, uint32_t e) const { return contig == c && s < end && start < e; }
};

// The value text of INFO key ("KEY="), at the start of INFO or after a ';'.
const char* infoValue(const char* info, const char* key) {
    const size_t n = std::strlen(key);
    for (const char* p = info; *p;) {
        // Tested at the start of a field, so a longer key that merely ends in this one does not
        // match. The result runs on through the rest of INFO, and the caller must find where the
        // value stops.
        if (!std::strncmp(p, key, n)) return p + n;
        p = std::strchr(p, ';');
        if (!p) break;
        ++p;
    }
    return nullptr;
}

// Adds in 64 bits, so a negative offset larger than the position gives 0 instead of wrapping
// round.
int64_t clampAdd(uint32_t v, long d) { return std::max<int64_t>(0, int64_t(v) + d); }

std::string joined(const std::vector<std::string>& names) {
    std::string s;
    for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
}

}  // namespace

// Half-open span of at least one base: pos 99 with an end of 0 gives 99-100.
void vcfRecordSpan(const Event& ev, uint32_t& start, uint32_t& end) {
    start = ev.pos;
    end = std::max(ev.end, ev.pos + 1);
}

// Widens the record's span to the interval in which small variants are dropped. For an IMPRECISE
// record the lower CIPOS value moves the start and the upper CIEND value the end; maskExt is then
// added on both sides. Span 1000-2000 with CIPOS=-50,50, CIEND=-20,30 and maskExt 10 becomes
// 950-2030, then 940-2040. Returns false if a value cannot be read; that bound then goes without
// its offset.
bool svMaskInterval(const Event& ev, int32_t maskExt, uint32_t& maskStart, uint32_t& maskEnd) {
    uint32_t start, end;
    vcfRecordSpan(ev, start, end);
    const char* info = ev.infoColumn();
    // One value of a CIPOS or CIEND pair, read whole; "." adds nothing.
    auto offset = [](const char* v, size_t n, long& out) {
        const VcfNumber read = readVcfInt<long>(v, n, -(1L << 31), 1L << 31, &out);
        if (read == VcfNumber::Missing) out = 0;
        return read == VcfNumber::Ok || read == VcfNumber::Missing;
    };
    bool ok = true;
    if (std::strstr(info, "IMPRECISE")) {
        long d = 0;
        if (const char* v = infoValue(info, "CIPOS=")) {
            if (offset(v, std::strcspn(v, ",;"), d)) start = uint32_t(clampAdd(start, d));
            else ok = false;
        }
        if (const char* v = infoValue(info, "CIEND=")) {
            const char* comma = std::strchr(v, ',');
            const char* semi = std::strchr(v, ';');
            // A comma after the next semicolon belongs to a later field, so a CIEND with a single
            // value leaves the end as it is.
            if (comma && (!semi || comma < semi)) {
                if (offset(comma + 1, std::strcspn(comma + 1, ";"), d)) end = uint32_t(clampAdd(end, d));
                else ok = false;
            }
        }
    }
    // A negative extension counts as 0. Below, the start stops at 0 and the end is summed in 64
    // bits to stop at the largest 32-bit value.
    const uint32_t m = uint32_t(std::max(maskExt, 0));
    maskStart = start > m ? start - m : 0;
    maskEnd = uint32_t(std::min<uint64_t>(uint64_t(end) + m, 0xFFFFFFFFu));
    return ok;
}

void checkVcfSampleColumns(const std::string& algo, const std::string& path, const std::vector<std::string>& samples) {
    LineReader in(algo, path);
    VCFHeader header;
    in.readHeader(header);
    // Compares names, count and order, so the same samples in another order are refused too.
    if (header.samples != samples)
        throw RuntimeError(algo + ": the sample columns of " + path + " (" + joined(header.samples) +
                           ") differ from the samples of the run (" + joined(samples) + ")");
}

void mergeSvOutput(const SvOutputMerge& m) {
    std::unordered_map<std::string, int32_t> contigIndex;
    // The place in m.contigs is the rank by which both inputs are ordered.
    for (size_t i = 0; i < m.contigs.size(); ++i) contigIndex.emplace(m.contigs[i].name, int32_t(i));
    auto indexOf = [&](const LineReader& in, const Event& ev) {
        auto it = contigIndex.find(ev.chrom());
        if (it == contigIndex.end()) in.badRecord("names a contig that is not in the reference");
        return it->second;
    };

    LineReader pre(m.algo, m.preOutput);
    LineReader sv(m.algo, m.svVcf);
    std::string fileFormat;
    // Keeps the version line of the small variant file, to be put back into the merged header
    // below.
    if (pre.next() && !std::strncmp(pre.line(), "##fileformat=", 13)) fileFormat.assign(pre.line(), pre.length());
    VCFHeader header, svHeader;
    pre.readHeader(header);
    sv.readHeader(svHeader);
    // The records are copied as they are: their columns must be the same.
    if (svHeader.samples != header.samples)
        throw RuntimeError(m.algo + ": the sample columns of " + m.svVcf + " (" + joined(svHeader.samples) +
                           ") differ from those of " + m.preOutput + " (" + joined(header.samples) + ")");
    svHeader.samples.clear();
    std::vector<int> sampleMap;
    if (!header.merge(svHeader, sampleMap))
        throw RuntimeError(m.algo + ": " + m.svVcf + " defines a contig that " + m.preOutput + " does not");

    Event ev;
    std::string copy;
    // The small variants must come in reference order: checked before
    // anything is written.
    int32_t lastContig = -1;
    uint32_t lastStart = 0;
    pre.rewind();
    while (pre.next()) {
        if (pre.line()[0] == '#') continue;
        pre.parse(ev, copy);
        const int32_t c = indexOf(pre, ev);
        // Equal starts are allowed. The initial contig of -1 lies below every index, so the first
        // record passes.
        if (c < lastContig || (c == lastContig && ev.pos < lastStart))
            pre.badRecord("is out of reference order");
        lastContig = c;
        lastStart = ev.pos;
    }

    std::deque<SvEntry> queue;
    sv.rewind();
    while (sv.next()) {
        if (sv.line()[0] == '#') continue;
        sv.parse(ev, copy);
        const int32_t c = indexOf(sv, ev);
        const char* filter = ev.column(Event::FILTER);
        // Records with any other filter are left out, so they neither reach the output nor mask
        // anything. Their contig has already been checked.
        if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
        SvEntry e;
        e.line.assign(sv.line(), sv.length());
        e.contig = c;
        vcfRecordSpan(ev, e.start, e.end);
        if (!svMaskInterval(ev, m.maskExt, e.maskStart, e.maskEnd))
            sv.badRecord("has a CIPOS or CIEND value that is no whole number");
        queue.push_back(std::move(e));
    }
    // The structural variants may come in any order, unlike the small ones; those with the same
    // contig and start keep their file order.
    std::stable_sort(queue.begin(), queue.end(), [](const SvEntry& a, const SvEntry& b) {
        return a.contig != b.contig ? a.contig < b.contig : a.start < b.start;
    });

    VCFWriter writer(m.algo);
    writer.param.preset = "vcf";
    writer.open(m.output);
    writer.index()->setContigs(m.contigs);
    {
        // Written to memory first so that its first line can be replaced by the saved version
        // line.
        MallocIOHandle text;
        header.write(&text);
        std::string h(reinterpret_cast<const char*>(text.bytes()), text.length());
        if (!fileFormat.empty()) h.replace(0, h.find('\n') + 1, fileFormat);
        writer.writeHeaderText(h);
    }
    int32_t open = -1;
    // Closes the open contig and hands its index to the writer's index. Does nothing before the
    // first record.
    auto endContig = [&] {
        if (open < 0) return;
        VCFWriter::Result r;
        writer.endContig(&r);
        writer.index()->addContigIndex(r.ci);
        r.ci = nullptr;
    };
    // Opens a contig when its first record arrives, so contigs without records are never started.
    // Callers must pass records grouped by contig, as a contig left behind would be started a
    // second time.
    auto write = [&](int32_t contig, const char* line, size_t len, uint32_t start, uint32_t end) {
        if (contig != open) {
            endContig();
            writer.startContig(m.contigs[size_t(contig)].name);
            open = contig;
        }
        IOHandle* out = writer.output();
        if (out->write(line, len) != ssize_t(len))
            throw RuntimeError(m.algo + ": Failed to write to file " + m.output + ", " + out->strerror());
        writer.cache().add(start, end);
    };

    // previous is the mask of the last structural variant written, next that of the one at the
    // front of the queue. With masks 990-1210 and 4990-5210 for starts 1000 and 5000, a small
    // variant at 1100 is dropped by previous, and one at 4995 by next, before its structural
    // variant is written.
    Mask previous, next;
    auto maskOf = [](const SvEntry& e) {
        Mask k;
        k.contig = e.contig;
        k.start = e.maskStart;
        k.end = e.maskEnd;
        return k;
    };
    if (!queue.empty()) next = maskOf(queue.front());
    pre.rewind();
    while (pre.next()) {
        if (pre.line()[0] == '#') continue;
        pre.parse(ev, copy);
        const int32_t c = contigIndex.at(ev.chrom());
        uint32_t start, end;
        vcfRecordSpan(ev, start, end);
        // Writes the structural variants that start at or before this record; on equal starts the
        // structural one goes first.
        while (!queue.empty() && (queue.front().contig < c || (queue.front().contig == c && queue.front().start <= start))) {
            const SvEntry& f = queue.front();
            write(f.contig, f.line.data(), f.line.size(), f.start, f.end);
            queue.pop_front();
            // Once the queue is empty, next keeps the mask of the last variant, which thus still
            // applies to the small variants after it.
            if (!queue.empty()) {
                previous = next;
                next = maskOf(queue.front());
            }
        }
        // A maskExt of 0 turns masking off; a negative one still masks, without widening.
        const bool masked = m.maskExt != 0 && (previous.covers(c, start, end) || next.covers(c, start, end));
        if (!masked) write(c, pre.line(), pre.length(), start, end);
    }
    // Structural variants beyond the last small one, or all of them if there were no small ones.
    // The last contig must be ended before the writer is closed.
    for (const SvEntry& f : queue) write(f.contig, f.line.data(), f.line.size(), f.start, f.end);
    endContig();
    writer.close();
}
