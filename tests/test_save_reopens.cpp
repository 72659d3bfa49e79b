// A save that succeeds writes a file that opens again. A host may hand back a revert block it
// kept outside the program, edited or damaged where no checksum of its own reaches: a block
// that an open would not have left (a wrong signature) is refused before anything is written,
// with the invalid-image message, at options start and at write start alike; a block whose
// carried fields changed still saves, and the file it gives opens with those fields.
#include "open_support.h"
#include "tests/support/scripted_presenter.h"
#include "save_support.h"

namespace {

using krl::ScriptedPresenter;
using krlgen::Trailer;
using krltest::ModuleHost;
using krltest::TempDir;

Trailer Forged(uint32_t signature, int32_t duration = 0, int16_t framesPerSec = 0, uint8_t spare = 0) {
    // Five frames of 3 x 7500 in two columns of three rows: a grid of 16 x 22500 pixels.
    Trailer t = krlref::AsSaved(krlgen::Geometry(3, 7500, 0, 5));
    t.signature = signature;
    t.duration = duration;
    t.framesPerSec = framesPerSec;
    for (uint8_t& b : t.spare)
        b = spare;
    return t;
}

constexpr uint32_t kRand = 0x52616E64;

struct Case {
    const char* name;
    Trailer block;
    bool saves;
};

const Case kBlocks[] = {
    {"as an open leaves it", Forged(kRand), true},
    {"duration, frames per second and spare edited", Forged(kRand, -1, 999, 0xEE), true},
    {"signature in lower case", Forged(0x72616E64), false},
    {"signature reversed", Forged(0x646E6152), false},
    {"signature zero", Forged(0), false},
    {"signature one bit off", Forged(kRand ^ 1), false},
    {"signature with its sign bit set", Forged(kRand | 0x80000000u), false},
};

TEST(SaveReopens, ASaveSucceedsExactlyWhenTheFileItWritesOpens) {
    for (const Case& c : kBlocks) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(krlref::GridOf(c.block).width, 16);
        ASSERT_EQ(krlref::GridOf(c.block).height, 22500);
        ScriptedPresenter presenter;
        TempDir dir;
        ModuleHost host;
        host.AdoptRevert(krltest::RevertBlockFor(c.block));
        krlsave::ShapeSource shape(16, 22500);
        const krlsave::SaveResult saved = krlsave::SaveToFile(host, dir, shape);
        EXPECT_TRUE(krlsave::BuffersSettled(host.buffers()));
        if (!c.saves) {
            EXPECT_EQ(saved.outcome.result, resultCanceled);
            EXPECT_EQ(saved.outcome.failedSelector, selectorOptionsStart);
            EXPECT_EQ(presenter.MessageBoxes().size(), 1u) << "the invalid-image message";
            EXPECT_TRUE(saved.bytes.empty());
            EXPECT_EQ(host.buffers().Allocations(), 0);
            continue;
        }
        ASSERT_EQ(saved.outcome.result, resultOk);
        EXPECT_TRUE(presenter.boxes.empty());

        ModuleHost reader;
        krl::Image image;
        ASSERT_EQ(krltest::OpenBytes(reader, dir, saved.bytes, image).result, resultOk) << "the saved file opens";
        EXPECT_EQ(image.width, 16);
        EXPECT_EQ(image.height, 22500);
        EXPECT_EQ(reader.RevertBytes(), krltest::RevertBlockFor(c.block)) << "with the fields the block carried";
    }
}

TEST(SaveReopens, WriteStartRefusesTheSameBlocksWhenTheHostSkipsTheOptions) {
    for (const Case& c : kBlocks) {
        SCOPED_TRACE(c.name);
        ScriptedPresenter presenter;
        krlsave::DirectSave save(krltest::RevertBlockFor(c.block), 16, 22500);
        ModuleHost& host = save.host;

        ASSERT_EQ(host.Call(selectorWritePrepare), resultOk);
        EXPECT_EQ(host.Call(selectorWriteStart), c.saves ? resultOk : resultCanceled);
        EXPECT_EQ(presenter.MessageBoxes().size(), c.saves ? 0u : 1u);
        EXPECT_EQ(host.buffers().Allocations(), c.saves ? 1 : 0);
        EXPECT_EQ(host.Call(selectorWriteFinish), resultOk);
        EXPECT_TRUE(krlsave::BuffersSettled(host.buffers()));
    }
}

} // namespace
