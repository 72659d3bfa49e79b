// Replacing a file only by a complete one: the target changes on commit alone, through a link
// to the file it names, and a target that is not a plain file of its own is refused (or, forced,
// replaced with a notice) in the words of the host that replaces it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "safe_output.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::TempDir;

const krl::Replacer kReplacer{"tester", "--force"};

TEST(SafeOutput, TheTargetChangesOnlyOnCommit) {
    TempDir dir;
    const std::string target = dir.File("t.krl");
    krlgen::WriteFile(target, {1, 2, 3});
    ::chmod(target.c_str(), 0640);
    {
        krl::SafeOutput out(target, kReplacer);
        { const krl::Status created = out.Create(); ASSERT_TRUE(created.ok()) << created.text(); }
        ASSERT_EQ(::write(out.fd(), "abcd", 4), 4);
        EXPECT_EQ(fs::path(out.temporaryPath()).parent_path(), fs::path(dir.path()));
    } // not committed
    EXPECT_EQ(krlgen::ReadFile(target), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    krl::SafeOutput out(target, kReplacer);
    ASSERT_TRUE(out.Create().ok());
    ASSERT_EQ(::write(out.fd(), "abcd", 4), 4);
    { const krl::Status committed = out.Commit(); ASSERT_TRUE(committed.ok()) << committed.text(); }
    EXPECT_EQ(krlgen::ReadFile(target), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    struct stat st {};
    ::stat(target.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    krl::SafeOutput nowhere(dir.File("no/such/folder/t.krl"), kReplacer);
    const krl::Status refused = nowhere.Create();
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.text().rfind("cannot create a temporary file in its folder: ", 0), 0u);
}

TEST(SafeOutput, ALinkedTargetIsReplacedThroughTheLink) {
    TempDir dir;
    fs::create_directory(dir.File("real"));
    const std::string real = dir.File("real/t.krl");
    const std::string link = dir.File("t.krl");
    krlgen::WriteFile(real, {1, 2, 3});
    fs::create_symlink(real, link);

    krl::SafeOutput out(link, kReplacer);
    { const krl::Status created = out.Create(); ASSERT_TRUE(created.ok()) << created.text(); }
    EXPECT_EQ(fs::path(out.temporaryPath()).parent_path(), fs::path(dir.File("real")))
        << "the temporary lies beside the file it replaces";
    ASSERT_EQ(::write(out.fd(), "ab", 2), 2);
    { const krl::Status committed = out.Commit(); ASSERT_TRUE(committed.ok()) << committed.text(); }
    EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
    EXPECT_EQ(krlgen::ReadFile(real), (std::vector<uint8_t>{'a', 'b'}));
}

// The temporary is named for the host that makes it; a leftover shows whose it is.
TEST(SafeOutput, TheTemporaryCarriesTheReplacersTag) {
    TempDir dir;
    krl::SafeOutput out(dir.File("t.krl"), {"someone", ""});
    ASSERT_TRUE(out.Create().ok());
    EXPECT_EQ(fs::path(out.temporaryPath()).filename().string().rfind(".t.krl.someone-", 0), 0u) << out.temporaryPath();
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
