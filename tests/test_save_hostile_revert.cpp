// Revert blocks that a host hands back damaged or forged (it may have kept them in a file): a
// trailer outside what an open accepts, or whose grid is not the one its frame count gives,
// is refused before options start and before write start, with the invalid-image message,
// before a buffer is borrowed or a byte is written. Each image is given the size that the
// block's own fields would claim, so the size comparison alone would let it through.
#include "save_support.h"
#include "tests/support/scripted_presenter.h"
#include "tests/support/trailer_record.h"

namespace {

using krl::ScriptedPresenter;
using krlgen::Trailer;
using krltest::ModuleHost;
using krltest::TempDir;

// A frame geometry with the grid fields a block claims for it.
Trailer Block(int16_t width, int16_t height, int16_t leading, int32_t frames, int16_t rows, int16_t columns,
              int16_t vskip = 10) {
    Trailer t = krlgen::Geometry(width, height, leading, frames);
    t.rows = rows;
    t.columns = columns;
    t.vskip = vskip;
    return t;
}

// The image size the block's fields give in 16-bit arithmetic, as a naive check computes it.
int16 ClaimedWidth(const Trailer& t) {
    return static_cast<int16>(static_cast<int16>(t.width * t.columns) + static_cast<int16>((t.columns - 1) * t.vskip));
}
int16 ClaimedHeight(const Trailer& t) {
    return static_cast<int16>(static_cast<int16>(t.height + t.leading) * t.rows);
}

struct Case {
    const char* name;
    Trailer block;
};

// The good block of a 2 x 7500 sequence of five frames: three rows of two columns.
const Trailer kGood = Block(2, 7500, 0, 5, 3, 2);

const Case kHostile[] = {
    {"width 0", Block(0, 2, 0, 3, 3, 1)},
    {"negative width", Block(-4, 2, 0, 3, 3, 1)},
    {"height + leading 0", Block(3, 5, -5, 3, 3, 1)},
    {"negative height + leading", Block(3, 2, -10, 3, 3, 1)},
    {"height + leading past 30000 (wraps in 16 bits)", Block(3, 30000, 30000, 1, 1, 1)},
    {"no frames", Block(3, 2, 0, 0, 0, 1)},
    {"negative frame count", Block(3, 2, 0, -5, -5, 1)},
    {"grid wider than an image can be", Block(20, 30000, 0, 3000, 1, 3000)},
    {"more columns than an int16 holds", Block(1, 30000, 0, 40000, 1, static_cast<int16_t>(40000))},
    {"frame larger than an int32 counts", Block(32767, 30000, 0, 1, 1, 1)},
    {"numFrames raised past its grid", Block(2, 7500, 0, 7, 3, 2)},
    {"numFrames lowered below its grid", Block(2, 7500, 0, 4, 3, 2)},
    {"vskip not 10", Block(2, 7500, 0, 5, 3, 2, 0)},
    {"rows and columns swapped", Block(2, 7500, 0, 5, 2, 3)},
};

::testing::AssertionResult OneInvalidImageMessage(const ScriptedPresenter& presenter) {
    if (presenter.MessageBoxes().size() == 1 && presenter.boxes.size() == 1)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << presenter.MessageBoxes().size() << " message boxes";
}

TEST(HostileRevertBlock, RefusedAtOptionsStartBeforeAnythingIsWritten) {
    for (const Case& c : kHostile) {
        SCOPED_TRACE(c.name);
        ScriptedPresenter presenter;
        TempDir dir;
        ModuleHost host;
        const std::vector<uint8_t> planted = krltest::RevertBlockFor(c.block);
        host.AdoptRevert(planted);
        krlsave::ShapeSource shape(ClaimedWidth(c.block), ClaimedHeight(c.block));

        const krlsave::SaveResult saved = krlsave::SaveToFile(host, dir, shape);
        EXPECT_EQ(saved.outcome.result, resultCanceled);
        EXPECT_EQ(saved.outcome.failedSelector, selectorOptionsStart);
        EXPECT_TRUE(OneInvalidImageMessage(presenter));
        EXPECT_TRUE(saved.bytes.empty());
        EXPECT_TRUE(shape.requested.empty());
        EXPECT_EQ(host.buffers().Allocations(), 0);
        EXPECT_EQ(host.RevertBytes(), planted) << "the block is the host's and stays as it was";
    }
}

TEST(HostileRevertBlock, RefusedAtWriteStartWhenTheHostSkipsTheOptions) {
    for (const Case& c : kHostile) {
        SCOPED_TRACE(c.name);
        ScriptedPresenter presenter;
        krlsave::DirectSave save(krltest::RevertBlockFor(c.block), ClaimedWidth(c.block), ClaimedHeight(c.block));
        ModuleHost& host = save.host;
        FormatRecord& record = host.record();
        record.rowBytes = 12345;

        EXPECT_EQ(host.Call(selectorWritePrepare), resultOk);
        EXPECT_EQ(host.Call(selectorWriteStart), resultCanceled);
        EXPECT_TRUE(OneInvalidImageMessage(presenter));
        const Ptr data = record.data;
        const int32 rowBytes = record.rowBytes;
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(rowBytes, 12345) << "no layout set";
        EXPECT_EQ(host.buffers().Allocations(), 0);
        EXPECT_EQ(host.Call(selectorWriteFinish), resultOk);
        EXPECT_TRUE(krlgen::ReadFile(save.path).empty());
    }
}

TEST(HostileRevertBlock, AGoodBlockPlantedTheSameWaySaves) {
    // The control for the cases above: the same route with a block an open would leave.
    ScriptedPresenter presenter;
    TempDir dir;
    ModuleHost host;
    host.AdoptRevert(krltest::RevertBlockFor(kGood));
    ASSERT_EQ(ClaimedWidth(kGood), 14);
    ASSERT_EQ(ClaimedHeight(kGood), 22500);
    krlsave::ShapeSource shape(14, 22500);
    const krlsave::SaveResult saved = krlsave::SaveToFile(host, dir, shape);
    EXPECT_EQ(saved.outcome.result, resultOk);
    EXPECT_EQ(shape.requested.size(), 5u);
    EXPECT_EQ(saved.bytes.size(), static_cast<size_t>(5 * krlgen::FrameBytes(kGood) + 2 * 64));
    EXPECT_TRUE(presenter.boxes.empty());
    EXPECT_TRUE(krlsave::BuffersSettled(host.buffers()));
}

} // namespace
