/*
 * Clips that no reported junction explains are picked first, then written with the open candidates
 * as FASTQ reads, piped through the external command, and read back from its SAM output. The hits
 * are folded into the candidate lists and the clip realignments, from which the last step writes
 * records. The chosen clips are pointers into the caller's clip lists, and the realignments match
 * them by index, so neither may be resized or reordered between the dump and the final report.
 * Each failure on the way throws before any record is written.
 */
#include "algo/DIze/realign/RealignStage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/proc/ChildProcess.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "readdata/io/IOHandle.h"

namespace {

// The stage's two scratch files, removed whatever way the stage ends.
struct StageFiles {
    std::string fastq, sam;
    // The last argument is the length of the suffix kept behind the random part: ".fq" is 3
    // characters and ".sam" is 4, giving names like sv_realign_XXXXXX.fq.
    explicit StageFiles(const std::string& dir)
        : fastq(createScratchFile(dir, "sv_realign.fq", 3)), sam(createScratchFile(dir, "sv_realign.sam", 4)) {}
    StageFiles(const StageFiles&) = delete;
    StageFiles& operator=(const StageFiles&) = delete;
    ~StageFiles() {
        removeScratchFile(fastq);
        removeScratchFile(sam);
    }
};

// Owns one file descriptor and closes it at scope end; a negative value means there is nothing to
// close. Copying is barred because a second close could hit a number already reused for another
// file.
struct Descriptor {
    int fd;
    explicit Descriptor(int f) : fd(f) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

// The prefixes must be ones svReadNamePrefix knows, since the read name is the only link from a
// SAM line back to its candidate. Indexing realigns by contig creates the entry that the reader
// later fills for that contig's clips.
void writeFastq(const std::string& path, const RealignStageSettings& s, RealignStageData& d,
                const ClipPointerLists& chosen, ClipRealignments& realigns) {
    FILE* f = fopenRunFile(path.c_str());
    if (!f) throw RuntimeError(formatError(ERR_FMT("Failed to open file %s: %s\n"), path.c_str(), strerror(errno)));
    const RealignCandidateLists& c = d.candidates;
    dumpSingleCandidates(c.invSingle, f, "IS");
    dumpPairedCandidates(c.invDouble, f, "ID");
    dumpSingleCandidates(c.delDupSingle, f, "DS");
    dumpPairedCandidates(c.delDupDouble, f, "DD");
    for (const auto& [contig, clips] : chosen)
        dumpClipsForRealignment(clips, contig, d.groups, d.clips, realigns[contig], f, s.minMutLen,
                                s.initMinMutLen, s.minReadSupport, s.initMinReadSupport);
    // The error flag and errno are taken before fclose, which ends the stream and may change
    // errno. In the test below fclose comes first, so the file is closed even when an earlier
    // write failed.
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    if (std::fclose(f) != 0 || failed)
        throw RuntimeError(
            formatError(ERR_FMT("Failed to close file %s: %s\n"), path.c_str(), strerror(failed ? err : errno)));
}

// Runs the command. A command that could not start, failed, was killed or
// wrote no SAM at all fails the run, with its own last words: realignment
// records missing without a word would be a complete-looking, wrong call set.
void runAligner(const StageFiles& files, const RealignStageSettings& s) {
    // The FASTQ this run wrote, as the command's standard input.
    const std::unique_ptr<FILE, int (*)(FILE*)> in(fopenInput(files.fastq.c_str()), std::fclose);
    // Opened only when the input opened, so that errno still tells why the input failed when it is
    // copied into startError.
    Descriptor out(in ? openRunFile(files.sam.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC, 0666) : -1);
    ChildStatus st;
    if (!in || out.fd < 0)
        st.startError = errno;
    else
        st = runShellCommand(s.command, {s.reference}, fileno(in.get()), out.fd,
                             s.debug ? kShowChildErrors : kKeepChildErrors);
    std::string why = st.describe();
    if (st.succeeded()) {
        // A reply with not even a SAM header is no alignment at all.
        struct stat sam;
        if (fstat(out.fd, &sam) == 0 && sam.st_size > 0) return;
        why = "it wrote no SAM output";
    }
    throw RuntimeError(formatError(ERR_FMT("The realignment command %s failed: %s%s\n"), s.command.c_str(),
                                   why.c_str(), st.errorTail().c_str()));
}

}  // namespace

// An active clip is dropped at the first reported junction that agrees with either of its
// orientations; with nothing reported, every active clip is chosen. A contig whose clips are all
// dropped gets no entry.
ClipPointerLists chooseClipsForRealignment(ClipLists& clips, const std::vector<PMUGroup>& groups,
                                           const std::vector<JunctionSeq>& reported) {
    ClipPointerLists chosen;
    JunctionSeq forward, reverse;
    for (auto& [contig, list] : clips) {
        for (PointMtStruct& r : list) {
            if (!r.isActive(groups)) continue;
            junctionSequences(r, forward, reverse);
            bool explained = false;
            for (const JunctionSeq& e : reported) {
                if (junctionSequencesAgree(e, forward) || junctionSequencesAgree(e, reverse)) {
                    explained = true;
                    break;
                }
            }
            // The pointer refers to the element inside clips, so it dangles if that vector
            // reallocates.
            if (!explained) chosen[contig].push_back(&r);
        }
    }
    return chosen;
}

bool realignCandidates(const RealignStageSettings& s, RealignStageData& d) {
    if (s.command.empty()) return false;
    if (s.debug) std::fprintf(stderr, "\rRealigning...   \r");
    const ClipPointerLists chosen = chooseClipsForRealignment(d.clips, d.groups, d.reported);
    StageFiles files(s.tempDir);
    ClipRealignments realigns;
    // The FASTQ must be closed, and so flushed, before the command reads it; writeFastq does that
    // before returning.
    writeFastq(files.fastq, s, d, chosen, realigns);
    runAligner(files, s);
    // The reader said what it could not read.
    if (readRealignedSam(files.sam, chosen, d.coverage, d.samples, realigns, d.candidates, s.maxSvSize, true) != 0)
        throw RuntimeError(formatError(ERR_FMT("The realignment command %s wrote SAM output the stage cannot read\n"),
                                       s.command.c_str()));
    const RealignCandidateLists& c = d.candidates;
    // Reached only after the whole SAM was read. The five calls share d.out and the counter behind
    // d.svCount, so their order is the order of the records in the sink.
    writeImpreciseCandidates(c.invSingle, d.out, "INV", d.svCount, s.minSvSize, s.maxSvSize, true);
    writeImpreciseCandidates(c.invDouble, d.out, "INV", d.svCount, s.minSvSize, s.maxSvSize, true);
    writeRealignedCandidates(c.delDupSingle, d.out, d.svCount, s.minSvSize, s.maxSvSize);
    writeRealignedCandidates(c.delDupDouble, d.out, d.svCount, s.minSvSize, s.maxSvSize);
    reportClipRealignments(chosen, realigns, d.out, d.svCount, d.groups, d.reported, s.reportFusions, s.minSvSize,
                           s.maxSvSize);
    return true;
}
