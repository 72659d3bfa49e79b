// Whole frames worked on by a pool's workers (a ThreadPool of its own), a bounded number at a
// time: the thread pool's parallel work, frame by frame. Every job has a slot of its own, a
// buffer that serves the next job once this one is done, so a long sequence costs as much
// memory as `depth` frames. Two ways of using it:
//
// - Run: the caller fills a slot (a copy of a frame it may not keep), then a worker finishes
//   the job (an encode and a file of its own); the slot is free again as soon as the job ends.
//   The first failure stops everything: jobs not yet begun are dropped, and it is what Run and
//   Wait answer from then on.
// - Start and Take: a worker fills the slot of a numbered job ahead of its use (a decode), and
//   the caller takes the slot when it needs that frame; each job's failure is answered by its
//   own Take, so a frame that fails is reported when its turn comes.
//
// A depth of 1 has no worker: each job runs on the caller's thread, within Run or Start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "host_types.h"
#include "thread_pool.h"

namespace krlcodec {

class FramePipeline {
public:
    using Slot = std::vector<uint8_t>;
    using Step = std::function<Status(Slot&)>;

    // depth 0 means ThreadPool::DefaultThreads(); fewer when the system refuses threads.
    explicit FramePipeline(unsigned depth);
    // Waits for every job under way.
    ~FramePipeline();
    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    // How many jobs may be under way at once.
    unsigned depth() const { return pool_.threads(); }

    // Waits for a free slot, runs fill on it here, then hands work to a worker. The first
    // failure so far, fill's, work's or a refused allocation's.
    Status Run(const Step& fill, Step work);
    // Waits until no job of Run is under way; the first failure of any.
    Status Wait();
    // True once a job of Run failed; safe on any thread.
    bool failed() const { return failed_.load(std::memory_order_acquire); }

    // Waits for a free slot and has work fill it on a worker as job key; the slot is held
    // until Take(key). A key must not be under way twice.
    Status Start(int64_t key, Step work);
    // True while job key was started and not yet taken.
    bool Holds(int64_t key) const;
    // Waits for job key, then runs use on its slot here and frees the slot: work's failure,
    // else use's.
    Status Take(int64_t key, const Step& use);

private:
    struct Held {
        size_t slot;
        bool done = false;
        Status status;
    };
    size_t TakeFreeSlot(std::unique_lock<std::mutex>& lock);
    void Release(size_t slot);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::vector<size_t> free_;
    unsigned running_ = 0; // jobs of Run handed to a worker and not yet ended
    Status first_;
    std::atomic<bool> failed_{false};
    std::map<int64_t, Held> held_;
    ThreadPool pool_; // last: its workers end, running what they were given, before the rest goes
};

} // namespace krlcodec
