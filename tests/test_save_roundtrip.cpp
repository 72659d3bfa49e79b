// Open, save, open again: the file a save writes for an opened sequence, over the geometries
// that stress the write (one frame, one column, empty cells, small frames, narrow frames,
// trailers with garbage or odd padding), what of an edited image reaches the file, and
// sequences longer than a 16-bit frame counter.
#include <algorithm>

#include "save_support.h"

namespace {

using krlgen::Trailer;
using krlref::AsSaved;
using krlsave::BuffersSettled;
using krlsave::SameBytes;
using krltest::ModuleHost;
using krltest::TempDir;

// A frame geometry whose fields the module must carry unchanged are set to values that show it.
Trailer Geometry(int16_t width, int16_t height, int16_t leading, int32_t frames) {
    // The duration has four different bytes, so a swapped or dropped byte shows in a byte compare.
    // The spare bytes run from 0xF0 to 0xF9, so a shifted or shortened copy of the ten shows as
    // well.
    Trailer t = krlgen::Geometry(width, height, leading, frames);
    t.duration = 0x01020304;
    t.framesPerSec = 30;
    for (int i = 0; i < 10; ++i)
        t.spare[i] = static_cast<uint8_t>(0xF0 + i);
    return t;
}

// The cell of a frame in the grid that t gives.
krlref::Piece CellOf(const Trailer& t, int32_t frame) { return krlref::Read(t).Cell(frame); }

bool SameImage(const krl::Image& a, const krl::Image& b) {
    return a.mode == b.mode && a.depth == b.depth && a.planes == b.planes && a.width == b.width &&
           a.height == b.height && a.pixels == b.pixels;
}

// Each case opens a generated file, saves it unedited and compares the result with a file
// generated from AsSaved(t). Garbage grid fields, extra bytes and odd zero runs in a source must
// therefore vanish, since the expected file uses the generator's defaults.
TEST(SaveRoundTrip, UnchangedImageGivesTheFramesThenTheStandardTrailerBlock) {
    Trailer garbage = Geometry(5, 3, 0, 4);
    garbage.vskip = 0;
    garbage.rows = 7;
    garbage.columns = 9;
    Trailer negativeGarbage = Geometry(2, 6, 1, 3);
    negativeGarbage.vskip = -3;
    negativeGarbage.rows = -1;
    negativeGarbage.columns = 32767;

    // A frame takes width * 4 * (height + leading) bytes and the trailer block width * 64, so the
    // two are equal at 16 lines. The cases of 12 and 16 lines sit below and on that limit: 100 * 4
    // * 12 = 4800 bytes against 6400.
    struct Case {
        const char* name;
        Trailer trailer;
        int64_t extraBeforeTrailer;
        int64_t zeroRun; // -1: the standard run
    } const cases[] = {
        {"one frame", Geometry(3, 2, 0, 1), 0, -1},
        {"one column with leading", Geometry(4, 5, 1, 6), 0, -1},
        {"three columns, last row one short", Geometry(2, 2999, 1, 23), 0, -1},
        {"frame height below 16", Geometry(100, 10, 2, 3), 0, -1},
        {"frame height exactly 16", Geometry(6, 12, 4, 3), 0, -1},
        {"width 1", Geometry(1, 4, 0, 5), 0, -1},
        {"width below the gap, two columns", Geometry(3, 7500, 0, 5), 0, -1},
        {"stored vskip, rows and columns garbage", garbage, 0, -1},
        {"stored vskip, rows and columns negative or huge", negativeGarbage, 0, -1},
        {"extra bytes before the zero run", Geometry(4, 2, 0, 3), 100, -1},
        {"zero run shorter than standard", Geometry(4, 2, 0, 3), 0, 5},
        {"zero run longer than standard", Geometry(4, 2, 0, 3), 0, 1000},
        {"no zero run at all", Geometry(4, 2, 0, 3), 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Trailer& t = c.trailer;
        const std::vector<uint8_t> source = krlgen::MakeFile(t, c.extraBeforeTrailer, c.zeroRun);

        ModuleHost host;
        krl::Image image;
        ASSERT_EQ(krltest::OpenBytes(host, dir, source, image).result, resultOk);
        // Checking the open against the generator first keeps a fault in reading from showing up
        // as a fault in writing.
        ASSERT_TRUE(SameImage(image, krltest::ExpectedImage(t, source))) << "the open itself is wrong";
        host.ClearObservations();
        // The state and revert blocks move between the calls of the save, as a host may move them.
        host.moveBlocksBetweenCalls = true;

        krl::RecordingImageSource pixels(image);
        const krlsave::SaveResult saved = krlsave::SaveToFile(host, dir, pixels);
        ASSERT_EQ(saved.outcome.result, resultOk) << "failed at selector " << saved.outcome.failedSelector;

        const Trailer expected = AsSaved(t);
        EXPECT_TRUE(SameBytes(saved.bytes, krlgen::MakeFile(expected)));
        ASSERT_GE(saved.bytes.size(), 36u);
        // The last 36 bytes are the trailer record. Decoding them repeats part of the byte compare
        // but names the field that differs, and it holds vskip to 10 whatever the source stored, 0
        // and -3 included.
        const Trailer written = krlgen::DecodeTrailer(saved.bytes.data() + saved.bytes.size() - 36);
        EXPECT_EQ(written.vskip, 10);
        EXPECT_EQ(written.rows, expected.rows);
        EXPECT_EQ(written.columns, expected.columns);

        EXPECT_EQ(pixels.requested.size(), static_cast<size_t>(t.numFrames)) << "one request per frame";
        EXPECT_EQ(host.buffers().LastSize(), std::max<int64_t>(krlgen::FrameBytes(t), int64_t{t.width} * 64))
            << "one buffer for a frame and the trailer block's zeros";
        ASSERT_FALSE(host.steps.empty());
        // The last step is write finish, so the one before it is the continue call that follows
        // the last frame. It must leave null data and an empty rectangle; OR-ing the four sides
        // gives 0 just when each of them is 0.
        const krl::StepCall last = host.steps[host.steps.size() - 2]; // the one before write finish
        EXPECT_EQ(last.selector, selectorWriteContinue);
        EXPECT_TRUE(last.dataNull);
        EXPECT_EQ(last.rect.top | last.rect.left | last.rect.bottom | last.rect.right, 0);
        ASSERT_FALSE(host.progress.empty());
        // Progress of a save counts frames and not grid cells: 23 frames in a grid of 24 cells
        // must end at 23 of 23.
        EXPECT_EQ(host.progress.back().done, t.numFrames);
        EXPECT_EQ(host.progress.back().total, t.numFrames);
        EXPECT_TRUE(BuffersSettled(host.buffers()));

        // A second host holds no state from the save, so the reopened image comes from the saved
        // bytes alone.
        ModuleHost again;
        krl::Image reopened;
        ASSERT_EQ(krltest::OpenBytes(again, dir, saved.bytes, reopened).result, resultOk);
        EXPECT_TRUE(SameImage(reopened, image)) << "the saved file opens to another image";
    }
}

// Three columns of eight rows: one empty cell at the end and two gaps per line.
class EditedSave : public ::testing::Test {
protected:
    // Opens the file once and keeps its unedited save as the baseline. The baseline is itself
    // checked against the generator, so a later difference from it comes from the edit.
    void SetUp() override {
        // A frame takes 2999 + 1 = 3000 lines, so 10 fit in a column of 30000. The 23 frames then
        // need 3 columns and 8 rows, 24 cells in all.
        t = Geometry(2, 2999, 1, 23);
        saved = AsSaved(t);
        ASSERT_EQ(saved.columns, 3);
        ASSERT_EQ(saved.rows * saved.columns - t.numFrames, 1) << "the fixture wants an empty cell";
        source = krlgen::MakeFile(t);
        ASSERT_EQ(krltest::OpenBytes(host, dir, source, image).result, resultOk);
        krl::RecordingImageSource pixels(image);
        unchanged = krlsave::SaveToFile(host, dir, pixels, "unchanged.krl").bytes;
        ASSERT_TRUE(SameBytes(unchanged, krlgen::MakeFile(saved)));
    }

    // Saves through the host that did the open, so its state carries over from one save to the
    // next. EXPECT is used because ASSERT returns without a value and cannot stand in a function
    // that returns one.
    std::vector<uint8_t> Save(const krl::Image& edited, const char* name) {
        krl::RecordingImageSource pixels(edited);
        krlsave::SaveResult result = krlsave::SaveToFile(host, dir, pixels, name);
        EXPECT_EQ(result.outcome.result, resultOk);
        return result.bytes;
    }

    Trailer t, saved;
    TempDir dir;
    ModuleHost host;
    krl::Image image;
    std::vector<uint8_t> source, unchanged;
};

TEST_F(EditedSave, GapsAndEmptyCellsNeverReachTheFile) {
    const int32_t frameHeight = t.height + t.leading;
    // Every pixel outside the cells of frames: the gaps and the empty cell.
    std::vector<bool> inFrame(static_cast<size_t>(image.width) * image.height, false);
    // The leading lines count as part of a frame: they are stored with it, so paint on them would
    // reach the file.
    for (int32_t k = 0; k < t.numFrames; ++k) {
        const krlref::Piece cell = CellOf(saved, k);
        for (int32_t y = 0; y < frameHeight; ++y)
            for (int32_t x = 0; x < t.width; ++x)
                inFrame[static_cast<size_t>(cell.top + y) * image.width + cell.left + x] = true;
    }
    struct Paint {
        const char* name;
        uint8_t value;
    } const paints[] = {{"zeros", 0x00}, {"a light grey", 0xC8}, {"white", 0xFF}};
    for (const Paint& paint : paints) {
        SCOPED_TRACE(paint.name);
        krl::Image edited = image;
        size_t painted = 0;
        for (int32_t y = 0; y < image.height; ++y)
            for (int32_t x = 0; x < image.width; ++x)
                if (!inFrame[static_cast<size_t>(y) * image.width + x]) {
                    std::fill_n(edited.At(x, y), 4, paint.value);
                    ++painted;
                }
        // Confirms that the paint covered what it should: the image is 3 * 2 + 2 * 10 = 26 wide
        // and 8 * 3000 = 24000 high, so the gaps hold 480000 pixels and the empty cell 2 * 3000 =
        // 6000.
        ASSERT_EQ(painted, static_cast<size_t>(2 * 10 * image.height + t.width * frameHeight));
        EXPECT_TRUE(SameBytes(Save(edited, "painted.krl"), unchanged));
    }
}

TEST_F(EditedSave, ARepaintedFrameReachesTheFileAndTheOthersStayIntact) {
    const int32_t frameHeight = t.height + t.leading;
    const int64_t frameBytes = krlgen::FrameBytes(t);
    struct Case {
        int32_t frame;
    } const cases[] = {{0}, {4}, {22}}; // first, middle of the second row, last
    for (const Case& c : cases) {
        SCOPED_TRACE("frame " + std::to_string(c.frame));
        krl::Image edited = image;
        const krlref::Piece cell = CellOf(saved, c.frame);
        for (int32_t y = 0; y < frameHeight; ++y)
            std::fill_n(edited.At(cell.left, cell.top + y), t.width * 4, 0x33);

        // Frames lie back to back from offset 0, so frame 4 fills the 24000 bytes from 96000. The
        // bytes outside the repainted frame, the trailer's included, must equal the unedited save.
        std::vector<uint8_t> expected = unchanged;
        std::fill_n(expected.begin() + c.frame * frameBytes, frameBytes, 0x33);
        EXPECT_TRUE(SameBytes(Save(edited, "repainted.krl"), expected));
    }
}

TEST(SaveRoundTrip, MoreFramesThanA16BitCounterHoldsAreAllWritten) {
    // 1 x 1 frames: 30000 to a column, so 70000 frames make three columns of 23334 rows.
    const Trailer t = Geometry(1, 1, 0, 70000);
    const Trailer saved = AsSaved(t);
    ASSERT_EQ(saved.columns, 3);
    ASSERT_EQ(saved.rows, 23334);
    TempDir dir;
    const std::vector<uint8_t> source = krlgen::MakeFile(t);
    ModuleHost host;
    krl::Image image;
    ASSERT_EQ(krltest::OpenBytes(host, dir, source, image).result, resultOk);
    host.ClearObservations();

    krl::RecordingImageSource pixels(image);
    const krlsave::SaveResult result = krlsave::SaveToFile(host, dir, pixels);
    ASSERT_EQ(result.outcome.result, resultOk);
    EXPECT_TRUE(SameBytes(result.bytes, krlgen::MakeFile(saved)));

    // A frame count cut to 16 bits would give 70000 - 65536 = 4464 requests.
    ASSERT_EQ(pixels.requested.size(), 70000u);
    size_t outside = 0;
    for (const Rect& r : pixels.requested)
        outside += krl::RectInside(r, image.width, image.height) ? 0 : 1;
    EXPECT_EQ(outside, 0u) << "cells requested outside the image";
    // The frames on both sides of the signed and unsigned 16-bit limits, and the last one. Frame
    // 65536 stands in row 21845, column 1, so left is 11 and top 21845; an index wrapped to 0
    // would give the first cell instead.
    for (int32_t frame : {32767, 32768, 65535, 65536, 69999}) {
        const Rect r = pixels.requested[static_cast<size_t>(frame)];
        const krlref::Piece cell = CellOf(saved, frame);
        EXPECT_EQ(r.left, cell.left) << "frame " << frame;
        EXPECT_EQ(r.top, cell.top) << "frame " << frame;
    }
    ASSERT_FALSE(host.progress.empty());
    EXPECT_EQ(host.progress.back().done, 70000);
    EXPECT_EQ(host.progress.back().total, 70000);
    EXPECT_TRUE(BuffersSettled(host.buffers()));
}

} // namespace
