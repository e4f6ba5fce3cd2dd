// One-line VCF records turned into DNA model records, for the feature tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vmodel/DNAModelData.h"
#include "algo/vmodel/VariantGetter.h"
#include "readdata/vcf/VariantContext.h"
#include "VmodelTestUtil.h"

namespace dnamodeltest {

constexpr uint64_t kNew = 20240331;
constexpr uint64_t kOld = 20240330;

inline const char* header() {
    return "##fileformat=VCFv4.2\n"
           "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"\">\n"
           "##INFO=<ID=MLEAF,Number=A,Type=Float,Description=\"\">\n"
           "##INFO=<ID=MQRankSum,Number=1,Type=Float,Description=\"\">\n"
           "##INFO=<ID=FS,Number=1,Type=Float,Description=\"\">\n"
           "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"\">\n"
           "##INFO=<ID=MQ0,Number=1,Type=Integer,Description=\"\">\n"
           "##INFO=<ID=SOR,Number=1,Type=Float,Description=\"\">\n"
           "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"\">\n"
           "##INFO=<ID=QD,Number=1,Type=Float,Description=\"\">\n"
           "##INFO=<ID=NBQ,Number=1,Type=Float,Description=\"\">\n"
           "##INFO=<ID=UDP,Number=1,Type=Integer,Description=\"\">\n"
           "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"\">\n"
           "##INFO=<ID=RU,Number=1,Type=String,Description=\"\">\n"
           "##INFO=<ID=RPA,Number=R,Type=Integer,Description=\"\">\n"
           "##INFO=<ID=RAW_MQandDP,Number=2,Type=Integer,Description=\"\">\n"
           "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"\">\n"
           "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"\">\n"
           "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"\">\n"
           "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"\">\n"
           "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"\">\n"
           "##FORMAT=<ID=SB,Number=4,Type=Integer,Description=\"\">\n"
           "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
}

// A configured model and the records of some VCF lines under it.
struct Model {
    DNAModelData data;

    explicit Model(uint64_t version, const std::map<std::string, std::string>& params = {},
                   const std::vector<std::string>& snp = DNAModelData::defaultSnpFeatures(),
                   const std::vector<std::string>& indel = DNAModelData::defaultIndelFeatures()) {
        data.configure(version, params, snp, indel);
    }
};

// A data line "chr1 POS . REF ALT QUAL . INFO FORMAT SAMPLE" from its columns.
inline std::string line(const std::string& pos, const std::string& ref, const std::string& alt,
                        const std::string& qual, const std::string& info, const std::string& format,
                        const std::string& sample) {
    return "chr1\t" + pos + "\t.\t" + ref + "\t" + alt + "\t" + qual + "\t.\t" + info + "\t" + format + "\t" +
           sample;
}

// The parsed line with its getter, kept alive for mirrorRecord.
struct Site {
    vmodeltest::VcfText text;
    VariantContext vc;
    std::unique_ptr<VariantGetter> getter;

    // source: the file the header is of, named by a refusal.
    explicit Site(const std::string& dataLine, const std::string& source = "")
        : text(std::string(header()) + dataLine + "\n") {
        text.header.source = source;
        getter = std::make_unique<VariantGetter>(&text.events.at(0), &text.header, &vc);
    }
    DNAModelData::Record extract(DNAModelData& data) {
        data.compileExpressions(&text.header);
        DNAModelData::Record r;
        data.extractRecord(*getter, &text.header, r);
        return r;
    }
    bool mirror(const DNAModelData& data, DNAModelData::Record& r) { return data.mirrorRecord(*getter, &text.header, r); }
};

}  // namespace dnamodeltest
