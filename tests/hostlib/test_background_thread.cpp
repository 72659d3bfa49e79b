// The one thread beside the caller's: its jobs run one at a time in the order given, on a thread
// of their own; Wait returns only once every job given has ended, with what they wrote in view;
// the jobs still queued when it goes run before it ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/background_thread.h"

namespace {

using krl::BackgroundThread;

TEST(BackgroundThread, RunsItsJobsInOrderOffTheCallersThreadAndWaitSeesThemAll) {
    BackgroundThread worker;
    ASSERT_TRUE(worker.started());
    worker.Wait(); // nothing given yet: returns at once
    std::vector<int> ran; // the worker's alone until Wait
    std::vector<std::thread::id> on;
    constexpr int kJobs = 2000;
    for (int round = 0; round < 2; ++round) { // Wait, then more jobs on the same thread
        for (int i = 0; i < kJobs; ++i)
            worker.Post([&ran, &on, i] {
                ran.push_back(i);
                on.push_back(std::this_thread::get_id());
            });
        worker.Wait();
        ASSERT_EQ(ran.size(), static_cast<size_t>(kJobs) * (round + 1));
    }
    for (size_t i = 0; i < ran.size(); ++i)
        ASSERT_EQ(ran[i], static_cast<int>(i % kJobs)) << "job " << i << " out of turn";
    for (const std::thread::id& id : on) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(id, on.front()); // one thread, one job at a time
    }
}

TEST(BackgroundThread, WaitReturnsOnlyOnceTheJobInWorkHasEnded) {
    BackgroundThread worker;
    std::atomic<bool> go{false};
    bool ended = false; // written by the job, read after Wait
    worker.Post([&] {
        while (!go.load())
            std::this_thread::yield();
        ended = true;
    });
    worker.Post([] {}); // the queue empties before the first job ends
    bool sawEnded = false;
    std::thread waiter([&] {
        worker.Wait();
        sawEnded = ended;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let the waiter wait
    go = true;
    waiter.join();
    EXPECT_TRUE(sawEnded);
}

TEST(BackgroundThread, TheJobsStillQueuedRunBeforeItEnds) {
    std::atomic<int> ran{0};
    std::atomic<bool> go{false};
    std::thread releaser;
    {
        BackgroundThread worker;
        worker.Post([&] {
            while (!go.load())
                std::this_thread::yield();
            ++ran;
        });
        for (int i = 0; i < 100; ++i)
            worker.Post([&] { ++ran; });
        // The first job still holds the rest back when the worker goes.
        releaser = std::thread([&go] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            go = true;
        });
    }
    releaser.join();
    EXPECT_EQ(ran.load(), 101);
}

} // namespace
