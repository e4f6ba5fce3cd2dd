// UMI error-model files: every kind written and read back, files written by
// an independent struct parser in Python loaded and re-saved byte for byte,
// and damaged files (each field, truncation at every byte) refused with the
// one message, judged against the Python parser.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "../../../support/TestUtil.h"
#include "algo/umi/model/UmiErrorModel.h"
#include "base/Exception.h"

using namespace UMI_MODEL;

namespace {

// The dynamic type of a model read through a pointer: dereferencing inside
// typeid() itself would be an expression with side effects there.
const std::type_info& dynamicType(const UMIErrorModel& m) { return typeid(m); }

// The shell's exit status decides: a missing interpreter and a failed import both give a non-zero
// status, so either one yields false. The redirection keeps Python's traceback out of the test
// log.
bool haveNumpy() { return system("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// The arguments are appended to the command unquoted, separated by blanks, which lets callers pass
// a whole list of paths in one string. A path that itself contains a blank would arrive as two
// arguments.
std::string oracleCmd(const std::string& args) {
    const std::string script = std::string(QV_TESTDATA_DIR) + "/../tests/unit/umi/umi_model_oracle.py";
    return testutil::runOutput("/usr/bin/python3 " + script + " " + args);
}

// The message of the exception loadErrorModel throws, "" when it loads.
std::string loadError(const std::string& path) {
    // Loading uses default parameters and drops the model at once, since callers want the verdict
    // alone. An exception of another type than InvalidArgument is not caught here and so fails the
    // calling test.
    ErrorModelParam p;
    try {
        std::unique_ptr<UMIErrorModel> m(loadErrorModel(p, path));
        return "";
    } catch (const InvalidArgument& e) {
        return e.what();
    }
}

bool hasText(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Both helpers overwrite bytes in place in the machine's own byte order and never grow the string,
// so the caller must leave 4 or 8 bytes from the offset on. memcpy is used because the offsets,
// such as 35 or 47, are not aligned for the type.
void putInt(std::string& bytes, size_t at, int32_t v) { memcpy(&bytes[at], &v, 4); }
void putDouble(std::string& bytes, size_t at, double v) { memcpy(&bytes[at], &v, 8); }

}  // namespace

TEST(UmiErrorModelFile, TableModelsRoundTrip) {
    testutil::TempDir dir;
    ErrorModelParam p;
    // A cutoff of 3 gives indel models 2 * 3 + 2 = 8 states, which is why the prior further down
    // has 8 entries.
    p.indel_err_cutoff = 3;

    // Empty table.
    UMIBaseErrorModel empty(p);
    empty.minGroupSize = 2, empty.maxGroupSize = 7;
    const std::string e = dir.file("empty.base");
    EXPECT_TRUE(empty.save(e.c_str()));
    std::string bytes = testutil::readFile(e);
    // The 4 bytes are the name length, the 18 are "UMIBaseErrorModel" with its closing zero, and
    // the 12 are three int32 values: smallest group size, largest group size and row count. A
    // table without rows ends there.
    ASSERT_EQ(bytes.size(), 4 + 18 + 12u);
    std::unique_ptr<UMIErrorModel> le(loadErrorModel(p, e));
    EXPECT_TRUE(le->empty());
    EXPECT_EQ(le->minGroupSize, 2);
    EXPECT_EQ(le->maxGroupSize, 7);
    // A lookup in a table without rows gives null instead of indexing into it.
    EXPECT_EQ(le->getModel(3, 1), nullptr);

    // Three rows with nulls; equal rates share one loaded model.
    UMIBaseErrorModel base(p);
    const double r1 = 1e-4, r2 = 3e-3;
    // group.models owns the models while modelTable holds borrowed pointers to them, so a model
    // must stay in the first for as long as the second names it.
    base.group.models.emplace_back(base.newModel(&r1, 1));
    base.group.models.emplace_back(base.newModel(&r1, 1));
    base.group.models.emplace_back(base.newModel(&r2, 1));
    const ErrorModel* a = base.group.models[0].get();
    const ErrorModel* b = base.group.models[1].get();
    const ErrorModel* c = base.group.models[2].get();
    // The rows differ in length on purpose: three columns, none, then two, with a null cell in the
    // middle and one at the front. The second row must come back empty, not dropped, or the third
    // would move up.
    base.group.modelTable = {{a, nullptr, c}, {}, {nullptr, b}};
    const std::string bp = dir.file("m.base");
    ASSERT_TRUE(base.save(bp.c_str()));
    std::unique_ptr<UMIErrorModel> lb(loadErrorModel(p, bp));
    ASSERT_EQ(dynamicType(*lb), typeid(UMIBaseErrorModel));
    EXPECT_EQ(lb->group.name, "UMIBaseErrorModel");
    const auto& t = lb->group.modelTable;
    ASSERT_EQ(t.size(), 3u);
    ASSERT_EQ(t[0].size(), 3u);
    EXPECT_EQ(t[1].size(), 0u);
    ASSERT_EQ(t[2].size(), 2u);
    EXPECT_EQ(t[0][1], nullptr);
    EXPECT_EQ(t[2][0], nullptr);
    // These cells were two separate objects with the rate 1e-4 when saved. After loading they are
    // one object, so three saved models become two.
    EXPECT_EQ(t[0][0], t[2][1]);
    EXPECT_EQ(lb->group.models.size(), 2u);
    for (const ErrorModel* m : {t[0][0], t[0][2]}) {
        auto* s = dynamic_cast<const SimpleBaseErrorModelWithLookupTable*>(m);
        ASSERT_TRUE(s);
        // Saved without a pair table, loaded with one.
        EXPECT_TRUE(s->has_pair_table);
        EXPECT_NE(s->lookupPair(0, 30, 1, 30), nullptr);
    }
    // The file keeps the eight bytes of the double, so exact equality is right here. The
    // static_cast relies on the dynamic_cast that the loop above has already checked for this
    // cell.
    EXPECT_EQ(static_cast<const BaseErrorModel*>(t[0][2])->err_rate, r2);
    const std::string bp2 = dir.file("m2.base");
    lb->save(bp2.c_str());
    // The first file was written from three models and the second from two, yet the bytes agree:
    // each filled cell writes its own record, and sharing in memory leaves no trace in the file.
    EXPECT_EQ(testutil::readFile(bp2), testutil::readFile(bp));

    // Indel models with and without a prior.
    UMIIndelErrorModel indel(p);
    // The first value comes back as ins_rate and the last as del_ext, so the order of the four
    // matters.
    const double rates[4] = {1e-3, 0.2, 2e-3, 0.3};
    indel.group.models.emplace_back(indel.newModel(rates, 4));
    // newModel picks up indel_prior as it stands at the time of the call. The model above was made
    // before this line and has no prior; the one made after the loop has one. Swapping the steps
    // would leave both cases the same.
    indel.indel_prior.reset(new double[8]);
    for (int i = 0; i < 8; ++i) indel.indel_prior[i] = 0.5 + i;
    indel.group.models.emplace_back(indel.newModel(rates, 4));
    indel.group.modelTable = {{indel.group.models[0].get()}, {indel.group.models[1].get()}, {nullptr}};
    const std::string ip = dir.file("m.indel");
    ASSERT_TRUE(indel.save(ip.c_str()));
    std::unique_ptr<UMIErrorModel> li(loadErrorModel(p, ip));
    ASSERT_EQ(dynamicType(*li), typeid(UMIIndelErrorModel));
    auto* i0 = dynamic_cast<const IndelErrorModel*>(li->getModel(2, 0));
    auto* i1 = dynamic_cast<const IndelErrorModel*>(li->getModel(2, 1));
    ASSERT_TRUE(i0 && i1);
    EXPECT_FALSE(i0->prior);
    ASSERT_TRUE(i1->prior);
    // The last entry was set to 0.5 + 7 = 7.5, so a prior read short or shifted by one would show
    // here.
    EXPECT_EQ(i1->prior[7], 7.5);
    EXPECT_EQ(i1->del_ext, 0.3);
    EXPECT_EQ(li->getModel(2, 2), nullptr);
    const std::string ip2 = dir.file("m2.indel");
    li->save(ip2.c_str());
    EXPECT_EQ(testutil::readFile(ip2), testutil::readFile(ip));
}

TEST(UmiErrorModelFile, SaveLeavesOtherFilesAndGetsTheUmasksMode) {
    // Written aside under a name of its own: a file named after the model
    // (a user's, another run's) stays, and the model is not left 0600.
    testutil::TempDir dir;
    const std::string path = dir.file("m.base");
    const std::string other = dir.write("m.base.tmp." + std::to_string(long(getpid())), "a user's notes");
    // The umask belongs to the whole process. It is put back straight after the save and before
    // the first ASSERT, because a failed ASSERT leaves the function and would carry 027 into later
    // tests.
    const mode_t mask = umask(027);
    ErrorModelParam p;
    UMIBaseErrorModel base(p);
    const bool saved = base.save(path.c_str());
    umask(mask);
    ASSERT_TRUE(saved);
    EXPECT_EQ(testutil::readFile(other), "a user's notes");
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // A plain new file asks for 0666, and taking away the bits of 027 leaves 0640.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(UmiErrorModelFile, BigDataModels) {
    testutil::TempDir dir;
    ErrorModelParam p;
    UMIBaseErrorModelByBigData base(p);
    const std::string bp = dir.file("big.base");
    // Without a tree there is nothing to write: save returns false and leaves no file behind,
    // unlike the table models, which do write an empty table.
    EXPECT_FALSE(base.save(bp.c_str()));
    EXPECT_NE(access(bp.c_str(), F_OK), 0);
    UMIIndelErrorModelByBigData indel(p);
    const std::string ip = dir.file("big.indel");
    EXPECT_FALSE(indel.save(ip.c_str()));
    EXPECT_NE(access(ip.c_str(), F_OK), 0);

    const double r[4] = {1e-3, 2e-3, 3e-3, 4e-3};
    // newModel returns the base type, so the pointer is cast down before the tree takes ownership
    // of it. The count sets how many rates are read from r: the first three for the base tree, all
    // four for the indel tree.
    base.tree.reset(static_cast<PCRAsBranchTreeBaseErrorModel*>(base.newModel(r, 3)));
    indel.tree.reset(static_cast<PCRAsBranchTreeIndelErrorModel*>(indel.newModel(r, 4)));
    ASSERT_TRUE(base.save(bp.c_str()));
    ASSERT_TRUE(indel.save(ip.c_str()));
    std::unique_ptr<UMIErrorModel> lb(loadErrorModel(p, bp)), li(loadErrorModel(p, ip));
    ASSERT_EQ(dynamicType(*lb), typeid(UMIBaseErrorModelByBigData));
    ASSERT_EQ(dynamicType(*li), typeid(UMIIndelErrorModelByBigData));
    // A single tree answers for every lookup made here, so the group size and read class passed to
    // getModel are arbitrary.
    auto* tb = dynamic_cast<const PCRAsBranchTreeBaseErrorModel*>(lb->getModel(1, 0));
    auto* ti = dynamic_cast<const PCRAsBranchTreeIndelErrorModel*>(li->getModel(9, 2));
    ASSERT_TRUE(tb && ti);
    EXPECT_EQ(tb->rates, std::vector<double>(r, r + 3));
    EXPECT_EQ(ti->rates, std::vector<double>(r, r + 4));
    // The default cutoff of 10 went into the file as max_len and is read back from it.
    EXPECT_EQ(ti->max_len, 10);
    EXPECT_FALSE(lb->empty());
    const std::string ip2 = dir.file("big2.indel");
    li->save(ip2.c_str());
    EXPECT_EQ(testutil::readFile(ip2), testutil::readFile(ip));
}

TEST(UmiErrorModelFile, OpenAndClassErrors) {
    testutil::TempDir dir;
    ErrorModelParam p;
    const std::string missing = dir.file("none.model");
    const std::string err = loadError(missing);
    EXPECT_TRUE(hasText(err, "Cannot open file " + missing + ": No such file or directory")) << err;
    UMIBaseErrorModel base(p);
    try {
        base.load(missing.c_str());
        ADD_FAILURE() << "loaded a missing file";
    } catch (const InvalidArgument& e) {
        EXPECT_TRUE(hasText(e.what(), "Cannot open file " + missing)) << e.what();
    }
    const std::string noDir = dir.file("no/such/dir.model");
    // A save that cannot open its target throws, whereas a model with nothing to save returns
    // false. Callers have to handle both.
    try {
        base.save(noDir.c_str());
        ADD_FAILURE() << "saved into a missing folder";
    } catch (const InvalidArgument& e) {
        EXPECT_TRUE(hasText(e.what(), "Cannot open file " + noDir)) << e.what();
    }

    // A file of another class given to load directly.
    const std::string bp = dir.file("m.base");
    // The model is still without rows, so this writes a valid file with an empty table. What the
    // three loads below object to is therefore the class name, not the content.
    base.save(bp.c_str());
    for (int kind = 0; kind < 3; ++kind) {
        std::unique_ptr<UMIErrorModel> other;
        if (kind == 0) other = std::make_unique<UMIIndelErrorModel>(p);
        if (kind == 1) other = std::make_unique<UMIBaseErrorModelByBigData>(p);
        if (kind == 2) other = std::make_unique<UMIIndelErrorModelByBigData>(p);
        try {
            other->load(bp.c_str());
            ADD_FAILURE() << other->name << " loaded a base file";
        } catch (const InvalidArgument& e) {
            EXPECT_TRUE(hasText(e.what(), "Failed to load model file " + bp)) << e.what();
        }
    }
}

// Files made by the Python writer load, and save back byte for byte; our
// files parse in Python to the fields we wrote.
TEST(UmiErrorModelFile, PythonStructOracle) {
    QV_NEED(haveNumpy(), "python3 with numpy");
    testutil::TempDir dir;
    // One line of output is expected per file written, so a writer that stopped early ends the
    // test here and not in a confusing load error later.
    ASSERT_EQ(testutil::lines(oracleCmd("makemodels " + dir.path())).size(), 4u);
    ErrorModelParam p;
    const struct {
        const char* file;
        // type_info cannot be copied, so the table keeps a reference. The objects that typeid
        // refers to live until the program ends.
        const std::type_info& type;
    } rows[] = {{"base", typeid(UMIBaseErrorModel)},
                {"indel", typeid(UMIIndelErrorModel)},
                {"bigbase", typeid(UMIBaseErrorModelByBigData)},
                {"bigindel", typeid(UMIIndelErrorModelByBigData)}};
    std::string ours;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.file);
        const std::string in = dir.file(std::string(r.file) + ".model");
        const std::string out = dir.file(std::string(r.file) + ".ours");
        std::unique_ptr<UMIErrorModel> m(loadErrorModel(p, in));
        ASSERT_TRUE(m);
        EXPECT_EQ(dynamicType(*m), r.type);
        EXPECT_FALSE(m->empty());
        ASSERT_TRUE(m->save(out.c_str()));
        EXPECT_EQ(testutil::readFile(out), testutil::readFile(in));
        // Each path is added with a blank in front, so the list can follow the word "modelfile"
        // directly in the last check.
        ours += " " + out;
    }
    // What the Python writer put in, seen through our models.
    std::unique_ptr<UMIErrorModel> b(loadErrorModel(p, dir.file("base.model")));
    EXPECT_EQ(b->minGroupSize, 2);
    EXPECT_EQ(b->maxGroupSize, 9);
    EXPECT_EQ(static_cast<const BaseErrorModel*>(b->getModel(2, 0))->err_rate, 1e-4);
    EXPECT_EQ(static_cast<const BaseErrorModel*>(b->getModel(5, 1))->err_rate, 2e-4);
    EXPECT_EQ(b->getModel(2, 2), nullptr);
    std::unique_ptr<UMIErrorModel> i(loadErrorModel(p, dir.file("indel.model")));
    auto* im = dynamic_cast<const IndelErrorModel*>(i->getModel(4, 2));  // one row serves all
    ASSERT_TRUE(im);
    ASSERT_TRUE(im->prior);
    // The default cutoff of 10 gives 2 * 10 + 2 = 22 states, and index 21 is the last prior entry.
    EXPECT_EQ(im->dim, 22);
    EXPECT_EQ(im->prior[21], 1.0 / 22);

    // Our own writing of models Python did not make, parsed by Python.
    UMIBaseErrorModel empty(p);
    const std::string ep = dir.file("empty.ours");
    empty.save(ep.c_str());
    const std::string text = oracleCmd("modelfile " + ep);
    // The group sizes were never set and stay 0, and "left 0" shows that the parser used up the
    // whole file.
    EXPECT_EQ(text, "name UMIBaseErrorModel\nsizes 0 0\nrows 0\nleft 0\n");
    for (const std::string& line : testutil::lines(oracleCmd("modelfile" + ours)))
        EXPECT_NE(line.substr(0, 7), "invalid") << line;
}

// Damaged files: each field broken, and every truncation, refused with the
// one message and never half-loaded; the Python parser agrees on each.
TEST(UmiErrorModelFile, CorruptionTable) {
    QV_NEED(haveNumpy(), "python3 with numpy");
    testutil::TempDir dir;
    oracleCmd("makemodels " + dir.path());
    std::map<std::string, std::string> good;
    for (const char* k : {"base", "indel", "bigbase", "bigindel"})
        good[k] = testutil::readFile(dir.file(std::string(k) + ".model"));
    // Offsets: the base header is 4 + 18 bytes, then min, max, n_rows at 22,
    // 26, 30, row 0's n_cols at 34, its first flag at 38, its first record at
    // 42; the indel name is one byte longer.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Accepted rates lie in [0, 1): 0 loads, while 1, a negative value and NaN are refused. The
    // true name length of the big indel file is 28, so 29 is off by one. With max_len 127 the
    // model has 2 * 127 + 2 = 256 states against 22 prior entries. Setting n_prior to 0 leaves the
    // old prior behind as extra bytes, which the loader accepts.
    const struct {
        const char* what;
        const char* file;
        int at;       // -1: no change
        int kind;     // 0 int32, 1 double, 2 byte
        // One double serves all three kinds, since it holds every int32 exactly, 1 << 30 included;
        // the cast back happens where the bytes are patched.
        double value;
        bool loads;
    } rows[] = {
        {"as written", "base", -1, 0, 0, true},
        {"name_len 0", "base", 0, 0, 0, false},
        {"name_len 65", "base", 0, 0, 65, false},
        {"name_len 29", "bigindel", 0, 0, 29, false},
        {"name_len -1", "base", 0, 0, -1, false},
        {"name without its zero", "base", 21, 2, 'x', false},
        {"unknown name", "base", 4, 2, 'u', false},
        {"n_rows 4", "base", 30, 0, 4, false},
        {"n_rows 2", "base", 30, 0, 2, false},
        {"n_rows -1", "base", 30, 0, -1, false},
        {"n_cols -1", "base", 34, 0, -1, false},
        {"n_cols past the end", "base", 34, 0, 1 << 30, false},
        {"one row of two", "indel", 35, 0, 2, false},
        {"one row of none", "indel", 35, 0, 0, false},
        {"present 7 counts as present", "base", 38, 0, 7, true},
        {"base rate 1", "base", 42, 1, 1.0, false},
        {"base rate below 0", "base", 42, 1, -1e-3, false},
        {"base rate NaN", "base", 42, 1, nan, false},
        {"base rate 0", "base", 42, 1, 0.0, true},
        {"max_len 127", "indel", 43, 0, 127, false},  // the prior no longer fits 22 states
        {"max_len 128", "indel", 43, 0, 128, false},
        {"max_len -1", "indel", 43, 0, -1, false},
        {"ins_rate inf", "indel", 47, 1, inf, false},
        {"del_ext 1", "indel", 71, 1, 1.0, false},
        {"n_prior 21", "indel", 79, 0, 21, false},
        {"n_prior 0 leaves bytes", "indel", 79, 0, 0, true},
        {"prior NaN", "indel", 83, 1, nan, false},
        {"big base n_rates 0", "bigbase", 31, 0, 0, false},
        {"big base rate 1", "bigbase", 35, 1, 1.0, false},
        {"big indel max_len 128", "bigindel", 32, 0, 128, false},
        {"big indel n_rates 1", "bigindel", 36, 0, 1, false},
        {"big indel n_rates -5", "bigindel", 36, 0, -5, false},
        {"big indel rate NaN", "bigindel", 40, 1, nan, false},
    };
    std::vector<std::pair<std::string, bool>> judged;  // path, we loaded it
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Each case patches a fresh copy, so damage never adds up from one row to the next.
        std::string bytes = good[r.file];
        if (r.at >= 0) {
            ASSERT_LT(size_t(r.at), bytes.size());
            if (r.kind == 0) putInt(bytes, size_t(r.at), int32_t(r.value));
            if (r.kind == 1) putDouble(bytes, size_t(r.at), r.value);
            if (r.kind == 2) bytes[size_t(r.at)] = char(r.value);
        }
        // The counter runs on through the truncation loop, and the prefixes differ as well, so no
        // file overwrites one that Python has yet to read.
        const std::string path = dir.write("f" + std::to_string(n++), bytes);
        const std::string err = loadError(path);
        EXPECT_EQ(err.empty(), r.loads) << err;
        if (!r.loads) {
            EXPECT_TRUE(hasText(err, "Failed to load model file " + path)) << err;
        }
        // What is stored is what the loader did, not what the row expects, so the comparison with
        // Python below is a second, independent check.
        judged.emplace_back(path, err.empty());
    }
    for (const auto& g : good) {
        // The lengths run from 0, an empty file, to one byte short of the full size. The uncut
        // file is left out because it loads.
        for (size_t len = 0; len < g.second.size(); ++len) {
            const std::string path = dir.write("t" + std::to_string(n++), g.second.substr(0, len));
            const std::string err = loadError(path);
            EXPECT_TRUE(hasText(err, "Failed to load model file " + path)) << g.first << " cut at " << len << ": " << err;
            judged.emplace_back(path, err.empty());
        }
    }
    // All paths go into one Python run, since starting an interpreter for each of the truncated
    // files would be slow.
    std::string args;
    for (const auto& j : judged) args += " " + j.first;
    std::vector<std::string> verdicts;
    // A readable file prints several lines, of which "name" is the first, and a refused one prints
    // "invalid". Keeping just these leaves one verdict per file, in the order of the arguments.
    for (const std::string& line : testutil::lines(oracleCmd("modelfile" + args)))
        if (line.rfind("name ", 0) == 0 || line.rfind("invalid", 0) == 0) verdicts.push_back(line);
    // The verdicts are matched by position, so the counts must agree before the loop indexes both
    // lists.
    ASSERT_EQ(verdicts.size(), judged.size());
    for (size_t i = 0; i < judged.size(); ++i)
        EXPECT_EQ(verdicts[i].rfind("invalid", 0) != 0, judged[i].second) << judged[i].first << ": " << verdicts[i];
}
