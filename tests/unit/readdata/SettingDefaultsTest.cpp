// Settings whose readers keep a default of their own: the documented default
// must read the same as an unset variable.
#include <gtest/gtest.h>

#include "base/Settings.h"
#include "readdata/index/LinearIndex.h"
#include "readdata/index/Tabix.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfRecordStream.h"

namespace {

// Takes the default text of a setting from settingInfo, runs it through the reader's own parser
// and compares the result with what the reader uses when no value is given. A default changed on
// one side only therefore fails here.
const char* defaultOf(Setting s) { return settingInfo(s).defaultValue; }

TEST(SettingDefaults, VcfReaderSizes) {
    const VCFCache::Settings unset;
    EXPECT_EQ(VCFCache::parseSize(defaultOf(Setting::MaxVcfRecordSize), 0), unset.maxRecordSize);
    EXPECT_EQ(VCFCache::parseSize(defaultOf(Setting::VcfcacheBlocksize), 0), unset.blockSize);
    EXPECT_EQ(VCFCache::parseSize(defaultOf(Setting::VcfcacheMinskip), 0), unset.minSkip);
    // A null pointer stands for the unset variable here, as it does for the index type parsers
    // below.
    EXPECT_EQ(parseByteSize(defaultOf(Setting::VcfMaxLen)), parseByteSize(nullptr));
}

TEST(SettingDefaults, VcfIndexType) {
    const char* d = defaultOf(Setting::VcfIndexType);
    EXPECT_EQ(LinearIndex::parseIndexType(d), LinearIndex::parseIndexType(nullptr));
    const Tabix::Header a = Tabix::parseIndexType(d), b = Tabix::parseIndexType(nullptr);
    EXPECT_EQ(a.magic, b.magic);
    EXPECT_EQ(a.min_shift, b.min_shift);
    EXPECT_EQ(a.depth, b.depth);
}

}  // namespace
