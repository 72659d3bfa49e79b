// krlhost info on a table of files, each also opened through the module itself, so that what
// info says (accepted or refused, where an open stops) is what the module does: ordinary files,
// one frame, frames missing at the end, extra bytes, every class of trailer the module refuses
// with its reason, and the same facts through --json, parsed back by Python's json module.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tools/krlgen.h"
#include "tests/support/program_run.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::Krlhost;
using krltest::Listing;
using krltest::TempDir;

// Both fps and duration default to 0. A rate of 0 makes info print "none given" and leave the rate
// out of the ffmpeg options, so a case that needs a playing time has to pass fps.
krlgen::Trailer Shape(int16_t width, int16_t height, int16_t leading, int32_t frames, int16_t fps = 0,
                      int32_t duration = 0) {
    krlgen::Trailer t = krlgen::Geometry(width, height, leading, frames);
    t.framesPerSec = fps;
    t.duration = duration;
    return t;
}

// The file for t with its frame area cut by cut bytes at the end (the trailer block kept).
std::vector<uint8_t> Cut(const krlgen::Trailer& t, int64_t cut) {
    std::vector<uint8_t> f = krlgen::MakeFile(t);
    // This is the end of the frame area, which starts at byte 0. Erasing backwards from here takes
    // whole or partial frames off the end, and cut may be at most numFrames times the frame size.
    // For the ordinary shape a cut of 300000 leaves 300000 frame bytes and the 256-byte block:
    // frames 1 and 2 whole and half of frame 3.
    const auto end = f.begin() + t.numFrames * krlgen::FrameBytes(t);
    f.erase(end - cut, end);
    return f;
}

// The signature is the first field of the 36-byte trailer that ends the file, hence the offset
// from the end. Exactly four bytes are copied with no look for a terminator, so a signature of
// zero bytes works too. The rest of the trailer stays valid, which leaves the signature as the
// only ground for refusal.
std::vector<uint8_t> WithSignature(const char sig[4]) {
    krlgen::Trailer t = Shape(2, 2, 0, 3);
    std::vector<uint8_t> f = krlgen::MakeFile(t);
    std::copy(sig, sig + 4, f.end() - 36);
    return f;
}

// Counts the frames the module hands over (cells of a frame, not the empty ones or the gaps),
// up to the one where the open stops.
class FrameCounter final : public krl::PixelSink {
public:
    explicit FrameCounter(const krlgen::Trailer& t) : t_(t) {}
    bool Begin(const krl::ImageHeader&, const krl::DocumentState&) override { return true; }
    void Put(const FormatRecord& rec) override {
        const Rect& r = rec.theRect;
        // Cells repeat every width + 10 pixels across, the 10 being the gap between columns, and
        // every height + leading lines down. With frames 4 wide and 7500 lines stored, cells start
        // at left 0 and 14 and at top 0, 7500 and 15000; a gap starts at left 4, which is no
        // multiple of 14.
        const int pitch = t_.width + 10, lines = t_.height + t_.leading;
        if (r.right - r.left != t_.width || r.left % pitch != 0)
            return;
        int32_t rows = 0, columns = 0;
        krlgen::ExpectedGrid(t_.numFrames, lines, &rows, &columns);
        // The cell's index, row by row, tells frames from the empty cells at the end. With 5
        // frames in 3 rows of 2 columns, the cell at left 14, top 15000 has index 2 * 2 + 1 = 5,
        // which is not below 5 and so is not counted. Each matching record adds one, so the count
        // equals the number of frames only while a frame arrives as a single record.
        if (r.top / lines * columns + r.left / pitch < t_.numFrames)
            ++cells;
    }
    int cells = 0;

private:
    krlgen::Trailer t_;
};

// What the module does with a file: the frames it hands over before it stops, and its result.
struct ModuleOpen {
    int16 result = 0;
    int16 selector = -1;
    int cells = 0;
    std::vector<int32> buffers; // the sizes it asked for
};

// Runs one open in a fresh host, so the recorded buffer sizes belong to this file alone. The
// trailer t does not affect the open; it only tells the counter which rectangles are frames, and
// must describe the file wherever the caller checks cells.
ModuleOpen OpenThroughModule(const std::string& path, const krlgen::Trailer& t) {
    krltest::ModuleHost host;
    // The cap is 268435456 bytes. The widest-grid case, with frames of 52680000 bytes, stays below
    // it, so that open gets its buffer and goes on to fail at reading; only the largest-frame case
    // goes over.
    host.buffers().sizeCap = 256 << 20; // a frame of 2 GB is asked for and refused, not lent
    krltest::Fd fd = krltest::OpenRead(path);
    FrameCounter counter(t);
    const krl::Outcome outcome = host.Open(fd.get(), counter);
    // The values follow the order in which ModuleOpen declares its fields, so a field added or
    // moved there has to be matched here. The buffer sizes are copied out because the host ends
    // with this function.
    return {outcome.result, outcome.failedSelector, counter.cells, host.allocationSizes};
}

class KrlhostInfo : public ::testing::Test {
protected:
    // Writing the same name again replaces the file, which the table loops rely on. A failed write
    // is recorded without ending the test, since a fatal gtest assertion cannot be used in a
    // function that returns a value.
    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = dir.File(name);
        EXPECT_TRUE(krlgen::WriteFile(path, bytes));
        return path;
    }
    TempDir dir;
};

// ---- Files the module accepts ----

// What an open of the file does: reads every frame, fails at a frame (from 1), or asks for a
// frame buffer too large to lend here (accepted, nothing read).
enum class Reads { all, failsAt, bufferOnly };

// One row of the table: a file, the trailer it was built from, the exact "file:" line info prints
// for it, and what an open does. Rows are filled by position, so the order of the fields matters.
struct AcceptedCase {
    const char* name;
    krlgen::Trailer trailer;
    std::vector<uint8_t> bytes;
    const char* fileLine;
    Reads reads;
    // Counted from 1 and looked at only when reads is failsAt. It is separate from openFailsAt
    // because the largest frame gets no buffer from this host: info names frame 1 as the one that
    // fails, while the module stops earlier, for want of memory.
    int failsAt;
    int openFailsAt = 0; // the frame info says an open fails at, when it does: info then exits 1
};

// Other tests pick rows by position: 0 (ordinary), 1 (one frame), 2 (frames missing) and 6 (extra
// bytes). New rows belong at the end, or those indexes must change with them.
std::vector<AcceptedCase> AcceptedCases() {
    // A stored frame is 4 x 7500 pixels of 4 bytes, or 120000 bytes, so 5 frames and the 256-byte
    // block make 600256.
    const krlgen::Trailer ordinary = Shape(4, 7490, 10, 5, 25, 200); // 2 columns, 3 rows, 1 empty
    const krlgen::Trailer one = Shape(3, 2, 0, 1);
    // Cutting all 40 frame bytes leaves just the 64-byte trailer block. The module still finds the
    // 40 bytes it wants there and opens the file. Info counts only what lies before the 36-byte
    // trailer: 64 - 36 = 28 bytes, which is 7 frames of 4 bytes, so frames 8 to 10 are called
    // missing.
    const krlgen::Trailer tiny = Shape(1, 1, 0, 10);
    // Ten frames of 128 bytes make 1280, then come 100 zeros and the 36-byte trailer: 1416 in all.
    // A whole block of 2048 would hold 2012 zeros, so the file is 1912 bytes short although no
    // frame is.
    const krlgen::Trailer thin = Shape(32, 1, 0, 10);
    const krlgen::Trailer two = Shape(3, 2, 0, 2);
    // The width is 73 * 439 + 72 * 10 = 32767. The frames would take 3845640000 bytes, more than a
    // signed 32-bit number holds, so the expected line also checks the size arithmetic. Only the
    // trailer block is written, which keeps the file at 28096 bytes.
    const krlgen::Trailer widest = Shape(439, 30000, 0, 73);   // grid exactly 32767 wide
    // 32767 * 16384 * 4 = 2147418112, just under the limit of 2147483647 bytes a frame. One more
    // line goes over it, which is the "frame too large" row of the refused table.
    const krlgen::Trailer largest = Shape(32767, 16384, 0, 1); // frame of 2147418112 bytes
    return {
        {"ordinary", ordinary, krlgen::MakeFile(ordinary),
         "600256 bytes, as its trailer says (5 frames of 120000 bytes and a trailer block of 256)", Reads::all, 0},
        {"one frame", one, krlgen::MakeFile(one), "216 bytes, as its trailer says (1 frame of 24 bytes and a trailer block of 192)",
         Reads::all, 0},
        {"frames missing", ordinary, Cut(ordinary, 300000),
         "300256 bytes, 300000 fewer than its trailer says (600256: 5 frames of 120000 bytes and a trailer block of "
         "256); frames 3 to 5 are missing, and an open fails at frame 3",
         Reads::failsAt, 3, 3},
        {"last frame missing", ordinary, Cut(ordinary, 120000),
         "480256 bytes, 120000 fewer than its trailer says (600256: 5 frames of 120000 bytes and a trailer block of "
         "256); frame 5 is missing, and an open fails at frame 5",
         Reads::failsAt, 5, 5},
        {"trailer read as frames", tiny, Cut(tiny, 40),
         "64 bytes, 40 fewer than its trailer says (104: 10 frames of 4 bytes and a trailer block of 64); frames 8 to "
         "10 are missing, and an open shows the trailer's bytes in their place",
         Reads::all, 0},
        {"short zero run", thin, krlgen::MakeFile(thin, 0, 100),
         "1416 bytes, 1912 fewer than its trailer says (3328: 10 frames of 128 bytes and a trailer block of 2048); "
         "every frame is there, the zero run before the trailer is short, and a save writes it whole",
         Reads::all, 0},
        {"extra bytes", two, krlgen::MakeFile(two, 1000),
         "1240 bytes, 1000 more than its trailer says (240: 2 frames of 24 bytes and a trailer block of 192); the "
         "extra bytes lie before the trailer and a save drops them",
         Reads::all, 0},
        {"widest grid", widest, krlgen::TrailerBlock(widest),
         "28096 bytes, 3845640000 fewer than its trailer says (3845668096: 73 frames of 52680000 bytes and a trailer "
         "block of 28096); frames 1 to 73 are missing, and an open fails at frame 1",
         Reads::failsAt, 1, 1},
        {"largest frame", largest, krlgen::TrailerBlock(largest),
         "2097088 bytes, 2147418112 fewer than its trailer says (2149515200: 1 frame of 2147418112 bytes and a trailer "
         "block of 2097088); frame 1 is missing, and an open fails at frame 1",
         Reads::bufferOnly, 0, 1},
    };
}

// Returns the text after the label up to the end of its line, from the first report in out.
// Without such a line it returns a marker that equals no expected text, so the caller's comparison
// fails and shows why. The label's spacing is part of the search and has to match info's layout.
std::string FileLineOf(const std::string& out) {
    const std::string key = "  file:       ";
    const size_t at = out.find(key);
    if (at == std::string::npos)
        return "(no file line)";
    return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

TEST_F(KrlhostInfo, DescribesWhatTheModuleOpensAndWhereAnOpenStops) {
    for (const AcceptedCase& c : AcceptedCases()) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("in.krl", c.bytes);
        const krltest::ProgramRun r = Krlhost({"info", path});
        // The description is expected on standard output for every row, including those where info
        // exits 1 because an open would fail.
        EXPECT_EQ(FileLineOf(r.out), c.fileLine);
        if (c.openFailsAt == 0) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.err, "");
        } else { // described in full, and failed as the open would
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, "krlhost: " + path + ": an open fails at frame " + std::to_string(c.openFailsAt) +
                                 ": the file is too short to hold it\n");
        }

        // The same file now goes through the module, and the result is held against the same table
        // row. This ties info's prediction to real behaviour: a change in either one alone breaks
        // the test.
        const ModuleOpen m = OpenThroughModule(path, c.trailer);
        switch (c.reads) {
        case Reads::all:
            EXPECT_EQ(m.result, resultOk);
            EXPECT_EQ(m.cells, c.trailer.numFrames);
            break;
        case Reads::failsAt:
            // The trailer was accepted, so the failure comes at the continue step, not at the
            // start. With 300000 of the ordinary file's bytes cut, two frames are handed over and
            // the third fails.
            EXPECT_EQ(m.result, errReadFailed);
            EXPECT_EQ(m.selector, selectorReadContinue);
            EXPECT_EQ(m.cells, c.failsAt - 1) << "frames handed over before the one the open fails at";
            break;
        case Reads::bufferOnly:
            EXPECT_EQ(m.result, errOutOfMemory) << "accepted: the frame buffer is asked for";
            // The next line indexes the list, so a wrong count has to end the test here. One entry
            // also shows that the module asked once and did not retry with a smaller size.
            ASSERT_EQ(m.buffers.size(), 1u);
            EXPECT_EQ(m.buffers[0], krlgen::FrameBytes(c.trailer));
            break;
        }
    }
}

TEST_F(KrlhostInfo, SaysEverythingAPersonAsksBeforeOpening) {
    const AcceptedCase ordinary = AcceptedCases()[0];
    const std::string path = Write("ordinary.krl", ordinary.bytes);
    const std::string one = Write("one.krl", AcceptedCases()[1].bytes);
    const krltest::ProgramRun r = Krlhost({"info", path, one});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The whole text is compared, so any change to info's wording or spacing has to be made here
    // too. The numbers follow from the shape: 5 frames / 25 = 0.200 s, 2 * 4 + 10 = 18 pixels
    // across, 3 * 7500 = 22500 down, and 6 cells less 5 frames leaves 1 empty. Reports follow the
    // order of the arguments with nothing between them.
    EXPECT_EQ(r.out, path + "\n"
                            "  frames:     5 of 4 x 7490 pixels and 10 extra lines (4 x 7500 stored)\n"
                            "  frame rate: 25 a second; 5 frames play 0.200 s\n"
                            "  duration:   200 (as stored; the format does not give its unit)\n"
                            "  ffmpeg:     -f rawvideo -pix_fmt rgba -s 4x7500 -r 25 (the input options for krlhost frames FILE -)\n"
                            "              -f image2pipe -c:v pam -framerate 25 (for krlhost frames --pam FILE -)\n"
                            "  grid:       3 rows, 2 columns (1 empty cell at the end)\n"
                            "  opens to:   18 x 22500 pixels, RGBA 8 bits a channel\n"
                            "  file:       600256 bytes, as its trailer says (5 frames of 120000 bytes and a trailer block of 256)\n" +
                         one + "\n"
                               "  frames:     1 of 3 x 2 pixels, no extra lines\n"
                               "  frame rate: 0 (none given)\n"
                               "  duration:   0 (as stored; the format does not give its unit)\n"
                               "  ffmpeg:     -f rawvideo -pix_fmt rgba -s 3x2 (the input options for krlhost frames FILE -)\n"
                               "              -f image2pipe -c:v pam (for krlhost frames --pam FILE -)\n"
                               "  grid:       1 row, 1 column\n"
                               "  opens to:   3 x 2 pixels, RGBA 8 bits a channel\n"
                               "  file:       216 bytes, as its trailer says (1 frame of 24 bytes and a trailer block of 192)\n");
}

// ---- Files the module refuses ----

struct RefusedCase {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* reason;
};

// Many of these files hold a trailer and no frames, yet the expected reason is about the trailer
// and not about missing bytes. The JSON test uses row 11 (grid too wide, 1134 * 20 + 1133 * 10 =
// 34010), so new rows belong at the end. The row with 40000 columns would also be too wide in
// pixels; the column limit is the reason expected for it.
std::vector<RefusedCase> RefusedCases() {
    return {
        {"shorter than a trailer", std::vector<uint8_t>(20, 0x52),
         "the file is 20 bytes long, shorter than the 36-byte trailer that ends a Kinorelle file"},
        {"signature in lower case", WithSignature("rand"),
         "its last 36 bytes are not a Kinorelle trailer: they begin with \"rand\", not \"Rand\""},
        {"signature of zeros", WithSignature("\0\0\0\0"),
         "its last 36 bytes are not a Kinorelle trailer: they begin with the bytes 00 00 00 00, not \"Rand\""},
        {"no width", krlgen::EncodeTrailer(Shape(0, 5, 0, 3)), "its frames would be 0 pixels wide; a frame is at least 1 pixel wide"},
        {"negative width", krlgen::EncodeTrailer(Shape(-3, 5, 0, 3)),
         "its frames would be -3 pixels wide; a frame is at least 1 pixel wide"},
        {"no lines", krlgen::MakeFile(Shape(2, 0, 0, 3)),
         "its frames would be 0 lines high (height 0); a frame is at least 1 line high"},
        {"lines below zero", krlgen::EncodeTrailer(Shape(2, -5, 2, 3)),
         "its frames would be -3 lines high (height -5 and 2 extra lines); a frame is at least 1 line high"},
        {"taller than a grid column", krlgen::TrailerBlock(Shape(2, 30000, 1, 1)),
         "its frames would be 30001 lines high (height 30000 and 1 extra line); a grid column holds at most 30000 lines"},
        {"no frames", krlgen::TrailerBlock(Shape(2, 2, 0, 0)), "its frame count is 0; a sequence holds at least 1 frame"},
        {"negative frame count", krlgen::TrailerBlock(Shape(2, 2, 0, -7)), "its frame count is -7; a sequence holds at least 1 frame"},
        {"too many columns", krlgen::TrailerBlock(Shape(1, 20000, 0, 40000)),
         "its 40000 frames would need 40000 grid columns of 1 frame; a grid holds at most 32767 columns"},
        {"grid too wide", krlgen::TrailerBlock(Shape(20, 30000, 0, 1134)),
         "its grid would be 34010 pixels wide (1134 columns of frames 20 pixels wide); an image holds at most 32767"},
        {"one column too many", krlgen::TrailerBlock(Shape(439, 30000, 0, 74)),
         "its grid would be 33216 pixels wide (74 columns of frames 439 pixels wide); an image holds at most 32767"},
        {"frame too large", krlgen::TrailerBlock(Shape(32767, 16385, 0, 1)),
         "its frames would be 2147549180 bytes each (32767 x 16385 pixels); the module reads at most 2147483647 bytes a frame"},
    };
}

TEST_F(KrlhostInfo, ExplainsEachTrailerTheModuleRefuses) {
    for (const RefusedCase& c : RefusedCases()) {
        SCOPED_TRACE(c.name);
        const std::string path = Write("bad.krl", c.bytes);
        // The shape passed here is arbitrary: the module refuses at its first step, before any
        // frame is handed over, and cells is not checked.
        const ModuleOpen m = OpenThroughModule(path, Shape(1, 1, 0, 1));
        EXPECT_EQ(m.result, errCannotRead) << "the module refuses the file";
        EXPECT_EQ(m.selector, selectorReadStart);

        const krltest::ProgramRun r = Krlhost({"info", path});
        const std::string line = path + ": the format module refuses it: " + c.reason;
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "") << "the reason once, on standard error";
        EXPECT_EQ(r.err, "krlhost: " + line + "\n");
    }
}

TEST_F(KrlhostInfo, GivesEveryFileItsLineAndFailsWhenAnyIsRefused) {
    const std::string good = Write("good.krl", AcceptedCases()[0].bytes);
    const std::string bad1 = Write("bad1.krl", WithSignature("dnaR"));
    const std::string bad2 = Write("bad2.krl", std::vector<uint8_t>(3, 0));
    // This path is never written, so info meets a file that does not exist between two it can
    // read.
    const std::string missing = dir.File("missing.krl");
    const krltest::ProgramRun r = Krlhost({"info", bad1, good, missing, bad2});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find(good + "\n  frames:     5 of"), std::string::npos) << r.out;
    // One line each for the three, in order.
    const size_t first = r.err.find('\n'), second = r.err.find('\n', first + 1);
    // Guards the substr calls below. If there is no newline at all, first + 1 wraps to 0 and the
    // second search fails as well, so this one check covers both.
    ASSERT_NE(second, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(0, first), "krlhost: " + bad1 +
                                          ": the format module refuses it: its last 36 bytes are not a Kinorelle "
                                          "trailer: they begin with \"dnaR\", not \"Rand\"");
    // The 11 is the 9 characters of "krlhost: " and the 2 of ": " around the path. The reason
    // after it is left unchecked.
    EXPECT_EQ(r.err.substr(first + 1, missing.size() + 11), "krlhost: " + missing + ": ");
    // Runs to the end of the text, so a fourth line on standard error would fail here.
    EXPECT_EQ(r.err.substr(second + 1), "krlhost: " + bad2 +
                                            ": the format module refuses it: the file is 3 bytes long, shorter than "
                                            "the 36-byte trailer that ends a Kinorelle file\n");
}

// ---- --json ----

// Python's reading of the JSON: file index -> key -> value (strings as they are, anything
// else as JSON text).
std::map<int, std::map<std::string, std::string>> ParseJson(const TempDir& dir, const std::string& json) {
    const std::string file = dir.File("info.json");
    // The unnamed stream is closed at the end of this statement, so the text is on disk before
    // Python opens the file.
    std::ofstream(file) << json;
    // Key and value are set apart by control characters 1f and 1e, which the test's values do not
    // contain, so tabs, quotes and backslashes come through unchanged. Values that are not strings
    // are written back as JSON, so null reads "null" and a rate reads "25"; a JSON string "null"
    // would look the same as a real null.
    const std::string script =
        "import json,sys\n"
        "for i,o in enumerate(json.load(open(sys.argv[1]))):\n"
        "    for k,v in o.items():\n"
        "        sys.stdout.write('%d\\x1f%s\\x1f%s\\x1e' % (i, k, v if isinstance(v, str) else json.dumps(v)))\n";
    const krltest::ProgramRun r = krltest::RunProgram("/usr/bin/env", {"python3", "-c", script, file});
    EXPECT_EQ(r.exitCode, 0) << r.err << json;
    std::map<int, std::map<std::string, std::string>> parsed;
    size_t at = 0;
    while (at < r.out.size()) {
        const size_t end = r.out.find('\x1e', at);
        const std::string record = r.out.substr(at, end - at);
        const size_t a = record.find('\x1f'), b = record.find('\x1f', a + 1);
        parsed[std::stoi(record.substr(0, a))][record.substr(a + 1, b - a - 1)] = record.substr(b + 1);
        // The script ends every record with 1e, the last one included, so this steps past the
        // final byte and ends the loop.
        at = end + 1;
    }
    return parsed;
}

TEST_F(KrlhostInfo, JsonCarriesTheSameFactsForScripts) {
    const std::vector<AcceptedCase> accepted = AcceptedCases();
    // A name that needs escaping in JSON.
    const std::string ordinary = Write("we\"ird\\name\t.krl", accepted[0].bytes);
    const std::string missing = Write("missing.krl", accepted[2].bytes);
    const std::string extra = Write("extra.krl", accepted[6].bytes);
    const std::string bad = Write("bad.krl", RefusedCases()[11].bytes);
    const krltest::ProgramRun r = Krlhost({"info", "--json", ordinary, missing, extra, bad});
    EXPECT_EQ(r.exitCode, 1);
    const auto json = ParseJson(dir, r.out);
    // The at() calls below throw on a missing index, so the number of objects is settled first.
    // The refused file gets an object too, which makes four.
    ASSERT_EQ(json.size(), 4u) << r.out;

    // The whole map is compared, so a key that is added, dropped or renamed fails the test.
    // Scripts depend on these names.
    const std::map<std::string, std::string> expectOrdinary = {
        {"file", ordinary},     {"accepted", "true"},      {"frames", "5"},          {"width", "4"},
        {"height", "7490"},     {"extraLines", "10"},      {"framesPerSecond", "25"}, {"seconds", "0.2"},
        {"duration", "200"},    {"rows", "3"},             {"columns", "2"},          {"emptyCells", "1"},
        {"imageWidth", "18"},   {"imageHeight", "22500"},  {"fileBytes", "600256"},   {"expectedBytes", "600256"},
        {"framesPresent", "5"}, {"missingFrames", "0"},    {"extraBytes", "0"},       {"openFailsAtFrame", "null"},
        {"linesPerFrame", "7500"}, {"ffmpeg", "-f rawvideo -pix_fmt rgba -s 4x7500 -r 25"},
        {"ffmpegPam", "-f image2pipe -c:v pam -framerate 25"},
    };
    EXPECT_EQ(json.at(0), expectOrdinary);
    EXPECT_EQ(json.at(1).at("fileBytes"), "300256");
    EXPECT_EQ(json.at(1).at("framesPresent"), "2");
    EXPECT_EQ(json.at(1).at("missingFrames"), "3");
    EXPECT_EQ(json.at(1).at("openFailsAtFrame"), "3");
    EXPECT_EQ(json.at(2).at("extraBytes"), "1000");
    EXPECT_EQ(json.at(2).at("seconds"), "null") << "no frame rate, no playing time";
    EXPECT_EQ(json.at(2).at("ffmpeg").find("-r "), std::string::npos) << "no rate for ffmpeg either";
    EXPECT_EQ(json.at(2).at("ffmpegPam"), "-f image2pipe -c:v pam") << "ffmpeg's own default rate";
    EXPECT_EQ(json.at(2).at("openFailsAtFrame"), "null");
    const std::map<std::string, std::string> expectBad = {
        {"file", bad},
        {"accepted", "false"},
        {"reason", std::string("the format module refuses it: ") + RefusedCases()[11].reason},
    };
    // A refused file has these three keys and no others; its reason is the text the plain form
    // prints after the path.
    EXPECT_EQ(json.at(3), expectBad);
}

// ---- Standard input ----

#ifndef _WIN32
// info - takes the file from a pipe (copied to a temporary, removed after) or from a
// redirection (read where it lies), says what it would say of the file by name, with "standard
// input" in its place, and lets the module judge it: a file it refuses gets the module's
// reason, not a word about the missing extension.
TEST_F(KrlhostInfo, ReadsAFileFromStandardInputAsFromItsName) {
    const std::string good = Write("good.krl", AcceptedCases()[0].bytes);
    const std::string bad = Write("bad", WithSignature("dnaR"));
    const krltest::ProgramRun byName = Krlhost({"info", good});
    ASSERT_EQ(byName.exitCode, 0) << byName.err;
    // The report opens with the path as it was given, so replacing that many characters gives the
    // text expected for standard input.
    const std::string described = "standard input" + byName.out.substr(good.size());
    const std::string refused = "krlhost: standard input: the format module refuses it: its last 36 bytes are not a "
                                "Kinorelle trailer: they begin with \"dnaR\", not \"Rand\"\n";
    fs::create_directory(dir.File("tmp"));
    const auto run = [&](const std::string& how, const std::string& file, std::vector<std::string> args) {
        krltest::RunOptions options;
        // Pointing the temporary folder at one that starts out empty lets the listing at the end
        // of each pass show whether a copy was left behind.
        options.env = {{"TMPDIR", dir.File("tmp")}};
        if (how == "pipe") {
            const std::vector<uint8_t> bytes = krlgen::ReadFile(file);
            options.input = std::string(bytes.begin(), bytes.end());
            return Krlhost(args, options);
        }
        // After -c and the script, "bash" becomes $0, the file $1, and the program with its
        // arguments is what remains after shift. Passing them as arguments spares quoting the
        // paths, and exec puts krlhost in the shell's place, so the exit code is its own.
        std::vector<std::string> all{"-c", "f=$1; shift; exec \"$@\" < \"$f\"", "bash", file, krltest::KrlhostProgram()};
        all.insert(all.end(), args.begin(), args.end());
        return krltest::RunProgram("/bin/bash", all, options);
    };
    for (const std::string how : {"pipe", "redirection"}) {
        SCOPED_TRACE(how);
        const krltest::ProgramRun r = run(how, good, {"info", "-"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, described);
        EXPECT_EQ(r.err, "");

        const krltest::ProgramRun both = run(how, good, {"info", good, "-"});
        EXPECT_EQ(both.out, byName.out + described) << "a file by name and standard input, in order";

        const krltest::ProgramRun json = run(how, good, {"info", "--json", "-"});
        // rfind with position 0 tests only the start of the text, so the fields after the frame
        // count are not compared here.
        EXPECT_EQ(json.out.rfind("[\n  {\"file\": \"standard input\", \"accepted\": true, \"frames\": 5,", 0), 0u)
            << json.out;

        const krltest::ProgramRun no = run(how, bad, {"info", "-"});
        EXPECT_EQ(no.exitCode, 1);
        EXPECT_EQ(no.out, "");
        EXPECT_EQ(no.err, refused);
        EXPECT_EQ(Listing(dir.File("tmp")), std::vector<std::string>()) << "no temporary left";
    }
}

// A terminal on standard input is refused at once, before anything is read (the watchdog ends
// a run that waits), and standard input is read once only.
TEST_F(KrlhostInfo, RefusesATerminalAndStandardInputTwice) {
    const std::string good = Write("good.krl", AcceptedCases()[0].bytes);
    krltest::RunOptions terminal;
    // On a terminal the error line arrives in r.out, with its newline turned into a carriage
    // return and a newline. The expected line is shorter than 300 columns.
    terminal.terminalColumns = 300;
    terminal.watchdogSeconds = 20;
    const krltest::ProgramRun r = Krlhost({"info", good, "-"}, terminal);
    EXPECT_EQ(r.signal, 0) << "it waited on the terminal";
    EXPECT_EQ(r.exitCode, 1);
    // The full comparison also shows that the good file named first is not described: standard
    // input is checked before any report is printed.
    EXPECT_EQ(r.out, "krlhost: standard input is a terminal; info - reads a Kinorelle file from a pipe or a "
                     "redirected file (krlhost info - < clip.krl)\r\n");

    krltest::RunOptions piped;
    piped.input = "";
    const krltest::ProgramRun twice = Krlhost({"info", "-", "-"}, piped);
    // Naming standard input twice is a mistake in the command line and exits 2, unlike the 1 used
    // for a file that cannot be opened.
    EXPECT_EQ(twice.exitCode, 2);
    EXPECT_EQ(twice.err, "krlhost: info reads standard input (-) once (try krlhost --help)\n");
}
#endif

} // namespace
