// Keeps or tags reads by the haplotype they belong to, given a VCF whose
// heterozygous sites carry phased genotypes with a phase set (PS).
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "readdata/reads/ReadFilter.h"

class ReadPhaser;
class VCFCache;

class PhasedReadFilter : public ReadFilter {
public:
    explicit PhasedReadFilter(const std::string& name);
    ~PhasedReadFilter() override;
    PhasedReadFilter(const PhasedReadFilter&) = delete;
    PhasedReadFilter& operator=(const PhasedReadFilter&) = delete;

    Read* apply(Read* read) override;
    bool setOptions(const char* args) override;
    // Checks the VCF's contigs against the input header, then makes the
    // phaser.
    bool init(ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
    // Its own reader (sharing the index) and phaser for one walker.
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override;
    static void printUsage(const char* name);

    int selectMask = 0;     // bit n: keep reads of phase n; 0: tag mode
    char phaseTag[3] = "HP";
    bool debug = false;
    std::unique_ptr<VCFCache> vcfcache;
    std::unique_ptr<ReadPhaser> phaser;
    int sample = 0;  // the VCF column of the reads' sample

private:
    bool parsePhaseSelect(const std::string& value);
    // The VCF column of the reads' sample (SM): false after a message when the
    // VCF has several samples and not exactly one of the reads'.
    bool chooseSample(const ReadFileHeader* header);
    // "name: message" for a failure of the VCF reader.
    void printFault(const std::exception& ex) const;
};
