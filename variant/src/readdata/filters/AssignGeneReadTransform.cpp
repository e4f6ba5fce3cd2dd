/*
 * Sets the GN tag of mapped reads to the name of the gene they overlap most, or to a label made of
 * contig and bin when mapping quality is too low or no single gene leads. Options are set first,
 * then init reads a GTF file into an interval index, and after that reads can be tagged. For a
 * read, the CIGAR is cut into reference blocks, overlaps are summed per gene, and the largest sum
 * wins. Clones share the index but have their own scratch sums and label. A read filter class
 * wraps this engine at the end.
 */
#include "readdata/filters/AssignGeneReadTransform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "readdata/bam/BamRecord.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/filters/FilterOptions.h"
#include "readdata/genome/Interval.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "base/TextUtil.h"

namespace {

// The columns of a tab-separated line; a final tab opens no column.
void splitColumns(std::string_view line, std::vector<std::string_view>& out) {
    // The columns are views into line and go stale when its buffer is reused.
    out.clear();
    size_t from = 0;
    for (;;) {
        const size_t tab = line.find('\t', from);
        if (tab == std::string_view::npos) {
            // "a\tb\t" gives two columns, while an empty line still gives one empty column, so out
            // is never left empty.
            if (from < line.size() || out.empty()) out.push_back(line.substr(from));
            return;
        }
        out.push_back(line.substr(from, tab - from));
        from = tab + 1;
    }
}

// A GTF coordinate: a whole decimal number in [lo, UINT32_MAX]. Text that is
// no number would otherwise become position 0 and wrap below it.
bool parseCoordinate(std::string_view text, uint32_t lo, uint32_t* out) {
    // UINT32_MAX has 10 digits, so longer text can't be in range, and 10 digits can't overflow the
    // 64-bit sum. Signs and blanks fail the digit test below.
    if (text.empty() || text.size() > 10) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    if (v < lo || v > UINT32_MAX) return false;
    *out = uint32_t(v);
    return true;
}

// Takes gene_id, gene_type and gene_name from the attribute column; false for
// an item without a space between key and value.
bool parseAttributes(std::string_view column, std::string& id, std::string& type, std::string& name) {
    // Keys that are missing leave their output as it was, so the caller clears all three first;
    // when a key is repeated, the last value wins. For the item gene_name "ABC" the first space
    // separates the key, the opening quote is dropped and the value ends before the next quote. An
    // unquoted value is taken whole. A semicolon ends an item even between quotes.
    size_t from = 0;
    while (from < column.size()) {
        size_t semi = column.find(';', from);
        if (semi == std::string_view::npos) semi = column.size();
        std::string_view item = column.substr(from, semi - from);
        from = semi + 1;
        size_t k = 0;
        while (k < item.size() && isspace(static_cast<unsigned char>(item[k]))) ++k;
        item.remove_prefix(k);
        const size_t space = item.find(' ');
        if (space == std::string_view::npos) return false;
        const std::string_view key = item.substr(0, space);
        std::string_view value = item.substr(space + 1);
        if (!value.empty() && value[0] == '"') value.remove_prefix(1);
        const size_t quote = value.find('"');
        if (quote != std::string_view::npos) value = value.substr(0, quote);
        if (key == "gene_id") id.assign(value);
        else if (key == "gene_type") type.assign(value);
        else if (key == "gene_name") name.assign(value);
    }
    return true;
}

}  // namespace

// Copies the pointer to the index, not the index itself, so a clone is cheap in memory. It has to
// be taken after init, since an index loaded later does not reach it. sums_ and label_ are not
// copied, as they are scratch for a single read.
std::unique_ptr<AssignGene> AssignGene::clone() const {
    auto c = std::make_unique<AssignGene>(name);
    c->shared = true;
    c->gtfPath = gtfPath;
    c->featureType = featureType;
    c->minMapq = minMapq;
    c->splitOnN = splitOnN;
    c->binWidth = binWidth;
    c->debug = debug;
    c->index = index;
    return c;
}

bool AssignGene::setOptions(const char* args) {
    if (!args) return true;
    std::map<std::string, std::string> kv;
    parseKeyValueList(args, ",", "=", kv);
    const std::pair<const char*, int32_t*> numbers[] = {
        {"min_mapq", &minMapq}, {"ref_interval", &binWidth}, {"split_on_N", &splitOnN}, {"debug", &debug}};
    bool ok = true;
    for (const auto& e : kv) {
        // Keys of no option are ignored; numbers are decimal.
        if (e.first == "gtf") gtfPath = e.second;
        else if (e.first == "type") featureType = e.second;
        // A number that can't be parsed clears ok but does not stop the loop, so the remaining
        // options are still read.
        for (const auto& n : numbers)
            if (e.first == n.first && !parseIntOption(name, e.first, e.second, INT32_MIN, INT32_MAX, n.second, 10))
                ok = false;
    }
    if (gtfPath.empty()) {
        fprintf(stderr, "%s: requires gtf\n", name.c_str());
        return false;
    }
    return ok;
}

bool AssignGene::init(FAHandle* reference) {
    if (!reference) {
        fprintf(stderr, "%s: requires reference\n", name.c_str());
        return false;
    }
    // Cleared so that the message below can't show an error left from an earlier call.
    errno = 0;
    std::unique_ptr<IOHandle> in = openTextInput(gtfPath.c_str());
    if (!in) {
        fprintf(stderr, "Failed to open file %s: %s\n", gtfPath.c_str(), strerror(errno));
        return false;
    }
    // Built aside and published only after a complete load; a failure leaves the previous index in
    // place.
    auto built = std::make_shared<GeneIndex>();
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIds;
    reference->getContigs(contigs, contigIds);
    for (const Contig& c : contigs) built->contigNames.emplace_back(c.name);
    // Must have its full size before loadGtf runs, which writes to it by contig number.
    built->maxLength.assign(contigs.size(), 0);
    const bool ok = loadGtf(in.get(), reference->getPath(), contigIds, *built);
    if (!ok) return false;
    index = std::move(built);
    return true;
}

// Stops at the first bad line. Errors use break instead of return, so that the buffer is freed at
// the single exit.
bool AssignGene::loadGtf(IOHandle* in, const std::string& referencePath, const std::map<std::string, int>& contigIds,
                         GeneIndex& out) {
    // Rows with the same gene_id share one GeneRecord, whose type and name come from the first
    // such row. lookup relies on this, as it sums overlap by record address. The records are
    // allocated one by one, so the addresses hold while out.genes grows.
    std::unordered_map<std::string, const GeneRecord*> byId;
    std::vector<std::string_view> cols;
    std::string id, type, geneName;
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    bool ok = true;
    while (ok && (n = IOHandle::getline(in, &buf, &cap, '\n', IOHandle::kTextLineLimit)) > 0) {
        if (n > 0 && buf[n - 1] == '\n') buf[--n] = 0;
        if (n > 0 && buf[0] == '#') continue;
        const std::string_view line(buf, size_t(n));
        splitColumns(line, cols);
        uint32_t start = 0, end = 0;
        id.clear();
        type.clear();
        geneName.clear();
        if (cols.size() != 9) {
            fprintf(stderr, "Unknown line in %s: %s\n", gtfPath.c_str(), buf);
            ok = false;
            break;
        }
        // Tested before the contig, so rows of other feature types may name contigs the reference
        // does not have.
        if (cols[2] != featureType) continue;
        auto contig = contigIds.find(std::string(cols[0]));
        if (contig == contigIds.end()) {
            fprintf(stderr, "gtf %s is not consistent with reference %s\n", gtfPath.c_str(), referencePath.c_str());
            ok = false;
            break;
        }
        if (!parseCoordinate(cols[3], 1, &start) || !parseCoordinate(cols[4], 0, &end) ||
            !parseAttributes(cols[8], id, type, geneName)) {
            fprintf(stderr, "Unknown line in %s: %s\n", gtfPath.c_str(), buf);
            ok = false;
            break;
        }
        if (id.empty()) {
            fprintf(stderr, "Incorrect line in %s: %s\n", gtfPath.c_str(), buf);
            ok = false;
            break;
        }
        const GeneRecord*& gene = byId[id];
        if (!gene) {
            out.genes.emplace_back(new GeneRecord{id, type, geneName});
            gene = out.genes.back().get();
        }
        // Turns the 1-based inclusive GTF span into a 0-based half-open one: 101 to 200 becomes
        // 100 to 200, of length 100. The lower limit of 1 on start keeps this subtraction from
        // wrapping.
        const uint32_t begin = start - 1;
        const int32_t length = begin < end ? int32_t(std::min<uint32_t>(end - begin, INT32_MAX)) : 0;
        // The longest interval of the contig tells lookup how far back it has to begin.
        int32_t& longest = out.maxLength[size_t(contig->second)];
        longest = std::max(longest, length);
        out.intervals[GeneIndex::Key{contig->second, begin, end}] = gene;
    }
    // ok is still true only if reading itself ended the loop; then 0 means end of file, and other
    // values are told apart here.
    if (ok && n == IOHandle::kLineTooLong) {
        fprintf(stderr, "Failed to read %s: a line longer than %zu bytes\n", gtfPath.c_str(),
                IOHandle::kTextLineLimit - 1);
        ok = false;
    } else if (ok && n < 0) {
        fprintf(stderr, "Failed to read %s: %s\n", gtfPath.c_str(), strerror(in->error() ? in->error() : EIO));
        ok = false;
    }
    free(buf);
    return ok;
}

// Adds the overlaps of the block [bs, be) to sums_. With a longest interval of 1000, a block
// 5000-5100 starts its search at 4000. An interval 4950-5030 then adds 30.
void AssignGene::lookup(int32_t contig, uint32_t bs, uint32_t be) {
    const GeneIndex& ix = *index;
    const int64_t low = std::max<int64_t>(int64_t(bs) - ix.maxLength[size_t(contig)], 0);
    // Every interval starting before low ends by bs; from low on all are seen.
    for (auto it = ix.intervals.lower_bound(GeneIndex::Key{contig, uint32_t(low), 0}); it != ix.intervals.end();
         ++it) {
        const GeneIndex::Key& k = it->first;
        // Relies on keys sorted by contig and then start: nothing after this one can reach the
        // block.
        if (k.contig != contig || k.start >= be) break;
        if (k.end <= bs) continue;
        const int64_t overlap = int64_t(std::min(k.end, be)) - int64_t(std::max(k.start, bs));
        // Drops intervals whose end is not above their start, which the loader lets in.
        if (overlap <= 0) continue;
        // Intervals of one gene, and the blocks of one read, add to the same entry.
        auto s = std::find_if(sums_.begin(), sums_.end(), [&](const auto& e) { return e.first == it->second; });
        if (s == sums_.end()) sums_.emplace_back(it->second, overlap);
        else s->second += overlap;
    }
}

// Labels the bin around the middle of the span. With binWidth 1000, the span 1500-1600 has its
// middle at 1549 and gives "_1000_2000" after the contig name. Without a positive width or a known
// contig the label is "NA".
void AssignGene::binLabel(int32_t contig, uint32_t start, uint32_t end) {
    if (binWidth <= 0 || contig < 0 || size_t(contig) >= index->contigNames.size()) {
        label_ = "NA";
        return;
    }
    const uint32_t r = uint32_t(binWidth);
    // An empty block at 0 would wrap below the contig start.
    const uint32_t mid = start + end == 0 ? 0 : (start + end - 1) / 2;
    char nums[32];
    snprintf(nums, sizeof nums, "_%u_%u", r * (mid / r), r * ((mid + r - 1) / r));
    label_ = index->contigNames[size_t(contig)];
    label_ += nums;
}

// Returns a reference to a name in the index or to label_, so the caller must use it before the
// next call on this object.
const std::string& AssignGene::geneTag(int32_t contig, int32_t pos, uint32_t end, uint8_t mapq,
                                       const uint32_t* cigar, int ncigar, const char* readName) {
    const uint32_t start = uint32_t(pos);
    if (int32_t(mapq) < minMapq) {
        binLabel(contig, start, end);
        return label_;
    }
    const bool known = contig >= 0 && size_t(contig) < index->maxLength.size();
    sums_.clear();
    uint32_t bs = start, p = start;
    for (int i = 0; i < ncigar; ++i) {
        const int op = bam_cigar_op(cigar[i]);
        const uint32_t len = bam_cigar_oplen(cigar[i]);
        // At position 100, 50M1000N50M gives the blocks 100-150 and 1150-1200. With splitOnN off,
        // the N falls to the next branch as an operation that consumes reference, and the single
        // block is 100-1200.
        if (op == BAM_CREF_SKIP && splitOnN) {
            if (known && p > bs) lookup(contig, bs, p);
            p += len;
            bs = p;
        } else if (bam_cigar_type(op) & 2) {
            p += len;
        }
    }
    // The last block has no N after it to close it.
    if (known && p > bs) lookup(contig, bs, p);

    const GeneRecord* best = nullptr;
    const GeneRecord* second = nullptr;
    int64_t bestSum = 0, secondSum = 0;
    // Keeps the two largest sums. One equal to the current best goes to second, so a tie shows as
    // bestSum == secondSum whatever the order of the genes.
    for (const auto& s : sums_) {
        if (!best || s.second > bestSum) {
            second = best;
            secondSum = bestSum;
            best = s.first;
            bestSum = s.second;
        } else if (!second || s.second > secondSum) {
            second = s.first;
            secondSum = s.second;
        }
    }
    if (debug && best && second && bestSum > 0 && secondSum > 0)
        fprintf(stderr, "overlap: %s %s %lld %s %lld\n", readName, best->geneName.c_str(),
                static_cast<long long>(bestSum), second->geneName.c_str(), static_cast<long long>(secondSum));
    // A tie names no gene: 80 against 50 returns the first, 80 against 80 falls through to the bin
    // label.
    if (best && bestSum > 0 && (!second || bestSum > secondSum)) return best->geneName;
    binLabel(contig, bs, p);
    return label_;
}

void AssignGene::apply(bam1_t* record) {
    const bam1_core_t& c = record->core;
    if (c.flag & BAM_FUNMAP) return;
    // The value may be label_, which stays put while the record changes.
    const uint32_t end = uint32_t(c.n_cigar_op ? bam1_ref_end(record, bam1_cigar(record)) : c.pos + 1);
    const std::string& gn =
        geneTag(c.refID, c.pos, end, c.mapq, bam1_cigar(record), c.n_cigar_op, bam1_qname(record));
    // The length includes the terminating NUL, which is part of a 'Z' value in BAM.
    if (bam1_aux_set(record, "GN", 'Z', int(gn.size() + 1), reinterpret_cast<const uint8_t*>(gn.c_str())) < 0)
        throw std::bad_alloc();
}

// Gives a Read the same tag by the same rules as the BAM record version; unmapped reads pass
// through unchanged.
Read* AssignGene::apply(Read* read) {
    if (read->flag & BAM_FUNMAP) return read;
    // The read's own fields: its contig index is the merged header's, its end
    // that of its record (one past POS without a CIGAR).
    const std::string& gn =
        geneTag(read->tid, int32_t(read->pos), read->end, read->mapq, read->cigar, read->ncigar, read->qname);
    return setTextTags(read, "GN", gn);
}

AssignGeneReadTransform::AssignGeneReadTransform(const std::string& name)
    : ReadFilter(name), engine(new AssignGene(name)) {}

// Takes over an engine that is already configured, which is how clone passes on the loaded index.
AssignGeneReadTransform::AssignGeneReadTransform(const std::string& name, std::unique_ptr<AssignGene> engine)
    : ReadFilter(name), engine(std::move(engine)) {}

// The reference is not needed, because the cloned engine shares the index already built.
std::unique_ptr<ReadTransform> AssignGeneReadTransform::clone(FAHandle* reference) const {
    return std::make_unique<AssignGeneReadTransform>(name, engine->clone());
}

void AssignGeneReadTransform::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,gtf=STRING\n", name);
    fprintf(stderr, "\n");
}

// A namespace-scope object, constructed during static initialisation without a call from
// elsewhere.
TemplateReadFilterBuilder<AssignGeneReadTransform> assignGeneReadTransformBuilder("AssignGeneReadTransform",
                                                                                  "__INTERNAL__", readFilterParamsOf("AssignGeneReadTransform"));
