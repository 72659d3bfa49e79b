// The options and estimate phases of a save: the memory offer, the check that the image is still
// the sequence it was opened from (and the one message that answers a refusal), and the size
// announced for the image.
#include <climits>

#include "tests/support/scripted_presenter.h"
#include "resources/resource_texts.h"
#include "save_support.h"
#include "tests/support/trailer_record.h"

namespace {

using krl::ScriptedPresenter;
using krlgen::Trailer;
using krltest::ModuleHost;
using krltest::TempDir;

// Two columns of frames 2 x 7500 with an empty last cell: an image 14 x 22500.
Trailer TwoColumns() { return krlgen::Geometry(2, 7500, 0, 5); }

// The invalid-image message exactly once, with the module's own text and title.
::testing::AssertionResult ShowedInvalidImageOnce(const ScriptedPresenter& presenter) {
    // MessageBoxes() is compared with the presenter's full list, so a second dialog of another
    // kind fails the check even when there was just one message. Both counts must be 1 before
    // boxes[0] is read below.
    const std::vector<krl::BoxSeen> boxes = presenter.MessageBoxes();
    if (boxes.size() != 1 || presenter.boxes.size() != 1)
        return ::testing::AssertionFailure() << boxes.size() << " message boxes and " << presenter.boxes.size()
                                             << " boxes in all";
    if (boxes[0].text != KRL_STR_INVALID_IMAGE || boxes[0].caption != KRL_STR_TITLE)
        return ::testing::AssertionFailure() << "message \"" << boxes[0].text << "\" titled \"" << boxes[0].caption
                                             << "\"";
    if (!presenter.beeps.empty())
        return ::testing::AssertionFailure() << "the message beeped";
    return ::testing::AssertionSuccess();
}

// Runs three prepare selectors against six offers on a fresh host. Only options prepare looks at
// the offer: 1000000 passes and 999999 is refused, as are zero and the negative offers. Estimate
// and write prepare accept even INT32_MIN.
TEST(SaveNegotiation, OnlyOptionsPrepareInsistsOnAMillionBytes) {
    const int32 offers[] = {1000000, 999999, 0, -1, INT32_MIN, INT32_MAX};
    for (int16 selector : {selectorOptionsPrepare, selectorEstimatePrepare, selectorWritePrepare}) {
        for (int32 offer : offers) {
            SCOPED_TRACE("selector " + std::to_string(selector) + ", offer " + std::to_string(offer));
            ScriptedPresenter presenter;
            ModuleHost host;
            // The host's own address serves as a recognisable non-null value, which tells a data
            // pointer that was cleared from one that was never touched.
            Ptr sentinel = reinterpret_cast<Ptr>(&host);
            host.record().maxData = offer;
            host.record().data = sentinel;
            const bool refused = selector == selectorOptionsPrepare && offer < 1000000;

            EXPECT_EQ(host.Call(selector), refused ? errOutOfMemory : resultOk);
            const int32 maxData = host.record().maxData;
            const Ptr data = host.record().data;
            // Success clears both maxData and data. A refusal changes neither, so the host gets
            // its own offer and pointer back.
            EXPECT_EQ(maxData, refused ? offer : 0);
            EXPECT_EQ(data, refused ? sentinel : nullptr);
            EXPECT_EQ(host.buffers().Allocations(), 0);
            EXPECT_TRUE(presenter.boxes.empty());
        }
    }
}

// Nothing was opened on this host, so there is no revert block to compare the image with. That is
// reported as a parameter error in silence, unlike a block that disagrees with the image, which
// gives a cancel and a message.
TEST(SaveNegotiation, NoRevertInformationIsBadParametersWithoutAMessage) {
    ScriptedPresenter presenter;
    TempDir dir;
    ModuleHost host;
    krlsave::ShapeSource shape(14, 22500);
    const krlsave::SaveResult saved = krlsave::SaveToFile(host, dir, shape);
    EXPECT_EQ(saved.outcome.result, errBadParameters);
    EXPECT_EQ(saved.outcome.failedSelector, selectorOptionsStart);
    EXPECT_TRUE(saved.bytes.empty());
    const Ptr afterOptions = host.record().data;
    EXPECT_EQ(afterOptions, nullptr);

    // Write start refuses the same way when a host goes on regardless.
    host.record().rowBytes = 12345;
    // Write prepare succeeds because it does not look for the revert block; the refusal belongs to
    // write start.
    EXPECT_EQ(host.Call(selectorWritePrepare), resultOk);
    EXPECT_EQ(host.Call(selectorWriteStart), errBadParameters);
    const Ptr afterWrite = host.record().data;
    const int32 rowBytes = host.record().rowBytes;
    EXPECT_EQ(afterWrite, nullptr);
    // 12345 was planted before the calls, so finding it again shows that write start refused
    // before it set up any row layout.
    EXPECT_EQ(rowBytes, 12345) << "no layout set";
    EXPECT_EQ(host.buffers().Allocations(), 0);
    EXPECT_TRUE(presenter.boxes.empty());
}

// An opened sequence, then a save of an image of another description.
class ChangedImage : public ::testing::Test {
protected:
    // The open leaves the revert block in the host, and the saves in the tests are judged against
    // it. Observations are cleared last so that what the open did is not attributed to a save.
    void SetUp() override {
        t = TwoColumns();
        ASSERT_EQ(krltest::OpenBytes(host, dir, krlgen::MakeFile(t), image).result, resultOk);
        // Five frames in columns of three rows need two columns: 2 + 10 + 2 = 14 pixels wide with
        // the gap between them, and 3 * 7500 = 22500 lines high.
        ASSERT_EQ(image.width, 14);
        ASSERT_EQ(image.height, 22500);
        host.ClearObservations();
    }

    // dw and dh are added to the opened image's size, while mode, depth and planes are the
    // complete values to use. The unchanged image would be 0, 0, 3, 8, 4.
    struct Change {
        const char* name;
        int32_t dw, dh;
        int16 mode, depth, planes;
    };
    // Each row departs from the opened image in one property only, so a check that is dropped
    // shows up under its own name. The widths 14 + 10 = 24 and 14 + 12 = 26 grow by a whole gap
    // and a whole column step, so they are refused although they fit the grid's spacing.
    static constexpr Change kChanges[] = {
        {"one pixel wider", 1, 0, 3, 8, 4},      {"one pixel narrower", -1, 0, 3, 8, 4},
        {"one line taller", 0, 1, 3, 8, 4},      {"one line shorter", 0, -1, 3, 8, 4},
        {"one column gap wider", 10, 0, 3, 8, 4}, {"the width of one column more", 12, 0, 3, 8, 4},
        {"greyscale", 0, 0, 1, 8, 4},            {"indexed", 0, 0, 2, 8, 4},
        {"16 bits deep", 0, 0, 3, 16, 4},        {"1 bit deep", 0, 0, 3, 1, 4},
        {"fourth channel removed", 0, 0, 3, 8, 3}, {"fifth channel added", 0, 0, 3, 8, 5},
    };

    Trailer t;
    TempDir dir;
    ModuleHost host;
    krl::Image image;
};

// All the changes run on one host with one revert block, so a refusal must leave that block
// usable. The unchanged save at the end depends on it.
TEST_F(ChangedImage, OptionsStartRefusesWithTheMessageOnceAndNothingIsWritten) {
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.name);
        ScriptedPresenter presenter;
        host.ClearObservations();
        krlsave::ShapeSource changed(image.width + c.dw, image.height + c.dh, c.mode, c.depth, c.planes);
        // Taken just before the save, so that the comparison below does not depend on how many
        // buffers the open used.
        const int allocations = host.buffers().Allocations();

        const krlsave::SaveResult saved = krlsave::SaveToFile(host, dir, changed);
        // The result is a cancel and not an error code, since the module has already told the user
        // by its own message.
        EXPECT_EQ(saved.outcome.result, resultCanceled);
        EXPECT_EQ(saved.outcome.failedSelector, selectorOptionsStart);
        EXPECT_TRUE(ShowedInvalidImageOnce(presenter));
        EXPECT_TRUE(saved.bytes.empty());
        // No pixels were asked of the image source either, so the refusal comes before any image
        // data moves.
        EXPECT_TRUE(changed.requested.empty());
        EXPECT_EQ(host.buffers().Allocations(), allocations);
        const Ptr data = host.record().data;
        EXPECT_EQ(data, nullptr);
    }

    // The same document unchanged still saves, silently.
    ScriptedPresenter presenter;
    krl::RecordingImageSource unchanged(image);
    const krlsave::SaveResult saved = krlsave::SaveToFile(host, dir, unchanged);
    EXPECT_EQ(saved.outcome.result, resultOk);
    // The expected file is generated from the trailer as a save leaves it, AsSaved(t), and not
    // from the trailer that was opened.
    EXPECT_TRUE(krlsave::SameBytes(saved.bytes, krlgen::MakeFile(krlref::AsSaved(t))));
    EXPECT_TRUE(presenter.boxes.empty());
}

// Leaves out the options and estimate phases, so write start has to make the comparison itself.
// The record is filled in by hand because SaveToFile, which does that elsewhere, is not used.
TEST_F(ChangedImage, WriteStartRefusesTheSameWayWhenCalledDirectly) {
    const std::string path = dir.File("direct.krl");
    // One descriptor stays open through every change, so a byte written in any round would still
    // show in the size check after the loop.
    krltest::Fd fd = krltest::OpenWrite(path);
    ASSERT_GE(fd.get(), 0);
    for (const Change& c : kChanges) {
        SCOPED_TRACE(c.name);
        ScriptedPresenter presenter;
        FormatRecord& record = host.record();
        record.dataFork = fd.get();
        record.imageMode = c.mode;
        record.depth = c.depth;
        record.planes = c.planes;
        // The casts lose nothing: the tallest case is 22501 lines, and an int16 holds up to 32767.
        record.imageSize.h = static_cast<int16>(image.width + c.dw);
        record.imageSize.v = static_cast<int16>(image.height + c.dh);
        // The row bytes and the rectangle get marker values here, in every round, so that any
        // layout or cell request made by write start can be seen.
        record.rowBytes = 12345;
        record.theRect = Rect{1, 2, 3, 4};
        const int allocations = host.buffers().Allocations();

        EXPECT_EQ(host.Call(selectorWritePrepare), resultOk);
        EXPECT_EQ(host.Call(selectorWriteStart), resultCanceled);
        EXPECT_TRUE(ShowedInvalidImageOnce(presenter));
        const Ptr data = host.record().data;
        const int32 rowBytes = host.record().rowBytes;
        const Rect rect = host.record().theRect;
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(rowBytes, 12345) << "no layout set";
        // Folds the four edges into one number: the untouched rectangle gives 1 + 10 * 2 + 100 * 3
        // + 1000 * 4 = 4321.
        EXPECT_EQ(rect.top + 10 * rect.left + 100 * rect.bottom + 1000 * rect.right, 4321) << "no cell requested";
        EXPECT_EQ(host.buffers().Allocations(), allocations);
        // Finish must also succeed after a start that refused, and it runs before the next round
        // reuses the host.
        EXPECT_EQ(host.Call(selectorWriteFinish), resultOk);
    }
    EXPECT_TRUE(krlgen::ReadFile(path).empty());
    EXPECT_TRUE(krlsave::BuffersSettled(host.buffers()));
}

// A user stop returns the same resultCanceled as an image that was refused, so the absence of a
// message is what tells the two apart.
TEST(SaveNegotiation, AUserStopShowsNoMessage) {
    Trailer t = TwoColumns();
    struct Case {
        const char* name;
        bool duringSave;
        // Which abort check answers yes, counted from 1. The continue selector is expected to fail
        // even for 1, so the start phase must not be where the first stop is noticed.
        int abortOnCall;
    } const cases[] = {
        {"stop at the first read continue", false, 1},
        {"stop at a later read continue", false, 4},
        {"stop at the first write continue", true, 1},
        {"stop at the fourth write continue", true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ModuleHost host;
        krl::Image image;
        const std::vector<uint8_t> file = krlgen::MakeFile(t);
        // A save needs the revert block of an earlier open. That open runs before abortOnCall is
        // set, so the stop can only reach the save.
        if (c.duringSave) {
            ASSERT_EQ(krltest::OpenBytes(host, dir, file, image).result, resultOk);
            host.ClearObservations();
        }
        ScriptedPresenter presenter;
        host.abortOnCall = c.abortOnCall;
        krl::Outcome outcome;
        if (c.duringSave) {
            krl::RecordingImageSource source(image);
            outcome = krlsave::SaveToFile(host, dir, source).outcome;
        } else {
            outcome = krltest::OpenBytes(host, dir, file, image);
        }
        EXPECT_EQ(outcome.result, resultCanceled);
        EXPECT_EQ(outcome.failedSelector, c.duringSave ? selectorWriteContinue : selectorReadContinue);
        EXPECT_TRUE(presenter.boxes.empty());
        EXPECT_TRUE(krlsave::BuffersSettled(host.buffers()));
    }
}

// The estimate is width * height * 4 limited to INT32_MAX, for example 640 * 480 * 4 = 1228800. An
// empty width gives 0, not an error.
TEST(SaveNegotiation, EstimateAnnouncesTheWholeImageAtFourBytesAPixel) {
    struct Size {
        int16 width, height;
        int32 bytes;
    } const sizes[] = {
        {640, 480, 1228800},
        {10, 10, 400},
        {1, 1, 4},
        {0, 480, 0},
        {23170, 23170, 2147395600},   // just below 2^31
        {16385, 32767, INT32_MAX},   // just above: the largest int32, not a wrapped count
        {32767, 32767, INT32_MAX},
    };
    // What happened before the estimate: no block at all, a block that matches, or options that
    // were refused. The announced size must be the same in each case.
    enum class Before { noRevertBlock, matchingBlock, refusedOptions };
    for (Before before : {Before::noRevertBlock, Before::matchingBlock, Before::refusedOptions}) {
        for (const Size& s : sizes) {
            SCOPED_TRACE(std::to_string(s.width) + " x " + std::to_string(s.height) + ", case " +
                         std::to_string(static_cast<int>(before)));
            ScriptedPresenter presenter;
            ModuleHost host;
            FormatRecord& record = host.record();
            krlsave::DescribeImage(record, s.width, s.height);
            if (before != Before::noRevertBlock) {
                // A 640 x 480 one-column sequence; the refused case saves a 641 x 480 image.
                const Trailer t = krlgen::Geometry(640, 480, 0, 1);
                // The block is handed to the host directly, with no file opened, so options start
                // can be called at once.
                host.AdoptRevert(krltest::RevertBlockFor(krlref::AsSaved(t)));
                record.imageSize.h = before == Before::refusedOptions ? 641 : 640;
                record.imageSize.v = 480;
                EXPECT_EQ(host.Call(selectorOptionsStart), before == Before::refusedOptions ? resultCanceled : resultOk);
                // Options start needed the size that goes with the block. The size under test has
                // to be put back before the estimate, which would otherwise announce 640 or 641 x
                // 480.
                record.imageSize.h = s.width;
                record.imageSize.v = s.height;
            }
            record.data = reinterpret_cast<Ptr>(&host);
            EXPECT_EQ(host.Call(selectorEstimatePrepare), resultOk);
            // Estimate prepare clears data itself, so the pointer is set again here. The null
            // found below is then the work of estimate start.
            record.data = reinterpret_cast<Ptr>(&host);
            EXPECT_EQ(host.Call(selectorEstimateStart), resultOk);
            const int32 minBytes = record.minDataBytes;
            const int32 maxBytes = record.maxDataBytes;
            const Ptr data = record.data;
            EXPECT_EQ(minBytes, s.bytes);
            EXPECT_EQ(maxBytes, s.bytes);
            EXPECT_EQ(data, nullptr);
            EXPECT_EQ(host.Call(selectorEstimateContinue), resultOk);
            EXPECT_EQ(host.Call(selectorEstimateFinish), resultOk);
            // The single box in the refused case comes from options start; the four estimate calls
            // add none.
            EXPECT_EQ(presenter.boxes.size(), before == Before::refusedOptions ? 1u : 0u);
        }
    }
}

// A single column has no gaps between columns and no empty cells, so the image and the frames take
// the same number of bytes. What is left over is the trailer block: 7 * 64 = 448 bytes, a zero run
// of 412 and the record of 36.
TEST(SaveNegotiation, AOneColumnEstimateFallsShortOfTheFileByTheTrailerBlock) {
    const Trailer t = krlgen::Geometry(7, 5, 2, 4);
    TempDir dir;
    ModuleHost host;
    krl::Image image;
    ASSERT_EQ(krltest::OpenBytes(host, dir, krlgen::MakeFile(t), image).result, resultOk);
    krl::RecordingImageSource source(image);
    const krlsave::SaveResult saved = krlsave::SaveToFile(host, dir, source);
    ASSERT_EQ(saved.outcome.result, resultOk);
    const int32 estimate = host.record().minDataBytes;
    EXPECT_EQ(estimate, 4 * krlgen::FrameBytes(t));
    EXPECT_EQ(saved.bytes.size(), static_cast<size_t>(estimate) + 7 * 64);
}

} // namespace
