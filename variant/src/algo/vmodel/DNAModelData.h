// The feature layer of the germline DNA variant model, shared by the algos
// that apply and train it: the fixed catalogue of 82 features, the default
// feature lists of the SNP and INDEL models, the categorical encoders, the
// columns a loaded model selects and the compiled expression features of each
// input header. One VCF record becomes one Record (extractRecord, and
// mirrorRecord for the copy with the two selected alleles traded); a batch of
// records of one region gains its neighbourhood features; each record then
// becomes one row of model input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class VCFHeader;
class VariantExpression;
class VariantGetter;

class DNAModelData {
public:
    static constexpr int kFeatureCount = 82;
    static constexpr int kMissing = -999;
    // Models of this version (a yyyymmdd date) and later follow the newer
    // selection, trimming and expression rules.
    static constexpr uint64_t kNewModelVersion = 20240331;

    // Window means: value groups in catalogue order, windows 100, 200, 1000.
    enum WindowValue { kWinQual, kWinMQ, kWinNBQ, kWinGQ, kWinReadPosEndDist, kWinADdiffDP, kWinValues };
    static constexpr int kMeanWindows = 3;

    // One record's features. A new record holds the missing value in every
    // field (-999, QUAL NaN, label and isIndel -1, empty texts); extraction
    // writes over what it reaches and leaves the rest as it was.
    struct Record {
        int DB_present = kMissing;
        int label = -1;
        int isIndel = -1;  // -1 not extracted, 0 SNP model, 1 INDEL model
        int ploidy = kMissing;
        int pos = kMissing;  // 0-based
        int altCount = kMissing;
        // Selected allele indices; the number of alleles stands for none. A
        // mirror copy has allele1 > allele2.
        int allele1 = kMissing, allele2 = kMissing;
        double QUAL;
        double MQRankSum = kMissing, FS = kMissing, MQ = kMissing, SOR = kMissing;
        int DP = kMissing, MQ0 = kMissing;
        double QD = kMissing, NBQ = kMissing;
        int GQ = kMissing;
        int sampleDP = kMissing;
        int UDP = kMissing;
        unsigned char DB = 0;
        unsigned char hasNonRef = 0;
        double ReadPosEndDist = kMissing, Entropy = kMissing;
        std::string acText, mleafText, refText, altText, ruText, refAltText, acMleafText;
        int AD[3] = {kMissing, kMissing, kMissing};  // REF, allele1, allele2
        // Genotypes 0/0, 0/a, a/a, 0/b, a/b, b/b; haploid: 0, a, b.
        int PL[6] = {kMissing, kMissing, kMissing, kMissing, kMissing, kMissing};
        double plRatio[5] = {kMissing, kMissing, kMissing, kMissing, kMissing};  // PL[i + 1] / PL[0]
        double PLdiff = kMissing;
        double PLdiffOverDP = kMissing, DPdiffratio = kMissing, AD_1_r = kMissing, AD_2_r = kMissing,
               AD_diff_DP = kMissing, PL_12_diff_r = kMissing, PL_12_diff_DP = kMissing,
               PL_23_diff_DP = kMissing, PL_13_diff_DP = kMissing;
        int AD_12_diff = kMissing;
        double MQ_by_NBQ = kMissing, MQRS_by_DP = kMissing, UDP_r = kMissing, GQ_by_DP = kMissing,
               PL_34_diff_r = kMissing, PL_35_diff_r = kMissing;
        int PL_01_diff = kMissing, PL_02_diff = kMissing, UDP_diff = kMissing;
        double mq_prev_diff_r = kMissing, mq_after_diff_r = kMissing, pos_dist_mean = kMissing,
               mq_diff_mean = kMissing, qual_prev_diff_r = kMissing, qual_after_diff_r = kMissing;
        int NB_20 = kMissing, NB_100 = kMissing, NB_200 = kMissing, NB_1000 = kMissing;
        double nbMean[kWinValues][kMeanWindows];
        int ruLength = kMissing;
        double RU_A_r = kMissing, RU_C_r = kMissing, RU_G_r = kMissing, RU_T_r = kMissing;
        int RPA[3] = {kMissing, kMissing, kMissing};  // REF, allele1, allele2
        int RPA_1_d = kMissing, RPA_2_d = kMissing;
        int acCode = kMissing, dbCode = kMissing, refCode = kMissing, altCode = kMissing,
            acMleafCode = kMissing, refAltCode = kMissing, ruCode = kMissing;
        double GC = kMissing;
        std::vector<double> exprValues;

        Record();
        bool isMirror() const { return allele1 > allele2; }
    };

    // Codes are the positions in the value list; a value twice keeps its
    // first code; a value not in the table gets one past the last code.
    template <typename T>
    class Encoder {
    public:
        explicit Encoder(const std::vector<T>& values) : values_(values) {
            for (size_t i = 0; i < values_.size(); ++i) codes_.emplace(values_[i], int(i));
        }
        virtual ~Encoder() = default;

        template <typename K>
        int encode(const K& value) const {
            auto it = codes_.find(value);
            return it == codes_.end() ? int(codes_.size()) : it->second;
        }
        const std::vector<T>& values() const { return values_; }

    private:
        std::vector<T> values_;
        std::map<T, int, std::less<>> codes_;
    };

    struct SnpEncoders {
        Encoder<std::string> ac, ref, alt, refAlt, acMleaf;
        Encoder<bool> db;
        SnpEncoders();
    };

    struct IndelEncoders {
        Encoder<std::string> ac, ref, alt, ru;
        Encoder<bool> db;
        IndelEncoders();
    };

    struct FeatureColumn {
        const char* name;  // the catalogue's own text
        int index;         // catalogue position
        bool categorical;
    };

    struct FeatureSelection {
        std::vector<FeatureColumn> columns;
        std::vector<std::string> expressions;  // always after the columns in a row
    };

    DNAModelData();
    ~DNAModelData();
    DNAModelData(const DNAModelData&) = delete;
    DNAModelData& operator=(const DNAModelData&) = delete;

    // The catalogue and its index, in catalogue order.
    void setDefaultFeatures();
    // The feature lists of a model file that names none.
    static std::vector<std::string> defaultSnpFeatures();
    static std::vector<std::string> defaultIndelFeatures();
    // The eight names passed to a model as categorical.
    static bool isCategorical(std::string_view name);

    // Version, mirror mode (parameter "mirror", else by version) and both
    // selections. Throws InvalidArgument for a name outside the catalogue;
    // drops the compiled expressions of the previous selections.
    void configure(uint64_t version, const std::map<std::string, std::string>& params,
                   const std::vector<std::string>& snpFeatures, const std::vector<std::string>& indelFeatures);
    FeatureSelection selectFeatures(const std::vector<std::string>& names) const;
    const FeatureSelection& selection(int isIndel) const { return isIndel == 0 ? snpSelection : indelSelection; }

    // Compiles the expression features of both selections against a header
    // (once per header); the header must outlive this object. Call before
    // extracting that header's records, from one thread.
    void compileExpressions(const VCFHeader* header);
    // The compiled expressions of (header, list); RuntimeError when missing.
    const VariantExpression& getEval(const VCFHeader* header, const std::vector<std::string>* list) const;

    // Fills a newly made record from the record of the getter and the
    // header's first sample; isIndel -1 when the record is not extracted.
    // Throws InvalidArgument for a numeric INFO or FORMAT value that does not
    // parse, naming the contig, position, field and the header's file.
    void extractRecord(const VariantGetter& getter, const VCFHeader* header, Record& record) const;
    // Turns an extracted record with two selected alleles into its mirror
    // copy; false (record untouched) when it is not eligible.
    bool mirrorRecord(const VariantGetter& getter, const VCFHeader* header, Record& record) const;

    // DB_present of every record.
    static void markDbPresent(std::vector<Record>& batch, int dbPresent);
    // Neighbour and window features of a batch of one region in position
    // order, each mirror copy right behind its record.
    void addNeighborFeatures(std::vector<Record>& batch) const;
    // The categorical codes (and, for indels, the repeat-unit features).
    void encodeRecord(Record& record) const;

    // Value of catalogue feature `index` of an encoded record.
    static double featureValue(const Record& record, int index);
    // Appends the record's model input row: the selected columns of its
    // kind, then its expression values.
    void appendRow(const Record& record, std::vector<double>& out) const;
    std::string recordToString(const Record& record) const;

    uint64_t modelVersion = 0;
    int mirrorMode = 0;  // 0 none; 1 indels with a repeat unit; other: every eligible record
    std::vector<std::string> catalogue;
    std::map<std::string, int, std::less<>> catalogueIndex;
    FeatureSelection snpSelection, indelSelection;
    SnpEncoders snpEncoders;
    IndelEncoders indelEncoders;

private:
    bool newModel() const { return modelVersion >= kNewModelVersion; }
    void evaluateExpressions(const VariantGetter& getter, const VCFHeader* header, Record& record) const;
    // extractRecord's fields but the expression features.
    void extractFields(const VariantGetter& getter, const VCFHeader* header, Record& record) const;

    std::map<std::pair<const VCFHeader*, const std::vector<std::string>*>, std::unique_ptr<VariantExpression>>
        evals;
};
