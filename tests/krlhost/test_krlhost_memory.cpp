// krlhost when memory runs out, run end to end: every command under a ladder of address-space
// limits either does what it does without one or fails in one line that says memory ran out,
// and a module file the system cannot load is reported as such, with the loader's reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/krlgen.h"
#include "tests/support/program_run.h"
#include "tests/support/reference.h"
#include "tests/support/sanitizers.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::ProgramRun;
using krltest::RunOptions;
using krltest::TempDir;

ProgramRun RunKrlhost(const std::vector<std::string>& args, RunOptions options = {}) {
    options.watchdogSeconds = 60;
    return krltest::Krlhost(args, options);
}

// Every file under folder with its bytes, by its path relative to folder.
std::map<std::string, std::vector<uint8_t>> Tree(const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            files[fs::relative(e.path(), folder).string()] = krlgen::ReadFile(e.path().string());
        else
            files[fs::relative(e.path(), folder).string() + "/"] = {};
    return files;
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// A sequence of 4 MB (13 frames of 320 x 240), the PNG an open makes of it and the folder its
// frames go to, each made without a limit; every command then runs into an empty folder.
class KrlhostMemory : public ::testing::Test {
protected:
    void SetUp() override {
        sequence = krlgen::MakeFile(krlref::AsSaved(krlgen::Geometry(320, 240, 0, 13)));
        ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), sequence));
        ASSERT_EQ(RunKrlhost({"open", dir.File("in.krl"), dir.File("in.png")}).exitCode, 0);
        ASSERT_EQ(RunKrlhost({"frames", dir.File("in.krl"), dir.File("parts")}).exitCode, 0);
    }
    std::string Out(const std::string& name) const { return (fs::path(dir.path()) / "out" / name).string(); }
    TempDir dir;
    std::vector<uint8_t> sequence;
};

// From a limit too small for the program to start (its libraries do not fit) to one where every
// command succeeds: at each, no signal, and either the result of a run without the limit (the
// same output files, the same standard output) or exit 1 with one line that says memory ran out
// and nothing left in the output folder. Only the system's loader, before krlhost runs, may
// refuse in words of its own, and only below every limit at which krlhost started.
TEST_F(KrlhostMemory, EveryCommandSucceedsOrSaysInOneLineThatMemoryRanOut) {
    if (krltest::kUnderAddressSanitizer)
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space, so the program cannot start under "
                        "ulimit -v; the plain builds run this sweep";
    const struct {
        const char* name;
        std::vector<std::string> args;
    } commands[] = {
        {"open to PNG", {"open", dir.File("in.krl"), Out("o.png")}},
        {"open to PAM", {"open", dir.File("in.krl"), Out("o.pam")}},
        {"save", {"save", dir.File("in.png"), Out("s.krl")}},
        {"info", {"info", dir.File("in.krl")}},
        {"frames into a folder", {"frames", dir.File("in.krl"), Out("frames")}},
        {"frames to standard output", {"frames", dir.File("in.krl"), "-"}},
        {"join", {"join", dir.File("parts"), Out("j.krl")}},
        {"thumbnail", {"thumbnail", dir.File("in.krl"), Out("t.png")}},
    };
    const long limits[] = {4, 8, 12, 16, 24, 32, 48, 64, 96};
    const std::string out = (fs::path(dir.path()) / "out").string();
    std::string ladders; // each command's outcomes, limit by limit: _ not started, m memory, . done
    for (const auto& c : commands) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        fs::create_directory(out);
        const ProgramRun unlimited = RunKrlhost(c.args);
        ASSERT_EQ(unlimited.exitCode, 0) << unlimited.err;
        const auto expected = Tree(out);
        bool started = false;
        std::string outcomes;
        for (const long megabytes : limits) {
            SCOPED_TRACE("within " + std::to_string(megabytes) + " MB");
            fs::remove_all(out);
            fs::create_directory(out);
            RunOptions limited;
            limited.addressSpaceBytes = megabytes << 20;
            const ProgramRun r = RunKrlhost(c.args, limited);
            ASSERT_EQ(r.signal, 0) << r.err;
            if (r.exitCode == 127 && !started) {
                EXPECT_NE(r.err.find("error while loading shared libraries"), std::string::npos) << r.err;
                outcomes += '_';
                continue;
            }
            started = true;
            if (r.exitCode == 0) {
                EXPECT_EQ(r.err, "");
                EXPECT_TRUE(r.out == unlimited.out) << "standard output differs";
                EXPECT_TRUE(Tree(out) == expected) << "the output files differ";
                outcomes += '.';
                continue;
            }
            outcomes += 'm';
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_EQ(Lines(r.err), 1u) << r.err;
            EXPECT_EQ(r.err.rfind("krlhost: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find("memory"), std::string::npos) << r.err;
            EXPECT_TRUE(Tree(out).empty()) << "a failure left files behind";
        }
        // The ladder spans both ends: the least limit is too small, the largest is enough.
        EXPECT_NE(outcomes.front(), '.') << outcomes;
        EXPECT_EQ(outcomes.back(), '.') << outcomes;
        ladders += std::string(c.name) + ": " + outcomes + "\n";
    }
    // Between the two, the commands that hold frames and buffers meet limits they cannot work in.
    EXPECT_NE(ladders.find('m'), std::string::npos) << ladders;
}

// A file of the plug-in folder that the system's loader refuses is named in the one line, with
// the loader's reason, where krlhost would otherwise say that no module handles '.krl' files.
TEST_F(KrlhostMemory, AModuleTheSystemCannotLoadIsNamedWithTheLoadersReason) {
    TempDir text, needy;
    const std::string notElf = (fs::path(text.path()) / "Kinorelle.QPI").string();
    ASSERT_TRUE(krlgen::WriteFile(notElf, std::vector<uint8_t>(200, 'x')));
    // The real module, with the name of the library it needs changed to one that is nowhere.
    std::vector<uint8_t> module = krlgen::ReadFile(KRL_MODULE_PATH);
    const std::string needed = "libkrlwin.so", missing = "libkrlwiX.so";
    const auto at = std::search(module.begin(), module.end(), needed.begin(), needed.end());
    ASSERT_NE(at, module.end());
    std::copy(missing.begin(), missing.end(), at);
    const std::string lacking = (fs::path(needy.path()) / "Kinorelle.QPI").string();
    ASSERT_TRUE(krlgen::WriteFile(lacking, module));

    const struct {
        const TempDir& folder;
        std::string module;
        std::string reason; // what the loader says after the module's name
    } folders[] = {
        {text, notElf, "invalid ELF header"},
        {needy, lacking, missing + ": cannot open shared object file: No such file or directory"},
    };
    for (const auto& f : folders) {
        const std::string said = ": the format module " + f.module + " cannot be loaded: ";
        const struct {
            std::vector<std::string> args;
            std::string about; // the file the line is about
        } commands[] = {
            {{"open", dir.File("in.krl"), dir.File("o.png")}, dir.File("in.krl")},
            {{"save", dir.File("in.png"), dir.File("s.krl")}, dir.File("s.krl")},
            {{"frames", dir.File("in.krl"), dir.File("f")}, dir.File("in.krl")},
            {{"join", dir.File("parts"), dir.File("j.krl")}, dir.File("j.krl")},
            {{"thumbnail", dir.File("in.krl"), dir.File("t.png")}, dir.File("in.krl")},
            {{"info", dir.File("in.krl")}, dir.File("in.krl")},
        };
        for (const auto& c : commands) {
            SCOPED_TRACE(f.module + ": " + c.args[0]);
            std::vector<std::string> args = {"--plugins", f.folder.path()};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const ProgramRun r = RunKrlhost(args);
            EXPECT_EQ(r.signal, 0);
            EXPECT_EQ(r.exitCode, 1);
            ASSERT_EQ(Lines(r.err), 1u) << r.err;
            EXPECT_EQ(r.err.rfind("krlhost: " + c.about + said, 0), 0u) << r.err;
            // The loader's words, with the module's name it starts them with said once.
            EXPECT_NE(r.err.find(f.reason), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find(f.module + ": "), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(dir.File("o.png")) || fs::exists(dir.File("s.krl")) ||
                         fs::exists(dir.File("f")) || fs::exists(dir.File("j.krl")) || fs::exists(dir.File("t.png")));
        }
        // about has no file to name: the folder, and the same reason.
        const ProgramRun about = RunKrlhost({"--plugins", f.folder.path(), "about"});
        EXPECT_EQ(about.exitCode, 1);
        EXPECT_EQ(about.err.rfind("krlhost: " + f.folder.path() + ": no usable format module found: the format module " +
                                      f.module + " cannot be loaded: ",
                                  0),
                  0u)
            << about.err;
    }
}

} // namespace
