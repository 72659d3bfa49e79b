// krlhost.exe on the Windows module: every case starts the program as a user would (a new
// process, the module found in plugins\ beside it) and checks its exit code, its one-line
// report and the files it leaves behind. Images are PAM here; PNG has test_win32_krlhost_png.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/krlgen.h"
#include "tests/support/krlhost_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::InterruptedKrlhost;
using krltest::Krlhost;
using krltest::Listing;
using krltest::OpenedTrailer;
using krltest::ProgramRun;
using krltest::RefusedLine;
using krltest::RunOptions;
using krltest::TempDir;

// A PAM image as krlhost writes it: RGB_ALPHA, 8 bits.
struct Pam {
    // A width of 0 means that ReadPam refused the file, which is why tests check it before they
    // use the pixels.
    int32_t width = 0, height = 0;
    // Four bytes a pixel, row after row without padding: 2 x 3 pixels take 24 bytes.
    std::vector<uint8_t> pixels;
};

// ReadPam rebuilds the header from this same format and compares bytes, so a change here changes
// both what the tests write and what they accept from krlhost.
const char kPamHeader[] = "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";

std::string PamHeader(int32_t width, int32_t height) {
    // The fixed text takes 63 characters and two 32-bit numbers at most 11 each, 85 in all, so 128
    // leaves room for the terminating null.
    char text[128];
    std::snprintf(text, sizeof text, kPamHeader, static_cast<int>(width), static_cast<int>(height));
    return text;
}

// Reads back exactly the header krlhost writes, then the pixels; an empty image otherwise.
Pam ReadPam(const std::string& path) {
    const std::vector<uint8_t> bytes = krlgen::ReadFile(path);
    const std::string text(bytes.begin(), bytes.end());
    Pam pam;
    int w = 0, h = 0;
    if (std::sscanf(text.c_str(), "P7\nWIDTH %d\nHEIGHT %d\n", &w, &h) != 2)
        return {};
    // sscanf is used only to get the two numbers; it is lax about white space and does not look
    // past the height. The strict check is this one: the header rebuilt from the numbers must
    // match byte for byte, and the file must end exactly with the last pixel.
    const std::string header = PamHeader(w, h);
    if (text.compare(0, header.size(), header) != 0 ||
        bytes.size() != header.size() + static_cast<size_t>(w) * static_cast<size_t>(h) * 4)
        return {};
    pam.width = w;
    pam.height = h;
    pam.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header.size()), bytes.end());
    return pam;
}

// Writes the pixels as given, without checking their count against the size, so the caller must
// keep the two in step. The assertion leaves only this helper when it fails; the calling test goes
// on.
void WritePam(const std::string& path, const Pam& pam) {
    const std::string header = PamHeader(pam.width, pam.height);
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), pam.pixels.begin(), pam.pixels.end());
    ASSERT_TRUE(krlgen::WriteFile(path, bytes));
}

std::vector<uint8_t> Bytes(const std::string& path) { return krlgen::ReadFile(path); }

class KrlhostExe : public krltest::KrlhostFixture {};

// ---- Round trips ----

class RoundTrip : public KrlhostExe, public ::testing::WithParamInterface<krltest::NamedTrailer> {};

// Open is checked against the pixels that ExpectedImage works out from the trailer and the file,
// save against the original file's own bytes. The PAM goes from one to the other untouched, so a
// byte that differs in back.krl was changed on the way.
TEST_P(RoundTrip, OpenGivesTheGridAndSaveLikeTheOriginalGivesTheSameFile) {
    const krlgen::Trailer t = GetParam().trailer;
    const std::vector<uint8_t> file = MakeAndOpen(t, "in.krl", "in.pam");

    const Pam pam = ReadPam(dir.File("in.pam"));
    const krl::Image expected = krltest::ExpectedImage(t, file);
    ASSERT_EQ(pam.width, expected.width);
    ASSERT_EQ(pam.height, expected.height);
    EXPECT_TRUE(pam.pixels == expected.pixels);

    const ProgramRun save = Krlhost({"save", "--like", dir.File("in.krl"), dir.File("in.pam"), dir.File("back.krl")});
    ASSERT_EQ(save.exitCode, 0) << save.err;
    EXPECT_EQ(save.err, "");
    EXPECT_TRUE(Bytes(dir.File("back.krl")) == file);

    // Saving over an existing file replaces it whole.
    ASSERT_TRUE(krlgen::WriteFile(dir.File("old.krl"), std::vector<uint8_t>(file.size() * 2 + 100, 0x5A)));
    // The old file is more than twice as long as the new one, so a save that wrote over it without
    // cutting it would leave 0x5A bytes at the end.
    const ProgramRun over = Krlhost({"save", "--like", dir.File("in.krl"), dir.File("in.pam"), dir.File("old.krl")});
    ASSERT_EQ(over.exitCode, 0) << over.err;
    EXPECT_TRUE(Bytes(dir.File("old.krl")) == file);
    // The exact list of names also catches a temporary file left behind by a save that otherwise
    // succeeded.
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"back.krl", "in.krl", "in.pam", "old.krl"}));
}

INSTANTIATE_TEST_SUITE_P(Geometries, RoundTrip, ::testing::ValuesIn(krltest::KrlhostShapes()),
                         krltest::TestNameOf);

// A repainted frame reaches the file, and only its bytes change.
TEST_F(KrlhostExe, ARepaintedFrameChangesOnlyThatFrame) {
    const krlgen::Trailer t = OpenedTrailer(3, 2000, 1, 31); // 3 columns of 11 rows
    const std::vector<uint8_t> file = MakeAndOpen(t, "in.krl", "in.pam");
    Pam pam = ReadPam(dir.File("in.pam"));
    ASSERT_GT(pam.width, 0);
    // With several columns a frame's rows do not lie next to each other in the image, so the row
    // stride given to RepaintFrame matters.
    ASSERT_GT(t.columns, 1);
    // Two results come from this call: the frame is painted into pam.pixels, and the file bytes a
    // correct save must give are returned. The value depends on x, y and the channel, so swapped
    // channels or shifted rows would show: x = 2, y = 1, c = 1 gives 0x30 + 1 + 2 + 3 = 0x36.
    const std::vector<uint8_t> expected = krltest::RepaintFrame(
        t, 17, pam.pixels, static_cast<size_t>(pam.width) * 4, file,
        [](int32_t x, int32_t y, int c) { return static_cast<uint8_t>(0x30 + c + x + 3 * y); });
    // Must follow RepaintFrame, as it writes the pixels painted there.
    WritePam(dir.File("edited.pam"), pam);

    ExpectSaveGives({"save", "--like", dir.File("in.krl"), dir.File("edited.pam"), dir.File("out.krl")}, expected, file);
}

// ---- Refusals ----

// The module's message box returns at once without a display; the host still reports the
// refusal in one line and creates nothing.
TEST_F(KrlhostExe, AnImageResizedByOnePixelIsRefusedByTheModule) {
    const krlgen::Trailer t = OpenedTrailer(4, 3, 0, 6);
    MakeAndOpen(t, "in.krl", "in.pam");
    const Pam original = ReadPam(dir.File("in.pam"));
    ASSERT_GT(original.width, 0);
    // One pixel wider, one taller and one narrower, each with the other side unchanged.
    for (const auto& [dw, dh] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{-1, 0}}) {
        Pam pam;
        pam.width = original.width + dw;
        pam.height = original.height + dh;
        // The pixels are sized to the new dimensions, so the PAM itself is well formed and only
        // its size against the original can cause the refusal.
        pam.pixels.assign(static_cast<size_t>(pam.width) * pam.height * 4, 7);
        WritePam(dir.File("resized.pam"), pam);
        const ProgramRun r = Krlhost({"save", "--like", dir.File("in.krl"), dir.File("resized.pam"), dir.File("out.krl")});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.LastLine(), RefusedLine(dir.File("out.krl")));
        EXPECT_FALSE(fs::exists(dir.File("out.krl")));
    }
    // Each round overwrites resized.pam, so it is listed once.
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"in.krl", "in.pam", "resized.pam"}));
}

// ---- Failures keep what was there ----

TEST_F(KrlhostExe, AFailedSaveLeavesTheOldFileAndNoTemporary) {
    const krlgen::Trailer t = OpenedTrailer(16, 16, 0, 12);
    MakeAndOpen(t, "in.krl", "in.pam");
    // Length and content both differ from a real save, so any write to old.krl shows in the
    // comparisons below.
    const std::vector<uint8_t> old(5000, 0x6F);
    ASSERT_TRUE(krlgen::WriteFile(dir.File("old.krl"), old));
    const std::vector<uint8_t> pam = Bytes(dir.File("in.pam"));
    // One byte short: the header still promises the full size, and the end is missed only while
    // the pixels are read.
    ASSERT_TRUE(krlgen::WriteFile(dir.File("cut.pam"), std::vector<uint8_t>(pam.begin(), pam.end() - 1)));
    ASSERT_TRUE(krlgen::WriteFile(dir.File("junk.krl"), std::vector<uint8_t>(100, 1)));
    ASSERT_TRUE(::CreateDirectoryA(dir.File("folder.krl").c_str(), nullptr));
    // Taken once all the inputs are in place, so a later difference can only come from the runs of
    // krlhost.
    const std::vector<std::string> before = Listing(dir);
    const std::string like = dir.File("in.krl");

    // Each fails with one line that starts with line.
    struct Case {
        const char* what;
        std::vector<std::string> args;
        RunOptions options;
        int exitCode;
        // The start of the report. An entry that ends in a line break is the whole report; one
        // that ends in a colon and a space leaves the reason after it open.
        std::string line;
        int interruptAt = -1; // Ctrl-C once the module's progress reaches it
    } cases[] = {
        {"input cut short",
         {"save", "--like", like, dir.File("cut.pam"), dir.File("old.krl")},
         {},
         1,
         "krlhost: " + dir.File("cut.pam") + ": the PAM file ends inside its pixels\n"},
        {"Ctrl-C part way",
         {"save", "--like", like, dir.File("in.pam"), dir.File("old.krl")},
         {},
         130,
         "krlhost: " + dir.File("old.krl") + ": stopped by the user; nothing saved\n",
         5},
        {"original not a Kinorelle file",
         {"save", "--like", dir.File("junk.krl"), dir.File("in.pam"), dir.File("old.krl")},
         {},
         1,
         "krlhost: " + dir.File("junk.krl") + ": cannot be used with --like: "},
        // The whole file is written, then the move over the target fails.
        {"target is a folder",
         {"save", "--like", like, dir.File("in.pam"), dir.File("folder.krl")},
         {},
         1,
         "krlhost: " + dir.File("folder.krl") + ": cannot replace the file: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A negative interruptAt, the default, means a plain run; otherwise SIGINT is sent once
        // the progress reaches that value.
        const ProgramRun r = c.interruptAt < 0 ? Krlhost(c.args, c.options)
                                               : InterruptedKrlhost(c.args, c.interruptAt, SIGINT, c.options);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        // rfind with position 0 can match only at the very start, which makes it a test for a
        // prefix.
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
        // Together with the prefix check, a single line break means that an entry ending in one
        // was matched in full.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // Checked in every case, also where old.krl is not the target.
        EXPECT_TRUE(Bytes(dir.File("old.krl")) == old);
        EXPECT_EQ(Listing(dir), before);
    }

    // A target folder that does not exist: one line, nothing made anywhere.
    const ProgramRun missing = Krlhost({"save", "--like", like, dir.File("in.pam"), dir.File("gone/out.krl")});
    EXPECT_EQ(missing.exitCode, 1);
    // The temporary is made in the target's own folder, so a missing folder fails at this early
    // step, not at the final move as with folder.krl.
    EXPECT_EQ(missing.LastLine().rfind("krlhost: " + dir.File("gone/out.krl") +
                                           ": cannot create a temporary file in its folder: ", 0),
              0u)
        << missing.err;
    EXPECT_EQ(Listing(dir), before);

    // A complete save does replace it.
    const ProgramRun ok = Krlhost({"save", "--like", like, dir.File("in.pam"), dir.File("old.krl")});
    // The arguments are those of the Ctrl-C case, so here only the missing interruption makes the
    // difference.
    ASSERT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_TRUE(Bytes(dir.File("old.krl")) == Bytes(dir.File("in.krl")));
}

TEST_F(KrlhostExe, AStoppedOrFailedOpenWritesNothing) {
    ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), krlgen::MakeFile(OpenedTrailer(8, 8, 0, 10))));
    // Plays an earlier output: every open below names old.pam as its target, and none may touch
    // it.
    const std::vector<uint8_t> old(300, 0x22);
    ASSERT_TRUE(krlgen::WriteFile(dir.File("old.pam"), old));
    ASSERT_TRUE(krlgen::WriteFile(dir.File("junk.krl"), std::vector<uint8_t>(100, 1)));
    ASSERT_TRUE(::CreateDirectoryA(dir.File("folder.krl").c_str(), nullptr));
    const std::vector<std::string> before = Listing(dir);

    const ProgramRun stopped = InterruptedKrlhost({"open", dir.File("in.krl"), dir.File("old.pam")}, 3, SIGINT);
    // 130 is 128 + 2, the usual exit code for a program stopped by SIGINT.
    EXPECT_EQ(stopped.exitCode, 130);
    EXPECT_EQ(stopped.err, "krlhost: " + dir.File("old.pam") + ": stopped by the user; nothing written\n");

    const ProgramRun junk = Krlhost({"open", dir.File("junk.krl"), dir.File("old.pam")});
    EXPECT_EQ(junk.exitCode, 1);
    // Only the start is compared, up to the reason for the failure, which is left open.
    EXPECT_EQ(junk.LastLine().rfind("krlhost: " + dir.File("junk.krl") + ": cannot open: ", 0), 0u) << junk.err;

    const ProgramRun absent = Krlhost({"open", dir.File("absent.krl"), dir.File("old.pam")});
    EXPECT_EQ(absent.exitCode, 1);
    EXPECT_EQ(absent.LastLine().rfind("krlhost: " + dir.File("absent.krl") + ": cannot open: ", 0), 0u) << absent.err;

    const ProgramRun folder = Krlhost({"open", dir.File("folder.krl"), dir.File("old.pam")});
    EXPECT_EQ(folder.exitCode, 1);
    // For a folder even the words after the path are left open; the report need only name it.
    EXPECT_EQ(folder.LastLine().rfind("krlhost: " + dir.File("folder.krl") + ": ", 0), 0u) << folder.err;

    EXPECT_TRUE(Bytes(dir.File("old.pam")) == old);
    // No new file, and so no temporary either, after any of the four runs.
    EXPECT_EQ(Listing(dir), before);
}

// ---- Frames into a folder ----

// Every file of a folder by name, with its bytes.
std::map<std::string, std::vector<uint8_t>> FolderBytes(const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const std::string& name : Listing(folder))
        files[name] = Bytes(folder + "\\" + name);
    return files;
}

bool HoldsTemporary(const std::string& folder) {
    for (const std::string& name : Listing(folder))
        if (name.rfind(".krlhost-", 0) == 0)
            return true;
    return false;
}

TEST_F(KrlhostExe, AFolderOfFramesAppearsWholeAndNeverOverAnother) {
    // Two sequences of their own sizes and frame counts, each taken apart once on its own.
    const krlgen::Trailer shapes[] = {OpenedTrailer(8, 8, 0, 120), OpenedTrailer(6, 5, 1, 121)};
    std::map<std::string, std::vector<uint8_t>> references[2];
    for (int i = 0; i < 2; ++i) {
        const std::string in = i == 0 ? "in.krl" : "other.krl", ref = "ref-" + std::to_string(i);
        ASSERT_TRUE(krlgen::WriteFile(dir.File(in), krlgen::MakeFile(shapes[i])));
        const ProgramRun r = Krlhost({"frames", dir.File(in), dir.File(ref)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        references[i] = FolderBytes(dir.File(ref));
    }
    ASSERT_FALSE(references[0] == references[1]);
    const std::vector<std::string> inputs = Listing(dir);
    const std::string target = dir.File("frames");

    // Another writer makes the folder while the frames are being written beside it.
    ProgramRun r;
    std::atomic<bool> done{false};
    std::thread frames([&] {
        r = Krlhost({"frames", "--threads", "1", dir.File("in.krl"), target});
        done = true;
    });
    bool temporary = false;
    while (!temporary && !done)
        temporary = HoldsTemporary(dir.path());
    if (temporary)
        ::CreateDirectoryA(target.c_str(), nullptr);
    frames.join();
    ASSERT_TRUE(temporary) << "the frames are written into a hidden folder beside the target";
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "krlhost: " + target + ": another writer made it meanwhile; no frames kept\n");
    EXPECT_EQ(Listing(target), std::vector<std::string>{});
    EXPECT_FALSE(HoldsTemporary(dir.path()));
    fs::remove_all(target);

    // Stopped part way: neither the folder nor its temporary is left.
    const ProgramRun stopped = InterruptedKrlhost({"frames", dir.File("in.krl"), target}, 30, SIGINT);
    EXPECT_EQ(stopped.exitCode, 130);
    EXPECT_EQ(stopped.err, "krlhost: " + dir.File("in.krl") + ": stopped by the user; no frames kept\n");
    EXPECT_EQ(Listing(dir), inputs);

    // Writers at once into a new folder and into an empty one: one alone succeeds, with its
    // frames only, and the other fails in one line.
    for (const bool empty : {false, true}) {
        SCOPED_TRACE(empty ? "an empty folder" : "a new folder");
        fs::remove_all(target);
        if (empty) {
            ASSERT_TRUE(::CreateDirectoryA(target.c_str(), nullptr));
        }
        ProgramRun runs[2];
        // Both writers start at once, through a gate of a mutex and a condition variable: this
        // MinGW's std::latch, without a futex to wait on, now and then missed its wake-up and
        // left one writer waiting for ever.
        std::mutex gate;
        std::condition_variable opened;
        int arrived = 0;
        std::thread writers[2];
        for (int i = 0; i < 2; ++i)
            writers[i] = std::thread([&, i] {
                {
                    std::unique_lock lock(gate);
                    if (++arrived == 2)
                        opened.notify_all();
                    opened.wait(lock, [&] { return arrived == 2; });
                }
                runs[i] = Krlhost({"frames", dir.File(i == 0 ? "in.krl" : "other.krl"), target});
            });
        for (std::thread& w : writers)
            w.join();
        ASSERT_EQ((runs[0].exitCode == 0) + (runs[1].exitCode == 0), 1) << runs[0].err << runs[1].err;
        const int winner = runs[0].exitCode == 0 ? 0 : 1;
        const ProgramRun& loser = runs[1 - winner];
        EXPECT_EQ(loser.exitCode, 1);
        EXPECT_EQ(std::count(loser.err.begin(), loser.err.end(), '\n'), 1) << loser.err;
        EXPECT_EQ(loser.err.rfind("krlhost: " + target + ": ", 0), 0u) << loser.err;
        EXPECT_TRUE(FolderBytes(target) == references[winner]) << "the winner's frames only";
        std::vector<std::string> after = inputs;
        after.push_back("frames");
        std::sort(after.begin(), after.end());
        EXPECT_EQ(Listing(dir), after) << "no temporary left";
    }
}

// Without a display the module's About box returns at once, and so does the command.
TEST_F(KrlhostExe, ListAndAboutFindTheModuleBesideTheProgram) {
    const ProgramRun r = Krlhost({"list"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Kinorelle.QPI: Kinorelle"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("extensions: KRL"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("reads: yes; writes: only images it opened"), std::string::npos) << r.out;

    // The module is asked for by the extension that list reported, not by its name.
    const ProgramRun about = Krlhost({"about", "KRL"});
    EXPECT_EQ(about.exitCode, 0) << about.err;
    const ProgramRun none = Krlhost({"about", "TIFF"});
    EXPECT_EQ(none.exitCode, 1);
    // The whole of standard error is compared, so nothing may be printed besides this line.
    EXPECT_EQ(none.err, "krlhost: TIFF: no format module of that name or extension\n");
}

} // namespace
