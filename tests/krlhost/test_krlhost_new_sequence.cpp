// New sequences made by krlhost join, run as a user would: pictures (a folder's in natural
// name order, or given one by one) and raw frames from standard input become a file laid out
// exactly as a Kinorelle file is, parsed here byte by byte; krlhost frames - gives the stored
// lines back as raw RGBA; every refusal is one line naming the file, with nothing written.
// With Debian's ffmpeg, clips cut from a photograph go through the pipes both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/krlgen.h"
#include "tests/support/program_run.h"
#include "tests/support/test_krlhost_png.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::Krlhost;
using krltest::Listing;
using krltest::ProgramRun;
using krltest::TempDir;

// A picture's 8-bit RGBA pixels of w x h, different for every seed and position.
std::vector<uint8_t> Pixels(uint32_t w, uint32_t h, int seed) {
    std::vector<uint8_t> p(size_t{w} * h * 4);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<uint8_t>(i * 13 + static_cast<size_t>(seed) * 71 + (i >> 7));
    return p;
}

void WriteRgbaPng(const std::string& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
    krltest::PngFile png;
    png.width = w;
    png.height = h;
    png.pixels = rgba;
    krltest::WritePng(path, png);
}

void WriteRgbaPam(const std::string& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
    const std::string header = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) +
                               "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), rgba.begin(), rgba.end());
    ASSERT_TRUE(krlgen::WriteFile(path, bytes));
}

// What a file made of frames (each the same size, in order) at fps must hold, checked against
// the format's layout: the frames at i * W * H * 4, then a trailer block of W * 64 bytes whose
// zeros end in the 36-byte big-endian trailer with the fields asked for.
void ExpectKinorelleLayout(const std::vector<uint8_t>& file, int16_t width, int16_t height,
                           const std::vector<std::vector<uint8_t>>& frames, int16_t fps) {
    const size_t frameBytes = size_t(width) * size_t(height) * 4, block = size_t(width) * 64;
    ASSERT_EQ(file.size(), frames.size() * frameBytes + block);
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(frames[i].size(), frameBytes);
        EXPECT_TRUE(std::equal(frames[i].begin(), frames[i].end(), file.begin() + i * frameBytes)) << "frame " << i + 1;
    }
    const size_t trailerAt = file.size() - 36;
    for (size_t i = frames.size() * frameBytes; i < trailerAt; ++i)
        ASSERT_EQ(file[i], 0) << "the zero run, at " << i;
    const krlgen::Trailer t = krlgen::DecodeTrailer(file.data() + trailerAt);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data() + trailerAt), 4), "Rand");
    EXPECT_EQ(t.numFrames, static_cast<int32_t>(frames.size()));
    EXPECT_EQ(t.width, width);
    EXPECT_EQ(t.height, height);
    EXPECT_EQ(t.leading, 0);
    EXPECT_EQ(t.framesPerSec, fps);
    // The playing time in milliseconds, as the bundled sample stores it.
    EXPECT_EQ(t.duration, fps > 0 ? static_cast<int32_t>(int64_t(frames.size()) * 1000 / fps) : 0);
    EXPECT_EQ(t.vskip, 10);
    int32_t rows = 0, columns = 0;
    krlgen::ExpectedGrid(static_cast<int32_t>(frames.size()), height, &rows, &columns);
    EXPECT_EQ(t.rows, rows);
    EXPECT_EQ(t.columns, columns);
    for (uint8_t spare : t.spare)
        EXPECT_EQ(spare, 0);
}

class KrlhostNewSequence : public ::testing::Test {
protected:
    // krlhost open and info read the file as a sequence of these frames.
    void ExpectOpensAndDescribes(const std::string& krl, int16_t width, int16_t height, size_t frames) {
        const ProgramRun info = Krlhost({"info", "--json", krl});
        ASSERT_EQ(info.exitCode, 0) << info.err;
        EXPECT_NE(info.out.find("\"frames\": " + std::to_string(frames) + ","), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("\"fileBytes\": " + std::to_string(fs::file_size(krl)) + ", \"expectedBytes\": " +
                                std::to_string(fs::file_size(krl))),
                  std::string::npos)
            << info.out;
        const ProgramRun open = Krlhost({"open", krl, dir.File("opened.png")});
        ASSERT_EQ(open.exitCode, 0) << open.err;
        const krltest::PngFile png = krltest::ReadPng(dir.File("opened.png"));
        int32_t rows = 0, columns = 0;
        krlgen::ExpectedGrid(static_cast<int32_t>(frames), height, &rows, &columns);
        EXPECT_EQ(png.width, static_cast<uint32_t>(width * columns + 10 * (columns - 1)));
        EXPECT_EQ(png.height, static_cast<uint32_t>(height * rows));
        // The first frame is the image's top left cell.
        const std::vector<uint8_t> file = krlgen::ReadFile(krl);
        for (int y = 0; y < height; ++y)
            ASSERT_EQ(std::memcmp(png.pixels.data() + size_t(y) * png.RowBytes(), file.data() + size_t(y) * width * 4,
                                  size_t(width) * 4),
                      0)
                << "row " << y;
    }
    TempDir dir;
};

// Folder pictures go in natural name order, listed pictures in the order given, and a PAM is
// as good as a PNG.
TEST_F(KrlhostNewSequence, PicturesBecomeAFileOfTheKinorelleLayout) {
    const uint32_t w = 7, h = 5;
    fs::create_directory(dir.File("shots"));
    // Written out of order, named so that a plain sort would put frame-10 before frame-2.
    const int numbers[] = {10, 2, 1, 3};
    std::vector<std::vector<uint8_t>> byNumber(11);
    for (int n : numbers) {
        byNumber[size_t(n)] = Pixels(w, h, n);
        WriteRgbaPng(dir.File("shots/frame-" + std::to_string(n) + ".png"), w, h, byNumber[size_t(n)]);
    }
    krlgen::WriteFile(dir.File("shots/notes.txt"), {'n'});
    const ProgramRun r = Krlhost({"join", "--fps", "30", dir.File("shots"), dir.File("clip.krl")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ExpectKinorelleLayout(krlgen::ReadFile(dir.File("clip.krl")), w, h,
                          {byNumber[1], byNumber[2], byNumber[3], byNumber[10]}, 30);
    ExpectOpensAndDescribes(dir.File("clip.krl"), w, h, 4);

    // Given one by one, the order is the user's; a PAM among them; the rate 25 by default.
    WriteRgbaPam(dir.File("last.pam"), w, h, byNumber[3]);
    const ProgramRun listed = Krlhost({"join", dir.File("shots/frame-10.png"), dir.File("shots/frame-1.png"),
                                       dir.File("last.pam"), dir.File("listed.krl")});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    ExpectKinorelleLayout(krlgen::ReadFile(dir.File("listed.krl")), w, h, {byNumber[10], byNumber[1], byNumber[3]}, 25);
}

// A sequence taller than a column: the grid has several columns, and the file stays frames
// after frames.
TEST_F(KrlhostNewSequence, ASequenceOfSeveralColumnsKeepsItsFramesInOrder) {
    const uint32_t w = 3, h = 9000;
    std::vector<std::string> args{"join", "--fps", "0"};
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 5; ++i) {
        frames.push_back(Pixels(w, h, i));
        args.push_back(dir.File("p" + std::to_string(i) + ".png"));
        WriteRgbaPng(args.back(), w, h, frames.back());
    }
    args.push_back(dir.File("tall.krl"));
    const ProgramRun r = Krlhost(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectKinorelleLayout(krlgen::ReadFile(dir.File("tall.krl")), w, h, frames, 0);
    ExpectOpensAndDescribes(dir.File("tall.krl"), w, h, 5);
}

// --convert takes every kind of PNG save --convert takes; what the frame holds is the
// conversion's 8-bit RGBA.
TEST_F(KrlhostNewSequence, ConvertTakesOtherKindsOfPicture) {
    const uint32_t w = 4, h = 3;
    const std::vector<uint8_t> rgba = Pixels(w, h, 1);
    WriteRgbaPng(dir.File("a.png"), w, h, rgba);
    struct Kind {
        const char* name;
        int colorType, bitDepth;
        std::vector<uint8_t> (*stored)(const std::vector<uint8_t>& rgba);
        std::vector<uint8_t> (*expected)(const std::vector<uint8_t>& rgba);
    };
    const Kind kinds[] = {
        {"RGB", 2, 8,
         [](const std::vector<uint8_t>& p) {
             std::vector<uint8_t> out;
             for (size_t i = 0; i < p.size(); i += 4)
                 out.insert(out.end(), {p[i], p[i + 1], p[i + 2]});
             return out;
         },
         [](const std::vector<uint8_t>& p) {
             std::vector<uint8_t> out = p;
             for (size_t i = 3; i < out.size(); i += 4)
                 out[i] = 255;
             return out;
         }},
        {"grey", 0, 8,
         [](const std::vector<uint8_t>& p) {
             std::vector<uint8_t> out;
             for (size_t i = 0; i < p.size(); i += 4)
                 out.push_back(p[i]);
             return out;
         },
         [](const std::vector<uint8_t>& p) {
             std::vector<uint8_t> out;
             for (size_t i = 0; i < p.size(); i += 4)
                 out.insert(out.end(), {p[i], p[i], p[i], 255});
             return out;
         }},
        {"16-bit RGBA", 6, 16,
         [](const std::vector<uint8_t>& p) {
             std::vector<uint8_t> out;
             for (uint8_t v : p)
                 out.insert(out.end(), {v, v}); // v * 257: exactly v again at 8 bits
             return out;
         },
         [](const std::vector<uint8_t>& p) { return p; }},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        krltest::PngFile png;
        png.width = w;
        png.height = h;
        png.colorType = k.colorType;
        png.bitDepth = k.bitDepth;
        png.pixels = k.stored(rgba);
        krltest::WritePng(dir.File("b.png"), png);
        const ProgramRun refused = Krlhost({"join", dir.File("a.png"), dir.File("b.png"), dir.File("c.krl")});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.err.find("krlhost: " + dir.File("b.png") + ": the PNG is "), std::string::npos) << refused.err;
        EXPECT_NE(refused.err.find("(--convert converts it on the way in)\n"), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(dir.File("c.krl")));

        const ProgramRun r = Krlhost({"join", "--convert", dir.File("a.png"), dir.File("b.png"), dir.File("c.krl")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "krlhost: " + dir.File("c.krl") + ": 1 picture converted to 8-bit RGBA on the way in\n");
        ExpectKinorelleLayout(krlgen::ReadFile(dir.File("c.krl")), w, h, {rgba, k.expected(rgba)}, 25);
        fs::remove(dir.File("c.krl"));
    }
}

// Every refusal is one line naming the file, exit 1, before anything is written: the old
// target stays, no temporary is left.
TEST_F(KrlhostNewSequence, ARefusalNamesTheFileAndWritesNothing) {
    WriteRgbaPng(dir.File("a.png"), 4, 3, Pixels(4, 3, 1));
    WriteRgbaPng(dir.File("wide.png"), 5, 3, Pixels(5, 3, 2));
    krlgen::WriteFile(dir.File("broken.png"), {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0});
    fs::create_directory(dir.File("empty"));
    fs::create_directory(dir.File("frames"));
    WriteRgbaPng(dir.File("frames/frame-1.png"), 4, 3, Pixels(4, 3, 1));
    krlgen::WriteFile(dir.File("frames/document.kino"), std::vector<uint8_t>(48, 0));
    const std::string a = dir.File("a.png");
    const struct {
        const char* name;
        std::vector<std::string> inputs;
        std::string line; // after "krlhost: "
    } cases[] = {
        {"another size", {a, dir.File("wide.png")},
         dir.File("wide.png") + ": 5 x 3 pixels; every frame of the sequence is 4 x 3, as " + a + " is"},
        {"an unreadable picture", {a, dir.File("broken.png")}, dir.File("broken.png") + ": "},
        {"a missing picture", {a, dir.File("gone.png")}, dir.File("gone.png") + ": "},
        {"a folder among pictures", {a, dir.File("empty")},
         dir.File("empty") + ": a folder, not a picture; a folder of pictures is given alone, before OUT"},
        {"a missing folder", {dir.File("nowhere")}, dir.File("nowhere") + ": no such folder"},
        {"a folder without pictures", {dir.File("empty")},
         dir.File("empty") + ": holds no pictures (.png or .pam files) and no document.kino"},
        {"one picture alone", {a}, a + ": a file, not a folder; a new sequence of pictures takes two or more, then OUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> old = {'o', 'l', 'd'};
        ASSERT_TRUE(krlgen::WriteFile(dir.File("target.krl"), old));
        const std::vector<std::string> before = Listing(dir.path());
        std::vector<std::string> args{"join"};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        args.push_back(dir.File("target.krl"));
        const ProgramRun r = Krlhost(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err.rfind("krlhost: " + c.line, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(krlgen::ReadFile(dir.File("target.krl")), old);
        EXPECT_EQ(Listing(dir.path()), before) << "no temporary left";
    }
    // A folder's document file gives the rate: --fps there is a mistake, said as such.
    const ProgramRun fps = Krlhost({"join", "--fps", "12", dir.File("frames"), dir.File("target.krl")});
    EXPECT_EQ(fps.exitCode, 1);
    EXPECT_EQ(fps.LastLine(), "krlhost: " + dir.File("frames/document.kino") +
                                  ": gives the frame rate of the sequence; --fps is for a new one (a folder of "
                                  "pictures without a document file)");
}

// A folder that frames wrote, without its document file, is a folder of pictures like any:
// its frames, extra lines and all, at 25 frames a second.
TEST_F(KrlhostNewSequence, FramesWithoutTheirDocumentFileMakeANewSequence) {
    krlgen::Trailer t = krlgen::WithDerivedGrid(krlgen::Geometry(4, 6, 2, 3));
    t.framesPerSec = 12;
    const std::vector<uint8_t> file = krlgen::MakeFile(t);
    krlgen::WriteFile(dir.File("in.krl"), file);
    ASSERT_EQ(Krlhost({"frames", dir.File("in.krl"), dir.File("f")}).exitCode, 0);
    fs::remove(dir.File("f/document.kino"));
    const ProgramRun r = Krlhost({"join", dir.File("f"), dir.File("new.krl")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const size_t frame = size_t(krlgen::FrameBytes(t));
    std::vector<std::vector<uint8_t>> frames;
    for (size_t k = 0; k < 3; ++k)
        frames.emplace_back(file.begin() + k * frame, file.begin() + (k + 1) * frame);
    ExpectKinorelleLayout(krlgen::ReadFile(dir.File("new.krl")), 4, 8, frames, 25);
}

// ---- Raw frames through standard input and output ----

TEST_F(KrlhostNewSequence, RawFramesGoOutAndComeBackExactly) {
    // Extra lines are stored lines: frames - gives them, and a raw join of that output makes a
    // sequence of the taller frames.
    krlgen::Trailer t = krlgen::WithDerivedGrid(krlgen::Geometry(6, 5, 1, 7));
    t.framesPerSec = 24;
    const std::vector<uint8_t> file = krlgen::MakeFile(t);
    krlgen::WriteFile(dir.File("in.krl"), file);
    const ProgramRun out = Krlhost({"frames", dir.File("in.krl"), "-"});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(out.err, "");
    const size_t frames = size_t(7 * krlgen::FrameBytes(t));
    ASSERT_EQ(out.out.size(), frames) << "every frame's stored lines and nothing else";
    EXPECT_EQ(std::memcmp(out.out.data(), file.data(), frames), 0);

    krltest::RunOptions in;
    in.input = out.out;
    const ProgramRun join = Krlhost({"join", "--raw", "6x6", "--fps", "24", "-", dir.File("back.krl")}, in);
    ASSERT_EQ(join.exitCode, 0) << join.err;
    std::vector<std::vector<uint8_t>> expected;
    for (size_t k = 0; k < 7; ++k)
        expected.emplace_back(file.begin() + k * 144, file.begin() + (k + 1) * 144);
    ExpectKinorelleLayout(krlgen::ReadFile(dir.File("back.krl")), 6, 6, expected, 24);
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"back.krl", "in.krl"})) << "no spool left";
}

#ifndef _WIN32
// Standard input on a terminal: refused at once, before anything is read or made, instead of
// waiting for frames nobody types (the watchdog ends a run that waits).
TEST_F(KrlhostNewSequence, RawInputOnATerminalIsRefusedAtOnce) {
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    ASSERT_TRUE(krlgen::WriteFile(dir.File("target.krl"), old));
    krltest::RunOptions terminal;
    terminal.terminalColumns = 300;
    terminal.watchdogSeconds = 20;
    const ProgramRun r = Krlhost({"join", "--raw", "5x4", "-", dir.File("target.krl")}, terminal);
    EXPECT_EQ(r.signal, 0) << "it waited on the terminal";
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "krlhost: standard input is a terminal; join --raw reads raw RGBA frames from a pipe or a file "
                     "(ffmpeg -i IN -f rawvideo -pix_fmt rgba - | krlhost join --raw WxH - OUT.krl)\r\n");
    EXPECT_EQ(krlgen::ReadFile(dir.File("target.krl")), old);
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"target.krl"});
}
#endif

TEST_F(KrlhostNewSequence, RawInputEndingInsideAFrameIsRefusedAndNothingIsWritten) {
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    const struct {
        const char* name;
        std::string input;
        std::string line;
    } cases[] = {
        {"a frame and a half", std::string(80 + 30, 'x'),
         "krlhost: standard input: ends inside frame 2 (30 of its 80 bytes); nothing written"},
        {"less than a frame", std::string(79, 'x'),
         "krlhost: standard input: ends inside frame 1 (79 of its 80 bytes); nothing written"},
        {"nothing", std::string(), "krlhost: standard input: holds no frames; nothing written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(krlgen::WriteFile(dir.File("target.krl"), old));
        krltest::RunOptions in;
        in.input = c.input;
        const ProgramRun r = Krlhost({"join", "--raw", "5x4", "-", dir.File("target.krl")}, in);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, c.line + "\n");
        EXPECT_EQ(krlgen::ReadFile(dir.File("target.krl")), old);
        EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"target.krl"});
    }
    // Frames no sequence can hold are refused before standard input is read.
    // (Standard input is closed here: a command that waited on it would fail otherwise.)
    const ProgramRun tall = Krlhost({"join", "--raw", "100x32000", "-", dir.File("target.krl")});
    EXPECT_EQ(tall.exitCode, 1);
    EXPECT_EQ(tall.err, "krlhost: " + dir.File("target.krl") + ": cannot make a sequence of 100 x 32000 frames: its "
                        "frames would be 32000 lines high (height 32000); a grid column holds at most 30000 lines\n");
    const ProgramRun usage = Krlhost({"join", "--raw", "5by4", "-", dir.File("target.krl")});
    EXPECT_EQ(usage.exitCode, 2);
    EXPECT_EQ(usage.err, "krlhost: --raw takes the frame size as WxH (1 to 32767 each, as 640x360), not 5by4 (try "
                         "krlhost --help)\n");
}

// ---- Streams of PAM images ----

std::string PamHeader(int w, int h, const std::string& more = "DEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n") {
    return "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\n" + more + "ENDHDR\n";
}

// frames --pam gives each frame's stored lines as a PAM image of its own; join of that stream
// makes a sequence of those frames, and the two ways round give that file back byte for byte.
TEST_F(KrlhostNewSequence, PamStreamsGoOutAndComeBackExactly) {
    krlgen::Trailer t = krlgen::WithDerivedGrid(krlgen::Geometry(6, 5, 1, 7));
    t.framesPerSec = 24;
    const std::vector<uint8_t> file = krlgen::MakeFile(t);
    krlgen::WriteFile(dir.File("in.krl"), file);
    const ProgramRun out = Krlhost({"frames", "--pam", dir.File("in.krl"), "-"});
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(out.err, "");
    std::string expected;
    for (size_t k = 0; k < 7; ++k)
        expected += PamHeader(6, 6) + std::string(file.begin() + k * 144, file.begin() + (k + 1) * 144);
    ASSERT_EQ(out.out, expected) << "7 PAM images of the 6 stored lines each";

    krltest::RunOptions in;
    in.input = out.out;
    const ProgramRun join = Krlhost({"join", "--fps", "24", "-", dir.File("back.krl")}, in);
    ASSERT_EQ(join.exitCode, 0) << join.err;
    EXPECT_EQ(join.err, "") << "no line but a refusal on a standard error that is no terminal";
    std::vector<std::vector<uint8_t>> frames;
    for (size_t k = 0; k < 7; ++k)
        frames.emplace_back(file.begin() + k * 144, file.begin() + (k + 1) * 144);
    const std::vector<uint8_t> back = krlgen::ReadFile(dir.File("back.krl"));
    ExpectKinorelleLayout(back, 6, 6, frames, 24);

    // From a file with --pam, and again through frames --pam: the same bytes.
    const ProgramRun again = Krlhost({"frames", "--pam", dir.File("back.krl"), "-"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    ASSERT_TRUE(krlgen::WriteFile(dir.File("stream.pam"), std::vector<uint8_t>(again.out.begin(), again.out.end())));
    const ProgramRun fromFile = Krlhost({"join", "--pam", "--fps", "24", dir.File("stream.pam"), dir.File("again.krl")});
    ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
    EXPECT_EQ(krlgen::ReadFile(dir.File("again.krl")), back);
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"again.krl", "back.krl", "in.krl", "stream.pam"}))
        << "no spool left";

    const ProgramRun toFolder = Krlhost({"frames", "--pam", dir.File("in.krl"), dir.File("frames")});
    EXPECT_EQ(toFolder.exitCode, 2);
    EXPECT_EQ(toFolder.err, "krlhost: frames --pam writes to standard output: frames --pam IN - (try krlhost --help)\n");
}

// Every fault of a stream is refused with the frame's number, and nothing is written: a frame
// of another size, a stream cut inside a header or pixels, headers that are not 8-bit RGBA or
// not strictly PAM.
TEST_F(KrlhostNewSequence, AFaultyPamStreamIsRefusedWithItsFrameAndNothingIsWritten) {
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    const std::string frame = PamHeader(5, 4) + std::string(80, 'x');
    const struct {
        const char* name;
        std::string input;
        std::string line;
    } cases[] = {
        {"a frame of another size", frame + frame + PamHeader(4, 5) + std::string(80, 'x'),
         "frame 3 is 4 x 5 pixels; every frame of the sequence is 5 x 4, as frame 1 is"},
        {"cut inside the pixels", frame + PamHeader(5, 4) + std::string(79, 'x'),
         "frame 2: the stream ends inside its pixels (79 of its 80 bytes)"},
        {"cut inside a header", frame + "P7\nWIDTH 5\nHEI", "frame 2: the stream ends inside its header"},
        {"bytes after a frame", frame + "x", "frame 2: not a PAM image where one should start"},
        {"not PAM", "P6\n5 4\n255\n", "frame 1: not a PAM image (a stream of PAM images starts with P7)"},
        {"RGB", PamHeader(5, 4, "DEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n") + std::string(60, 'x'),
         "frame 1: DEPTH 3, MAXVAL 255, TUPLTYPE RGB; frames are 8-bit RGBA (DEPTH 4, MAXVAL 255, TUPLTYPE "
         "RGB_ALPHA), as ffmpeg's -pix_fmt rgba writes them"},
        {"16 bits", frame + PamHeader(5, 4, "DEPTH 4\nMAXVAL 65535\n"),
         "frame 2: DEPTH 4, MAXVAL 65535; frames are 8-bit RGBA (DEPTH 4, MAXVAL 255, TUPLTYPE RGB_ALPHA), as "
         "ffmpeg's -pix_fmt rgba writes them"},
        {"two widths", PamHeader(5, 4, "WIDTH 5\nDEPTH 4\nMAXVAL 255\n"), "frame 1: two WIDTH lines"},
        {"no height", "P7\nWIDTH 5\nDEPTH 4\nMAXVAL 255\nENDHDR\n", "frame 1: its header has no HEIGHT line"},
        {"a size past 32 bits", "P7\nWIDTH 4294967297\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nENDHDR\n",
         "frame 1: damaged PAM header line \"WIDTH 4294967297\""},
        {"a signed size", "P7\nWIDTH -5\nHEIGHT 4\nDEPTH 4\nMAXVAL 255\nENDHDR\n",
         "frame 1: damaged PAM header line \"WIDTH -5\""},
        {"no pixels", "P7\nWIDTH 0\nHEIGHT 4\nDEPTH 4\nMAXVAL 255\nENDHDR\n", "frame 1: an image of 0 x 4 pixels"},
        {"an unknown line", PamHeader(5, 4, "DEPTH 4\nMAXVAL 255\nCOLOUR red\n"),
         "frame 1: unknown PAM header line \"COLOUR red\""},
        {"a header without end", "P7\n" + std::string(5000, '#'), "frame 1: header longer than 4096 bytes"},
        {"nothing", "", "holds no frames"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(krlgen::WriteFile(dir.File("target.krl"), old));
        krltest::RunOptions in;
        in.input = c.input;
        const ProgramRun r = Krlhost({"join", "-", dir.File("target.krl")}, in);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "krlhost: standard input: " + c.line + "; nothing written\n");
        EXPECT_EQ(krlgen::ReadFile(dir.File("target.krl")), old);
        EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"target.krl"});
    }
    // Frames no sequence can hold are refused after the first header, before their pixels.
    krltest::RunOptions tall;
    tall.input = PamHeader(100, 32000);
    const ProgramRun r = Krlhost({"join", "-", dir.File("target.krl")}, tall);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "krlhost: " + dir.File("target.krl") + ": cannot make a sequence of 100 x 32000 frames: its "
                     "frames would be 32000 lines high (height 32000); a grid column holds at most 30000 lines\n");
    const ProgramRun both = Krlhost({"join", "--pam", "--raw", "5x4", "-", dir.File("target.krl")});
    EXPECT_EQ(both.exitCode, 2);
    EXPECT_EQ(both.err, "krlhost: join takes --raw WxH or --pam, not both (try krlhost --help)\n");
}

#ifndef _WIN32
// Before the frames are read, the line of progress on a terminal says how many a sequence of
// them holds: a 1000 x 1000 frame makes grid columns of 30 frames, 32 columns side by side.
TEST_F(KrlhostNewSequence, TheSpoolsProgressLineNamesTheMostFrames) {
    std::string stream = PamHeader(1000, 1000) + std::string(size_t{1000} * 1000 * 4, '\x7f');
    ASSERT_TRUE(krlgen::WriteFile(dir.File("in.pam"), std::vector<uint8_t>(stream.begin(), stream.end())));
    krltest::RunOptions terminal;
    terminal.terminalColumns = 200;
    terminal.watchdogSeconds = 60;
    const ProgramRun r = Krlhost({"join", "--pam", dir.File("in.pam"), dir.File("out.krl")}, terminal);
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_NE(r.out.find("krlhost: join " + dir.File("out.krl") + ": reading frames, at most 960 ["), std::string::npos)
        << r.out;
}
#endif

// --fps takes N, N/D and decimals: a rate the file holds is kept without a word, another is
// kept as the nearest whole rate with one line naming both; junk is a usage error.
TEST_F(KrlhostNewSequence, FrameRatesAreKeptOrRoundedWithANote) {
    WriteRgbaPam(dir.File("a.pam"), 3, 2, Pixels(3, 2, 1));
    WriteRgbaPam(dir.File("b.pam"), 3, 2, Pixels(3, 2, 2));
    const std::string out = dir.File("out.krl");
    const struct {
        const char* given;
        int16_t kept;
        bool noted;
    } rates[] = {
        {"25", 25, false},      {"50/2", 25, false},   {"25.000", 25, false}, {"0", 0, false},
        {"32767", 32767, false}, {"24000/1001", 24, true}, {"30000/1001", 30, true}, {"29.97", 30, true},
        {"23.976", 24, true},   {"12.5", 13, true},    {"1/3", 1, true},
    };
    for (const auto& rate : rates) {
        SCOPED_TRACE(rate.given);
        const ProgramRun r = Krlhost({"join", "--fps", rate.given, dir.File("a.pam"), dir.File("b.pam"), out});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, rate.noted ? "krlhost: " + out + ": " + rate.given + " frames a second kept as " +
                                          std::to_string(rate.kept) + ", the nearest a Kinorelle file holds\n"
                                    : std::string());
        const std::vector<uint8_t> file = krlgen::ReadFile(out);
        ASSERT_GE(file.size(), 36u);
        EXPECT_EQ(krlgen::DecodeTrailer(file.data() + file.size() - 36).framesPerSec, rate.kept);
    }
    for (const char* junk : {"abc", "-5", "32768", "32767.5", "1/0", "24/", "/2", "2.5.1", "29,97", ".5", "3.", "1e3", ""}) {
        SCOPED_TRACE(junk);
        const ProgramRun r = Krlhost({"join", "--fps", junk, dir.File("a.pam"), dir.File("b.pam"), dir.File("junk.krl")});
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, std::string("krlhost: --fps takes a rate of 0 to 32767 frames a second, as 25, 24000/1001 or "
                                     "29.97, not ") + junk + " (try krlhost --help)\n");
        EXPECT_FALSE(fs::exists(dir.File("junk.krl")));
    }
}

// ---- With Debian's ffmpeg, on a photograph ----

const char* const kPhotograph = "/usr/share/wallpapers/Path/contents/images/640x480.jpg";

class KrlhostWithFfmpeg : public KrlhostNewSequence {
protected:
    void SetUp() override {
        if (krltest::RunProgram("/bin/sh", {"-c", "command -v ffmpeg && command -v ffprobe"}).exitCode != 0)
            GTEST_SKIP() << "ffmpeg is not installed (Debian package ffmpeg)";
        if (!fs::exists(kPhotograph))
            GTEST_SKIP() << "no photograph at " << kPhotograph << " (Debian package plasma-workspace-wallpapers)";
    }
    // Runs a shell pipeline in the test's folder with krlhost as $K; fails the test on an error.
    ProgramRun Shell(const std::string& script) {
        const ProgramRun r = krltest::RunProgram(
            "/bin/sh", {"-c", "set -e; cd \"$1\"; K=\"$2\"; " + script, "sh", dir.path(), krltest::KrlhostProgram()});
        EXPECT_EQ(r.exitCode, 0) << script << "\n" << r.err;
        return r;
    }
    // The frames of a video file as ffmpeg decodes them to raw RGBA.
    std::vector<uint8_t> Decoded(const std::string& video) {
        Shell("ffmpeg -nostdin -v error -i " + video + " -f rawvideo -pix_fmt rgba -y decoded.rgba");
        return krlgen::ReadFile(dir.File("decoded.rgba"));
    }
    // A camera pan across the photograph: frames of 96 x 64 cut 4 pixels further right and 2
    // further down each time.
    static constexpr const char* kPan = "-loop 1 -framerate 25 -i /usr/share/wallpapers/Path/contents/images/640x480.jpg "
                                        "-vf crop=96:64:t*100:t*50 -frames:v 12";
};

TEST_F(KrlhostWithFfmpeg, PicturesCutFromAPhotographBecomeASequence) {
    Shell(std::string("mkdir cuts; ffmpeg -nostdin -v error ") + kPan + " -pix_fmt rgba cuts/cut-%d.png");
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 1; i <= 12; ++i)
        frames.push_back(krltest::ReadPng(dir.File("cuts/cut-" + std::to_string(i) + ".png")).pixels);
    ASSERT_NE(frames[0], frames[1]) << "the pan moves";
    const ProgramRun r = Krlhost({"join", "--fps", "25", dir.File("cuts"), dir.File("pan.krl")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ExpectKinorelleLayout(krlgen::ReadFile(dir.File("pan.krl")), 96, 64, frames, 25);
    ExpectOpensAndDescribes(dir.File("pan.krl"), 96, 64, 12);
}

TEST_F(KrlhostWithFfmpeg, ALosslessClipGoesThroughThePipesBothWays) {
    Shell(std::string("ffmpeg -nostdin -v error ") + kPan + " -pix_fmt bgra -c:v ffv1 clip.mkv");
    const std::vector<uint8_t> clip = Decoded("clip.mkv");
    const size_t frame = 96 * 64 * 4;
    ASSERT_EQ(clip.size(), 12 * frame);

    Shell("ffmpeg -nostdin -v error -i clip.mkv -f rawvideo -pix_fmt rgba - | \"$K\" join --raw 96x64 --fps 25 - clip.krl");
    const std::vector<uint8_t> krl = krlgen::ReadFile(dir.File("clip.krl"));
    std::vector<std::vector<uint8_t>> frames;
    for (size_t k = 0; k < 12; ++k)
        frames.emplace_back(clip.begin() + k * frame, clip.begin() + (k + 1) * frame);
    ExpectKinorelleLayout(krl, 96, 64, frames, 25);

    // Back, with the options info gives for the file.
    const ProgramRun info = Krlhost({"info", "--json", dir.File("clip.krl")});
    ASSERT_EQ(info.exitCode, 0);
    const std::string options = "-f rawvideo -pix_fmt rgba -s 96x64 -r 25";
    ASSERT_NE(info.out.find("\"ffmpeg\": \"" + options + "\""), std::string::npos) << info.out;
    Shell("\"$K\" frames clip.krl - | ffmpeg -nostdin -v error " + options + " -i - -c:v ffv1 back.mkv");
    EXPECT_TRUE(Decoded("back.mkv") == std::vector<uint8_t>(krl.begin(), krl.begin() + 12 * frame))
        << "the video's frames are the sequence's, byte for byte";

    // A lossy encode keeps every frame.
    Shell("\"$K\" frames clip.krl - | ffmpeg -nostdin -v error " + options + " -i - -c:v libx264 -pix_fmt yuv420p clip.mp4");
    const ProgramRun count = Shell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                   "stream=nb_read_frames -of csv=p=0 clip.mp4");
    EXPECT_EQ(count.out, "12\n");
}

// Through ffmpeg's pipe of PAM images both ways, each frame with its size: frame-exact at
// 24000/1001, and a clip of another size among the frames is refused, not joined.
TEST_F(KrlhostWithFfmpeg, PamStreamsGoThroughFfmpegBothWays) {
    Shell(std::string("ffmpeg -nostdin -v error ") + kPan + " -pix_fmt bgra -c:v ffv1 clip.mkv");
    const std::vector<uint8_t> clip = Decoded("clip.mkv");
    const size_t frame = 96 * 64 * 4;
    ASSERT_EQ(clip.size(), 12 * frame);

    const ProgramRun join = Shell("ffmpeg -nostdin -v error -i clip.mkv -f image2pipe -c:v pam -pix_fmt rgba - | "
                                  "\"$K\" join --fps 24000/1001 - clip.krl");
    EXPECT_EQ(join.err, "krlhost: clip.krl: 24000/1001 frames a second kept as 24, the nearest a Kinorelle file holds\n");
    const std::vector<uint8_t> krl = krlgen::ReadFile(dir.File("clip.krl"));
    std::vector<std::vector<uint8_t>> frames;
    for (size_t k = 0; k < 12; ++k)
        frames.emplace_back(clip.begin() + k * frame, clip.begin() + (k + 1) * frame);
    ExpectKinorelleLayout(krl, 96, 64, frames, 24);
    ASSERT_FALSE(HasFatalFailure());

    // Back, with the options info gives for a stream of PAM images.
    const ProgramRun info = Krlhost({"info", "--json", dir.File("clip.krl")});
    ASSERT_EQ(info.exitCode, 0);
    const std::string options = "-f image2pipe -c:v pam -framerate 24";
    ASSERT_NE(info.out.find("\"ffmpegPam\": \"" + options + "\""), std::string::npos) << info.out;
    Shell("\"$K\" frames --pam clip.krl - | ffmpeg -nostdin -v error " + options + " -i - -c:v ffv1 back.mkv");
    EXPECT_TRUE(Decoded("back.mkv") == std::vector<uint8_t>(krl.begin(), krl.begin() + 12 * frame))
        << "the video's frames are the sequence's, byte for byte";

    // Two clips of different sizes in one stream: refused at the first frame of the second.
    const ProgramRun mixed = krltest::RunProgram(
        "/bin/sh", {"-c", "cd \"$1\"; { ffmpeg -nostdin -v error -i clip.mkv -f image2pipe -c:v pam -pix_fmt rgba -; "
                          "ffmpeg -nostdin -v quiet -i clip.mkv -vf scale=48:32 -f image2pipe -c:v pam -pix_fmt rgba -; } | "
                          "\"$2\" join - mixed.krl",
                    "sh", dir.path(), krltest::KrlhostProgram()});
    EXPECT_EQ(mixed.exitCode, 1);
    EXPECT_EQ(mixed.err, "krlhost: standard input: frame 13 is 48 x 32 pixels; every frame of the sequence is 96 x 64, "
                         "as frame 1 is; nothing written\n");
    EXPECT_FALSE(fs::exists(dir.File("mixed.krl")));
}

} // namespace
