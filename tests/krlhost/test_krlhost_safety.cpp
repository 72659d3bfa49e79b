// What krlhost must never do to the user's files, run end to end as a user would: replace what is
// not a regular file, wait on a pipe, overwrite its own input, drop a file's owner or split its
// hard links unasked, leave a temporary behind after a signal or an allocation failure, hold a
// whole interlaced image, or trust a document chunk that appears twice.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/krlgen.h"
#include "tests/support/program_run.h"
#include "tests/support/sanitizers.h"
#include "tests/support/test_krlhost_png.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::Listing;
using krltest::ProgramRun;
using krltest::RunOptions;
using krltest::TempDir;

// Every run watched: one that would wait forever ends in SIGALRM after two minutes, unless the
// case sets a watchdog of its own.
ProgramRun RunKrlhost(const std::vector<std::string>& args, RunOptions options = {}) {
    if (options.watchdogSeconds == 0)
        options.watchdogSeconds = 120;
    return krltest::Krlhost(args, options);
}

// A trailer as the module leaves it after an open, so a save writes the same bytes back.
krlgen::Trailer Geometry(int16_t width, int16_t height, int32_t frames) {
    return krlref::AsSaved(krlgen::Geometry(width, height, 0, frames));
}

std::vector<uint8_t> Bytes(const std::string& path) { return krlgen::ReadFile(path); }

struct stat StatOf(const std::string& path, bool followLink = true) {
    struct stat st {};
    EXPECT_EQ(followLink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// The whole chunk called name (length, name, data, checksum) as it stands in file.
std::vector<uint8_t> ChunkBytes(const std::vector<uint8_t>& file, const char* name) {
    const size_t at = krltest::FindChunk(file, name);
    EXPECT_NE(at, std::string::npos) << name;
    const size_t length = size_t{file[at]} << 24 | size_t{file[at + 1]} << 16 | size_t{file[at + 2]} << 8 | file[at + 3];
    return {file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + 12 + length)};
}

// file with chunk inserted in front of the first chunk called before.
std::vector<uint8_t> InsertChunk(std::vector<uint8_t> file, const char* before, const std::vector<uint8_t>& chunk) {
    const size_t at = krltest::FindChunk(file, before);
    EXPECT_NE(at, std::string::npos) << before;
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
    return file;
}

bool IsRoot() { return ::geteuid() == 0; }

// A small sequence opened into a PNG and a PAM, and old files for both commands to replace.
class KrlhostSafety : public ::testing::Test {
protected:
    void SetUp() override {
        krl = krlgen::MakeFile(Geometry(8, 8, 10));
        ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), krl));
        for (const char* image : {"in.png", "in.pam"}) {
            const ProgramRun r = RunKrlhost({"open", dir.File("in.krl"), dir.File(image)});
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
        png = Bytes(dir.File("in.png"));
    }

    // The command that writes target: an open for an image, a save for a Kinorelle file.
    std::vector<std::string> Writing(const std::string& target, bool force = false) const {
        const bool image = target.size() > 4 && target.substr(target.size() - 4) == ".png";
        std::vector<std::string> args{image ? "open" : "save", dir.File(image ? "in.krl" : "in.png"), target};
        if (force)
            args.insert(args.begin() + 1, "--force");
        return args;
    }
    // What that command writes when it succeeds.
    std::vector<uint8_t> Written(const std::string& target) const {
        return target.substr(target.size() - 4) == ".png" ? png : krl;
    }

    TempDir dir;
    std::vector<uint8_t> krl, png;
    const std::vector<uint8_t> old = std::vector<uint8_t>(700, 0x6F);
};

// ---- Targets and inputs that are not regular files ----

TEST_F(KrlhostSafety, ATargetThatIsOrLinksToAPipeOrAFolderIsRefusedBeforeAnyWork) {
    for (const char* ext : {".png", ".krl"}) {
        const std::string e = ext;
        ASSERT_EQ(::mkfifo(dir.File("fifo" + e).c_str(), 0644), 0);
        ASSERT_EQ(::mkdir(dir.File("folder" + e).c_str(), 0755), 0);
        fs::create_symlink(dir.File("fifo" + e), dir.File("tofifo" + e));
        fs::create_symlink(dir.File("folder" + e), dir.File("tofolder" + e));
    }
    const std::vector<std::string> before = Listing(dir);
    const std::string real = fs::canonical(dir.path()).string();
    const struct {
        const char* name;
        mode_t type; // of what the name leads to, which must stay as it was
        std::string reason;
    } cases[] = {
        {"fifo", S_IFIFO, "it is a named pipe (FIFO), not a regular file"},
        {"folder", S_IFDIR, "it is a folder, not a regular file"},
        {"tofifo", S_IFIFO, "it links to " + real + "/fifo%, a named pipe (FIFO), not a regular file"},
        {"tofolder", S_IFDIR, "it links to " + real + "/folder%, a folder, not a regular file"},
    };
    for (const auto& c : cases) {
        for (const char* ext : {".png", ".krl"}) {
            const std::string target = dir.File(c.name + std::string(ext));
            SCOPED_TRACE(target);
            std::string reason = c.reason;
            if (const size_t at = reason.find('%'); at != std::string::npos)
                reason.replace(at, 1, ext);
            const ProgramRun r = RunKrlhost(Writing(target));
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_EQ(r.err, "krlhost: " + target + ": not replaced: " + reason + "\n");
            EXPECT_EQ(StatOf(target).st_mode & S_IFMT, c.type);
            EXPECT_EQ(Listing(dir), before); // no temporary, nothing replaced
        }
    }
}

// As root a save through a link to a device would turn the device into a regular file; the
// device here is a private node of /dev/null's numbers, so the system's own is never at risk.
TEST_F(KrlhostSafety, ATargetThatIsOrLinksToADeviceStaysADevice) {
    if (::mknod(dir.File("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        GTEST_SKIP() << "making a device node needs root";
    for (const char* ext : {".png", ".krl"}) {
        ASSERT_EQ(::mknod(dir.File(std::string("device") + ext).c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        fs::create_symlink(dir.File("null"), dir.File(std::string("tonull") + ext));
    }
    const std::vector<std::string> before = Listing(dir);
    const std::string real = fs::canonical(dir.path()).string();
    for (const char* name : {"device", "tonull"}) {
        for (const char* ext : {".png", ".krl"}) {
            const std::string target = dir.File(name + std::string(ext));
            SCOPED_TRACE(target);
            const ProgramRun r = RunKrlhost(Writing(target));
            EXPECT_EQ(r.exitCode, 1) << r.err;
            const std::string what =
                std::string(name) == "device" ? "it is" : "it links to " + real + "/null,";
            EXPECT_EQ(r.err, "krlhost: " + target + ": not replaced: " + what + " a character device, not a regular file\n");
            const struct stat st = StatOf(target);
            EXPECT_TRUE(S_ISCHR(st.st_mode));
            EXPECT_EQ(st.st_rdev, makedev(1, 3));
            EXPECT_EQ(Listing(dir), before);
        }
    }
}

// A pipe with no writer would keep a plain open waiting forever; the watchdog ends a run that
// waits, so a hang shows as a failure here, not as a stuck test.
TEST_F(KrlhostSafety, AnInputThatIsAPipeOrADeviceIsRefusedAtOnce) {
    ASSERT_EQ(::mkfifo(dir.File("pipe.krl").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo(dir.File("pipe.png").c_str(), 0644), 0);
    const bool devices = ::mknod(dir.File("zero.krl").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0 &&
                         ::mknod(dir.File("zero.png").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
    const std::vector<std::string> before = Listing(dir);
    const std::string pipe = "cannot open: it is a named pipe (FIFO), not a regular file";
    const std::string device = "cannot open: it is a character device, not a regular file";
    struct Case {
        std::vector<std::string> args;
        std::string input, reason;
    };
    std::vector<Case> cases = {
        {{"open", dir.File("pipe.krl"), dir.File("out.png")}, dir.File("pipe.krl"), pipe},
        {{"save", dir.File("pipe.png"), dir.File("out.krl")}, dir.File("pipe.png"), pipe},
        {{"save", "--like", dir.File("pipe.krl"), dir.File("in.pam"), dir.File("out.krl")}, dir.File("pipe.krl"), pipe},
    };
    if (devices) {
        cases.push_back({{"open", dir.File("zero.krl"), dir.File("out.png")}, dir.File("zero.krl"), device});
        cases.push_back({{"save", dir.File("zero.png"), dir.File("out.krl")}, dir.File("zero.png"), device});
    }
    RunOptions watched;
    watched.watchdogSeconds = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        const ProgramRun r = RunKrlhost(c.args, watched);
        EXPECT_EQ(r.signal, 0) << "krlhost waited on its input";
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.err, "krlhost: " + c.input + ": " + c.reason + "\n");
        EXPECT_EQ(Listing(dir), before);
    }
}

// Every file frames, join, thumbnail and info read, the frames and the document file of a
// folder too: a pipe, a device or a folder in their place is refused at once with its name.
TEST_F(KrlhostSafety, EveryFileTheOtherCommandsReadIsRefusedAtOnceWhenNotARegularFile) {
    const std::string parts = dir.File("parts");
    ASSERT_EQ(RunKrlhost({"frames", dir.File("in.krl"), parts}).exitCode, 0);
    ASSERT_EQ(::mkfifo(dir.File("pipe.krl").c_str(), 0644), 0);
    const bool devices = ::mknod(dir.File("spare-zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
    const std::string pipe = "cannot open: it is a named pipe (FIFO), not a regular file";
    const std::string device = "cannot open: it is a character device, not a regular file";
    const std::string folder = "cannot open: it is a folder, not a regular file";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string replaced; // in the folder of frames, by kind; empty: none
        mode_t kind;
        std::string file, reason;
    };
    std::vector<Case> cases = {
        {"frames of a pipe", {"frames", dir.File("pipe.krl"), dir.File("more")}, "", 0, dir.File("pipe.krl"), pipe},
        {"thumbnail of a pipe", {"thumbnail", dir.File("pipe.krl"), dir.File("t.png")}, "", 0, dir.File("pipe.krl"),
         pipe},
        {"info of a pipe", {"info", dir.File("pipe.krl")}, "", 0, dir.File("pipe.krl"), pipe},
        {"document file a pipe", {"join", parts, dir.File("out.krl")}, "document.kino", S_IFIFO,
         parts + "/document.kino", pipe},
        {"document file a folder", {"join", parts, dir.File("out.krl")}, "document.kino", S_IFDIR,
         parts + "/document.kino", folder},
        {"frame a pipe", {"join", parts, dir.File("out.krl")}, "frame-0002.png", S_IFIFO, parts + "/frame-0002.png",
         pipe},
    };
    if (devices) {
        cases.push_back({"frame a device", {"join", parts, dir.File("out.krl")}, "frame-0007.png", S_IFCHR,
                         parts + "/frame-0007.png", device});
        cases.push_back({"document file a device", {"join", parts, dir.File("out.krl")}, "document.kino", S_IFCHR,
                         parts + "/document.kino", device});
    }
    RunOptions watched;
    watched.watchdogSeconds = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string replaced = parts + "/" + c.replaced, kept = dir.File("kept");
        if (!c.replaced.empty()) {
            fs::rename(replaced, kept);
            const int made = c.kind == S_IFDIR ? ::mkdir(replaced.c_str(), 0755)
                             : c.kind == S_IFIFO ? ::mkfifo(replaced.c_str(), 0644)
                                                 : ::mknod(replaced.c_str(), S_IFCHR | 0666, makedev(1, 5));
            ASSERT_EQ(made, 0);
        }
        const std::vector<std::string> before = Listing(dir);
        const ProgramRun r = RunKrlhost(c.args, watched);
        EXPECT_EQ(r.signal, 0) << "krlhost waited on a file it reads";
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.LastLine(), "krlhost: " + c.file + ": " + c.reason);
        EXPECT_EQ(Listing(dir), before);
        if (!c.replaced.empty()) {
            fs::remove(replaced);
            fs::rename(kept, replaced);
        }
    }
}

// ---- An output that is the input ----

// Every form of join replaces its output only as open and save replace theirs: a pipe is
// refused at once and stays a pipe, a hard-linked file is replaced only with --force.
TEST_F(KrlhostSafety, EveryJoinRefusesATargetOpenAndSaveRefuse) {
    const std::string parts = dir.File("parts"), pictures = dir.File("pictures");
    ASSERT_EQ(RunKrlhost({"frames", dir.File("in.krl"), parts}).exitCode, 0);
    fs::create_directory(pictures);
    for (const auto& entry : fs::directory_iterator(parts))
        if (entry.path().extension() == ".png")
            fs::copy_file(entry.path(), pictures + "/" + entry.path().filename().string());
    const std::string raw(static_cast<size_t>(8 * 8 * 4 * 3), '\x40');
    const struct {
        const char* name;
        std::vector<std::string> args; // the output goes last
        std::optional<std::string> input;
    } forms[] = {
        {"the frames of a sequence", {"join", parts}, std::nullopt},
        {"a folder of pictures", {"join", pictures}, std::nullopt},
        {"raw frames", {"join", "--raw", "8x8", "-"}, raw},
    };
    ASSERT_EQ(::mkfifo(dir.File("fifo.krl").c_str(), 0644), 0);
    ASSERT_TRUE(krlgen::WriteFile(dir.File("linked.krl"), old));
    fs::create_hard_link(dir.File("linked.krl"), dir.File("other.krl"));
    RunOptions watched;
    watched.watchdogSeconds = 20;
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        watched.input = form.input;
        std::vector<std::string> args = form.args;
        args.push_back(dir.File("fifo.krl"));
        const std::vector<std::string> before = Listing(dir);
        ProgramRun r = RunKrlhost(args, watched);
        EXPECT_EQ(r.signal, 0) << "join waited on its target";
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.LastLine(),
                  "krlhost: " + dir.File("fifo.krl") + ": not replaced: it is a named pipe (FIFO), not a regular file");
        EXPECT_EQ(StatOf(dir.File("fifo.krl")).st_mode & S_IFMT, static_cast<mode_t>(S_IFIFO));
        EXPECT_EQ(Listing(dir), before);

        args.back() = dir.File("linked.krl");
        r = RunKrlhost(args, watched);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.LastLine(), "krlhost: " + dir.File("linked.krl") +
                                    ": not replaced: it has 1 other hard link; --force replaces it and splits the link");
        EXPECT_TRUE(Bytes(dir.File("linked.krl")) == old);
        args.insert(args.begin() + 1, "--force");
        r = RunKrlhost(args, watched);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_FALSE(Bytes(dir.File("linked.krl")) == old);
        EXPECT_TRUE(Bytes(dir.File("other.krl")) == old) << "the other link keeps the old contents";
        ASSERT_TRUE(krlgen::WriteFile(dir.File("linked.krl"), old));
        fs::remove(dir.File("other.krl"));
        fs::create_hard_link(dir.File("linked.krl"), dir.File("other.krl"));
    }
}

TEST_F(KrlhostSafety, AnOutputThatIsTheInputUnderAnotherNameIsRefused) {
    fs::create_symlink(dir.File("in.krl"), dir.File("link.png"));
    fs::create_hard_link(dir.File("in.krl"), dir.File("hard.png"));
    fs::create_symlink(dir.File("in.png"), dir.File("link.krl"));
    fs::create_hard_link(dir.File("in.png"), dir.File("hard.krl"));
    fs::copy_file(dir.File("in.png"), dir.File("picture.krl")); // PNG bytes under a Kinorelle name
    fs::create_directory_symlink(dir.path(), dir.File("alias"));
    const std::vector<std::string> before = Listing(dir);
    const std::vector<uint8_t> picture = Bytes(dir.File("picture.krl"));
    const std::vector<uint8_t> pam = Bytes(dir.File("in.pam"));
    const std::string asInput = "not replaced: it is the same file as the input ";
    const struct {
        std::vector<std::string> args;
        std::string target, reason;
    } cases[] = {
        {{"open", dir.File("in.krl"), dir.File("link.png")}, dir.File("link.png"), asInput + dir.File("in.krl")},
        {{"open", dir.File("in.krl"), dir.File("hard.png")}, dir.File("hard.png"), asInput + dir.File("in.krl")},
        {{"save", dir.File("in.png"), dir.File("link.krl")}, dir.File("link.krl"), asInput + dir.File("in.png")},
        {{"save", dir.File("in.png"), dir.File("hard.krl")}, dir.File("hard.krl"), asInput + dir.File("in.png")},
        {{"save", dir.File("picture.krl"), dir.File("alias/picture.krl")}, dir.File("alias/picture.krl"),
         asInput + dir.File("picture.krl")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        for (bool force : {false, true}) { // --force never makes it acceptable
            std::vector<std::string> args = c.args;
            if (force)
                args.insert(args.begin() + 1, "--force");
            const ProgramRun r = RunKrlhost(args);
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_EQ(r.err, "krlhost: " + c.target + ": " + c.reason + "\n");
            EXPECT_TRUE(Bytes(dir.File("in.krl")) == krl);
            EXPECT_TRUE(Bytes(dir.File("in.png")) == png);
            EXPECT_TRUE(Bytes(dir.File("in.pam")) == pam);
            EXPECT_TRUE(Bytes(dir.File("picture.krl")) == picture);
            EXPECT_EQ(Listing(dir), before);
        }
    }
}

// The original given with --like is read whole before the save writes, so saving back over it
// (through its own name or another path) is the ordinary way home from a PAM, and works.
TEST_F(KrlhostSafety, SavingBackOverTheOriginalGivenWithLikeReplacesIt) {
    const std::vector<uint8_t> original = Bytes(dir.File("in.krl"));
    fs::create_directory_symlink(dir.path(), dir.File("alias"));
    for (const std::string& target : {dir.File("in.krl"), dir.File("alias/in.krl")}) {
        SCOPED_TRACE(target);
        const ProgramRun r = RunKrlhost({"save", "--like", dir.File("in.krl"), dir.File("in.pam"), target});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Bytes(dir.File("in.krl")) == original) << "an unchanged image saves the same bytes";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir.File("in.krl"))));
    }
}

// ---- What the replaced file was ----

TEST_F(KrlhostSafety, AReplacedFileKeepsItsOwnerGroupAndMode) {
    if (!IsRoot())
        GTEST_SKIP() << "giving a file to another owner needs root";
    for (const char* name : {"old.png", "old.krl"}) {
        const std::string target = dir.File(name);
        SCOPED_TRACE(target);
        ASSERT_TRUE(krlgen::WriteFile(target, old));
        ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
        ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
        const ProgramRun r = RunKrlhost(Writing(target));
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Bytes(target) == Written(target));
        const struct stat st = StatOf(target);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}

TEST_F(KrlhostSafety, AHardLinkedOrReadOnlyTargetIsReplacedOnlyWithForce) {
    const struct {
        const char* name;
        bool hardLinked, readOnly;
        std::string refusal, notice; // % stands for the target
    } cases[] = {
        {"linked", true, false, "not replaced: it has 1 other hard link; --force replaces it and splits the link",
         "replaced with --force; the link is split: its 1 other hard link keeps the old contents"},
        {"readonly", false, true, "not replaced: it is read-only; --force replaces it anyway",
         "replaced with --force although it was read-only; the new file is read-only too"},
    };
    for (const auto& c : cases) {
        for (const char* ext : {".png", ".krl"}) {
            const std::string target = dir.File(c.name + std::string(ext));
            const std::string other = dir.File(c.name + std::string("-other") + ext);
            SCOPED_TRACE(target);
            ASSERT_TRUE(krlgen::WriteFile(target, old));
            if (c.hardLinked)
                fs::create_hard_link(target, other);
            if (c.readOnly) {
                ASSERT_EQ(::chmod(target.c_str(), 0444), 0);
            }
            const std::vector<std::string> before = Listing(dir);

            const ProgramRun refused = RunKrlhost(Writing(target));
            EXPECT_EQ(refused.exitCode, 1) << refused.err;
            EXPECT_EQ(refused.err, "krlhost: " + target + ": " + c.refusal + "\n");
            EXPECT_TRUE(Bytes(target) == old);
            EXPECT_EQ(Listing(dir), before);

            const ProgramRun forced = RunKrlhost(Writing(target, true));
            EXPECT_EQ(forced.exitCode, 0) << forced.err;
            EXPECT_EQ(forced.err, "krlhost: " + target + ": " + c.notice + "\n");
            EXPECT_TRUE(Bytes(target) == Written(target));
            const struct stat st = StatOf(target);
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(st.st_mode & 07777, c.readOnly ? 0444u : 0644u);
            if (c.hardLinked) {
                EXPECT_TRUE(Bytes(other) == old);
            }
            EXPECT_EQ(Listing(dir), before);
        }
    }
}

// ---- Signals ----

// The interrupting krlhost sends itself the signal part way, so the real handler meets it at a
// known point.
TEST_F(KrlhostSafety, TermAndHangUpStopAnOpenOrASaveAsCtrlCDoes) {
    const struct {
        int signal;
        int exitCode;
        const char* by;
    } cases[] = {{SIGTERM, 143, "SIGTERM"}, {SIGHUP, 129, "SIGHUP"}, {SIGINT, 130, "the user"}};
    for (const char* name : {"old.png", "old.krl"})
        ASSERT_TRUE(krlgen::WriteFile(dir.File(name), old));
    const std::vector<std::string> before = Listing(dir);
    for (const auto& c : cases) {
        for (const char* name : {"old.png", "old.krl"}) {
            const std::string target = dir.File(name);
            SCOPED_TRACE(target + " " + c.by);
            RunOptions watched;
            watched.watchdogSeconds = 120;
            const ProgramRun r = krltest::InterruptedKrlhost(Writing(target), 3, c.signal, watched);
            EXPECT_EQ(r.signal, 0) << "killed by the signal";
            EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
            const char* nothing = name == std::string("old.png") ? "nothing written" : "nothing saved";
            EXPECT_EQ(r.err, "krlhost: " + target + ": stopped by " + c.by + "; " + nothing + "\n");
            EXPECT_TRUE(Bytes(target) == old);
            EXPECT_EQ(Listing(dir), before);
        }
    }
}

// SIGKILL cannot be handled: the process ends part way through the module's work, with no
// handler and no destructor run. Nothing of the save stays beside the old file.
TEST_F(KrlhostSafety, AKilledOpenOrSaveLeavesOnlyTheOldFile) {
    for (const char* name : {"old.png", "old.krl"})
        ASSERT_TRUE(krlgen::WriteFile(dir.File(name), old));
    const std::vector<std::string> before = Listing(dir);
    for (const char* name : {"old.png", "old.krl"}) {
        const std::string target = dir.File(name);
        SCOPED_TRACE(target);
        RunOptions watched;
        watched.watchdogSeconds = 120;
        const ProgramRun r = krltest::InterruptedKrlhost(Writing(target), 3, SIGKILL, watched);
        EXPECT_EQ(r.signal, SIGKILL) << r.err;
        EXPECT_TRUE(Bytes(target) == old);
        EXPECT_EQ(Listing(dir), before);
    }
}

// A name of 255 bytes, the longest most file systems allow, is written and replaced like any.
TEST_F(KrlhostSafety, ATargetNameOf255BytesIsWrittenAndReplaced) {
    for (const char* ext : {".png", ".krl"}) {
        const std::string target = dir.File(std::string(251, 'n') + ext);
        SCOPED_TRACE(ext);
        for (bool existing : {false, true}) {
            if (existing) {
                ASSERT_TRUE(krlgen::WriteFile(target, old));
            }
            const ProgramRun r = RunKrlhost(Writing(target));
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_TRUE(Bytes(target) == Written(target));
        }
    }
    const std::string stem(251, 'n');
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"in.krl", "in.pam", "in.png", stem + ".krl", stem + ".png"}));
}

// The other commands end on a stop signal with its exit code and its name.
TEST_F(KrlhostSafety, TermAndHangUpStopJoinAndThumbnailAsCtrlCDoes) {
    ASSERT_EQ(RunKrlhost({"frames", dir.File("in.krl"), dir.File("parts")}).exitCode, 0);
    const struct {
        int signal;
        const char* by;
    } cases[] = {{SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGINT, "the user"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.by);
        const std::vector<std::string> before = Listing(dir);
        const ProgramRun join =
            krltest::InterruptedKrlhost({"join", dir.File("parts"), dir.File("out.krl")}, 3, c.signal);
        EXPECT_EQ(join.exitCode, 128 + c.signal) << join.err;
        EXPECT_EQ(join.err, "krlhost: " + dir.File("out.krl") + ": stopped by " + c.by + "; nothing saved\n");
        const ProgramRun sheet =
            krltest::InterruptedKrlhost({"thumbnail", dir.File("in.krl"), dir.File("t.png")}, 0, c.signal);
        EXPECT_EQ(sheet.exitCode, 128 + c.signal) << sheet.err;
        EXPECT_EQ(sheet.err, "krlhost: " + dir.File("t.png") + ": stopped by " + c.by + "; nothing written\n");
        EXPECT_EQ(Listing(dir), before);
    }
}

// ---- Outputs on tmpfs ----

// There the output has its pages made ahead of its writes, the file lengthened to what the
// document (or the PAM's image) foresees and cut back to what was written. A sequence longer
// than the window the helpers keep ahead comes back byte for byte from a save and a join, an
// open to PAM gives the PAM written on one thread, without helpers, and a join that fails at its
// last frame leaves no file and no temporary.
TEST_F(KrlhostSafety, OnTmpfsOutputsHaveTheirBytesAndAFailedJoinLeavesNothing) {
    char name[] = "/dev/shm/krl-safety-XXXXXX";
    if (::mkdtemp(name) == nullptr)
        GTEST_SKIP() << "no /dev/shm";
    const std::string shm = name;
    struct Removed {
        std::string path;
        ~Removed() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } removed{shm};
    const krlgen::Trailer t = Geometry(640, 480, 70); // 86 MB of frames
    const std::vector<uint8_t> sequence = krlgen::MakeFile(t);
    ASSERT_TRUE(krlgen::WriteFile(dir.File("long.krl"), sequence));
    ASSERT_EQ(RunKrlhost({"open", dir.File("long.krl"), dir.File("long.png")}).exitCode, 0);
    ASSERT_EQ(RunKrlhost({"frames", dir.File("long.krl"), dir.File("parts")}).exitCode, 0);

    const ProgramRun save = RunKrlhost({"save", dir.File("long.png"), shm + "/saved.krl"});
    ASSERT_EQ(save.exitCode, 0) << save.err;
    EXPECT_TRUE(Bytes(shm + "/saved.krl") == sequence);
    const ProgramRun join = RunKrlhost({"join", dir.File("parts"), shm + "/joined.krl"});
    ASSERT_EQ(join.exitCode, 0) << join.err;
    EXPECT_TRUE(Bytes(shm + "/joined.krl") == sequence);
    ASSERT_EQ(RunKrlhost({"open", "--threads", "1", dir.File("long.krl"), dir.File("long.pam")}).exitCode, 0);
    const ProgramRun pam = RunKrlhost({"open", dir.File("long.krl"), shm + "/opened.pam"});
    ASSERT_EQ(pam.exitCode, 0) << pam.err;
    EXPECT_TRUE(Bytes(shm + "/opened.pam") == Bytes(dir.File("long.pam")));

    const std::string last = dir.File("parts/frame-0070.png");
    std::vector<uint8_t> frame = Bytes(last);
    ASSERT_GT(frame.size(), 100u);
    frame.resize(frame.size() / 2);
    ASSERT_TRUE(krlgen::WriteFile(last, frame));
    const ProgramRun broken = RunKrlhost({"join", dir.File("parts"), shm + "/broken.krl"});
    EXPECT_EQ(broken.exitCode, 1) << broken.err;
    EXPECT_EQ(Listing(shm), (std::vector<std::string>{"joined.krl", "opened.pam", "saved.krl"}));
}

// An open to PAM on a tmpfs that fills up part way fails as a write there fails, whether the
// helpers or the writer meet the full file system (a touch of a page it cannot give would end the
// process with SIGBUS); the PAM already there stays, and no temporary is left. The small tmpfs
// is mounted in a user namespace of the test's own, where the system lets one be made.
TEST_F(KrlhostSafety, AnOpenToPamOnAFullTmpfsSaysSoAndKeepsTheOldFile) {
    if (!krltest::ProgramOnPath("unshare"))
        GTEST_SKIP() << "no unshare";
    ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), krlgen::MakeFile(Geometry(640, 480, 30)))); // 37 MB
    const std::string small = dir.File("small");
    fs::create_directory(small);
    const std::string script =
        "mount -t tmpfs -o size=12m none \"$1\" || exit 99\n"
        "printf old > \"$1/o.pam\"\n"
        "for threads in 4 1; do \"$2\" open --threads $threads \"$3\" \"$1/o.pam\"; echo \"exit $?\"; done\n"
        "cat \"$1/o.pam\"; echo; ls -A \"$1\"\n";
    RunOptions options;
    options.watchdogSeconds = 120;
    const ProgramRun r = krltest::RunProgram(
        "unshare", {"-rm", "sh", "-c", script, "sh", small, krltest::KrlhostProgram(), dir.File("in.krl")}, options);
    if (r.exitCode != 0)
        GTEST_SKIP() << "no tmpfs of the test's own here: " << r.err;
    const std::string full = "krlhost: " + small + "/o.pam: No space left on device\n";
    EXPECT_EQ(r.err, full + full);
    EXPECT_EQ(r.out, "exit 1\nexit 1\nold\no.pam\n");
}

// ---- Memory ----

// Under an address-space limit that the default thread count exceeds and one thread fits, every
// command that runs the PNG engines still succeeds, on fewer threads, and gives the same bytes;
// a count the user gave is kept, and its failure says what would fit.
TEST_F(KrlhostSafety, UnderAMemoryLimitTheThreadCountFallsBackUntilTheWorkFits) {
    if (krltest::kUnderAddressSanitizer)
        GTEST_SKIP() << krltest::kMemoryBoundsSkip;
    const krlgen::Trailer t = Geometry(2000, 2000, 12);
    const std::vector<uint8_t> sequence = krlgen::MakeFile(t);
    const std::string in = dir.File("big.krl"), png = dir.File("big.png");
    ASSERT_TRUE(krlgen::WriteFile(in, sequence));
    ASSERT_EQ(RunKrlhost({"open", "--threads", "1", in, png}).exitCode, 0);
    const std::vector<uint8_t> opened = Bytes(png);
    fs::remove(png);
    RunOptions limited;
    limited.addressSpaceBytes = 400000L * 1024; // ulimit -v 400000
    // 1024 workers' stacks (256 KB each under a limit) and deflate states pass the limit;
    // which allocation fails first depends on the machine.
    const ProgramRun many = RunKrlhost({"open", "--threads", "1024", in, png}, limited);
    EXPECT_EQ(many.exitCode, 1);
    const std::string line = many.LastLine(), said = "krlhost: " + png + ": ", hint = "; --threads 1 needs less memory";
    EXPECT_EQ(line.rfind(said, 0), 0u) << line;
    EXPECT_TRUE(line.size() > hint.size() && line.substr(line.size() - hint.size()) == hint) << line;
    EXPECT_FALSE(fs::exists(png));

    const ProgramRun open = RunKrlhost({"open", in, png}, limited);
    ASSERT_EQ(open.exitCode, 0) << open.err;
    EXPECT_TRUE(Bytes(png) == opened);
    const ProgramRun save = RunKrlhost({"save", png, dir.File("saved.krl")}, limited);
    ASSERT_EQ(save.exitCode, 0) << save.err;
    EXPECT_TRUE(Bytes(dir.File("saved.krl")) == sequence);
    const ProgramRun frames = RunKrlhost({"frames", in, dir.File("parts")}, limited);
    ASSERT_EQ(frames.exitCode, 0) << frames.err;
    const ProgramRun join = RunKrlhost({"join", dir.File("parts"), dir.File("joined.krl")}, limited);
    ASSERT_EQ(join.exitCode, 0) << join.err;
    EXPECT_TRUE(Bytes(dir.File("joined.krl")) == sequence);
    // Both take a count of their own too.
    ASSERT_EQ(RunKrlhost({"frames", "--threads", "1", in, dir.File("again")}).exitCode, 0);
    const ProgramRun joinOne = RunKrlhost({"join", "--threads", "1", dir.File("again"), dir.File("one.krl")});
    ASSERT_EQ(joinOne.exitCode, 0) << joinOne.err;
    EXPECT_TRUE(Bytes(dir.File("one.krl")) == sequence);
}

// A file of 1,036 bytes whose trailer claims one frame of 32767 x 16383 pixels (2 GB): every
// command that would read the frame refuses it from the file's length, before the module asks
// for the frame's buffer, and a save that takes only its trailer holds no frame for it.
TEST_F(KrlhostSafety, AFileTooShortForTheFramesItsTrailerClaimsIsRefusedWithinLittleMemory) {
    const krlgen::Trailer t = Geometry(32767, 16383, 1);
    ASSERT_EQ(krlgen::FrameBytes(t), 2147287044);
    std::vector<uint8_t> file(1000, 0);
    const std::vector<uint8_t> trailer = krlgen::EncodeTrailer(t);
    file.insert(file.end(), trailer.begin(), trailer.end());
    const std::string claims = dir.File("claims.krl");
    ASSERT_TRUE(krlgen::WriteFile(claims, file));
    const std::string line = "krlhost: " + claims +
                             ": cannot open: the file is 1036 bytes long, too short for its first frame: its trailer "
                             "says frames of 32767 x 16383 pixels, 2147287044 bytes each";
    const std::vector<std::string> before = Listing(dir);
    const std::vector<std::vector<std::string>> reading = {
        {"thumbnail", claims, dir.File("t.png")}, {"open", claims, dir.File("o.png")}, {"frames", claims, dir.File("f")}};
    for (const std::vector<std::string>& args : reading) {
        SCOPED_TRACE(args[0]);
        const ProgramRun r = RunKrlhost(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.LastLine(), line);
        EXPECT_LT(r.peakKilobytes, 100 * 1024) << "a frame's buffer was taken";
        EXPECT_EQ(Listing(dir), before);
    }
    // As the original of a save only its trailer is read: the save is the module's to refuse,
    // as for any original of another size, and no frame is taken for it either.
    const ProgramRun like = RunKrlhost({"save", "--like", claims, dir.File("in.pam"), dir.File("out.krl")});
    EXPECT_EQ(like.exitCode, 1);
    EXPECT_EQ(like.LastLine(), "krlhost: " + dir.File("out.krl") +
                                   ": not saved: the format module refused the image (its size or channels differ "
                                   "from the file it was opened from)");
    EXPECT_LT(like.peakKilobytes, 100 * 1024) << "a frame's buffer was taken";
    EXPECT_EQ(Listing(dir), before);
    const ProgramRun info = RunKrlhost({"info", claims});
    EXPECT_EQ(info.exitCode, 1);
    EXPECT_EQ(info.LastLine(), "krlhost: " + claims + ": an open fails at frame 1: the file is too short to hold it");
}

// A 32,767-wide grid under a ladder of address-space limits: every run either succeeds or ends
// with one line and exit 1, never an abort, and never leaves a temporary or a changed file.
TEST_F(KrlhostSafety, AnAllocationFailureIsOneLineAndLeavesNoTemporary) {
    if (krltest::kUnderAddressSanitizer)
        GTEST_SKIP() << krltest::kMemoryBoundsSkip;
    const krlgen::Trailer t = Geometry(32767, 400, 1);
    const std::vector<uint8_t> wide = krlgen::MakeFile(t);
    ASSERT_TRUE(krlgen::WriteFile(dir.File("wide.krl"), wide));
    const ProgramRun opened = RunKrlhost({"open", "--level", "0", dir.File("wide.krl"), dir.File("wide.png")});
    ASSERT_EQ(opened.exitCode, 0) << opened.err;
    for (const char* name : {"old.pam", "old.krl"})
        ASSERT_TRUE(krlgen::WriteFile(dir.File(name), old));
    const std::vector<std::string> before = Listing(dir);
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string target;
    } commands[] = {
        {"open", {"open", dir.File("wide.krl"), dir.File("old.pam")}, dir.File("old.pam")},
        {"save", {"save", dir.File("wide.png"), dir.File("old.krl")}, dir.File("old.krl")},
    };
    for (const auto& c : commands) {
        int refused = 0;
        for (long megabytes : {40, 56, 72, 88, 104, 120, 160, 240}) {
            SCOPED_TRACE(std::string(c.what) + " within " + std::to_string(megabytes) + " MB");
            RunOptions limited;
            limited.addressSpaceBytes = megabytes << 20;
            const ProgramRun r = RunKrlhost(c.args, limited);
            EXPECT_EQ(r.signal, 0) << r.err;
            if (r.exitCode == 0) {
                if (c.target.ends_with(".krl")) {
                    EXPECT_TRUE(Bytes(c.target) == wide);
                }
                ASSERT_TRUE(krlgen::WriteFile(c.target, old));
                continue;
            }
            ++refused;
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.err.rfind("krlhost: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find("not enough memory"), std::string::npos) << r.err;
            EXPECT_TRUE(Bytes(c.target) == old);
            EXPECT_EQ(Listing(dir), before);
        }
        EXPECT_GT(refused, 0) << c.what << ": no limit was tight enough to show a failure";
    }
}

// An interlaced PNG is decoded in bands: within the memory a plain PNG of the same image needs
// plus a band, far less than the whole image (here 64 MB), and to the same file.
TEST_F(KrlhostSafety, AnInterlacedPngIsReadWithinABoundedMemory) {
    if (krltest::kUnderAddressSanitizer)
        GTEST_SKIP() << krltest::kMemoryBoundsSkip;
    const krlgen::Trailer t = Geometry(4000, 100, 40); // one column: a 4000 x 4000 grid
    const std::vector<uint8_t> file = krlgen::MakeFile(t);
    ASSERT_TRUE(krlgen::WriteFile(dir.File("big.krl"), file));
    ASSERT_EQ(RunKrlhost({"open", dir.File("big.krl"), dir.File("plain.png")}).exitCode, 0);
    krltest::PngFile image = krltest::ReadPng(dir.File("plain.png"));
    ASSERT_EQ(image.width, 4000u);
    ASSERT_EQ(image.height, 4000u);
    image.interlaced = true;
    krltest::WritePng(dir.File("adam7.png"), image);

    // The least of a ladder of limits at which the plain PNG saves.
    long plainLimit = 0;
    for (long megabytes = 24; megabytes <= 512 && plainLimit == 0; megabytes += 8) {
        RunOptions limited;
        limited.addressSpaceBytes = megabytes << 20;
        if (RunKrlhost({"save", dir.File("plain.png"), dir.File("plain.krl")}, limited).exitCode == 0)
            plainLimit = megabytes << 20;
    }
    ASSERT_GT(plainLimit, 0);
    ASSERT_TRUE(Bytes(dir.File("plain.krl")) == file);

    RunOptions limited;
    limited.addressSpaceBytes = plainLimit + (40L << 20);
    const ProgramRun r = RunKrlhost({"save", dir.File("adam7.png"), dir.File("adam7.krl")}, limited);
    EXPECT_EQ(r.signal, 0) << r.err;
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Bytes(dir.File("adam7.krl")) == file);
}

// One interlaced PNG too large to read in bands is refused at its header, with the way out.
TEST_F(KrlhostSafety, AnInterlacedPngPastTheLimitIsRefusedWithTheWayOut) {
    if (krltest::kUnderAddressSanitizer)
        GTEST_SKIP() << krltest::kMemoryBoundsSkip;
    krltest::PngFile tiny;
    tiny.width = tiny.height = 1;
    tiny.interlaced = true;
    tiny.pixels.assign(4, 0);
    krltest::WritePng(dir.File("tiny.png"), tiny);
    const uint8_t header[13] = {0, 0, 0x7F, 0xFF, 0, 0, 0x7F, 0xFF, 8, 6, 0, 0, 1}; // 32767 x 32767 RGBA, Adam7
    const std::vector<uint8_t> huge =
        krltest::ReplaceChunkData(Bytes(dir.File("tiny.png")), "IHDR", std::vector<uint8_t>(header, header + 13));
    ASSERT_TRUE(krlgen::WriteFile(dir.File("huge.png"), huge));
    RunOptions limited;
    limited.addressSpaceBytes = 1L << 30;
    const ProgramRun r = RunKrlhost({"save", dir.File("huge.png"), dir.File("out.krl")}, limited);
    EXPECT_EQ(r.signal, 0) << r.err;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "krlhost: " + dir.File("huge.png") +
                         ": the PNG is interlaced and would need 4096 MB to read (at most 256 MB is read that way); "
                         "save it without interlacing\n");
    EXPECT_FALSE(fs::exists(dir.File("out.krl")));
}

// ---- The document chunk ----

TEST_F(KrlhostSafety, ADocumentChunkThatAppearsTwiceOrLiesAboutItsLengthIsRefused) {
    const std::vector<uint8_t> chunk = ChunkBytes(png, "kiNo");
    std::vector<uint8_t> data(chunk.begin() + 8, chunk.end() - 4);
    data[3] = 35; // the revert block's length field
    ASSERT_TRUE(krlgen::WriteFile(dir.File("before.png"), InsertChunk(png, "IDAT", chunk)));
    ASSERT_TRUE(krlgen::WriteFile(dir.File("after.png"), InsertChunk(png, "IEND", chunk)));
    ASSERT_TRUE(krlgen::WriteFile(dir.File("field.png"), krltest::ReplaceChunkData(png, "kiNo", data)));
    ASSERT_TRUE(krlgen::WriteFile(dir.File("old.krl"), old));
    const std::vector<std::string> before = Listing(dir);
    const std::string damaged = "the Kinorelle document information (kiNo chunk) is damaged: ";
    const std::string wayOut = "; give the original file with --like";
    const struct {
        const char* name;
        std::string reason;
    } cases[] = {
        {"before.png", "it appears more than once"},
        {"after.png", "it appears more than once"},
        {"field.png", "its document information is 35 bytes, expected 36"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun r = RunKrlhost({"save", dir.File(c.name), dir.File("old.krl")});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(r.err, "krlhost: " + dir.File(c.name) + ": " + damaged + c.reason + wayOut + "\n");
        EXPECT_TRUE(Bytes(dir.File("old.krl")) == old);
        EXPECT_EQ(Listing(dir), before);
    }
    // The original's document information serves where the chunk cannot.
    const ProgramRun like = RunKrlhost({"save", "--like", dir.File("in.krl"), dir.File("after.png"), dir.File("old.krl")});
    EXPECT_EQ(like.exitCode, 0) << like.err;
    EXPECT_TRUE(Bytes(dir.File("old.krl")) == krl);
}

} // namespace
