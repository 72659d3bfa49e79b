// The write phase step by step: the cells asked for and their order, the buffer, the file that
// results, a user stop, and every way a write can fail (the system refusing a write, a full
// device, a file size limit cutting a write short, the host refusing the buffer), each with
// its code, what it leaves in the record and the buffer freed exactly once.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>


#include <cstdio>
#include <filesystem>

#include "tests/support/file_faults.h"
#include "tests/support/scripted_presenter.h"
#include "save_support.h"
#include "tests/support/trailer_record.h"

namespace {

using krl::ScriptedPresenter;
using krlgen::Trailer;
using krlsave::BuffersSettled;
using krltest::ModuleHost;
using krltest::TempDir;

// The edges are listed in the order top, left, bottom, right. The expected cells below are
// brace-initialised by position, so reordering these members would silently swap edges in each
// table row.
struct CellRect {
    int16 top, left, bottom, right;
};

::testing::AssertionResult RectIs(const Rect& r, const CellRect& e) {
    if (r.top == e.top && r.left == e.left && r.bottom == e.bottom && r.right == e.right)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "rect (top " << r.top << ", left " << r.left << ", bottom " << r.bottom
                                         << ", right " << r.right << ") where (" << e.top << ", " << e.left << ", "
                                         << e.bottom << ", " << e.right << ") was expected";
}

// A failed fstat gives -1, which cannot be mistaken for the size of an empty file.
int64_t FileSize(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Nine cells of a 3 x 3 grid hold seven frames. The image is 320 wide because three frames of 100
// have two gaps of 10 between them, and 30000 high because three rows of 10000 are stacked.
TEST(WriteSequence, TheThreeColumnExampleAsksForEachFrameCellInOrder) {
    // 7 frames of 100 x 10000 in three columns: a 320 x 30000 image with two empty cells.
    Trailer t = krlgen::Geometry(100, 10000, 0, 7);
    t.duration = 77;
    t = krlref::AsSaved(t);
    ASSERT_EQ(t.rows, 3);
    ASSERT_EQ(t.columns, 3);
    ModuleHost host;
    // The shape source is given nothing but a width and a height, so the duration of 77 and the
    // count of seven frames checked in the written trailer cannot come from it. The revert block
    // built from the same trailer carries them into the save.
    host.AdoptRevert(krltest::RevertBlockFor(t));
    krlsave::ShapeSource shape(320, 30000);
    TempDir dir;
    const std::string path = dir.File("big.krl");
    ASSERT_TRUE(krlgen::WriteFile(path, {}));
    krltest::Fd fd = krltest::OpenReadWrite(path);
    ASSERT_GE(fd.get(), 0);

    // Reset directly before the save, so that creating and opening the file do not count. With no
    // seek during the save, the frames and the trailer have to be written in file order from the
    // descriptor's starting offset.
    krltest::ResetCallCounts();
    const krl::Outcome outcome = host.Save(fd.get(), shape);
    ASSERT_EQ(outcome.result, resultOk);
    EXPECT_EQ(krltest::CallCount(krltest::FileCall::seek), 0) << "the write positions nothing";

    // Cells run left to right, then down. Column k starts at k * (100 + 10), so the third column
    // spans 220 to 320, and frame 6 is alone in the last row.
    const CellRect expected[] = {
        {0, 0, 10000, 100},         {0, 110, 10000, 210},         {0, 220, 10000, 320},
        {10000, 0, 20000, 100},     {10000, 110, 20000, 210},     {10000, 220, 20000, 320},
        {20000, 0, 30000, 100},
    };
    ASSERT_EQ(shape.requested.size(), std::size(expected));
    for (size_t k = 0; k < std::size(expected); ++k)
        EXPECT_TRUE(RectIs(shape.requested[k], expected[k])) << "frame " << k;

    const FormatRecord& record = host.record();
    // The fields are copied out first because the record is packed: the EXPECT macros bind their
    // arguments by reference, which a packed field does not allow.
    const int16 loPlane = record.loPlane, hiPlane = record.hiPlane, colBytes = record.colBytes;
    const int32 rowBytes = record.rowBytes, planeBytes = record.planeBytes;
    EXPECT_EQ(loPlane, 0);
    EXPECT_EQ(hiPlane, 3);
    EXPECT_EQ(colBytes, 4);
    EXPECT_EQ(rowBytes, 400);
    EXPECT_EQ(planeBytes, 1);
    // One frame takes 100 * 10000 * 4 = 4000000 bytes, while the trailer block takes 100 * 64 =
    // 6400, so the larger of the two sets the buffer size here.
    EXPECT_EQ(host.buffers().LastSize(), 4000000) << "a frame is larger than the trailer block";

    ASSERT_EQ(host.progress.size(), 7u);
    for (int32 k = 0; k < 7; ++k) {
        EXPECT_EQ(host.progress[static_cast<size_t>(k)].done, k + 1);
        EXPECT_EQ(host.progress[static_cast<size_t>(k)].total, 7);
    }
    // Seven frames and the block of 6400 bytes make 28006400 bytes. The two empty cells add
    // nothing to the file.
    EXPECT_EQ(FileSize(fd.get()), 7 * 4000000 + 100 * 64);
    uint8_t tail[36];
    // pread takes its own offset and leaves the descriptor's position alone; the 36 trailer bytes
    // start at 28006364.
    ASSERT_EQ(::pread(fd.get(), tail, sizeof tail, 7 * 4000000 + 100 * 64 - 36), 36);
    const Trailer written = krlgen::DecodeTrailer(tail);
    EXPECT_EQ(written.numFrames, 7);
    EXPECT_EQ(written.duration, 77);
    EXPECT_EQ(written.rows, 3);
    EXPECT_EQ(written.columns, 3);
    EXPECT_TRUE(BuffersSettled(host.buffers()));
    EXPECT_EQ(host.buffers().Frees(), 1);

    // A further finish finds nothing to free.
    EXPECT_EQ(host.Call(selectorWriteFinish), resultOk);
    EXPECT_EQ(host.buffers().Frees(), 1);
}

// An opened two-column sequence (frames 3 x 7500, 90000 bytes) about to be saved.
class OpenedForSave : public ::testing::Test {
protected:
    // The save tests start from a real open, so the host holds the state that the open left
    // behind. Clearing the observations afterwards keeps the steps and progress of the open out of
    // what each test inspects.
    void SetUp() override {
        t = krlgen::Geometry(3, 7500, 0, 5);
        saved = krlref::AsSaved(t);
        file = krlgen::MakeFile(t);
        ASSERT_EQ(krltest::OpenBytes(host, dir, file, image).result, resultOk);
        host.ClearObservations();
    }

    // Frames lie back to back from the start of the file, so the bytes of a save that ended after
    // n whole frames equal this prefix of the opened file. With n = 0 it is empty; with n = 4 it
    // is 360000 bytes.
    std::vector<uint8_t> FirstFrames(int32_t n) const {
        return {file.begin(), file.begin() + n * krlgen::FrameBytes(t)};
    }

    CellRect CellOf(int32_t frame) const {
        const krlref::Piece cell = krlref::Read(t).Cell(frame);
        return {static_cast<int16>(cell.top), static_cast<int16>(cell.left), static_cast<int16>(cell.bottom),
                static_cast<int16>(cell.right)};
    }

    Trailer t, saved;
    TempDir dir;
    ModuleHost host;
    krl::Image image;
    std::vector<uint8_t> file;
};

TEST_F(OpenedForSave, AUserStopWritesNothingInItsCallAndKeepsTheCell) {
    // The first, an early and the last of the five frames. A stop at call 5 leaves 360000 bytes
    // and no trailer, since the trailer is written after the last frame.
    for (int stopAt : {1, 2, 5}) {
        SCOPED_TRACE("stop at write continue " + std::to_string(stopAt));
        ScriptedPresenter presenter;
        host.ClearObservations();
        // The call counter is set back on each pass, because the host is shared by the three stops
        // and abortOnCall counts from here.
        host.abortCalls = 0;
        host.abortOnCall = stopAt;
        krl::RecordingImageSource source(image);
        const krlsave::SaveResult result = krlsave::SaveToFile(host, dir, source);

        EXPECT_EQ(result.outcome.result, resultCanceled);
        EXPECT_EQ(result.outcome.failedSelector, selectorWriteContinue);
        EXPECT_TRUE(krlsave::SameBytes(result.bytes, FirstFrames(stopAt - 1)));
        EXPECT_EQ(host.progress.size(), static_cast<size_t>(stopAt - 1)) << "no progress for the stopped call";
        ASSERT_GE(host.steps.size(), 2u);
        // The last recorded step is the finish that frees the buffer, so the call that was stopped
        // is the one before it. Its snapshot shows the record before the finish changes it.
        const krl::StepCall stopped = host.steps[host.steps.size() - 2];
        EXPECT_EQ(stopped.selector, selectorWriteContinue);
        EXPECT_FALSE(stopped.dataNull) << "data still names the buffer";
        EXPECT_TRUE(RectIs(stopped.rect, CellOf(stopAt - 1)));
        EXPECT_TRUE(presenter.boxes.empty());
        EXPECT_TRUE(BuffersSettled(host.buffers()));
    }
}

TEST_F(OpenedForSave, EveryFailingWriteEndsTheSaveWithWriteFailed) {
    const int64_t frames = 5 * krlgen::FrameBytes(t);
    // The trailer block is 3 * 64 = 192 bytes and its last 36 hold the fields, which leaves 156
    // zero bytes ahead of the signature.
    const int64_t zeros = 3 * 64 - 36;
    // Writes of a save, counted from 1: the five frames, the zero run, then the trailer's
    // fields one write each: signature, numFrames, duration, width, height, leading,
    // framesPerSec, vskip, rows, columns, spare.
    struct Case {
        const char* name;
        long failingWrite;
        // The refused write adds nothing, so this is the sum of the writes before it. For width
        // that is 450000 + 156 + 12 = 450168, the 12 being signature, numFrames and duration at
        // four bytes each.
        int64_t fileSize;   // what reached the file before the failure
        // A failing call still reports progress but does not count its own frame: a failure in
        // frame 2 reports 2, while one in the trailer reports 5 because all the frames are out.
        int32 progressDone; // the count of the last progress call
        // The trailer is written in the same write continue as the last frame, after the rectangle
        // and data have been cleared. Failures on either side of that point therefore leave
        // different records under the same selector.
        bool afterLastFrame;
    } const cases[] = {
        {"frame 0", 1, 0, 0, false},
        {"frame 2", 3, 2 * krlgen::FrameBytes(t), 2, false},
        {"the last frame", 5, 4 * krlgen::FrameBytes(t), 4, false},
        {"the zero run", 6, frames, 5, true},
        {"signature", 7, frames + zeros, 5, true},
        {"numFrames", 8, frames + zeros + 4, 5, true},
        {"width", 10, frames + zeros + 12, 5, true},
        {"columns", 16, frames + zeros + 24, 5, true},
        {"spare", 17, frames + zeros + 26, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPresenter presenter;
        host.ClearObservations();
        const int frees = host.buffers().Frees();
        krl::RecordingImageSource source(image);
        // Armed right before the save and disarmed right after it. The numbers in the table hold
        // as long as nothing in between writes to a file ahead of frame 0.
        krltest::FailNthCall(krltest::FileCall::write, c.failingWrite);
        const krlsave::SaveResult result = krlsave::SaveToFile(host, dir, source);
        krltest::FailNthCall(krltest::FileCall::write, 0);

        EXPECT_EQ(result.outcome.result, errWriteFailed);
        EXPECT_EQ(result.outcome.failedSelector, selectorWriteContinue);
        EXPECT_EQ(static_cast<int64_t>(result.bytes.size()), c.fileSize);
        // The comparison stops at the end of the frame area, so for the trailer cases it covers
        // the 450000 frame bytes and leaves the trailer bytes out.
        EXPECT_TRUE(std::equal(result.bytes.begin(), result.bytes.begin() + std::min<int64_t>(c.fileSize, frames),
                               file.begin()))
            << "the frames before the failure are in place";
        ASSERT_FALSE(host.progress.empty());
        EXPECT_EQ(host.progress.back().done, c.progressDone);
        EXPECT_EQ(host.progress.back().total, 5);
        ASSERT_GE(host.steps.size(), 2u);
        const krl::StepCall failed = host.steps[host.steps.size() - 2];
        EXPECT_EQ(failed.selector, selectorWriteContinue);
        if (c.afterLastFrame) {
            EXPECT_TRUE(RectIs(failed.rect, {0, 0, 0, 0})) << "the transfer is over even so";
            EXPECT_TRUE(failed.dataNull);
        } else {
            // Frames are numbered from 0, so the count of finished frames is also the index of the
            // one that failed.
            EXPECT_TRUE(RectIs(failed.rect, CellOf(c.progressDone))) << "the failed frame's cell is kept";
            EXPECT_FALSE(failed.dataNull);
        }
        EXPECT_EQ(host.buffers().Frees(), frees + 1);
        EXPECT_TRUE(BuffersSettled(host.buffers()));
        EXPECT_TRUE(presenter.boxes.empty());
    }
}

TEST_F(OpenedForSave, AFullDeviceFailsTheFirstFrame) {
    // On Linux, writes to this device fail with ENOSPC, which gives a full disk without filling
    // one.
    krltest::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    if (full.get() < 0)
        GTEST_SKIP() << "no /dev/full here";
    krl::RecordingImageSource source(image);
    const krl::Outcome outcome = host.Save(full.get(), source);
    EXPECT_EQ(outcome.result, errWriteFailed);
    EXPECT_EQ(outcome.failedSelector, selectorWriteContinue);
    // Unlike a user stop, a failed write does report progress, here with a count of 0.
    ASSERT_EQ(host.progress.size(), 1u);
    EXPECT_EQ(host.progress[0].done, 0);
    EXPECT_TRUE(BuffersSettled(host.buffers()));
}

// Runs in a child process: a file size limit cuts the third frame short. Exits 0 when the
// save reported what it must, else prints what it saw and exits 1.
void SaveUnderFileSizeLimit(krl::RecordingHost& host, const krl::Image& image, const std::string& path, int64_t limit,
                            int32 framesWhole) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Lowering the hard limit cannot be undone by an unprivileged process, so this must stay in
    // the child. With SIGXFSZ ignored, a write crossing the limit comes back short and one
    // starting at the limit fails with EFBIG, instead of the signal ending the process.
    const rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
        std::_Exit(2);
    krltest::Fd fd = krltest::OpenWrite(path);
    const int frees = host.buffers().Frees();
    krl::RecordingImageSource source(image);
    const krl::Outcome outcome = host.Save(fd.get(), source);
    const int64_t size = FileSize(fd.get());
    // -1 stands for no progress call at all, so it cannot pass for a count of whole frames.
    const int32 done = host.progress.empty() ? -1 : host.progress.back().done;
    // The size must equal the limit exactly, which shows that part of the third frame did reach
    // the file and that the short write was still treated as a failure.
    const bool ok = outcome.result == errWriteFailed && outcome.failedSelector == selectorWriteContinue &&
                    size == limit && done == framesWhole && host.buffers().Live() == 0 &&
                    host.buffers().Frees() == frees + 1;
    if (!ok)
        std::fprintf(stderr, "result %d at selector %d, file %lld bytes, progress %d, %d live, %d frees\n",
                     outcome.result, outcome.failedSelector, static_cast<long long>(size), done, host.buffers().Live(),
                     host.buffers().Frees() - frees);
    // The child is a new run of this program (the threadsafe style) with a fixture of its own,
    // whose destructor _Exit skips: its temporary folder is removed here.
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
    std::_Exit(ok ? 0 : 1);
}

TEST_F(OpenedForSave, AWriteCutShortByAFileSizeLimitFails) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Two frames of 90000 bytes and 1000 bytes of the third: the limit is 181000, inside a frame
    // rather than on a boundary.
    const int64_t limit = 2 * krlgen::FrameBytes(t) + 1000;
    EXPECT_EXIT(SaveUnderFileSizeLimit(host, image, dir.File("limited.krl"), limit, 2), ::testing::ExitedWithCode(0),
                "");
}

TEST_F(OpenedForSave, ARefusedBufferIsReportedWithTheHostsCode) {
    struct Case {
        const char* name;
        OSErr code;
        // Makes the host return an error code and a buffer together. The save must still end with
        // the code, and the buffer must still be freed.
        bool bufferAnyway;
    } const cases[] = {
        {"out of memory, no buffer", errOutOfMemory, false},
        {"a code of the host's own, no buffer", -9999, false},
        {"a code together with a buffer", -9999, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPresenter presenter;
        host.ClearObservations();
        const int frees = host.buffers().Frees();
        const int locks = host.buffers().Locks();
        host.FailAllocate(c.code, c.bufferAnyway);
        krl::RecordingImageSource source(image);
        const krlsave::SaveResult result = krlsave::SaveToFile(host, dir, source);

        // The host's code comes through unchanged, even one such as -9999 that is its own, rather
        // than being turned into a general write error.
        EXPECT_EQ(result.outcome.result, c.code);
        EXPECT_EQ(result.outcome.failedSelector, selectorWriteStart);
        EXPECT_TRUE(result.bytes.empty());
        EXPECT_TRUE(source.requested.empty());
        ASSERT_GE(host.steps.size(), 2u);
        const krl::StepCall start = host.steps[host.steps.size() - 2];
        EXPECT_EQ(start.selector, selectorWriteStart);
        EXPECT_EQ(start.dataNull, !c.bufferAnyway) << "data names a buffer exactly when one came back";
        EXPECT_EQ(start.rowBytes, t.width * 4) << "the layout is set before the buffer is asked for";
        EXPECT_TRUE(RectIs(start.rect, CellOf(0)));
        // A buffer that came back with an error is locked once and freed once; without a buffer
        // neither count moves.
        EXPECT_EQ(host.buffers().Locks(), locks + (c.bufferAnyway ? 1 : 0));
        EXPECT_EQ(host.buffers().Frees(), frees + (c.bufferAnyway ? 1 : 0));
        EXPECT_TRUE(BuffersSettled(host.buffers()));
        EXPECT_TRUE(presenter.boxes.empty());
    }
}

} // namespace
