// One engine of the TrevasinNovo family over chr1 of the test reference,
// for the tests of its region and site stages.
#pragma once

#include <memory>
#include <string>

#include "SomaticInputs.h"
#include "algo/onco/novo/Trevasin.h"
#include "algo/onco/novo/VAzedu.h"
#include "readdata/bam/ReadFileHeader.h"

// One engine of TrevasinNovo (tumor T, normal N) or of Trevasin over chr1.
struct EngineFixture {
    Inputs in{{"T", "N"}};
    Contig chr1;
    std::unique_ptr<NovoSomaticAlgo> algo;
    // The engine keeps a reference to its context: it lives as long as the engine.
    AlgoContext w;
    std::unique_ptr<Algo::Engine> owned;
    NovoSomaticAlgo::Engine* engine = nullptr;
    ReadGroup tumor, normal;

    explicit EngineFixture(bool trevasin, int assembleMode = 1, thread_coop* pool = nullptr) {
        tumor.sampleIndex = 0;
        normal.sampleIndex = 1;
        chr1.name = "chr1";
        chr1.length = 20000;
        const std::string out = in.dir.file("out.vcf.gz");
        if (trevasin) {
            algo = buildAlgo<Trevasin>(in.ctx, "Trevasin",
                                       {"--tumor_sample", "T", "--normal_sample", "N", "--assemble_mode",
                                        std::to_string(assembleMode), out});
        } else {
            TrevasinNovo::Param p;
            p.kmer_sizes = {10, 25};
            p.assemble_mode = assembleMode;
            TrevasinNovoBase::FileParam f;
            f.tumorSample = "T";
            f.normalSample = "N";
            f.output = out;
            algo.reset(new TrevasinNovo(in.ctx, "Pardune", p, f));
        }
        w = in.ctx;
        w.shard.contig = "chr1";
        w.shard.begin = 0;
        w.shard.end = 20000;
        w.contig = &chr1;
        w.pool = pool;
        owned.reset(algo->createEngine(w));
        engine = dynamic_cast<NovoSomaticAlgo::Engine*>(owned.get());
    }
};
