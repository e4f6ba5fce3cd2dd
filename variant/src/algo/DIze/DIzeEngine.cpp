/*
 * Runs one shard of the evidence scan. init() opens two part files, each exec() stretch is turned
 * into a padded window whose reads are fetched and passed to detectSoftClips, which gets both
 * files, and done() closes them and returns their paths for merging. The window bounds set in
 * init() are what exec() clips against, so init() must come first. After done() both file pointers
 * are null, which leaves the destructor nothing to close.
 */
#include "algo/DIze/DIzeEngine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>

#include "algo/DIze/SoftClipDetect.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/Profile.h"
#include "readdata/reads/ReadCache.h"

namespace {

// Context kept on both sides of every scanned read.
constexpr Locus kPad = 150;

}  // namespace

DIze::Engine::Engine(const AlgoContext& ctx, DIze& owner) : Algo::Engine(ctx, owner), dize_(owner) {}

DIze::Engine::~Engine() {
    // A shard abandoned by a failed run: its parts are scratch and go with it.
    if (dataOut_) std::fclose(dataOut_);
    if (mateOut_) std::fclose(mateOut_);
}

void DIze::Engine::init() {
    Algo::Engine::init();
    const Locus contigLength = context.contig ? context.contig->length : context.shard.end;
    // Raising begin to kPad first keeps the difference from going below zero: a shard starting at
    // 100 gives 0, one starting at 1000 gives 850.
    windowBegin = std::max(context.shard.begin, kPad) - kPad;
    windowEnd = std::min<Locus>(context.shard.end + kPad, contigLength);
    auto open = [&](const std::string& file, std::string& part, FILE*& out) {
        part = tempfile(file, 0);
        out = fopenRunFile(part.c_str());
        if (!out)
            throw InvalidArgument(dize_.getName() + ": cannot open file " + part + ", " + std::strerror(errno));
    };
    open(dize_.dataPath(), dataPart_, dataOut_);
    open(dize_.matePath(), matePart_, mateOut_);
}

void DIze::Engine::exec(Locus begin, Locus end) {
    static ProfileCounter* travCounter = getProfileCounter("SVTrav");
    ProfileTimer travTimer(travCounter);
    ScanWindow w = scanWindowOf(begin, end, context.shard.begin, context.shard.end, windowEnd, windowBegin);
    w.contig = context.shard.contig;
    scanBegin_ = w.scanBegin;
    scanEnd_ = w.scanEnd;
    fetchBegin_ = w.fetchBegin;
    fetchEnd_ = w.fetchEnd;
    // A stretch that leaves nothing to scan ends here, before any read is fetched.
    if (scanBegin_ >= scanEnd_) return;

    std::list<Read*> reads;
    {
        static ProfileCounter* fetchCounter = getProfileCounter("fetch");
        ProfileTimer fetchTimer(fetchCounter);
        if (!context.reads || !context.reads->fetch(fetchBegin_, fetchEnd_, int(dize_.param().readFlagMask), reads))
            return;
    }
    static ProfileCounter* detCounter = getProfileCounter("SCDet");
    ProfileTimer detTimer(detCounter);
    detectSoftClips(w, reads, dize_.param(), dize_.tumorIndex(), context.pool, context.reference, dataOut_,
                    mateOut_);
}

void DIze::Engine::closeParts() {
    struct Part {
        FILE** file;
        const std::string* path;
    };
    // Each member is nulled before a failure can throw, so the destructor cannot close that file
    // twice, yet still closes a mate file the loop had not reached.
    for (Part p : {Part{&dataOut_, &dataPart_}, Part{&mateOut_, &matePart_}}) {
        FILE* f = *p.file;
        *p.file = nullptr;
        errno = 0;
        // A full disk shows at the flush; the part must not be merged short.
        const bool ok = std::fflush(f) == 0 && !std::ferror(f);
        // stdio may fail without setting errno; EIO then stands in, so the message never reports
        // success.
        const int err = errno ? errno : EIO;
        const bool closed = std::fclose(f) == 0;
        const int closeErr = errno ? errno : EIO;
        if (!ok || !closed)
            throw RuntimeError(formatError(ERR_FMT("%s: Failed to close file %s: %s\n"), dize_.getName().c_str(),
                                           p.path->c_str(), std::strerror(ok ? closeErr : err)));
    }
}

Algo::Result* DIze::Engine::done() {
    closeParts();
    auto r = std::make_unique<DIze::Result>();
    r->dataPart = dataPart_;
    r->matePart = matePart_;
    return r.release();
}
