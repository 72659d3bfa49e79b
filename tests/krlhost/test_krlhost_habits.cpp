// What a command-line program is expected to do, run as a user would: --version, -- before a
// file whose name starts with a dash, -q keeping a terminal free of the progress bar, --yes
// answering the module's boxes on a terminal without a key, and reasons that name a folder or
// a device given where a file belongs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "krlgen.h"
#include "program_run.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::Krlhost;
using krltest::ProgramRun;
using krltest::TempDir;

krlgen::Trailer Small() { return krlgen::WithDerivedGrid(krlgen::Geometry(8, 8, 0, 10)); }

TEST(KrlhostHabits, VersionSaysTheProjectsVersion) {
    const ProgramRun r = Krlhost({"--version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, std::string("krlhost ") + KRL_PROJECT_VERSION + "\n");
    EXPECT_EQ(r.err, "");
}

TEST(KrlhostHabits, DoubleDashEndsTheOptions) {
    TempDir dir;
    // A file whose name looks like an option, in the current folder as a user would have it.
    krlgen::WriteFile(dir.File("-clip.krl"), krlgen::MakeFile(Small()));
    krltest::RunOptions here;
    const std::string script = "cd \"$1\" && exec \"$2\" \"${@:3}\"";
    auto inDir = [&](std::vector<std::string> args) {
        std::vector<std::string> all{"-c", script, "bash", dir.path(), krltest::KrlhostProgram()};
        all.insert(all.end(), args.begin(), args.end());
        return krltest::RunProgram("/bin/bash", all, here);
    };
    const ProgramRun without = inDir({"open", "-clip.krl", "out.png"});
    EXPECT_EQ(without.exitCode, 2);
    EXPECT_EQ(without.err, "krlhost: unknown option -clip.krl for open; to name the file -clip.krl, put -- before it "
                           "(krlhost open -- -clip.krl ...)\n");
    // With no such file, the option is only unknown.
    const ProgramRun unknown = inDir({"open", "-take2.krl", "out.png"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_EQ(unknown.err, "krlhost: unknown option -take2.krl for open (try krlhost --help)\n");
    const ProgramRun with = inDir({"open", "--", "-clip.krl", "out.png"});
    EXPECT_EQ(with.exitCode, 0) << with.err;
    EXPECT_TRUE(fs::exists(dir.File("out.png")));
    // Options before it still count, and after it even --help is a file name.
    const ProgramRun help = inDir({"info", "--json", "--", "--help"});
    EXPECT_EQ(help.exitCode, 1);
    EXPECT_EQ(help.LastLine().rfind("krlhost: --help: ", 0), 0u) << help.err;
    EXPECT_EQ(help.out.rfind("[\n  {\"file\": \"--help\"", 0), 0u) << help.out;
}

TEST(KrlhostHabits, QuietDrawsNoProgressBarOnATerminal) {
    TempDir dir;
    krlgen::WriteFile(dir.File("in.krl"), krlgen::MakeFile(Small()));
    krltest::RunOptions terminal;
    terminal.terminalColumns = 300;
    const ProgramRun loud = Krlhost({"open", dir.File("in.krl"), dir.File("a.png")}, terminal);
    ASSERT_EQ(loud.exitCode, 0) << loud.out;
    EXPECT_NE(loud.out.find("100%"), std::string::npos) << "the bar, without -q";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-q", "open", dir.File("in.krl"), dir.File("b.png")},
          std::vector<std::string>{"save", "--quiet", dir.File("a.png"), dir.File("b.krl")}}) {
        const ProgramRun quiet = Krlhost(args, terminal);
        EXPECT_EQ(quiet.exitCode, 0) << quiet.out;
        EXPECT_EQ(quiet.out, "") << "nothing on the terminal";
    }
    EXPECT_EQ(krlgen::ReadFile(dir.File("b.krl")), krlgen::ReadFile(dir.File("in.krl")));
}

// On a terminal the About box waits for Enter; with --yes it is shown and answered at once.
TEST(KrlhostHabits, YesAnswersTheBoxesWithoutWaiting) {
    krltest::RunOptions terminal;
    terminal.terminalColumns = 120;
    terminal.env = {{"CI", ""}}; // a CI run's own variable would keep every box off the terminal
    terminal.watchdogSeconds = 3;
    const ProgramRun waits = Krlhost({"about"}, terminal);
    EXPECT_NE(waits.signal, 0) << "without --yes the box waits for its key: " << waits.out;

    terminal.watchdogSeconds = 20;
    for (const char* flag : {"--yes", "-y"}) {
        const ProgramRun r = Krlhost({flag, "about"}, terminal);
        EXPECT_EQ(r.signal, 0) << flag;
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find("Kinorelle"), std::string::npos) << "the box is still shown: " << r.out;
    }
}

TEST(KrlhostHabits, AFolderOrADeviceGivenAsAFileIsCalledSo) {
    TempDir dir;
    fs::create_directory(dir.File("folder.krl"));
    const std::string folder = dir.File("folder.krl"), png = dir.File("x.png");
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"open", folder, png}, folder + ": cannot open: it is a folder, not a regular file"},
        {{"open", "/dev/zero", png}, "/dev/zero: cannot open: it is a character device, not a regular file"},
        {{"info", folder}, folder + ": cannot open: it is a folder, not a regular file"},
        {{"frames", "/dev/null", dir.File("f")}, "/dev/null: cannot open: it is a character device, not a regular file"},
        {{"thumbnail", folder, png}, folder + ": cannot open: it is a folder, not a regular file"},
        {{"save", folder, dir.File("y.krl")}, folder + ": cannot open: it is a folder, not a regular file"},
        {{"join", dir.File("nowhere"), dir.File("y.krl")}, dir.File("nowhere") + ": no such folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const ProgramRun r = Krlhost(c.args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "krlhost: " + c.line + "\n");
    }
    EXPECT_FALSE(fs::exists(dir.File("f"))) << "no folder made for a refused input";
}

} // namespace
