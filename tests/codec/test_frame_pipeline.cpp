// Whole frames on the pool's workers: never more jobs under way (nor slots in use) than the
// depth, each job seeing its own frame in its slot, the first failure of a run stopping the
// jobs after it, and frames read ahead handed over by their number with their own failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "codec/frame_pipeline.h"

namespace {

using krlcodec::FramePipeline;
using krlcodec::Status;

constexpr size_t kFrameBytes = 4096;

// Stamps the slot with frame n: every byte differs between neighbouring frames.
Status Stamp(FramePipeline::Slot& slot, int n) {
    slot.assign(kFrameBytes, static_cast<uint8_t>(n * 7 + 1));
    slot[0] = static_cast<uint8_t>(n);
    return {};
}

bool Stamped(const FramePipeline::Slot& slot, int n) {
    if (slot.size() != kFrameBytes || slot[0] != static_cast<uint8_t>(n))
        return false;
    return std::all_of(slot.begin() + 1, slot.end(), [n](uint8_t b) { return b == static_cast<uint8_t>(n * 7 + 1); });
}

// What the workers saw: how many jobs ran at once at most, the slots they used, the frames
// that arrived intact.
struct Watch {
    std::mutex mutex;
    int now = 0, most = 0;
    std::set<const FramePipeline::Slot*> slots;
    std::vector<int> intact;

    void Enter(const FramePipeline::Slot& slot) {
        std::lock_guard lock(mutex);
        most = std::max(most, ++now);
        slots.insert(&slot);
    }
    void Leave(int n, bool ok) {
        std::lock_guard lock(mutex);
        --now;
        if (ok)
            intact.push_back(n);
    }
};

TEST(FramePipeline, RunsEveryJobOnItsOwnFrameWithinTheDepth) {
    for (unsigned depth : {1u, 2u, 5u}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        Watch watch;
        constexpr int kJobs = 60;
        {
            FramePipeline pipeline(depth);
            ASSERT_EQ(pipeline.depth(), depth);
            for (int n = 0; n < kJobs; ++n) {
                const Status s = pipeline.Run([n](FramePipeline::Slot& slot) { return Stamp(slot, n); },
                                              [n, &watch](FramePipeline::Slot& slot) {
                                                  watch.Enter(slot);
                                                  // A slot filled for another job meanwhile shows
                                                  // in one of the looks.
                                                  bool ok = true;
                                                  for (int look = 0; look < 20 && ok; ++look)
                                                      ok = Stamped(slot, n);
                                                  watch.Leave(n, ok);
                                                  return Status();
                                              });
                ASSERT_TRUE(s.ok()) << s.text();
            }
            const Status done = pipeline.Wait();
            EXPECT_TRUE(done.ok()) << done.text();
            EXPECT_FALSE(pipeline.failed());
        }
        std::sort(watch.intact.begin(), watch.intact.end());
        std::vector<int> all(kJobs);
        for (int n = 0; n < kJobs; ++n)
            all[static_cast<size_t>(n)] = n;
        EXPECT_EQ(watch.intact, all) << "every job ran once, on its own frame";
        EXPECT_LE(watch.most, static_cast<int>(depth));
        EXPECT_LE(watch.slots.size(), depth) << "the slots are reused, not one a frame";
    }
}

TEST(FramePipeline, TheFirstFailureStopsTheJobsAfterIt) {
    // On the caller's thread the order is exact: the job after the failure is never filled.
    {
        FramePipeline pipeline(1);
        int filled = 0;
        auto fill = [&filled](FramePipeline::Slot&) {
            ++filled;
            return Status();
        };
        EXPECT_TRUE(pipeline.Run(fill, [](FramePipeline::Slot&) { return Status(); }).ok());
        const Status failed = pipeline.Run(fill, [](FramePipeline::Slot&) { return Status::Failed("frame 2: disk full"); });
        EXPECT_EQ(failed.text(), "frame 2: disk full");
        EXPECT_TRUE(pipeline.failed());
        EXPECT_EQ(pipeline.Run(fill, [](FramePipeline::Slot&) { return Status(); }).text(), "frame 2: disk full");
        EXPECT_EQ(filled, 2);
        EXPECT_EQ(pipeline.Wait().text(), "frame 2: disk full");
    }
    // On workers: a failure of the fill, of the work, or an allocation refused; whatever ran
    // meanwhile, every call after the wait answers the first failure and begins nothing.
    struct Case {
        const char* name;
        bool inFill;
        bool throws;
        const char* says;
    } cases[] = {
        {"the work fails", false, false, "frame 0: cannot write"},
        {"the fill fails", true, false, "frame 0: cannot write"},
        {"the work's allocation is refused", false, true, "out of memory"},
        {"the fill's allocation is refused", true, true, "out of memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FramePipeline pipeline(4);
        auto failing = [&c](FramePipeline::Slot&) -> Status {
            if (c.throws)
                throw std::bad_alloc();
            return Status::Failed("frame 0: cannot write");
        };
        auto fine = [](FramePipeline::Slot&) { return Status(); };
        const Status first = c.inFill ? pipeline.Run(failing, fine) : pipeline.Run(fine, failing);
        if (c.inFill) {
            EXPECT_EQ(first.text(), c.says);
        }
        EXPECT_EQ(pipeline.Wait().text(), c.says);
        EXPECT_TRUE(pipeline.failed());
        std::atomic<int> begun{0};
        auto counted = [&begun](FramePipeline::Slot&) {
            ++begun;
            return Status();
        };
        EXPECT_EQ(pipeline.Run(counted, counted).text(), c.says);
        EXPECT_EQ(pipeline.Wait().text(), c.says);
        EXPECT_EQ(begun.load(), 0);
    }
}

TEST(FramePipeline, FramesReadAheadAreTakenByTheirNumber) {
    constexpr int kFrames = 40;
    for (unsigned depth : {1u, 3u, 8u}) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        Watch watch;
        FramePipeline pipeline(depth);
        int started = 0;
        for (int n = 0; n < kFrames; ++n) {
            // As a reader ahead does: up to depth frames under way from the one needed now.
            while (started < std::min(kFrames, n + static_cast<int>(depth))) {
                const int k = started++;
                ASSERT_TRUE(pipeline.Start(k, [k, &watch](FramePipeline::Slot& slot) {
                                        watch.Enter(slot);
                                        const Status s = k == 17 ? Status::Failed("frame 17: not a PNG") : Stamp(slot, k);
                                        watch.Leave(k, s.ok());
                                        return s;
                                    }).ok());
            }
            EXPECT_TRUE(pipeline.Holds(n));
            bool intact = false;
            const Status s = pipeline.Take(n, [n, &intact](FramePipeline::Slot& slot) {
                intact = Stamped(slot, n);
                return Status();
            });
            EXPECT_FALSE(pipeline.Holds(n));
            if (n == 17) {
                EXPECT_EQ(s.text(), "frame 17: not a PNG") << "a frame's failure comes with that frame";
                EXPECT_FALSE(intact) << "the use is not run on a frame that failed";
            } else {
                EXPECT_TRUE(s.ok()) << n << ": " << s.text();
                EXPECT_TRUE(intact) << "frame " << n;
            }
        }
        EXPECT_FALSE(pipeline.failed()) << "a frame read ahead that fails stops nothing else";
        EXPECT_LE(watch.most, static_cast<int>(depth));
        EXPECT_LE(watch.slots.size(), depth);

        // A number that is not under way, and a use that fails.
        EXPECT_FALSE(pipeline.Holds(kFrames));
        EXPECT_FALSE(pipeline.Take(kFrames, [](FramePipeline::Slot&) { return Status(); }).ok());
        ASSERT_TRUE(pipeline.Start(99, [](FramePipeline::Slot& slot) { return Stamp(slot, 99); }).ok());
        EXPECT_EQ(pipeline.Take(99, [](FramePipeline::Slot&) { return Status::Failed("module buffer too small"); }).text(),
                  "module buffer too small");
        EXPECT_FALSE(pipeline.Holds(99));
    }
}

TEST(FramePipeline, JobsStillUnderWayAreWaitedForAtTheEnd) {
    // Frames started and never taken, and runs never waited for: the pipeline's end waits
    // for them, so nothing they touch has gone when they run.
    std::atomic<int> finished{0};
    {
        FramePipeline pipeline(4);
        for (int k = 0; k < 3; ++k)
            ASSERT_TRUE(pipeline.Start(k, [&finished, k](FramePipeline::Slot& slot) {
                                    ++finished;
                                    return Stamp(slot, k);
                                }).ok());
        ASSERT_TRUE(pipeline.Take(0, [](FramePipeline::Slot&) { return Status(); }).ok());
        for (int k = 0; k < 6; ++k)
            ASSERT_TRUE(pipeline.Run([k](FramePipeline::Slot& slot) { return Stamp(slot, k); },
                                     [&finished](FramePipeline::Slot& slot) {
                                         finished += slot.size() == kFrameBytes ? 1 : 0;
                                         return Status();
                                     })
                            .ok());
    }
    EXPECT_EQ(finished.load(), 9);
}

} // namespace
