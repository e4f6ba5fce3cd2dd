// Runs a command under resource limits and writes what it used to a file,
// for the cost sweeps.
//   rusage_run [--cpu SECONDS] [--as BYTES] [--fsize BYTES] REPORT CMD [ARG...]
// REPORT gets one line "STATUS CPU_SECONDS PEAK_KB": the exit status (or
// minus the signal that ended the command), its user plus system time and
// its peak resident memory. A child of the test's own process would not do:
// a forked process keeps the peak of the memory it was forked from across
// exec, so every run would weigh at least what the Python test weighs. This
// process is small, and its child starts from it. The limits are the
// command's: past --cpu seconds of CPU it gets SIGXCPU, past --as bytes of
// address space its allocations fail, past --fsize bytes a file it writes
// stops growing; it leaves no core file.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool limit(int resource, rlim_t soft, rlim_t hard) {
    const struct rlimit r = {soft, hard};
    if (setrlimit(resource, &r) == 0) return true;
    fprintf(stderr, "rusage_run: setrlimit: %s\n", strerror(errno));
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    long cpu = 0, as = 0, fsize = 0;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
        char* end = nullptr;
        const long v = strtol(argv[i + 1], &end, 10);
        if (!*argv[i + 1] || *end || v <= 0) break;
        if (!strcmp(argv[i], "--cpu")) cpu = v;
        else if (!strcmp(argv[i], "--as")) as = v;
        else if (!strcmp(argv[i], "--fsize")) fsize = v;
        else break;
    }
    if (argc - i < 2) {
        fprintf(stderr, "usage: rusage_run [--cpu SECONDS] [--as BYTES] [--fsize BYTES] REPORT CMD [ARG...]\n");
        return 2;
    }
    const char* report = argv[i];
    char** command = argv + i + 1;
    const pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "rusage_run: fork: %s\n", strerror(errno));
        return 2;
    }
    if (pid == 0) {
        if (!limit(RLIMIT_CORE, 0, 0) || (cpu && !limit(RLIMIT_CPU, rlim_t(cpu), rlim_t(cpu) + 1)) ||
            (as && !limit(RLIMIT_AS, rlim_t(as), rlim_t(as))) ||
            (fsize && !limit(RLIMIT_FSIZE, rlim_t(fsize), rlim_t(fsize))))
            _exit(126);
        execvp(command[0], command);
        fprintf(stderr, "rusage_run: %s: %s\n", command[0], strerror(errno));
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) {
            fprintf(stderr, "rusage_run: wait4: %s\n", strerror(errno));
            return 2;
        }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    const double seconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    FILE* out = fopen(report, "w");
    if (!out || fprintf(out, "%d %.6f %ld\n", code, seconds, usage.ru_maxrss) < 0 || fclose(out) != 0) {
        fprintf(stderr, "rusage_run: cannot write %s\n", report);
        return 2;
    }
    return 0;
}
