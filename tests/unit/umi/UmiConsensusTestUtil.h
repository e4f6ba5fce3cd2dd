// Helpers of the UMI consensus tests: the records a call appends, an indel
// model table of one model, and the seeded simulator's families.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "UmiSimUtil.h"
#include "algo/umi/consensus/UmiConsensusCaller.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/reads/Read.h"

namespace umitest {

// The records of consensus calls, freed at the end.
struct Out {
    ConsensusRecords recs;
    Out() = default;
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    ~Out() {
        for (bam1_t* b : recs) bam1_destroy(b);
    }
    std::string seq(size_t i) const {
        std::string s(size_t(recs[i]->core.l_seq), 'N');
        bam1_seq_decode(recs[i]->core.l_seq, bam1_seq(recs[i]), s.data(), false);
        return s;
    }
    std::vector<uint8_t> quals(size_t i) const {
        return std::vector<uint8_t>(bam1_qual(recs[i]), bam1_qual(recs[i]) + recs[i]->core.l_seq);
    }
    bool has(size_t i, const char* tag) const { return bam1_aux_find(recs[i], tag) != nullptr; }
};

// Writes the records to a BAM file under header.
inline void writeBam(const std::string& path, const bam_header_t* header, const ConsensusRecords& recs) {
    std::unique_ptr<ReadWriter> w(createReadWriter(path, nullptr, WriterOptions(), "bam"));
    w->open(nullptr, header, 1, 0);
    for (bam1_t* rec : recs) ASSERT_EQ(w->write(rec), 0);
    ASSERT_EQ(w->doneBam(), 0);
}

// An indel model table whose one model serves every family.
struct OneIndelModel {
    UMI_MODEL::ErrorModelParam params;
    UMI_MODEL::UMIIndelErrorModel table{params};
    OneIndelModel() {
        auto m = std::make_unique<UMI_MODEL::IndelErrorModel>();
        const double ins[2] = {1e-4, 0.1}, del[2] = {1e-4, 0.1};
        m->initTransMatrix(ins, del, 4, nullptr);
        table.group.modelTable.assign(3, std::vector<const UMI_MODEL::ErrorModel*>{m.get()});
        table.group.models.push_back(std::move(m));
    }
};

// The simulator's families written to dir, grouped by MI.
struct SimulatedFamilies {
    std::string ref;
    std::unique_ptr<BAMHandle> handle;
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::map<std::string, ReadArray> families;

    // count unpaired families and pairs pair families (MI "p..."). False
    // when the simulator or the BAM fails.
    bool load(const std::string& dir, int seed, int count, int pairs = 0) {
        const std::string sim = std::string(QV_TESTDATA_DIR) + "/../scripts/umi_sim.py";
        if (system(("/usr/bin/python3 '" + sim + "' --out '" + dir + "' --seed " + std::to_string(seed) +
                    " --families " + std::to_string(count) + " --pairs " + std::to_string(pairs))
                       .c_str()) != 0)
            return false;
        ref = umisim::fastaSequence(dir + "/ref.fa");
        handle = openBamFile((dir + "/families.bam").c_str(), nullptr, 0);
        if (!handle || !handle->header()) return false;
        bam1_t* b = bam1_init();
        while (handle->bam_read1(b) > 0) reads.emplace_back(new BAMRead(b, nullptr, 0));
        bam1_destroy(b);
        for (const auto& r : reads) families[aux_string_value(bam1_aux_find(&r->bam, "MI"))].push_back(r.get());
        return !families.empty();
    }
};

}  // namespace umitest
