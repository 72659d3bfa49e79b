// krlhost frames and join, run as a user would: a sequence taken apart into frame files and
// put back gives the same bytes over several geometries; an edited frame changes only its own
// place in the file; a missing, extra or resized frame (or a missing document file) is refused
// with its name and leaves the target as it was; a failed frames leaves nothing behind; a new
// folder of frames appears whole or not at all, and writers at once into one folder never mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/krlgen.h"
#include "tests/support/program_run.h"
#include "tests/support/sanitizers.h"
#include "tests/support/test_krlhost_png.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::Krlhost;
using krltest::Listing;
using krltest::TempDir;

// A trailer as the module leaves it after an open (vskip 10, the grid derived), so that a save
// writes the file's own bytes back.
krlgen::Trailer Geometry(int16_t width, int16_t height, int16_t leading, int32_t frames) {
    krlgen::Trailer t = krlgen::Geometry(width, height, leading, frames);
    t.duration = 4321;
    t.framesPerSec = 24;
    for (int i = 0; i < 10; ++i)
        t.spare[i] = static_cast<uint8_t>(0xA0 + i);
    return krlref::AsSaved(t);
}

std::string Stem(int frame) { // from 1, for sequences of fewer than 10000 frames
    std::string n = std::to_string(frame);
    return "frame-" + std::string(4 - n.size(), '0') + n;
}

// The stored bytes of frame k (from 0): also the RGBA rows of its image file.
std::vector<uint8_t> FrameOf(const std::vector<uint8_t>& file, const krlgen::Trailer& t, int k) {
    const int64_t size = krlgen::FrameBytes(t);
    return {file.begin() + k * size, file.begin() + (k + 1) * size};
}

class KrlhostFrames : public ::testing::Test {
protected:
    // Writes a sequence of geometry t and takes it apart into the folder "frames".
    std::vector<uint8_t> TakeApart(const krlgen::Trailer& t) {
        const std::vector<uint8_t> file = krlgen::MakeFile(t);
        EXPECT_TRUE(krlgen::WriteFile(dir.File("in.krl"), file));
        const krltest::ProgramRun r = Krlhost({"frames", dir.File("in.krl"), folder()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return file;
    }
    std::string folder() const { return dir.File("frames"); }
    std::string FrameFile(int frame) const { return folder() + "/" + Stem(frame) + ".png"; }
    TempDir dir;
};

struct Shape {
    const char* name;
    int16_t width, height, leading;
    int32_t frames;
};

TEST_F(KrlhostFrames, FramesThenJoinGivesTheSameFile) {
    const Shape shapes[] = {
        {"one pixel, one frame", 1, 1, 0, 1},
        {"one column", 13, 9, 0, 7},
        {"two columns and an empty cell, extra lines", 4, 7490, 10, 5},
        {"three columns of narrow frames", 3, 15000, 0, 5},
        {"many frames, extra lines", 33, 100, 3, 12},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        const krlgen::Trailer t = Geometry(s.width, s.height, s.leading, s.frames);
        const std::vector<uint8_t> file = TakeApart(t);

        std::vector<std::string> expected{"document.kino"};
        for (int k = 1; k <= s.frames; ++k)
            expected.push_back(Stem(k) + ".png");
        EXPECT_EQ(Listing(folder()), expected);
        for (int k = 0; k < s.frames; ++k) {
            const krltest::PngFile png = krltest::ReadPng(FrameFile(k + 1));
            EXPECT_EQ(png.width, static_cast<uint32_t>(s.width));
            EXPECT_EQ(png.height, static_cast<uint32_t>(s.height + s.leading));
            EXPECT_EQ(png.colorType, 6);
            EXPECT_TRUE(png.pixels == FrameOf(file, t, k)) << "frame " << k + 1;
        }

        const krltest::ProgramRun join = Krlhost({"join", folder(), dir.File("back.krl")});
        ASSERT_EQ(join.exitCode, 0) << join.err;
        EXPECT_EQ(join.err, "");
        EXPECT_TRUE(krlgen::ReadFile(dir.File("back.krl")) == file) << "byte for byte";
        fs::remove_all(folder());
    }
}

// Frames in three columns, each frame's pixels its own (noise where noisy, else a flat colour
// of its number), so that a frame written in another's place shows.
std::vector<uint8_t> DistinctFrames(const krlgen::Trailer& t, const std::vector<int>& noisy) {
    std::vector<uint8_t> file = krlgen::MakeFile(t);
    const int64_t size = krlgen::FrameBytes(t);
    uint32_t seed = 12345;
    for (int k = 0; k < t.numFrames; ++k) {
        const bool noise = std::find(noisy.begin(), noisy.end(), k) != noisy.end();
        for (int64_t i = 0; i < size; ++i) {
            seed = seed * 1103515245u + 12345u;
            file[static_cast<size_t>(k * size + i)] =
                noise ? static_cast<uint8_t>(seed >> 24) : static_cast<uint8_t>(k * 11 + (i % 4) * 60);
        }
    }
    return file;
}

TEST_F(KrlhostFrames, EveryThreadCountWritesTheSameFilesAndJoinsThemBack) {
    const krlgen::Trailer t = Geometry(40, 700, 2, 23); // three columns, a frame of 109 KB
    const std::vector<uint8_t> file = DistinctFrames(t, {4, 17});
    ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), file));
    const std::vector<std::string> counts = {"1", "2", "8"};
    for (const std::string& n : counts) {
        SCOPED_TRACE("--threads " + n);
        const std::string parts = dir.File("parts-" + n);
        const krltest::ProgramRun apart = Krlhost({"frames", "--threads", n, dir.File("in.krl"), parts});
        ASSERT_EQ(apart.exitCode, 0) << apart.err;
        EXPECT_EQ(apart.err, "");
        EXPECT_EQ(Listing(parts), Listing(dir.File("parts-1")));
        for (const std::string& name : Listing(dir.File("parts-1")))
            EXPECT_TRUE(krlgen::ReadFile(parts + "/" + name) == krlgen::ReadFile(dir.File("parts-1") + "/" + name))
                << name << " byte for byte as on one thread";
        for (int k = 0; k < t.numFrames; ++k)
            EXPECT_TRUE(krltest::ReadPng(parts + "/" + Stem(k + 1) + ".png").pixels == FrameOf(file, t, k))
                << "frame " << k + 1;
        // Each count joins the frames of every count back into the original.
        for (const std::string& from : counts) {
            if (!fs::exists(dir.File("parts-" + from)))
                continue;
            const std::string back = dir.File("back-" + n + "-from-" + from + ".krl");
            const krltest::ProgramRun join = Krlhost({"join", "--threads", n, dir.File("parts-" + from), back});
            ASSERT_EQ(join.exitCode, 0) << join.err;
            EXPECT_EQ(join.err, "");
            EXPECT_TRUE(krlgen::ReadFile(back) == file) << "joined from the frames of --threads " << from;
        }
    }
}

TEST_F(KrlhostFrames, AFrameThatFailsOnAWorkerIsReportedAsOnOneThread) {
    // Frame 13 of 30 is noise, the others flat: its PNG alone outgrows the file size limit, so
    // its write fails as on a full disk while the frames around it are being written.
    const krlgen::Trailer t = Geometry(32, 300, 0, 30);
    ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), DistinctFrames(t, {12})));
    krltest::RunOptions limited;
    limited.fileSizeLimit = 20000;
    std::string oneThread;
    for (const char* n : {"1", "8"}) {
        SCOPED_TRACE(std::string("--threads ") + n);
        const krltest::ProgramRun r = Krlhost({"frames", "--threads", n, dir.File("in.krl"), folder()}, limited);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.LastLine().rfind("krlhost: " + FrameFile(13) + ": ", 0), 0u) << r.LastLine();
        if (oneThread.empty())
            oneThread = r.LastLine();
        EXPECT_EQ(r.LastLine(), oneThread);
        EXPECT_FALSE(fs::exists(folder())) << "every frame written is removed, and the folder made for them";
        EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"in.krl"});
    }

    // The same frames joined: the one that fails to decode is named, on a worker or not, and
    // nothing is written.
    ASSERT_EQ(Krlhost({"frames", dir.File("in.krl"), folder()}).exitCode, 0);
    std::vector<uint8_t> png = krlgen::ReadFile(FrameFile(21));
    png[png.size() / 2] ^= 0x5A; // inside the image data
    ASSERT_TRUE(krlgen::WriteFile(FrameFile(21), png));
    std::string joinOneThread;
    for (const char* n : {"1", "8"}) {
        SCOPED_TRACE(std::string("join --threads ") + n);
        const krltest::ProgramRun r = Krlhost({"join", "--threads", n, folder(), dir.File("back.krl")});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.LastLine().rfind("krlhost: " + FrameFile(21) + ": ", 0), 0u) << r.LastLine();
        if (joinOneThread.empty())
            joinOneThread = r.LastLine();
        EXPECT_EQ(r.LastLine(), joinOneThread);
        EXPECT_FALSE(fs::exists(dir.File("back.krl")));
    }
}

TEST_F(KrlhostFrames, AnEditedFrameReachesOnlyItsPlace) {
    const krlgen::Trailer t = Geometry(6, 5, 1, 7); // one column
    const std::vector<uint8_t> file = TakeApart(t);
    krltest::PngFile png = krltest::ReadPng(FrameFile(3));
    for (size_t i = 0; i < png.pixels.size(); ++i)
        png.pixels[i] = static_cast<uint8_t>(i * 7 + 1);
    krltest::WritePng(FrameFile(3), png);

    const krltest::ProgramRun join = Krlhost({"join", folder(), dir.File("back.krl")});
    ASSERT_EQ(join.exitCode, 0) << join.err;
    const std::vector<uint8_t> back = krlgen::ReadFile(dir.File("back.krl"));
    ASSERT_EQ(back.size(), file.size());
    const size_t frame = static_cast<size_t>(krlgen::FrameBytes(t));
    std::vector<uint8_t> expected = file;
    std::copy(png.pixels.begin(), png.pixels.end(), expected.begin() + 2 * frame);
    EXPECT_TRUE(back == expected) << "frame 3 carries the edit, every other byte is the original's";
}

// Each way a folder of frames can be wrong, with the line join refuses it with.
struct Spoiled {
    const char* name;
    void (*spoil)(const std::string& folder);
    std::string (*line)(const std::string& folder);
};

void WriteResized(const std::string& path, uint32_t width, uint32_t height, int colorType = 6, int bitDepth = 8) {
    krltest::PngFile png;
    png.width = width;
    png.height = height;
    png.colorType = colorType;
    png.bitDepth = bitDepth;
    png.pixels.assign(png.RowBytes() * height, 0x80);
    krltest::WritePng(path, png);
}

TEST_F(KrlhostFrames, AWrongFolderIsRefusedWithTheFrameAndNothingIsWritten) {
    const Spoiled cases[] = {
        {"a frame missing", [](const std::string& f) { fs::remove(f + "/frame-0004.png"); },
         [](const std::string& f) {
             return f + "/frame-0004.png: missing; the sequence has 5 frames (frame-0001 to frame-0005)";
         }},
        {"an extra frame",
         [](const std::string& f) { fs::copy_file(f + "/frame-0001.png", f + "/frame-0006.png"); },
         [](const std::string& f) {
             return f + "/frame-0006.png: an extra frame; the sequence has 5 frames (frame-0001 to frame-0005)";
         }},
        {"a frame named with other digits",
         [](const std::string& f) { fs::rename(f + "/frame-0002.png", f + "/frame-02.png"); },
         [](const std::string& f) {
             return f + "/frame-02.png: an extra frame; the sequence has 5 frames (frame-0001 to frame-0005)";
         }},
        {"a frame one pixel wider", [](const std::string& f) { WriteResized(f + "/frame-0002.png", 5, 7500); },
         [](const std::string& f) {
             return f + "/frame-0002.png: 5 x 7500 pixels; every frame of the sequence is 4 x 7500";
         }},
        {"a frame saved without alpha", [](const std::string& f) { WriteResized(f + "/frame-0002.png", 4, 7500, 2); },
         [](const std::string& f) {
             return f + "/frame-0002.png: the PNG is RGB without alpha; every frame of the sequence is 8-bit RGBA "
                        "(--convert converts it on the way in)";
         }},
        {"a frame saved with 16 bits a channel",
         [](const std::string& f) { WriteResized(f + "/frame-0003.png", 4, 7500, 6, 16); },
         [](const std::string& f) {
             return f + "/frame-0003.png: the PNG is 16-bit RGBA; every frame of the sequence is 8-bit RGBA (--convert "
                        "converts it on the way in)";
         }},
        {"a frame without its extra lines", [](const std::string& f) { WriteResized(f + "/frame-0005.png", 4, 7490); },
         [](const std::string& f) {
             return f + "/frame-0005.png: 4 x 7490 pixels; every frame of the sequence is 4 x 7500";
         }},
        {"a document file that is not one",
         [](const std::string& f) { krlgen::WriteFile(f + "/document.kino", std::vector<uint8_t>(48, 0)); },
         [](const std::string& f) { return f + "/document.kino: not a document file: unknown version 0"; }},
        {"a frame that is a folder",
         [](const std::string& f) {
             fs::remove(f + "/frame-0003.png");
             fs::create_directory(f + "/frame-0003.png");
         },
         [](const std::string& f) { return f + "/frame-0003.png: cannot open: it is a folder, not a regular file"; }},
        {"document information the module refuses",
         [](const std::string& f) {
             std::vector<uint8_t> doc = krlgen::ReadFile(f + "/document.kino");
             std::fill(doc.begin() + 8, doc.begin() + 12, 0); // the frame count, after 4 bytes of header
             krlgen::WriteFile(f + "/document.kino", doc);
         },
         [](const std::string& f) {
             return f + "/document.kino: the format module refuses its document information: its frame count is 0; "
                        "a sequence holds at least 1 frame";
         }},
    };
    const krlgen::Trailer t = Geometry(4, 7490, 10, 5);
    for (const Spoiled& c : cases) {
        SCOPED_TRACE(c.name);
        TakeApart(t);
        c.spoil(folder());
        const std::vector<uint8_t> old = {'o', 'l', 'd'};
        ASSERT_TRUE(krlgen::WriteFile(dir.File("target.krl"), old));
        const std::vector<std::string> before = Listing(dir.path());

        const krltest::ProgramRun join = Krlhost({"join", folder(), dir.File("target.krl")});
        EXPECT_EQ(join.exitCode, 1);
        EXPECT_EQ(join.err, "krlhost: " + c.line(folder()) + "\n");
        EXPECT_EQ(krlgen::ReadFile(dir.File("target.krl")), old) << "the old target as it was";
        EXPECT_EQ(Listing(dir.path()), before) << "no temporary left";
        fs::remove_all(folder());
    }
}

#ifndef _WIN32
// A reader that takes a little and closes the pipe (head, a player that quits) ends frames as it
// ends cat: by SIGPIPE, with nothing on standard error; a full device is still one line.
TEST_F(KrlhostFrames, AReaderThatClosesThePipeEndsFramesAsItEndsCat) {
    const krlgen::Trailer t = Geometry(64, 48, 2, 40);
    ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), krlgen::MakeFile(t)));
    const std::string script = "set -o pipefail; \"$1\" frames $3 \"$2\" - 2>\"$4\" | head -c 1 > /dev/null; echo $?";
    for (const char* pam : {"", "--pam"}) {
        SCOPED_TRACE(pam);
        const std::string err = dir.File("err.txt");
        const krltest::ProgramRun r = krltest::RunProgram(
            "/bin/bash", {"-c", script, "bash", krltest::KrlhostProgram(), dir.File("in.krl"), pam, err});
        EXPECT_EQ(r.out, "141\n") << "128 + SIGPIPE, as for cat";
        EXPECT_EQ(krlgen::ReadFile(err).size(), 0u) << std::string(krlgen::ReadFile(err).begin(), krlgen::ReadFile(err).end());
    }
    const krltest::ProgramRun full =
        krltest::RunProgram("/bin/bash", {"-c", "\"$1\" frames \"$2\" - > /dev/full", "bash",
                                          krltest::KrlhostProgram(), dir.File("in.krl")});
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_EQ(full.err, "krlhost: standard output: No space left on device\n");
}
#endif

TEST_F(KrlhostFrames, AFailedTakingApartLeavesNothingBehind) {
    // The last two frames are missing (and each is larger than the trailer block, which is read
    // in their place otherwise): refused before the module reads a frame.
    const krlgen::Trailer t = Geometry(8, 40, 0, 5);
    std::vector<uint8_t> file = krlgen::MakeFile(t);
    file.erase(file.begin() + 3 * krlgen::FrameBytes(t), file.begin() + 5 * krlgen::FrameBytes(t));
    ASSERT_TRUE(krlgen::WriteFile(dir.File("short.krl"), file));
    const krltest::ProgramRun r = Krlhost({"frames", dir.File("short.krl"), folder()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.LastLine(), "krlhost: " + dir.File("short.krl") +
                                ": cannot open: the file is 4352 bytes long, too short for its 5 frames: its trailer "
                                "says frames of 8 x 40 pixels, 1280 bytes each, 6400 bytes in all");
    EXPECT_FALSE(fs::exists(folder())) << "the folder it made is gone again";

    // Into a folder that was there: the folder stays, with only what it held.
    fs::create_directory(folder());
    krlgen::WriteFile(folder() + "/notes.txt", {'n'});
    const krltest::ProgramRun again = Krlhost({"frames", dir.File("short.krl"), folder()});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(Listing(folder()), std::vector<std::string>{"notes.txt"});
    fs::remove_all(folder());

    // Stopped part way, after frames were written, by each stop signal: every frame written is
    // removed again, and the exit code tells the signal.
    ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), krlgen::MakeFile(t)));
    const struct {
        int signal;
        const char* cause;
    } stops[] = {{SIGINT, "the user"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.cause);
        const krltest::ProgramRun r =
            krltest::InterruptedKrlhost({"frames", dir.File("in.krl"), folder()}, 3, stop.signal);
        EXPECT_EQ(r.exitCode, 128 + stop.signal);
        EXPECT_EQ(r.LastLine(), "krlhost: " + dir.File("in.krl") + ": stopped by " + stop.cause + "; no frames kept");
        EXPECT_FALSE(fs::exists(folder()));
    }
}

TEST_F(KrlhostFrames, FramesAreNeverWrittenOverOnesThatAreThere) {
    const krlgen::Trailer t = Geometry(2, 2, 0, 3);
    TakeApart(t);
    krltest::PngFile edited = krltest::ReadPng(FrameFile(2));
    edited.pixels.assign(edited.pixels.size(), 0x11);
    krltest::WritePng(FrameFile(2), edited);
    const krltest::ProgramRun r = Krlhost({"frames", dir.File("in.krl"), folder()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.LastLine(), "krlhost: " + folder() + ": already holds document.kino; give a new or empty folder");
    EXPECT_TRUE(krltest::ReadPng(FrameFile(2)).pixels == edited.pixels) << "the edit survives";
}

TEST_F(KrlhostFrames, BothHoldABandAndAFrameAndAFrameForEachWorkerAtMost) {
    if (krltest::kUnderAddressSanitizer)
        GTEST_SKIP() << krltest::kMemoryBoundsSkip;
    // 100 frames of 100 x 3000 in a grid of 10 columns and 10 rows: an image of 1090 x 30000
    // pixels (131 MB); a band of it is 13.1 MB, a frame 1.2 MB. Past the first frame the file
    // is a hole (zeros).
    const krlgen::Trailer t = Geometry(100, 3000, 0, 100);
    const int64_t frame = krlgen::FrameBytes(t);
    {
        std::vector<uint8_t> first = krlgen::MakeFile(Geometry(100, 3000, 0, 1));
        first.resize(static_cast<size_t>(frame));
        std::ofstream out(dir.File("in.krl"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(first.data()), frame);
        out.seekp(t.numFrames * frame + t.width * 64 - 36);
        const std::vector<uint8_t> trailer = krlgen::EncodeTrailer(t);
        out.write(reinterpret_cast<const char*>(trailer.data()), 36);
        ASSERT_TRUE(out.good());
    }
    const long bandKb = 1090L * 3000 * 4 / 1024, frameKb = static_cast<long>(frame / 1024);
    // The program itself with the module loaded, reading the trailer only.
    const krltest::ProgramRun info = Krlhost({"info", dir.File("in.krl")});
    ASSERT_EQ(info.exitCode, 0) << info.err;

    // On one thread, a band and a frame; on more, a frame a worker at most besides (frames: the
    // frames in flight with their deflated ranges, and a range of rows filtered on each worker;
    // join: a frame with its decoder's on each decoder).
    const struct {
        const char* threads;
        long workers;
    } runs[] = {{"1", 0}, {"4", 4}};
    for (const auto& run : runs) {
        SCOPED_TRACE(std::string("--threads ") + run.threads);
        fs::remove_all(folder());
        const long writerKb = 4096, readerKb = 1024;
        const krltest::ProgramRun apart = Krlhost({"frames", "--threads", run.threads, dir.File("in.krl"), folder()});
        ASSERT_EQ(apart.exitCode, 0) << apart.err;
        EXPECT_LE(apart.peakKilobytes, info.peakKilobytes + bandKb + frameKb + 4096 + run.workers * (frameKb + writerKb))
            << "frames";
        const krltest::ProgramRun join = Krlhost({"join", "--threads", run.threads, folder(), dir.File("back.krl")});
        ASSERT_EQ(join.exitCode, 0) << join.err;
        EXPECT_LE(join.peakKilobytes, info.peakKilobytes + bandKb + frameKb + 4096 + run.workers * (frameKb + readerKb))
            << "join";
        EXPECT_TRUE(krlgen::ReadFile(dir.File("back.krl")) == krlgen::ReadFile(dir.File("in.krl")));
    }
}

// Every file of a folder by name, with its bytes.
std::map<std::string, std::vector<uint8_t>> FolderBytes(const std::string& folder) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const std::string& name : Listing(folder))
        files[name] = krlgen::ReadFile(folder + "/" + name);
    return files;
}

// Runs every command of krlhost at the same moment, each from a thread of its own.
std::vector<krltest::ProgramRun> RunAtOnce(const std::vector<std::vector<std::string>>& commands) {
    std::vector<krltest::ProgramRun> runs(commands.size());
    std::latch start(static_cast<std::ptrdiff_t>(commands.size()));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < commands.size(); ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            runs[i] = Krlhost(commands[i]);
        });
    for (std::thread& t : threads)
        t.join();
    return runs;
}

// Three different sequences (frame counts, sizes and pixels of their own), each taken apart once
// on its own into ref-N: what the folder must hold when that one wins.
class KrlhostFramesAtOnce : public KrlhostFrames {
protected:
    void SetUp() override {
        const krlgen::Trailer shapes[] = {Geometry(24, 40, 2, 30), Geometry(24, 40, 2, 31), Geometry(16, 30, 0, 30)};
        for (size_t i = 0; i < std::size(shapes); ++i) {
            std::vector<int> noisy;
            for (int k = 0; k < shapes[i].numFrames; ++k)
                if (i == 1 || (i == 2 && k % 2 == 0))
                    noisy.push_back(k);
            files.push_back(DistinctFrames(shapes[i], noisy));
            inputs.push_back(dir.File("in-" + std::to_string(i) + ".krl"));
            ASSERT_TRUE(krlgen::WriteFile(inputs.back(), files.back()));
            const std::string ref = dir.File("ref-" + std::to_string(i));
            const krltest::ProgramRun r = Krlhost({"frames", inputs.back(), ref});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            references.push_back(FolderBytes(ref));
        }
    }

    // Every sequence taken apart into the folder "frames" at once, round after round (the
    // folder made ready by prepare before each): exactly one writer succeeds and the others
    // fail in one of losers' lines, the folder holds the winner's frames (and what prepare put
    // there), nothing else is left beside it, and join gives the winner's sequence back.
    void ExpectOneWinnerEachRound(void (*prepare)(const std::string& folder),
                                  const std::map<std::string, std::vector<uint8_t>>& kept,
                                  const std::vector<std::string>& losers) {
        std::vector<std::vector<std::string>> commands;
        for (const std::string& in : inputs)
            commands.push_back({"frames", in, folder()});
        const std::vector<std::string> around = Listing(dir.path());
        for (int round = 0; round < 6; ++round) {
            SCOPED_TRACE("round " + std::to_string(round + 1));
            fs::remove_all(folder());
            prepare(folder());
            const std::vector<krltest::ProgramRun> runs = RunAtOnce(commands);
            std::vector<size_t> winners;
            for (size_t i = 0; i < runs.size(); ++i) {
                if (runs[i].exitCode == 0) {
                    winners.push_back(i);
                    EXPECT_EQ(runs[i].err, "");
                    continue;
                }
                EXPECT_EQ(runs[i].exitCode, 1) << runs[i].err;
                std::set<std::string> lines;
                for (const std::string& reason : losers)
                    lines.insert("krlhost: " + folder() + ": " + reason + "\n");
                EXPECT_TRUE(lines.count(runs[i].err) == 1) << "writer " << i + 1 << ": " << runs[i].err;
            }
            ASSERT_EQ(winners.size(), 1u) << "one writer and one only succeeds";
            std::map<std::string, std::vector<uint8_t>> expected = references[winners.front()];
            expected.insert(kept.begin(), kept.end());
            EXPECT_TRUE(FolderBytes(folder()) == expected) << "the winner's frames, byte for byte, and nothing else";
            std::vector<std::string> after = around;
            after.push_back("frames");
            std::sort(after.begin(), after.end());
            EXPECT_EQ(Listing(dir.path()), after) << "no temporary left beside the folder";

            const krltest::ProgramRun join = Krlhost({"join", folder(), dir.File("back.krl")});
            ASSERT_EQ(join.exitCode, 0) << join.err;
            EXPECT_TRUE(krlgen::ReadFile(dir.File("back.krl")) == files[winners.front()]) << "the winner's sequence";
            fs::remove(dir.File("back.krl"));
        }
    }

    std::vector<std::vector<uint8_t>> files;
    std::vector<std::string> inputs;
    std::vector<std::map<std::string, std::vector<uint8_t>>> references;
};

TEST_F(KrlhostFramesAtOnce, WritersIntoOneNewFolderNeverMix) {
    // A writer that starts after the winner has put the folder in place finds it full.
    ExpectOneWinnerEachRound([](const std::string&) {}, {},
                             {"another writer made it meanwhile; no frames kept",
                              "already holds document.kino; give a new or empty folder"});
}

TEST_F(KrlhostFramesAtOnce, WritersIntoOneEmptyFolderNeverMix) {
    ExpectOneWinnerEachRound(
        [](const std::string& f) {
            fs::create_directory(f);
            krlgen::WriteFile(f + "/notes.txt", {'n'});
        },
        {{"notes.txt", {'n'}}},
        {"another writer began writing frames into it meanwhile; no frames kept",
         "already holds document.kino; give a new or empty folder"});
}

// Calls seen(listing) with the names in folder, again and again, from when it is made until
// stop is set; true once seen did.
class FolderWatch {
public:
    explicit FolderWatch(std::string folder) : folder_(std::move(folder)) {}
    ~FolderWatch() { Stop(); }
    void Start(std::function<bool(const std::vector<std::string>&)> seen) {
        thread_ = std::thread([this, seen] {
            while (!stop_) {
                std::vector<std::string> names;
                std::error_code error;
                for (const auto& e : fs::directory_iterator(folder_, error))
                    names.push_back(e.path().filename().string());
                if (seen(names))
                    hit_ = true;
            }
        });
    }
    bool Stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        return hit_;
    }

private:
    std::string folder_;
    std::atomic<bool> stop_{false}, hit_{false};
    std::thread thread_;
};

TEST_F(KrlhostFrames, AFolderMadeWhileFramesRunsIsNeverReplaced) {
    // Another writer makes the folder while frames is writing, empty or with a file of its own:
    // frames fails in one line, and the other's folder stays exactly as that one left it.
    const krlgen::Trailer t = Geometry(16, 16, 0, 300);
    ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), DistinctFrames(t, {})));
    for (const bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "an empty folder" : "a folder with a file");
        krltest::ProgramRun r;
        std::atomic<bool> done{false};
        std::thread frames([&] {
            r = Krlhost({"frames", "--threads", "1", dir.File("in.krl"), folder()});
            done = true;
        });
        // Once the frames are being written (their temporary folder beside the target is
        // there), the other writer comes.
        bool temporary = false;
        while (!temporary && !done) {
            for (const std::string& name : Listing(dir.path()))
                temporary = temporary || name.rfind(".krlhost-", 0) == 0;
        }
        if (temporary) {
            fs::create_directory(folder());
            if (!empty)
                krlgen::WriteFile(folder() + "/theirs.txt", {'t'});
        }
        frames.join();
        ASSERT_TRUE(temporary) << "the frames are written into a hidden folder beside the target";
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "krlhost: " + folder() + ": another writer made it meanwhile; no frames kept\n");
        EXPECT_EQ(Listing(folder()), empty ? std::vector<std::string>{} : std::vector<std::string>{"theirs.txt"});
        EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"frames", "in.krl"})) << "no temporary left";
        fs::remove_all(folder());
    }
}

TEST_F(KrlhostFrames, AFailedOrStoppedFramesNeverShowsItsFolder) {
    // A frame whose PNG outgrows the file size limit, and a stop by each signal part way: the
    // folder is never seen while frames runs, and nothing is left after it.
    const krlgen::Trailer t = Geometry(32, 300, 0, 30);
    ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), DistinctFrames(t, {12})));
    krltest::RunOptions limited;
    limited.fileSizeLimit = 20000;
    const struct {
        const char* name;
        std::function<krltest::ProgramRun()> run;
        int exitCode;
    } cases[] = {
        {"a frame fails", [&] { return Krlhost({"frames", "--threads", "1", dir.File("in.krl"), folder()}, limited); }, 1},
        {"SIGINT", [&] { return krltest::InterruptedKrlhost({"frames", dir.File("in.krl"), folder()}, 8, SIGINT); },
         128 + SIGINT},
        {"SIGTERM", [&] { return krltest::InterruptedKrlhost({"frames", dir.File("in.krl"), folder()}, 20, SIGTERM); },
         128 + SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FolderWatch watch(dir.path());
        const std::string name = "frames";
        watch.Start([&](const std::vector<std::string>& names) {
            return std::find(names.begin(), names.end(), name) != names.end();
        });
        const krltest::ProgramRun r = c.run();
        EXPECT_FALSE(watch.Stop()) << "the folder appeared while frames ran";
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"in.krl"}) << "no folder and no temporary";
    }

    // Stopped in a folder that was there: it keeps what it held, and no frame or document file.
    fs::create_directory(folder());
    krlgen::WriteFile(folder() + "/notes.txt", {'n'});
    const krltest::ProgramRun r = krltest::InterruptedKrlhost({"frames", dir.File("in.krl"), folder()}, 8, SIGINT);
    EXPECT_EQ(r.exitCode, 128 + SIGINT);
    EXPECT_EQ(Listing(folder()), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"frames", "in.krl"}));
}

} // namespace
