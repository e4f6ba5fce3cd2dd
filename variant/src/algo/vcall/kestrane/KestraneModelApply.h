// The caller scoring its own output with the DNA model while it runs: a
// forwarding thread follows the output file as the merger appends to it and
// copies its bytes into one end of a socket pair; a model-apply thread runs
// the DNA model streamer on the other end and writes the scored VCF. A
// single byte sent back through the socket says the output is complete.
#pragma once

#include <exception>
#include <string>
#include <thread>

#include "algo/vcall/kestrane/Kestrane.h"

class thread_coop;

class Kestrane::ModelApply {
public:
    // Creates the socket pair; RuntimeError starting with algo when it
    // cannot.
    ModelApply(const std::string& outputPath, const std::string& applyPath, const std::string& modelPath,
               const std::string& algo);
    // Stops and joins the threads when finish never ran, then closes the
    // descriptors still open.
    ~ModelApply();
    ModelApply(const ModelApply&) = delete;
    ModelApply& operator=(const ModelApply&) = delete;

    // Starts the stage following file, the output as it is being written
    // (its staged name), with the scoring tasks on pool.
    void start(thread_coop* pool, const std::string& file);
    // Sends the end signal once the output is closed, waits for the scored
    // VCF, and rethrows the first failure of either thread.
    void finish();

private:
    void run(thread_coop* pool);
    void forwardOutput();
    // Sends the end signal and joins the model-apply thread.
    void stop();

    std::string outputPath;
    std::string applyPath;
    std::string modelPath;
    std::string algoName;
    std::string followed;
    std::thread thread;
    int fds[2] = {-1, -1};  // the forwarder's end, the streamer's end
    // Set on their threads, read after joining them.
    std::exception_ptr forwardFailure, applyFailure;
};
