// Writers: shard merges (sharded output must equal unsharded output), index
// kinds checked against tabix, file merges with their header check, gVCF
// blocks joined across shard and part borders, the split-by-sample writer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "readdata/vcf/GVCFWriter.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/io/IOHandle.h"
#include "base/ThreadCoop.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFSplitWriter.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VariantContext.h"
#include "VcfWriteTestUtil.h"

using namespace vcfwtest;

namespace {

// Contigs are passed around as indexes into this table and the length tables; the index order is
// also the order of the output.
const char* const kContigNames[] = {"chr1", "chr2", "chr3"};
const uint32_t kContigLen[] = {400000, 250000, 90000};
const std::vector<std::string> kSamples{"S1"};

// firstLength changes only the length of chr1. It lets a test declare a very long contig to the
// index while the records stay within the first 400000 bases.
std::vector<Contig> contigList(uint32_t firstLength = kContigLen[0]) {
    std::vector<Contig> v;
    for (int i = 0; i < 3; ++i) {
        Contig c;
        c.name = kContigNames[i];
        c.length = i == 0 ? firstLength : kContigLen[i];
        v.push_back(c);
    }
    return v;
}

// The command line is the one part callers vary, so two headers can differ in nothing else. The
// merge test relies on that.
VCFHeader makeHeader(const char* cmdline = "run A") {
    VCFHeader h;
    h.addContigs(contigList(), nullptr);
    h.addInfo("END", "1", "Integer", "\"End position\"");
    h.addInfo("DP", "1", "Integer", "\"Depth\"");
    h.addStandardFormat("GT");
    h.addStandardFormat("DP");
    h.addStandardFormat("GQ");
    h.addStandardFormat("PL");
    h.addFormat("MIN_DP", "1", "Integer", "\"Minimum DP\"");
    h.addDef("ALT", "NON_REF", "Description", "\"Any other allele\"", nullptr);
    h.addMeta("QuorvaneCommandLine.Test", cmdline);
    h.addSample("S1");
    return h;
}

// The contig index is kept beside the record so that shards can select by number; it must agree
// with vc.chrom.
struct Site {
    int contig;
    VariantContext vc;
};

// Sorted records on the three contigs; some are long (END) deletions.
std::vector<Site> makeSites(unsigned seed, int n) {
    static const char kBases[] = "ACGTACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT";
    // A fixed seed and a generator whose sequence the standard defines: the same arguments give
    // the same sites in each run.
    std::mt19937 rng(seed);
    std::vector<Site> sites;
    for (int c = 0; c < 3; ++c) {
        std::vector<uint32_t> pos;
        // Staying 2000 bases clear of the contig's end leaves room for the longest span made
        // below, 1500 bases. Two records may draw the same position; both are kept, and they fall
        // into the same shard.
        for (int i = 0; i < n; ++i) pos.push_back(rng() % (kContigLen[c] - 2000));
        std::sort(pos.begin(), pos.end());
        for (uint32_t p : pos) {
            Site s;
            s.contig = c;
            VariantContext& vc = s.vc;
            vc.chrom = kContigNames[c];
            vc.pos = int32_t(p);
            const int rl = 1 + int(rng() % 5);
            // The start offset is at most 7 and the length at most 5, so the read stays inside
            // kBases.
            vc.ref = Allele(kBases + rng() % 8, rl);
            vc.alts.push_back(Allele(kBases + 1, 1));
            // Dividing by 7 gives values with long fractions, so the formatting of QUAL is
            // exercised and not just whole numbers.
            vc.qual = double(rng() % 100000) / 7.0;
            vc.end = vc.pos + rl;
            if (rng() % 10 == 0) {
                // About one record in ten gets a span of 1 to 1500 bases. The 0-based exclusive
                // end equals the 1-based inclusive END, so the same number goes into INFO
                // unchanged.
                vc.end = vc.pos + 1 + int(rng() % 1500);
                vc.addInfo("END", vc.end);
            }
            vc.addInfo("DP", int(rng() % 60));
            vc.addFormatf("S1", "GT", "%s", rng() % 2 ? "0/1" : "1/1");
            vc.addFormat("S1", "DP", int(rng() % 60));
            sites.push_back(std::move(s));
        }
    }
    return sites;
}

// One engine shard: records of [begin, end) on a contig written through a
// clone into a temporary file.
std::unique_ptr<VCFWriter::Result> writeShard(VCFWriter& tmpl, const std::string& tmp, int contig,
                                              uint32_t begin, uint32_t end,
                                              const std::vector<Site>& sites) {
    // The clone's life follows a fixed order: open, startContig, the records, endContig to hand
    // over the result, then close. The template itself writes nothing here; its caller merges the
    // finished file.
    std::unique_ptr<VCFWriter> clone(tmpl.clone());
    clone->open(tmp);
    clone->startContig(kContigNames[contig]);
    for (const Site& s : sites) {
        // A record belongs to the shard in which it starts. One that runs past the shard's end is
        // written whole, and the next shard does not write it again.
        if (s.contig != contig || uint32_t(s.vc.pos) < begin || uint32_t(s.vc.pos) >= end) continue;
        s.vc.write(clone->output(), kSamples);
        // Each span is added straight after its own text, which keeps the index entries in step
        // with the bytes written.
        clone->cache().add(uint32_t(s.vc.pos), uint32_t(s.vc.end));
    }
    std::unique_ptr<VCFWriter::Result> r(new VCFWriter::Result());
    clone->endContig(r.get());
    clone->close();
    return r;
}

// The whole run cut into shards of `shardSize` (0: one shard per contig).
void writeRun(const std::string& out, uint32_t shardSize, const std::vector<Site>& sites,
              thread_coop* pool, const TempDir& dir, uint32_t firstLength = kContigLen[0]) {
    VCFWriter w("TestAlgo");
    w.open(out);
    // The index needs the contigs before any record or clone is made. The header written below
    // still carries the normal chr1 length, whatever firstLength says.
    w.index()->setContigs(contigList(firstLength));
    if (pool) w.setAsync(pool);
    w.writeHeader(makeHeader());
    // The temporary file takes the same kind as the output, since the merge refuses a plain file
    // for a compressed output (see IncompatibleTempFile).
    const std::string tmp = dir.file(out.size() > 3 && out.substr(out.size() - 3) == ".gz"
                                         ? "shard.vcf.gz"
                                         : "shard.vcf");
    for (int c = 0; c < 3; ++c) {
        // A shardSize of 0 makes the step the whole contig, so the loop below runs once per
        // contig.
        const uint32_t step = shardSize ? shardSize : kContigLen[c];
        for (uint32_t b = 0; b < kContigLen[c]; b += step) {
            // The last shard is clipped to the contig: with 7919 on chr3 it starts at 11 * 7919 =
            // 87109 and ends at 90000.
            auto r = writeShard(w, tmp, c, b, std::min(kContigLen[c], b + step), sites);
            // Shards are merged one by one in genomic order, which is what keeps the output
            // sorted. The temporary file is no longer needed afterwards, so its name can serve the
            // next shard.
            w.mergeTempFile(r.get(), tmp);
            unlink(tmp.c_str());
        }
    }
    w.close();
}

// tabix answers on our index must equal those on a copy indexed by tabix.
void expectSameQueries(const TempDir& dir, const std::string& ours, const char* tabixFlags) {
    // Only the data file is copied, so the index of the copy comes from tabix alone. The flags
    // choose its kind, to match the index under test.
    const std::string copy = dir.file("copy.vcf.gz");
    run("cp '" + ours + "' '" + copy + "' && tabix -f " + tabixFlags + " -p vcf '" + copy + "'");
    // Whole contigs, narrow windows, and ranges near the start and the end of a contig, so that
    // both wide and single-spot lookups are compared.
    const char* regions[] = {"chr1",          "chr1:1-1000",      "chr1:100000-100500",
                             "chr1:350000-400000", "chr2:5000-9000", "chr2:120000-120001",
                             "chr3",          "chr3:45000-46000", "chr1:200000-260000"};
    for (const char* r : regions) {
        const std::string a = run("tabix '" + ours + "' " + r);
        const std::string b = run("tabix '" + copy + "' " + r);
        EXPECT_EQ(a, b) << r;
    }
    // Two empty answers would also compare equal, so at least one query must return records.
    EXPECT_FALSE(run("tabix '" + ours + "' chr1:1-400000").empty());
}

}  // namespace

// The one-shard-per-contig output is the reference. The test compares it with many small shards,
// for compressed and plain files, with and without a thread pool.
TEST(VCFWriter, ShardedRunEqualsUnshardedRun) {
    TempDir dir;
    const auto sites = makeSites(7, 1500);
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    for (const char* ext : {".vcf.gz", ".vcf"}) {
        for (thread_coop* p : {static_cast<thread_coop*>(nullptr), &pool}) {
            const std::string one = dir.file(std::string("one") + ext);
            const std::string many = dir.file(std::string("many") + ext);
            writeRun(one, 0, sites, p, dir);
            // 7919 divides none of the contig lengths, so each contig also ends with a short
            // shard.
            writeRun(many, 7919, sites, p, dir);
            const std::string t1 = text(one);
            // Checks the reference itself first: if records were lost in both outputs, the
            // comparison below would still hold.
            ASSERT_EQ(dataLines(t1).size(), sites.size());
            EXPECT_EQ(t1, text(many)) << ext << (p ? " async" : "");
            EXPECT_EQ(bcftoolsStrict(many), "") << ext;
            if (std::string(ext) == ".vcf.gz") {
                EXPECT_TRUE(exists(many + ".tbi"));
                expectSameQueries(dir, many, "");
                expectSameQueries(dir, one, "");
                // bcftools reads the index as well.
                EXPECT_EQ(run("bcftools view -H -r chr1,chr2,chr3 '" + many + "' | wc -l"),
                          std::to_string(sites.size()) + "\n");
            } else {
                // A plain output gets the linear .idx index, and no tabix index beside it.
                EXPECT_TRUE(exists(many + ".idx"));
                EXPECT_FALSE(exists(many + ".tbi"));
            }
        }
    }
    // The pool is stopped only after the writers that used it have been closed and destroyed
    // inside writeRun.
    pool.stopPool();
}

// A writer abandoned after its device filled up (an error on the way, no
// close) is destroyed without touching its index after freeing it: the
// stream's last asynchronous blocks still report to the index cache.
TEST(VCFWriter, AbandonedAsyncWriterOnAFullDeviceGoesCleanly) {
    TempDir dir;
    const auto sites = makeSites(11, 3000);
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    const std::string full = dir.file("full.vcf.gz");
    // Writing to /dev/full fails with a "no space" error, so the link gives an output that opens
    // normally but cannot take data.
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    // When the last blocks report depends on thread timing, so the case is repeated to meet
    // different orders.
    for (int round = 0; round < 10; ++round) {
        // Declared outside the try block: an exception leaves the writer alive until the end of
        // the round, where it is destroyed without a close while the pool is still running.
        // Surviving that destruction is what the test checks.
        VCFWriter w("TestAlgo");
        w.open(full);
        w.index()->setContigs(contigList(kContigLen[0]));
        w.setAsync(&pool);
        try {
            w.writeHeader(makeHeader());
            w.startContig(kContigNames[0]);
            for (const Site& site : sites) {
                if (site.contig != 0) continue;
                site.vc.write(w.output(), kSamples);
                w.cache().add(uint32_t(site.vc.pos), uint32_t(site.vc.end));
            }
        } catch (const RuntimeError&) {
            // The full device may already refuse the header.
        }
    }
    // Must come after the loop, when no writer with blocks still queued on the pool is left.
    pool.stopPool();
}

// A tabix .tbi index covers positions up to 2^29 = 536870912. A contig declared with 600000000
// bases is beyond that, so the writer has to choose CSI, though the records themselves lie far
// below the limit.
TEST(VCFWriter, LongContigGivesCsiAndStaleIndexesGo) {
    TempDir dir;
    const auto sites = makeSites(11, 400);
    const std::string out = dir.file("long.vcf.gz");
    // Stale index files of every kind from an earlier run of this name.
    for (const char* ext : {".tbi", ".idx", ".csi"}) dir.write(std::string("long.vcf.gz") + ext, "junk");
    writeRun(out, 50000, sites, nullptr, dir, 600000000u);
    // The junk file alone would satisfy this check; the queries further down show that a real
    // index has replaced it.
    EXPECT_TRUE(exists(out + ".csi"));
    EXPECT_FALSE(exists(out + ".tbi"));
    EXPECT_FALSE(exists(out + ".idx"));
    EXPECT_EQ(bcftoolsStrict(out), "");
    expectSameQueries(dir, out, "--csi");

    // The opposite case: with contigs of normal length the new index is a .tbi, and the leftovers
    // of the other two kinds have to go.
    dir.write("short.vcf.gz.idx", "junk");
    dir.write("short.vcf.gz.csi", "junk");
    writeRun(dir.file("short.vcf.gz"), 50000, sites, nullptr, dir);
    EXPECT_TRUE(exists(dir.file("short.vcf.gz.tbi")));
    EXPECT_FALSE(exists(dir.file("short.vcf.gz.idx")));
    EXPECT_FALSE(exists(dir.file("short.vcf.gz.csi")));
}

TEST(VCFWriter, LinearIndexFindsRecords) {
    TempDir dir;
    const auto sites = makeSites(13, 500);
    const std::string out = dir.file("plain.vcf");
    writeRun(out, 30000, sites, nullptr, dir);
    // Loads the index back from disk through the generic interface, so the saved file is tested
    // and not the writer's state in memory.
    std::unique_ptr<GenomeIndex> idx(createGenomeIndex(out.c_str(), GenomeIndex::Param()));
    ASSERT_TRUE(idx->load(out.c_str()));
    // The output is uncompressed, so the chunk offsets are plain byte positions and can be cut
    // directly out of the file's content.
    const std::string data = slurp(out);
    // Every record overlapping a window lies inside the returned byte ranges.
    for (uint32_t b : {0u, 100000u, 200000u, 399000u}) {
        // The contig index is obtained here and handed back through releaseContigIndex at the end
        // of each window.
        GenomeIndex::ContigIndex* ci = idx->getContigIndex("chr1");
        ASSERT_NE(ci, nullptr);
        std::vector<IndexChunk> chunks;
        ci->query(b, b + 5000, chunks);
        std::string got;
        for (const IndexChunk& c : chunks) got += data.substr(size_t(c.begin), size_t(c.end - c.begin));
        for (const Site& s : sites) {
            // Overlap of half-open ranges: a record ending exactly at b, or starting exactly at b
            // + 5000, does not count. The last window, from 399000, runs past the end of chr1 on
            // purpose of the bounds chosen, and the query has to cope with it.
            if (s.contig != 0 || uint32_t(s.vc.end) <= b || uint32_t(s.vc.pos) >= b + 5000) continue;
            // The record is rendered again by the same write call, so its bytes can be searched
            // for exactly. The check goes one way: the chunks may hold more than the overlapping
            // records, but must not miss one.
            MallocIOHandle h;
            s.vc.write(&h, kSamples);
            EXPECT_NE(got.find(std::string(reinterpret_cast<const char*>(h.bytes()), h.length())),
                      std::string::npos);
        }
        idx->releaseContigIndex(ci);
    }
}

TEST(VCFWriter, FileMergeChecksHeadersAndKeepsHeaderOfEmptyParts) {
    TempDir dir;
    const auto sites = makeSites(17, 600);
    const std::string whole = dir.file("whole.vcf.gz");
    writeRun(whole, 0, sites, nullptr, dir);

    // Two parts: chr1 and half of chr2 / the rest, with different command lines.
    auto writePart = [&](const std::string& path, const char* cmd, int c0, uint32_t b0, int c1,
                         uint32_t b1) {
        // Writes one part covering (c0, b0) up to but not including (c1, b1): the first contig
        // starts at b0, the last ends at b1, and those between are taken whole.
        VCFWriter w("TestAlgo");
        w.open(path);
        w.index()->setContigs(contigList());
        w.writeHeader(makeHeader(cmd));
        const std::string tmp = dir.file("p.vcf.gz");
        for (int c = c0; c <= c1; ++c) {
            const uint32_t b = c == c0 ? b0 : 0;
            const uint32_t e = c == c1 ? b1 : kContigLen[c];
            // A part that ends at position 0 of its last contig has nothing to write there, so no
            // empty shard is made.
            if (b >= e) continue;
            auto r = writeShard(w, tmp, c, b, e, sites);
            w.mergeTempFile(r.get(), tmp);
            unlink(tmp.c_str());
        }
        w.close();
    };
    const std::string p1 = dir.file("p1.vcf.gz"), p2 = dir.file("p2.vcf.gz");
    // chr2 is cut at 100000. A record that starts before the cut and reaches over it belongs to
    // the first part only.
    writePart(p1, "run A", 0, 0, 1, 100000);
    writePart(p2, "run B", 1, 100000, 2, kContigLen[2]);
    const std::string merged = dir.file("merged.vcf.gz");
    {
        // The merging writer is given neither contigs nor a header; it has to take both from the
        // parts.
        VCFWriter w("TestAlgo");
        w.open(merged);
        w.merge(p1);
        w.merge(p2);
        w.close();
    }
    // The whole run was written as "run A" and the second part as "run B". Equal text therefore
    // means that the first part's header was kept and the differing command line was accepted.
    EXPECT_EQ(text(merged), text(whole));
    EXPECT_EQ(bcftoolsStrict(merged), "");
    expectSameQueries(dir, merged, "");

    // Any other header difference is refused.
    VCFHeader other = makeHeader();
    other.addInfo("XX", "1", "Integer", "\"x\"");
    const std::string p3 = dir.file("p3.vcf.gz");
    {
        VCFWriter w("TestAlgo");
        w.open(p3);
        w.index()->setContigs(contigList());
        w.writeHeader(other);
        auto r = writeShard(w, dir.file("q.vcf.gz"), 2, 0, kContigLen[2], sites);
        w.mergeTempFile(r.get(), dir.file("q.vcf.gz"));
        w.close();
    }
    {
        VCFWriter w("TestAlgo");
        w.open(dir.file("bad.vcf.gz"));
        // This first merge fixes the header that the next file is compared with.
        w.merge(p1);
        try {
            w.merge(p3);
            FAIL() << "headers differ";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("Inconsistent header in file " + p3),
                      std::string::npos)
                << e.what();
        }
        // A refused part leaves the writer usable: it can still be closed normally.
        w.close();
    }

    // Parts without records: the merged output still has its header.
    const std::string e1 = dir.file("e1.vcf.gz"), e2 = dir.file("e2.vcf.gz");
    // Header only: no shard is merged, so no record ever prompts the merging writer to put out its
    // header.
    for (const std::string& p : {e1, e2}) {
        VCFWriter w("TestAlgo");
        w.open(p);
        w.index()->setContigs(contigList());
        w.writeHeader(makeHeader());
        w.close();
    }
    const std::string emptyMerged = dir.file("emptymerged.vcf.gz");
    {
        VCFWriter w("TestAlgo");
        w.open(emptyMerged);
        w.merge(e1);
        w.merge(e2);
        w.close();
    }
    const std::string t = text(emptyMerged);
    EXPECT_EQ(t, text(e1));
    // Equality alone would also hold for two empty texts, so the column line is looked for
    // explicitly.
    EXPECT_NE(t.find("#CHROM\tPOS"), std::string::npos);
    EXPECT_EQ(bcftoolsStrict(emptyMerged), "");
}

TEST(VCFWriter, IncompatibleTempFile) {
    TempDir dir;
    VCFWriter w("TestAlgo");
    w.open(dir.file("o.vcf.gz"));
    w.index()->setContigs(contigList());
    // Plain text, while the output is compressed: this mismatch is what the merge has to notice.
    dir.write("plain.vcf", "chr1\t5\t.\tA\tC\t.\t.\t.\n");
    // Built by hand in place of a clone's endContig, so that the temporary file's format can
    // differ from the writer's.
    VCFWriter::Result r;
    r.ci = w.index()->newContigIndex("chr1");
    r.ci->start(0);
    r.ci->add(4, 5, 22);
    std::unique_ptr<IOHandle> src(openIOHandle(dir.file("plain.vcf").c_str(), "r"));
    try {
        w.merge(&r, src.get());
        FAIL();
    } catch (const RuntimeError& e) {
        // The full message is compared, including the name given to the writer's constructor and
        // the closing newline.
        EXPECT_STREQ(e.what(), "Error: TestAlgo: Incompatible temp file format\n");
    }
    w.close();
}

// ------------------------------------------------------------------ gVCF

namespace {

// Per-position reference confidence of a simulated caller: GQ and depth, a
// variant every so often, and a ploidy change region on chr2.
struct RefSite {
    bool variant;
    int gq, dp, ploidy;
};

// A pure function of contig and position: however a run is cut, each base gets the same values, so
// differences in the output come from the joining alone. For contig 0 and position 0 the hash is
// 0, so chr1 opens with a variant.
RefSite refAt(int contig, uint32_t p) {
    const uint32_t h = (p * 2654435761u) ^ (uint32_t(contig) * 40503u);
    RefSite s;
    s.variant = h % 97 == 0;
    // The base value moves up by one every 37 positions, and about a third of the positions get 11
    // more, so neighbours often fall into different bands. At p = 370 the value is 10 or 21.
    s.gq = int((p / 37 + (h % 3 == 0 ? 11 : 0)) % 60);
    s.dp = int(h % 40);
    // The haploid stretch has two PL values instead of three, so a block has to break at 3000 and
    // 4000 even where the GQ band stays the same.
    s.ploidy = contig == 1 && p >= 3000 && p < 4000 ? 1 : 2;
    return s;
}

// Kept short because one test uses shards of a single base, which means 6000 + 5000 + 800 = 11800
// temporary files merged one after another.
const uint32_t kGLen[] = {6000, 5000, 800};

// The blocks and records an engine makes over [a, b): the first completed
// block starting at a is the head, the block open at b is the tail.
std::unique_ptr<GVCFWriter::Result> gvcfShard(GVCFWriter& tmpl, const std::string& tmp, int c,
                                              uint32_t a, uint32_t b) {
    static const char kRefBases[] = "ACGT";
    std::unique_ptr<VCFWriter> clone(tmpl.clone());
    clone->open(tmp);
    clone->startContig(kContigNames[c]);
    std::unique_ptr<GVCFWriter::Result> r(new GVCFWriter::Result());
    // Head and tail start out empty but placed at the shard's start, so a shard that opens with a
    // variant reports an empty head at a.
    r->head.start = r->head.end = a;
    GQBlock cur;
    cur.start = cur.end = a;
    bool headDone = false;
    // Ends the current block, if there is one. A block that began at the shard's start goes to the
    // head, because it may continue the previous shard's tail; a later one is complete on this
    // side and is written as a record at once.
    auto complete = [&]() {
        if (cur.empty()) return;
        if (!headDone && cur.start == a) {
            r->head = cur;
        } else {
            VariantContext vc(cur, kContigNames[c], "samples");
            vc.write(clone->output(), {"samples"});
            clone->cache().add(cur.start, cur.end);
        }
        headDone = true;
        cur.clear();
    };
    for (uint32_t p = a; p < b; ++p) {
        const RefSite s = refAt(c, p);
        if (s.variant) {
            complete();
            headDone = true;
            // Leaves an empty block just behind the variant. If the shard ends here, the tail is
            // then empty but at the right position.
            cur.end = p + 1;
            cur.start = p + 1;
            VariantContext vc;
            vc.chrom = kContigNames[c];
            vc.pos = int32_t(p);
            vc.ref = Allele(kRefBases + p % 4, 1);
            vc.alts = {Allele(kRefBases + (p + 1) % 4, 1), Allele::NON_REF};
            vc.qual = 50;
            vc.addFormatf("samples", "GT", "%s", "0/1");
            vc.write(clone->output(), {"samples"});
            clone->cache().add(p, p + 1);
            continue;
        }
        // Integer division gives the lower edge of a band ten wide: a GQ of 37 belongs to the band
        // from 30 to 40.
        const int band = s.gq / 10 * 10;
        const size_t npl = s.ploidy == 1 ? 2 : 3;
        // A block goes on only while both the band and the number of PL values stay the same. A
        // new GQBlock is then made, so nothing carries over from the old one.
        if (cur.empty() || cur.bandLow != band || cur.minPL.size() != npl) {
            complete();
            cur = GQBlock();
            cur.start = cur.end = p;
            cur.bandLow = band;
            cur.bandHigh = band + 10;
            // A start value above any PL made here (at most 59 * 10 = 590), so the first position
            // always replaces it.
            cur.minPL.assign(npl, 1 << 30);
        }
        cur.end = p + 1;
        // Base, GQ and depth are kept for each position, not just as totals, so a block can later
        // be cut or joined and its summary worked out again.
        cur.bases.push_back(kRefBases[p % 4]);
        cur.GQs.push_back(s.gq);
        cur.DPs.push_back(s.dp);
        const int32_t pl[3] = {0, s.gq, s.gq * 10};
        for (size_t i = 0; i < npl; ++i) cur.minPL[i] = std::min(cur.minPL[i], pl[i]);
    }
    // At the contig's end the open block is finished here: it becomes the head if it covers the
    // whole shard, otherwise a record.
    if (b == kGLen[c]) {
        // Nothing goes on past the contig's end: the tail is empty there.
        complete();
        r->tail.start = r->tail.end = b;
    } else {
        // The open block is handed over unwritten. In a shard of one reference base p the head
        // stays empty at p and the tail is [p, p + 1), so the merge alone builds the blocks.
        r->tail = cur;
    }
    clone->endContig(r.get());
    clone->close();
    return r;
}

// Cuts the range from (c0, b0) to (c1, b1) into shards and merges them in order into a writer the
// caller has opened and given a header. The caller also closes it, which lets the tests set their
// own options.
void gvcfRun(GVCFWriter& w, const TempDir& dir, uint32_t shard, int c0, uint32_t b0, int c1,
             uint32_t b1) {
    const std::string tmp = dir.file("g.vcf.gz");
    for (int c = c0; c <= c1; ++c) {
        const uint32_t from = c == c0 ? b0 : 0;
        const uint32_t to = c == c1 ? b1 : kGLen[c];
        for (uint32_t a = from; a < to; a += shard) {
            auto r = gvcfShard(w, tmp, c, a, std::min(to, a + shard));
            w.mergeTempFile(r.get(), tmp);
            unlink(tmp.c_str());
        }
    }
}

std::vector<Contig> gContigs() {
    std::vector<Contig> v = contigList();
    for (int i = 0; i < 3; ++i) v[size_t(i)].length = kGLen[i];
    return v;
}

VCFHeader gHeader() {
    VCFHeader h = makeHeader();
    h.addContigs(gContigs(), nullptr);
    // Replaces the sample from makeHeader, since the gVCF records and blocks are written under the
    // name "samples".
    h.samples = {"samples"};
    return h;
}

void gvcfWhole(const std::string& out, const TempDir& dir, uint32_t shard,
               thread_coop* pool = nullptr) {
    GVCFWriter w("TestAlgo");
    w.open(out);
    w.index()->setContigs(gContigs());
    if (pool) w.setAsync(pool);
    w.writeHeader(gHeader());
    gvcfRun(w, dir, shard, 0, 0, 2, kGLen[2]);
    w.close();
}

}  // namespace

TEST(GVCFWriter, BlocksJoinAcrossShardBorders) {
    TempDir dir;
    const std::string one = dir.file("one.g.vcf.gz");
    // The shard size exceeds each contig, so there is one shard per contig and no border to join
    // across: this is the reference text.
    gvcfWhole(one, dir, 100000);
    const std::string t1 = text(one);
    // Block lines tagged #FGQB belong to partial outputs only and must not appear in a finished
    // file.
    EXPECT_EQ(t1.find("#FGQB"), std::string::npos);
    EXPECT_EQ(bcftoolsStrict(one), "");
    // Blocks tile every contig: each line starts where the previous ended.
    uint32_t expect = 0;
    std::string contig;
    for (const std::string& l : dataLines(t1)) {
        char chrom[16];
        unsigned pos;
        ASSERT_EQ(sscanf(l.c_str(), "%15s\t%u", chrom, &pos), 2);
        if (contig != chrom) {
            if (!contig.empty()) {
                // The name gives the index: "chr2" yields 2 - 1 = 1. The previous contig's blocks
                // must have reached its full length before the next one starts.
                EXPECT_EQ(expect, kGLen[std::stoi(contig.substr(3)) - 1]);
            }
            contig = chrom;
            expect = 0;
        }
        EXPECT_EQ(pos - 1, expect) << l;
        const size_t e = l.find("END=");
        // END is 1-based inclusive and so equals the 0-based start of the next line: after END=150
        // the next POS must be 151. A line without END covers one base, so pos itself is used.
        expect = e == std::string::npos ? pos : uint32_t(std::stoul(l.substr(e + 4)));
    }
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    // From one base per shard, where each border may fall inside a block, up to shards holding
    // many blocks. The pool is used for one of the sizes.
    for (uint32_t shard : {1u, 7u, 64u, 333u, 1000u}) {
        const std::string many = dir.file("many.g.vcf.gz");
        gvcfWhole(many, dir, shard, shard == 64u ? &pool : nullptr);
        EXPECT_EQ(text(many), t1) << "shard size " << shard;
        expectSameQueries(dir, many, "");
    }
    pool.stopPool();
}

TEST(GVCFWriter, PartialOutputsMergeToTheWholeRun) {
    TempDir dir;
    const std::string one = dir.file("one.g.vcf.gz");
    gvcfWhole(one, dir, 250);
    // A half-open range from (c0, b0) to (c1, b1). Each part starts exactly where the one before
    // it ended, so together they cover all contigs once.
    struct Cut {
        int c0;
        uint32_t b0;
        int c1;
        uint32_t b1;
    };
    // Parts end mid-block, at contig ends, and one part lies inside one contig.
    const std::vector<Cut> cuts = {
        {0, 0, 0, 2500}, {0, 2500, 0, 2600}, {0, 2600, 1, 3500}, {1, 3500, 2, kGLen[2]}};
    std::vector<std::string> parts;
    thread_coop pool;
    for (int i = 0; i < 3; ++i) pool.startWorker([] {});
    for (size_t i = 0; i < cuts.size(); ++i) {
        const std::string p = dir.file("part" + std::to_string(i) + ".g.vcf.gz");
        GVCFWriter w("TestAlgo");
        // Keeps the blocks at the part's borders as #FGQB lines with their detail, which the final
        // merge needs to join them exactly.
        w.param.noOptimize = true;
        w.param.coarse = true;
        w.open(p);
        w.index()->setContigs(gContigs());
        if (i % 2) w.setAsync(&pool);
        w.writeHeader(gHeader());
        gvcfRun(w, dir, 250, cuts[i].c0, cuts[i].b0, cuts[i].c1, cuts[i].b1);
        w.close();
        EXPECT_NE(text(p).find("#FGQB\t"), std::string::npos);
        parts.push_back(p);
    }
    pool.stopPool();
    const std::string merged = dir.file("merged.g.vcf.gz");
    {
        GVCFWriter w("TestAlgo");
        w.open(merged);
        // The parts go in genomic order, so each one's opening block can meet the block left open
        // by the part before.
        for (const std::string& p : parts) w.merge(p);
        w.close();
    }
    EXPECT_EQ(text(merged), text(one));
    EXPECT_EQ(bcftoolsStrict(merged), "");
    expectSameQueries(dir, merged, "");

    // A contig that comes back after another one is refused.
    GVCFWriter w("TestAlgo");
    w.open(dir.file("bad.g.vcf.gz"));
    // parts[2] starts on chr1 and ends on chr2, and parts[3] goes on to chr3. parts[1] lies on
    // chr1 again, so it has to be refused.
    w.merge(parts[2]);
    w.merge(parts[3]);
    try {
        w.merge(parts[1]);
        FAIL() << "out of order";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("out of order"), std::string::npos) << e.what();
    }
}

// Parts whose range on a contig holds no call: its only content is block
// lines. One part holds nothing but such a contig; in another the block that
// opens the part runs into a contig switch, so the next part must continue it.
TEST(GVCFWriter, PartsWithoutCallsMergeToTheWholeRun) {
    TempDir dir;
    const std::string one = dir.file("one.g.vcf.gz");
    gvcfWhole(one, dir, 250);
    struct Cut {
        int c0;
        uint32_t b0;
        int c1;
        uint32_t b1;
        bool callFree;  // no call in the range
    };
    const std::vector<Cut> cuts = {{0, 0, 0, 5999, false},   {0, 5999, 1, 1000, false},
                                   {1, 1000, 1, 1010, true}, {1, 1010, 2, 11, false},
                                   {2, 11, 2, 12, true},     {2, 12, 2, 35, true},
                                   {2, 35, 2, kGLen[2], false}};
    std::vector<std::string> parts;
    for (size_t i = 0; i < cuts.size(); ++i) {
        const Cut& k = cuts[i];
        // Checks the table against refAt itself, so a change to the simulated sites that put a
        // call into a "call free" part would show here instead of quietly weakening the test.
        bool anyCall = false;
        for (int c = k.c0; c <= k.c1; ++c)
            for (uint32_t p = c == k.c0 ? k.b0 : 0; p < (c == k.c1 ? k.b1 : kGLen[c]); ++p)
                anyCall |= refAt(c, p).variant;
        ASSERT_EQ(anyCall, !k.callFree) << "part " << i;
        const std::string p = dir.file("cpart" + std::to_string(i) + ".g.vcf.gz");
        GVCFWriter w("TestAlgo");
        w.param.noOptimize = true;
        w.open(p);
        w.index()->setContigs(gContigs());
        w.writeHeader(gHeader());
        gvcfRun(w, dir, 250, k.c0, k.b0, k.c1, k.b1);
        w.close();
        parts.push_back(p);
    }
    // The blocks that open and close a contig's range in a part are block
    // lines even without any call there (chr1's last block of part 1 included):
    // only the merge knows whether they go on in the next part.
    for (size_t i : {size_t(1), size_t(2), size_t(4), size_t(5)}) {
        std::istringstream is(text(parts[i]));
        std::string l;
        std::vector<std::pair<std::string, bool>> body;  // contig, block line
        while (std::getline(is, l)) {
            // Skips the header lines only. Block lines also begin with '#', but with a single one
            // and another tag, so they are kept.
            if (l.compare(0, 2, "##") == 0 || l.compare(0, 6, "#CHROM") == 0) continue;
            const bool block = l.compare(0, 6, "#FGQB\t") == 0;
            std::istringstream f(l);
            std::string contig;
            // In a block line the contig is the fifth tab-separated field, reached by reading five
            // fields and keeping the last; in a record it is the first.
            for (int k = 0; k <= (block ? 4 : 0); ++k) std::getline(f, contig, '\t');
            body.emplace_back(contig, block);
        }
        ASSERT_FALSE(body.empty());
        for (size_t k = 0; k < body.size(); ++k) {
            // The first and last line of each contig's run are the ones next to a border of the
            // part or of the contig. Lines between them may be either kind.
            const bool first = k == 0 || body[k - 1].first != body[k].first;
            const bool last = k + 1 == body.size() || body[k + 1].first != body[k].first;
            if (first || last) {
                EXPECT_TRUE(body[k].second) << "part " << i << " line " << k;
            }
        }
    }
    const std::string merged = dir.file("cmerged.g.vcf.gz");
    {
        GVCFWriter w("TestAlgo");
        w.open(merged);
        for (const std::string& p : parts) w.merge(p);
        w.close();
    }
    EXPECT_EQ(text(merged), text(one));
    EXPECT_EQ(bcftoolsStrict(merged), "");
    expectSameQueries(dir, merged, "");
}

// ------------------------------------------------------------------ split

TEST(VCFSplitWriter, SitesAndGroupFiles) {
    TempDir dir;
    VCFHeader h;
    std::vector<Contig> cl = contigList();
    h.addContigs(cl, nullptr);
    h.addInfo("DP", "1", "Integer", "\"Depth\"");
    h.addInfo("END", "1", "Integer", "\"End\"");
    h.addInfo("RECID", "1", "Integer", "\"Record\"");
    // A key that merely ends in END, placed before the real END in the third record, so a plain
    // text search for "END=" would read 5 instead of 1200.
    h.addInfo("AEND", "1", "Integer", "\"Other\"");
    h.addStandardFormat("GT");
    h.addStandardFormat("DP");
    for (const char* s : {"A0", "B1", "A2", "X3"}) h.addSample(s);

    VCFSplitWriter w("TestAlgo");
    const std::string sites = dir.file("sites.vcf.gz");
    const std::string a = dir.file("a.vcf.gz"), b = dir.file("b.vcf.gz");
    // Groups are given as sample indexes into the header: a gets A0 and A2, b gets B1. X3 is in no
    // group, so its values must appear in none of the files.
    w.open(sites, {{a, {0, 2}}, {b, {1}}});
    w.index()->setContigs(cl);
    thread_coop pool;
    for (int i = 0; i < 2; ++i) pool.startWorker([] {});
    EXPECT_GT(w.setAsync(&pool), 0);
    w.writeHeader(h);
    const std::string tmp = dir.file("t.vcf.gz");
    std::unique_ptr<VCFWriter> clone(w.clone());
    clone->open(tmp);
    clone->startContig("chr1");
    const char* lines[] = {
        "chr1\t100\trs1\tA\tG\t50\tPASS\tDP=10\tGT:DP\t0/1:5\t1/1:3\t0/0:2\t0/1:9\n",
        "chr1\t200\t.\tAC\tA\t.\t.\t.\tGT:DP\t0/0:1\t0/1:2\t1/1:3\t./.:0\n",
        "chr1\t300\t.\tN\t<DEL>\t9\t.\tAEND=5;END=1200\tGT\t0/1\t0/0\t0/0\t0/0\n",
    };
    // The 0-based half-open spans of the three lines: REF AC at 200 gives [199, 201), and END=1200
    // at 300 gives [299, 1200).
    const uint32_t spans[][2] = {{99, 100}, {199, 201}, {299, 1200}};
    for (int i = 0; i < 3; ++i) {
        clone->output()->write(lines[i], std::strlen(lines[i]));
        clone->cache().add(spans[i][0], spans[i][1]);
    }
    GVCFWriter::Result r;
    clone->endContig(&r);
    clone->close();
    w.mergeTempFile(&r, tmp);
    // Closed before the pool stops, so the workers are still there for the last asynchronous
    // blocks.
    w.close();
    pool.stopPool();

    // The sites file drops FORMAT and the samples. RECID numbers the records from 0 and goes in
    // front of the existing INFO; where INFO was "." it stands alone.
    EXPECT_EQ(dataLines(text(sites)),
              (std::vector<std::string>{"chr1\t100\trs1\tA\tG\t50\tPASS\tRECID=0;DP=10",
                                        "chr1\t200\t.\tAC\tA\t.\t.\tRECID=1",
                                        "chr1\t300\t.\tN\t<DEL>\t9\t.\tRECID=2;AEND=5;END=1200"}));
    // A group file keeps the position, FORMAT and its own samples, and sets the other site columns
    // to ".". The shared RECID is what ties a line to its site.
    EXPECT_EQ(dataLines(text(a)),
              (std::vector<std::string>{"chr1\t100\t.\t.\t.\t.\t.\tRECID=0\tGT:DP\t0/1:5\t0/0:2",
                                        "chr1\t200\t.\t.\t.\t.\t.\tRECID=1\tGT:DP\t0/0:1\t1/1:3",
                                        "chr1\t300\t.\t.\t.\t.\t.\tRECID=2\tGT\t0/1\t0/0"}));
    EXPECT_EQ(dataLines(text(b)),
              (std::vector<std::string>{"chr1\t100\t.\t.\t.\t.\t.\tRECID=0\tGT:DP\t1/1:3",
                                        "chr1\t200\t.\t.\t.\t.\t.\tRECID=1\tGT:DP\t0/1:2",
                                        "chr1\t300\t.\t.\t.\t.\t.\tRECID=2\tGT\t0/0"}));
    for (const std::string& p : {sites, a, b}) {
        EXPECT_EQ(bcftoolsStrict(p), "") << p;
        EXPECT_EQ(dataLines(run("tabix '" + p + "' chr1:1-1000000")).size(), 3u) << p;
    }
    // The deletion's END span is indexed: a query inside it finds it.
    EXPECT_EQ(dataLines(run("tabix '" + sites + "' chr1:1000-1001")).size(), 1u);
    EXPECT_NE(text(a).find("\tFORMAT\tA0\tA2\n"), std::string::npos);
    EXPECT_NE(text(b).find("\tFORMAT\tB1\n"), std::string::npos);
}

// A group file that fails to close (the device is full) is reported, and
// the group writers already closed are released once, not again when the
// writer goes.
TEST(VCFSplitWriter, GroupFileThatFailsToCloseIsReported) {
    TempDir dir;
    VCFHeader h;
    std::vector<Contig> cl = contigList();
    h.addContigs(cl, nullptr);
    h.addStandardFormat("GT");
    for (const char* s : {"A0", "B1"}) h.addSample(s);
    const std::string a = dir.file("a.vcf"), full = dir.file("z.vcf");
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    {
        // The inner scope destroys the writer after the failed close, so releasing a group writer
        // twice would show here, before the file is read below.
        VCFSplitWriter w("TestAlgo");
        w.open(dir.file("sites.vcf"), {{a, {0}}, {full, {1}}});
        w.index()->setContigs(cl);
        w.writeHeader(h);
        try {
            w.close();
            // ADD_FAILURE, unlike FAIL, does not return from the test, so the check of the first
            // group file still runs.
            ADD_FAILURE() << "closing on a full device succeeded";
        } catch (const RuntimeError& e) {
            EXPECT_NE(std::string(e.what()).find("Failed to close output file " + full), std::string::npos)
                << e.what();
        }
    }
    EXPECT_NE(text(a).find("\tFORMAT\tA0\n"), std::string::npos);
}

namespace {

// A block with the same GQ and depth at each base. The three per-position lists must have e - s
// entries: refBlock(100, 200, 25, 7) has 100 of each, the band 20 to 30 and minimum PLs of 0, 25,
// 250.
GQBlock refBlock(uint32_t s, uint32_t e, int gq, int dp) {
    GQBlock b;
    b.start = s;
    b.end = e;
    b.bandLow = gq / 10 * 10;
    b.bandHigh = b.bandLow + 10;
    b.bases.assign(e - s, 'A');
    b.GQs.assign(e - s, gq);
    b.DPs.assign(e - s, dp);
    b.minPL = {0, gq, 10 * gq};
    return b;
}

// Shard 1 ends with the open block [100, 200); shard 2 starts at 200 with the
// given leading lines. Returns the output text or the error.
std::string overlapRun(const TempDir& dir, const std::vector<std::string>& lines) {
    const std::string out = dir.file("ov.g.vcf");
    const std::string tmp = dir.file("ovtmp.vcf");
    try {
        GVCFWriter w("TestAlgo");
        w.open(out);
        w.index()->setContigs(gContigs());
        w.writeHeader(gHeader());
        {
            std::unique_ptr<VCFWriter> c(w.clone());
            c->open(tmp);
            c->startContig("chr1");
            GVCFWriter::Result r;
            // No head and no records: the tail [100, 200) is all this shard brings, so it is still
            // pending when the second shard arrives.
            r.head.start = r.head.end = 100;
            r.tail = refBlock(100, 200, 25, 7);
            c->endContig(&r);
            c->close();
            w.mergeTempFile(&r, tmp);
        }
        {
            std::unique_ptr<VCFWriter> c(w.clone());
            c->open(tmp);
            c->startContig("chr1");
            for (const std::string& l : lines) {
                c->output()->write(l.data(), l.size());
                // Skips "chr1\t" to read POS and turns it 0-based. The span added is one base
                // whatever the record's length, so a longer reach can be learned only from the
                // line's own text.
                const uint32_t s = uint32_t(std::stoul(l.substr(5))) - 1;
                c->cache().add(s, s + 1);
            }
            GVCFWriter::Result r;
            // An empty head at 200: no block continues the pending one, so its fate is decided by
            // the leading lines alone.
            r.head.start = r.head.end = 200;
            r.tail.start = r.tail.end = kGLen[0];
            c->endContig(&r);
            c->close();
            w.mergeTempFile(&r, tmp);
        }
        w.close();
    } catch (const RuntimeError& e) {
        // Errors come back as text in place of the body, so one helper serves both the output
        // checks and the error check.
        return e.what();
    }
    std::string body;
    for (const std::string& l : dataLines(text(out))) body += l + "\n";
    return body;
}

}  // namespace

TEST(GVCFWriter, OverlapScanOfLeadingRecords) {
    TempDir dir;
    // Starts well behind the pending block, so it must come through unchanged in each case. In the
    // first case below the deletion starts at 89 (0-based) and covers 120 bases, so it ends at
    // 209, and the block's END moves from 200 to 209.
    const std::string later = "chr1\t300\t.\tA\tC,<NON_REF>\t50.00\t.\t.\tGT\t0/1\n";
    // A variant without END that starts before the pending block and ends
    // after it stretches the block (last GQ and depth repeated) and leaves
    // the shard's data.
    EXPECT_EQ(overlapRun(dir, {"chr1\t90\t.\t" + std::string(120, 'A') + "\tC\t9\t.\t.\tGT\t0/1\n", later}),
              "chr1\t101\t.\tA\t<NON_REF>\t.\t.\tEND=209\tGT:DP:GQ:MIN_DP:PL\t0/0:7:25:7:0,25,250\n" +
                  later);
    // A leading record inside the pending block cuts it and stays.
    const std::string inside = "chr1\t151\t.\tA\tC,<NON_REF>\t50.00\t.\t.\tGT\t0/1\n";
    // POS 151 is 150 when 0-based, so the block [100, 200) is cut to [100, 150) and printed as POS
    // 101 with END=150. The rest of the block is not taken up again behind the variant.
    EXPECT_EQ(overlapRun(dir, {inside, later}),
              "chr1\t101\t.\tA\t<NON_REF>\t.\t.\tEND=150\tGT:DP:GQ:MIN_DP:PL\t0/0:7:25:7:0,25,250\n" +
                  inside + later);
    // A reference-block record without DP or GQ is an input error, not a crash.
    const std::string err =
        overlapRun(dir, {"chr1\t90\t.\tA\t<NON_REF>\t.\t.\tEND=250\tGT\t0/0\n", later});
    EXPECT_NE(err.find("TestAlgo: Invalid reference block record at chr1:90"), std::string::npos)
        << err;
}
