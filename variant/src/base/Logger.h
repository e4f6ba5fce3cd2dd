// Tagged logger: one static Logger per component, all writing time-stamped
// lines to standard error through one shared engine. Levels 0..2 (ERROR, WARN,
// INFO) are written, DEBUG and TRACE suppressed.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <sys/time.h>

class Logger {
public:
    enum Level : int { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

    class Engine {
    public:
        virtual ~Engine() = default;
        virtual void log(int level, const char* message, const char* tag) = 0;
    };

    // tag is kept, not copied. A null tag leaves a logger that never writes.
    explicit Logger(const char* tag);

    bool enabled(int level) const { return engine_ != nullptr && level_ >= level; }
    int level() const { return level_; }
    Engine* engine() const { return engine_; }
    const char* tag() const { return tag_; }

    // Formats into a 1024-byte local buffer (longer text is cut to 1023).
    void vlog(int level, const char* fmt, va_list ap) const {
        if (!enabled(level)) return;
        char text[1024];
        vsnprintf(text, sizeof text, fmt, ap);
        engine_->log(level, text, tag_);
    }
    void log(int level, const char* fmt, ...) const __attribute__((format(printf, 3, 4))) {
        va_list ap;
        va_start(ap, fmt);
        vlog(level, fmt, ap);
        va_end(ap);
    }
    void error(const char* fmt, ...) const __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        vlog(Error, fmt, ap);
        va_end(ap);
    }
    void warn(const char* fmt, ...) const __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        vlog(Warn, fmt, ap);
        va_end(ap);
    }
    void info(const char* fmt, ...) const __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        vlog(Info, fmt, ap);
        va_end(ap);
    }
    void debug(const char* fmt, ...) const __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        vlog(Debug, fmt, ap);
        va_end(ap);
    }
    void trace(const char* fmt, ...) const __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        vlog(Trace, fmt, ap);
        va_end(ap);
    }

    // Five-character name of a level ("WARN " and "INFO " end in a space).
    static const char* levelName(int level);

private:
    int level_;
    Engine* engine_;
    const char* tag_;
};

// One line of the standard-error engine for the time now: local time as
// "%F/%T", ".", six digits of microseconds, " tag LEVEL:message\n". Apart from
// the engine so the format can be checked at a fixed time.
void writeLogLine(FILE* out, const struct timeval& now, int level, const char* message,
                  const char* tag);
