// Evaluation allocates nothing per call once a thread has seen its largest
// record: the stack, the slots and the value lists are reused. Global
// operator new is counted per thread in this test binary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/vmodel/DNAModelData.h"
#include "algo/vmodel/VariantExpression.h"
#include "algo/vmodel/VariantGetter.h"
#include "readdata/vcf/VariantContext.h"
#include "DNAModelTestUtil.h"
#include "VmodelTestUtil.h"
#include "../AllocationCounter.h"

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
    const long before = t_allocations;
    for (int round = 0; round < 20; ++round) pass();
    EXPECT_EQ(t_allocations - before, 0);
    // The counter does count: building a record allocates.
    VariantContext fresh;
    VariantGetter(&vcf.events[0], &vcf.header, &fresh);
    EXPECT_GT(t_allocations - before, 0);
}

// DNA model features once a record is parsed: extraction, mirror copies,
// neighbourhood features, encoding and rows allocate nothing per record
// (texts within a string's inline capacity), once the thread's scratch and
// the output have grown.
TEST(DNAModelData, FeaturesAllocateNothingPerRecord) {
    using dnamodeltest::line;
    dnamodeltest::Model m(dnamodeltest::kNew);
    std::vector<std::unique_ptr<dnamodeltest::Site>> sites;
    for (const std::string& l :
         {line("100", "A", "G", "50", "DP=18;MQ=60.7;MLEAF=0.5", "GT:AD:PL", "0/1:10,8:120,0,200"),
          line("150", "AT", "A,ATT", "40", "DP=9;RU=T;RPA=3,2,4", "GT:AD:DP:GQ:PL", "1/2:1,4,4:9:30:90,40,90,30,0,60"),
          line("160", "A", "G,<NON_REF>", "35", "DP=12;RAW_MQandDP=43200,12", "GT:AD:PL:SB",
               "0/1:6,6,0:300,0,300,3,3,6:3,3,2,4"),
          line("200", "C", "A,G,T", "60", "DP=25", "GT:PL", "1/1:900,800,0,700,50,5,400,300,200,100")})
        sites.push_back(std::make_unique<dnamodeltest::Site>(l));
    for (auto& site : sites) m.data.compileExpressions(&site->text.header);

    std::vector<DNAModelData::Record> batch;
    batch.reserve(2 * sites.size());
    std::vector<double> rows;
    rows.reserve(1000);
    auto pass = [&] {
        batch.clear();
        rows.clear();
        for (auto& site : sites) {
            batch.emplace_back();
            m.data.extractRecord(*site->getter, &site->text.header, batch.back());
            batch.push_back(batch.back());
            if (!site->mirror(m.data, batch.back())) batch.pop_back();
        }
        DNAModelData::markDbPresent(batch, 1);
        m.data.addNeighborFeatures(batch);
        for (DNAModelData::Record& r : batch) {
            m.data.encodeRecord(r);
            m.data.appendRow(r, rows);
        }
    };
    pass();
    ASSERT_EQ(batch.size(), 6u);
    const long before = t_allocations;
    for (int round = 0; round < 10; ++round) pass();
    EXPECT_EQ(t_allocations - before, 0);
}
