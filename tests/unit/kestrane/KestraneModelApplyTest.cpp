// The caller's model-apply stage on its own: a file that is still growing,
// the end signal sent before the forwarder has read anything, a stage that
// never finished, and the failures of its two threads reaching finish().
#include "../../support/TestPool.h"
#include "algo/vcall/kestrane/KestraneModelApply.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "algo/algo/ModelOption.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/ThreadCoop.h"
#include "../../support/TestUtil.h"

namespace {

// Drives Kestrane::ModelApply with real files: VCF text goes in, start() and finish() run the
// stage, and the scored output's data lines must equal the input's. Successful runs call
// commitRunOutputs() before the output is read; failed or abandoned ones call discardRunOutputs().
// The model ID in this header has to equal the model_ID that model() writes, or finish() throws.
const char* kHeader =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=100000>\n"
    "##QuorvaneModelID=id-1\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";

std::string scratch(const std::string& name) {
    return testutil::processScratch(name);
}

// The file name comes from the ID, so a second call with the same ID writes the same path again.
// EXPECT is used because ASSERT needs a function that returns void.
std::string model(const std::string& id) {
    nlohmann::json doc = {{"model_ID", id},         {"algo_name", "Kestrane"}, {"algo_param", ""},
                          {"SNP_model", ""},        {"INDEL_model", ""},       {"model_version", 20240331}};
    const std::string p = scratch(id + ".model");
    EXPECT_TRUE(writeModelBundle(p, "##Created\n", doc.dump()));
    return p;
}

// Covers the half-open range [from, to) in steps of 3, so records(1, 90000) gives 30000 lines, at
// positions 1 to 89998.
std::string records(unsigned from, unsigned to) {
    std::string text;
    for (unsigned pos = from; pos < to; pos += 3)
        text += "chr1\t" + std::to_string(pos) + "\t.\tA\tC\t50.00\tPASS\tDP=10\tGT\t0/1\n";
    return text;
}

// Reads plain or gzip text alike, since gzread passes uncompressed data through. Header lines are
// dropped, so a comparison covers the records alone.
std::string dataLines(const std::string& path) {
    gzFile f = gzopen(path.c_str(), "rb");
    EXPECT_TRUE(f != nullptr) << path;
    std::string text;
    char buf[65536];
    // gzread returns 0 at the end and a negative number on an error. Both stop the loop, so a
    // broken file shows up as missing records.
    int n;
    while (f && (n = gzread(f, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    if (f) gzclose(f);
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') out += line + "\n";
    return out;
}

TEST(KestraneModelApply, EndSignalBeforeTheForwarderCaughtUpLosesNothing) {
    const std::string file = scratch("early.vcf");
    const std::string body = records(1, 90000);
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before the stage starts.
    std::ofstream(file) << kHeader << body;
    const std::string out = scratch("early.scored.vcf.gz");
    Pool p(4);
    {
        Kestrane::ModelApply stage(file, out, model("id-1"), "Kestrane");
        stage.start(&p.pool, file);
        // Nothing waits between start() and finish(), so the end signal can arrive while most of
        // the 30000 records are still unread.
        stage.finish();
    }
    ASSERT_TRUE(commitRunOutputs());
    EXPECT_EQ(dataLines(out), body);
}

TEST(KestraneModelApply, FollowsAGrowingFile) {
    const std::string file = scratch("grow.vcf");
    std::ofstream writer(file);
    // The flush makes the header visible to the stage while the writer stays open.
    writer << kHeader << std::flush;
    const std::string out = scratch("grow.scored.vcf.gz");
    Pool p(2);
    Kestrane::ModelApply stage(file, out, model("id-1"), "Kestrane");
    stage.start(&p.pool, file);
    std::string body;
    for (unsigned step = 0; step < 5; ++step) {
        const std::string part = records(1 + step * 20000, 1 + (step + 1) * 20000);
        // Half a line first: the streamer must wait for the rest.
        writer << part.substr(0, 7) << std::flush;
        // The pause gives the stage time to meet the unfinished line. In the second step the first
        // 7 characters are "chr1", a tab and "20", the beginning of position 20001, which would
        // pass for a position of its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
        writer << part.substr(7) << std::flush;
        body += part;
    }
    // Closing first puts the last records into the file before finish() sends the end signal.
    writer.close();
    stage.finish();
    ASSERT_TRUE(commitRunOutputs());
    EXPECT_EQ(dataLines(out), body);
}

TEST(KestraneModelApply, FailuresReachFinish) {
    const std::string file = scratch("fail.vcf");
    std::ofstream(file) << kHeader << records(1, 3000);
    Pool p(2);
    struct Case {
        const char* what;
        // follow is the path given to start(), while the constructor gets the existing file in
        // every case, so only the followed path can be absent.
        std::string follow, model, message;
        int waitMs;
    } cases[] = {
        {"output not readable", scratch("absent.vcf"), model("id-1"),
         "Kestrane: Failed to poll socket: No such file or directory", 0},
        // The forwarder has failed and closed its end before the end signal:
        // its failure is reported, not the broken pipe (nor a SIGPIPE).
        {"output not readable, finish late", scratch("absent.vcf"), model("id-1"),
         "Kestrane: Failed to poll socket: No such file or directory", 200},
        {"model of another caller run", file, model("id-2"), "Kestrane: The Model ID does not match:", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Kestrane::ModelApply stage(file, scratch("fail.scored.vcf.gz"), c.model, "Kestrane");
        stage.start(&p.pool, c.follow);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.waitMs));
        try {
            stage.finish();
            // Reached only if finish() returns without throwing, which is itself a failure here.
            ADD_FAILURE() << "finished";
        } catch (const RuntimeError& e) {
            // Only the beginning is compared, so a message may go on with details after the
            // expected text.
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
        }
        discardRunOutputs();
    }
}

TEST(KestraneModelApply, StageThatNeverFinishedEndsItsThreads) {
    const std::string file = scratch("never.vcf");
    std::ofstream(file) << kHeader << records(1, 300);
    Pool p(2);
    {
        // The closing brace runs the destructor with no finish() before it. A destructor that
        // waited for an end signal would hang the test here.
        Kestrane::ModelApply started(file, scratch("never.scored.vcf.gz"), model("id-1"), "Kestrane");
        started.start(&p.pool, file);
    }
    { Kestrane::ModelApply idle(file, scratch("idle.vcf.gz"), model("id-1"), "Kestrane"); }
    discardRunOutputs();
}

}  // namespace
