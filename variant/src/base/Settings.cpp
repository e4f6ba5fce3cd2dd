/*
 * Holds the table of environment variables and the functions that read them. Each reader takes a
 * Setting, finds its row in kTable through settingInfo and asks getenv anew, so nothing is cached
 * but the once-only warning flags. settingValue decides what counts as unset, settingText adds the
 * row's default, and the number readers parse that text. A bad number either warns and falls back
 * (settingNumberWithin, settingNumber) or throws (settingNumberInRange). The enum, the rows and
 * the flag arrays share one index, so a new setting needs its enumerator and its row at the same
 * position.
 */
#include "base/Settings.h"

#include <atomic>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/DataNumber.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"

namespace {

// Rows stay in the enum's order; a unit test checks it. Constant-initialised
// and never destroyed, so switches read before main or after it are safe.
constexpr SettingInfo kTable[] = {
    {Setting::QuorvaneTmpdir, "QUORVANE_TMPDIR", nullptr, false,
     "Base directory of the run's temporary directory when --temp_dir is not given; unset: none",
     SettingFile::Folder},
    {Setting::QuorvaneJobTag, "QUORVANE_JOB_TAG", nullptr, false,
     "Text of a \"job tag:\" line in the start-up banner"},

    {Setting::HttpProxy, "http_proxy", nullptr, false,
     "Proxy of remote reads: host:port or an http:// (CONNECT) or socks5:// address"},
    {Setting::HttpProxyUpper, "HTTP_PROXY", nullptr, false, "Read when http_proxy is unset"},
    {Setting::NoProxy, "no_proxy", nullptr, false,
     "Comma-separated hosts (with their subdomains) reached without the proxy; * for every host"},
    {Setting::NoProxyUpper, "NO_PROXY", nullptr, false, "Read when no_proxy is unset"},
    {Setting::QuorvaneCaFile, "QUORVANE_CA_FILE", nullptr, false,
     "CA certificate file (PEM) trusted besides the system's", SettingFile::Input},
    {Setting::QuorvaneHttpConnectTimeout, "QUORVANE_HTTP_CONNECT_TIMEOUT", "30", true,
     "Seconds to wait for a remote connection"},
    {Setting::QuorvaneHttpTimeout, "QUORVANE_HTTP_TIMEOUT", "120", true,
     "Seconds to wait for each read or write of a remote connection"},
    {Setting::QuorvaneS3DomainSuffix, "QUORVANE_S3_DOMAIN_SUFFIX", ".amazonaws.com", true,
     "Host suffix of the S3-style object store"},
    {Setting::QuorvaneOssDomainSuffix, "QUORVANE_OSS_DOMAIN_SUFFIX", ".aliyuncs.com", true,
     "Host suffix of the OSS-style object store"},
    {Setting::QuorvaneS3MetadataAddress, "QUORVANE_S3_METADATA_ADDRESS", "169.254.169.254", true,
     "Instance-metadata service of S3 credentials and region"},
    {Setting::QuorvaneOssMetadataAddress, "QUORVANE_OSS_METADATA_ADDRESS", "100.100.100.200", true,
     "Instance-metadata service of OSS credentials"},
    {Setting::Home, "HOME", nullptr, false,
     "Home directory holding the object-store configuration files; unset: the user's entry in the "
     "password database", SettingFile::Folder},
    {Setting::AwsProfile, "AWS_PROFILE", nullptr, false,
     "Profile of the S3 configuration and credential files; unset: default"},
    {Setting::AwsConfigFile, "AWS_CONFIG_FILE", nullptr, false,
     "S3 configuration file, which must load when given; unset: ~/.aws/config", SettingFile::Input},
    {Setting::AwsSharedCredentialsFile, "AWS_SHARED_CREDENTIALS_FILE", nullptr, false,
     "S3 credential file, which must load when given; unset: ~/.aws/credentials", SettingFile::Input},
    {Setting::AwsAccessKeyId, "AWS_ACCESS_KEY_ID", nullptr, false,
     "S3 access key id, given together with AWS_SECRET_ACCESS_KEY; both win over files and metadata"},
    {Setting::AwsSecretAccessKey, "AWS_SECRET_ACCESS_KEY", nullptr, false, "S3 secret access key"},
    {Setting::AwsSessionToken, "AWS_SESSION_TOKEN", nullptr, false,
     "S3 session token that goes with keys from the environment"},
    {Setting::AwsDefaultRegion, "AWS_DEFAULT_REGION", nullptr, false,
     "S3 region; unset: the configuration file's, else the instance metadata's, else us-east-1"},
    {Setting::AliProfile, "ALI_PROFILE", nullptr, false,
     "Profile of ~/.aliyun/config.json; unset: the file's current profile"},

    {Setting::QuorvaneModelKey, "QUORVANE_MODEL_KEY", nullptr, true,
     "Path of the private key file (PEM) of encrypted model files; unset: model_key.pem beside the "
     "executable, else the built-in key", SettingFile::Input},
    {Setting::QuorvaneModelPubkey, "QUORVANE_MODEL_PUBKEY", nullptr, true,
     "Public key (PEM) that checks model files; unset: the private key's", SettingFile::Input},
    {Setting::Tmpdir, "TMPDIR", "/tmp", true,
     "Staging directory of sharded BAM outputs when the run has no temporary directory",
     SettingFile::Folder},

    {Setting::MinFillSize, "MIN_FILL_SIZE", "0", false, "Bases the read cache reads ahead of the window it is asked for"},
    {Setting::MinSkipDist, "MIN_SKIP_DIST", "8192", false,
     "Gap, in bases, from which the read cache seeks instead of reading on"},
    {Setting::RsGrp, "rs_grp", nullptr, true,
     "N or N/M: input groups of the multi-input read merge and groups above them; unset: one per "
     "pool thread, and 2"},
    {Setting::MaxVcfRecordSize, "MAX_VCF_RECORD_SIZE", "16777216", false,
     "Longest VCF record the VCF reader takes, in bytes (K, M or G suffix)"},
    {Setting::VcfcacheBlocksize, "VCFCACHE_BLOCKSIZE", "16384", false,
     "Block size of the VCF reader, in bytes (K, M or G suffix)"},
    {Setting::VcfcacheMinskip, "VCFCACHE_MINSKIP", "2000", false,
     "Gap, in bases, from which the VCF reader seeks instead of reading on"},
    {Setting::VcfMaxLen, "VCF_MAX_LEN", "1048576", true,
     "Text block and line buffer size of VCF fetches and sorts, in bytes (K, M or G suffix)"},
    {Setting::VcfIndexType, "VCF_INDEX_TYPE", "1", false,
     "Index of VCF outputs: 1 TBI (and linear .idx type 1); 2[:SHIFT[:DEPTH]] CSI (default 14:5) "
     "and .idx type 2"},
    {Setting::VcfMergeOneFilePerWorker, "vcf_merge_one_file_per_worker", "1", false,
     "0 writes each sorted run of the VCF merge to a file of its own"},
    {Setting::RecordMergeOneFilePerWorker, "record_merge_one_file_per_worker", "1", false,
     "0 writes each sorted run of HybridStage2's alternate alignments to a file of its own"},
    {Setting::Phmm, "phmm", "fhrneon", false,
     "PairHMM engine of each thread: drh, frh, dhr, fhr, drhneon, frhneon, dhrneon or fhrneon"},
    {Setting::Swimpl, "swimpl", "neon-ar", true,
     "Smith-Waterman engine of each thread: neon-ar, neon-ra, base-ar, base-ra or orig"},
    {Setting::Stitch, "stitch", "1", true,
     "0 turns off the row reuse of stored-reference Smith-Waterman alignment"},
    {Setting::Crc32Impl, "crc32_impl", nullptr, false,
     "intel: CRC-32 by slicing-by-8 instead of zlib's (same results)"},
    {Setting::OmpWaitPolicy, "OMP_WAIT_POLICY", nullptr, false,
     "How the booster library's waiting threads wait; unset: passive (they sleep), set before the library loads"},
    {Setting::GompSpincount, "GOMP_SPINCOUNT", nullptr, false,
     "Spin count of the booster library's waiting threads; when set, OMP_WAIT_POLICY is left as it is"},
    {Setting::IgnoreCigarHardclip, "ignore_cigar_hardclip", nullptr, false,
     "When set, CIGAR normalisation drops leading and trailing hard clips"},
    {Setting::DisableBamMaxBin, "disable_bam_max_bin", nullptr, false,
     "When set (even empty), BAI outputs get no pseudo-bins"},
    {Setting::CramRefCacheSize, "cram_ref_cache_size", "16", false,
     "Most reference windows the CRAM reference provider keeps after a release"},
    {Setting::CramRefCacheLenMin, "cram_ref_cache_len_min", "16384", false,
     "Shortest reference window, in bases, the CRAM reference provider fetches"},
    {Setting::CramRefCacheTotalLenMax, "cram_ref_cache_total_len_max", "0", false,
     "Cached reference bases the CRAM reference provider keeps when it purges"},
    {Setting::CramRefPreload, "cram_ref_preload", "0", false,
     "Positive: CRAM references are loaded whole, by this many loader threads, at most -t minus 1 (at -t 1 "
     "each reading thread loads what it needs)"},
    {Setting::CramIndexCraiFirst, "cram_index_crai_first", "1", false,
     "Non-zero: a CRAM input's .crai is tried before its .bai"},
    {Setting::CramCheckRecordCounter, "cram_check_record_counter", nullptr, false,
     "When set, building a .crai checks each container's record counter against the records before it"},
    {Setting::CramBaiQueryMerge, "cram_bai_query_merge", "0", false,
     "Non-zero: a CRAM region read through a .bai reads on from its first chunk"},
    {Setting::CramIndexOutputFormat, "CRAM_INDEX_OUTPUT_FORMAT", nullptr, false,
     "Indexes written with a CRAM output: BOTH (unset), CRAI, BAI or NONE"},

    {Setting::GsTag, "gs_tag", "XZ", true,
     "Tag whose decimal text weighs a read in the UMI consensus of its group (at least 1)"},
    {Setting::SkipGroupIndex, "skip_group_index", "0", true,
     "Non-zero names UMI consensus reads by the name prefix and UMI key only, without their first read's name"},
    {Setting::ModelLocusMinDepth, "model_locus_min_depth", nullptr, true,
     "Fewest reads of a region that UMI error-model training counts; unset: 1000 with barcode correction, else 600"},
    {Setting::ModelCombineOverlap, "model_combine_overlap", "0", true,
     "Non-zero makes one UMI error-model training datum of both mates of a paired family"},
    {Setting::PcrCycleLb, "pcr_cycle_lb", "5", true,
     "Fewest PCR cycles the UMI error-model fit assumes: the lower bound of the first two cycle rates' ratio, plus 1"},
    {Setting::PcrCycleUb, "pcr_cycle_ub", "50", true,
     "Most PCR cycles the UMI error-model fit assumes: the upper bound of the first two cycle rates' ratio, plus 1"},
    {Setting::MuModelCutoff, "mu_model_cutoff", "1e-5", true,
     "UMI error-model cycle rates below this are taken from the exponential fit instead of the data"},
    {Setting::MuCutoff, "mu_cutoff", "1e-20", true,
     "The UMI error-model cycle-rate list ends before the first fitted rate below this"},
    {Setting::UmiReadChunkSize, "umi_read_chunk_size", "268435456", true,
     "Estimated bytes of reads from which UMI error-model training from chunk files closes a chunk (1 to 2147483647)"},
    {Setting::DebugLocalRealign, "debug_local_realign", nullptr, false,
     "When set, prints the UMI pair consensus records the local realignment updates"},
    {Setting::DebugTagMatch, "debug_tag_match", nullptr, false,
     "When set, prints the UMI tag matching of every UMI group"},
    {Setting::DebugPolishSc, "debug_polish_sc", nullptr, false,
     "When set, prints the soft-clip polishing of UMI consensus records"},
    {Setting::UmiEccMmKlen, "umi_ecc_mm_klen", "15", true,
     "k-mer length of the minimizer barcode matching (1 to 31; the barcode must be at least k + w long)"},
    {Setting::UmiEccMmW, "umi_ecc_mm_w", "5", true,
     "Consecutive k-mers per minimizer window of the minimizer barcode matching (at least 1)"},
    {Setting::SubgroupCoopGrpsize, "subgroup_coop_grpsize", "500", true,
     "Fewest barcode groups of one run before its matching is split into pool tasks (at least 1)"},
    {Setting::SubgroupCoopStepsize, "subgroup_coop_stepsize", "50000", true,
     "Barcode comparisons per pool task of the barcode group matching (at least 1)"},
    {Setting::SubgroupBySegStepsize, "subgroup_by_seg_stepsize", "1000", true,
     "Barcode groups per pool task of the segment barcode matching (at least 1)"},
    {Setting::Rev1640, "rev_1640", nullptr, false,
     "When set, coordinate UMI clustering leaves the reference range of forward/reverse pair clusters unset"},
    {Setting::SkipDatumDummy, "skip_datum_dummy", nullptr, false,
     "When set, an indel family whose reads share one alignment keeps its reads instead of a compact datum"},
    {Setting::ErrorModelIter, "error_model_iter", "50", true,
     "Most steps of each error-rate fit of the UMI model training (at least 0)"},
    {Setting::CalcOverlap, "calc_overlap", "1", false,
     "0 walks the two mates of a pair as separate reads in the UMI observation walks"},
    {Setting::SkipCoordEnd, "skip_coord_end", nullptr, false,
     "When set, the UMI indel walk leaves out the end reading of a reverse family"},
    {Setting::DebugBibd, "debug_bibd", nullptr, false,
     "When set, the UMI indel walk prints each read's readings on standard error"},
    {Setting::DbgSw, "dbg_sw", nullptr, false,
     "When set, a UMI pair-realignment alignment that fails at its pinned end is dumped on standard error"},
    {Setting::SkipOverlapConsensus, "skip_overlap_consensus", nullptr, false,
     "When set (even empty), the UMI consensus of a read pair is made per mate, never over both mates"},

    {Setting::Swdbg, "swdbg", "0", true, "Non-zero traces Smith-Waterman backtracking on standard error"},
    {Setting::Swcap, "swcap", "0", true,
     "Number of Smith-Waterman alignments to capture for offline study"},
    {Setting::SwcapFile, "swcap_file", nullptr, true,
     "File of the captured alignments, an output of the run; unset: standard error", SettingFile::Output},
    {Setting::HttpDump, "http_dump", nullptr, false,
     "When set, a remote read that fails also prints its last request and response, secrets masked"},
    {Setting::BamcacheDumpstat, "BAMCACHE_DUMPSTAT", "0", false,
     "Non-zero prints BAM reading statistics when an input is closed"},
    {Setting::BgzfDumpstat, "BGZF_DUMPSTAT", nullptr, false,
     "When set, BGZF streams print their statistics when they close"},
    {Setting::VcfcacheDumpstat, "VCFCACHE_DUMPSTAT", nullptr, false,
     "When set, the VCF reader prints its statistics when it closes"},
    {Setting::CramDumpstat, "cram_dumpstat", "0", false,
     "Non-zero prints CRAM reading and reference statistics when an input or the program ends"},
    {Setting::BamIndexPrint, "bam_index_print", nullptr, false, "When set, every BAI index loaded for a BAM input is printed on standard error"},
    {Setting::CramIndexPrint, "cram_index_print", nullptr, false,
     "When set, printed BAI offsets are split into block and in-block offset"},
    {Setting::BamIndexDump, "bam_index_dump", nullptr, false,
     "When set, every entry added to a BAI index is printed"},
    {Setting::BamIndexCmpPrintAll, "bam_index_cmp_print_all", nullptr, false,
     "When set, BAI comparisons print every difference, not only the first"},
    {Setting::DebugMultichunk, "debug_multichunk", nullptr, false,
     "When set, chunk merges also write the chunk index beside the output (.chunks.idx)"},
    {Setting::VcfMergeSkipWrite, "VcfMergeSkipWrite", nullptr, false,
     "When set, merged VCF outputs get their header only (with a warning)"},
    {Setting::PrintReadFlagMask, "PRINT_READ_FLAG_MASK", nullptr, false,
     "When set, each algo read-flag mask is printed as it is parsed"},
    {Setting::DbgAmpliconSw, "dbg_amplicon_sw", "0", false,
     "Non-zero traces the primer alignments of TrimPrimerReadTransform"},
    {Setting::QualCalPrintMaxError, "QualCal_print_max_error", nullptr, false,
     "When set, the QualCal table writer prints the largest error count of its model"},
    {Setting::Dbglevel, "dbglevel", nullptr, false,
     "Decimal bit set of Realigner and ContaminationAssessment diagnostics on standard error; when set, the "
     "driver's intervals are accepted"},
    {Setting::MatchErrorFormatTop, "match_error_format_top", "1", false,
     "Nearest catalogued messages --query_error_format shows for an uncatalogued one"},
    {Setting::DebugDump, "debugDump", nullptr, false,
     "When set, HsMetricAlgo prints the coverage of the last contig's covered targets"},
    {Setting::Checkhap, "checkhap", "0", false,
     "Non-zero makes Trevasin2 check the haplotypes of given alleles during assembly"},
    {Setting::Dbgloc, "dbgloc", nullptr, false,
     "VariantPhaser, Vuzizavazi, Trevasin, Trevasin2, Pardune2 and DNAModelApply traces: intervals joined by ',' "
     "and an optional '#' with the level"},
    {Setting::Syndbgmode, "syndbgmode", nullptr, false,
     "Pardune's synthetic calling level 0 to 4 (base 0: 0x and leading-0 numbers too); replaces --syn_mode"},
    {Setting::Dbgread, "dbgread", nullptr, false,
     "When set, HybridStage3 prints it and turns on its diagnostic bits 0x23"},
    {Setting::Dbgshard, "dbgshard", nullptr, false,
     "LongReadSV calling with one worker calls only these call batches: decimal numbers joined by ','"},
    {Setting::QuorvaneTestFailLastRename, "QUORVANE_TEST_FAIL_LAST_RENAME", nullptr, false,
     "Test hook: 1 makes the commit of the run's outputs fail at its last rename, as a failing disk would"},
    {Setting::QuorvaneTestSignalInCommit, "QUORVANE_TEST_SIGNAL_IN_COMMIT", nullptr, false,
     "Test hook: signal numbers joined by ',' the commit of the run's outputs sends the driver, in order, before "
     "its last rename"},
    {Setting::QuorvaneTestHoldInCommit, "QUORVANE_TEST_HOLD_IN_COMMIT", nullptr, false,
     "Test hook: 1 makes the commit of the run's outputs say on standard error when it starts and, after its "
     "first rename, wait for a byte on standard input"},
    {Setting::QuorvaneTestStallInCommit, "QUORVANE_TEST_STALL_IN_COMMIT", nullptr, false,
     "Test hook: milliseconds the commit of the run's outputs stalls before its last rename, as a stalled network "
     "file system would"},
    {Setting::QuorvaneTestSecretNets, "QUORVANE_TEST_SECRET_NETS", nullptr, false,
     "Test hook: names masks the run's secrets by their credential names only, values by the values the run was "
     "given only"},
    {Setting::QuorvaneTestAlgoThreads, "QUORVANE_TEST_ALGO_THREADS", nullptr, false,
     "Test hook: threads (1 to 64) each algo starts outside the pool at init, past -t, as a faulty algo would"},
};

}  // namespace

// The vector is a copy made on the first call, and the language makes it once even when threads
// race for it. The copied rows still point to the same string literals as kTable. The readers
// below index kTable itself, so they do not depend on this vector being built, or on its still
// existing during exit.
const std::vector<SettingInfo>& settingTable() {
    static const std::vector<SettingInfo> table(std::begin(kTable), std::end(kTable));
    return table;
}

// Goes by the row alone and never reads the environment. TMPDIR gives "folder", AWS_CONFIG_FILE
// "input" and swcap_file "output"; HTTP_PROXY, whose row leaves the last member out and so keeps
// None, gives "text".
const char* settingFileKind(const SettingInfo& info) {
    // There is no default label, so a compiler that warns about unhandled enumerators points here
    // when SettingFile gains one.
    switch (info.file) {
        case SettingFile::Input: return "input";
        case SettingFile::Output: return "output";
        case SettingFile::Folder: return "folder";
        case SettingFile::None: break;
    }
    // None ends here, and so would a value outside the enum, so the caller never gets null.
    return "text";
}

// s must be one of the named enumerators. They have no explicit values and so count up from 0 in
// step with the rows: Setting::Home has the value 13, and kTable[13] is the HOME row. The
// reference is to static storage and stays valid for the whole run.
const SettingInfo& settingInfo(Setting s) {
    // The index is not checked against the table's size. An enumerator added without a row would
    // read past the end if it came last, or put every later setting on its neighbour's row if it
    // came earlier.
    const SettingInfo& info = kTable[size_t(s)];
    // Catches a row out of step with the enum, but only in builds without NDEBUG; elsewhere a
    // misplaced row would silently lend its name and default to another variable.
    assert(info.id == s);
    return info;
}

// The pointer leads into the environment, not to a copy: the caller must not free it, and a later
// setenv, putenv or unsetenv may change it or leave it dangling. Code that keeps the value should
// copy it, as settingText does. The default plays no part here, so an unset TMPDIR gives null, not
// "/tmp".
const char* settingValue(Setting s) {
    const SettingInfo& info = settingInfo(s);
    const char* v = std::getenv(info.name);
    // Whether an empty value counts is the row's choice: TMPDIR= gives null, while
    // disable_bam_max_bin= gives "", which is how that switch can be turned on with an empty
    // value.
    if (v && !*v && info.emptyIsUnset) return nullptr;
    return v;
}

// Tests presence, not truth: http_dump=0 counts as set, and so does http_dump= because its row
// keeps empty values. A default does not count, so stitch reads as not set until the user sets it,
// although its default is "1". Where 0 means off, read the value instead.
bool settingIsSet(Setting s) { return settingValue(s) != nullptr; }

// Returns a copy, so the result outlives later changes to the environment. The number readers
// parse what this gives and cannot tell a default from the same text set by the user.
std::string settingText(Setting s) {
    // A variable that is set but empty returns here when its row keeps empty values, without a
    // look at the default: MIN_SKIP_DIST= gives "", not "8192", while VCF_MAX_LEN= gives
    // "1048576".
    if (const char* v = settingValue(s)) return v;
    const char* d = settingInfo(s).defaultValue;
    // A null default has to become "" first, since building a std::string from a null pointer is
    // undefined.
    return d ? d : "";
}

// Only prints: the caller still has to put the default in place, as settingNumberWithin does after
// the call. The expected text completes the words "which is not", so it brings its own article.
// Both strings are printed with %s and must not be null.
void warnSettingIgnored(Setting s, const char* value, const char* expected) {
    // One flag per row, indexed like kTable. Static storage starts zeroed, so the flags are false
    // even for a call made before main.
    static std::atomic<bool> warned[std::size(kTable)];
    // exchange sets the flag and returns its old value in one step, so when several threads report
    // the same setting at once, one of them prints; a separate load and store could let two
    // through. The flag belongs to the setting, not to the value: after MIN_SKIP_DIST=abc is
    // reported, another bad value of it stays quiet.
    if (warned[size_t(s)].exchange(true)) return;
    fprintf(stderr, "Warning: environment variable %s has the value '%s', which is not %s; the default is used\n",
            settingInfo(s).name, value, expected);
}

// Returns the value as it stands, "0" and "" included, so the caller decides whether and how the
// hook acts. The notice is printed before the return, and so ahead of whatever the caller does
// with the value.
const char* testHookValue(Setting s) {
    const char* v = settingValue(s);
    // Kept apart from the flags of warnSettingIgnored, so a hook that has announced itself can
    // still have a bad value reported, and the other way round.
    static std::atomic<bool> said[std::size(kTable)];
    // The flag comes last in the && chain, so a read that finds the hook unset, empty or "0" does
    // not use it up, and the notice still appears if a later read finds "1". The comparison is by
    // text: "00" counts as set to act.
    if (v && *v && strcmp(v, "0") != 0 && !said[size_t(s)].exchange(true)) {
        const char* what = settingInfo(s).meaning;
        // 11 is the length of "Test hook: " with its trailing space. The message already says so,
        // hence the prefix is stepped over; a meaning without it is printed whole. If the wording
        // in the rows changes, change this count with it.
        if (!strncmp(what, "Test hook: ", 11)) what += 11;
        fprintf(stderr, "Warning: test hook %s=%s acts on this run (%s)\n", settingInfo(s).name, v, what);
    }
    return v;
}

// A bad value never stops the run here. With lo 0 and hi 100000, MIN_SKIP_DIST=500 gives 500, an
// unset variable gives the default 8192, and 200000 warns and gives 8192. Choose limits that take
// in the row's default, since it is parsed under them too.
long settingNumberWithin(Setting s, long lo, long hi) {
    // The same copy is parsed and quoted in the warning, so the message shows the text that was
    // refused.
    const std::string text = settingText(s);
    // This comes before the range check, so 0 can be returned even when lo is above 0, and a
    // caller with lo 1 can take it as "not given". QUORVANE_TEST_ALGO_THREADS, which has no
    // default, gives 0 this way when unset, without a warning.
    if (text.empty()) return 0;
    int64_t v = 0;
    // v counts only when the result is Ok. An accepted number lies between two longs, so the cast
    // from int64_t loses nothing even where long has 32 bits.
    if (readWholeInt64(text.c_str(), lo, hi, &v) == NumberText::Ok) return long(v);
    // Over the full range of long, which is how settingNumber calls this, the limits would tell
    // the user nothing and are left out. With lo 1 and hi 64 the text is "a whole number from 1 to
    // 64".
    const std::string expected = lo == LONG_MIN && hi == LONG_MAX
                                     ? std::string("a whole number")
                                     : "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
    warnSettingIgnored(s, text.c_str(), expected.c_str());
    const char* d = settingInfo(s).defaultValue;
    // The default has to pass the same limits. With lo 0 and hi 100, MIN_SKIP_DIST=abc ends at 0,
    // because 8192 is outside them as well.
    return d && readWholeInt64(d, lo, hi, &v) == NumberText::Ok ? long(v) : 0;
}

// Suits rows whose text is a plain integer. The default of mu_cutoff, "1e-20", is not one, so
// reading that row here would warn and give 0; a size with a suffix, such as 16M, is refused in
// the same way and needs a parser of its own.
long settingNumber(Setting s) { return settingNumberWithin(s, LONG_MIN, LONG_MAX); }

// The strict counterpart of settingNumberWithin, for values the run must not replace quietly. With
// lo 1 and hi 31, an unset umi_ecc_mm_klen gives its default 15 and umi_ecc_mm_klen=40 throws. No
// flag limits this to once, so each call with a bad value throws again. An exception that leaves
// the initialisation of a global ends the program through std::terminate, so call this where it
// can be caught.
long settingNumberInRange(Setting s, long lo, long hi) {
    // Empty text gets no shortcut to 0 here; it goes to the parser like any other.
    const std::string text = settingText(s);
    int64_t v = 0;
    // A default is checked as well, so limits that exclude it make the call throw even when the
    // variable is unset.
    if (readWholeInt64(text.c_str(), lo, hi, &v) != NumberText::Ok)
        throw InvalidArgument(formatError(ERR_FMT("Invalid value '%s' of environment variable %s: expected a whole number from %ld to %ld\n"),
                                          text.c_str(), settingInfo(s).name, lo, hi));
    return long(v);
}
