// Evaluation allocates nothing per call once a thread has seen its largest
// record: the stack, the slots and the value lists are reused. Global
// operator new is counted per thread in this test binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "algo/vmodel/VariantExpression.h"
#include "algo/vmodel/VariantGetter.h"
#include "readdata/vcf/VariantContext.h"
#include "VmodelTestUtil.h"

namespace {
thread_local long allocations = 0;
}

void* operator new(std::size_t n) {
    ++allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

TEST(VariantExpression, EvaluationAllocatesNothingPerCall) {
    const vmodeltest::VcfText vcf(testutil::readFile(vmodeltest::fixturePath("expr.vcf")));
    const VariantExpression expr(&vcf.header,
                                 {"QUAL", "DP/AD<0>[1]", "AF", "RD[2] + PAIR[1]", "VAR", "PL<0>", "PL<2>[3]",
                                  "PL<2>", "AD<1> % 3", "SB<0>[3] * -GQ<0>", "(DP<1> + AF<0>[1]) / 2"});
    const std::vector<std::vector<unsigned>> selections = {{}, {1}, {2, 1}, {2, 3}, {1, 2, 3}};
    std::vector<VariantContext> records(vcf.events.size());
    for (size_t i = 0; i < records.size(); ++i) VariantGetter(&vcf.events[i], &vcf.header, &records[i]);

    std::vector<double> out;
    auto pass = [&] {
        for (size_t i = 0; i < records.size(); ++i)
            for (const std::vector<unsigned>& sel : selections) {
                expr.evaluate(vcf.events[i], out, sel.data(), sel.size());
                expr.evaluate(records[i], out, sel.data(), sel.size());
            }
    };
    pass();  // grows this thread's scratch once
    const long before = allocations;
    for (int round = 0; round < 20; ++round) pass();
    EXPECT_EQ(allocations - before, 0);
    // The counter does count: building a record allocates.
    VariantContext fresh;
    VariantGetter(&vcf.events[0], &vcf.header, &fresh);
    EXPECT_GT(allocations - before, 0);
}
