// Every command that writes a file, run with the Nth fsync, rename or close of the run failing
// (support/syscall_faults.c, preloaded), N swept from 1 until a run reaches no fault. A fault
// before the rename fails the command and leaves the target as it was, no temporary beside it;
// a fault after it (the folder's fsync, or the close of the folder synced) leaves the new file
// in place and fails the command with one line saying the file may not survive a crash; a run
// the fault never reaches succeeds with the output of a run without the injector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/krlgen.h"
#include "tests/support/program_run.h"
#include "tests/support/reference.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::Listing;
using krltest::ProgramRun;
using krltest::RunOptions;
using krltest::TempDir;

// A folder's files by name with their bytes, or one file's bytes under its own name; nothing
// for a path that is not there.
using Contents = std::map<std::string, std::vector<uint8_t>>;

Contents ContentsOf(const std::string& path) {
    Contents out;
    std::error_code error;
    if (fs::is_directory(path, error)) {
        for (const auto& e : fs::directory_iterator(path))
            out[e.path().filename().string()] = krlgen::ReadFile(e.path().string());
    } else if (fs::exists(path, error)) {
        out[fs::path(path).filename().string()] = krlgen::ReadFile(path);
    }
    return out;
}

std::string Lines(const std::string& text) { return std::to_string(std::count(text.begin(), text.end(), '\n')); }

// What a file holds as text; empty when it is not there.
std::string TextOf(const std::string& path) {
    std::error_code error;
    if (!fs::exists(path, error))
        return {};
    const std::vector<uint8_t> bytes = krlgen::ReadFile(path);
    return {bytes.begin(), bytes.end()};
}

// The names in folder but name.
std::vector<std::string> ListingBut(const TempDir& folder, const std::string& name) {
    std::vector<std::string> names = Listing(folder);
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    return names;
}

// A command and the output it writes, a file or a folder of frames; old: the bytes a file
// target holds before the run, none when the target is not there yet.
struct Command {
    std::string name;
    std::vector<std::string> args;
    std::string target;
    std::optional<std::vector<uint8_t>> old;
    bool folder = false;
};

// The calls swept, each with the errno it fails with.
struct Fault {
    const char* call;
    int error;
};
constexpr Fault kFaults[] = {{"fsync", EIO}, {"fsync", ENOSPC}, {"rename", ENOSPC}, {"close", EIO}};

class KrlhostSyncFaults : public ::testing::Test {
protected:
    void SetUp() override {
        // 3 frames of 6 x 4 at 24 frames a second, opened to a PNG and taken apart into frames.
        krlgen::Trailer t = krlgen::Geometry(6, 4, 0, 3);
        t.framesPerSec = 24;
        krl = krlgen::MakeFile(krlref::AsSaved(t));
        ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), krl));
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"open", dir.File("in.krl"), dir.File("in.png")},
              std::vector<std::string>{"frames", dir.File("in.krl"), dir.File("in-frames")}}) {
            const ProgramRun r = krltest::Krlhost(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
    }

    std::vector<Command> Commands() const {
        const std::vector<uint8_t> old = {'o', 'l', 'd', '\n'};
        return {
            {"save", {"save", dir.File("in.png"), dir.File("out.krl")}, dir.File("out.krl"), old},
            {"open to PNG", {"open", dir.File("in.krl"), dir.File("out.png")}, dir.File("out.png"), old},
            {"open to PAM", {"open", "--threads", "2", dir.File("in.krl"), dir.File("out.pam")}, dir.File("out.pam"),
             std::nullopt},
            {"join", {"join", "--threads", "2", dir.File("in-frames"), dir.File("joined.krl")}, dir.File("joined.krl"),
             old},
            {"frames", {"frames", "--threads", "2", dir.File("in.krl"), dir.File("out-frames")}, dir.File("out-frames"),
             std::nullopt, true},
            {"thumbnail", {"thumbnail", dir.File("in.krl"), dir.File("thumb.png")}, dir.File("thumb.png"), old},
        };
    }

    // The target as it stood before the command.
    static void Restore(const Command& c) {
        std::error_code error;
        fs::remove_all(c.target, error);
        if (c.old) {
            ASSERT_TRUE(krlgen::WriteFile(c.target, *c.old));
        }
    }

    ProgramRun RunWithFault(const Command& c, const Fault& f, int at, const std::string& log) const {
        RunOptions options;
        options.watchdogSeconds = 120;
        // LD_PRELOAD splits its list at spaces too: the injector goes by its bare name, found in
        // its folder (which may hold one) through LD_LIBRARY_PATH.
        const std::filesystem::path shim(KRL_SYSCALL_FAULTS);
        options.env = {{"LD_PRELOAD", shim.filename().string()}, {"LD_LIBRARY_PATH", shim.parent_path().string()},
                       {"KRL_FAULT_CALL", f.call},
                       {"KRL_FAULT_AT", std::to_string(at)}, {"KRL_FAULT_ERRNO", std::to_string(f.error)},
                       {"KRL_FAULT_LOG", log},
                       // A sanitized krlhost takes a preloaded library after its runtime.
                       {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
        return krltest::Krlhost(c.args, options);
    }

    TempDir dir;
    TempDir logs;
    std::vector<uint8_t> krl;
};

TEST_F(KrlhostSyncFaults, AFailureBeforeTheRenameKeepsTheTargetAndOneAfterItSaysSo) {
    for (const Command& c : Commands()) {
        // What a run without the injector writes.
        Restore(c);
        const ProgramRun clean = krltest::Krlhost(c.args);
        ASSERT_EQ(clean.exitCode, 0) << c.name << ": " << clean.err;
        ASSERT_EQ(clean.err, "") << c.name;
        const Contents expected = ContentsOf(c.target);
        ASSERT_FALSE(expected.empty()) << c.name;
        if (c.name == "save" || c.name == "join") {
            EXPECT_EQ(expected.begin()->second, krl) << c.name << ": the round trip is not byte-identical";
        }

        for (const Fault& f : kFaults) {
            const std::string what = c.name + ", " + f.call + " failing with " + std::strerror(f.error);
            bool reachedEnd = false, sawAfter = false, sawBefore = false;
            for (int at = 1; at <= 200 && !reachedEnd; ++at) {
                SCOPED_TRACE(what + " at call " + std::to_string(at));
                Restore(c);
                const std::string name = fs::path(c.target).filename().string();
                const std::vector<std::string> before = ListingBut(dir, name);
                const Contents old = ContentsOf(c.target);
                const std::string log = logs.File("fault");
                fs::remove(log);
                const ProgramRun r = RunWithFault(c, f, at, log);
                const std::string hit = TextOf(log);
                if (hit.empty()) {
                    reachedEnd = true;
                    EXPECT_EQ(r.exitCode, 0) << r.err;
                    EXPECT_EQ(r.err, "");
                    EXPECT_EQ(ContentsOf(c.target), expected) << "not the output of a clean run";
                    continue;
                }
                EXPECT_EQ(Lines(hit), "1") << hit;
                EXPECT_EQ(r.exitCode, 1) << "the fault (" << hit << ") was reported as success: " << r.err;
                EXPECT_EQ(Lines(r.err), "1") << r.err;
                const bool afterRename = hit.find("folder") != std::string::npos;
                if (afterRename) {
                    sawAfter = true;
                    const std::string why = std::string(" failed (") + std::strerror(f.error) + "): the ";
                    const std::string reason = ": written, but the folder's sync" + why + "file may not survive a crash\n";
                    if (!c.folder) {
                        EXPECT_EQ(r.err, "krlhost: " + c.target + reason);
                    } else if (r.err.rfind("krlhost: " + c.target + ":", 0) == 0) {
                        // The folder of frames itself, made by the command.
                        EXPECT_EQ(r.err, "krlhost: " + c.target + ": written, but its parent folder's sync" + why +
                                             "folder may not survive a crash\n");
                    } else {
                        // A frame's file or the document file, in the folder.
                        EXPECT_EQ(r.err.rfind("krlhost: " + c.target + "/", 0), 0u) << r.err;
                        EXPECT_TRUE(r.err.ends_with(reason)) << r.err;
                    }
                    EXPECT_EQ(ContentsOf(c.target), expected) << "the new output is not in place: " << hit;
                } else {
                    sawBefore = true;
                    EXPECT_EQ(r.err.find("may not survive"), std::string::npos) << r.err;
                    EXPECT_EQ(ContentsOf(c.target), old) << "the target changed: " << hit;
                }
                // No temporary, and nothing else new, beside the target.
                EXPECT_EQ(ListingBut(dir, name), before) << hit;
            }
            EXPECT_TRUE(reachedEnd) << what << ": a fault on every one of 200 calls";
            EXPECT_TRUE(sawBefore) << what << ": no fault before the rename";
            if (std::string(f.call) != "rename") {
                EXPECT_TRUE(sawAfter) << what << ": no fault after the rename";
            }
        }
    }
}

} // namespace
