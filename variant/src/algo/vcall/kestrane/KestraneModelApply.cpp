#include "algo/vcall/kestrane/KestraneModelApply.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "algo/vmodel/DNAModelApply/DNAModelApplyStream.h"
#include "base/Exception.h"
#include "base/ThreadCoop.h"
#include "readdata/io/IOHandle.h"

namespace {

constexpr size_t kForwardBytes = 65536;
constexpr int kPollMs = 10;

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Kestrane::ModelApply::ModelApply(const std::string& output, const std::string& apply, const std::string& model,
                                 const std::string& algo)
    : outputPath(output), applyPath(apply), modelPath(model), algoName(algo) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw RuntimeError(algoName + ": Failed to create socket pair: " + std::strerror(errno));
}

Kestrane::ModelApply::~ModelApply() {
    if (thread.joinable()) {
        // done never ran (the run failed before it): end both threads; the
        // run reports its own failure.
        try {
            stop();
        } catch (const std::exception&) {
        }
    }
    closeFd(fds[0]);
    closeFd(fds[1]);
}

void Kestrane::ModelApply::start(thread_coop* pool, const std::string& file) {
    followed = file;
    thread = startThread("Kestrane's model scoring", [this, pool] { run(pool); });
}

void Kestrane::ModelApply::stop() {
    char signal = 1;
    ssize_t n;
    do {
        // A forwarder that failed has closed its end: no SIGPIPE for that.
        n = ::send(fds[1], &signal, 1, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
        // Without the signal the forwarder would wait for ever.
        const int e = errno;
        ::shutdown(fds[1], SHUT_RDWR);
        thread.join();
        // The failure that closed the forwarder's end is the cause, not the
        // broken pipe it left.
        if (forwardFailure) std::rethrow_exception(forwardFailure);
        throw RuntimeError(algoName + ": Failed to poll socket: " + std::strerror(e));
    }
    thread.join();
}

void Kestrane::ModelApply::finish() {
    if (!thread.joinable()) return;
    stop();
    if (forwardFailure) std::rethrow_exception(forwardFailure);
    if (applyFailure) std::rethrow_exception(applyFailure);
}

void Kestrane::ModelApply::run(thread_coop* pool) {
    // The scoring tasks go ahead of the walkers' own top-level work.
    thread_coop::prioritize();
    std::thread forwarder = startThread("Kestrane's scored-output forwarder", [this] {
        try {
            forwardOutput();
        } catch (...) {
            forwardFailure = std::current_exception();
        }
    });
    try {
        // The streamer owns (and closes) a duplicate: the stage's own end
        // stays open for the end signal and for draining.
        const int fd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 0);
        if (fd < 0) throw RuntimeError(algoName + ": Failed to poll socket: " + std::strerror(errno));
        std::string input = "&" + std::to_string(fd);
        if (outputPath.size() > 2 && outputPath.compare(outputPath.size() - 3, 3, ".gz") == 0) input += ".gz";
        DNAModelApply::Streamer streamer(input, applyPath, modelPath, algoName, "");
        const size_t threads = pool ? pool->workerCount() : 1;
        streamer.run(pool, int(16 * (threads ? threads : 1)));
        streamer.close();
    } catch (...) {
        applyFailure = std::current_exception();
    }
    // What the streamer left unread is drained, so that the forwarder never
    // blocks on a full socket; it ends after the end signal.
    char sink[4096];
    for (;;) {
        const ssize_t n = ::read(fds[1], sink, sizeof sink);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        break;
    }
    forwarder.join();
}

void Kestrane::ModelApply::forwardOutput() {
    auto fail = [this](const char* text) {
        throw RuntimeError(algoName + ": Failed to poll socket: " + text);
    };
    // The socket handle owns the forwarder's end from here on: destroying it
    // (at the end or on a failure) closes it, and the streamer sees the end.
    const int fd = fds[0];
    fds[0] = -1;
    std::unique_ptr<IOHandle> socket(new POSIXIOHandle(fd, true));
    // The file the stage writes, followed as it grows: read unbuffered, so a
    // read at its end is tried again later.
    const std::unique_ptr<FILE, int (*)(FILE*)> file(fopenInput(followed.c_str()), std::fclose);
    if (!file) fail(std::strerror(errno));
    const int in = fileno(file.get());
    std::vector<char> buffer(kForwardBytes);
    bool endSeen = false;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(std::strerror(errno));
        if (n > 0) {
            if (socket->write(buffer.data(), size_t(n)) != n) fail(socket->strerror());
            continue;
        }
        // Caught up: what is buffered goes now, not when the next 16 KiB do.
        if (socket->flush() < 0) fail(socket->strerror());
        // The end signal counts only after a read found nothing more, so
        // every byte written before it is forwarded.
        if (endSeen) break;
        pollfd p = {fd, POLLIN, 0};
        const int r = ::poll(&p, 1, kPollMs);
        if (r < 0) {
            if (errno == EINTR) continue;
            fail(std::strerror(errno));
        }
        if (r == 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char signal;
        const ssize_t k = ::read(fd, &signal, 1);
        if (k < 0) {
            if (errno == EINTR) continue;
            fail(std::strerror(errno));
        }
        // 0: the stage's end is gone, and nobody waits for more.
        endSeen = true;
    }
    if (socket->close() < 0) fail(socket->strerror());
}
