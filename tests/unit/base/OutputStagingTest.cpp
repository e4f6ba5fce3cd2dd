// Outputs are written aside and appear whole at commit or not at all;
// scratch files go either way; streams are written in place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>

#include "../../support/TestUtil.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/OutputStaging.h"
#include "base/SameFile.h"

namespace {

using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

std::string tmpName(const std::string& name) { return ".tmp" + std::to_string(long(getpid())) + "_" + name; }

TEST(OutputStaging, TemporaryKeepsTheWholeNameBesideTheTarget) {
    TempDir dir;
    struct Case {
        const char* name;
    } cases[] = {{"out.vcf.gz"}, {"out.bam"}, {"out.g.vcf"}, {"noext"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = dir.file(c.name);
        const std::string temp = stageOutput(target);
        EXPECT_EQ(temp.substr(temp.rfind('/') + 1), tmpName(c.name));
        EXPECT_TRUE(exists(temp));
        EXPECT_FALSE(exists(target));
    }
    discardRunOutputs();
    EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(OutputStaging, AStagedNameTakenStaysAndAnotherIsUsed) {
    // A file at the staged name (a run of the same id in another process
    // namespace, a user's) is never removed.
    TempDir dir;
    const std::string other = dir.write(tmpName("out.bam"), "another run's data");
    writeFile(other + ".bai", "its index");
    const std::string temp = stageOutput(dir.file("out.bam"));
    EXPECT_NE(temp, other);
    EXPECT_EQ(temp.substr(temp.size() - 8), "_out.bam");
    writeFile(temp, "ours");
    EXPECT_TRUE(commitRunOutputs());
    EXPECT_EQ(readFile(other), "another run's data");
    EXPECT_EQ(readFile(other + ".bai"), "its index");
    EXPECT_EQ(readFile(dir.file("out.bam")), "ours");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{tmpName("out.bam"), tmpName("out.bam") + ".bai",
                                                               "out.bam"}));
}

TEST(OutputStaging, OutputsGetTheModeOfANewFileOrTheEarlierOne) {
    // A writer may rename a scratch file (mode 0600) onto the staged one.
    const mode_t mask = umask(022);
    umask(mask);
    struct Case {
        const char* what;
        mode_t umask, earlier, want;
    } cases[] = {{"new under 022", 022, 0, 0644}, {"new under 027", 027, 0, 0640},
                 {"earlier of mode 0600", 022, 0600, 0600}, {"earlier of mode 0664", 077, 0664, 0664}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string target = dir.file("out.bam");
        if (c.earlier) {
            writeFile(target, "earlier");
            ASSERT_EQ(0, chmod(target.c_str(), c.earlier));
        }
        umask(c.umask);
        const std::string temp = stageOutput(target);
        const std::string scratch = createScratchFile(dir.path(), "out.bam", 4);
        umask(mask);
        writeFile(scratch, "rewritten");
        ASSERT_EQ(0, rename(scratch.c_str(), temp.c_str()));
        EXPECT_TRUE(commitRunOutputs());
        struct stat st;
        ASSERT_EQ(0, stat(target.c_str(), &st));
        EXPECT_EQ(st.st_mode & 07777, c.want);
        EXPECT_EQ(readFile(target), "rewritten");
    }
    for (mode_t m : {mode_t(022), mode_t(027), mode_t(077), mode_t(0)}) {
        umask(m);
        EXPECT_EQ(newFileMode(), 0666 & ~m);
    }
    umask(mask);
}

TEST(OutputStaging, CommitReplacesTheFileAndItsIndexTogether) {
    TempDir dir;
    const std::string out = dir.write("out.vcf.gz", "old data");
    dir.write("out.vcf.gz.tbi", "old tbi");
    dir.write("out.vcf.gz.csi", "stale csi");
    const std::string temp = stageOutput(out);
    writeFile(temp, "new data");
    writeFile(temp + ".tbi", "new tbi");
    // Nothing changes at the target until the commit.
    EXPECT_EQ(readFile(out), "old data");
    EXPECT_EQ(readFile(out + ".tbi"), "old tbi");
    EXPECT_TRUE(commitRunOutputs());
    EXPECT_EQ(readFile(out), "new data");
    EXPECT_EQ(readFile(out + ".tbi"), "new tbi");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"out.vcf.gz", "out.vcf.gz.tbi"}));
}

TEST(OutputStaging, DiscardLeavesTheEarlierFilesUntouched) {
    TempDir dir;
    const std::string out = dir.write("out.bam", "good bam");
    dir.write("out.bam.bai", "good bai");
    const std::string fresh = dir.file("fresh.vcf");
    const std::string temp = stageOutput(out);
    writeFile(temp, "half a bam");
    writeFile(temp + ".bai", "new bai");
    writeFile(stageOutput(fresh), "partial");
    discardRunOutputs();
    EXPECT_EQ(readFile(out), "good bam");
    EXPECT_EQ(readFile(out + ".bai"), "good bai");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"out.bam", "out.bam.bai"}));
    // A commit after the discard has nothing left to put in place.
    EXPECT_TRUE(commitRunOutputs());
    EXPECT_EQ(readFile(out), "good bam");
}

TEST(OutputStaging, ALinkedOutputReplacesTheLinkedFile) {
    TempDir dir;
    const std::string real = dir.write("real.vcf", "old");
    const std::string link = dir.file("link.vcf");
    ASSERT_EQ(0, symlink("real.vcf", link.c_str()));
    const std::string temp = stageOutput(link);
    EXPECT_EQ(temp.substr(temp.rfind('/') + 1), tmpName("real.vcf"));
    writeFile(temp, "new");
    EXPECT_TRUE(commitRunOutputs());
    struct stat st;
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(real), "new");
}

TEST(OutputStaging, ALinkedOutputsIndexGoesBesideItsFileAndNoneBesideTheLink) {
    // A live link and a dangling one alike: the file they name gets the data
    // and the index; a stale index beside the link's name goes.
    struct Case {
        const char* what;
        bool live;
    } cases[] = {{"live link", true}, {"dangling link", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(0, mkdir(dir.file("sub").c_str(), 0755));
        const std::string real = dir.file("sub/real.vcf.gz");
        if (c.live) writeFile(real, "old");
        writeFile(real + ".csi", "stale index of the file");
        const std::string link = dir.file("link.vcf.gz");
        ASSERT_EQ(0, symlink("sub/real.vcf.gz", link.c_str()));
        writeFile(link + ".tbi", "stale index beside the link");
        const std::string temp = stageOutput(link);
        EXPECT_EQ(temp, dir.file("sub/") + tmpName("real.vcf.gz"));
        writeFile(temp, "new");
        writeFile(temp + ".tbi", "new index");
        EXPECT_TRUE(commitRunOutputs());
        struct stat st;
        ASSERT_EQ(0, lstat(link.c_str(), &st));
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(readFile(real), "new");
        EXPECT_EQ(readFile(real + ".tbi"), "new index");
        EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"link.vcf.gz", "sub"}));
        EXPECT_EQ(listDir(dir.file("sub")), (std::vector<std::string>{"real.vcf.gz", "real.vcf.gz.tbi"}));
    }
}

TEST(OutputStaging, AnIndexGetsTheModeOfItsDataFile) {
    const mode_t mask = umask(022);
    for (mode_t earlier : {mode_t(0600), mode_t(0640), mode_t(0664)}) {
        SCOPED_TRACE(earlier);
        TempDir dir;
        const std::string out = dir.write("out.bam", "earlier");
        ASSERT_EQ(0, chmod(out.c_str(), earlier));
        const std::string temp = stageOutput(out);
        writeFile(temp, "new");
        writeFile(temp + ".bai", "index");
        EXPECT_TRUE(commitRunOutputs());
        struct stat st;
        ASSERT_EQ(0, stat((out + ".bai").c_str(), &st));
        EXPECT_EQ(st.st_mode & 07777, earlier);
    }
    umask(mask);
}

TEST(OutputStaging, AStagedNameAndItsIndexStayWithinTheNameLimit) {
    // A name whose index name is legal is staged with room for the index
    // suffix; one whose index name would pass the limit is refused at once.
    TempDir dir;
    for (size_t len : {size_t(240), size_t(250), size_t(251)}) {
        SCOPED_TRACE(len);
        const std::string name = std::string(len - 7, 'n') + ".vcf.gz";
        const std::string target = dir.file(name);
        const std::string temp = stageOutput(target);
        const std::string base = temp.substr(temp.rfind('/') + 1);
        EXPECT_LE(base.size(), size_t(250));
        EXPECT_EQ(base.substr(base.size() - 7), ".vcf.gz");
        writeFile(temp, "data");
        writeFile(temp + ".tbi", "index");
        EXPECT_TRUE(commitRunOutputs());
        EXPECT_EQ(readFile(target), "data");
        EXPECT_EQ(readFile(target + ".tbi"), "index");
    }
    const std::string target = dir.file(std::string(248, 'n') + ".vcf.gz");
    try {
        stageOutput(target);
        ADD_FAILURE() << "staged " << target;
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("File name too long: its index"), std::string::npos) << e.what();
    }
    discardRunOutputs();
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST(OutputStaging, AFileTheRunReadsIsNoTarget) {
    TempDir dir;
    const std::string table = dir.write("train.csv", "the table");
    const std::string alias = dir.file("alias.csv");
    ASSERT_EQ(0, link(table.c_str(), alias.c_str()));
    // Named as an input before the output is staged: refused at once.
    addRunInput(table);
    EXPECT_THROW(stageOutput(alias), InvalidArgument);
    discardRunOutputs();
    // Read only after the output was staged: the commit refuses the run.
    const std::string temp = stageOutput(alias);
    writeFile(temp, "a model");
    struct stat st;
    ASSERT_EQ(0, stat(table.c_str(), &st));
    addRunInputFile(table, st.st_dev, st.st_ino);
    EXPECT_FALSE(commitRunOutputs());
    EXPECT_EQ(readFile(table), "the table");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"alias.csv", "train.csv"}));
    // A commit or discard forgets the run's inputs: the next run may
    // replace the name.
    writeFile(stageOutput(alias), "a model");
    EXPECT_TRUE(commitRunOutputs());
    EXPECT_EQ(readFile(alias), "a model");
    EXPECT_EQ(readFile(table), "the table");
}

// A scratch file the run made and read back is no input: once it is gone,
// its inode may come back as a file the run writes next (an index built
// beside an output and renamed into place), which must then not be refused.
TEST(OutputStaging, AFileTheRunMadeIsNoInput) {
    TempDir dir;
    const std::string scratch = createScratchFile(dir.path(), "part.vcf", 4);
    writeFile(scratch, "a part");
    struct stat st;
    ASSERT_EQ(0, stat(scratch.c_str(), &st));
    addRunInputFile(scratch, st.st_dev, st.st_ino);
    const std::string target = dir.file("o.vcf");
    const std::string temp = stageOutput(target);
    writeFile(temp, "calls");
    // The commit's check meets the part's identity at the output's name.
    ASSERT_EQ(0, link(scratch.c_str(), target.c_str()));
    EXPECT_NO_THROW(checkOutputIsNoRunInput(target));
    ASSERT_EQ(0, unlink(target.c_str()));
    EXPECT_TRUE(commitRunOutputs());
    EXPECT_EQ(readFile(target), "calls");
    removeScratchFile(scratch);
}

TEST(OutputStaging, MessagesNameTheOutputNotItsStagedName) {
    TempDir dir;
    const std::string target = dir.file("o.cram");
    const std::string temp = stageOutput(target);
    EXPECT_EQ(withOutputNames("Failed to write to " + temp + ": No space left on device"),
              "Failed to write to " + target + ": No space left on device");
    EXPECT_EQ(withOutputNames("Failed to write to file " + temp + ".crai, x"),
              "Failed to write to file " + target + ".crai, x");
    EXPECT_EQ(std::string(formatError(ERR_FMT("Failed to write to %s: %s\n"), temp.c_str(), "full")),
              "Error: Failed to write to " + target + ": full\n");
    discardRunOutputs();
    // Once the run is over, a name is a name.
    EXPECT_EQ(withOutputNames("at " + temp), "at " + temp);
}

TEST(OutputStaging, MessagesNameTheOutputOfAPart) {
    TempDir dir, job;
    const std::string target = dir.file("o.vcf.gz");
    const std::string temp = stageOutput(target);
    const struct {
        std::string part;
        std::string shown;
    } rows[] = {
        // Beside the output: its folder is the output's.
        {createScratchFile("", target + ".part", 0), "the part of " + target},
        // In the temporary folder, where the space ran out.
        {createScratchFile(job.path(), target + "_3", 0), "the part of " + target + " in " + job.path()},
        // Made from the staged name.
        {createScratchFile("", temp + ".stat", 5), "the part of " + target},
        // A shard's number before the ending; a file name given with its folder.
        {createScratchFile(job.path(), dir.file("o_3.vcf.gz"), 7), "the part of " + target + " in " + job.path()},
        {createScratchFile(dir.path(), "o.vcf.gz.part", 0), "the part of " + target},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.part);
        EXPECT_EQ(withOutputNames("Failed to write to " + r.part + ": No space left on device"),
                  "Failed to write to " + r.shown + ": No space left on device");
        EXPECT_EQ(std::string(formatError(ERR_FMT("Failed to close file %s: %s\n"), r.part.c_str(), "full")),
                  "Error: Failed to close file " + r.shown + ": full\n");
    }
    // A scratch file named after no output, and a part removed, keep their names.
    for (const std::string& other : {createScratchFile(job.path(), "sorted_runs", 0),
                                     createScratchFile(job.path(), dir.file("o_3.vcf.gz"), 0),
                                     createScratchFile(job.path(), dir.file("p_3.vcf.gz"), 7)})
        EXPECT_EQ(withOutputNames("at " + other), "at " + other);
    removeScratchFile(rows[0].part);
    EXPECT_EQ(withOutputNames("at " + rows[0].part), "at " + rows[0].part);
    // Another output's name that begins like the output's is not its part.
    const std::string longer = dir.file("o.vcf.gz2");
    const std::string longerPart = createScratchFile("", longer + ".part", 0);
    EXPECT_EQ(withOutputNames("at " + longerPart), "at " + longerPart);
    discardRunOutputs();
    EXPECT_EQ(withOutputNames("at " + rows[1].part), "at " + rows[1].part);
}

TEST(OutputStaging, MessagesNameTheOutputOfAPartMadeBeforeItIsStaged) {
    TempDir dir, job;
    const std::string target = dir.file("o.vcf.gz");
    const std::string other = dir.file("p.bam");
    // The run's outputs are known from the start; this one is staged last.
    showPartsOf({target, other});
    const std::string early = createScratchFile(job.path(), target + "_pre.vcf.gz", 7);
    // The early scratch file written as an output of its own, in parts.
    const std::string stagedEarly = stageOutput(early);
    const std::string part = createScratchFile(job.path(), stagedEarly + "_0", 0);
    const std::string shown = "the part of " + target + " in " + job.path();
    for (const std::string& name : {early, stagedEarly, part}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(withOutputNames("Failed to close output file " + name + ", File too large"),
                  "Failed to close output file " + shown + ", File too large");
    }
    // A header part named after the staged file's name alone, in the
    // temporary folder.
    const std::string staged = stageOutput(other);
    const std::string header = createScratchFile(job.path(), staged.substr(staged.rfind('/') + 1) + "_hdr", 0);
    EXPECT_EQ(withOutputNames("Failed to write to " + header + ": No space left on device"),
              "Failed to write to the part of " + other + " in " + job.path() + ": No space left on device");
    discardRunOutputs();
    EXPECT_EQ(withOutputNames("at " + part), "at " + part);
}

TEST(OutputStaging, StreamsAreWrittenInPlace) {
    TempDir dir;
    const std::string fifo = dir.file("pipe.vcf");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    for (const std::string& t : {std::string("-"), std::string("/dev/stdout"), std::string("/dev/fd/1"), fifo}) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(outputWrittenInPlace(t));
        EXPECT_EQ(stageOutput(t), t);
        EXPECT_TRUE(commitRunOutputs());
    }
    EXPECT_FALSE(outputWrittenInPlace(dir.file("plain.vcf")));
    EXPECT_FALSE(outputWrittenInPlace("/dev/shm/plain.vcf"));
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"pipe.vcf"}));
    // One stream by two names in one run: its writers would interleave.
    EXPECT_EQ(stageOutput("-"), "-");
    EXPECT_THROW(stageOutput("/dev/stdout"), InvalidArgument);
    discardRunOutputs();
}

TEST(OutputStaging, RefusalsNameTheTargetAndTheReason) {
    TempDir dir;
    const std::string out = dir.file("twice.vcf");
    stageOutput(out);
    const std::string spelledOtherwise = dir.path() + "/./twice.vcf";
    struct Case {
        std::string target;
        std::string message;
    } cases[] = {
        {spelledOtherwise, "Output " + spelledOtherwise + " is given more than once"},
        // A staged output's index would be removed at commit, and the other
        // way round.
        {out + ".idx", "Output " + out + ".idx is an index file name of the output " + out},
        {dir.file("twice"), ""},
        {"-", ""},
        {"-", "Output - is given more than once"},
        {dir.file("no/dir/x.vcf"), "Failed to open file " + dir.file("no/dir/x.vcf") + ", No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        try {
            stageOutput(c.target);
            if (!c.message.empty()) ADD_FAILURE() << "staged";
        } catch (const InvalidArgument& e) {
            EXPECT_FALSE(c.message.empty()) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    discardRunOutputs();
    EXPECT_TRUE(listDir(dir.path()).empty());
}

TEST(OutputStaging, DistinctOutputsCheckedBeforeAnyIsStaged) {
    TempDir dir;
    writeFile(dir.file("a.bam"), "earlier");
    ASSERT_EQ(0, symlink("a.bam", dir.file("link.bam").c_str()));
    auto repeated = [](const std::string& t) { return "Output " + t + " is given more than once"; };
    // Every spelling a reader looks for as an output's index is one the
    // commit removes as stale: never a second output.
    auto indexOf = [](const std::string& index, const std::string& data) {
        return "Output " + index + " is an index file name of the output " + data;
    };
    struct Case {
        std::vector<std::string> targets;
        std::string message;  // "" when accepted
    } cases[] = {
        {{dir.file("a.bam"), dir.file("a.vcf.gz"), dir.file("a")}, ""},
        {{dir.file("a.bam"), dir.file("a.bam.txt"), dir.file("a.bai.bam")}, ""},
        {{dir.file("a.bam"), dir.path() + "/./a.bam"}, repeated(dir.path() + "/./a.bam")},
        {{dir.file("a.bam"), dir.file("link.bam")}, repeated(dir.file("link.bam"))},
        {{dir.file("a.bam"), dir.file("a.bam.bai")}, indexOf(dir.file("a.bam.bai"), dir.file("a.bam"))},
        {{dir.file("x.bam"), dir.file("x.bai")}, indexOf(dir.file("x.bai"), dir.file("x.bam"))},
        {{dir.file("x.bai"), dir.file("x.BAM")}, indexOf(dir.file("x.bai"), dir.file("x.BAM"))},
        {{dir.file("o.vcf.gz.tbi"), dir.file("o.vcf.gz")}, indexOf(dir.file("o.vcf.gz.tbi"), dir.file("o.vcf.gz"))},
        {{dir.file("v.vcf.gz"), dir.file("v.vcf.gz.gzi")}, indexOf(dir.file("v.vcf.gz.gzi"), dir.file("v.vcf.gz"))},
        {{dir.file("v.vcf.gz"), dir.file("v.vcf.gz.fai")}, indexOf(dir.file("v.vcf.gz.fai"), dir.file("v.vcf.gz"))},
        {{dir.file("v.vcf.gz.csi"), dir.file("v.vcf.gz")}, indexOf(dir.file("v.vcf.gz.csi"), dir.file("v.vcf.gz"))},
        {{dir.file("o.cram"), dir.file("o.cram.crai")}, indexOf(dir.file("o.cram.crai"), dir.file("o.cram"))},
        {{dir.file("x.bam"), dir.file("x.csi")}, indexOf(dir.file("x.csi"), dir.file("x.bam"))},
        {{dir.file("o.cram"), dir.file("o.crai")}, indexOf(dir.file("o.crai"), dir.file("o.cram"))},
        {{dir.file("o.csi"), dir.file("o.cram")}, indexOf(dir.file("o.csi"), dir.file("o.cram"))},
        {{dir.file("v.vcf.gz"), dir.file("v.vcf.csi")}, indexOf(dir.file("v.vcf.csi"), dir.file("v.vcf.gz"))},
        {{dir.file("v.vcf.tbi"), dir.file("v.vcf.gz")}, indexOf(dir.file("v.vcf.tbi"), dir.file("v.vcf.gz"))},
        {{dir.file("t.txt"), dir.file("t.csi"), dir.file("t.bai"), dir.file("v.vcf"), dir.file("v.csi")}, ""},
        {{"-", dir.file("a.bam"), "-"}, repeated("-")},
        {{"/dev/null", "/dev/null", "-"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.targets.back());
        try {
            checkDistinctOutputs(c.targets);
            EXPECT_EQ("", c.message);
        } catch (const InvalidArgument& e) {
            EXPECT_FALSE(c.message.empty()) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // Staged one at a time (an output staged late), the pair is refused too.
    writeFile(stageOutput(dir.file("s.bam")), "data");
    EXPECT_THROW(stageOutput(dir.file("s.bai")), InvalidArgument);
    discardRunOutputs();
    EXPECT_EQ((std::vector<std::string>{"a.bam", "link.bam"}), listDir(dir.path()));
}

TEST(OutputStaging, ScratchGoesOnCommitAndOnDiscard) {
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "discard");
        TempDir dir;
        const std::string scratchDir = dir.file("job1");
        ASSERT_EQ(0, mkdir(scratchDir.c_str(), 0700));
        addScratchDir(scratchDir);
        const std::string a = createScratchFile(scratchDir, "out.vcf.gz", 3);
        const std::string prefix = scratchDir + "/out.vcf_";
        EXPECT_EQ(a.compare(0, prefix.size(), prefix), 0) << a;
        EXPECT_EQ(a.substr(a.size() - 3), ".gz");
        EXPECT_TRUE(exists(a));
        writeFile(a + ".tbi", "index of a part");
        // Without a directory: a file of its own beside the name, which may be a user's.
        const std::string user = dir.write("out.bam_3", "a user's file");
        const std::string b = createScratchFile("", user, 0);
        EXPECT_NE(b, user);
        EXPECT_EQ(b.compare(0, user.size() + 1, user + "_"), 0) << b;
        writeFile(b, "fragment");
        const std::string d = createScratchFile(scratchDir, "gone", 0);
        removeScratchFile(d);
        EXPECT_FALSE(exists(d));
        if (commit)
            EXPECT_TRUE(commitRunOutputs());
        else
            discardRunOutputs();
        EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"out.bam_3"});
    }
}

TEST(OutputStaging, DeviceFoldersHoldNoScratch) {
    for (const char* p : {"/dev", "/dev/full", "/dev/fd/1", "/proc/self/fd/1", "//dev/null.x", "/./dev/null.x",
                          "/dev//null.x", "/tmp/../dev/null.x"})
        EXPECT_TRUE(inDeviceFolder(p)) << p;
    for (const char* p : {"/dev/shm", "/dev/shm/x", "/devices/x", "/tmp/dev/full", "dev/full", "-", "/procx",
                          "/dev/../tmp/x"})
        EXPECT_FALSE(inDeviceFolder(p)) << p;
    for (const char* p : {"/sys", "/sys/x", "//sys/kernel/x", "/tmp/../sys/x"}) EXPECT_TRUE(inKernelFolder(p)) << p;
    for (const char* p : {"/sys.x", "/system/x", "/tmp/sys/x", "sys/x", "/sys/../tmp/x"})
        EXPECT_FALSE(inKernelFolder(p)) << p;
    // Named after a device output, with a folder or without: not in /dev.
    for (const std::string& dir : {std::string("/dev"), std::string()}) {
        const std::string s = createScratchFile(dir, "/dev/full_sv.vcf.gz", 7);
        EXPECT_FALSE(inDeviceFolder(s)) << s;
        EXPECT_NE(s.find("full_sv_"), std::string::npos) << s;
        EXPECT_EQ(s.substr(s.size() - 7), ".vcf.gz");
        EXPECT_TRUE(exists(s));
        discardRunOutputs();
        EXPECT_FALSE(exists(s));
    }
}

TEST(OutputStaging, NoFileIsCreatedInADeviceFolder) {
    const std::string made = "/dev/null.qv_summary_" + std::to_string(long(getpid()));
    // A name made from a device's is refused before the run and when staged.
    EXPECT_THROW(checkDeviceFolderOutputs({"out.txt", "/dev/null", made}), InvalidArgument);
    try {
        checkDeviceFolderOutputs({made});
        ADD_FAILURE() << made << " was not refused";
    } catch (const InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("Output " + made + " is in a device folder"), std::string::npos)
            << e.what();
    }
    int err = 0;
    EXPECT_EQ(stageOutput(made, &err), "");
    EXPECT_EQ(err, ENOENT);
    EXPECT_FALSE(exists(made));
    // Devices and streams are written in place.
    EXPECT_NO_THROW(checkDeviceFolderOutputs({"/dev/null", "/dev/stdout", "-", "/tmp/x", "/dev/shm/x"}));
    EXPECT_EQ(stageOutput("/dev/null", &err), "/dev/null");
    discardRunOutputs();
}

TEST(OutputStaging, KeptScratchOutlivesTheRun) {
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "commit" : "discard");
        TempDir dir;
        const std::string kept = createScratchFile(dir.path(), "kept.vcf.gz", 7);
        writeFile(kept + ".tbi", "its index");
        const std::string gone = createScratchFile(dir.path(), "gone.vcf.gz", 7);
        keepScratchFile(kept);
        if (commit)
            EXPECT_TRUE(commitRunOutputs());
        else
            discardRunOutputs();
        EXPECT_TRUE(exists(kept));
        EXPECT_TRUE(exists(kept + ".tbi"));
        EXPECT_FALSE(exists(gone));
    }
}

TEST(OutputStaging, RunFilesOpenLikeOpen) {
    TempDir dir;
    const std::string a = dir.write("a.txt", "old text");
    const int fd = openRunFile(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    EXPECT_EQ(readFile(a), "new");
    FILE* f = fopenRunFile(dir.file("b.txt").c_str());
    ASSERT_NE(f, nullptr);
    fputs("made", f);
    fclose(f);
    EXPECT_EQ(readFile(dir.file("b.txt")), "made");
    errno = 0;
    EXPECT_EQ(fopenRunFile(dir.file("no/such/c.txt").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
}

// In a child process: a final discard leaves nothing to write into.
TEST(OutputStagingDeathTest, NothingIsMadeAfterTheFinalDiscard) {
    TempDir dir;
    const std::string staged = dir.file("out.vcf");
    const std::string late = dir.file("late.txt");
    EXPECT_EXIT(
        {
            const std::string temp = stageOutput(staged);
            discardRunOutputs(true);
            bool refused = access(temp.c_str(), F_OK) != 0;
            refused = refused && openRunFile(late.c_str(), O_WRONLY | O_CREAT, 0666) < 0 && errno == ECANCELED;
            try {
                stageOutput(dir.file("other.vcf"));
                refused = false;
            } catch (const InvalidArgument&) {
            }
            try {
                createScratchFile(dir.path(), "part", 0);
                refused = false;
            } catch (const RuntimeError&) {
            }
            refused = refused && !commitRunOutputs();
            discardRunOutputs(true);  // a second final discard returns
            _exit(refused ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_TRUE(listDir(dir.path()).empty());
}

// In a child process: once one thread discarded for good (a signal's stop,
// on its way to end the process), another thread failing on the way out
// waits for that end instead of ending the process with its own status.
TEST(OutputStagingDeathTest, AnotherThreadsFinalDiscardWaitsForTheEnd) {
    EXPECT_EXIT(
        {
            discardRunOutputs(true);
            std::atomic<bool> returned{false};
            std::thread late([&returned] {
                discardRunOutputs(true);
                returned = true;
            });
            late.detach();
            usleep(300 * 1000);
            _exit(returned ? 1 : 7);
        },
        testing::ExitedWithCode(7), "");
}

std::atomic<bool> signalled{false};

// In a child process: a stop during a commit lets no half-done commit
// stand. A stop before the commit's end undoes it; one after leaves every
// output written. Either way the stop learns which.
TEST(OutputStagingDeathTest, AStopDuringTheCommitUndoesItOrFindsItDone) {
    for (bool before : {true, false}) {
        SCOPED_TRACE(before ? "stop before the last rename" : "stop after the commit");
        TempDir dir;
        const std::string a = dir.file("a.txt"), v = dir.file("v.vcf.gz");
        writeFile(a, "earlier a");
        writeFile(v, "earlier v");
        writeFile(v + ".tbi", "earlier index");
        EXPECT_EXIT(
            {
                writeFile(stageOutput(a), "new a");
                const std::string tv = stageOutput(v);
                writeFile(tv, "new v");
                writeFile(tv + ".tbi", "new index");
                StopOutcome seen = StopOutcome::Discarded;
                std::thread stopper;
                if (before) {
                    // The commit sends the signal at its last rename and
                    // waits for the stop it starts.
                    struct sigaction sa {};
                    sa.sa_handler = [](int) { signalled = true; };
                    sigemptyset(&sa.sa_mask);
                    sigaction(SIGUSR1, &sa, nullptr);
                    setenv("QUORVANE_TEST_SIGNAL_IN_COMMIT", std::to_string(SIGUSR1).c_str(), 1);
                    stopper = std::thread([&seen] {
                        while (!signalled) usleep(1000);
                        seen = stopRunOutputs();
                    });
                }
                const bool committed = commitRunOutputs();
                if (!before) seen = stopRunOutputs();
                if (before) stopper.join();
                const bool ok = before ? !committed && seen == StopOutcome::Undone
                                       : committed && seen == StopOutcome::Committed;
                _exit(ok ? 0 : 1);
            },
            testing::ExitedWithCode(0), "");
        EXPECT_EQ(readFile(a), before ? "earlier a" : "new a");
        EXPECT_EQ(readFile(v), before ? "earlier v" : "new v");
        EXPECT_EQ(readFile(v + ".tbi"), before ? "earlier index" : "new index");
        EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a.txt", "v.vcf.gz", "v.vcf.gz.tbi"}));
    }
}

// In a child process: a stop with no commit begun discards.
TEST(OutputStagingDeathTest, AStopBeforeTheCommitDiscards) {
    TempDir dir;
    const std::string a = dir.file("a.txt");
    writeFile(a, "earlier a");
    EXPECT_EXIT(
        {
            writeFile(stageOutput(a), "new a");
            const bool ok = stopRunOutputs() == StopOutcome::Discarded && !commitRunOutputs();
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(readFile(a), "earlier a");
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a.txt"}));
}

TEST(OutputStaging, ScratchFileInAMissingDirectoryIsAnError) {
    TempDir dir;
    try {
        createScratchFile(dir.file("missing"), "x.vcf", 4);
        ADD_FAILURE() << "created";
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
}

TEST(OutputStaging, FailedRenameIsAnErrorAndTheRestIsRemoved) {
    TempDir dir;
    const std::string first = dir.file("a.vcf");
    const std::string second = dir.file("b.vcf");
    writeFile(stageOutput(first), "a");
    writeFile(stageOutput(second), "b");
    // A directory where the first output should go: the rename fails.
    ASSERT_EQ(0, mkdir(first.c_str(), 0700));
    writeFile(first + "/inside", "keeps it non-empty");
    const size_t before = reportedErrorCount();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(commitRunOutputs());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to write to " + first), std::string::npos) << err;
    EXPECT_EQ(reportedErrorCount(), before + 1);
    EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"a.vcf"}));
}

}  // namespace
