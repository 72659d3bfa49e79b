// Replacing a file only by a complete one: the target changes on commit alone, through a link
// to the file it names, whatever its name's length, and neither a kill nor a folder renamed
// under the save leaves a temporary; a target that is not a plain file of its own is refused
// (or, forced, replaced with a notice) in the words of the host that replaces it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "hostlib/safe_output.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::TempDir;

const krl::Replacer kReplacer{"tester", "--force"};

// Whether this system and the tests' file system make unnamed files, asked without the code
// under test, so that a fall back to a named temporary here is seen as the fault it is.
bool UnnamedFilesWork(const std::string& folder) {
#ifdef O_TMPFILE
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
#else
    (void)folder;
    return false;
#endif
}

// Both kinds of temporary, named as a trace says.
const struct {
    krl::TemporaryKind kind;
    const char* name;
} kKinds[] = {{krl::TemporaryKind::unnamedWherePossible, "unnamed where possible"}, {krl::TemporaryKind::named, "named"}};

// The folder that holds the temporary, named or not: an unnamed file still has one, which the
// system shows as "FOLDER/#INODE (deleted)".
fs::path FolderOfTemporary(const krl::SafeOutput& out) {
    if (!out.temporaryIsUnnamed())
        return fs::canonical(fs::path(out.temporaryPath()).parent_path());
    return fs::read_symlink("/proc/self/fd/" + std::to_string(out.fd())).parent_path();
}

// A named temporary is ".<tag>-" and six letters or digits, whatever the target's name.
bool IsShortName(const std::string& name, const std::string& tag) {
    const std::string stem = "." + tag + "-";
    return name.size() == stem.size() + 6 && name.rfind(stem, 0) == 0 &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0; });
}

TEST(SafeOutput, TheTargetChangesOnlyOnCommit) {
    for (const auto& k : kKinds) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const std::string target = dir.File("t.krl");
        krlgen::WriteFile(target, {1, 2, 3});
        ::chmod(target.c_str(), 0640);
        {
            krl::SafeOutput out(target, kReplacer, k.kind);
            { const krl::Status created = out.Create(); ASSERT_TRUE(created.ok()) << created.text(); }
            ASSERT_EQ(::write(out.fd(), "abcd", 4), 4);
            EXPECT_EQ(FolderOfTemporary(out), fs::canonical(dir.path()));
        } // not committed
        EXPECT_EQ(krlgen::ReadFile(target), (std::vector<uint8_t>{1, 2, 3}));
        EXPECT_EQ(krltest::Listing(dir), std::vector<std::string>{"t.krl"});

        krl::SafeOutput out(target, kReplacer, k.kind);
        ASSERT_TRUE(out.Create().ok());
        ASSERT_EQ(::write(out.fd(), "abcd", 4), 4);
        { const krl::Status committed = out.Commit(); ASSERT_TRUE(committed.ok()) << committed.text(); }
        EXPECT_EQ(krlgen::ReadFile(target), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
        struct stat st {};
        ::stat(target.c_str(), &st);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(krltest::Listing(dir), std::vector<std::string>{"t.krl"});

        krl::SafeOutput nowhere(dir.File("no/such/folder/t.krl"), kReplacer, k.kind);
        const krl::Status refused = nowhere.Create();
        EXPECT_FALSE(refused.ok());
        EXPECT_EQ(refused.text().rfind("cannot create a temporary file in its folder: ", 0), 0u);
    }
}

TEST(SafeOutput, ALinkedTargetIsReplacedThroughTheLink) {
    for (const auto& k : kKinds) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        fs::create_directory(dir.File("real"));
        const std::string real = dir.File("real/t.krl");
        const std::string link = dir.File("t.krl");
        krlgen::WriteFile(real, {1, 2, 3});
        fs::create_symlink(real, link);

        krl::SafeOutput out(link, kReplacer, k.kind);
        { const krl::Status created = out.Create(); ASSERT_TRUE(created.ok()) << created.text(); }
        EXPECT_EQ(FolderOfTemporary(out), fs::canonical(dir.File("real")))
            << "the temporary lies beside the file it replaces";
        ASSERT_EQ(::write(out.fd(), "ab", 2), 2);
        { const krl::Status committed = out.Commit(); ASSERT_TRUE(committed.ok()) << committed.text(); }
        EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
        EXPECT_EQ(krlgen::ReadFile(real), (std::vector<uint8_t>{'a', 'b'}));
        EXPECT_EQ(krltest::Listing(dir.File("real")), std::vector<std::string>{"t.krl"});
    }
}

// Where the system makes unnamed files the temporary is one, invisible in the folder; a named
// one is short and carries the tag of the host that makes it, so a leftover shows whose it is.
TEST(SafeOutput, TheTemporaryIsUnnamedOrShortAndTagged) {
    TempDir dir;
    {
        krl::SafeOutput out(dir.File("t.krl"), {"someone", ""}, krl::TemporaryKind::named);
        ASSERT_TRUE(out.Create().ok());
        EXPECT_FALSE(out.temporaryIsUnnamed());
        EXPECT_TRUE(IsShortName(fs::path(out.temporaryPath()).filename().string(), "someone")) << out.temporaryPath();
        EXPECT_EQ(krltest::Listing(dir), std::vector<std::string>{fs::path(out.temporaryPath()).filename().string()});
    }
    if (!UnnamedFilesWork(dir.path()))
        GTEST_SKIP() << "no unnamed files here";
    krl::SafeOutput out(dir.File("t.krl"), {"someone", ""});
    ASSERT_TRUE(out.Create().ok());
    EXPECT_TRUE(out.temporaryIsUnnamed());
    EXPECT_EQ(out.temporaryPath(), "");
    ASSERT_EQ(::write(out.fd(), "ab", 2), 2);
    EXPECT_TRUE(krltest::Listing(dir).empty()) << "nothing in the folder until the commit";
    ASSERT_TRUE(out.Commit().ok());
    EXPECT_EQ(krltest::Listing(dir), std::vector<std::string>{"t.krl"});
}

// Every name the system allows for the target works: the temporary's name does not grow with it.
TEST(SafeOutput, ATargetNameOfTheLongestLegalLengthIsReplaced) {
    for (const auto& k : kKinds) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const std::string name = std::string(251, 'n') + ".krl";
        ASSERT_EQ(name.size(), 255u);
        for (bool existing : {false, true}) {
            SCOPED_TRACE(existing ? "over an old file" : "a new file");
            if (existing) {
                ASSERT_TRUE(krlgen::WriteFile(dir.File(name), {9}));
            }
            krl::SafeOutput out(dir.File(name), kReplacer, k.kind);
            { const krl::Status created = out.Create(); ASSERT_TRUE(created.ok()) << created.text(); }
            ASSERT_EQ(::write(out.fd(), "abc", 3), 3);
            { const krl::Status committed = out.Commit(); ASSERT_TRUE(committed.ok()) << committed.text(); }
            EXPECT_EQ(krlgen::ReadFile(dir.File(name)), (std::vector<uint8_t>{'a', 'b', 'c'}));
            EXPECT_EQ(krltest::Listing(dir), std::vector<std::string>{name});
        }
    }
}

// A save killed part way (SIGKILL: no handler, no destructor) in a child process of its own.
// An unnamed temporary dies with it; a named one is the one thing it can leave, under the
// name a person can recognise.
TEST(SafeOutput, AKilledSaveLeavesTheTargetAndNoUnnamedTemporary) {
    for (const auto& k : kKinds) {
        SCOPED_TRACE(k.name);
        TempDir dir;
        const std::string target = dir.File("t.krl");
        ASSERT_TRUE(krlgen::WriteFile(target, {1, 2, 3}));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            krl::SafeOutput out(target, kReplacer, k.kind);
            if (out.Create().ok() && ::write(out.fd(), "abcd", 4) == 4)
                ::kill(::getpid(), SIGKILL);
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child did not reach the kill";
        EXPECT_EQ(krlgen::ReadFile(target), (std::vector<uint8_t>{1, 2, 3}));
        std::vector<std::string> left = krltest::Listing(dir);
        left.erase(std::remove(left.begin(), left.end(), "t.krl"), left.end());
        if (k.kind == krl::TemporaryKind::unnamedWherePossible && UnnamedFilesWork(dir.path())) {
            EXPECT_TRUE(left.empty()) << left.front();
        } else {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_TRUE(IsShortName(left.front(), kReplacer.tag)) << left.front();
        }
    }
}

// The folder is renamed between Create and the end of the save. The commit lands in the
// folder under its new name; a save not committed leaves the old target there alone. Nothing
// is created under the old name and no temporary stays anywhere.
TEST(SafeOutput, AFolderRenamedDuringASaveKeepsNoTemporary) {
    for (const auto& k : kKinds) {
        for (bool commit : {true, false}) {
            SCOPED_TRACE(std::string(k.name) + (commit ? ", committed" : ", discarded"));
            TempDir dir;
            fs::create_directory(dir.File("before"));
            ASSERT_TRUE(krlgen::WriteFile(dir.File("before/t.krl"), {1, 2, 3}));
            krl::SafeOutput out(dir.File("before/t.krl"), kReplacer, k.kind);
            ASSERT_TRUE(out.Create().ok());
            ASSERT_EQ(::write(out.fd(), "abcd", 4), 4);
            fs::rename(dir.File("before"), dir.File("after"));
            if (commit) {
                const krl::Status committed = out.Commit();
                EXPECT_TRUE(committed.ok()) << committed.text();
            } else {
                out.Discard();
            }
            EXPECT_EQ(krltest::Listing(dir), std::vector<std::string>{"after"});
            EXPECT_EQ(krltest::Listing(dir.File("after")), std::vector<std::string>{"t.krl"});
            EXPECT_EQ(krlgen::ReadFile(dir.File("after/t.krl")),
                      commit ? (std::vector<uint8_t>{'a', 'b', 'c', 'd'}) : (std::vector<uint8_t>{1, 2, 3}));
        }
    }
}

// Each target a replacement would harm: refused unforced, in the host's words (its force option
// named when it has one); forced, replaced with a notice.
TEST(SafeOutput, HarmfulTargetsAreRefusedOrReplacedWithANotice) {
    TempDir dir;
    const std::string linked = dir.File("linked.krl"), readOnly = dir.File("read-only.krl");
    krlgen::WriteFile(linked, {1});
    ASSERT_EQ(::link(linked.c_str(), dir.File("other.krl").c_str()), 0);
    krlgen::WriteFile(readOnly, {2});
    ::chmod(readOnly.c_str(), 0444);
    const struct {
        std::string target;
        krl::Replacer by;
        std::string refusal, notice;
    } cases[] = {
        {linked, {"t", "--force"}, "not replaced: it has 1 other hard link; --force replaces it and splits the link",
         "replaced with --force; the link is split: its 1 other hard link keeps the old contents"},
        {linked, {"t", ""}, "not replaced: it has 1 other hard link",
         "replaced anyway; the link is split: its 1 other hard link keeps the old contents"},
        {readOnly, {"t", "-f"}, "not replaced: it is read-only; -f replaces it anyway",
         "replaced with -f although it was read-only; the new file is read-only too"},
        {readOnly, {"t", ""}, "not replaced: it is read-only",
         "replaced anyway although it was read-only; the new file is read-only too"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.by.forceOption);
        krl::SafeOutput refused(c.target, c.by);
        const krl::Status s = refused.CheckTarget(false);
        EXPECT_EQ(s.text(), c.refusal);
        EXPECT_FALSE(s.ok());
        krl::SafeOutput forced(c.target, c.by);
        ASSERT_TRUE(forced.CheckTarget(true).ok());
        EXPECT_EQ(forced.notices(), std::vector<std::string>{c.notice});
    }

    ASSERT_EQ(::mkfifo(dir.File("pipe.krl").c_str(), 0600), 0);
    fs::create_directory(dir.File("folder.krl"));
    fs::create_symlink(dir.File("pipe.krl"), dir.File("to-pipe.krl"));
    for (bool force : {false, true}) {
        EXPECT_EQ(krl::SafeOutput(dir.File("pipe.krl"), kReplacer).CheckTarget(force).text(),
                  "not replaced: it is a named pipe (FIFO), not a regular file");
        EXPECT_EQ(krl::SafeOutput(dir.File("folder.krl"), kReplacer).CheckTarget(force).text(),
                  "not replaced: it is a folder, not a regular file");
        EXPECT_EQ(krl::SafeOutput(dir.File("to-pipe.krl"), kReplacer).CheckTarget(force).text(),
                  "not replaced: it links to " + fs::canonical(dir.File("pipe.krl")).string() + ", a named pipe (FIFO), not a regular file");
    }
    krl::SafeOutput fresh(dir.File("new.krl"), kReplacer);
    EXPECT_TRUE(fresh.CheckTarget(false).ok());
    EXPECT_TRUE(fresh.notices().empty());
}

// A target that is the input under another name is refused; another file, or one not there
// yet, is not.
TEST(SafeOutput, TheInputUnderAnotherNameIsRefused) {
    TempDir dir;
    const std::string input = dir.File("in.krl");
    krlgen::WriteFile(input, {1});
    krlgen::WriteFile(dir.File("other.krl"), {1});
    ASSERT_EQ(::link(input.c_str(), dir.File("hard.krl").c_str()), 0);
    fs::create_symlink(input, dir.File("soft.krl"));
    for (const char* name : {"in.krl", "hard.krl", "soft.krl", "./in.krl"}) {
        const krl::Status s = krl::SafeOutput(dir.File(name), kReplacer).RefuseSameFile(input, "the input ");
        EXPECT_EQ(s.text(), "not replaced: it is the same file as the input " + input) << name;
    }
    EXPECT_TRUE(krl::SafeOutput(dir.File("other.krl"), kReplacer).RefuseSameFile(input, "the input ").ok());
    EXPECT_TRUE(krl::SafeOutput(dir.File("new.krl"), kReplacer).RefuseSameFile(input, "the input ").ok());
}

} // namespace
