// Opening Kinorelle files through the entry point: the grid a trailer gives, the image read
// start describes, every read continue call of the transfer, stops, the buffer's life, and
// opens that follow other opens or run while the host moves its blocks.
#include <algorithm>
#include <numeric>

#include "open_support.h"
#include "save_support.h"

namespace {

using krlgen::Trailer;
using krlopen::Delivery;
using krlopen::ExpectedCall;
using krlopen::FileOnDisk;
using krlgen::Geometry;
using krlopen::MakeRect;
using krlopen::RecordingSink;
using krlopen::SameRect;
using krlopen::Show;
using krlopen::StateOf;
using krltest::ExpectedImage;
using krltest::ModuleHost;

// Progress calls of an open, each with the index of the step (in host.steps) that made it.
struct ProgressLog {
    // The host adds a step to its list after the step has run, so the list's size during a
    // progress call is the index that the running step will get.
    std::vector<size_t> step;
    explicit ProgressLog(krl::RecordingHost& host) {
        // The hook keeps the address of this log, so the log must not be copied or moved and must
        // outlive the last call made to the host.
        host.progressHook = [this, &host](int32, int32) { step.push_back(host.steps.size()); };
    }
};

bool SameImage(const krl::Image& a, const krl::Image& b) {
    return a.mode == b.mode && a.depth == b.depth && a.planes == b.planes && a.width == b.width &&
           a.height == b.height && a.pixels == b.pixels;
}

// The cases agree with columns of at most 30000 lines: take the fewest columns that hold the
// frames, then the fewest rows for that many columns. For 251 frames of 239 + 1 lines, 125 fit in
// a column, so three columns are needed and 84 rows, which makes 252 cells and leaves one empty.
TEST(OpenGrid, TheGridTableOpensIntoTheExpectedImage) {
    struct Case {
        int16_t height, leading;
        int32_t frames;
        int16_t rows, columns;
        int empty;
    } const cases[] = {
        {240, 0, 100, 100, 1, 0}, {200, 40, 125, 125, 1, 0}, {240, 0, 126, 63, 2, 0}, {239, 1, 251, 84, 3, 1},
        {240, 0, 300, 100, 3, 0}, {120, 8, 1000, 200, 5, 0}, {7500, 0, 5, 3, 2, 1},   {29999, 1, 3, 1, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("height + leading " + std::to_string(c.height + c.leading) + ", frames " + std::to_string(c.frames));
        Trailer t = Geometry(2, c.height, c.leading, c.frames);
        // Wrong values are planted in the trailer, so an open that trusted the stored grid instead
        // of working it out from the frames would fail the checks on the revert block.
        t.vskip = 3; // stored grid fields are replaced
        t.rows = 7;
        t.columns = 9;
        const FileOnDisk file(krlgen::MakeFile(t));
        ModuleHost host;
        RecordingSink sink(false);
        const krl::Outcome out = host.Open(file.fd(), sink);
        ASSERT_EQ(out.result, resultOk);

        const TKinoRelle revert = krlopen::RevertOf(host);
        EXPECT_EQ(revert.vskip, 10);
        EXPECT_EQ(revert.rows, c.rows);
        EXPECT_EQ(revert.columns, c.columns);
        const int16 width = host.record().imageSize.h, height = host.record().imageSize.v;
        // Gaps lie between columns only, not at the edges: three columns of 2 pixels give 6 + 20 =
        // 26. Leading belongs to the cell's height, so no further gap is added between rows.
        EXPECT_EQ(width, 2 * c.columns + 10 * (c.columns - 1));
        EXPECT_EQ(height, (c.height + c.leading) * c.rows);
        // Checks the table itself: the cells beyond the frame count are the empty ones at the end
        // of the grid.
        EXPECT_EQ(c.rows * c.columns - c.frames, c.empty);
        ASSERT_EQ(host.progress.size(), static_cast<size_t>(c.rows * c.columns)) << "one report per cell, empty ones too";
        EXPECT_EQ(host.progress.back().done, c.rows * c.columns);
        EXPECT_EQ(host.progress.back().total, c.rows * c.columns);
        EXPECT_TRUE(SameImage(sink.image, ExpectedImage(t, file.bytes())));
    }
}

// Two frames of 2 x 1 pixels ... three, in 152 bytes: frames, 92 zero bytes, the trailer.
std::vector<uint8_t> The152ByteFile() {
    // Each frame is 2 x 1 pixels of 4 bytes, so three take 24 bytes. With the 92 zeros the trailer
    // starts at byte 116, the offset used by the test below. The pixel bytes run from 9 to 216,
    // all different and none zero, so a shifted or swapped frame shows up.
    std::vector<uint8_t> bytes;
    for (int i = 1; i <= 24; ++i)
        bytes.push_back(static_cast<uint8_t>(i * 9));
    bytes.insert(bytes.end(), 92, 0);
    const uint8_t trailer[36] = {0x52, 0x61, 0x6E, 0x64, 0, 0, 0, 3, 0x00, 0x00, 0x12, 0x34, 0, 2, 0, 1, 0, 0,
                                 0x00, 0x19, 0x00, 0x00, 0x00, 0x07, 0x00, 0x09, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4,
                                 0xA5, 0xA6, 0xA7, 0xA8, 0xA9};
    bytes.insert(bytes.end(), trailer, trailer + 36);
    return bytes;
}

// The file is written out by hand rather than by the generator, so this test checks the trailer's
// byte layout independently of the helper that builds the other files.
TEST(OpenGrid, The152ByteFileOpensAndItsTrailerIsWrittenBack) {
    const std::vector<uint8_t> bytes = The152ByteFile();
    ASSERT_EQ(bytes.size(), 152u);
    const FileOnDisk file(bytes);
    ModuleHost host;
    RecordingSink sink;
    ASSERT_EQ(host.Open(file.fd(), sink).result, resultOk);

    EXPECT_EQ(sink.image.width, 2);
    EXPECT_EQ(sink.image.height, 3);
    // With one column there are no gaps, so the image is the file's first 24 bytes unchanged.
    EXPECT_EQ(sink.image.pixels, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 24)) << "one column, frames in order";
    const TKinoRelle r = krlopen::RevertOf(host);
    EXPECT_EQ(r.signature, 0x52616E64);
    EXPECT_EQ(r.numFrames, 3);
    EXPECT_EQ(r.duration, 0x1234);
    EXPECT_EQ(r.width, 2);
    EXPECT_EQ(r.height, 1);
    EXPECT_EQ(r.leading, 0);
    EXPECT_EQ(r.framesPerSec, 0x19);
    // The three grid fields are the open's own values, not those in the file; the other fields
    // must come through as stored.
    EXPECT_EQ(r.vskip, 10);
    EXPECT_EQ(r.rows, 3);
    EXPECT_EQ(r.columns, 1);
    // The spare bytes start 26 bytes into the trailer and run to its end at 36. The module must
    // carry them along untouched.
    EXPECT_EQ(std::memcmp(r.spare, bytes.data() + 116 + 26, 10), 0);

    krltest::TempDir dir;
    krl::RecordingImageSource source(sink.image);
    // Saving through the same host uses the revert block that the open left there, and the opened
    // image is the source of the pixels.
    const krlsave::SaveResult saved = krlsave::SaveToFile(host, dir, source);
    ASSERT_EQ(saved.outcome.result, resultOk);
    std::vector<uint8_t> expected = bytes;
    const uint8_t grid[6] = {0x00, 0x0A, 0x00, 0x03, 0x00, 0x01};
    // The grid fields sit 20 bytes into the trailer as big-endian 16-bit numbers: 10, 3 and 1.
    // These six bytes are the only ones in which the saved file may differ from the opened one.
    std::copy(grid, grid + 6, expected.begin() + 116 + 20);
    EXPECT_TRUE(krlsave::SameBytes(saved.bytes, expected));
}

// Five frames of 7500 lines make three rows of two columns, filled row by row from the left. The
// sixth cell has no frame and is delivered as zeros, so the image has no undefined area.
TEST(OpenTransfer, FiveTallFramesCallForCall) {
    const Trailer t = Geometry(100, 7500, 0, 5);
    const FileOnDisk file(krlgen::MakeFile(t));
    ModuleHost host;
    // Distances unlike the grid's pitch are planted here, so the values sent at the end must come
    // from the grid.
    host.hostProc().nudge[0] = 3 << 16;
    host.hostProc().nudge[1] = 4 << 16;
    ProgressLog log(host);
    RecordingSink sink;
    ASSERT_EQ(host.Open(file.fd(), sink).result, resultOk);
    // One frame is 100 x 7500 x 4 = 3000000 bytes. A gap needs only 10 x 7500 x 4 = 300000 and is
    // filled in the same buffer.
    EXPECT_EQ(host.buffers().LastSize(), 3000000);

    // The frame entries come first and count from 0, because the value is multiplied by the frame
    // size below to find the frame's offset in the file.
    enum Content { frame0, frame1, frame2, frame3, frame4, grey, zeros, nothing };
    struct Call {
        Rect rect;
        int32 rowBytes;
        Content content;
        int32 progress; // 0: none
    } const calls[] = {
        {MakeRect(0, 0, 7500, 100), 400, frame0, 1},          {MakeRect(0, 100, 7500, 110), 40, grey, 0},
        {MakeRect(0, 110, 7500, 210), 400, frame1, 2},        {MakeRect(7500, 0, 15000, 100), 400, frame2, 3},
        {MakeRect(7500, 100, 15000, 110), 40, grey, 0},       {MakeRect(7500, 110, 15000, 210), 400, frame3, 4},
        {MakeRect(15000, 0, 22500, 100), 400, frame4, 5},     {MakeRect(15000, 100, 22500, 110), 40, grey, 0},
        {MakeRect(15000, 110, 22500, 210), 400, zeros, 6},    {MakeRect(15000, 110, 22500, 210), 400, nothing, 0},
    };
    // The closing continue call delivers nothing, hence ten continue calls but nine deliveries.
    ASSERT_EQ(host.steps.size(), 13u) << "prepare, start, ten continue calls, finish";
    ASSERT_EQ(sink.deliveries.size(), 9u);
    std::vector<size_t> progressSteps;
    for (size_t i = 0; i < std::size(calls); ++i) {
        SCOPED_TRACE("continue call " + std::to_string(i + 1));
        // Prepare and start are steps 0 and 1, so continue call i, counted from 0, is step i + 2.
        const krl::StepCall& step = host.steps[i + 2];
        const Call& c = calls[i];
        EXPECT_EQ(step.selector, selectorReadContinue);
        EXPECT_EQ(step.result, resultOk);
        EXPECT_TRUE(SameRect(step.rect, c.rect)) << Show(step.rect);
        EXPECT_EQ(step.rowBytes, c.rowBytes);
        // The closing call is known by its null data alone; its rectangle and row bytes are still
        // those of the last cell.
        EXPECT_EQ(step.dataNull, c.content == nothing);
        if (c.progress != 0)
            progressSteps.push_back(i + 2);
        if (c.content == nothing)
            continue;
        const Delivery& d = sink.deliveries[i];
        if (c.content == grey) {
            ASSERT_EQ(d.bytes.size(), 300000u);
            // The gap must be one even grey over its whole height, in all four planes.
            EXPECT_TRUE(std::all_of(d.bytes.begin(), d.bytes.end(), [](uint8_t b) { return b == 191; }));
        } else if (c.content == zeros) {
            ASSERT_EQ(d.bytes.size(), 3000000u);
            EXPECT_TRUE(std::all_of(d.bytes.begin(), d.bytes.end(), [](uint8_t b) { return b == 0; }));
        } else {
            // Frames lie one after another from the start of the file, so frame 4 is read from
            // byte 12000000.
            const auto from = file.bytes().begin() + static_cast<ptrdiff_t>(c.content) * 3000000;
            EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), from, from + 3000000))
                << "frame " << c.content << " comes from offset " << c.content * 3000000;
        }
    }
    EXPECT_EQ(log.step, progressSteps) << "progress on cell calls only";
    ASSERT_EQ(host.progress.size(), 6u);
    for (int32 k = 0; k < 6; ++k) {
        EXPECT_EQ(host.progress[static_cast<size_t>(k)].done, k + 1);
        EXPECT_EQ(host.progress[static_cast<size_t>(k)].total, 6);
    }
    ASSERT_FALSE(host.hostProcCalls.empty());
    const krl::HostProcCall& set = host.hostProcCalls.back();
    // The set call must come last, since the distances it carries may depend on the answer to the
    // get call before it.
    EXPECT_EQ(set.selector, hostProcSetNudge);
    EXPECT_EQ(set.sent[0], 7500 << 16);
    EXPECT_EQ(set.sent[1], 110 << 16);
    EXPECT_TRUE(SameImage(sink.image, ExpectedImage(t, file.bytes())));
}

// Geometries whose call sequence differs in shape: one column, one grid row, frames narrower
// than the gap (where the gap fill is larger than a frame), empty cells, leading lines.
TEST(OpenTransfer, CallSequencesFollowTheGridLayout) {
    // Rows and columns are written out here, so the helper that lists the expected calls is itself
    // checked against figures worked out by hand.
    struct Case {
        const char* name;
        Trailer trailer;
        int16_t rows, columns;
    } const cases[] = {
        {"one column", Geometry(3, 2, 1, 4), 4, 1},
        {"one frame", Geometry(5, 4, 0, 1), 1, 1},
        {"one grid row of three columns", Geometry(4, 20000, 0, 3), 1, 3},
        {"one grid row, frames 30000 lines", Geometry(2, 29990, 10, 4), 1, 4},
        {"width 1 in two columns", Geometry(1, 7500, 0, 5), 3, 2},
        {"width 3 in three columns", Geometry(3, 100, 0, 601), 201, 3},
        {"width 9 with leading, two columns", Geometry(9, 90, 10, 301), 151, 2},
        {"width 10: gap and frame equal", Geometry(10, 15000, 0, 3), 2, 2},
        {"wider frames, empty cells", Geometry(37, 11, 1, 5002), 1668, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Trailer& t = c.trailer;
        const FileOnDisk file(krlgen::MakeFile(t));
        ModuleHost host;
        ProgressLog log(host);
        RecordingSink sink(false);
        ASSERT_EQ(host.Open(file.fd(), sink).result, resultOk);
        const TKinoRelle revert = krlopen::RevertOf(host);
        EXPECT_EQ(revert.rows, c.rows);
        EXPECT_EQ(revert.columns, c.columns);

        // One call per cell, one per gap, and the closing call. The last case has 1668 rows of
        // three columns: 5004 cells, 3336 gaps and 1, or 8341 calls.
        const std::vector<ExpectedCall> expected = krlopen::ExpectedCalls(t);
        ASSERT_EQ(expected.size(), static_cast<size_t>(c.rows * c.columns + c.rows * (c.columns - 1) + 1));
        // The three further steps are prepare, start and finish. Equal counts also keep the
        // indexing in the loop within range.
        ASSERT_EQ(host.steps.size(), expected.size() + 3);
        std::vector<size_t> progressSteps;
        size_t cellCalls = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            const krl::StepCall& step = host.steps[i + 2];
            const ExpectedCall& e = expected[i];
            ASSERT_EQ(step.selector, selectorReadContinue);
            // With thousands of calls in some cases, the first mismatch ends the test instead of
            // repeating for each call that follows.
            ASSERT_TRUE(SameRect(step.rect, e.rect)) << "call " << i + 1 << ": " << Show(step.rect) << ", expected " << Show(e.rect);
            ASSERT_EQ(step.rowBytes, e.rowBytes) << "call " << i + 1;
            ASSERT_EQ(step.dataNull, e.kind == ExpectedCall::last) << "call " << i + 1;
            if (e.kind == ExpectedCall::cell) {
                progressSteps.push_back(i + 2);
                // Frames count from 0 and reports from 1. An empty cell has a number too, so the
                // count runs on to rows times columns.
                ASSERT_EQ(host.progress[cellCalls].done, e.frame + 1);
                ASSERT_EQ(host.progress[cellCalls].total, c.rows * c.columns);
                ++cellCalls;
            }
        }
        EXPECT_EQ(log.step, progressSteps);
        // The larger of the two sizes decides. At width 1 and 7500 lines a frame takes 30000 bytes
        // but a gap 300000, so a buffer sized for the frame alone would be overrun by the first
        // gap fill.
        EXPECT_EQ(host.buffers().LastSize(), krlref::Read(t).blockBytes) << "room for a frame and for a gap";
        EXPECT_TRUE(host.buffers().GuardsIntact());
        EXPECT_EQ(sink.OutOfImageRects(), 0);
        EXPECT_TRUE(SameImage(sink.image, ExpectedImage(t, file.bytes())));
    }
}

// The limit is inclusive: 1000000 is accepted and 999999 is not. Negative offers are refused as
// too small, so the comparison must be a signed one.
TEST(OpenPrepare, AnOfferBelowAMillionBytesIsRefusedUntouched) {
    struct Case {
        int32 offer;
        bool refused;
    } const cases[] = {{1000000, false}, {INT32_MAX, false}, {999999, true}, {0, true}, {-1, true}, {INT32_MIN, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("offer " + std::to_string(c.offer));
        ModuleHost host;
        // Just a non-null address to recognise afterwards; it shows whether prepare cleared data
        // or left it alone.
        const Ptr sentinel = reinterpret_cast<Ptr>(&host);
        host.record().maxData = c.offer;
        host.record().data = sentinel;
        EXPECT_EQ(host.Call(selectorReadPrepare), c.refused ? errOutOfMemory : resultOk);
        const int32 maxData = host.record().maxData;
        // An accepted offer is answered with maxData 0 and null data, while a refusal leaves both
        // fields as the host set them. Neither outcome asks for a buffer, which is read start's
        // job.
        EXPECT_EQ(maxData, c.refused ? c.offer : 0);
        // The unary plus hands the macro a copy of the field's value instead of a reference to the
        // member.
        EXPECT_EQ(+host.record().data, c.refused ? sentinel : nullptr);
        EXPECT_EQ(host.buffers().Allocations(), 0);
    }
}

// A cell is 100 lines, so 300 frames fit in a column and 700 need three. That gives an image 3 x
// 100 + 2 x 10 = 320 wide and 234 x 100 = 23400 high, with two of its 702 cells empty.
TEST(OpenStart, ReadStartDescribesTheGridImage) {
    // 700 frames of 100 x (90 + 10): three columns of 234 rows.
    const Trailer t = Geometry(100, 90, 10, 700);
    const FileOnDisk file(krlgen::MakeFile(t));
    ModuleHost host;
    FormatRecord& rec = host.record();
    rec.dataFork = file.fd();
    // The resolutions and the low plane start out nonzero, so the zeros expected below prove that
    // read start wrote them.
    rec.imageHRes = 72;
    rec.imageVRes = 72;
    rec.loPlane = 9;
    rec.maxData = 1000000;
    ASSERT_EQ(host.Call(selectorReadPrepare), resultOk);
    ASSERT_EQ(host.Call(selectorReadStart), resultOk);

    EXPECT_EQ(+rec.imageMode, 3);
    EXPECT_EQ(+rec.imageSize.h, 320);
    EXPECT_EQ(+rec.imageSize.v, 23400);
    EXPECT_EQ(+rec.depth, 8);
    EXPECT_EQ(+rec.planes, 4);
    EXPECT_EQ(+rec.imageHRes, 0);
    EXPECT_EQ(+rec.imageVRes, 0);
    // Rectangles are given as top, left, bottom, right. Start describes the first cell, leading
    // included, before any pixel has been read.
    EXPECT_TRUE(SameRect(rec.theRect, MakeRect(0, 0, 100, 100)));
    EXPECT_EQ(+rec.loPlane, 0);
    EXPECT_EQ(+rec.hiPlane, 3);
    // The four planes are interleaved: the next plane is 1 byte on, the next pixel 4 and the next
    // row 100 x 4 = 400.
    EXPECT_EQ(+rec.colBytes, 4);
    EXPECT_EQ(+rec.rowBytes, 400);
    EXPECT_EQ(+rec.planeBytes, 1);
    EXPECT_EQ(host.buffers().Allocations(), 1);
    EXPECT_EQ(host.buffers().Locks(), 1);
    EXPECT_EQ(host.buffers().SizeAt(+rec.data), 40000) << "data is the locked buffer of one frame";

    const GlobalData& g = StateOf(host);
    EXPECT_TRUE(SameRect(g.theRect, MakeRect(0, 0, 100, 100)));
    // At this point the counters hold the full grid size.
    EXPECT_EQ(g.rowcount, 234);
    EXPECT_EQ(g.columncount, 3);
    EXPECT_EQ(g.state, stateFrames);
    // The distance from one cell to the next: 100 + 10 across and 90 + 10 down. These become the
    // nudge distances when the open closes.
    EXPECT_EQ(g.nudgeWidth, 110);
    EXPECT_EQ(g.nudgeHeight, 100);
    // The block must hold the larger of a frame and a gap. Here the frame's 40000 bytes exceed the
    // gap's 10 x 100 x 4 = 4000, so both sizes are equal.
    EXPECT_EQ(g.blocksize, 40000);
    EXPECT_EQ(g.framesize, 40000);
    EXPECT_NE(g.idImageBuffer, nullptr);

    // The rest of the open, with the pitch of the grid as nudge distances.
    for (int calls = 0; rec.data != nullptr && calls < 2000; ++calls)
        ASSERT_EQ(host.Call(selectorReadContinue), resultOk);
    EXPECT_EQ(+rec.data, nullptr);
    ASSERT_FALSE(host.hostProcCalls.empty());
    EXPECT_EQ(host.hostProcCalls.back().sent[0], 100 << 16);
    EXPECT_EQ(host.hostProcCalls.back().sent[1], 110 << 16);
    EXPECT_EQ(host.Call(selectorReadFinish), resultOk);
    EXPECT_EQ(host.buffers().Frees(), 1);
}

// A failure code and a buffer can arrive together. The code is passed on unchanged, even a
// positive one such as 7, while the buffer, if there is one, is locked and kept so that read
// finish can give it back.
TEST(OpenStart, TheHostsBufferCodeIsTheResult) {
    const Trailer t = Geometry(4, 3, 0, 2);
    const FileOnDisk file(krlgen::MakeFile(t));
    struct Case {
        OSErr code;
        bool bufferAnyway;
    } const cases[] = {{errOutOfMemory, false}, {-42, false}, {-42, true}, {7, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + (c.bufferAnyway ? " with a buffer" : " without a buffer"));
        ModuleHost host;
        host.record().dataFork = file.fd();
        host.FailAllocate(c.code, c.bufferAnyway);
        // Prepare still succeeds, because the failing allocation is not reached until read start.
        ASSERT_EQ(host.Call(selectorReadPrepare), resultOk);
        EXPECT_EQ(host.Call(selectorReadStart), c.code);
        EXPECT_EQ(+host.record().imageSize.h, 4) << "geometry is set before the buffer is asked for";
        EXPECT_EQ(StateOf(host).rowcount, 2);
        // Data is null exactly when no buffer came back.
        EXPECT_EQ(+host.record().data == nullptr, !c.bufferAnyway) << "the identifier decides, not the code";
        EXPECT_EQ(host.buffers().Locks(), c.bufferAnyway ? 1 : 0);
        // Finish must work after a failed start: it frees the buffer that came with the error, and
        // frees nothing when there was none.
        EXPECT_EQ(host.Call(selectorReadFinish), resultOk);
        EXPECT_EQ(+host.record().data, nullptr);
        EXPECT_EQ(host.buffers().Frees(), c.bufferAnyway ? 1 : 0);
        EXPECT_EQ(host.buffers().Live(), 0);
        EXPECT_EQ(host.buffers().BadFrees(), 0);
    }
}

// The cleared buffer identifier in the state is what makes a second finish harmless. If it stayed
// set, the same buffer would be freed twice.
TEST(OpenFinish, FreesTheBufferOnceAndRepeatsHarmlessly) {
    const Trailer t = Geometry(4, 3, 0, 3);
    const FileOnDisk file(krlgen::MakeFile(t));
    ModuleHost host;
    RecordingSink sink(false);
    ASSERT_EQ(host.Open(file.fd(), sink).result, resultOk);
    EXPECT_EQ(host.buffers().Frees(), 1);
    EXPECT_EQ(host.buffers().Live(), 0);
    EXPECT_EQ(StateOf(host).idImageBuffer, nullptr);

    // A non-null value is planted so that the second finish can be seen to clear data even though
    // it has no buffer to free.
    host.record().data = reinterpret_cast<Ptr>(&host);
    EXPECT_EQ(host.Call(selectorReadFinish), resultOk);
    EXPECT_EQ(+host.record().data, nullptr);
    EXPECT_EQ(host.buffers().Frees(), 1) << "no buffer held, none freed";
    EXPECT_EQ(host.buffers().BadFrees(), 0);

    // This host has made no earlier call, so finish has to cope with state that no start has
    // filled in.
    ModuleHost fresh; // a finish before any start
    EXPECT_EQ(fresh.Call(selectorReadFinish), resultOk);
    EXPECT_EQ(fresh.buffers().Frees(), 0);
}

// A stop at a given read continue call (counted from 1) of the tall five-frame grid in small
// width: the call changes nothing, reports nothing, and finish returns the buffer.
TEST(OpenStop, AStopLeavesEverythingAsItWas) {
    // The ten calls run cell, gap, cell for each of the three rows, then the closing call. That
    // makes call 9 the empty sixth cell and call 10 the one that would start the nudge exchange.
    const Trailer t = Geometry(2, 7500, 0, 5);
    const FileOnDisk file(krlgen::MakeFile(t));
    struct Case {
        const char* name;
        int call;
    } const cases[] = {{"first cell call", 1}, {"gap call", 2}, {"cell call after a gap", 3},
                       {"empty cell call", 9},  {"last call", 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleHost host;
        FormatRecord& rec = host.record();
        rec.dataFork = file.fd();
        ASSERT_EQ(host.Call(selectorReadPrepare), resultOk);
        ASSERT_EQ(host.Call(selectorReadStart), resultOk);
        // Completes the calls before the one to be stopped, so the record and the state stand
        // exactly where that call finds them.
        for (int i = 1; i < c.call; ++i)
            ASSERT_EQ(host.Call(selectorReadContinue), resultOk);
        const Ptr data = rec.data;
        ASSERT_NE(data, nullptr);
        const int32 size = host.buffers().SizeAt(data);
        // The whole buffer is copied, not just the current rectangle, so a write anywhere in it
        // would be noticed.
        const std::vector<uint8_t> buffer(reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + size);
        const Rect rect = rec.theRect;
        const int32 rowBytes = rec.rowBytes;
        // This must be a copy. The later look at the state is a reference, and comparing two
        // references to one block would prove nothing.
        const GlobalData before = StateOf(host);
        const size_t progress = host.progress.size();

        // The host counts how often it is asked about a stop. One more than the count so far makes
        // the very next question the one answered with a stop, however many came before.
        host.abortOnCall = host.abortCalls + 1;
        EXPECT_EQ(host.Call(selectorReadContinue), resultCanceled);
        // Data stays non-null after a stop, so a null still means a completed transfer and nothing
        // else.
        EXPECT_EQ(+rec.data, data);
        EXPECT_TRUE(SameRect(rec.theRect, rect));
        EXPECT_EQ(+rec.rowBytes, rowBytes);
        // The stop has to be asked about before the read or fill; a check made afterwards would
        // leave new bytes in the buffer.
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), reinterpret_cast<uint8_t*>(data))) << "nothing filled";
        EXPECT_EQ(host.progress.size(), progress);
        EXPECT_TRUE(host.hostProcCalls.empty()) << "no nudge exchange";
        const GlobalData& after = StateOf(host);
        // Position and counters must not advance either, as the cell or gap was not delivered.
        EXPECT_EQ(after.state, before.state);
        EXPECT_EQ(after.rowcount, before.rowcount);
        EXPECT_EQ(after.columncount, before.columncount);
        EXPECT_TRUE(SameRect(after.theRect, before.theRect));

        // A stopped open still owns its buffer, and it is finish, not the stopped call, that frees
        // it.
        EXPECT_EQ(host.Call(selectorReadFinish), resultOk);
        EXPECT_EQ(host.buffers().Frees(), 1);
        EXPECT_EQ(host.buffers().Live(), 0);
        EXPECT_TRUE(host.buffers().GuardsIntact());
    }
}

// Any address kept from one call to the next goes stale here, so the module has to find its blocks
// afresh in each call. The grid is large enough to matter: 13 frames of 5001 lines, five to a
// column, give five rows of three columns with two empty cells.
TEST(OpenHost, OpensWhileTheHostMovesEveryBlockBetweenCalls) {
    const Trailer t = Geometry(6, 5000, 1, 13);
    const FileOnDisk file(krlgen::MakeFile(t));
    ModuleHost host;
    host.moveBlocksBetweenCalls = true;
    RecordingSink sink(false);
    ASSERT_EQ(host.Open(file.fd(), sink).result, resultOk);
    EXPECT_TRUE(SameImage(sink.image, ExpectedImage(t, file.bytes())));
    EXPECT_EQ(krlopen::RevertOf(host).columns, 3);
    ASSERT_FALSE(host.hostProcCalls.empty());
    // The pitch survives the moves as well: 6 + 10 = 16 across.
    EXPECT_EQ(host.hostProcCalls.back().sent[1], 16 << 16);
}

// The first file makes a grid of four rows by two columns, the second a single column of nine.
// Counters, position or sizes left over from the first open would therefore give the second a
// wrong image.
TEST(OpenHost, AnotherOpenWithTheSameStateStartsFromTheFirstFrame) {
    const Trailer first = Geometry(3, 7500, 0, 7);
    const Trailer second = Geometry(5, 20, 2, 9);
    const FileOnDisk a(krlgen::MakeFile(first));
    const FileOnDisk b(krlgen::MakeFile(second));
    struct Case {
        const char* name;
        // In the first file's grid, calls 1 to 3 are cell, gap, cell and calls 4 to 6 the same for
        // the second row, so call 2 stops on a gap and call 6 on the fourth cell.
        int stopAt; // read continue call of the first open that is stopped, 0 for none
    } const cases[] = {{"after a complete open", 0}, {"after an open stopped on a gap call", 2},
                       {"after an open stopped on a cell call mid-grid", 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModuleHost host;
        host.abortOnCall = c.stopAt;
        RecordingSink firstSink(false);
        EXPECT_EQ(host.Open(a.fd(), firstSink).result, c.stopAt == 0 ? resultOk : resultCanceled);
        // Zero switches the stop off; otherwise a later open could be stopped as well.
        host.abortOnCall = 0;
        host.ClearObservations();
        // The host drops the revert block but keeps the module's state, so the next open must make
        // a new block while starting from used state.
        host.record().revertInfo = nullptr; // a new document

        RecordingSink sink(false);
        ASSERT_EQ(host.Open(b.fd(), sink).result, resultOk);
        EXPECT_TRUE(SameImage(sink.image, ExpectedImage(second, b.bytes())));
        ASSERT_FALSE(host.progress.empty());
        // The first report must be 1 again, not a continuation of the earlier open's count.
        EXPECT_EQ(host.progress.front().done, 1);

        host.ClearObservations();
        RecordingSink again(false); // the same document opened again, its revert block reused
        // This time the revert block is kept and still describes the second file, so the open has
        // to overwrite its geometry and grid with the first file's.
        ASSERT_EQ(host.Open(a.fd(), again).result, resultOk);
        EXPECT_TRUE(SameImage(again.image, ExpectedImage(first, a.bytes())));
        // Holds over all three opens together, so the stopped one has returned its buffer too.
        EXPECT_EQ(host.buffers().Live(), 0);
        EXPECT_EQ(host.buffers().BadFrees(), 0);
    }
}

} // namespace
