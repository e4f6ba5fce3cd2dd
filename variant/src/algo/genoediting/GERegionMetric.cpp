/*
 * Collects the gene-edit variants of one target window and writes them out as tab-separated
 * tables, with per-sample totals going into a shared summary. Each metric receives variants
 * through processVariant() and must be finished with done(). The mutation tables are written row
 * by row, while the other metrics gather sets of read keys and compute their figures in done().
 * Because they hold sets, a read name seen in several variants counts once per set. Output goes
 * through GETableFile, which throws when a file cannot be opened or completely written.
 */
#include "algo/genoediting/GERegionMetric.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/Exception.h"
#include "base/OutputStaging.h"

namespace {

// Index 0 is treatment and index 1 is control in all the two-element arrays of these metrics.
const char* const kSampleWord[2] = {"treatment", "control"};
const char* const kMutationsTable = "_mutations.txt";
const char* const kNonRefTable = "_non_ref.txt";
const char* const kIndelSizeTable = "_normalized_indel_size_ratio_treatment.txt";

std::string nucleotideTable(int s) { return std::string("_nucleotide_frequency_") + kSampleWord[s] + ".txt"; }
std::string frequencyTable(int s) { return std::string("_mutations_frequency_") + kSampleWord[s] + ".txt"; }

std::string alleleText(const Allele& a) {
    // The length test comes first because an empty allele has no bases[0] to read.
    if (a.length == 1 && a.bases[0] == Allele::kCodeNonRef) return "<NON_REF>";
    if (a.length == 0) return "-";
    return std::string(a.bases, size_t(a.length));
}

// An empty set prints as a dot, so the column is never blank.
std::string hashList(const ReadKeySet& s) { return s.empty() ? std::string(".") : s.join('|'); }

// A, C, G, T as 0..3; any other byte as A.
int baseCode(char b) {
    // The cast matters: toupper() is undefined for negative char values other than EOF.
    switch (std::toupper((unsigned char)b)) {
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return 0;
    }
}

// A zero total is replaced by 1, so an uncovered position gives 0.00 instead of a division by
// zero.
double pct(size_t n, size_t total) { return double(n) * (100.0 / double(total == 0 ? 1 : total)); }

}  // namespace

// ---------------------------------------------------------------- files

GETableFile::GETableFile(const std::string& path) : path_(path) {
    // An empty staged name means staging failed, and err then holds what stageOutput() reported.
    // The exception names the final path, not the staged one.
    int err = 0;
    const std::string staged = stageOutput(path, &err);
    if (!staged.empty()) {
        f_ = fopenRunFile(staged.c_str());
        if (!f_) err = errno;
    }
    if (!f_) throw RuntimeError("GeneEditEvaluator: Failed to open output file " + path + ": " + strerror(err));
}

// Only a fallback for unwinding: it closes the stream without reporting errors, so a writer that
// wants failures noticed has to call close().
GETableFile::~GETableFile() {
    if (f_) fclose(f_);
}

// The error flag is read before fclose() because the stream is gone afterwards, and fclose()
// itself can fail while flushing. Clearing f_ before the throw keeps the destructor from closing
// twice and makes a second call harmless.
void GETableFile::close() {
    if (!f_) return;
    const bool bad = ferror(f_) != 0;
    const int rc = fclose(f_);
    f_ = nullptr;
    if (bad || rc != 0) throw RuntimeError("GeneEditEvaluator: Failed to write output file " + path_);
}

std::string GERegionMetric::tablePath(const std::string& suffix) const {
    return prefix_ + "_" + window_.name + suffix;
}

// Lists the names a target's tables can have, built the same way as tablePath(): prefix "out" and
// target "T1" give "out_T1_mutations.txt". Some may not exist after a run, such as the control
// tables without a mock sample. A new table suffix has to be added here too.
std::vector<std::string> GERegionMetric::targetTablePaths(const std::string& prefix, const std::string& target) {
    const std::string suffixes[] = {kMutationsTable,    kNonRefTable,       kIndelSizeTable, nucleotideTable(0),
                                    nucleotideTable(1), frequencyTable(0), frequencyTable(1)};
    std::vector<std::string> paths;
    for (const std::string& suffix : suffixes) paths.push_back(prefix + "_" + target + suffix);
    return paths;
}

// ---------------------------------------------------------------- mutations

GERegionMetric_Mutations::GERegionMetric_Mutations(const IntervalList::Target& window, const std::string& prefix,
                                                   int debug)
    : GERegionMetric(window, prefix), debug_(debug), mutations_(tablePath(kMutationsTable)),
      nonRef_(tablePath(kNonRefTable)) {
    // Both files get their header at construction, so they exist even if no variant follows. The
    // columns must stay in step with the row written in processVariant().
    for (const GETableFile* f : {&mutations_, &nonRef_})
        fprintf(f->get(), "#CHROM\tStart\tEnd\tRef\tAlt\ttreatment_ReadHash\tcontrol_ReadHash\tregion\t"
                          "total_reads_treatment\tedit_reads_treatment\ttotal_reads_control\tedit_reads_control\t"
                          "pvalue\tdiff_len%s",
                debug_ ? "\tflag\n" : "\n");
}

void GERegionMetric_Mutations::processVariant(Locus, const GeneEditVariant& v,
                                              const GeneEditEvaluator::CandidateInfo& info, const ReadKeySet*) {
    // Zero flags mark an accepted edit, printed as E in debug mode. Flagged candidates appear only
    // in debug mode, as C.
    const int cls = info.flags == 0 ? 2 : 0;
    if (cls == 0 && !debug_) return;
    FILE* f = (v.isNonRef() ? nonRef_ : mutations_).get();
    // adjEnd is exclusive, so 100 and 103 print as 100 and 102. The temporary strings behind the
    // c_str() calls live until the call returns.
    fprintf(f, "%s\t%d\t%d\t%s\t%s\t%s\t%s\t%s\t%d\t%d\t%d\t%d\t%.03f\t%d", window_.contig ? window_.contig : "",
            int(info.adjStart), int(info.adjEnd) - 1, alleleText(v.ref).c_str(), alleleText(v.alt).c_str(),
            hashList(info.readHashes[0]).c_str(), hashList(info.readHashes[1]).c_str(), window_.name.c_str(),
            info.depth[0], info.altCnt[0], info.depth[1], info.altCnt[1], info.pvalue, v.sizeDiff());
    if (debug_) fprintf(f, "\t%c\n", cls == 2 ? 'E' : 'C');
    else fputc('\n', f);
}

// Closing explicitly lets a write error surface as an exception.
void GERegionMetric_Mutations::done() {
    mutations_.close();
    nonRef_.close();
}

// ---------------------------------------------------------------- indel sizes

void GERegionMetric_IndelSize::processVariant(Locus, const GeneEditVariant& v,
                                              const GeneEditEvaluator::CandidateInfo& info,
                                              const ReadKeySet edited[2]) {
    // Only accepted variants that change the length are entered. A name with two variants of the
    // same size counts once, but one with two different sizes counts under both.
    if (info.flags != 0 || v.isNonRef()) return;
    const int size = v.sizeDiff();
    if (size == 0) return;
    for (int s = 0; s < 2; ++s) sizes_[s][size].merge(edited[s]);
}

void GERegionMetric_IndelSize::done() {
    // The ratio is relative to the sum over all sizes, not to the region's reads: 3 names at one
    // size and 1 at another give 75.00 and 25.00. Without treatment indels no file is created.
    size_t sum = 0;
    for (const auto& e : sizes_[0]) sum += e.second.size();
    if (sum == 0) return;
    GETableFile out(tablePath(kIndelSizeTable));
    fprintf(out.get(), "Indel size\tNormalized ratio%%\n");
    for (const auto& e : sizes_[0]) fprintf(out.get(), "%d\t%.02f\n", e.first, 100.0 * double(e.second.size()) / double(sum));
    out.close();
}

// ---------------------------------------------------------------- nucleotides

GERegionMetric_Nucleotide::GERegionMetric_Nucleotide(const IntervalList::Target& window, const std::string& prefix,
                                                     const ReadKeySet regionReads[2], const std::string& windowRef,
                                                     bool mockPresent)
    : GERegionMetric(window, prefix), regionReads_(regionReads), ref_(windowRef), mock_(mockPresent) {
    // Pads a short reference with N, or cuts a long one, so that ref_[i] is valid for every window
    // position.
    ref_.resize(width(), 'N');
    // Five sets per position: A, C, G, T in the order of baseCode(), then deletion at index 4.
    for (auto& b : bases_) b.resize(width() * 5);
}

void GERegionMetric_Nucleotide::processVariant(Locus, const GeneEditVariant& v,
                                               const GeneEditEvaluator::CandidateInfo& info, const ReadKeySet*) {
    if (v.isNonRef() || v.alt.length > v.ref.length) return;
    const Locus ws = window_.start, we = window_.end;
    if (v.alt.length < v.ref.length) {
        // Clipping keeps the index inside the window: for window 100 to 110, a deletion from 98 to
        // 103 marks 100, 101 and 102.
        const Locus from = std::max(info.adjStart, ws), to = std::min(info.adjEnd, we);
        for (Locus p = from; p < to; ++p)
            for (int s = 0; s < 2; ++s) bases_[s][size_t(p - ws) * 5 + 4].merge(info.readHashes[s]);
        return;
    }
    if (v.alt.length == 0 || info.adjStart < ws || info.adjStart >= we) return;
    int code;
    // An ALT base other than A, C, G or T is dropped here, whereas baseCode() would count it as A.
    switch (std::toupper((unsigned char)v.alt.bases[0])) {
    case 'A': code = 0; break;
    case 'C': code = 1; break;
    case 'G': code = 2; break;
    case 'T': code = 3; break;
    default: return;
    }
    for (int s = 0; s < 2; ++s) bases_[s][size_t(info.adjStart - ws) * 5 + size_t(code)].merge(info.readHashes[s]);
}

void GERegionMetric_Nucleotide::done() {
    static const int kOrder[4] = {0, 2, 1, 3};  // A, G, C, T columns
    // The control table is written only when there is a mock sample.
    for (int s = 0; s < (mock_ ? 2 : 1); ++s) {
        GETableFile out(tablePath(nucleotideTable(s)));
        FILE* f = out.get();
        fprintf(f, "POS\tNucleotide\tA\tG\tC\tT\t-\tA%%\tG%%\tC%%\tT%%\t-%%\n");
        for (size_t i = 0; i < width(); ++i) {
            const ReadKeySet* b = &bases_[s][i * 5];
            size_t n[5];
            ReadKeySet any;
            for (int k = 0; k < 5; ++k) {
                n[k] = b[k].size();
                any.merge(b[k]);
            }
            // Region reads found in none of the five sets are taken to carry the reference base.
            // With reference A, 10 region reads, 2 of them in G and 1 in deletion, A gets 7 and
            // prints as 70.00. An N in the reference adds them to the A column.
            n[baseCode(ref_[i])] += ReadKeySet::countMinus(regionReads_[s], any);
            const size_t total = n[0] + n[1] + n[2] + n[3] + n[4];
            fprintf(f, "%d\t%c", int(window_.start + Locus(i)), ref_[i]);
            for (int k : kOrder) fprintf(f, "\t%d", int(n[k]));
            fprintf(f, "\t%d", int(n[4]));
            for (int k : kOrder) fprintf(f, "\t%0.2f", pct(n[k], total));
            fprintf(f, "\t%0.2f\n", pct(n[4], total));
        }
        out.close();
    }
}

// ---------------------------------------------------------------- edit frequency

GERegionMetric_MutationFreq::GERegionMetric_MutationFreq(const IntervalList::Target& window,
                                                         const std::string& prefix, const ReadKeySet regionReads[2],
                                                         TargetSummary* summary, bool mockPresent, bool omit)
    : GERegionMetric(window, prefix), regionReads_(regionReads), summary_(summary), mock_(mockPresent), omit_(omit) {
    for (auto& s : sets_) s.resize(width() * KINDS);
}

void GERegionMetric_MutationFreq::processVariant(Locus, const GeneEditVariant& v,
                                                 const GeneEditEvaluator::CandidateInfo& info,
                                                 const ReadKeySet edited[2]) {
    if (info.flags != 0) return;
    const Locus ws = window_.start, we = window_.end;
    // The non-ref test has to come first: the symbolic allele has length 1 and would pass for a
    // deletion against a longer reference.
    if (!v.isNonRef() && v.alt.length < v.ref.length) {
        const Locus from = std::max(info.adjStart, ws), to = std::min(info.adjEnd, we);
        for (Locus p = from; p < to; ++p)
            for (int s = 0; s < 2; ++s) sets_[s][size_t(p - ws) * KINDS + DEL].merge(edited[s]);
        return;
    }
    if (info.adjStart < ws || info.adjStart >= we) return;
    // What is left after the deletion branch is non-ref, equal in length or longer, and is entered
    // at adjStart only.
    const int kind = v.isNonRef() ? NONREF : v.alt.length == v.ref.length ? SUB : INS;
    for (int s = 0; s < 2; ++s) sets_[s][size_t(info.adjStart - ws) * KINDS + size_t(kind)].merge(edited[s]);
}

void GERegionMetric_MutationFreq::done() {
    for (int s = 0; s < (mock_ ? 2 : 1); ++s) {
        std::unique_ptr<GETableFile> out;
        // With omit_ set no table is opened, but the loop below still runs to fill the summary.
        if (!omit_) {
            out.reset(new GETableFile(tablePath(frequencyTable(s))));
            fprintf(out->get(), "POS\tSubstitutions\tInsertions\tDeletions\tIndels\tModified\tSubstitutions%%\t"
                                "Insertions%%\tDeletions%%\tIndels%%\tModified%%\n");
        }
        // regionReads_ points at the caller's array, which must still be alive when done() runs.
        const ReadKeySet& R = regionReads_[s];
        ReadKeySet all[KINDS];
        for (size_t i = 0; i < width(); ++i) {
            const ReadKeySet* k = &sets_[s][i * KINDS];
            // This merge must stay ahead of the continue, since the summary needs the window-wide
            // sets even without a table.
            for (int j = 0; j < KINDS; ++j) all[j].merge(k[j]);
            if (!out) continue;
            // Sets are united, not their sizes added: SUB {a, b} and DEL {b, c} give 3 modified
            // names, not 4. If the region holds a to e, the total is 3 + 2 = 5 and modified is
            // 60.00 percent. Non-ref reads do not enter these rows.
            const ReadKeySet indels = ReadKeySet::unite(k[INS], k[DEL]);
            const ReadKeySet modified = ReadKeySet::unite(k[SUB], indels);
            const size_t total = modified.size() + ReadKeySet::countMinus(R, modified);
            const size_t n[5] = {k[SUB].size(), k[INS].size(), k[DEL].size(), indels.size(), modified.size()};
            fprintf(out->get(), "%u", unsigned(window_.start + Locus(i)));
            for (size_t x : n) fprintf(out->get(), "\t%zu", x);
            for (size_t x : n) fprintf(out->get(), "\t%0.2f", pct(x, total));
            fputc('\n', out->get());
        }
        if (out) out->close();
        const ReadKeySet indels = ReadKeySet::unite(all[INS], all[DEL]);
        const ReadKeySet without = ReadKeySet::unite(all[SUB], indels);
        const ReadKeySet with = ReadKeySet::unite(all[NONREF], without);
        // The counts of one sample for the whole window. GE_TOTAL is the size of the union of
        // region reads and modified reads, non-ref included. Without a mock sample the control
        // entries are not touched here.
        uint32_t* c = summary_->counts[s];
        c[GE_TOTAL] = uint32_t(ReadKeySet::countMinus(R, with) + with.size());
        c[GE_SUBSTITUTIONS] = uint32_t(all[SUB].size());
        c[GE_DELETIONS] = uint32_t(all[DEL].size());
        c[GE_INSERTIONS] = uint32_t(all[INS].size());
        c[GE_INDELS] = uint32_t(indels.size());
        c[GE_NON_REF] = uint32_t(all[NONREF].size());
        c[GE_MODIFIED_WITHOUT_NON_REF] = uint32_t(without.size());
        c[GE_MODIFIED_WITH_NON_REF] = uint32_t(with.size());
    }
}
