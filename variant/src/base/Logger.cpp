#include "base/Logger.h"

#include <ctime>

namespace {

const char* const kLevelNames[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

// Writes to standard error as it is at each line (main replaces it with the
// masked stream after the static loggers are made).
class StdioLoggerEngine : public Logger::Engine {
public:
    ~StdioLoggerEngine() override { fflush(stderr); }

    void log(int level, const char* message, const char* tag) override {
        struct timeval now;
        gettimeofday(&now, nullptr);
        writeLogLine(stderr, now, level, message, tag);
    }

    int defaultLevel() const { return defaultLevel_; }

private:
    int defaultLevel_ = Logger::Info;
};

// Created by the first tagged logger (static initialisers run on one thread)
// and never deleted, so loggers of any file may log until the process ends.
StdioLoggerEngine* sharedEngine() {
    static StdioLoggerEngine* engine = [] {
        setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
        return new StdioLoggerEngine();
    }();
    return engine;
}

}  // namespace

const char* Logger::levelName(int level) {
    return level >= 0 && level <= Trace ? kLevelNames[level] : "?????";
}

Logger::Logger(const char* tag) : level_(Info), engine_(nullptr), tag_(tag) {
    if (!tag) {
        setvbuf(stderr, nullptr, _IOLBF, BUFSIZ);
        struct timeval now;
        gettimeofday(&now, nullptr);
        writeLogLine(stderr, now, Error, "Initial logger with NULL tag.", "INIT");
        fflush(stderr);
        return;
    }
    StdioLoggerEngine* engine = sharedEngine();
    level_ = engine->defaultLevel();
    engine_ = engine;
}

void writeLogLine(FILE* out, const struct timeval& now, int level, const char* message,
                  const char* tag) {
    // localtime_r: several threads may log at once.
    struct tm local;
    const time_t seconds = now.tv_sec;
    char stamp[64];
    if (!localtime_r(&seconds, &local) || strftime(stamp, sizeof stamp, "%F/%T", &local) == 0)
        stamp[0] = '\0';
    fprintf(out, "%s.%06d %s %s:%s\n", stamp, static_cast<int>(now.tv_usec), tag,
            Logger::levelName(level), message);
}
