// The UMI parameter block: its defaults, what copies share, the
// "umi-consensus" option setter and finalize.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "../../../support/TestUtil.h"
#include "algo/assembler/sw/SmithWaterman.h"
#include "algo/umi/model/UMIParam.h"
#include "base/Exception.h"
#include "readdata/genome/IntervalList.h"

namespace {

// Writes the scoring as match:mismatch:open:extend, the same form the option takes, so a stored
// record can be compared with the option text.
std::string sw(const UMIParam& p) {
    const SMITHWATERMAN::Parameters& s = *p.softclip_consensus_sw_param;
    return std::to_string(s.w_match) + ":" + std::to_string(s.w_mismatch) + ":" + std::to_string(s.w_open) + ":" +
           std::to_string(s.w_extend);
}

// Puts a space after each tag, the last one included, so an empty list gives an empty string.
std::string tags(const UMIParam& p) {
    std::string s;
    for (const std::string& t : p.copy_tags) s += t + " ";
    return s;
}

// Lists the region as contig:start-end with the numbers as stored, that is zero-based and with an
// open end. targets and contigs run in parallel, so one index serves both. Without a region the
// text is empty.
std::string regionText(const UMIParam& p) {
    std::string s;
    if (!p.training_region) return s;
    const IntervalList& l = *p.training_region->list;
    for (size_t c = 0; c < l.targets.size(); ++c)
        for (const auto& t : l.targets[c])
            s += l.contigs[c].name + std::string(":") + std::to_string(t.start) + "-" + std::to_string(t.end) + " ";
    return s;
}

// Turns a pointer to a member into a function that reads this member as text, so that fields of
// different types fit in one table. std::to_string gives doubles six decimals, which is why the
// expected texts read "1.000000".
template <class T>
std::function<std::string(const UMIParam&)> field(T UMIParam::*f) {
    return [f](const UMIParam& p) { return std::to_string(p.*f); };
}

// The same for the error model's fields, which sit one level down in p.model.
template <class T>
std::function<std::string(const UMIParam&)> modelField(T UMI_MODEL::ErrorModelParam::*f) {
    return [f](const UMIParam& p) { return std::to_string(p.model.*f); };
}

}  // namespace

TEST(UMIParam, Defaults) {
    const UMIParam p;
    EXPECT_EQ(p.mode, 2);
    EXPECT_EQ(p.duplex, -1);
    EXPECT_EQ(p.read_name_prefix, "UMI-");
    // The defaults of umi_tag, molecule_tag and group_size_tag below are all in this list. It also
    // holds BD and BI, without which setOption would take the indel model out of err_model_mode.
    EXPECT_EQ(tags(p), "BD BI MI RX XR XZ ");
    EXPECT_EQ(p.umi_tag, "XR");
    EXPECT_EQ(p.molecule_tag, "MI");
    EXPECT_EQ(p.group_size_tag, "XZ");
    EXPECT_FALSE(p.training_region);
    EXPECT_EQ(p.min_consensus_base_qual, 40);
    EXPECT_EQ(p.cap_base_qual, 1);
    // These rates are on the phred scale, where 255 is a probability of 10^-25.5, next to nothing.
    EXPECT_EQ(p.pre_umi_error_rate, 255);
    EXPECT_EQ(p.post_umi_error_rate, 255);
    EXPECT_EQ(p.duplex_ins_phred, 255);
    EXPECT_DOUBLE_EQ(p.max_base_error_rate, 0.1);
    EXPECT_EQ(p.min_reads, 1);
    EXPECT_EQ(p.duplex_training_per_strand_min_reads, 2);
    EXPECT_EQ(p.group_window, 5);
    EXPECT_EQ(p.edit_dist_tol, -1);
    EXPECT_EQ(p.local_realign_nonoverlap, 1);
    EXPECT_EQ(p.common_event_flag, 1);
    EXPECT_EQ(p.model.err_model_mode, 3);
    EXPECT_EQ(p.model.indel_err_cutoff, 10);
    EXPECT_EQ(p.model.err_model_train_min_base_qual, 10);
    // The copy starts at -1 although the value it follows starts at 10: the two only become equal
    // once the option err_model_train_min_base_qual is set.
    EXPECT_EQ(p.model.train_min_base_qual_copy, -1);
    EXPECT_EQ(p.model.locus_min_depth, 1000);
    EXPECT_EQ(p.model.locus_max_sites, 1000000);
    EXPECT_EQ(p.model.err_model_train_data_size, 2000000);
    EXPECT_EQ(p.model.err_model_min_train_data_size, 100);
    EXPECT_EQ(p.model.indel_err_model_train_data_size, 10000000);
    EXPECT_EQ(p.model.indel_err_model_min_train_data_size, 1000);
    EXPECT_DOUBLE_EQ(p.model.indel_err_ext, 0.1);
    EXPECT_EQ(p.model.max_repeat_unit_size, 2);
    EXPECT_EQ(p.model.min_repeat_count, 4);
    EXPECT_EQ(p.model.max_repeat_count, 100);
    EXPECT_EQ(p.model.repeat_min_map_qual, 20);
    EXPECT_EQ(p.model.repeat_min_group_count, 100);
    EXPECT_DOUBLE_EQ(p.model.repeat_min_decay, 1.5);
    EXPECT_EQ(p.sorted_output, 1);
    EXPECT_EQ(sw(p), "1:-4:-6:-1");
}

TEST(UMIParam, CopiesShareTheRegionAndScoringAndCopyStrings) {
    // The region and the scoring sit behind shared pointers, so copying the block copies the
    // pointers and not what they point to. Equal get() values prove the sharing.
    UMIParam a;
    ASSERT_TRUE(a.setOption("training_region", "chr1:11-20"));
    UMIParam b = a;
    EXPECT_EQ(b.training_region.get(), a.training_region.get());
    EXPECT_EQ(b.softclip_consensus_sw_param.get(), a.softclip_consensus_sw_param.get());
    // Strings are held by value, so a change in the copy stays there.
    b.umi_tag = "RX";
    EXPECT_EQ(a.umi_tag, "XR");
    // A new scoring record replaces b's only; a keeps the shared one.
    const SMITHWATERMAN::Parameters* before = a.softclip_consensus_sw_param.get();
    // The setter must put a new record in place and not write through the pointer, or the scoring
    // of each block that shares it would change as well.
    EXPECT_TRUE(b.setOption("softclip_consensus_sw_param", "2:-3:-5:-2"));
    EXPECT_EQ(a.softclip_consensus_sw_param.get(), before);
    EXPECT_EQ(sw(a), "1:-4:-6:-1");
    EXPECT_EQ(sw(b), "2:-3:-5:-2");
    // Assignment to an existing block has to share just as the copy constructor does.
    UMIParam c;
    c = a;
    EXPECT_EQ(c.training_region.get(), a.training_region.get());
}

TEST(UMIParam, SetOption) {
    struct Row {
        const char* key;
        const char* value;
        // Reads the stored value back as text. It is checked on failure too, since a refused value
        // can still change the field.
        std::function<std::string(const UMIParam&)> stored;
        std::string want;
        bool result;
        const char* message;
    };
    // A number outside its range is reported and returns false, yet the nearest limit is stored:
    // min_map_qual 300 leaves 255. Text that is no number leaves the field as it was. min_reads
    // takes C notation (0x10 is 16, 010 is 8), while region_padding refuses 0x10. A scoring with
    // too few numbers or a wrong sign keeps the default; with a fifth number the first four are
    // stored, but the call still returns false. A trailing comma in copy_tags adds no tag.
    const Row rows[] = {
        {"min_map_qual", "300", field(&UMIParam::min_map_qual), "255", false,
         "Error: umi-consensus: min_map_qual val 300 is out of range [0, 255]\n"},
        {"min_consensus_base_qual", "256", field(&UMIParam::min_consensus_base_qual), "255", false,
         "Error: umi-consensus: min_consensus_base_qual val 256 is out of range [0, 255]\n"},
        {"min_reads", "0", field(&UMIParam::min_reads), "1", false,
         "Error: umi-consensus: min_reads val 0 is not an integer >= 1\n"},
        {"min_reads", "0x10", field(&UMIParam::min_reads), "16", true, ""},
        {"min_reads", "010", field(&UMIParam::min_reads), "8", true, ""},
        {"min_reads", "many", field(&UMIParam::min_reads), "1", false,
         "Error: umi-consensus: Invalid min_reads value many\n"},
        {"mode", "-1", field(&UMIParam::mode), "0", false, "Error: umi-consensus: mode val -1 is not an integer >= 0\n"},
        {"region_padding", "0x10", field(&UMIParam::region_padding), "0", false,
         "Error: umi-consensus: Invalid region_padding value 0x10\n"},
        {"region_padding", "-25", field(&UMIParam::region_padding), "-25", true, ""},
        {"rep_len_thresh", "4", modelField(&UMI_MODEL::ErrorModelParam::rep_len_thresh), "5", false,
         "Error: umi-consensus: rep_len_thresh val 4 is out of range [5, 20]\n"},
        {"max_rep_unit_len", "0", modelField(&UMI_MODEL::ErrorModelParam::max_rep_unit_len), "1", false,
         "Error: umi-consensus: max_rep_unit_len val 0 is out of range [1, 3]\n"},
        {"coord_cmp_tol", "99999999999", field(&UMIParam::coord_cmp_tol), "2147483647", false,
         "Error: umi-consensus: coord_cmp_tol val 99999999999 is out of range\n"},
        {"max_base_error_rate", "1.5", field(&UMIParam::max_base_error_rate), "1.000000", false,
         "Error: umi-consensus: max_base_error_rate val 1.5 is out of range [0.000000, 1.000000]\n"},
        {"repeat_min_decay", "0.5", modelField(&UMI_MODEL::ErrorModelParam::repeat_min_decay), "1.000000", false,
         "Error: umi-consensus: repeat_min_decay val 0.5 is not a double >= 1.000000\n"},
        {"locus_max_delta", "1e999", modelField(&UMI_MODEL::ErrorModelParam::locus_max_delta),
         std::to_string(1.7976931348623157e308), false,
         "Error: umi-consensus: locus_max_delta val 1e999 is out of range\n"},
        {"indel_err_ext", "x", modelField(&UMI_MODEL::ErrorModelParam::indel_err_ext), "0.100000", false,
         "Error: umi-consensus: Invalid indel_err_ext value x\n"},
        {"err_model_train_data_size", "0x20", modelField(&UMI_MODEL::ErrorModelParam::err_model_train_data_size), "32", true,
         ""},
        {"err_model_train_data_size", "99999999999999999999999",
         modelField(&UMI_MODEL::ErrorModelParam::err_model_train_data_size), "9223372036854775807", false,
         "Error: umi-consensus: err_model_train_data_size val 99999999999999999999999 is out of range\n"},
        {"err_model_train_data_size", "-1", modelField(&UMI_MODEL::ErrorModelParam::err_model_train_data_size), "0", false,
         "Error: umi-consensus: err_model_train_data_size val -1 is out of range\n"},
        {"cap_base_qual", "FALSE", [](const UMIParam& p) { return std::to_string(p.cap_base_qual); }, "0", true, ""},
        {"cap_base_qual", "no", [](const UMIParam& p) { return std::to_string(p.cap_base_qual); }, "1", false,
         "Error: umi-consensus: Invalid cap_base_qual value no\n"},
        {"output_overlapped_pairs", "false", field(&UMIParam::output_overlapped_pairs), "1", true, ""},
        {"tag_stat", "", field(&UMIParam::tag_stat), "1", true, ""},
        {"umi_tag", "RX", [](const UMIParam& p) { return p.umi_tag; }, "RX", true, ""},
        {"repeat_model", "out.rep", [](const UMIParam& p) { return p.model.repeat_model; }, "out.rep", true, ""},
        {"debug", "3", [](const UMIParam& p) { return std::to_string(p.debug) + "/" + std::to_string(p.model.debug); },
         "3/3", true, ""},
        {"err_model_train_min_base_qual", "17",
         [](const UMIParam& p) {
             // Joins two fields in one text, so a single row proves that one option sets both.
             return std::to_string(p.model.err_model_train_min_base_qual) + "/" +
                    std::to_string(p.model.train_min_base_qual_copy);
         },
         "17/17", true, ""},
        {"softclip_consensus_sw_param", "2:-3:-5:-2", sw, "2:-3:-5:-2", true, ""},
        {"softclip_consensus_sw_param", "2:-3:-5", sw, "1:-4:-6:-1", false,
         "umi-consensus: Invalid softclip_consensus_sw_param value 2:-3:-5. Expects INT:INT:INT:INT\n"},
        {"softclip_consensus_sw_param", "2:3:-5:-2", sw, "1:-4:-6:-1", false,
         "umi-consensus: Invalid softclip_consensus_sw_param value 2:3:-5:-2. Expects INT:INT:INT:INT\n"},
        {"softclip_consensus_sw_param", "2:-3:-5:-2:9", sw, "2:-3:-5:-2", false,
         "umi-consensus: Invalid softclip_consensus_sw_param value 2:-3:-5:-2:9. Expects INT:INT:INT:INT\n"},
        {"copy_tags", "MI,", tags, "MI ", true, ""},
        {"copy_tags", "", tags, "", true, ""},
        {"no_such_key", "1", [](const UMIParam&) { return std::string(); }, "", false,
         "Error: umi-consensus: Unknown option no_such_key\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.key) + "=" + r.value);
        // Each row gets a fresh block, because several options change more than their own field
        // and would spill into the next row.
        UMIParam p;
        testing::internal::CaptureStderr();
        const bool result = p.setOption(r.key, r.value);
        // The whole of stderr is compared, so an empty message also means that an accepted value
        // prints nothing.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
        EXPECT_EQ(result, r.result);
        EXPECT_EQ(r.stored(p), r.want);
    }
}

// A debug value without digits keeps the level and still copies it.
TEST(UMIParam, DebugIsCopiedAfterEveryCall) {
    UMIParam p;
    // Set directly and not through the setter, so model.debug does not know this level yet: it can
    // only reach 4 through the failing call below.
    p.debug = 4;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(p.setOption("debug", "loud"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: umi-consensus: Invalid debug value loud\n");
    EXPECT_EQ(p.debug, 4);
    EXPECT_EQ(p.model.debug, 4);
}

TEST(UMIParam, CopyTagsWithoutBiBdClearTheIndelModel) {
    UMIParam p;
    // With neither BI nor BD among the copied tags, the mode falls from 3 to 1: the bit of value 2
    // is cleared and the other one stays.
    EXPECT_TRUE(p.setOption("copy_tags", "MI,RX"));
    EXPECT_EQ(p.model.err_model_mode, 1);
    // Setting the mode back is undone at the end of that very call.
    EXPECT_TRUE(p.setOption("err_model_mode", "3"));
    EXPECT_EQ(p.model.err_model_mode, 1);
    // One of the two tags is enough to keep mode 3. The mode is asked for again here because the
    // calls above left it at 1.
    EXPECT_TRUE(p.setOption("copy_tags", "BD"));
    EXPECT_TRUE(p.setOption("err_model_mode", "3"));
    EXPECT_EQ(p.model.err_model_mode, 3);
}

TEST(UMIParam, BadTagsAndReadGroupsThrow) {
    // These values throw, unlike a bad number, which returns false. A read group is checked in
    // order: the @RG prefix, then ID, then SM, so a line that lacks several of them reports the
    // first. An empty tag before a comma is an error, although one after the last comma is not. In
    // these strings \\t is a backslash and a letter, and \t is a real tab; messages repeat the
    // value as it was given.
    const struct {
        const char* key;
        const char* value;
        const char* message;
    } rows[] = {
        {"copy_tags", ",MI", "Error: umi-consensus: Incorrect copy_tags val \",MI\": SAM aux tag size must be 2\n"},
        {"copy_tags", "MI,RXX", "Error: umi-consensus: Incorrect copy_tags val \"MI,RXX\": SAM aux tag size must be 2\n"},
        {"read_group", "@RG", "Error: umi-consensus: Incorrect read_group val \"@RG\": @RG is expected\n"},
        {"read_group", "@PG\\tID:x", "Error: umi-consensus: Incorrect read_group val \"@PG\\tID:x\": @RG is expected\n"},
        {"read_group", "@RG\\tSM:s", "Error: umi-consensus: Incorrect read_group val \"@RG\\tSM:s\": ID required\n"},
        {"read_group", "@RG\tID:x", "Error: umi-consensus: Incorrect read_group val \"@RG\tID:x\": SM required\n"},
        // A backslash before a letter it does not read is not dropped.
        {"read_group", "@RG\\tID:x\\tSM:a\\qb",
         "Error: umi-consensus: Incorrect read_group val \"@RG\\tID:x\\tSM:a\\qb\": unknown escape \\q (the escapes "
         "read are \\t, \\n, \\r and \\\\)\n"},
        {"training_region", "nowhere:x-y",
         "Error: umi-consensus: Incorrect training_region val \"nowhere:x-y\": not a readable interval file or "
         "interval list\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.key) + "=" + r.value);
        UMIParam p;
        // Stays empty if nothing is thrown, so a value accepted by mistake fails the comparison
        // below. An exception of another type is not caught here and fails the test as well.
        std::string what;
        testing::internal::CaptureStderr();
        try {
            p.setOption(r.key, r.value);
        } catch (const InvalidArgument& e) {
            what = e.what();
        }
        // Ends the capture whether or not the call threw, and drops the text: only the exception's
        // message matters here.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(what, r.message);
        // A refused value changes nothing.
        EXPECT_EQ(tags(p), "BD BI MI RX XR XZ ");
        // In "@RG\tID:x" the ID is good and only SM is missing, yet no field is kept. In the same
        // way "MI,RXX" does not leave MI alone in the list. The value has to be checked in full
        // before anything is stored.
        EXPECT_TRUE(p.read_group_fields.empty());
    }
}

TEST(UMIParam, ReadGroup) {
    // The first value holds real tabs, the second a backslash and a "t", as typed on a command
    // line. Both must give the same fields.
    for (const char* value : {"@RG\tID:grp1\tSM:sam\tPL:x", "@RG\\tID:grp1\\tSM:sam\\tPL:x"}) {
        SCOPED_TRACE(value);
        UMIParam p;
        EXPECT_TRUE(p.setOption("read_group", value));
        EXPECT_EQ(p.read_group_id, "grp1");
        EXPECT_EQ(p.read_group_fields,
                  (std::map<std::string, std::string>{{"ID", "grp1"}, {"SM", "sam"}, {"PL", "x"}}));
    }
    // A later line adds to the fields of earlier ones.
    UMIParam p;
    EXPECT_TRUE(p.setOption("read_group", "@RG\tID:a\tSM:s\tLB:l"));
    EXPECT_TRUE(p.setOption("read_group", "@RG\tID:b\tSM:t"));
    EXPECT_EQ(p.read_group_id, "b");
    // The second line has no LB, so the value from the first line survives, while the ID is
    // replaced.
    EXPECT_EQ(p.read_group_fields.at("LB"), "l");
}

TEST(UMIParam, FinalizePadsTheTrainingRegionOnce) {
    testutil::TempDir dir("umiparam");
    // BED intervals are zero-based with an open end, while "chr2:11-20" is one-based and closed,
    // which makes it 10 to 20 in the stored form.
    const std::string bed = dir.write("region.bed", "chr1\t100\t200\nchr1\t230\t300\n");
    UMIParam p;
    ASSERT_TRUE(p.setOption("training_region", bed));
    // A second region adds to the first, as both contigs show up after finalize, but
    // training_region_text keeps only the latest value.
    ASSERT_TRUE(p.setOption("training_region", "chr2:11-20"));
    ASSERT_TRUE(p.setOption("region_padding", "20"));
    EXPECT_EQ(p.training_region_text, "chr2:11-20");
    // Copied before finalize, so p and copy share one region that has not been padded yet.
    UMIParam copy = p;
    p.finalize();
    // Padding by 20 turns 100-200 and 230-300 into 80-220 and 210-320, which overlap and merge
    // into 80-320. On chr2, 10-20 would become -10 to 40, and the start is cut at 0.
    EXPECT_EQ(regionText(p), "chr1:80-320 chr2:0-40 ");
    p.finalize();
    // The region may be padded only once, however many blocks share it; another round would give
    // 60-340. A mark kept by value in p would not be enough, since copy was made before p was
    // finalized.
    copy.finalize();
    EXPECT_EQ(regionText(p), "chr1:80-320 chr2:0-40 ");
}

TEST(UMIParam, FinalizeProbabilities) {
    UMIParam p;
    ASSERT_TRUE(p.setOption("pre_umi_error_rate", "30"));
    ASSERT_TRUE(p.setOption("post_umi_error_rate", "20"));
    // Set as a field, without the setter: finalize works from whatever the fields hold when it is
    // called.
    p.duplex_ins_phred = 40;
    p.finalize();
    // A phred value q stands for the probability 10^(-q/10), so 30 gives 0.001, and 20 and 40
    // below give 0.01 and 0.0001.
    EXPECT_NEAR(p.pre_umi_error_prob, 0.001, 1e-15);
    // This is 1 - 0.001 * 3/4 = 0.99925, not 1 - 0.001.
    EXPECT_NEAR(p.pre_umi_keep, 0.99925, 1e-15);
    EXPECT_NEAR(p.post_umi_error_prob, 0.01, 1e-15);
    EXPECT_NEAR(p.duplex_ins_prob, 1e-4, 1e-18);
    // No phred value for duplex deletions is set here, so this is the default of 255. The result
    // is about 3e-26, hence the very small tolerance: with 1e-15 even a zero would pass.
    EXPECT_NEAR(p.duplex_del_prob, pow(10.0, -25.5), 1e-35);
}

TEST(UMIParam, RangeTexts) {
    EXPECT_EQ(intRangeText(0, 255), "out of range [0, 255]");
    // A limit at the very end of the type counts as no limit, so the text names only the other
    // one. If both limits are at the ends, the range is written out in full.
    EXPECT_EQ(intRangeText(1, 2147483647), "not an integer >= 1");
    // The smallest int is written as a subtraction because 2147483648 does not fit an int, and the
    // minus sign is not part of the literal.
    EXPECT_EQ(intRangeText(-2147483647 - 1, 7), "not an integer <= 7");
    EXPECT_EQ(intRangeText(-2147483647 - 1, 2147483647), "out of range [-2147483648, 2147483647]");
    EXPECT_EQ(doubleRangeText(0, 1), "out of range [0.000000, 1.000000]");
    EXPECT_EQ(doubleRangeText(1, 1.7976931348623157e308), "not a double >= 1.000000");
    // For doubles the open lower end is the negative of the largest double, not the smallest
    // positive one.
    EXPECT_EQ(doubleRangeText(-1.7976931348623157e308, 2.5), "not a double <= 2.500000");
}
