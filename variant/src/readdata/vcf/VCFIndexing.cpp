/*
 * Builds a position index for a VCF, either over the file as it stands or over a copy written
 * along the way. One loop reads the lines, passes header lines on, parses each data line with
 * VCFCache::Event and feeds its start and end to the index of the current contig. For a copy, the
 * header is held in memory until the first data line, because the contig list is handed to the
 * index before the first contig index is made. The records of a contig must stand together with
 * starts that do not decrease. The index is saved last, after the copy is closed.
 */
#include "readdata/vcf/VCFIndexing.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/io/BGZFHandle.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/io/GzipHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

// Looks at the last path component only, so a dot in a directory name does not count:
// "run.gz/calls" gives false, "calls.vcf.gz" gives true. The match is case-sensitive.
bool lastExtIsGz(const char* path) {
    const char* name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    const char* ext = std::strrchr(name, '.');
    return ext && std::strcmp(ext, ".gz") == 0;
}

}  // namespace

void indexVcfFile(const char* tool, thread_coop* pool, const char* input, const char* output) {
    if (std::strcmp(input, "-") == 0 && !output)
        throw InvalidArgument(formatError(ERR_FMT("%s: Indexing of stdin not supported\n"), tool));
    if (output && std::strcmp(output, "-") == 0)
        throw InvalidArgument(formatError(ERR_FMT("%s: Output to stdout not supported\n"), tool));

    const char* indexPath = output ? output : input;
    std::unique_ptr<IOHandle> out;
    std::unique_ptr<MallocIOHandle> staging;
    if (output) {
        // Old index files go before the copy is created, so a failure later on cannot leave a
        // stale index beside new data.
        removeIndexFiles(output);
        out = openIOHandleGz(output, "w");
        if (!out)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to create file %s, %s\n"), tool,
                                           output, std::strerror(errno)));
        staging.reset(new MallocIOHandle());
    }

    std::unique_ptr<IOHandle> in;
    if (std::strcmp(input, "-") == 0)
        in.reset(new POSIXIOHandle(0, false));
    else
        in = openIOHandle(input, "r");
    if (!in)
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to open file %s, %s\n"), tool,
                                       input, std::strerror(errno)));
    // A copy is indexed by positions in the output, so any gzip input will do. In place, the index
    // stores positions of the input itself, which calls for BGZF, whose blocks can be entered one
    // by one. Stdin ("-") has no extension and is read as plain text.
    if (lastExtIsGz(input)) {
        if (output)
            in.reset(new GzipHandle(std::move(in), -1));
        else
            in.reset(new BGZFHandle(std::move(in), -1));
    }

    // Done only after the input has opened, so an input that cannot be opened keeps its index
    // files.
    if (!output) removeIndexFiles(input);
    GenomeIndex::Param param;
    param.preset = "vcf";
    std::unique_ptr<GenomeIndex> index = createGenomeIndex(indexPath, param);

    IOHandle* cur = output ? static_cast<IOHandle*>(out.get()) : nullptr;
    GenomeIndex::ContigIndex* ci = nullptr;
    std::unique_ptr<GenomeIndex::ContigIndex> ciGuard;
    // The cache gets the addresses of cur and ci, because both change during the run. The pool is
    // attached while cur still names the real output; only then is cur pointed at staging.
    VCFWriter::AsyncIndexCache cache(&cur, &ci);
    if (output && pool) cache.attach(pool);
    if (output) cur = staging.get();

    VCFHeader header;
    if (!output) {
        // Reading the header moves the stream, so it is rewound afterwards. The loop then sees the
        // file from its first line and lineNo counts header lines too.
        header.read(in.get());
        header.source = input;
        if (in->seek(0, 0) < 0)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to read from file %s, %s\n"), tool,
                                           input, in->strerror()));
    }

    auto readError = [&]() {
        return RuntimeError(formatError(ERR_FMT("%s: Failed to read from file %s, %s\n"), tool,
                                        input, in->strerror()));
    };
    auto writeError = [&]() {
        return RuntimeError(formatError(ERR_FMT("%s: Failed to write to file %s, %s\n"), tool,
                                        output, out->strerror()));
    };
    // Moves the held header to the real output and makes that the current target. Dropping staging
    // also records that this has happened, which the check after the loop relies on.
    auto flushStaging = [&]() {
        const size_t n = staging->length();
        if (n && out->write(staging->bytes(), n) != ssize_t(n)) throw writeError();
        if (out->flush() < 0) throw writeError();
        staging.reset();
        cur = out.get();
    };
    // Pending entries are flushed before done() is called on the contig index. Ownership then
    // passes from ciGuard to the index, and the null ci makes the main loop start a new contig
    // index.
    auto finishContig = [&]() {
        cache.flush();
        ci->done();
        index->addContigIndex(ciGuard.release());
        ci = nullptr;
    };

    char buf[1024];
    std::string line;
    std::vector<char> fields;
    int lineNo = 0;
    for (;;) {
        // Taken before the read, since a contig's index starts at the position where its first
        // line begins.
        const int64_t lineStart = output ? 0 : int64_t(in->seek(0, 1));
        ssize_t n = in->read_until(buf, 1023, '\n');
        if (n < 0) throw readError();
        if (n == 0) break;
        ++lineNo;
        line.assign(buf, size_t(n));
        bool multi = false;
        while (line.back() != '\n') {
            n = in->read_until(buf, 1023, '\n');
            if (n < 0) throw readError();
            if (n == 0) break;
            multi = true;
            line.append(buf, size_t(n));
        }
        if (line.back() != '\n' && multi)
            throw RuntimeError(formatError(ERR_FMT("%s: Truncated file %s\n"), tool, input));
        if (line[0] == '#') {
            if (output && cur->write(line.data(), line.size()) != ssize_t(line.size()))
                throw writeError();
            continue;
        }
        // Columns: CHROM, POS, ID and REF are needed; INFO is the eighth.
        size_t len = line.size();
        while (len && (line[len - 1] == '\n' || line[len - 1] == '\r')) --len;
        const char* s = line.data();
        const char* stop = s + len;
        const char* col[9];
        int nc = 0;
        col[nc++] = s;
        for (const char* p = s; p < stop && nc < 9; ++p)
            if (*p == '\t') col[nc++] = p + 1;
        if (nc < 4)
            throw RuntimeError(formatError(ERR_FMT("%s: Too few fields at line %d\n"), tool, lineNo));
        // col[1] is one past the tab, so the minus one leaves the tab out: in "chr1\t100" col[1]
        // is at offset 5 and the name has 4 characters.
        const std::string chrom(col[0], size_t(col[1] - 1 - col[0]));
        const std::string posText(col[1], size_t(col[2] - 1 - col[1]));
        // POS and the end as the reader takes them: a line the reader would
        // refuse (POS 0 or not a number, END before POS) is refused here,
        // before its position can wrap around in the index.
        fields.assign(s, stop);
        // parse() writes zeros over the tabs, so it gets this terminated copy while `line` stays
        // intact for the output.
        fields.push_back(0);
        VCFCache::Event ev;
        if (ev.parse(fields.data()) < 0)
            throw RuntimeError(formatError(ERR_FMT("%s: Malformed record at line %d in file %s\n"), tool,
                                           lineNo, input));
        const uint32_t start = ev.pos;
        uint32_t end = ev.end;

        if (!ci) {
            if (output) {
                MemoryIOHandle view(staging->bytes(), staging->length());
                header.read(&view);
                header.source = input;
                flushStaging();
            }
            // Contigs come grouped by assembly, and the first group that holds this record's
            // contig is handed to the index. If none does, setContigs is not called and the contig
            // is still indexed under its name.
            for (const auto& kv : header.getContigs()) {
                bool found = false;
                for (const Contig& c : kv.second)
                    if (chrom == c.name) found = true;
                if (found) {
                    index->setContigs(kv.second);
                    break;
                }
            }
        } else if (ci->name != chrom) {
            finishContig();
            // The contigs finished so far, including the one just closed, are in the index by now.
            // Finding the new name there means its records are split up: chr1, chr2, chr1 is
            // refused at the third run.
            GenomeIndex::ContigIndex* had = index->getContigIndex(chrom.c_str());
            if (had) {
                index->releaseContigIndex(had);
                throw RuntimeError(
                    formatError(ERR_FMT("%s: Input file %s is not sorted at line %d (%s:%s)\n"),
                                tool, input, lineNo, chrom.c_str(), posText.c_str()));
            }
        }
        if (!ci) {
            ciGuard.reset(index->newContigIndex(chrom.c_str()));
            ci = ciGuard.get();
            // The output position is taken before this line is written, so the contig begins
            // exactly at its first record.
            ci->start(output ? int64_t(out->seek(0, 1)) : lineStart);
        }
        if (output && out->write(line.data(), line.size()) != ssize_t(line.size()))
            throw writeError();
        // A record that covers nothing is still indexed at its own position.
        if (end <= start) end = start + 1;
        // A record may be in the contig index already or still wait in the cache, so the new start
        // is compared with both. Equal starts pass. Starts are zero-based, hence the plus one in
        // the message.
        const int64_t pendingStart = cache.lastPendingStart();
        if ((ci->count > 0 && start < ci->pos) || (pendingStart >= 0 && start < pendingStart))
            throw RuntimeError(
                formatError(ERR_FMT("%s: Input file %s is not sorted at line %d (%s:%d)\n"), tool,
                            input, lineNo, ci->name.c_str(), int(start + 1)));
        if (output)
            cache.add(start, end);
        else
            ci->add(start, end, int64_t(in->seek(0, 1)));
    }
    if (ci) finishContig();
    // staging still exists only if no data line came; the copy then consists of the header alone.
    if (output && staging) flushStaging();
    if (output) {
        const int rc = out->close();
        if (rc < 0) throw writeError();
        cache.detach();
    }
    if (!index->save(indexPath))
        throw RuntimeError(formatError(ERR_FMT("%s: Failed to save index"), tool));
}
