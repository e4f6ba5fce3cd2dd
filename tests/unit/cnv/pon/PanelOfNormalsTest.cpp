/*
 * Saves a small fixture panel as an HDF5 file, loads it again through the path constructor and
 * compares the two, then damages the file in several ways and checks how loading fails. Damage
 * ranges from unlinking a whole dataset to changing single bytes or the declared type of a string.
 * The failure tests go through one helper that turns a load error into its text, so a case can be
 * compared with an exact message. Text dumps are staged, so they are read only after the run's
 * outputs have been committed.
 */
#include "algo/cnv/pon/PanelOfNormals.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "algo/cnv/pon/PonFile.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "../../../support/CnvPanelFixture.h"
#include "../../../support/TestUtil.h"

namespace {

using cnv::PanelOfNormals;
using Target = IntervalList::Target;

// Turns a target list into text such as "chr1:0-100:t0 ", so that two lists holding different
// pointers compare by content and a mismatch prints readably.
std::string describe(const std::vector<const Target*>& list) {
    std::string s;
    for (const Target* t : list)
        s += std::string(t->contig) + ":" + std::to_string(t->start) + "-" + std::to_string(t->end) + ":" + t->name +
             " ";
    return s;
}

// Compares the values exactly, with no tolerance, because doubles stored in binary must come back
// unchanged. Both sides are read in row-major order, whatever their own layout. A failed size
// check leaves only this helper; the calling test goes on.
void expectSameMatrix(const cnv::Matrix& a, const cnv::Matrix& b, const char* what) {
    ASSERT_EQ(a.nRows, b.nRows) << what;
    ASSERT_EQ(a.nCols, b.nCols) << what;
    EXPECT_EQ(a.toRowMajorArray(), b.toRowMajorArray()) << what;
}

// The load error of path, or "" when it loads.
std::string loadError(const std::string& path) {
    // Only RuntimeError is turned into text. Another exception type would escape and fail the
    // test, so these tests also fix the type a load error has.
    try {
        PanelOfNormals p(path);
        return "";
    } catch (const RuntimeError& e) {
        return e.what();
    }
}

// Copies src to dst and unlinks the dataset (or group) at path in the copy.
void copyWithout(const std::string& src, const std::string& dst, const char* path) {
    // A byte copy, so the source stays whole and can serve for the next case.
    testutil::writeFile(dst, testutil::readFile(src));
    hid_t f = H5Fopen(dst.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    // Removes the link, after which the name cannot be opened. Deleting a group's link takes
    // everything below it out of reach too, so "/reduced_pon" also hides its axis1.
    ASSERT_GE(H5Ldelete(f, path, H5P_DEFAULT), 0) << path;
    H5Fclose(f);
}

TEST(PanelOfNormalsTest, SaveThenLoadGivesTheSamePanel) {
    testutil::TempDir dir;
    testutil::CnvPanelFixture fx;
    const PanelOfNormals& a = *fx.panel;
    a.save(dir.file("pon.hdf5"));
    PanelOfNormals b(dir.file("pon.hdf5"));
    EXPECT_EQ(b.version, 6.0);
    EXPECT_EQ(b.numTargets, 5);
    EXPECT_EQ(b.numSamples, 3);
    EXPECT_EQ(b.numSingular, 3);
    EXPECT_EQ(b.numEigenSamples, 2);
    expectSameMatrix(*a.pinv, *b.pinv, "pinv");
    expectSameMatrix(*a.reduced, *b.reduced, "reduced");
    expectSameMatrix(*a.reducedPinv, *b.reducedPinv, "reduced pinv");
    expectSameMatrix(*a.controlMatrix, *b.controlMatrix, "control");
    expectSameMatrix(*a.logNormalMatrix, *b.logNormalMatrix, "log normals");
    EXPECT_EQ(a.singularValues, b.singularValues);
    EXPECT_EQ(a.targetFactors, b.targetFactors);
    EXPECT_EQ(a.targetVariances, b.targetVariances);
    // Lists are compared for the panel and for each matrix on its own, since the control matrix
    // and the log normals cover different numbers of targets.
    EXPECT_EQ(describe(a.targets), describe(b.targets));
    EXPECT_EQ(describe(a.controlMatrix->targets), describe(b.controlMatrix->targets));
    EXPECT_EQ(describe(a.logNormalMatrix->targets), describe(b.logNormalMatrix->targets));
    EXPECT_EQ(a.controlMatrix->sampleNames, b.controlMatrix->sampleNames);
    EXPECT_EQ(a.logNormalMatrix->sampleNames, b.logNormalMatrix->sampleNames);
    // Built from a row-major matrix: both median caches are current.
    EXPECT_TRUE(b.controlMatrix->rowMediansValid());
    EXPECT_TRUE(b.controlMatrix->columnMediansValid());
}

TEST(PanelOfNormalsTest, TriplesAreOneBasedText) {
    testutil::TempDir dir;
    testutil::CnvPanelFixture fx;
    fx.panel->save(dir.file("pon.hdf5"));
    cnv::PonFile f;
    f.open(dir.file("pon.hdf5"), false);
    std::vector<std::string> raw;
    ASSERT_TRUE(f.readNameList("/raw_targets/block0_values", raw));
    // Seven raw targets with three texts each: contig, start, end. Target i begins at index 3 * i.
    ASSERT_EQ(raw.size(), 21u);
    EXPECT_EQ(std::vector<std::string>(raw.begin(), raw.begin() + 6),
              (std::vector<std::string>{"chr1", "1", "100", "chr1", "100", "200"}));
    // Index 19 is the start of the last target, 3 * 6 + 1. The value exceeds a signed 32-bit
    // integer, so a narrower conversion on the way to text would show here.
    EXPECT_EQ(raw[19], "4000000001");
    std::vector<double> cols;
    ASSERT_TRUE(f.readVector("/num_target_cols/values", cols));
    EXPECT_EQ(cols, std::vector<double>{3.0});
    f.close();
}

TEST(PanelOfNormalsTest, FileWithoutSingularValuesLoads) {
    testutil::TempDir dir;
    testutil::CnvPanelFixture fx;
    fx.panel->save(dir.file("pon.hdf5"));
    // The singular values are the one dataset a panel may lack; the next test lists others whose
    // absence is an error.
    copyWithout(dir.file("pon.hdf5"), dir.file("nosv.hdf5"), "/log_normals_singular_values/block0_values");
    PanelOfNormals p(dir.file("nosv.hdf5"));
    // -1 marks the count as unknown, distinct from a count of zero.
    EXPECT_EQ(p.numSingular, -1);
    EXPECT_TRUE(p.singularValues.empty());
    p.dumpText(dir.file("d"));
    ASSERT_TRUE(commitRunOutputs());
    // The dump still creates the file, only with nothing in it: the first check covers its
    // existence, the second its content.
    EXPECT_EQ(access(dir.file("d_singular.txt").c_str(), F_OK), 0);
    EXPECT_EQ(testutil::readFile(dir.file("d_singular.txt")), "");
}

TEST(PanelOfNormalsTest, EachMissingDatasetHasItsMessage) {
    testutil::TempDir dir;
    testutil::CnvPanelFixture fx;
    const std::string good = dir.file("pon.hdf5");
    fx.panel->save(good);
    // Some messages are shared, such as the one for the control matrix values and the log normals
    // values. The failure output therefore prints the dataset.
    const struct {
        const char* dataset;
        const char* message;
    } cases[] = {
        {"/version/values", "Failed to load version from Panel of Normals input file.\n"},
        {"/target_factors/index", "Failed to load target names from Panel of Normals input file.\n"},
        {"/raw_targets/index", "Failed to load raw target names from Panel of Normals input file.\n"},
        {"/reduced_pon/axis1", "Failed to load panel target names from Panel of Normals input file.\n"},
        {"/reduced_pon", "Failed to load panel target names from Panel of Normals input file.\n"},
        {"/targets/block0_values", "Failed to load target list from Panel of Normals input file.\n"},
        {"/raw_targets/block0_values", "Failed to load raw target list from Panel of Normals input file.\n"},
        {"/log_normals_targets/block0_values", "Failed to load panel target list from Panel of Normals input file.\n"},
        {"/fnt_control_matrix/axis0", "Failed to load sample names from Panel of Normals input file.\n"},
        {"/log_normals/block0_items", "Failed to load panel sample names from Panel of Normals input file.\n"},
        {"/target_factors/values",
         "Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n"},
        {"/target_variances/block0_values", "Failed to load target variances from Panel of Normals input file.\n"},
        {"/fnt_control_matrix/block0_values",
         "Failed to load target normalized count from Panel of Normals input file.\n"},
        {"/log_normals/block0_values", "Failed to load target normalized count from Panel of Normals input file.\n"},
        {"/log_normals_pinv/block0_values",
         "Failed to load target count inverse matrix from Panel of Normals input file.\n"},
        {"/reduced_pon/block0_values", "Failed to load reduced target count matrix from Panel of Normals input file.\n"},
        {"/reduced_pon_pinv/block0_values",
         "Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Copies are numbered because the dataset names contain slashes and cannot serve as file
        // names.
        const std::string path = dir.file("broken" + std::to_string(n++) + ".hdf5");
        copyWithout(good, path, c.dataset);
        EXPECT_EQ(loadError(path), path + ": " + c.message) << c.dataset;
    }
}

// Bytes of a small panel changed to other values: each file loads or is
// refused with a message naming it; none crashes the reader. The library
// follows a string's heap reference (collection address, object index and
// length) and a heap's object sizes unchecked, and allocates by the
// character size of a string type, so every byte of those takes three
// values; a stride over the rest of the file takes one. (Every byte with
// the three values passes too, in a minute.)
TEST(PanelOfNormalsTest, ChangedBytesLoadOrAreRefused) {
    testutil::TempDir dir;
    testutil::CnvPanelFixture fx;
    const std::string path = dir.file("pon.hdf5");
    fx.panel->save(path);
    const std::string data = testutil::readFile(path);
    std::vector<std::pair<size_t, int>> cases;  // offset, values to try
    // 41 is one more than a multiple of 8, so successive probes at 0, 41, 82 hit bytes 0, 1, 2 of
    // an eight-byte field and do not keep striking the same position.
    for (size_t at = 0; at < data.size(); at += 41) cases.emplace_back(at, 1);
    hid_t f = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    ASSERT_GE(f, 0);
    for (const char* name : {"/targets/block0_values", "/target_factors/index", "/raw_targets/block0_values",
                             "/raw_targets/index", "/log_normals_targets/block0_values", "/reduced_pon/axis1",
                             "/fnt_control_matrix/axis0", "/log_normals/block0_items"}) {
        const hid_t ds = H5Dopen2(f, name, H5P_DEFAULT);
        ASSERT_GE(ds, 0) << name;
        // The file offset of the dataset's raw data, so the bytes can be changed without going
        // through the library. The library reports HADDR_UNDEF when there is no such single place,
        // and the test could not aim.
        const haddr_t offset = H5Dget_offset(ds);
        H5Dclose(ds);
        ASSERT_NE(offset, HADDR_UNDEF) << name;
        // One reference takes 16 bytes on file: four for the length, eight for the collection
        // address, four for the object index.
        for (size_t k = 0; k < 16; ++k) cases.emplace_back(size_t(offset) + k, 3);  // the first reference
    }
    // Closed before any byte changes, so the library does not hold the file open while it is
    // altered underneath.
    H5Fclose(f);
    int heaps = 0;
    // Searches on from at + 1 to find each heap collection by its signature. The 32 bytes are 16
    // of collection header and 16 of object header.
    for (size_t at = data.find("GCOL"); at != std::string::npos; at = data.find("GCOL", at + 1), ++heaps)
        for (size_t k = 0; k < 32; ++k) cases.emplace_back(at + k, 3);  // its header and first object's
    // Without a heap the loop above would add no cases and the test would pass without trying
    // them.
    ASSERT_GE(heaps, 1);
    // A variable-length string type (version 1, 16 bytes on file) and its
    // character type.
    const std::string stringType("\x19\x01\x00\x00\x10\x00\x00\x00", 8);
    int types = 0;
    for (size_t at = data.find(stringType); at != std::string::npos; at = data.find(stringType, at + 1), ++types)
        for (size_t k = 0; k < 24; ++k) cases.emplace_back(at + k, 3);
    // As many as the string datasets named in the list above. A different count means the pattern
    // no longer matches the layout the file is written with.
    EXPECT_EQ(types, 8);
    // The descriptor stays open across all loads, so a case costs a one-byte write instead of a
    // rewritten file.
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    int loaded = 0, refused = 0;
    for (const auto& c : cases) {
        const unsigned char was = static_cast<unsigned char>(data[c.first]);
        // All bits flipped, the lowest bit flipped, and 16 added with wrap-around: 0x08 gives
        // 0xF7, 0x09 and 0x18. None equals the old byte. Cases with a count of 1 use the first
        // value only.
        const unsigned char values[] = {static_cast<unsigned char>(was ^ 0xFF), static_cast<unsigned char>(was ^ 0x01),
                                        static_cast<unsigned char>(was + 0x10)};
        for (int v = 0; v < c.second; ++v) {
            ASSERT_EQ(pwrite(fd, &values[v], 1, off_t(c.first)), 1);
            const std::string err = loadError(path);
            if (err.empty()) {
                ++loaded;
            } else {
                ++refused;
                EXPECT_NE(err.find(path), std::string::npos) << "byte " << c.first << ": " << err;
            }
        }
        // Puts the old byte back before the next case, so each load sees exactly one changed byte.
        ASSERT_EQ(pwrite(fd, &was, 1, off_t(c.first)), 1);
    }
    close(fd);
    // Confirms that each change was undone and that loading wrote nothing to the file.
    EXPECT_EQ(testutil::readFile(path), data);
    // Both outcomes occur: a matrix value may change freely.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
}

// A string dataset's datatype turned into another class (enum, compound,
// array) or given a base type that runs past its message: the library would
// decode it unbounded and copy past what it read. Each is refused, by name,
// before the library opens the dataset.
TEST(PanelOfNormalsTest, DamagedDatatypeIsRefusedBeforeTheLibraryDecodesIt) {
    testutil::TempDir dir;
    testutil::CnvPanelFixture fx;
    const std::string path = dir.file("pon.hdf5");
    fx.panel->save(path);
    const std::string data = testutil::readFile(path);
    const std::string stringType("\x19\x01\x00\x00\x10\x00\x00\x00", 8);
    // Only the first string type in the file is altered, so a single dataset is affected.
    const size_t at = data.find(stringType);
    ASSERT_NE(at, std::string::npos);
    // Offsets count from the start of that type. The high half of its first byte is the version
    // and the low half the class: against 0x19, 0x18 changes the class alone and 0x49 the version
    // alone. The base type follows after eight bytes, and its size field four bytes later, at 12.
    const struct {
        size_t offset;
        unsigned char value;
    } rows[] = {
        {0, 0x18},  // enum
        {0, 0x16},  // compound
        {0, 0x1a},  // array
        {0, 0x49},  // version 4
        {8, 0x16},  // base type compound
        {8, 0x19},  // base type variable length again
        {12, 0xff}, // base type 255 bytes wide
    };
    for (const auto& r : rows) {
        // The cast prints the value as a number; an unsigned char would appear as a character.
        SCOPED_TRACE(testing::Message() << r.offset << " " << int(r.value));
        // Each row starts from the undamaged bytes, so changes do not add up.
        std::string changed = data;
        changed[at + r.offset] = static_cast<char>(r.value);
        testutil::writeFile(path, changed);
        const std::string err = loadError(path);
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test. Which dataset was refused is left open.
        EXPECT_EQ(err.rfind(path + ": Failed to load ", 0), 0u) << err;
    }
}

TEST(PanelOfNormalsTest, UnopenableFiles) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("text.hdf5"), "not an HDF5 file\n");
    // A missing file and one that is not HDF5 give the same message.
    for (const std::string& path : {dir.file("missing.hdf5"), dir.file("text.hdf5")})
        EXPECT_EQ(loadError(path), "Error: Unable to open file " + path + "\n");
    testutil::CnvPanelFixture fx;
    try {
        // The parent directory does not exist. The error comes from save itself and has the same
        // wording as a failed load.
        fx.panel->save(dir.file("no/such/dir.hdf5"));
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Unable to open file " + dir.file("no/such/dir.hdf5") + "\n");
    }
}

TEST(PanelOfNormalsTest, SavingReplacesAnExistingFile) {
    testutil::TempDir dir;
    testutil::CnvPanelFixture fx;
    const std::string path = dir.file("pon.hdf5");
    // The old content is larger filler that is not HDF5, so saving has to replace the file and
    // cannot open it for update.
    testutil::writeFile(path, std::string(100000, 'x'));
    fx.panel->save(path);
    // Save again over a panel: no dataset of the old file survives unchanged.
    fx.panel->targetVariances[0] = 42;
    fx.panel->save(path);
    PanelOfNormals p(path);
    // The changed value must be the one read back, which shows that the second save wrote the data
    // anew.
    EXPECT_EQ(p.targetVariances[0], 42);
}

TEST(PanelOfNormalsTest, EmptySampleNamesWriteNoDatasetAndFailToLoad) {
    testutil::TempDir dir;
    testutil::CnvPanelFixture fx;
    // Cleared through the fixture after the panel was built, yet the saved file shows it, so the
    // panel and fx.control share one matrix. Saving does not complain; the gap appears only on
    // loading.
    fx.control->sampleNames.clear();
    fx.panel->save(dir.file("pon.hdf5"));
    EXPECT_EQ(loadError(dir.file("pon.hdf5")),
              dir.file("pon.hdf5") + ": Failed to load sample names from Panel of Normals input file.\n");
}

TEST(PanelOfNormalsTest, DumpTextWritesTheNineFiles) {
    testutil::TempDir dir;
    testutil::CnvPanelFixture fx;
    fx.panel->dumpText(dir.file("p"));
    const char* names[] = {"_inverse.txt",   "_reduced_counts.txt", "_reduced_counts_inverse.txt",
                           "_singular.txt",  "_targetVar.txt",      "_targetFactor.txt",
                           "_logNormTargetList.txt", "_rawTargetList.txt", "_targetList.txt"};
    // Staged: no dump is there before the run's outputs are committed.
    for (const char* n : names) EXPECT_NE(access(dir.file(std::string("p") + n).c_str(), F_OK), 0) << n;
    ASSERT_TRUE(commitRunOutputs());
    for (const char* n : names) EXPECT_FALSE(testutil::readFile(dir.file(std::string("p") + n)).empty()) << n;
    // One line per matrix row: the inverse has a row per sample (3), the reduced counts a row per
    // target (5), and their inverse a row per eigen-sample (2).
    EXPECT_EQ(testutil::lines(testutil::readFile(dir.file("p_inverse.txt"))).size(), 3u);
    EXPECT_EQ(testutil::lines(testutil::readFile(dir.file("p_reduced_counts.txt"))).size(), 5u);
    EXPECT_EQ(testutil::lines(testutil::readFile(dir.file("p_reduced_counts_inverse.txt"))).size(), 2u);
    EXPECT_EQ(testutil::readFile(dir.file("p_targetVar.txt")), "0.01\n0.02\n0.03\n0.04\n0.05\n");
    // Six factors against five variances: a factor belongs to each target in the target list, a
    // variance only to those kept in the log normals.
    EXPECT_EQ(testutil::readFile(dir.file("p_targetFactor.txt")),
              "100.25\n110.25\n120.25\n130.25\n140.25\n150.25\n");
    const std::string raw = testutil::readFile(dir.file("p_rawTargetList.txt"));
    // The first two lines take 14 and 16 characters, 30 together. Starts are one-based here as
    // well.
    EXPECT_EQ(raw.substr(0, 30), "chr1\t1\t100\tt0\nchr1\t100\t200\tt1\n");
    EXPECT_EQ(testutil::lines(testutil::readFile(dir.file("p_targetList.txt"))).size(), 6u);
    EXPECT_EQ(testutil::lines(testutil::readFile(dir.file("p_logNormTargetList.txt"))).size(), 5u);
    // A prefix past 255 characters still gives nine distinct files (cutting
    // the names at a fixed length would write them all over one another).
    std::string deep = dir.path();
    // Nested directories make the path long, since a single name is usually limited to 255
    // characters. Each level adds 61 characters and is created at once, because mkdir makes only
    // the last directory of a path.
    while (deep.size() < 300) {
        deep += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    fx.panel->dumpText(deep + "/p");
    // The second dump is staged like the first and needs its own commit before it can be read.
    ASSERT_TRUE(commitRunOutputs());
    for (const char* n : names) EXPECT_FALSE(testutil::readFile(deep + "/p" + n).empty()) << n;
}

}  // namespace
