/*
 * Adds up tested pairs from several threads under one lock and prints a stderr line when the whole
 * percentage enters a new multiple of five.
 */
#include "algo/DIze/SecondStage.h"

#include <cstdio>

#include "base/CrashHandler.h"

void SecondStageProgress::advance(uint64_t count) {
    if (count == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t old = done_;
    done_ += count;
    if (total_ == 0) return;
    const uint64_t pOld = old * 100 / total_, pNew = done_ * 100 / total_;
    // Going from 4% to 11% prints one line, with 11. Past this test pNew is at least 5, so the
    // division below never meets zero.
    if (pNew / 5 <= pOld / 5) return;
    const double elapsed = currentTimeSeconds() - start_;
    const double remaining = elapsed / double(pNew) * double(100 - std::min<uint64_t>(pNew, 100));
    std::fprintf(stderr,
                 "DIze 2nd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, cur mem %dMB, peak mem %dMB\n",
                 int(pNew), elapsed, remaining, int(getCurrentRss() >> 20), int(getPeakRss() >> 20));
}

uint64_t SecondStageProgress::done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
}
