/*
 * Turns the key and value pairs of the "umi-consensus" options into the fields of a UMIParam.
 * setOption looks the key up in a table whose rows give the parser, the bounds and the address of
 * the field, then either reads the value straight into that field or hands it to a set method for
 * the structured options. Bad numbers are reported and give false, while a bad read group, tag
 * list or region throws. After the options, finalize derives the probabilities and pads the
 * training region, which copies of the block share.
 */
#include "algo/umi/model/UMIParam.h"

#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "algo/assembler/sw/SmithWaterman.h"
#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/TextUtil.h"
#include "readdata/bam/ReadGroupModifier.h"
#include "readdata/genome/IntervalList.h"

namespace {

const char* const kSet = "umi-consensus";

// Picks the parser in setOption and with it the type its field pointer is cast to: int32_t for the
// integer kinds and Flag, int64_t for Count, uint16_t for Bool, std::string for String. A row
// whose member has another type compiles but writes through the wrong pointer type.
enum class Kind {
    Int,       // base-0 int with a range
    WholeInt,  // base-0 int over the 32-bit range
    Decimal,   // base-10 int, any value
    Double,    // double with a range
    AnyDouble,
    Count,  // unsigned 64-bit, base 0
    Bool,
    String,
    Flag,  // any value sets 1
    SwParam,
    ReadGroup,
    CopyTags,
    TrainingRegionKey,
};

// lo and hi are read for Int and Double only; the other kinds ignore them, which is why their rows
// hold zeros. The bounds are inclusive, and a 32-bit int fits a double exactly.
struct OptionRow {
    const char* key;
    Kind kind;
    double lo, hi;
    void* (*field)(UMIParam&);
};

// A lambda without captures, so it converts to the plain function pointer in OptionRow. It takes
// the address inside the object it is given, so one constant table serves every UMIParam.
#define FIELD(expr) [](UMIParam& p) -> void* { return &p.expr; }
#define NOFIELD [](UMIParam&) -> void* { return nullptr; }
constexpr double kIntMax = INT_MAX;

// A new plain option needs a row here and a member. The lookup stops at the first match, so a
// repeated key would hide the later row.
const OptionRow kRows[] = {
    {"mode", Kind::Int, 0, kIntMax, FIELD(mode)},
    {"debug", Kind::WholeInt, 0, 0, FIELD(debug)},
    {"min_map_qual", Kind::Int, 0, 255, FIELD(min_map_qual)},
    {"min_base_qual", Kind::Int, 0, 255, FIELD(min_base_qual)},
    {"min_consensus_base_qual", Kind::Int, 0, 255, FIELD(min_consensus_base_qual)},
    {"cap_base_qual", Kind::Bool, 0, 0, FIELD(cap_base_qual)},
    {"locus_min_depth", Kind::WholeInt, 0, 0, FIELD(model.locus_min_depth)},
    {"locus_max_sites", Kind::WholeInt, 0, 0, FIELD(model.locus_max_sites)},
    {"locus_max_delta", Kind::AnyDouble, 0, 0, FIELD(model.locus_max_delta)},
    {"umi_tag", Kind::String, 0, 0, FIELD(umi_tag)},
    {"group_size_tag", Kind::String, 0, 0, FIELD(group_size_tag)},
    {"save_model", Kind::String, 0, 0, FIELD(save_model)},
    {"load_model", Kind::String, 0, 0, FIELD(load_model)},
    {"save_indel_model", Kind::String, 0, 0, FIELD(save_indel_model)},
    {"load_indel_model", Kind::String, 0, 0, FIELD(load_indel_model)},
    {"save_duplex_model", Kind::String, 0, 0, FIELD(save_duplex_model)},
    {"load_duplex_model", Kind::String, 0, 0, FIELD(load_duplex_model)},
    {"save_duplex_indel_model", Kind::String, 0, 0, FIELD(save_duplex_indel_model)},
    {"load_duplex_indel_model", Kind::String, 0, 0, FIELD(load_duplex_indel_model)},
    {"pre_umi_error_rate", Kind::Int, 0, 255, FIELD(pre_umi_error_rate)},
    {"post_umi_error_rate", Kind::Int, 0, 255, FIELD(post_umi_error_rate)},
    {"max_edit_dist", Kind::Int, 0, kIntMax, FIELD(max_edit_dist)},
    {"min_reads", Kind::Int, 1, kIntMax, FIELD(min_reads)},
    {"duplex_training_per_strand_min_reads", Kind::Int, 1, kIntMax, FIELD(duplex_training_per_strand_min_reads)},
    {"duplex_per_strand_min_reads", Kind::Int, 1, kIntMax, FIELD(duplex_per_strand_min_reads)},
    {"max_base_error_rate", Kind::Double, 0.0, 1.0, FIELD(max_base_error_rate)},
    {"softclip_consensus_mode", Kind::WholeInt, 0, 0, FIELD(softclip_consensus_mode)},
    {"err_model_mode", Kind::WholeInt, 0, 0, FIELD(model.err_model_mode)},
    {"err_model_train_mode", Kind::WholeInt, 0, 0, FIELD(model.err_model_train_mode)},
    {"indel_err_model_train_mode", Kind::WholeInt, 0, 0, FIELD(model.indel_err_model_train_mode)},
    {"err_model_train_min_base_qual", Kind::WholeInt, 0, 0, FIELD(model.err_model_train_min_base_qual)},
    {"err_model_train_data_size", Kind::Count, 0, 0, FIELD(model.err_model_train_data_size)},
    {"indel_err_model_train_data_size", Kind::Count, 0, 0, FIELD(model.indel_err_model_train_data_size)},
    {"indel_err_model_min_train_data_size", Kind::Count, 0, 0, FIELD(model.indel_err_model_min_train_data_size)},
    {"indel_err_cutoff", Kind::WholeInt, 0, 0, FIELD(model.indel_err_cutoff)},
    {"indel_err_ext", Kind::AnyDouble, 0, 0, FIELD(model.indel_err_ext)},
    {"rep_len_thresh", Kind::Int, 5, 20, FIELD(model.rep_len_thresh)},
    {"max_rep_unit_len", Kind::Int, 1, 3, FIELD(model.max_rep_unit_len)},
    {"sorted_output", Kind::WholeInt, 0, 0, FIELD(sorted_output)},
    {"softclip_consensus_sw_param", Kind::SwParam, 0, 0, NOFIELD},
    {"coord_cmp_tol", Kind::WholeInt, 0, 0, FIELD(coord_cmp_tol)},
    {"edit_dist_tol", Kind::WholeInt, 0, 0, FIELD(edit_dist_tol)},
    {"duplex", Kind::WholeInt, 0, 0, FIELD(duplex)},
    {"duplex_umi_protocol", Kind::WholeInt, 0, 0, FIELD(duplex_umi_protocol)},
    {"output_overlapped_pairs", Kind::Flag, 0, 0, FIELD(output_overlapped_pairs)},
    {"local_realign_nonoverlap", Kind::Int, 0, 1, FIELD(local_realign_nonoverlap)},
    {"read_group", Kind::ReadGroup, 0, 0, NOFIELD},
    {"read_name_prefix", Kind::String, 0, 0, FIELD(read_name_prefix)},
    {"copy_tags", Kind::CopyTags, 0, 0, NOFIELD},
    {"training_region", Kind::TrainingRegionKey, 0, 0, NOFIELD},
    {"region_padding", Kind::Decimal, 0, 0, FIELD(region_padding)},
    {"use_repeat_model", Kind::Decimal, 0, 0, FIELD(use_repeat_model)},
    {"max_repeat_unit_size", Kind::Int, 1, kIntMax, FIELD(model.max_repeat_unit_size)},
    {"min_repeat_count", Kind::Int, 3, kIntMax, FIELD(model.min_repeat_count)},
    {"max_repeat_count", Kind::Int, 3, kIntMax, FIELD(model.max_repeat_count)},
    {"repeat_min_map_qual", Kind::Int, 0, 255, FIELD(model.repeat_min_map_qual)},
    {"repeat_min_decay", Kind::Double, 1.0, DBL_MAX, FIELD(model.repeat_min_decay)},
    {"repeat_min_group_count", Kind::Int, 1, kIntMax, FIELD(model.repeat_min_group_count)},
    {"repeat_detail", Kind::String, 0, 0, FIELD(model.repeat_detail)},
    {"repeat_model", Kind::String, 0, 0, FIELD(model.repeat_model)},
    {"tag_stat", Kind::Flag, 0, 0, FIELD(tag_stat)},
};

#undef FIELD
#undef NOFIELD

// Exact, case-sensitive match; null tells setOption that the key is unknown.
const OptionRow* findRow(const std::string& key) {
    for (const OptionRow& r : kRows)
        if (key == r.key) return &r;
    return nullptr;
}

// Reports only; the caller decides what becomes of the field and of the result.
void invalidValue(const std::string& key, const std::string& value) {
    fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: Invalid %s value %s\n")), kSet, key.c_str(), value.c_str());
}

void outOfRange(const std::string& key, const std::string& value, const std::string& range) {
    if (range.empty())
        fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: %s val %s is out of range\n")), kSet, key.c_str(), value.c_str());
    else
        fprintf(stderr, lookupErrorFormat(ERR_FMT("%s: %s val %s is %s\n")), kSet, key.c_str(), value.c_str(),
                range.c_str());
}

// A value out of range sets its field to the nearer bound; the text is one
// whole number, so its value tells the side.
// Digits already checked: only text the strict reader found out of range comes here.
bool belowRange(const char* v, double lo) { return strtod(v, nullptr) < lo; }

// Decides whether a training_region value is taken as a file name or as the intervals themselves.
bool readableFile(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

}  // namespace

// Constructor and destructor live here because the unique_ptr can only delete an IntervalList
// where that type is complete, and the header just declares it.
TrainingRegion::TrainingRegion() : list(new IntervalList) {}
TrainingRegion::~TrainingRegion() = default;

// Starts with a scoring record in place, so the soft-clip scores are there even when
// softclip_consensus_sw_param is never given.
UMIParam::UMIParam() : softclip_consensus_sw_param(std::make_shared<SMITHWATERMAN::Parameters>(1, -4, -6, -1)) {}
// Copying duplicates the shared_ptr members, not what they point to. A training_region option
// applied to a copy that already has a region therefore changes the list seen by the original too.
UMIParam::UMIParam(const UMIParam&) = default;
UMIParam& UMIParam::operator=(const UMIParam&) = default;
UMIParam::~UMIParam() = default;

bool UMIParam::setOption(const std::string& key, const std::string& value) {
    bool ok = true;
    const char* v = value.c_str();
    const OptionRow* row = findRow(key);
    if (!row) {
        REPORT_ERROR("%s: Unknown option %s\n", kSet, key.c_str());
        ok = false;
    } else {
        // Null for the structured kinds, whose cases below call a set method and never touch this
        // pointer.
        void* field = row->field(*this);
        switch (row->kind) {
            case Kind::Int:
            case Kind::WholeInt: {
                // WholeInt replaces the zero bounds of its row with the full int range. An Int
                // value outside its range is still stored, moved to the nearer bound: min_map_qual
                // 300 becomes 255 and -1 becomes 0, and both return false.
                const int lo = row->kind == Kind::Int ? int(row->lo) : INT_MIN;
                const int hi = row->kind == Kind::Int ? int(row->hi) : INT_MAX;
                const NumberText r = readWholeInt<int32_t>(v, lo, hi, static_cast<int32_t*>(field), 0);
                if (r == NumberText::NotANumber) invalidValue(key, value);
                if (r == NumberText::OutOfRange) {
                    *static_cast<int32_t*>(field) = belowRange(v, lo) ? lo : hi;
                    outOfRange(key, value, row->kind == Kind::Int ? intRangeText(lo, hi) : std::string());
                }
                ok = r == NumberText::Ok;
                break;
            }
            case Kind::Decimal: {
                // Unlike the Int kinds, this case only reports a value out of range and does not
                // move it to a bound.
                const NumberText r = readWholeInt<int32_t>(v, INT32_MIN, INT32_MAX, static_cast<int32_t*>(field));
                if (r == NumberText::NotANumber) invalidValue(key, value);
                if (r == NumberText::OutOfRange) outOfRange(key, value, std::string());
                ok = r == NumberText::Ok;
                break;
            }
            case Kind::Double:
            case Kind::AnyDouble: {
                const double lo = row->kind == Kind::Double ? row->lo : -DBL_MAX;
                const double hi = row->kind == Kind::Double ? row->hi : DBL_MAX;
                const NumberText r = readFiniteDouble(v, static_cast<double*>(field), lo, hi);
                if (r == NumberText::NotANumber) invalidValue(key, value);
                if (r == NumberText::OutOfRange) {
                    *static_cast<double*>(field) = belowRange(v, lo) ? lo : hi;
                    outOfRange(key, value, row->kind == Kind::Double ? doubleRangeText(lo, hi) : std::string());
                }
                ok = r == NumberText::Ok;
                break;
            }
            case Kind::Count: {
                // The fields are signed, so the upper limit is INT64_MAX and not the unsigned
                // maximum; a negative size is stored as 0.
                const NumberText r = readWholeInt64(v, 0, INT64_MAX, static_cast<int64_t*>(field), 0);
                if (r == NumberText::NotANumber) invalidValue(key, value);
                if (r == NumberText::OutOfRange) {
                    *static_cast<int64_t*>(field) = belowRange(v, 0) ? 0 : INT64_MAX;
                    outOfRange(key, value, std::string());
                }
                ok = r == NumberText::Ok;
                break;
            }
            case Kind::Bool: {
                bool b = false;
                // parseBool gives 0 on success, so a non-zero result leaves the field as it was.
                if (parseBool(v, &b) != 0) {
                    invalidValue(key, value);
                    ok = false;
                } else {
                    *static_cast<uint16_t*>(field) = b ? 1 : 0;
                }
                break;
            }
            case Kind::String:
                *static_cast<std::string*>(field) = value;
                break;
            case Kind::Flag:
                *static_cast<int32_t*>(field) = 1;
                break;
            case Kind::SwParam:
                ok = setSoftclipScoring(key, value);
                break;
            case Kind::ReadGroup:
                // The read group, copy tag and training region setters return nothing and throw on
                // bad input, so ok stays true whenever control comes back here.
                setReadGroup(key, value);
                break;
            case Kind::CopyTags:
                setCopyTags(key, value);
                break;
            case Kind::TrainingRegionKey:
                setTrainingRegion(key, value);
                break;
        }
        // The error models copy only the model block, so the debug level has to be repeated there.
        if (key == "debug") model.debug = debug;
        if (key == "err_model_train_min_base_qual")
            model.train_min_base_qual_copy = model.err_model_train_min_base_qual;
    }
    // Runs after every option that did not throw, even an unknown one. With copy_tags "RX,MI" an
    // err_model_mode of 3 becomes 1, and a later err_model_mode 3 is cut to 1 again. Either BI or
    // BD is enough to keep the bit, but adding one back does not restore a bit already cleared;
    // err_model_mode must then be set again.
    if (!copy_tags.count("BI") && !copy_tags.count("BD")) model.err_model_mode &= ~2;
    return ok;
}

// Reads four scores separated by colons. With more than four pieces the first four are used but
// the result is false: "1:-4:-6:-1:9" installs 1, -4, -6, -1 and still reports the value.
bool UMIParam::setSoftclipScoring(const std::string& key, const std::string& value) {
    auto complain = [&] {
        fprintf(stderr, "%s: Invalid %s value %s. Expects INT:INT:INT:INT\n", kSet, key.c_str(), value.c_str());
    };
    std::vector<std::string> pieces;
    splitString(value.c_str(), ":", pieces);
    bool ok = true;
    if (pieces.size() != 4) {
        complain();
        // Too few scores to build a record from: keep the one in use.
        if (pieces.size() < 4) return false;
        ok = false;
    }
    // A bad piece does not stop the loop, so each one is reported, and the record is still built
    // from the four entries unless one of the last three is positive.
    int scores[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        if (readWholeInt<int>(pieces[size_t(i)].c_str(), INT_MIN, INT_MAX, &scores[i], 0) != NumberText::Ok) {
            complain();
            ok = false;
        }
    }
    // The scoring record takes no positive penalty.
    if (scores[1] > 0 || scores[2] > 0 || scores[3] > 0) {
        complain();
        return false;
    }
    // A new record replaces the pointer instead of editing the shared one, so other copies of the
    // parameter block keep their scores.
    softclip_consensus_sw_param = std::make_shared<SMITHWATERMAN::Parameters>(scores[0], scores[1], scores[2], scores[3]);
    return ok;
}

// Parses a SAM @RG header line whose tabs may be written as \t. The members change only after the
// last check, so a value that throws leaves the earlier read group intact.
void UMIParam::setReadGroup(const std::string& key, const std::string& value) {
    const char* k = key.c_str();
    const char* v = value.c_str();
    size_t bad = 0;
    const std::string line = unescapeString(v, &bad);
    if (bad != std::string::npos)
        throw InvalidArgument(formatError(
            ERR_FMT("umi-consensus: Incorrect %s val \"%s\": unknown escape \\%c (the escapes read are \\t, \\n, \\r and \\\\)\n"),
            k, v, v[bad + 1]));
    // The size test also rejects a bare "@RG" and tab with no fields behind it.
    if (line.size() <= 4 || line.compare(0, 4, "@RG\t") != 0)
        throw InvalidArgument(formatError(ERR_FMT("umi-consensus: Incorrect %s val \"%s\": @RG is expected\n"), k, v));
    // Starts from the fields already held, so a second read_group option adds to the first, and an
    // ID or SM given earlier satisfies the checks below.
    std::map<std::string, std::string> fields = read_group_fields;
    parseKeyValueList(line.c_str() + 4, "\t", ":", fields);
    auto id = fields.find("ID");
    if (id == fields.end())
        throw InvalidArgument(formatError(ERR_FMT("umi-consensus: Incorrect %s val \"%s\": ID required\n"), k, v));
    if (!fields.count("SM"))
        throw InvalidArgument(formatError(ERR_FMT("umi-consensus: Incorrect %s val \"%s\": SM required\n"), k, v));
    read_group_id = id->second;
    read_group_fields.swap(fields);
}

// Replaces the whole set, defaults included: "RX,MI" drops BI and BD, after which setOption clears
// the indel-model bit.
void UMIParam::setCopyTags(const std::string& key, const std::string& value) {
    std::vector<std::string> pieces;
    splitString(value.c_str(), ",", pieces);
    for (const std::string& tag : pieces)
        if (tag.size() != 2)
            throw InvalidArgument(formatError(
                ERR_FMT("umi-consensus: Incorrect %s val \"%s\": SAM aux tag size must be 2\n"), key.c_str(),
                value.c_str()));
    // Reached only when each tag has two characters, so a bad list leaves the old set in place.
    // Repeated tags collapse in the set.
    copy_tags.clear();
    copy_tags.insert(pieces.begin(), pieces.end());
}

// Belongs before finalize: once the region is marked as padded, intervals added later are neither
// padded nor merged.
void UMIParam::setTrainingRegion(const std::string& key, const std::string& value) {
    training_region_text = value;
    if (!training_region) training_region = std::make_shared<TrainingRegion>();
    IntervalList& list = *training_region->list;
    // A readable path wins over an interval of the same spelling; anything else is parsed as
    // interval text.
    const bool loaded = readableFile(value) ? list.load(value.c_str()) : list.addIntervals(value.c_str());
    if (!loaded)
        throw InvalidArgument(formatError(
            ERR_FMT("umi-consensus: Incorrect %s val \"%s\": not a readable interval file or interval list\n"),
            key.c_str(), value.c_str()));
}

// Call after the last option, since setOption does not refresh the derived values. Phred 30 gives
// 0.001, and the default 255 gives about 3e-26. Calling it again recomputes the probabilities but
// does not pad again.
void UMIParam::finalize() {
    pre_umi_error_prob = pow(10.0, -pre_umi_error_rate / 10.0);
    post_umi_error_prob = pow(10.0, -post_umi_error_rate / 10.0);
    // For a pre_umi_error_prob of 0.001 this is 0.99925; at phred 255 the product is too small to
    // matter and the result is exactly 1.
    pre_umi_keep = 1 - 0.75 * pre_umi_error_prob;
    duplex_ins_prob = pow(10.0, -duplex_ins_phred / 10.0);
    duplex_del_prob = pow(10.0, -duplex_del_phred / 10.0);
    // The flag sits in the shared region, not in this object, so finalizing several copies widens
    // the list once. With a padding of 10 a second pass would otherwise add another 10 to each
    // side.
    if (training_region && !training_region->padded) {
        // Padding comes before merging because widened neighbours can start to overlap, and the
        // merge then joins them.
        training_region->list->pad(region_padding);
        training_region->list->sortAndMerge();
        training_region->padded = true;
    }
}
