// A task pool of n idle workers for tests, stopped when it goes out of scope.
#pragma once

#include "base/ThreadCoop.h"

struct Pool {
    thread_coop pool;
    explicit Pool(int n) {
        for (int i = 0; i < n; ++i) pool.startWorker([] {});
    }
    ~Pool() { pool.stopPool(); }
};
