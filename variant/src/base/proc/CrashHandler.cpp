/*
 * Writes a crash report to standard error when a fatal signal or an escaped exception ends the
 * process, and answers small questions about the machine and the process. An escaped exception is
 * first described by the terminate handler, which then aborts, so the signal handler adds
 * registers and a backtrace to the same report. A shortage of system resources ends with status 1
 * and no backtrace instead. The signal path formats through a stack buffer, while the terminate
 * path uses stdio and strings. The remaining functions query the system and do not depend on the
 * handlers.
 */
#include "base/proc/CrashHandler.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <system_error>
#include <typeinfo>
#include <ucontext.h>
#include <unistd.h>

#if defined(__linux__) || defined(__FreeBSD__)
#include <sys/auxv.h>
#include <sched.h>
#include <thread>
#endif
#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/proc/ProcFiles.h"

namespace {

// Formats into a stack buffer and writes with write(2): the fatal-signal
// handler may not touch stdio or the allocator, whose locks the crashing
// thread may hold.
class SignalSafeWriter {
public:
    // Buffered text reaches the descriptor at the end of the writer's scope, so that scope must
    // close before the process is ended.
    ~SignalSafeWriter() { flush(); }

    // Resumes short writes and retries interrupted ones; on another error the rest is dropped.
    // Either way used_ returns to zero, which lets put() store a character right after a flush
    // without overrunning the buffer.
    void flush() {
        size_t done = 0;
        while (done < used_) {
            const ssize_t n = write(STDERR_FILENO, buf_ + done, used_ - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        used_ = 0;
    }
    SignalSafeWriter& put(char c) {
        if (used_ == sizeof buf_) flush();
        buf_[used_++] = c;
        return *this;
    }
    SignalSafeWriter& str(const char* s) {
        while (*s) put(*s++);
        return *this;
    }
    // %-<width>s
    SignalSafeWriter& left(const char* s, int width) {
        int n = 0;
        for (; s[n]; ++n) put(s[n]);
        for (; n < width; ++n) put(' ');
        return *this;
    }
    // %d, or %-<width>d
    SignalSafeWriter& dec(long value, int width = 0) {
        char digits[24];
        int n = 0;
        // Negating in unsigned arithmetic keeps the most negative long well defined, as its
        // magnitude does not fit a signed long.
        unsigned long v = value < 0 ? 0UL - static_cast<unsigned long>(value)
                                    : static_cast<unsigned long>(value);
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        // Taken before the digits are written, because that loop counts n down to zero. For -12 in
        // width 5, len is 3 and two blanks follow.
        int len = n + (value < 0);
        if (value < 0) put('-');
        while (n) put(digits[--n]);
        for (; len < width; ++len) put(' ');
        return *this;
    }
    // %0<width>lx
    SignalSafeWriter& hex(unsigned long value, int width) {
        // Sixteen digits hold a 64-bit value at four bits each. The do loop gives zero one digit,
        // and 0x1f in width 8 comes out as 0000001f.
        char digits[16];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 0xf];
            value >>= 4;
        } while (value);
        for (int pad = n; pad < width; ++pad) put('0');
        while (n) put(digits[--n]);
        return *this;
    }
    // %p as the C library prints it
    SignalSafeWriter& ptr(const void* p) {
        if (!p) return str("(nil)");
        return str("0x").hex(reinterpret_cast<unsigned long>(p), 1);
    }

private:
    char buf_[512];
    size_t used_ = 0;
};

// Prints the registers as they stood when the signal arrived, taken from the saved context and not
// from the handler's own frame. On a platform without a branch here only the heading appears.
void dumpRegisters(SignalSafeWriter& out, const ucontext_t* uc) {
    out.str("Registers:\n");
#if defined(__aarch64__)
    const mcontext_t& mc = uc->uc_mcontext;
    // The "x" and a number padded to 5 fill the same six columns as the names "sp" and "pc" below.
    for (int i = 0; i <= 30; ++i) out.str(" x").dec(i, 5).put(' ').hex(mc.regs[i], 16).put('\n');
    out.put(' ').left("sp", 6).put(' ').hex(mc.sp, 16).put('\n');
    out.put(' ').left("pc", 6).put(' ').hex(mc.pc, 16).put('\n');
    out.put(' ').left("cpsr", 6).put(' ').hex(static_cast<uint32_t>(mc.pstate), 8).put('\n');
#elif defined(__x86_64__) && defined(__linux__)
    static const struct {
        const char* name;
        int index;
    } kRegs[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},
                 {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"rbp", REG_RBP}, {"r8", REG_R8},
                 {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12},
                 {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15}, {"rsp", REG_RSP},
                 {"rip", REG_RIP}};
    const greg_t* g = uc->uc_mcontext.gregs;
    for (const auto& r : kRegs)
        out.put(' ').left(r.name, 6).put(' ').hex(static_cast<unsigned long>(g[r.index]), 16).put('\n');
    out.put(' ').left("eflags", 6).put(' ').hex(static_cast<uint32_t>(g[REG_EFL]), 8).put('\n');
#else
    (void)uc;
#endif
}

void onFatalSignal(int sig, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    {
        SignalSafeWriter out;
        if (info) {
            out.str("Signal ").dec(sig).str(":\n");
            out.str(" code   ").dec(info->si_code).put('\n');
            out.str(" addr   ").ptr(info->si_addr).put('\n');
        }
        if (context) dumpRegisters(out, static_cast<const ucontext_t*>(context));
        // The frame array lives on the stack, so deeper traces are cut at 256 entries.
        void* frames[256];
        const int n = backtrace(frames, 256);
        if (n > 0) {
            out.str("Backtrace:\n");
            // backtrace_symbols_fd writes straight to the descriptor, so the buffered text must go
            // out first or the frames would appear ahead of their heading.
            out.flush();
            backtrace_symbols_fd(frames, n, STDERR_FILENO);
        }
    }
    // SA_RESETHAND already restored the default action; make sure of it, then
    // raise again so that a signal sent by kill or raise (which would not
    // recur on return) still ends the process. A fault or an abort would end
    // it anyway, the same way.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // The signal is blocked while its own handler runs, so this one stays pending and ends the
    // process when the handler returns.
    raise(sig);
    errno = savedErrno;
}

[[noreturn]] void onTerminate() {
    std::exception_ptr current = std::current_exception();
    // Terminate can be called with no exception in flight; there is nothing to describe then, and
    // the abort leads to the signal handler's report.
    if (!current) abort();
    const std::type_info* type = abi::__cxa_current_exception_type();
    const char* mangled = type ? type->name() : "";
    // A leading '*' is not part of the mangled name and would make demangling fail.
    if (*mangled == '*') ++mangled;
    std::string message;
    try {
        // Rethrowing is the way to reach the object behind an exception_ptr. The system_error
        // handler must stay ahead of the std::exception one, its base class, or the shortage case
        // would never be recognised.
        std::rethrow_exception(current);
    } catch (const std::system_error& e) {
        message = e.what();
        if (message.empty()) message = e.code().message();
        // A thread or process the system would not start (its limit met)
        // is a shortage of the machine's, not a fault of the program: said
        // as such, without a crash report.
        if (e.code() == std::errc::resource_unavailable_try_again) {
            fprintf(stderr, "Error: the system would not give the run a resource it needs: %s (the limit of "
                            "processes and threads may be reached: see ulimit -u)\n",
                    message.c_str());
            fflush(stderr);
            discardRunOutputs(true);
            // _exit runs no exit handlers or static destructors and flushes no stdio, hence the
            // explicit fflush above.
            _exit(1);
        }
    } catch (const ResourceError& e) {
        // A thread the system would not start before the run could catch
        // it (the signal watcher's, at start-up): the message says what.
        fprintf(stderr, "%s\n", e.what());
        fflush(stderr);
        discardRunOutputs(true);
        _exit(1);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
    }
    // Stays nonzero unless demangling succeeds, in which case the readable name is printed in
    // place of the mangled one.
    int status = -1;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    fprintf(stderr, "Uncaught exception \"%s\": %s\n",
            status == 0 && demangled ? demangled : mangled, message.c_str());
    fflush(stderr);
    free(demangled);
    // A run that dies here leaves no partial output behind.
    discardRunOutputs(true);
    // Raises SIGABRT, whose handler appends the backtrace; clean-up has to come before it because
    // abort does not return.
    abort();
}

void buildSystemInfo(char* text, size_t size) {
    size_t used = 0;
    auto append = [&](const char* fmt, auto... args) {
        // snprintf returns the length it wanted, so after a truncation used may pass size. This
        // test then stops later appends before size - used can wrap around.
        if (used >= size) return;
        const int n = snprintf(text + used, size - used, fmt, args...);
        if (n > 0) used += static_cast<size_t>(n);
    };
    text[0] = '\0';
    struct utsname uts;
    if (uname(&uts) == 0) append("os version: %s %s\n", uts.sysname, uts.release);
    const unsigned long cap0 = hardwareCapabilities(0);
    const unsigned long cap1 = hardwareCapabilities(1);
    // Zero also means that the word could not be read, so the text ends after the system line.
    if (cap0 == 0) return;
    // %08lx: some capability words have bits above 32.
    append("  features: %08lx %08lx\n", cap0, cap1);
#if defined(__aarch64__)
    if (cap0 & (1UL << 11)) {  // HWCAP_CPUID: MIDR_EL1 may be read from user space
        unsigned long midr;
        __asm__ volatile("mrs %0, midr_el1" : "=r"(midr));
        append("   main id: %08x\n", static_cast<unsigned>(midr));
    }
#elif defined(__x86_64__)
    unsigned eax, ebx, ecx, edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) append("   main id: %08x\n", eax);  // signature
#endif
}

}  // namespace

void installCrashHandlers() {
    // Loads the unwinder now: doing it inside the handler would allocate.
    void* none[1];
    backtrace(none, 0);

    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = onFatalSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESETHAND restores the default action on entry, so a second fault of the same kind inside
    // the handler ends the process rather than recursing.
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    for (int sig : {SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGSEGV}) sigaction(sig, &action, nullptr);

    std::set_terminate(onTerminate);
}

const char* systemInfo() {
    static char text[1024];
    // The static initialiser runs the build once, even with concurrent first callers, and the
    // comma expression supplies its value. The returned pointer stays valid for the whole run.
    static const bool built = (buildSystemInfo(text, sizeof text), true);
    (void)built;
    return text;
}

unsigned usableProcessorCount() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    // Fails when the kernel's CPU mask is larger than cpu_set_t; the hardware count below then
    // serves. With taskset to 4 of 64 processors this gives 4.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return unsigned(n);
    }
#endif
    const unsigned hw = std::thread::hardware_concurrency();
    // The standard library may answer 0 for unknown, and callers are promised at least 1.
    return hw ? hw : 1;
}

double currentTimeSeconds() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Follows the system clock, so a clock adjustment between two calls shows up in their
    // difference.
    return tv.tv_sec + tv.tv_usec * 1e-6;
}

long getPeakRss() {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    // Linux reports ru_maxrss in kilobytes: 2048 becomes 2097152 bytes.
    return usage.ru_maxrss << 10;
}

long getCurrentRss() {
    long pages = 0;
    // The second field of statm is the resident page count. The skipped first field is not counted
    // by sscanf, so success is 1, and an empty text falls to 0.
    if (sscanf(readProcSelfFile("statm").c_str(), "%*s %ld", &pages) != 1) pages = 0;
    return pages * sysconf(_SC_PAGESIZE);
}

unsigned long hardwareCapabilities(unsigned index) {
    if (index > 1) return 0;
#if defined(__linux__) && defined(AT_HWCAP) && defined(AT_HWCAP2)
    // getauxval gives 0 for an absent entry, so a caller cannot tell that from a word with no bits
    // set.
    return getauxval(index == 0 ? AT_HWCAP : AT_HWCAP2);
#elif defined(__FreeBSD__)
    unsigned long value = 0;
    if (elf_aux_info(index == 0 ? AT_HWCAP : AT_HWCAP2, &value, sizeof value) != 0) return 0;
    return value;
#else
    return 0;
#endif
}
