/*
 * Turns a reference block into a text line and back, and into a VCF record. The line holds the
 * per-position values run-length coded, and it is parsed byte by byte, with the byte that ended a
 * number handed on through pending. The declared length governs the parse: bases, depths and
 * qualities must each fill it exactly. The VariantContext constructor instead condenses all
 * positions to one record with summary values.
 */
#include "readdata/vcf/GVCFBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VariantContext.h"

namespace {

// One byte, or -1 at the end of input or on error.
int getByte(IOHandle* in) {
    if (BufferIOHandle* b = dynamic_cast<BufferIOHandle*>(in)) return b->getc();
    unsigned char c;
    return in->read(&c, 1) == 1 ? c : -1;
}

bool isDigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

void GQBlock::clear() {
    bandLow = bandHigh = -1;
    // The end survives as the place where the emptied block stands, which GVCFWriter's merging
    // still compares with other blocks.
    start = end;
    minPL.clear();
    GQs.clear();
    DPs.clear();
    bases.clear();
}

// 30, 30, 30, 25 becomes 30x3+25 and a tab. The tab closes the column, so an empty vector still
// has to write one.
void writeIntRuns(IOHandle* out, const std::vector<int32_t>& v) {
    size_t i = 0;
    while (i < v.size()) {
        size_t j = i + 1;
        while (j < v.size() && v[j] == v[i]) ++j;
        const char term = j < v.size() ? '+' : '\t';
        if (j - i == 1)
            IOHandle::printf(out, "%d%c", v[i], term);
        else
            IOHandle::printf(out, "%dx%d%c", v[i], int(j - i), term);
        i = j;
    }
    if (v.empty()) out->write("\t", 1);
}

bool GQBlock::write(IOHandle* out, const char* contig) const {
    IOHandle::printf(out, "#FGQB\t%d\t%d\t%d\t%s\t%u\t", int(end - start), bandLow, bandHigh,
                     contig, start + 1);
    std::string runs;
    size_t i = 0;
    while (i < bases.size()) {
        size_t j = i + 1;
        while (j < bases.size() && bases[j] == bases[i]) ++j;
        runs.push_back(bases[i]);
        // The number counts the repeats after the first letter, so AAAC is written A2C; read adds
        // the one back.
        if (j - i > 1) runs += std::to_string(j - i - 1);
        i = j;
    }
    runs.push_back('\t');
    out->write(runs.data(), runs.size());
    writeIntRuns(out, DPs);
    writeIntRuns(out, GQs);
    for (size_t k = 0; k < minPL.size(); ++k) IOHandle::printf(out, k ? ",%d" : "%d", minPL[k]);
    out->write("\n", 1);
    return out->error() == 0;
}

int32_t readDecimal(IOHandle* in, int& pending) {
    int c = pending;
    if (c == 0) c = getByte(in);
    bool neg = false;
    if (c == '-') {
        neg = true;
        c = getByte(in);
    } else if (c == '+') {
        c = getByte(in);
    }
    int64_t v = 0;
    while (isDigit(c)) {
        // Past 2^40 further digits are consumed but no longer added, so a long number cannot
        // overflow v and is cut to INT32_MAX below. No digits at all give 0.
        if (v < (int64_t(1) << 40)) v = v * 10 + (c - '0');
        c = getByte(in);
    }
    pending = c;  // -1 at the end of input
    v = std::min<int64_t>(v, INT32_MAX);
    return int32_t(neg ? -v : v);
}

bool readIntRuns(IOHandle* in, std::vector<int32_t>& values) {
    int c = getByte(in);
    if (c < 0) return false;
    size_t n = 0;
    while (c != '\t') {
        const int32_t v = readDecimal(in, c);
        size_t count = 1;
        if (c == 'x') {
            // Zero makes readDecimal fetch a fresh byte instead of taking the x as the start of
            // the count.
            c = 0;
            const int32_t r = readDecimal(in, c);
            if (r < 0) return false;
            count = size_t(r);
        }
        // Compared by subtraction, as n stays within the size; a run that is too long is refused
        // before std::fill would write past the end.
        if (count > values.size() - n) return false;
        std::fill(values.begin() + long(n), values.begin() + long(n + count), v);
        n += count;
        if (c == '+') {
            c = getByte(in);
            if (c < 0) return false;
        } else if (c != '\t') {
            return false;
        }
    }
    return n == values.size();
}

bool GQBlock::read(IOHandle* in, char* name, size_t size) {
    // The place is kept because the tag test consumes bytes that must be given back when the line
    // is no block.
    const off_t mark = in->seek(0, 1);
    char tag[8];
    ssize_t got = in->read_until(tag, 6, '\t');
    if (got != 6 || std::string(tag, 6) != "#FGQB\t") {
        in->seek(mark, 0);
        clear();
        // The empty name is how the caller tells a foreign line from a block, as both return true.
        if (size) name[0] = 0;
        return true;
    }
    if (size) name[0] = 0;
    int c = 0;
    const int32_t length = readDecimal(in, c);
    if (c != '\t') return false;
    c = 0;
    bandLow = readDecimal(in, c);
    if (c != '\t') return false;
    c = 0;
    bandHigh = readDecimal(in, c);
    if (c != '\t') return false;
    // A block with a negative length covers nothing and cannot be valid.
    if (length < 0) return false;

    size_t k = 0;
    for (;;) {
        c = getByte(in);
        if (c < 0) return false;
        if (c == '\t') break;
        // Leaves room for the terminator: with 1024 bytes the name may have 1022 letters, and a
        // longer one is refused rather than cut.
        if (size < 2 || k >= size - 2) return false;
        name[k++] = char(c);
        name[k] = 0;
    }
    if (size) name[k] = 0;
    c = 0;
    const int32_t pos1 = readDecimal(in, c);
    if (c != '\t' || pos1 < 1) return false;
    start = uint32_t(pos1 - 1);
    end = start + uint32_t(length);

    // Bases: run-length code, stored incrementally so a bogus length does not
    // allocate before the text proves it.
    bases.clear();
    c = getByte(in);
    if (c < 0) return false;
    while (c != '\t') {
        const char b = char(c);
        c = 0;
        const int32_t cnt = readDecimal(in, c);
        if (cnt < 0 || c < 0) return false;
        // For length 4, A2 takes three places and C the last; one letter more is refused here
        // before it is inserted.
        if (size_t(cnt) + 1 > size_t(length) - bases.size()) return false;
        bases.insert(bases.end(), size_t(cnt) + 1, b);
    }
    if (bases.size() != size_t(length)) return false;
    DPs.assign(size_t(length), 0);
    GQs.assign(size_t(length), 0);
    if (!readIntRuns(in, DPs) || !readIntRuns(in, GQs)) return false;

    minPL.clear();
    c = getByte(in);
    if (c == '\n') return true;
    for (;;) {
        minPL.push_back(readDecimal(in, c));
        if (c == '\n') return true;
        if (c != ',') return false;
        c = 0;
    }
}

VariantContext::VariantContext(const GQBlock& b, const std::string& contig,
                               const std::string& sample) {
    clear();
    priv = nullptr;
    chrom = contig;
    pos = int32_t(b.start);
    end = int32_t(b.end);
    if (!b.bases.empty())
        ref = Allele(&b.bases[0], 1);
    else
        ref = Allele("N", 1);
    alts.push_back(Allele::NON_REF);
    // The exclusive 0-based end equals the inclusive 1-based one that END states: start 99 and end
    // 200 cover positions 100 to 200.
    addInfo("END", int(b.end));
    std::vector<int32_t> dps(b.DPs), pls(b.minPL);
    if (!dps.empty()) {
        addFormat(sample, "MIN_DP", int(*std::min_element(dps.begin(), dps.end())));
        // Reorders the copy to find the median; with an even count the upper middle value is
        // taken, so 10, 20, 30, 40 give 30.
        std::nth_element(dps.begin(), dps.begin() + long(dps.size() / 2), dps.end());
        addFormat(sample, "DP", int(dps[dps.size() / 2]));
    }
    for (int32_t v : pls) addFormat(sample, "PL", int(v));
    if (pls.size() >= 2) {
        std::vector<int32_t> s(pls);
        std::partial_sort(s.begin(), s.begin() + 2, s.end());
        // The distance between the two smallest PLs, at most 99: 0,45,600 gives 45.
        addFormat(sample, "GQ", int(std::min(99, s[1] - s[0])));
        std::string gt("0");
        // With the reference and one other allele, ploidy p has p + 1 genotypes: three PLs give
        // 0/0, two give a haploid 0.
        for (size_t i = 2; i < pls.size(); ++i) gt += "/0";
        addFormatf(sample, "GT", "%s", gt.c_str());
    } else {
        // No genotype can be told apart: a missing call.
        addFormatf(sample, "GT", "%s", "./.");
    }
}
