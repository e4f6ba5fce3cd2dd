// The algo read-cache view: filtering through the algo's chain, memoised
// results, eviction, and addresses reused by the read cache.
#include <gtest/gtest.h>

#include <list>
#include <new>
#include <string>
#include <memory>
#include <vector>

#include "algo/algo/AlgoContext.h"
#include "algo/algo/AlgoReadCache.h"
#include "readdata/reads/Read.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/reads/ReadFilterRegistry.h"

namespace {

int g_live = 0;       // reads alive
int g_applies = 0;    // filter calls
int g_initCalls = 0;

// Reads that all live in one slot when it is free, so a freed read's address
// is certainly handed to the next read.
alignas(std::max_align_t) unsigned char g_slot[256];
bool g_slotUsed = false;

struct ViewRead : Read {
    ViewRead(Locus p, Locus e, bool keep = true) : keep(keep) {
        pos = p;
        end = e;
        ++g_live;
    }
    ~ViewRead() override { --g_live; }
    static void* operator new(size_t n) {
        if (!g_slotUsed && n <= sizeof g_slot) {
            g_slotUsed = true;
            return g_slot;
        }
        return ::operator new(n);
    }
    static void operator delete(void* p) {
        if (p == g_slot) {
            g_slotUsed = false;
            return;
        }
        ::operator delete(p);
    }
    bool keep;
};

// Drops reads not marked keep.
class ViewKeepFilter : public ReadFilter {
public:
    explicit ViewKeepFilter(const std::string& n) : ReadFilter(n) {}
    Read* apply(Read* r) override {
        ++g_applies;
        return static_cast<ViewRead*>(r)->keep ? r : nullptr;
    }
    std::unique_ptr<ReadTransform> clone(FAHandle*) const override { return std::make_unique<ViewKeepFilter>(*this); }
    static void printUsage(const char*) {}
};

// Replaces every read by a copy one base longer.
class ViewGrowTransform : public ReadFilter {
public:
    explicit ViewGrowTransform(const std::string& n) : ReadFilter(n) {}
    Read* apply(Read* r) override {
        ++g_applies;
        return new ViewRead(r->pos, r->end + 1, static_cast<ViewRead*>(r)->keep);
    }
    std::unique_ptr<ReadTransform> clone(FAHandle*) const override {
        return std::make_unique<ViewGrowTransform>(*this);
    }
    static void printUsage(const char*) {}
};

// Passes everything; init fails when the option says so.
class ViewInitFilter : public ReadFilter {
public:
    explicit ViewInitFilter(const std::string& n) : ReadFilter(n) {}
    bool setOptions(const char* args) override {
        fail = args && std::string(args) == "fail";
        return !(args && std::string(args) == "reject");
    }
    bool init(ReadFileHeader*, FAHandle*, thread_coop*) override {
        ++g_initCalls;
        return !fail;
    }
    Read* apply(Read* r) override {
        ++g_applies;
        return r;
    }
    std::unique_ptr<ReadTransform> clone(FAHandle*) const override { return std::make_unique<ViewInitFilter>(*this); }
    static void printUsage(const char*) {}
    bool fail = false;
};

TemplateReadFilterBuilder<ViewKeepFilter> g_keep("ViewKeep", "__INTERNAL__", ReadFilterParams());
TemplateReadFilterBuilder<ViewGrowTransform> g_growb("ViewGrow", "__INTERNAL__", ReadFilterParams());
TemplateReadFilterBuilder<ViewInitFilter> g_init("ViewInit", "__INTERNAL__", ReadFilterParams());

struct Fixture {
    Fixture() : cache(inputs) {
        ctx.reads = &cache;
        walker = ctx;
        cache.advance(0, 100000);
    }
    std::vector<BAMHandle*> inputs;
    ReadCache cache;
    AlgoContext ctx;
    AlgoContext walker;
    std::string name = "MyAlgo";
};

std::vector<Locus> ends(const std::list<Read*>& out) {
    std::vector<Locus> v;
    for (Read* r : out) v.push_back(r->end);
    return v;
}

TEST(AlgoReadCacheTest, WithoutFiltersTheCacheAnswersDirectly) {
    Fixture f;
    AlgoReadCache master(&f.name, &f.ctx, 0x400);
    std::unique_ptr<AlgoReadCache> view = master.clone(f.walker);
    std::list<Read*> out;
    EXPECT_EQ(0, view->fetch(0, 100, out));  // empty cache: the cache's 0
    f.cache.enterRead(new ViewRead(10, 20));
    ViewRead* dup = new ViewRead(15, 25);
    dup->flag = 0x400;
    f.cache.enterRead(dup);
    EXPECT_EQ(1, view->fetch(0, 100, out));
    EXPECT_EQ(0u, view->entryCount());
    view.reset();
}

TEST(AlgoReadCacheTest, AddNamesFiltersAndReportsFailures) {
    Fixture f;
    AlgoReadCache master(&f.name, &f.ctx, 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(master.add("NoSuchFilter", nullptr));
    EXPECT_EQ("Unknown ReadFilter NoSuchFilter\n", testing::internal::GetCapturedStderr());
    EXPECT_FALSE(master.add("ViewInit", "reject"));  // create fails
    int inits = g_initCalls;
    EXPECT_FALSE(master.add("ViewInit", "fail"));  // init fails: not added
    EXPECT_EQ(inits + 1, g_initCalls);
    EXPECT_EQ(0u, master.filterCount());
    EXPECT_TRUE(master.add("ViewKeep", nullptr));
    EXPECT_TRUE(master.add("ViewGrow", nullptr));
    std::unique_ptr<AlgoReadCache> view = master.clone(f.walker);
    EXPECT_TRUE(view->isClone());
    EXPECT_EQ(2u, view->filterCount());
    view.reset();
}

TEST(AlgoReadCacheTest, MemoisedChainDropsReplacesAndKeeps) {
    Fixture f;
    AlgoReadCache master(&f.name, &f.ctx, 0);
    ASSERT_TRUE(master.add("ViewKeep", nullptr));
    std::unique_ptr<AlgoReadCache> view = master.clone(f.walker);
    ViewRead* kept = new ViewRead(10, 20, true);
    f.cache.enterRead(kept);
    f.cache.enterRead(new ViewRead(30, 40, false));
    std::list<Read*> out;
    g_applies = 0;
    EXPECT_EQ(1, view->fetch(0, 100, out));
    EXPECT_EQ(kept, out.front());  // passed unchanged: the source itself
    EXPECT_EQ(2, g_applies);
    out.clear();
    EXPECT_EQ(1, view->fetch(0, 100, out));  // overlapping fetch: memo, no new filter calls
    EXPECT_EQ(2, g_applies);
    int live = g_live;
    view.reset();
    EXPECT_EQ(live, g_live);  // the source reads belong to the cache
}

TEST(AlgoReadCacheTest, TransformedCopiesLiveUntilAdvancedPast) {
    Fixture f;
    AlgoReadCache master(&f.name, &f.ctx, 0);
    ASSERT_TRUE(master.add("ViewKeep", nullptr));
    ASSERT_TRUE(master.add("ViewGrow", nullptr));
    ASSERT_TRUE(master.add("ViewGrow", nullptr));
    std::unique_ptr<AlgoReadCache> view = master.clone(f.walker);
    f.cache.enterRead(new ViewRead(10, 20));
    f.cache.enterRead(new ViewRead(12, 30, false));  // dropped by the first filter
    int live = g_live;
    g_applies = 0;
    std::list<Read*> out;
    EXPECT_EQ(1, view->fetch(0, 100, out));
    EXPECT_EQ(std::vector<Locus>{22}, ends(out));
    EXPECT_EQ(4, g_applies);      // keep x2, grow x2 for the kept read only
    EXPECT_EQ(live + 1, g_live);  // one intermediate deleted, the final copy kept
    Read* copy = out.front();
    out.clear();
    view->fetch(15, 16, out);
    EXPECT_EQ(copy, out.front());  // the same replacement both times
    view->advance(15);             // inside the read: kept
    EXPECT_EQ(2u, view->entryCount());
    view->advance(20);  // at its end: the copy is deleted
    EXPECT_EQ(live, g_live);
    view->advance(LOCUS_MAX);
    EXPECT_EQ(0u, view->entryCount());
    view.reset();
}

TEST(AlgoReadCacheTest, ReusedReadAddressIsNotMistakenForTheOldRead) {
    Fixture f;
    AlgoReadCache master(&f.name, &f.ctx, 0);
    ASSERT_TRUE(master.add("ViewKeep", nullptr));
    std::unique_ptr<AlgoReadCache> view = master.clone(f.walker);
    ASSERT_FALSE(g_slotUsed);
    ViewRead* first = new ViewRead(10, 20, false);  // takes the slot; dropped by the view
    ASSERT_EQ(static_cast<void*>(g_slot), static_cast<void*>(first));
    f.cache.enterRead(first);
    std::list<Read*> out;
    EXPECT_EQ(0, view->fetch(0, 100, out));
    // The cache moves on and frees the read; the view has not advanced yet.
    f.cache.advance(50, 100000);
    EXPECT_EQ(0u, f.cache.fetch(50, 60, 0, out));
    EXPECT_FALSE(g_slotUsed);
    // The cache goes back to an earlier window and a new read at the same
    // place gets the same address.
    f.cache.advance(0, 100000);
    ViewRead* second = new ViewRead(10, 20, true);
    ASSERT_EQ(static_cast<void*>(first), static_cast<void*>(second));
    f.cache.enterRead(second);
    EXPECT_EQ(1, view->fetch(0, 100, out));
    EXPECT_EQ(second, out.front());
    view.reset();
    f.cache.advance(LOCUS_MAX - 1, LOCUS_MAX);
    out.clear();
    f.cache.fetch(LOCUS_MAX - 1, LOCUS_MAX, 0, out);  // frees the slot again
}

}  // namespace
