// The per-walker worker of DIze: per shard two part files, per exec stretch
// one scan window whose pair records and clip records it writes.
#pragma once

#include <cstdio>
#include <string>

#include "algo/DIze/DIze.h"

class DIze::Engine : public Algo::Engine {
public:
    // The algo must outlive the engine. Also used by embedding callers.
    Engine(const AlgoContext& ctx, DIze& owner);
    ~Engine() override;

    void init() override;
    void exec(Locus begin, Locus end) override;
    Algo::Result* done() override;

private:
    void closeParts();

    DIze& dize_;
    std::string dataPart_;
    std::string matePart_;
    FILE* dataOut_ = nullptr;
    FILE* mateOut_ = nullptr;
    Locus scanBegin_ = 0, scanEnd_ = 0;
    Locus fetchBegin_ = 0, fetchEnd_ = 0;
};
