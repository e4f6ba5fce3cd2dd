// Every environment variable the program reads, in one table with its
// default and meaning, and the typed readers the code reads them through. The
// developer guide's environment table is checked against this one by a unit
// test.
// The readers read the environment when called; each caller keeps its own
// moment (before main, at first use, per file or per call).
#pragma once

#include <string>
#include <vector>

// One per row of settingTable(), in the same order.
enum class Setting {
    // driver
    QuorvaneTmpdir,
    QuorvaneJobTag,
    // remote inputs
    HttpProxy,
    HttpProxyUpper,
    NoProxy,
    NoProxyUpper,
    QuorvaneCaFile,
    QuorvaneHttpConnectTimeout,
    QuorvaneHttpTimeout,
    QuorvaneS3DomainSuffix,
    QuorvaneOssDomainSuffix,
    QuorvaneS3MetadataAddress,
    QuorvaneOssMetadataAddress,
    Home,
    AwsProfile,
    AwsConfigFile,
    AwsSharedCredentialsFile,
    AwsAccessKeyId,
    AwsSecretAccessKey,
    AwsSessionToken,
    AwsDefaultRegion,
    AliProfile,
    // model files and outputs
    QuorvaneModelKey,
    QuorvaneModelPubkey,
    Tmpdir,
    // tuning
    MinFillSize,
    MinSkipDist,
    RsGrp,
    MaxVcfRecordSize,
    VcfcacheBlocksize,
    VcfcacheMinskip,
    VcfMaxLen,
    VcfIndexType,
    VcfMergeOneFilePerWorker,
    RecordMergeOneFilePerWorker,
    Phmm,
    Swimpl,
    Stitch,
    Crc32Impl,
    OmpWaitPolicy,
    GompSpincount,
    IgnoreCigarHardclip,
    DisableBamMaxBin,
    CramRefCacheSize,
    CramRefCacheLenMin,
    CramRefCacheTotalLenMax,
    CramRefPreload,
    CramIndexCraiFirst,
    CramCheckRecordCounter,
    CramBaiQueryMerge,
    CramIndexOutputFormat,
    // UMI consensus
    GsTag,
    SkipGroupIndex,
    ModelLocusMinDepth,
    ModelCombineOverlap,
    PcrCycleLb,
    PcrCycleUb,
    MuModelCutoff,
    MuCutoff,
    UmiReadChunkSize,
    DebugLocalRealign,
    DebugTagMatch,
    DebugPolishSc,
    UmiEccMmKlen,
    UmiEccMmW,
    SubgroupCoopGrpsize,
    SubgroupCoopStepsize,
    SubgroupBySegStepsize,
    Rev1640,
    SkipDatumDummy,
    ErrorModelIter,
    CalcOverlap,
    SkipCoordEnd,
    DebugBibd,
    DbgSw,
    SkipOverlapConsensus,
    // diagnostics
    Swdbg,
    Swcap,
    SwcapFile,
    HttpDump,
    BamcacheDumpstat,
    BgzfDumpstat,
    VcfcacheDumpstat,
    CramDumpstat,
    BamIndexPrint,
    CramIndexPrint,
    BamIndexDump,
    BamIndexCmpPrintAll,
    DebugMultichunk,
    VcfMergeSkipWrite,
    PrintReadFlagMask,
    DbgAmpliconSw,
    QualCalPrintMaxError,
    Dbglevel,
    MatchErrorFormatTop,
    DebugDump,
    Checkhap,
    Dbgloc,
    Syndbgmode,
    Dbgread,
    Dbgshard,
    QuorvaneTestFailLastRename,
    QuorvaneTestSignalInCommit,
    QuorvaneTestHoldInCommit,
    QuorvaneTestStallInCommit,
    QuorvaneTestSecretNets,
    QuorvaneTestAlgoThreads,
};

// What a setting's value names on the system: nothing (a number, a word, a
// switch), a file the run reads, a file it writes (an output of the run,
// checked with the others before any work and staged like them), or a
// folder. Tests walk the rows by it.
enum class SettingFile { None, Input, Output, Folder };

struct SettingInfo {
    Setting id;
    const char* name;
    // What settingText and settingNumber give when the variable is unset;
    // null when there is no such value (the meaning says what happens).
    const char* defaultValue;
    // An empty value reads as unset (else it is a value of its own).
    bool emptyIsUnset;
    const char* meaning;
    SettingFile file = SettingFile::None;
};

// "text", "input", "output" or "folder": what the row's value names.
const char* settingFileKind(const SettingInfo& info);

// Every row, in README order.
const std::vector<SettingInfo>& settingTable();

const SettingInfo& settingInfo(Setting s);

// The variable's value, or null when it is unset (or empty where an empty
// value reads as unset).
const char* settingValue(Setting s);

// Whether settingValue is not null: the switches that only need to be present.
bool settingIsSet(Setting s);

// The value, else the default, else "".
std::string settingText(Setting s);

// settingText as a whole base-10 number; 0 when it is empty. Any other text
// is warned about (once) and the row's default is used (0 without one).
long settingNumber(Setting s);
// The same for a number in [lo, hi]: other text, or a number outside, is
// warned about and the default (0 without one) is used.
long settingNumberWithin(Setting s, long lo, long hi);

// The value of a test hook (a QUORVANE_TEST_* row), or null when it is unset;
// a hook set to act (not empty, not "0") says so on standard error once,
// naming itself and what it does, so no run is changed by one unseen.
const char* testHookValue(Setting s);

// Prints, once per variable, a warning that its value is not `expected` (e.g.
// "a whole number") and that the default is used in its place.
void warnSettingIgnored(Setting s, const char* value, const char* expected);

// settingText as a whole base-10 number in [lo, hi]; anything else (text
// after the number, a value out of range) throws InvalidArgument naming the
// variable, its value and the range.
long settingNumberInRange(Setting s, long lo, long hi);
