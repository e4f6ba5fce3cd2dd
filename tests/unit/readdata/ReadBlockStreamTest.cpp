// The block pipeline's read-filter stage: raw filters, then read filters on
// BAMReads with the room they ask for, survivors written back; the same bytes
// sequentially and on 2 and 8 threads, and pysam's transcription as oracle.
#include "readdata/reads/ReadBlockStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "BamTestUtil.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/bam/RawReadFilter.h"
#include "readdata/bam/ReadStream.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadFilter.h"
#include "base/ThreadCoop.h"

using namespace bamtest;

namespace {

const std::string kOracle = std::string(QV_TESTDATA_DIR) + "/../tests/unit/readdata/read_block_oracle.py";

// Drops records whose name bytes sum to a multiple of 5.
class DropByName : public RawReadFilter {
public:
    DropByName() : RawReadFilter("drop_by_name") {}
    bam1_t* apply(bam1_t* b, int) override {
        unsigned sum = 0;
        for (const char* p = bam1_qname(b); *p; ++p) sum += uint8_t(*p);
        return sum % 5 == 0 ? nullptr : b;
    }
    std::unique_ptr<RawReadFilter> clone() const override { return std::unique_ptr<RawReadFilter>(new DropByName()); }
};

// Drops every read at an odd position.
class DropOdd : public ReadFilter {
public:
    DropOdd() : ReadFilter("drop_odd") {}
    Read* apply(Read* r) override { return r->pos % 2 ? nullptr : r; }
    std::unique_ptr<ReadTransform> clone(FAHandle*) const override { return std::unique_ptr<ReadTransform>(new DropOdd()); }
};

// Replaces every read by a new one with mapping quality 7.
class Replace : public ReadFilter {
public:
    Replace() : ReadFilter("replace") {}
    Read* apply(Read* r) override {
        BAMRead* copy = new BAMRead(&static_cast<BAMRead*>(r)->bam, r->rg, 0);
        copy->mapq = 7;
        return copy;
    }
    std::unique_ptr<ReadTransform> clone(FAHandle*) const override { return std::unique_ptr<ReadTransform>(new Replace()); }
};

// Appends XT:Z:t-<name> in the room it asked for; counts reads that lacked it.
class AddTag : public ReadFilter {
public:
    AddTag() : ReadFilter("add_tag") {}
    int extraSize(const ReadGroup*, const bam1_t* b) override { return int(strlen(bam1_qname(b))) + 8; }
    Read* apply(Read* r) override {
        BAMRead* b = static_cast<BAMRead*>(r);
        const std::string v = std::string("t-") + bam1_qname(&b->bam);
        const int32_t room = int32_t(b->bam.data_cap) - b->bam.data_len;
        if (room < int32_t(v.size()) + 4) ++tooSmall;
        b->setTag("XT", 'Z', int(v.size()) + 1, v.c_str());
        return r;
    }
    std::unique_ptr<ReadTransform> clone(FAHandle*) const override { return std::unique_ptr<ReadTransform>(new AddTag()); }
    int tooSmall = 0;
};

// Collects the bytes of every record written.
class BytesWriter : public ReadWriter {
public:
    BytesWriter() : ReadWriter("bytes", {}) { openedPath = path; }
    int write(const bam1_t* b) override {
        bytes.append(reinterpret_cast<const char*>(&b->core), sizeof(b->core));
        bytes.append(reinterpret_cast<const char*>(b->data), size_t(b->data_len));
        ++records;
        return 0;
    }
    int doneBam() override { return 0; }
    void enableAsync(thread_coop*) override {}
    std::string bytes;
    int records = 0;
};

std::unique_ptr<thread_coop> makePool(int n) {
    if (!n) return nullptr;
    std::unique_ptr<thread_coop> p(new thread_coop());
    for (int i = 0; i < n; ++i) p->startWorker([] {});
    return p;
}

struct Filters {
    DropByName raw;
    DropOdd drop;
    Replace replace;
    AddTag tag;
    std::vector<RawReadFilter*> raws;
    std::vector<ReadFilter*> reads;
    explicit Filters(const std::string& c) {
        if (c.find("raw") != std::string::npos) raws.push_back(&raw);
        if (c.find("drop") != std::string::npos) reads.push_back(&drop);
        if (c.find("replace") != std::string::npos) reads.push_back(&replace);
        if (c.find("tag") != std::string::npos) reads.push_back(&tag);
    }
};

// The sample BAM as a stream, its header read.
struct Sample {
    std::unique_ptr<BAMHandle> handle{openBamFile(testdata("sample.bam").c_str(), nullptr, 0)};
    BamStream source{handle.get(), 0};
    Sample() { EXPECT_GE(handle->readHeader(), 0); }
};

const char* const kCases[] = {"raw", "drop", "replace", "tag", "raw,drop,replace,tag"};

TEST(ReadBlockStream, SameBytesOnAnyThreadCount) {
    for (const char* c : kCases) {
        std::string first;
        for (int threads : {0, 2, 8}) {
            SCOPED_TRACE(std::string(c) + " threads " + std::to_string(threads));
            auto pool = makePool(threads);
            Sample in;
            Filters f(c);
            BytesWriter w;
            ReadBlockStream bs(nullptr, &in.source, &w, f.reads, f.raws, nullptr, 1 << 30, 3, pool.get(), 97);
            EXPECT_EQ(bs.run(), 0);
            EXPECT_EQ(bs.recordsRead, 14604);
            EXPECT_GT(w.records, 0);
            // The room asked for was given (seen on the stream's own filter,
            // which processes every block with fewer than 4 threads).
            EXPECT_EQ(f.tag.tooSmall, 0);
            if (first.empty())
                first = w.bytes;
            else
                EXPECT_TRUE(w.bytes == first) << "output differs from the sequential run";
        }
    }
}

TEST(ReadBlockStream, AgreesWithPysam) {
    QV_NEED(haveSamtools() && system("/usr/bin/python3 -c 'import pysam' 2>/dev/null") == 0, "pysam");
    TempDir dir;
    const std::string input = testdata("sample.bam");
    for (const char* c : kCases) {
        std::string judged;  // the bytes the oracle passed for this case
        for (int threads : {0, 8}) {
            SCOPED_TRACE(std::string(c) + " threads " + std::to_string(threads));
            auto pool = makePool(threads);
            Sample in;
            Filters f(c);
            const std::string out = dir.file("out.bam");
            {
                BamWriter w(out, {});
                w.open(nullptr, in.handle->header(), 1, 0);
                ReadBlockStream bs(nullptr, &in.source, &w, f.reads, f.raws, nullptr, 1 << 16, 3, pool.get(),
                                   1 << 20);
                EXPECT_EQ(bs.run(), 0);
            }
            // The same bytes as the file the oracle passed get its verdict:
            // it is run again only on an output that differs.
            std::ifstream file(out, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            ASSERT_FALSE(bytes.empty());
            if (bytes == judged) continue;
            int status = 0;
            const std::string verdict =
                run("/usr/bin/python3 '" + kOracle + "' '" + input + "' '" + out + "' " + c + " 2>&1", &status);
            EXPECT_EQ(verdict, "OK\n");
            EXPECT_EQ(status, 0);
            if (verdict == "OK\n" && status == 0) judged = bytes;
        }
    }
}

}  // namespace
