// What a command-line program is expected to do, run as a user would: --version, -- before a
// file whose name starts with a dash, -q keeping a terminal free of the progress bar, --yes
// answering the module's boxes on a terminal without a key, and reasons that name a folder or
// a device given where a file belongs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/krlgen.h"
#include "tests/support/program_run.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::Krlhost;
using krltest::Listing;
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

#ifndef _WIN32
// open IN - writes the image to standard output, a pipe as well as a file: byte for byte the
// file open IN OUT makes (PNG, or PAM with --pam), its document chunk rewritten at the end as
// in a file, so that it saves back exactly. A failed open sends nothing; nothing is left in
// the temporary folder.
TEST(KrlhostHabits, OpenWritesTheImageToStandardOutput) {
    TempDir dir;
    const std::vector<uint8_t> clip = krlgen::MakeFile(Small());
    krlgen::WriteFile(dir.File("in.krl"), clip);
    krlgen::WriteFile(dir.File("bad.krl"), std::vector<uint8_t>(50, 'x'));
    fs::create_directory(dir.File("tmp"));
    krltest::RunOptions options;
    options.env = {{"TMPDIR", dir.File("tmp")}};
    const struct {
        std::vector<std::string> flags;
        bool pam;
        const char* file; // what open IN FILE makes of the same
    } cases[] = {{{}, false, "a.png"}, {{}, true, "a.pam"}, {{"--level", "9", "--threads", "3"}, false, "b.png"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> toFile{"open"}, toStream{"open"};
        if (c.pam)
            toStream.push_back("--pam");
        for (auto* args : {&toFile, &toStream}) {
            args->insert(args->end(), c.flags.begin(), c.flags.end());
            args->push_back(dir.File("in.krl"));
        }
        toFile.push_back(dir.File(c.file));
        toStream.push_back("-");
        ASSERT_EQ(Krlhost(toFile).exitCode, 0);
        const std::vector<uint8_t> made = krlgen::ReadFile(dir.File(c.file));
        const ProgramRun piped = Krlhost(toStream, options); // standard output is a pipe
        EXPECT_EQ(piped.exitCode, 0) << piped.err;
        EXPECT_EQ(piped.err, "");
        EXPECT_TRUE(piped.out == std::string(made.begin(), made.end())) << "the same bytes as the file";
        const std::string redirected = dir.File(std::string("redirected-") + c.file);
        std::vector<std::string> shell{"-c", "f=$1; shift; exec \"$@\" > \"$f\"", "bash", redirected,
                                       krltest::KrlhostProgram()};
        shell.insert(shell.end(), toStream.begin(), toStream.end());
        ASSERT_EQ(krltest::RunProgram("/bin/bash", shell, options).exitCode, 0);
        EXPECT_TRUE(krlgen::ReadFile(redirected) == made) << "the same bytes into a redirected file";
    }
    // The PNG from the pipe goes back to the very file (its document chunk, rewritten once the
    // open ended, is whole).
    const ProgramRun png = Krlhost({"open", dir.File("in.krl"), "-"});
    krlgen::WriteFile(dir.File("piped.png"), std::vector<uint8_t>(png.out.begin(), png.out.end()));
    const ProgramRun save = Krlhost({"save", dir.File("piped.png"), dir.File("back.krl")});
    EXPECT_EQ(save.exitCode, 0) << save.err;
    EXPECT_EQ(krlgen::ReadFile(dir.File("back.krl")), clip);

    const ProgramRun refused = Krlhost({"open", dir.File("bad.krl"), "-"}, options);
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "") << "nothing sent for a failed open";
    EXPECT_EQ(refused.LastLine().rfind("krlhost: " + dir.File("bad.krl") + ": cannot open: ", 0), 0u) << refused.err;
    EXPECT_EQ(Listing(dir.File("tmp")), std::vector<std::string>()) << "no scratch file left";

    const ProgramRun pamToFile = Krlhost({"open", "--pam", dir.File("in.krl"), dir.File("c.pam")});
    EXPECT_EQ(pamToFile.exitCode, 2);
    EXPECT_EQ(pamToFile.err, "krlhost: open --pam writes to standard output: open --pam IN - (a file's name gives its "
                             "kind) (try krlhost --help)\n");
}

// Standard output on a terminal is refused before anything is read (open and frames); a reader that closes the
// pipe ends open as it ends cat (SIGPIPE, nothing said); a full device is one line.
TEST(KrlhostHabits, OpenToStandardOutputRefusesATerminalAndEndsLikeCat) {
    TempDir dir;
    krlgen::WriteFile(dir.File("in.krl"), krlgen::MakeFile(krlgen::WithDerivedGrid(krlgen::Geometry(300, 200, 0, 40))));
    krltest::RunOptions terminal;
    terminal.terminalColumns = 300;
    terminal.watchdogSeconds = 20;
    const struct {
        std::vector<std::string> args;
        std::string said;
    } screens[] = {
        {{"-q", "open", dir.File("in.krl"), "-"},
         "krlhost: standard output is a terminal; open IN - writes the image's bytes to a pipe or a "
         "redirected file (krlhost open clip.krl - | convert - clip.jpg)\r\n"},
        {{"-q", "frames", "--pam", dir.File("in.krl"), "-"},
         "krlhost: standard output is a terminal; frames IN - writes the frames' bytes to a pipe or a "
         "redirected file (krlhost frames --pam clip.krl - | ffmpeg -f image2pipe -c:v pam -i - ...)\r\n"},
    };
    for (const auto& c : screens) {
        SCOPED_TRACE(c.args[1]);
        const ProgramRun screen = Krlhost(c.args, terminal);
        EXPECT_EQ(screen.exitCode, 1);
        EXPECT_EQ(screen.out, c.said) << "refused before a byte reaches the terminal";
    }

    const std::string err = dir.File("err.txt");
    // Stored without compression, the image is many times what a pipe holds.
    const std::string script =
        "set -o pipefail; \"$1\" open --level 0 $3 \"$2\" - 2>\"$4\" | head -c 1 > /dev/null; echo $?";
    for (const char* pam : {"", "--pam"}) {
        SCOPED_TRACE(pam);
        const ProgramRun r = krltest::RunProgram(
            "/bin/bash", {"-c", script, "bash", krltest::KrlhostProgram(), dir.File("in.krl"), pam, err});
        EXPECT_EQ(r.out, "141\n") << "128 + SIGPIPE, as for cat";
        const std::vector<uint8_t> said = krlgen::ReadFile(err);
        EXPECT_EQ(std::string(said.begin(), said.end()), "");
    }
    const ProgramRun full = krltest::RunProgram(
        "/bin/bash", {"-c", "\"$1\" open \"$2\" - > /dev/full", "bash", krltest::KrlhostProgram(), dir.File("in.krl")});
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_EQ(full.err, "krlhost: standard output: cannot be written: No space left on device\n");
}
#endif

} // namespace
