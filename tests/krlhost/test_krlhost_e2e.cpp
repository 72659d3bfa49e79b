// The real krlhost program on the real module: every case runs the executable as a user would
// and checks its exit code, its one-line message and the files it leaves behind.
#include <gtest/gtest.h>
#include <png.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/krlgen.h"
#include "tests/support/krlhost_fixture.h"
#include "tests/support/test_krlhost_png.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::InterruptedKrlhost;
using krltest::Krlhost;
using krltest::Listing;
using krltest::OpenedTrailer;
using krltest::PngFile;
using krltest::ProgramRun;
using krltest::RefusedLine;
using krltest::RunOptions;
using krltest::TempDir;

// Drives krlhost as a separate process inside the fixture's folder and judges it by exit code,
// output and files. MakeAndOpen writes a generated .krl and opens it into a PNG; a test then saves
// that picture as it is, edits it or damages it, and compares the result byte for byte with the
// file it began from. Folder listings, compared whole, show that no temporary or half-made output
// stays behind. The helper here reads a file's bytes for those comparisons.
std::vector<uint8_t> Bytes(const std::string& path) { return krlgen::ReadFile(path); }

// The module's own words, which reach standard error before the host's closing line when the
// module, not the host, refuses an image.
const char kModuleMessage[] = "It cannot be saved in Kinorelle format.";

// Gives the tests below their suite name and their folder, dir; RoundTrip builds on it to add a
// parameter.
class KrlhostTest : public krltest::KrlhostFixture {};

// ---- Round trips ----

int32_t Big32(const std::vector<uint8_t>& d, size_t at) {
    // The three upper bytes are widened to unsigned before the shift, so a first byte of 0x80 or
    // more does not overflow a signed int. Bytes 00 01 00 00 give 65536. The caller must make sure
    // that four bytes follow the offset.
    return static_cast<int32_t>(uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3]);
}

// The parameter is a named trailer, so one test body runs over many grid shapes and a failure
// shows the shape's name.
class RoundTrip : public KrlhostTest, public ::testing::WithParamInterface<krltest::NamedTrailer> {};

// Goes round twice from the same file: through PNG, where the chunk carries the document
// information, and through PAM, where --like supplies it. Both ways must give back the original
// bytes, not just the same picture.
TEST_P(RoundTrip, OpenGivesTheFramesAndSaveGivesTheSameFile) {
    const krlgen::Trailer t = GetParam().trailer;
    // The bytes of the .krl just written; the expected image and both saved files are measured
    // against them.
    const std::vector<uint8_t> file = MakeAndOpen(t, "in.krl", "in.png");

    // An independent checker accepts the PNG (where it is installed), and libpng reads back
    // exactly the grid.
    if (krltest::ProgramOnPath("pngcheck")) {
        EXPECT_EQ(krltest::RunProgram("pngcheck", {"-q", dir.File("in.png")}).exitCode, 0);
    }
    const PngFile png = krltest::ReadPng(dir.File("in.png"));
    const krl::Image expected = krltest::ExpectedImage(t, file);
    // Type, depth and size are asserted before the pixels, since equal bytes mean the same picture
    // only when the layout agrees.
    ASSERT_EQ(png.colorType, PNG_COLOR_TYPE_RGB_ALPHA);
    ASSERT_EQ(png.bitDepth, 8);
    ASSERT_EQ(static_cast<int32_t>(png.width), expected.width);
    ASSERT_EQ(static_cast<int32_t>(png.height), expected.height);
    EXPECT_TRUE(png.pixels == expected.pixels);

    // The chunk keeps the revert block (the trailer in this machine's order: width at 12) and
    // the nudge distances the module set: the grid pitch along an axis with more than one
    // cell, the host's own one pixel along the other.
    ASSERT_EQ(png.chunks.size(), 1u);
    // The assertion above guarantees that there is a first chunk to refer to.
    const std::vector<uint8_t>& chunk = png.chunks[0].data;
    ASSERT_EQ(png.chunks[0].name, "kiNo");
    // The 48 bytes are a version and a block length of 2 bytes each, the 36-byte trailer at 4 to
    // 39, and two 4-byte distances at 40 and 44. The size is asserted because the lines below
    // index up to byte 47.
    ASSERT_EQ(chunk.size(), 48u);
    // These two header fields are big-endian: 00 01 is version 1, and 00 24 is a block of 36
    // bytes.
    EXPECT_EQ(chunk[0] << 8 | chunk[1], 1);
    EXPECT_EQ(chunk[2] << 8 | chunk[3], 36);
    // Unlike the fields around it, the width lies low byte first, at chunk bytes 16 and 17: a
    // width of 300 would be 2C 01.
    EXPECT_EQ(chunk[4 + 12] | chunk[4 + 13] << 8, t.width);
    // Distances are fixed point with 16 fraction bits, vertical first. A height of 20 with a
    // leading of 4 gives 24 << 16, or 1572864; a single row gives 1 << 16, or 65536.
    EXPECT_EQ(Big32(chunk, 40), t.rows > 1 ? (t.height + t.leading) << 16 : 1 << 16);
    // Across, the gap between cells is a constant 10 pixels, where the vertical gap comes from the
    // trailer's leading.
    EXPECT_EQ(Big32(chunk, 44), t.columns > 1 ? (t.width + 10) << 16 : 1 << 16);

    // No --like here: the PNG's chunk alone must be enough to rebuild the file.
    const ProgramRun save = Krlhost({"save", dir.File("in.png"), dir.File("back.krl")});
    ASSERT_EQ(save.exitCode, 0) << save.err;
    EXPECT_TRUE(Bytes(dir.File("back.krl")) == file);

    // The same through PAM, whose document information comes from the original.
    ASSERT_EQ(Krlhost({"open", dir.File("in.krl"), dir.File("in.pam")}).exitCode, 0);
    const ProgramRun pam = Krlhost({"save", "--like", dir.File("in.krl"), dir.File("in.pam"), dir.File("pam.krl")});
    ASSERT_EQ(pam.exitCode, 0) << pam.err;
    EXPECT_TRUE(Bytes(dir.File("pam.krl")) == file);
    // The whole folder is compared, so a leftover temporary from any of the four runs would show
    // up as an extra name.
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"back.krl", "in.krl", "in.pam", "in.png", "pam.krl"}));
}

// Makes one test for each shape KrlhostShapes returns; a shape added there is covered here without
// further change.
INSTANTIATE_TEST_SUITE_P(Geometries, RoundTrip, ::testing::ValuesIn(krltest::KrlhostShapes()),
                         krltest::TestNameOf);

// Here --like stands after the two files, while the round trip puts it before them; both places
// must work.
TEST_F(KrlhostTest, AnEditorThatDropsTheChunkIsServedByLike) {
    const krlgen::Trailer t = OpenedTrailer(6, 4, 0, 5);
    const std::vector<uint8_t> file = MakeAndOpen(t, "in.krl", "in.png");
    PngFile png = krltest::ReadPng(dir.File("in.png"));
    // Written back without its chunks, the PNG holds the right pixels but no document information,
    // so a save without --like would be refused.
    png.chunks.clear();
    krltest::WritePng(dir.File("edited.png"), png);
    const ProgramRun r = Krlhost({"save", dir.File("edited.png"), dir.File("out.krl"), "--like", dir.File("in.krl")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Bytes(dir.File("out.krl")) == file);
}

TEST_F(KrlhostTest, ARepaintedFrameChangesOnlyThatFrame) {
    // The grid has 33 cells for 31 frames, so two cells stay empty, and frame 17 lies well inside
    // it.
    const krlgen::Trailer t = OpenedTrailer(3, 2000, 1, 31); // 3 columns of 11 rows
    const std::vector<uint8_t> file = MakeAndOpen(t, "in.krl", "in.png");
    PngFile png = krltest::ReadPng(dir.File("in.png"));
    // Paints frame 17 in png.pixels and returns the file that a save of the painted picture must
    // give, with the other frames taken from the original. The cast wraps the painted values at
    // 256: x 2, y 1999, c 3 sum to 2052 and become 4, so neighbouring pixels and channels differ.
    const std::vector<uint8_t> expected = krltest::RepaintFrame(
        t, 17, png.pixels, png.RowBytes(), file,
        [](int32_t x, int32_t y, int c) { return static_cast<uint8_t>(0x30 + c + x + y); });
    krltest::WritePng(dir.File("edited.png"), png); // keeps the kiNo chunk, as a careful editor does

    ExpectSaveGives({"save", dir.File("edited.png"), dir.File("out.krl")}, expected, file);
}

// ---- Images the module refuses ----

TEST_F(KrlhostTest, AnImageResizedByOnePixelIsRefusedByTheModule) {
    const krlgen::Trailer t = OpenedTrailer(4, 3, 0, 6);
    MakeAndOpen(t, "in.krl", "in.png");
    const PngFile original = krltest::ReadPng(dir.File("in.png"));
    // One pixel wider, higher and narrower. Each turn starts from a copy of the original, so the
    // changes do not add up, and the copy keeps its chunk: the host finds its document information
    // and the refusal is left to the module.
    for (const auto& [dw, dh] : {std::pair{1, 0}, std::pair{0, 1}, std::pair{-1, 0}}) {
        PngFile png = original;
        png.width += dw;
        png.height += dh;
        // The buffer has to be made anew because RowBytes follows the width. The value 7 is
        // arbitrary, as the refusal rests on the size.
        png.pixels.assign(png.RowBytes() * png.height, 7);
        krltest::WritePng(dir.File("resized.png"), png);
        const ProgramRun r = Krlhost({"save", dir.File("resized.png"), dir.File("out.krl")});
        EXPECT_EQ(r.exitCode, 1);
        // Only the last line is compared here, since the module's message comes out on standard
        // error too.
        EXPECT_EQ(r.LastLine(), RefusedLine(dir.File("out.krl")));
        EXPECT_NE(r.err.find(kModuleMessage), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir.File("out.krl")));
    }
    // The test's own resized.png is expected to remain; out.krl is not.
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"in.krl", "in.png", "resized.png"}));
}

// ---- Failures: one line, non-zero, nothing created ----

TEST_F(KrlhostTest, FailuresReportOneLineAndCreateNothing) {
    // One good PNG is the source for the damaged ones. The bad inputs are written first and the
    // folder is listed after them, so the loop at the end can demand an unchanged folder after
    // each run.
    MakeAndOpen(OpenedTrailer(4, 3, 0, 6), "in.krl", "in.png");
    const std::vector<uint8_t> good = Bytes(dir.File("in.png"));
    // The position is that of the chunk's length field: 4 bytes of length and 4 of name come
    // first, so the data starts 8 bytes further on.
    const size_t chunkAt = krltest::FindChunk(good, "kiNo");
    ASSERT_NE(chunkAt, std::string::npos);
    std::vector<uint8_t> chunk(good.begin() + static_cast<std::ptrdiff_t>(chunkAt + 8),
                               good.begin() + static_cast<std::ptrdiff_t>(chunkAt + 8 + 48));

    std::vector<uint8_t> crc = good;
    // Flips one bit in byte 10 of the data. The chunk's length and version still hold, which
    // leaves the checksum as the one thing to complain about.
    crc[chunkAt + 8 + 10] ^= 0x01; // data changed, checksum left
    krlgen::WriteFile(dir.File("crc.png"), crc);
    std::vector<uint8_t> shortChunk = chunk;
    shortChunk.pop_back();
    // ReplaceChunkData has to leave a matching checksum; otherwise this case and the next would
    // report the checksum instead of the 47 bytes or the version.
    krlgen::WriteFile(dir.File("short.png"), krltest::ReplaceChunkData(good, "kiNo", shortChunk));
    std::vector<uint8_t> version = chunk;
    // The low byte of the big-endian version word: 00 01 becomes 00 02, reported as version 2.
    version[1] = 2;
    krlgen::WriteFile(dir.File("version.png"), krltest::ReplaceChunkData(good, "kiNo", version));
    PngFile plain = krltest::ReadPng(dir.File("in.png"));
    plain.chunks.clear();
    krltest::WritePng(dir.File("plain.png"), plain);
    PngFile huge;
    // Past the limit of 32767 in width alone; a height of 1 keeps the file small.
    huge.width = 40000;
    huge.height = 1;
    huge.pixels.assign(huge.RowBytes(), 0);
    krltest::WritePng(dir.File("huge.png"), huge);
    // 0x41 is the letter A, hence the "AAAA" quoted in the messages about this file's last 36
    // bytes.
    krlgen::WriteFile(dir.File("bad.krl"), std::vector<uint8_t>(500, 0x41));
    krlgen::WriteFile(dir.File("notpng.png"), std::vector<uint8_t>(100, 0x42));
    // Pictures of other kinds, as far as their first bytes go.
    auto picture = [&](const char* name, std::string head) {
        // Zeros fill the head up to 64 bytes, so the sample is not refused merely for being short.
        // They also complete the TIFF signature, whose fourth byte is a zero that a plain string
        // literal would have cut off.
        head.resize(64, '\0');
        krlgen::WriteFile(dir.File(name), std::vector<uint8_t>(head.begin(), head.end()));
    };
    picture("photo.jpg", "\xFF\xD8\xFF\xE0");
    picture("anim.gif", "GIF89a");
    picture("scan.tif", "II*");
    picture("plain.ppm", "P6\n8 8\n255\n");
    // Shared by the four recognised kinds of picture; notpng.png, which matches none of them, gets
    // the bare message without this advice.
    const std::string convert = ", not a PNG or PAM image; convert it to an RGBA PNG first (as ffmpeg -i IN -pix_fmt "
                                "rgba OUT.png does)";
    // Taken once all inputs exist and before the first run, so it is the state that each failure
    // must leave.
    const std::vector<std::string> before = Listing(dir);

    const std::string damaged = ": the Kinorelle document information (kiNo chunk) is damaged: ";
    // Each case pairs a command line with its complete message. The message names the file at
    // fault, which is not always the input: an unsupported output type names the output, and an
    // unusable original names the file given to --like.
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"open", dir.File("missing.krl"), dir.File("out.png")},
         "krlhost: " + dir.File("missing.krl") + ": cannot open: no such file"},
        {{"open", dir.File("missing/in.krl"), dir.File("out.png")},
         "krlhost: " + dir.File("missing/in.krl") + ": cannot open: no such folder"},
        {{"open", dir.File("bad.krl"), dir.File("out.png")},
         "krlhost: " + dir.File("bad.krl") +
             ": cannot open: its last 36 bytes are not a Kinorelle trailer: they begin with \"AAAA\", not \"Rand\""},
        {{"open", dir.File("in.png"), dir.File("out.png")},
         "krlhost: " + dir.File("in.png") + ": no format module reads '.png' files (plug-in folder: " +
             fs::path(KRL_PLUGIN_FOLDER).lexically_normal().string() + ")"},
        {{"open", dir.File("in.krl"), dir.File("out.bmp")},
         "krlhost: " + dir.File("out.bmp") + ": unsupported image type '.bmp'; use .png or .pam"},
        {{"save", dir.File("missing.png"), dir.File("out.krl")},
         "krlhost: " + dir.File("missing.png") + ": No such file or directory"},
        {{"save", dir.File("notpng.png"), dir.File("out.krl")},
         "krlhost: " + dir.File("notpng.png") + ": not a PNG or PAM image"},
        {{"save", dir.File("photo.jpg"), dir.File("out.krl")}, "krlhost: " + dir.File("photo.jpg") + ": a JPEG image" + convert},
        {{"save", dir.File("anim.gif"), dir.File("out.krl")}, "krlhost: " + dir.File("anim.gif") + ": a GIF image" + convert},
        {{"save", dir.File("scan.tif"), dir.File("out.krl")}, "krlhost: " + dir.File("scan.tif") + ": a TIFF image" + convert},
        {{"save", dir.File("plain.ppm"), dir.File("out.krl")},
         "krlhost: " + dir.File("plain.ppm") + ": a netpbm P6 image (PAM is P7)" + convert},
        {{"save", dir.File("plain.png"), dir.File("out.krl")},
         "krlhost: " + dir.File("plain.png") +
             ": no Kinorelle document information (kiNo chunk); give the original file with --like ORIGINAL"},
        {{"save", dir.File("crc.png"), dir.File("out.krl")},
         "krlhost: " + dir.File("crc.png") + damaged + "its checksum is wrong; give the original file with --like"},
        {{"save", dir.File("short.png"), dir.File("out.krl")},
         "krlhost: " + dir.File("short.png") + damaged + "it holds 47 bytes, expected 48; give the original file with --like"},
        {{"save", dir.File("version.png"), dir.File("out.krl")},
         "krlhost: " + dir.File("version.png") + damaged + "unknown version 2; give the original file with --like"},
        {{"save", dir.File("huge.png"), dir.File("out.krl")},
         "krlhost: " + dir.File("huge.png") + ": the image is 40000 x 1 pixels; the host handles 1 to 32767 pixels each way"},
        {{"save", dir.File("plain.png"), dir.File("out.krl"), "--like", dir.File("bad.krl")},
         "krlhost: " + dir.File("bad.krl") +
             ": cannot be used with --like: its last 36 bytes are not a Kinorelle trailer: they begin with \"AAAA\", "
             "not \"Rand\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const ProgramRun r = Krlhost(c.args);
        EXPECT_EQ(r.exitCode, 1);
        // Exact equality with one newline at the end: a second line or a stray warning fails the
        // case as surely as a wrong text does.
        EXPECT_EQ(r.err, c.line + "\n");
        EXPECT_EQ(Listing(dir), before);
    }
}

// A PNG cut at any length: refused with one line naming it, whether the cut falls in the
// header, the document chunk or the pixels, and nothing is created.
TEST_F(KrlhostTest, EveryCutOfThePngIsRefusedWithOneLine) {
    MakeAndOpen(OpenedTrailer(4, 3, 0, 6), "in.krl", "in.png");
    const std::vector<uint8_t> whole = Bytes(dir.File("in.png"));
    const std::string cut = dir.File("cut.png");
    // Tries lengths from empty up to one byte short of the whole; even a PNG that lacks just its
    // last checksum byte must be refused.
    for (size_t n = 0; n < whole.size(); ++n) {
        krlgen::WriteFile(cut, std::vector<uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)));
        const ProgramRun r = Krlhost({"save", cut, dir.File("out.krl")});
        EXPECT_EQ(r.exitCode, 1) << n;
        // A PNG signature is 8 bytes long. With 7 the file cannot be told to be a PNG at all; from
        // 8 on it is known as one that stops too soon.
        const std::string why = n < 8 ? "not a PNG or PAM image" : "the PNG file ends too early";
        EXPECT_EQ(r.err, "krlhost: " + cut + ": " + why + "\n") << n;
        // An assertion rather than an expectation, so that one stray file ends the loop instead of
        // failing again at every later length.
        ASSERT_EQ(Listing(dir), (std::vector<std::string>{"cut.png", "in.krl", "in.png"})) << n;
    }
}

// Three saves over the same old file: one that runs out of room, one interrupted, one complete.
// The first two must leave its bytes and the folder as they were, so that the third starts from
// the same state.
TEST_F(KrlhostTest, AFailedSaveLeavesTheOldFileAndNoTemporary) {
    const krlgen::Trailer t = OpenedTrailer(16, 16, 0, 12);
    MakeAndOpen(t, "in.krl", "in.png");
    const std::vector<uint8_t> old(5000, 0x6F);
    krlgen::WriteFile(dir.File("old.krl"), old);
    const std::vector<std::string> before = Listing(dir);
    // The 12 frames of 16 x 16 pixels take at least 3072 bytes even at one byte a pixel, more than
    // the 1024 added here. Half of the sum therefore falls before the frames end.
    const size_t newSize = static_cast<size_t>(krlgen::FrameBytes(t) * t.numFrames + t.width * 64);

    // The disk fills up part way: the file size limit lies inside the frames.
    RunOptions full;
    full.fileSizeLimit = static_cast<long>(newSize / 2);
    const ProgramRun r = Krlhost({"save", dir.File("in.png"), dir.File("old.krl")}, full);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "krlhost: " + dir.File("old.krl") +
                         ": not saved: the file cannot be written (disk full or write error)\n");
    EXPECT_TRUE(Bytes(dir.File("old.krl")) == old);
    EXPECT_EQ(Listing(dir), before);

    // Ctrl-C part way: the module stops at its next step and the host keeps the old file.
    const ProgramRun s = InterruptedKrlhost({"save", dir.File("in.png"), dir.File("old.krl")}, 5, SIGINT);
    // By the shell's convention, 128 plus the signal's number: SIGINT is 2, so 130. An ordinary
    // failure exits with 1.
    EXPECT_EQ(s.exitCode, 130);
    EXPECT_EQ(s.err, "krlhost: " + dir.File("old.krl") + ": stopped by the user; nothing saved\n");
    EXPECT_TRUE(Bytes(dir.File("old.krl")) == old);
    EXPECT_EQ(Listing(dir), before);

    // A complete save does replace it.
    const ProgramRun ok = Krlhost({"save", dir.File("in.png"), dir.File("old.krl")});
    ASSERT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_TRUE(Bytes(dir.File("old.krl")) == Bytes(dir.File("in.krl")));
}

TEST_F(KrlhostTest, AStoppedOpenWritesNothing) {
    krlgen::WriteFile(dir.File("in.krl"), krlgen::MakeFile(OpenedTrailer(8, 8, 0, 10)));
    krlgen::WriteFile(dir.File("old.png"), std::vector<uint8_t>(300, 0x11));
    // Once with no file at the target, once over an existing one: the first must not appear and
    // the second must keep its 300 bytes.
    for (const char* target : {"new.png", "old.png"}) {
        const ProgramRun r = InterruptedKrlhost({"open", dir.File("in.krl"), dir.File(target)}, 3, SIGINT);
        EXPECT_EQ(r.exitCode, 130);
        EXPECT_EQ(r.err, "krlhost: " + dir.File(target) + ": stopped by the user; nothing written\n");
    }
    EXPECT_TRUE(Bytes(dir.File("old.png")) == std::vector<uint8_t>(300, 0x11));
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"in.krl", "old.png"}));
}

// On tmpfs a PAM goes into a mapping of its temporary: stopped part way, it is no more written
// than a PNG.
TEST_F(KrlhostTest, AStoppedOpenToPamWritesNothing) {
    // A writable array, because mkdtemp replaces the six X's in place with the name it chose.
    char name[] = "/dev/shm/krl-stopped-XXXXXX";
    if (::mkdtemp(name) == nullptr)
        GTEST_SKIP() << "no /dev/shm";
    const std::string shm = name;
    // Removes the folder when the test ends, including when an ASSERT returns early. The error
    // code is passed so that a failed removal does not throw out of the destructor.
    struct Removed {
        std::string path;
        ~Removed() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    } removed{shm};
    // The input stays in the fixture's folder and just the outputs go to /dev/shm, so a listing
    // there shows exactly what the open left.
    const std::string in = dir.File("in.krl"), old = shm + "/old.pam";
    krlgen::WriteFile(in, krlgen::MakeFile(OpenedTrailer(64, 48, 0, 40)));
    krlgen::WriteFile(old, std::vector<uint8_t>(300, 0x11));
    for (const char* target : {"new.pam", "old.pam"})
        for (int at : {1, 3, 20}) {
            SCOPED_TRACE(std::string(target) + " at " + std::to_string(at));
            const ProgramRun r = InterruptedKrlhost({"open", in, shm + "/" + target}, at, SIGINT);
            EXPECT_EQ(r.exitCode, 130);
            EXPECT_EQ(r.err, "krlhost: " + shm + "/" + target + ": stopped by the user; nothing written\n");
            // Checked after new.pam as well as old.pam: stopping one output must not touch its
            // neighbour.
            EXPECT_TRUE(Bytes(old) == std::vector<uint8_t>(300, 0x11));
            EXPECT_EQ(Listing(shm), (std::vector<std::string>{"old.pam"}));
        }
    // Not stopped, the same open replaces it, with the bytes the band writes to standard output.
    const ProgramRun ok = Krlhost({"open", in, old});
    ASSERT_EQ(ok.exitCode, 0) << ok.err;
    // Standard output has no file extension to tell the format by, so --pam names it.
    const ProgramRun piped = Krlhost({"open", "--pam", in, "-"});
    ASSERT_EQ(piped.exitCode, 0) << piped.err;
    const std::vector<uint8_t> file = Bytes(old);
    // The frames' pixels alone are 64 x 48 x 4 x 40 = 491520 bytes, and the PAM header comes on
    // top. This keeps the comparison below from passing on two empty outputs.
    EXPECT_GT(file.size(), size_t{64} * 48 * 4 * 40);
    EXPECT_TRUE(std::string(file.begin(), file.end()) == piped.out);
}

// On a terminal, the open draws a bar on standard error that reaches 100% and ends its line.
TEST_F(KrlhostTest, ATerminalShowsAProgressBar) {
    krlgen::WriteFile(dir.File("in.krl"), krlgen::MakeFile(OpenedTrailer(8, 8, 0, 10)));
    RunOptions terminal;
    terminal.terminalColumns = 300; // room for the whole bar beside any temporary folder's name
    const ProgramRun r = Krlhost({"open", dir.File("in.krl"), dir.File("out.png")}, terminal);
    // With a terminal attached, what the program draws is collected in out, the bar included, not
    // in err.
    const std::string& seen = r.out;
    EXPECT_TRUE(r.signal == 0 && r.exitCode == 0) << seen;
    // The leading carriage return sends the cursor back to the start of the line, so each drawing
    // covers the one before; a full bar is 30 marks.
    const std::string full = "\rkrlhost: open " + dir.File("in.krl") + " [" + std::string(30, '#') + "] 100%";
    EXPECT_NE(seen.find(full), std::string::npos) << seen;
    EXPECT_NE(seen.find(" 10%"), std::string::npos) << seen; // drawn as it goes, not only at the end
    EXPECT_EQ(seen.substr(seen.size() - 2), "\r\n"); // the terminal turns the final newline into CR LF
    EXPECT_TRUE(fs::exists(dir.File("out.png")));
}

// ---- Modules, About, help ----

TEST_F(KrlhostTest, ListShowsEachModuleAndWhyAFileIsNotOne) {
    // The copy ends in .qpi and the others in .QPI, so the search for modules has to ignore the
    // case of the extension. The text file must not be listed at all.
    fs::copy_file(KRL_MODULE_PATH, dir.File("kino.qpi"));
    krlgen::WriteFile(dir.File("Bogus.QPI"), std::vector<uint8_t>(64, 0x20));
    krlgen::WriteFile(dir.File("readme.txt"), std::vector<uint8_t>(4, 0x20));
    fs::copy_file(fs::path(krltest::KrlhostProgram()).parent_path() / "libkrlwin.so", dir.File("winlib.QPI")); // a library, no module
    const ProgramRun r = Krlhost({"--plugins", dir.path(), "list"});
    // One usable module makes the listing a success, even beside two unusable files.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Bogus.QPI: unusable: not a loadable format module ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("kino.qpi: Kinorelle 2.51\n"
                         "  extensions: KRL\n"
                         "  file types: Kino/SqNc (type Kino, creator mdos)\n"
                         "  reads: yes; writes: only images it opened\n"
                         "  modes: RGB (up to 4 channels)\n"
                         "  largest image: 32767 x 32767\n"),
              std::string::npos)
        << r.out;
    // This file loads as a library and fails only for want of the entry point, so its reason
    // differs from that of Bogus.QPI, which is 64 blanks.
    EXPECT_NE(r.out.find("winlib.QPI: unusable: not a loadable format module (not a format module: it has no "
                         "ENTRYPOINT1)\n"),
              std::string::npos)
        << r.out;
    // Each module's line starts with its file name; the folder's own line may name anything.
    EXPECT_EQ(r.out.find("\nreadme"), std::string::npos) << r.out;

    // The folder also comes from the environment, and a folder without modules is a failure.
    TempDir empty;
    RunOptions env;
    // The folder is given through the environment alone here, with no --plugins on the command
    // line.
    env.env = {{"KRLHOST_PLUGINS", empty.path()}};
    const ProgramRun none = Krlhost({"list"}, env);
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.LastLine(), "krlhost: " + empty.path() + ": no usable format module found");
    const ProgramRun about = Krlhost({"--plugins", empty.path(), "about"});
    EXPECT_EQ(about.exitCode, 1);
    // For about, the message must be the whole of standard error; for list, just the last line is
    // compared.
    EXPECT_EQ(about.err, "krlhost: " + empty.path() + ": no usable format module found\n");
}

TEST_F(KrlhostTest, AboutShowsTheModulesBox) {
    // The module is asked for by its extension, and the text of its box is expected on standard
    // error. A word that is neither a name nor an extension fails below with exit code 1.
    const ProgramRun r = Krlhost({"about", "KRL"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("Vendra's Sequencia's Kinorelle format."), std::string::npos) << r.err;
    const ProgramRun other = Krlhost({"about", "TIFF"});
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_EQ(other.err, "krlhost: TIFF: no format module of that name or extension\n");
}

TEST_F(KrlhostTest, HelpAndUsageErrors) {
    const ProgramRun help = Krlhost({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // Searching backwards from position 0 can match only there, so this tests how the text starts.
    EXPECT_EQ(help.out.rfind("usage: krlhost [--plugins DIR] COMMAND", 0), 0u);
    for (const char* command : {"open", "save", "about", "list"}) {
        const ProgramRun h = Krlhost({command, "--help"});
        EXPECT_EQ(h.exitCode, 0);
        EXPECT_EQ(h.out.rfind(std::string("usage: krlhost ") + command, 0), 0u) << h.out;
        // Both ways of asking for a command's help must print the same text.
        EXPECT_EQ(Krlhost({"help", command}).out, h.out);
    }
    // help about help is the program's help.
    for (const char* asked : {"--help", "-h"}) {
        const ProgramRun h = Krlhost({"help", asked});
        EXPECT_EQ(h.exitCode, 0) << asked;
        EXPECT_EQ(h.out, help.out) << asked;
        EXPECT_EQ(h.err, "") << asked;
    }
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"frobnicate"}, "krlhost: no command frobnicate (try krlhost --help)"},
        {{"open", "a.krl"}, "krlhost: open takes two files, IN and OUT (try krlhost --help)"},
        {{"open", "--level", "12", "a.krl", "b.png"}, "krlhost: --level takes 0 to 9, not 12 (try krlhost --help)"},
        {{"save", "--level", "1", "a.png", "b.krl"}, "krlhost: unknown option --level for save (try krlhost --help)"},
    };
    for (const auto& c : cases) {
        const ProgramRun r = Krlhost(c.args);
        // Wrong usage exits with 2, a command that failed with 1, so a script can tell them apart.
        // The files named here need not exist, because the arguments are refused first.
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, c.line + "\n");
    }
}

TEST_F(KrlhostTest, EveryCompressionLevelGivesTheSamePixels) {
    const krlgen::Trailer t = OpenedTrailer(7, 5, 0, 9);
    const std::vector<uint8_t> file = krlgen::MakeFile(t);
    krlgen::WriteFile(dir.File("in.krl"), file);
    const krl::Image expected = krltest::ExpectedImage(t, file);
    // The two ends of the range that --level takes. The PNG files may differ in size, so their
    // decoded pixels are compared; the second pass also writes over the first one's out.png.
    for (const char* level : {"0", "9"}) {
        const ProgramRun r = Krlhost({"open", "--level", level, dir.File("in.krl"), dir.File("out.png")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(krltest::ReadPng(dir.File("out.png")).pixels == expected.pixels);
    }
}

} // namespace
