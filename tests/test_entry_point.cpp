// The entry point and the dispatcher: the state's life in the host's slot, selector routing,
// and the library's load and unload routines.

#include <cstring>

#include "tests/support/file_faults.h"
#include "platform/krluiwin.h"
#include "tests/support/test_support.h"

namespace {

using krltest::ModuleHost;

// About must work before any state exists: it leaves the result slot at its seeded value and
// requests no handle. After a read prepare has made the state, the same call sets the result to
// resultOk.
TEST(EntryPoint, AboutAsFirstCallMakesNoStateAndLeavesTheResult) {
    ModuleHost host;
    EXPECT_EQ(host.CallAbout(), host.resultSlotSeed);
    EXPECT_EQ(host.stateSlot(), nullptr);
    EXPECT_EQ(host.handles().Requests(), 0);

    EXPECT_EQ(host.Call(selectorReadPrepare), resultOk);
    ASSERT_NE(host.stateSlot(), nullptr);
    EXPECT_EQ(host.CallAbout(), resultOk) << "with state present the dispatcher answers About";
}

TEST(EntryPoint, NoMemoryForTheStateThenARetry) {
    ModuleHost host;
    // The first handle requested is the state record itself.
    host.FailNthHandle(1);
    EXPECT_EQ(host.Call(selectorReadPrepare), errOutOfMemory);
    EXPECT_EQ(host.stateSlot(), nullptr);
    const int32 offer = host.record().maxData;
    // The untouched memory offer shows that no handler ran; after the retry, read prepare has set
    // it to 0.
    EXPECT_EQ(offer, host.memoryOffer) << "nothing was dispatched";

    EXPECT_EQ(host.Call(selectorReadPrepare), resultOk);
    EXPECT_NE(host.stateSlot(), nullptr);
    const int32 taken = host.record().maxData;
    EXPECT_EQ(taken, 0);
}

// The negative selectors would slip past a check made against the upper end alone.
TEST(EntryPoint, SelectorsOutsideTheTableAreBadParameters) {
    const int16 cases[] = {17, 32767, -1, -32768};
    for (int16 selector : cases) {
        ModuleHost host;
        host.record().maxData = 1234;
        // Just a recognisable non-null value, which must come back unchanged.
        host.record().data = reinterpret_cast<Ptr>(&host);
        EXPECT_EQ(host.Call(selector), errBadParameters) << "selector " << selector;
        // Copied into locals because the record is packed and EXPECT_EQ binds its arguments by
        // reference.
        const int32 maxData = host.record().maxData;
        const Ptr data = host.record().data;
        EXPECT_EQ(maxData, 1234) << "no handler ran for selector " << selector;
        EXPECT_EQ(data, reinterpret_cast<Ptr>(&host));
        EXPECT_EQ(host.buffers().Allocations(), 0);
    }
}

TEST(EntryPoint, NewStateRecordIsAllZeroButTheCallFields) {
    ModuleHost host;
    // An estimate prepare touches nothing of the state but gStuff and gResult.
    ASSERT_EQ(host.Call(selectorEstimatePrepare), resultOk);
    ASSERT_NE(host.stateSlot(), nullptr);
    const int32 size = host.handles().SizeOf(host.stateSlot());
    ASSERT_EQ(size, static_cast<int32>(sizeof(GlobalData)));
    GlobalData state;
    // Compared through a copy, taken after the size check has shown that the block holds a whole
    // GlobalData.
    std::memcpy(&state, *host.stateSlot(), sizeof state);
    EXPECT_EQ(state.gStuff, &host.record());
    EXPECT_EQ(state.gResult, resultOk);
    EXPECT_EQ(state.idImageBuffer, nullptr);
    EXPECT_EQ(state.state, stateFrames);
    EXPECT_EQ(state.currframe, 0);
    EXPECT_EQ(state.blocksize, 0);
    EXPECT_EQ(state.rowcount, 0);
    EXPECT_EQ(state.columncount, 0);
    // The OR is 0 only when all four sides are 0.
    EXPECT_EQ(state.theRect.top | state.theRect.left | state.theRect.bottom | state.theRect.right, 0);
    EXPECT_EQ(state.nudgeWidth | state.nudgeHeight, 0);
}

// Blocks may move between calls, so the module has to reach its state through the handle each
// time. A single request over four calls shows that the state was not made again.
TEST(EntryPoint, StateSurvivesBetweenCallsWhenTheHostMovesBlocks) {
    ModuleHost host;
    host.moveBlocksBetweenCalls = true;
    ASSERT_EQ(host.Call(selectorReadPrepare), resultOk);
    Handle slot = host.stateSlot();
    for (int16 selector : {selectorOptionsContinue, selectorEstimatePrepare, selectorWritePrepare})
        EXPECT_EQ(host.Call(selector), resultOk);
    EXPECT_EQ(host.stateSlot(), slot) << "the module keeps the handle it made";
    EXPECT_EQ(host.handles().Requests(), 1);
}

TEST(LibraryLife, LibMainRecordsTheInstanceAndUnlocksOnlyWithAHeap) {
    struct Case {
        WORD heapSize;
        long unlocks;
    } const cases[] = {{0, 0}, {1024, 1}};
    // myInstance is global to the library, so its value is kept and put back for other tests.
    HINSTANCE saved = myInstance;
    for (const Case& c : cases) {
        // The unlock count is shared, so each case starts it from zero.
        krltest::ResetCallCounts();
        // An arbitrary value, compared but not used as a real instance.
        HINSTANCE instance = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
        EXPECT_EQ(LibMain(instance, 0, c.heapSize, nullptr), 1);
        EXPECT_EQ(myInstance, instance);
        EXPECT_EQ(krltest::UnlockSegmentCalls(), c.unlocks) << "heap size " << c.heapSize;
    }
    myInstance = saved;
    EXPECT_EQ(WEP(0), 1);
}

} // namespace
