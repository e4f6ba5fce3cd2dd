/*
 * Resolves the feature names of a model into column selections and turns variant records into the
 * rows of doubles a booster reads. configure picks the columns from a fixed catalogue and drops
 * all compiled expressions, so compileExpressions has to follow it before getEval can find any.
 * For each record, encodeRecord must run before appendRow, because it turns the allele, count and
 * repeat texts into the codes that featureValue hands out. A column is known by its catalogue
 * position throughout, so the name table, the index ranges and the switch in featureValue have to
 * change together.
 */
#include "algo/vmodel/DNAModelData.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "algo/vmodel/VariantExpression.h"
#include "base/ErrorFormat.h"
#include "base/DataNumber.h"
#include "base/Exception.h"

namespace {

// The position of a name is its feature index. featureValue's case labels, kFirstWindowMean and
// the bounds in baseFeatures all count on this order, so a name inserted in the middle shifts
// every later feature to the wrong value.
const char* const kCatalogue[DNAModelData::kFeatureCount] = {
    "QUAL", "MQRankSum", "FS", "MQ", "MQ0", "SOR", "DP", "QD", "NBQ", "GQ", "Entropy", "ReadPosEndDist",
    "AC", "DB", "REF", "ALT", "AD_0", "AD_2", "PL_1", "PL_2", "PL_3", "PL_1_r", "PL_5_r", "PLdiffOverDP",
    "DPdiffratio", "AD_1_r", "AD_2_r", "AD_diff_DP", "PL_12_diff_r", "AD_12_diff", "PL_12_diff_DP",
    "MQ_by_NBQ", "MQRS_by_DP", "UDP_r", "GQ_by_DP", "PL_34_diff_r", "PL_35_diff_r", "PL_01_diff",
    "PL_02_diff", "PL_23_diff_DP", "PL_13_diff_DP", "mq_prev_diff_r", "mq_after_diff_r", "pos_dist_mean",
    "mq_diff_mean", "qual_prev_diff_r", "qual_after_diff_r", "UDP_diff", "GC", "NB_20", "NB_100", "NB_200",
    "NB_1000", "NB_QUAL_MEAN_100", "NB_QUAL_MEAN_200", "NB_QUAL_MEAN_1000", "NB_MQ_MEAN_100",
    "NB_MQ_MEAN_200", "NB_MQ_MEAN_1000", "NB_NBQ_MEAN_100", "NB_NBQ_MEAN_200", "NB_NBQ_MEAN_1000",
    "NB_GQ_MEAN_100", "NB_GQ_MEAN_200", "NB_GQ_MEAN_1000", "NB_ReadPosEndDist_MEAN_100",
    "NB_ReadPosEndDist_MEAN_200", "NB_ReadPosEndDist_MEAN_1000", "NB_AD_diff_DP_MEAN_100",
    "NB_AD_diff_DP_MEAN_200", "NB_AD_diff_DP_MEAN_1000", "REF_ALT_inter", "AC_MLEAF_inter", "RU_A_r",
    "RU_C_r", "RU_G_r", "RU_T_r", "RU", "RPA_0", "RPA_1_d", "RPA_2_d", "DB_present"};

constexpr int kFirstWindowMean = 53;  // NB_QUAL_MEAN_100

// Features holding a code or flag instead of a quantity. The mark travels with the selected column
// to the booster loader, so a categorical feature missing here would be declared as an ordinary
// number. The order of this list has no effect.
const char* const kCategorical[] = {"AC", "DB", "REF", "ALT", "REF_ALT_inter", "AC_MLEAF_inter", "RU", "DB_present"};

// Strings over ACGT of length 1 to 3 that repeat no shorter string and,
// when longer than one letter, begin and end with different letters.
const std::vector<std::string> kIndelAlleles = {
    "A",   "AAC", "AAG", "AAT", "AC",  "ACC", "ACG", "ACT", "AG",  "AGC", "AGG", "AGT", "AT",  "ATC",
    "ATG", "ATT", "C",   "CA",  "CAA", "CAG", "CAT", "CCA", "CCG", "CCT", "CG",  "CGA", "CGG", "CGT",
    "CT",  "CTA", "CTG", "CTT", "G",   "GA",  "GAA", "GAC", "GAT", "GC",  "GCA", "GCC", "GCT", "GGA",
    "GGC", "GGT", "GT",  "GTA", "GTC", "GTT", "T",   "TA",  "TAA", "TAC", "TAG", "TC",  "TCA", "TCC",
    "TCG", "TG",  "TGA", "TGC", "TGG", "TTA", "TTC", "TTG", "multi"};

// No repeat unit, the unit lengths 4 to 14 as decimal text in byte order,
// the strings over ACGT of length 1 to 3 that repeat no shorter string, and
// "multi".
const std::vector<std::string> kRepeatUnits = {
    "",    "10",  "11",  "12",  "13",  "14",  "4",   "5",   "6",   "7",   "8",   "9",   "A",   "AAC",
    "AAG", "AAT", "AC",  "ACA", "ACC", "ACG", "ACT", "AG",  "AGA", "AGC", "AGG", "AGT", "AT",  "ATA",
    "ATC", "ATG", "ATT", "C",   "CA",  "CAA", "CAC", "CAG", "CAT", "CCA", "CCG", "CCT", "CG",  "CGA",
    "CGC", "CGG", "CGT", "CT",  "CTA", "CTC", "CTG", "CTT", "G",   "GA",  "GAA", "GAC", "GAG", "GAT",
    "GC",  "GCA", "GCC", "GCG", "GCT", "GGA", "GGC", "GGT", "GT",  "GTA", "GTC", "GTG", "GTT", "T",
    "TA",  "TAA", "TAC", "TAG", "TAT", "TC",  "TCA", "TCC", "TCG", "TCT", "TG",  "TGA", "TGC", "TGG",
    "TGT", "TTA", "TTC", "TTG", "multi"};

// Shared by the SNP and the indel encoders, so a change here affects the codes of both kinds.
const std::vector<std::string> kAcValues = {"1,1", "1", "2"};
const std::vector<bool> kDbValues = {false, true};

const char kVersionMessage[] = "DNAModel: model file does not match the software version";
const char kVersionAdvice[] = "You may want to use a newer software version.";

}  // namespace

// QUAL and the neighbour means start out as missing, so that a value nobody fills in does not pass
// for a real zero.
DNAModelData::Record::Record() : QUAL(std::numeric_limits<double>::quiet_NaN()) {
    for (auto& group : nbMean)
        for (double& v : group) v = kMissing;
}

// The joined entries must match, character for character, the texts encodeRecord builds with an
// underscore, including the space in "[0.5, 0.5]". REF A with ALT C,G is looked up as "A_C,G".
// refAlt covers, for each of the 4 reference bases, 3 single alternatives and 6 ordered pairs, 36
// in all.
DNAModelData::SnpEncoders::SnpEncoders()
    : ac(kAcValues),
      ref({"A", "C", "G", "T"}),
      alt({"A", "A,C", "A,G", "A,T", "C", "C,A", "C,G", "C,T", "G", "G,A", "G,C", "G,T", "T", "T,A", "T,C",
           "T,G"}),
      refAlt({"A_C",   "A_C,G", "A_C,T", "A_G",   "A_G,C", "A_G,T", "A_T",   "A_T,C", "A_T,G",
              "C_A",   "C_A,G", "C_A,T", "C_G",   "C_G,A", "C_G,T", "C_T",   "C_T,A", "C_T,G",
              "G_A",   "G_A,C", "G_A,T", "G_C",   "G_C,A", "G_C,T", "G_T",   "G_T,A", "G_T,C",
              "T_A",   "T_A,C", "T_A,G", "T_C",   "T_C,A", "T_C,G", "T_G",   "T_G,A", "T_G,C"}),
      acMleaf({"1,1_[0.5, 0.5]", "1_[0.5]", "2_[0.5]", "2_[1.0]"}),
      db(kDbValues) {}

// REF and ALT share one list. The joined REF/ALT and AC/MLEAF texts have no encoder here, so
// encodeRecord leaves those two codes of an indel as they were.
DNAModelData::IndelEncoders::IndelEncoders()
    : ac(kAcValues), ref(kIndelAlleles), alt(kIndelAlleles), ru(kRepeatUnits), db(kDbValues) {}

// The name index has to be filled before configure, which looks every plain feature name up in it.
DNAModelData::DNAModelData() { setDefaultFeatures(); }

DNAModelData::~DNAModelData() = default;

void DNAModelData::setDefaultFeatures() {
    catalogue.assign(kCatalogue, kCatalogue + kFeatureCount);
    catalogueIndex.clear();
    for (int i = 0; i < kFeatureCount; ++i) catalogueIndex.emplace(kCatalogue[i], i);
}

namespace {

// Positions 0 to 70 end with the last neighbour mean, and two are left out, which makes 69 names.
// The defaults of both kinds start with these.
std::vector<std::string> baseFeatures() {
    std::vector<std::string> names;
    for (int i = 0; i <= 70; ++i)
        if (i != 4 && i != 48) names.push_back(kCatalogue[i]);  // without MQ0 and GC
    return names;
}

}  // namespace

// 71 names, used when the model file lists no SNP features. Their order is the column order of the
// rows, so it has to be the order the booster was trained on.
std::vector<std::string> DNAModelData::defaultSnpFeatures() {
    std::vector<std::string> names = baseFeatures();
    names.insert(names.end(), {"REF_ALT_inter", "AC_MLEAF_inter"});
    return names;
}

// 74 names. The RPA features and DB_present are in neither default list; a model that uses them
// has to name them.
std::vector<std::string> DNAModelData::defaultIndelFeatures() {
    std::vector<std::string> names = baseFeatures();
    names.insert(names.end(), {"RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU"});
    return names;
}

bool DNAModelData::isCategorical(std::string_view name) {
    for (const char* c : kCategorical)
        if (name == c) return true;
    return false;
}

// A "mirror" parameter overrides the mode derived from the version. Model::load sets it to 1 for
// older models whose indel features include RPA_0; without it, version 20220111 gives mode 0 and
// 20220112 gives mode 2. Text that is not a whole integer is refused with InvalidArgument.
void DNAModelData::configure(uint64_t version, const std::map<std::string, std::string>& params,
                             const std::vector<std::string>& snpFeatures,
                             const std::vector<std::string>& indelFeatures) {
    modelVersion = version;
    auto mirror = params.find("mirror");
    if (mirror != params.end()) {
        if (readWholeInt<int>(mirror->second.c_str(), INT_MIN, INT_MAX, &mirrorMode) != NumberText::Ok)
            throw InvalidArgument("DNAModel: the model's mirror parameter \"" + echoedText(mirror->second) +
                                  "\" is not an integer");
    } else
        mirrorMode = version < 20220112 ? 0 : 2;
    // Both lists are resolved into locals first, so an unknown name in either one throws while the
    // previous selections and compiled expressions still stand.
    FeatureSelection snp = selectFeatures(snpFeatures);
    FeatureSelection indel = selectFeatures(indelFeatures);
    // The expression lists change under the compiled expressions keyed by
    // their addresses.
    evals.clear();
    snpSelection = std::move(snp);
    indelSelection = std::move(indel);
}

// Columns and expressions go to separate lists, and a row holds all columns before the
// expressions. The names QUAL, =X, DP therefore give the row order QUAL, DP, X.
DNAModelData::FeatureSelection DNAModelData::selectFeatures(const std::vector<std::string>& names) const {
    FeatureSelection selection;
    for (const std::string& name : names) {
        // With an older model a name starting with '=' falls through to the catalogue, which has
        // no such name, and is refused as unknown.
        if (!name.empty() && name[0] == '=' && newModel()) {
            selection.expressions.push_back(name.substr(1));
            continue;
        }
        auto it = catalogueIndex.find(name);
        if (it == catalogueIndex.end())
            throw InvalidArgument(std::string(kVersionMessage) + ": it names the feature '" + echoedText(name) +
                                  "', which this version does not know. " + kVersionAdvice);
        // The name comes from the static table and not from the caller's string, so it does not
        // depend on how long the input list lives.
        selection.columns.push_back({kCatalogue[it->second], it->second, isCategorical(name)});
    }
    return selection;
}

// Evaluators are keyed by the addresses of the header and the expression list, not by their
// contents. getEval must be given the same header object; an equal copy is not found. Nothing here
// takes a lock, so compile before several threads share this object.
void DNAModelData::compileExpressions(const VCFHeader* header) {
    for (const FeatureSelection* s : {&snpSelection, &indelSelection}) {
        if (s->expressions.empty()) continue;
        auto key = std::make_pair(header, &s->expressions);
        // A second call for the same header keeps the existing evaluator, and references handed
        // out by getEval stay valid.
        if (evals.count(key)) continue;
        evals.emplace(key, std::make_unique<VariantExpression>(header, s->expressions));
    }
}

// Being const, this never compiles on demand: a header that compileExpressions has not seen is an
// error.
const VariantExpression& DNAModelData::getEval(const VCFHeader* header, const std::vector<std::string>* list) const {
    auto it = evals.find(std::make_pair(header, list));
    if (it == evals.end()) throw RuntimeError("DNAModel: expression features are not compiled for this VCF header");
    return *it->second;
}

// Fills the codes and repeat fractions in place from the record's texts. SNPs and indels use
// different encoders, so isIndel must be settled first. The SNP branch returns early and leaves
// the repeat fields untouched.
void DNAModelData::encodeRecord(Record& r) const {
    if (r.isIndel == 0) {
        r.refAltText.assign(r.refText).append(1, '_').append(r.altText);
        r.acMleafText.assign(r.acText).append(1, '_').append(r.mleafText);
        r.acCode = snpEncoders.ac.encode(r.acText);
        r.dbCode = snpEncoders.db.encode(r.DB != 0);
        r.refCode = snpEncoders.ref.encode(r.refText);
        r.altCode = snpEncoders.alt.encode(r.altText);
        r.acMleafCode = snpEncoders.acMleaf.encode(r.acMleafText);
        r.refAltCode = snpEncoders.refAlt.encode(r.refAltText);
        return;
    }
    const size_t n = r.ruText.size();
    r.ruLength = int(n);
    int count[4] = {0, 0, 0, 0};
    // Letters other than A, C, G and T count towards the length but towards none of the four
    // fractions.
    for (char c : r.ruText) switch (c) {
            case 'A': ++count[0]; break;
            case 'C': ++count[1]; break;
            case 'G': ++count[2]; break;
            case 'T': ++count[3]; break;
            default: break;
        }
    // Each count gets 0.25 added and the length 1, so the fractions of a unit of plain bases sum
    // to 1 and an empty unit does not divide by zero. AC gives 1.25 / 3 for A and C and 0.25 / 3
    // for G and T; an empty unit gives 0.25 four times.
    const double denom = double(n) + 1;
    r.RU_A_r = (count[0] + 0.25) / denom;
    r.RU_C_r = (count[1] + 0.25) / denom;
    r.RU_G_r = (count[2] + 0.25) / denom;
    r.RU_T_r = (count[3] + 0.25) / denom;
    // Backs the ru view for units of 4 to 14 bases, so it must live until the encode call at the
    // end. ACGTA is looked up as "5", a unit of 15 as "multi", and one of up to 3 bases as itself.
    char length[24];
    std::string_view ru = r.ruText;
    if (n > 14)
        ru = "multi";
    else if (n >= 4)
        ru = std::string_view(length, size_t(std::snprintf(length, sizeof length, "%zu", n)));
    // Alleles longer than three bases share the one category "multi": ACGT and a 50-base insertion
    // get the same code.
    const std::string_view ref = r.refText.size() <= 3 ? std::string_view(r.refText) : std::string_view("multi");
    const std::string_view alt = r.altText.size() <= 3 ? std::string_view(r.altText) : std::string_view("multi");
    r.acCode = indelEncoders.ac.encode(r.acText);
    r.dbCode = indelEncoders.db.encode(r.DB != 0);
    r.refCode = indelEncoders.ref.encode(ref);
    r.altCode = indelEncoders.alt.encode(alt);
    r.ruCode = indelEncoders.ru.encode(ru);
}

// The index is a catalogue position. An index without a case yields NaN instead of an error, so a
// catalogue entry added without its case would go unnoticed.
double DNAModelData::featureValue(const Record& r, int index) {
    // The neighbour means lie in a grid, value by value and window by window. With the three
    // windows the names show, index 60 gives k = 7, so group 2 and window 1, which is
    // NB_NBQ_MEAN_200.
    if (index >= kFirstWindowMean && index < kFirstWindowMean + kWinValues * kMeanWindows) {
        const int k = index - kFirstWindowMean;
        return r.nbMean[k / kMeanWindows][k % kMeanWindows];
    }
    switch (index) {
        case 0: return r.QUAL;
        case 1: return r.MQRankSum;
        case 2: return r.FS;
        case 3: return r.MQ;
        case 4: return r.MQ0;
        case 5: return r.SOR;
        case 6: return r.DP;
        case 7: return r.QD;
        case 8: return r.NBQ;
        case 9: return r.GQ;
        case 10: return r.Entropy;
        case 11: return r.ReadPosEndDist;
        // The code cases return what encodeRecord stored, so on a record not yet encoded they do
        // not reflect its texts.
        case 12: return r.acCode;
        case 13: return r.dbCode;
        case 14: return r.refCode;
        case 15: return r.altCode;
        case 16: return r.AD[0];
        case 17: return r.AD[2];
        case 18: return r.PL[1];
        case 19: return r.PL[2];
        case 20: return r.PL[3];
        // The ratios are stored from zero while the names count from one: PL_1_r is element 0 and
        // PL_5_r element 4. The AD and PL arrays are indexed by the number in the name.
        case 21: return r.plRatio[0];
        case 22: return r.plRatio[4];
        case 23: return r.PLdiffOverDP;
        case 24: return r.DPdiffratio;
        case 25: return r.AD_1_r;
        case 26: return r.AD_2_r;
        case 27: return r.AD_diff_DP;
        case 28: return r.PL_12_diff_r;
        case 29: return r.AD_12_diff;
        case 30: return r.PL_12_diff_DP;
        case 31: return r.MQ_by_NBQ;
        case 32: return r.MQRS_by_DP;
        case 33: return r.UDP_r;
        case 34: return r.GQ_by_DP;
        case 35: return r.PL_34_diff_r;
        case 36: return r.PL_35_diff_r;
        case 37: return r.PL_01_diff;
        case 38: return r.PL_02_diff;
        case 39: return r.PL_23_diff_DP;
        case 40: return r.PL_13_diff_DP;
        case 41: return r.mq_prev_diff_r;
        case 42: return r.mq_after_diff_r;
        case 43: return r.pos_dist_mean;
        case 44: return r.mq_diff_mean;
        case 45: return r.qual_prev_diff_r;
        case 46: return r.qual_after_diff_r;
        case 47: return r.UDP_diff;
        case 48: return r.GC;
        case 49: return r.NB_20;
        case 50: return r.NB_100;
        case 51: return r.NB_200;
        case 52: return r.NB_1000;
        case 71: return r.refAltCode;
        case 72: return r.acMleafCode;
        case 73: return r.RU_A_r;
        case 74: return r.RU_C_r;
        case 75: return r.RU_G_r;
        case 76: return r.RU_T_r;
        case 77: return r.ruCode;
        case 78: return r.RPA[0];
        case 79: return r.RPA_1_d;
        case 80: return r.RPA_2_d;
        case 81: return r.DB_present;
        default: return std::numeric_limits<double>::quiet_NaN();
    }
}

// Appends one row without a separator. Predictor::predictKind gets the width by dividing the
// matrix size by the row count, so exprValues must hold one value per selected expression or the
// later rows are read out of step.
void DNAModelData::appendRow(const Record& r, std::vector<double>& out) const {
    const FeatureSelection& s = selection(r.isIndel);
    for (const FeatureColumn& c : s.columns) out.push_back(featureValue(r, c.index));
    out.insert(out.end(), r.exprValues.begin(), r.exprValues.end());
}

// Lists the features in row order for the debug output, starting with the label. Categorical
// features appear as their codes, not as texts.
std::string DNAModelData::recordToString(const Record& r) const {
    const FeatureSelection& s = selection(r.isIndel);
    std::ostringstream o;
    o << r.label;
    for (const FeatureColumn& c : s.columns) o << ',' << c.name << '=' << featureValue(r, c.index);
    for (size_t i = 0; i < s.expressions.size(); ++i) {
        o << ',' << s.expressions[i] << '=';
        // An expression without a value prints its name and nothing after the equals sign, where
        // an index past the end would otherwise be read.
        if (i < r.exprValues.size()) o << r.exprValues[i];
    }
    return o.str();
}
