/*
 * Turns option text into a VCF-backed read phaser and hands each read to it. setOptions opens the
 * VCF and records either a set of phases to keep or a tag name; init then checks the contigs,
 * settles which VCF sample column to use and builds the phaser from all of that. A clone is ready
 * for apply without an init of its own, because it carries over the settled sample and builds its
 * own phaser. The phaser holds a plain pointer to the filter's VCF reader, so the reader has to
 * outlive it.
 */
#include "algo/phaser/PhasedReadFilter.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <exception>
#include <map>

#include "readdata/bam/ReadFileHeader.h"
#include "readdata/bam/SamTag.h"
#include "readdata/filters/FilterOptions.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "algo/phaser/ReadPhaser.h"
#include "base/ErrorFormat.h"
#include "base/DataNumber.h"
#include "base/TextUtil.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

PhasedReadFilter::PhasedReadFilter(const std::string& name) : ReadFilter(name) {}

// The phaser borrows the reader: it goes first.
PhasedReadFilter::~PhasedReadFilter() { phaser.reset(); }

// One trailing newline is dropped from the exception text because the format adds its own.
void PhasedReadFilter::printFault(const std::exception& ex) const {
    std::string text = ex.what();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    fprintf(stderr, "%s: %s\n", name.c_str(), text.c_str());
}

// Works only after init or clone has made the phaser; whatever the phaser returns goes to the
// caller unchanged.
Read* PhasedReadFilter::apply(Read* read) { return phaser->phaseRead(read); }

// A value starting with "tag" leaves selectMask at 0, which is tag mode; anything else must be a
// list of phases. For example "0+1" sets bits 0 and 1, giving mask 3, while "tag:XY" only replaces
// the tag name.
bool PhasedReadFilter::parsePhaseSelect(const std::string& value) {
    if (value.compare(0, 3, "tag") == 0) {
        if (value.size() == 3) return true;
        // Six characters are "tag:" plus a two-character tag name, the length that phaseTag can
        // hold with its terminator.
        if (value.size() != 6 || value[3] != ':' || !isSamTagName(value.substr(4))) {
            fprintf(stderr, "%s: wrong format for phase_select=tag:TAG (default : HP)\n", name.c_str());
            return false;
        }
        phaseTag[0] = value[4];
        phaseTag[1] = value[5];
        return true;
    }
    // Phases joined by '+', each read whole as the read filters' numbers
    // are (decimal or 0x hexadecimal): "010" is no phase 8.
    for (size_t start = 0;;) {
        const size_t plus = value.find('+', start);
        const std::string piece = value.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        int64_t v = 0;
        const NumberText t = readWholeInt64(piece.c_str(), INT64_MIN, INT64_MAX, &v, kDecimalOrHex);
        if (t == NumberText::NotANumber) {
            fprintf(stderr, "%s: Invalid phase_select %s\n", name.c_str(), value.c_str());
            return false;
        }
        // Each phase is one bit of a 32-bit mask, so 31 is the highest that can be shifted in.
        if (t == NumberText::OutOfRange || v < 0 || v > 31) {
            // A number too large for 64 bits is printed as typed, any other by its value, so 0x20
            // is reported as 32.
            fprintf(stderr, "%s: Invalid phase %s\n", name.c_str(),
                    t == NumberText::OutOfRange ? piece.c_str() : std::to_string(v).c_str());
            return false;
        }
        // A phase given twice sets the same bit again and does no harm.
        selectMask |= 1u << v;
        if (plus == std::string::npos) return true;
        start = plus + 1;
    }
}

bool PhasedReadFilter::setOptions(const char* args) {
    // Mask and tag return to their defaults first, so an omitted phase_select means tag mode with
    // HP.
    selectMask = 0;
    strcpy(phaseTag, "HP");
    if (!args) {
        fprintf(stderr, "%s: missing option phased_vcf\n", name.c_str());
        return false;
    }
    std::map<std::string, std::string> kv;
    parseKeyValueList(args, ",", "=", kv);
    // Faults in the values are collected in ok instead of returning at once, so one run can report
    // several of them.
    bool ok = true;
    for (const auto& e : kv) {
        if (e.first == "phased_vcf") {
            inputFiles.push_back(e.second);
            // A file that cannot be opened as an indexed VCF is an option
            // fault like any other, not the end of the process.
            try {
                vcfcache.reset(new VCFCache(e.second.c_str()));
            } catch (const std::exception& ex) {
                printFault(ex);
                ok = false;
            }
        } else if (e.first == "phase_select") {
            if (!parsePhaseSelect(e.second)) ok = false;
        } else if (e.first == "dbg") {
            debug = true;
        } else {
            REPORT_ERROR("%s: Unknown option %s\n", name.c_str(), e.first.c_str());
            ok = false;
        }
    }
    if (!kv.count("phased_vcf")) {
        fprintf(stderr, "%s: missing option phased_vcf\n", name.c_str());
        return false;
    }
    return ok;
}

bool PhasedReadFilter::init(ReadFileHeader* header, FAHandle* reference, thread_coop* pool) {
    // init runs once per filter and only after setOptions has opened the VCF.
    assert(!phaser && "!phaser");
    assert(vcfcache && "vcfcache");
    if (header) {
        // Maps each contig name to its position in the input header, for the VCF reader's
        // comparison. Without a header the contig check is skipped.
        std::map<std::string, int> index;
        for (size_t i = 0; i < header->contigs.size(); ++i) index[header->contigs[i].name] = int(i);
        bool compatible;
        try {
            compatible = vcfcache->checkContigs(header->contigs, index, false);
        } catch (const std::exception& ex) {
            printFault(ex);
            compatible = false;
        }
        if (!compatible) {
            fprintf(stderr, "%s: contigs in phased vcf are not compatible with the bam/cram input\n", name.c_str());
            return false;
        }
    }
    // The sample must be settled before the phaser is made, since it is a constructor argument.
    if (!chooseSample(header)) return false;
    phaser.reset(new ReadPhaser(selectMask, vcfcache.get(), debug, phaseTag, sample));
    return true;
}

// Matches the header's sample names against the VCF's columns. With VCF samples A and B and reads
// of B, sample becomes 1.
bool PhasedReadFilter::chooseSample(const ReadFileHeader* header) {
    sample = 0;
    VCFHeader vh;
    try {
        vcfcache->readHeader(vh);
    } catch (const std::exception& ex) {
        printFault(ex);
        return false;
    }
    const std::vector<std::string>& names = vh.samples;
    std::vector<std::string> found;
    if (header)
        for (const char* sm : header->samples) {
            for (size_t i = 0; i < names.size(); ++i)
                if (names[i] == sm) {
                    // Only the first match sets the column; further ones are collected for the
                    // message.
                    if (found.empty()) sample = int(i);
                    found.push_back(sm);
                }
        }
    // With at most one VCF column the name need not match, and column 0 is used. Several columns
    // without a match, or several matches, leave the choice open and are refused.
    if (found.size() == 1 || (found.empty() && names.size() <= 1)) return true;
    auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (const std::string& x : v) s += (s.empty() ? "" : ", ") + x;
        return s;
    };
    std::vector<std::string> reads;
    if (header)
        for (const char* sm : header->samples) reads.push_back(sm);
    if (found.empty())
        fprintf(stderr, "%s: phased vcf %s has samples %s, none of them the reads' sample %s\n", name.c_str(),
                inputFiles.empty() ? "" : inputFiles.back().c_str(), join(names).c_str(),
                reads.empty() ? "(none)" : join(reads).c_str());
    else
        fprintf(stderr, "%s: phased vcf %s has several of the reads' samples (%s); phase reads of one sample\n",
                name.c_str(), inputFiles.empty() ? "" : inputFiles.back().c_str(), join(found).c_str());
    return false;
}

std::unique_ptr<ReadTransform> PhasedReadFilter::clone(FAHandle* reference) const {
    auto c = std::make_unique<PhasedReadFilter>(name);
    c->selectMask = selectMask;
    memcpy(c->phaseTag, phaseTag, sizeof phaseTag);
    c->debug = debug;
    // The copy gets its own reader, and its phaser below must point at that one, not at this
    // filter's, whose lifetime is separate.
    c->vcfcache.reset(new VCFCache(*vcfcache));
    c->sample = sample;
    c->phaser.reset(new ReadPhaser(selectMask, c->vcfcache.get(), debug, phaseTag, sample));
    return c;
}

void PhasedReadFilter::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,phased_vcf=STRING,phase_select=INT\n", name);
    fprintf(stderr, "\n");
}

TemplateReadFilterBuilder<PhasedReadFilter> phasedReadFilterBuilder("PhasedReadFilter", "PhasedReadFilter", readFilterParamsOf("PhasedReadFilter"));
