/*
 * Splits VCF records into a sites file, written through the base class, and one file per sample
 * group. A record gets a line in each of these files, and the same RECID number in INFO ties the
 * lines together. open() builds the table from sample column to group, writeHeader() and copy()
 * both distribute samples by it, and close() clears it. The base writer must already be on the
 * contig when copy() is called, while copy() moves the group writers there itself. Record numbers
 * run on across contigs until the next open().
 */
#include "readdata/vcf/VCFSplitWriter.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/io/IOHandle.h"
#include "base/ThreadCoop.h"
#include "readdata/genome/VcfInfoEnd.h"
#include "readdata/vcf/VCFHeader.h"

VCFSplitWriter::VCFSplitWriter(const std::string& tool) : GVCFWriter(tool) {}

VCFSplitWriter::~VCFSplitWriter() = default;

// `groups` maps the path of each group file to the sample columns it takes, counted from 0.
// Negative columns are skipped, and a column listed twice is refused, even within one group.
void VCFSplitWriter::open(const std::string& path,
                          const std::map<std::string, std::vector<int>>& groups) {
    VCFWriter::open(path);
    for (const auto& g : groups) {
        const int gi = int(groupWriters.size());
        groupWriters.push_back(std::make_unique<VCFWriter>(name_));
        VCFWriter* w = groupWriters.back().get();
        w->open(g.first);
        int highest = -1;
        for (int c : g.second) {
            if (c < 0) continue;
            // The table grows as needed, and the gaps are filled with -1, which means no group.
            if (smgrps.size() < size_t(c) + 1) smgrps.resize(size_t(c) + 1, -1);
            if (smgrps[size_t(c)] >= 0)
                throw InvalidArgument(formatError(ERR_FMT("%s: Sample column %d is in two groups\n"),
                                                  name_.c_str(), c));
            smgrps[size_t(c)] = gi;
            highest = std::max(highest, c);
        }
        // Set after the loop, once the largest column is known: for columns 2, 0 and 5 the mark
        // goes on 5. A group without a valid column leaves highest at -1 and marks nothing.
        if (highest >= 0) smgrps[size_t(highest)] |= kLastInGroup;
        groupNames.push_back(g.first);
    }
    groupLines_.assign(groupWriters.size(), std::string());
    recordNumber = 0;
}

// The sites file gets a header without samples. Each group's header lists its samples in the order
// of the input columns, not in the order given to open(), because copy() appends the values in
// that same order. A sample in no group is left out of all headers.
void VCFSplitWriter::writeHeader(const VCFHeader& header) {
    VCFHeader copy(header);
    copy.samples.clear();
    VCFWriter::writeHeader(copy);
    for (size_t i = 0; i < groupWriters.size(); ++i) {
        copy.samples.clear();
        for (size_t s = 0; s < header.samples.size(); ++s)
            if (groupOf(s) == int(i)) copy.samples.push_back(header.samples[s]);
        groupWriters[i]->writeHeader(copy);
    }
}

int VCFSplitWriter::setAsync(thread_coop* pool) {
    for (const auto& w : groupWriters) w->setAsync(pool);
    return VCFWriter::setAsync(pool);
}

// Reads the lines between tci->begin and tci->end of src and appends them to the files. It may be
// called several times for one contig. Errors are printed where they occur and end in one
// exception at the bottom, so that write errors of all the files are reported too.
void VCFSplitWriter::copy(IOHandle* src, GenomeIndex::ContigIndex* tci) {
    if (!ci_ || ci_->name != tci->name)
        throw RuntimeError(formatError(ERR_FMT("%s: Split data of contig %s outside its contig\n"),
                                       name_.c_str(), tci->name.c_str()));
    for (const auto& w : groupWriters) {
        // A group writer may still be on the previous contig, which is then finished first. One
        // already on this contig is left alone, so its index goes on from the last call.
        if (w->currentContig() && w->currentContig()->name != tci->name) w->finishContig();
        if (!w->currentContig()) w->startContig(tci->name.c_str());
    }
    bool failed = false;
    if (src->seek(off_t(tci->begin), 0) < 0) {
        std::fputs(formatError(ERR_FMT("%s: Failed to read from temp file, %s\n"),
                               name_.c_str(), src->strerror()),
                   stderr);
        failed = true;
    }
    char buf[65536];
    char num[32];
    while (!failed) {
        const int64_t here = src->seek(0, 1);
        if (here >= tci->end) break;
        ssize_t n = src->read_until(buf, sizeof buf - 1, '\n');
        // The position is still before tci->end, so the end of the file here means that data is
        // missing.
        if (n <= 0) {
            std::fputs(formatError(ERR_FMT("%s: Failed to read from temp file, %s\n"),
                                   name_.c_str(), src->error() ? src->strerror() : "truncated"),
                       stderr);
            failed = true;
            break;
        }
        line_.assign(buf, size_t(n));
        // A line longer than the buffer arrives in pieces, which are joined until the newline is
        // reached.
        while (line_.back() != '\n') {
            n = src->read_until(buf, sizeof buf - 1, '\n');
            if (n <= 0) break;
            line_.append(buf, size_t(n));
        }
        if (line_.back() != '\n') {
            std::fputs(formatError(ERR_FMT("%s: Failed to read from temp file, %s\n"),
                                   name_.c_str(), src->error() ? src->strerror() : "truncated"),
                       stderr);
            failed = true;
            break;
        }
        // Lines starting with '#' go to the sites file only and use up no record number.
        if (line_[0] == '#') {
            out_->write(line_.data(), line_.size());
            continue;
        }
        size_t len = line_.size() - 1;  // without the newline
        const char* s = line_.data();
        // Column starts and ends.
        std::vector<std::pair<const char*, size_t>>& cols = colsScratch_;
        // The entries point into line_, so they hold only until the next line is read. Empty
        // columns are kept, which keeps the column numbers right.
        cols.clear();
        const char* p = s;
        for (;;) {
            const char* t = static_cast<const char*>(std::memchr(p, '\t', size_t(s + len - p)));
            if (!t) {
                cols.emplace_back(p, size_t(s + len - p));
                break;
            }
            cols.emplace_back(p, size_t(t - p));
            p = t + 1;
        }
        if (cols.size() < 2) {
            std::fprintf(stderr, "%s: corrupted temp file, no POS column at record %d\n",
                         name_.c_str(), recordNumber);
            failed = true;
            break;
        }
        if (cols[0].second != tci->name.size() ||
            std::memcmp(cols[0].first, tci->name.data(), cols[0].second) != 0) {
            std::fprintf(stderr, "%s: corrupted temp file, record %d is not on contig %s\n",
                         name_.c_str(), recordNumber, tci->name.c_str());
            failed = true;
            break;
        }
        char* e;
        const std::string posText(cols[1].first, cols[1].second);
        // Our own temp file, yet checked whole: a damaged one is refused.
        const unsigned long pos1 = std::strtoul(posText.c_str(), &e, 10);
        if (posText.empty() || *e || pos1 == 0) {
            std::fprintf(stderr, "%s: corrupted temp file, invalid POS column at record %d\n",
                         name_.c_str(), recordNumber);
            failed = true;
            break;
        }
        const uint32_t start = uint32_t(pos1 - 1);
        // Column 3 is REF: POS 100 with REF "ACG" gives start 99 and end 102. The INFO column may
        // change this end further down.
        uint32_t end = start + (cols.size() > 3 ? uint32_t(cols[3].second) : 0);
        const int recLen = std::snprintf(num, sizeof num, "RECID=%d", recordNumber);

        // Sites file: columns 0-6, then RECID joined to INFO.
        std::string& site = siteScratch_;
        site.clear();
        for (size_t c = 0; c < cols.size() && c < 7; ++c) {
            if (c) site.push_back('\t');
            site.append(cols[c].first, cols[c].second);
        }
        if (cols.size() > 7) {
            site.push_back('\t');
            site.append(num, size_t(recLen));
            const auto& info = cols[7];
            // A lone "." means empty INFO and is replaced, not extended. For record 7, "DP=10"
            // becomes "RECID=7;DP=10" and "." becomes "RECID=7".
            if (!(info.second == 1 && info.first[0] == '.')) {
                site.push_back(';');
                site.append(info.first, info.second);
            }
            vcfSpanEnd(std::string_view(info.first, info.second), std::string_view(cols[0].first, cols[0].second),
                       uint32_t(pos1), end);
        }
        site.push_back('\n');
        out_->write(site.data(), site.size());

        // Group files: site columns as dots, RECID, FORMAT, the group's samples.
        for (std::string& g : groupLines_) {
            // The five dots stand for ID, REF, ALT, QUAL and FILTER, so RECID lands in the INFO
            // column and the line keeps the VCF layout.
            g.assign(cols[0].first, cols[0].second);
            g.push_back('\t');
            g.append(cols[1].first, cols[1].second);
            g.append("\t.\t.\t.\t.\t.\t");
            g.append(num, size_t(recLen));
            if (cols.size() > 8) {
                g.push_back('\t');
                g.append(cols[8].first, cols[8].second);
            }
        }
        // Samples start at column 9, so column j belongs to sample j - 9. Going from left to right
        // gives the order that writeHeader() used for the names.
        for (size_t j = 9; j < cols.size(); ++j) {
            const int grp = groupOf(j - 9);  // columns beyond the table belong to no group
            if (grp < 0) continue;
            std::string& g = groupLines_[size_t(grp)];
            g.push_back('\t');
            g.append(cols[j].first, cols[j].second);
        }
        // A record that covers nothing still gets one position, so that it can be found through
        // the index.
        if (end <= start) end = start + 1;
        for (size_t i = 0; i < groupWriters.size(); ++i) {
            std::string& g = groupLines_[i];
            g.push_back('\n');
            groupWriters[i]->output()->write(g.data(), g.size());
            // All files are indexed with the same start and end, so a region query finds the same
            // records in the sites file and in each group file.
            groupWriters[i]->cache().add(start, end);
        }
        cache_.add(start, end);
        ++recordNumber;
    }
    for (const auto& w : groupWriters) {
        // The writes in the loop are not tested one by one; the error state of each output is
        // looked at here instead.
        if (w->output()->error()) {
            std::fputs(formatError(ERR_FMT("%s: Failed to write to file %s, %s\n"), name_.c_str(),
                                   w->path().c_str(), w->output()->strerror()),
                       stderr);
            failed = true;
        }
    }
    if (out_->error()) {
        std::fputs(formatError(ERR_FMT("%s: Failed to write to file %s, %s\n"), name_.c_str(),
                               path_.c_str(), out_->strerror()),
                   stderr);
        failed = true;
    }
    if (failed)
        throw RuntimeError(formatError(ERR_FMT("%s: Error splitting output"), name_.c_str()));
}

void VCFSplitWriter::close() {
    VCFWriter::close();
    // A writer that failed to close is still released, and only once.
    for (auto& w : groupWriters) {
        w->close();
        w.reset();
    }
    groupWriters.clear();
    groupNames.clear();
    // Without this, a later open() would find the old entries and refuse the columns as being in
    // two groups.
    smgrps.clear();
}
