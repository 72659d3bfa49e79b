// Whole frames on a pool's workers, a bounded number at a time.
#include "frame_pipeline.h"

#include <new>
#include <stdexcept>

namespace krlcodec {

namespace {

// The report of a refused allocation: short enough to be made without allocating, and it
// says "memory", which is what the host looks for before it tries again on fewer threads.
Status OutOfMemory() { return Status::Failed("out of memory"); }

// A step's failure as a status: a task must not throw, whatever allocation is refused inside
// it (the step's own, or the one that describes its failure).
Status Guarded(const FramePipeline::Step& step, FramePipeline::Slot& slot) {
    try {
        return step(slot);
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    } catch (const std::length_error&) {
        return OutOfMemory();
    }
}

} // namespace

FramePipeline::FramePipeline(unsigned depth) : pool_(depth) {
    slots_.resize(pool_.threads());
    for (size_t i = slots_.size(); i > 0; --i)
        free_.push_back(i - 1);
}

FramePipeline::~FramePipeline() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] {
        if (running_ != 0)
            return false;
        for (const auto& [key, held] : held_)
            if (!held.done)
                return false;
        return true;
    });
}

size_t FramePipeline::TakeFreeSlot(std::unique_lock<std::mutex>& lock) {
    changed_.wait(lock, [this] { return !free_.empty(); });
    const size_t slot = free_.back();
    free_.pop_back();
    return slot;
}

void FramePipeline::Release(size_t slot) {
    free_.push_back(slot);
    changed_.notify_all();
}

Status FramePipeline::Run(const Step& fill, Step work) {
    size_t slot = 0;
    {
        std::unique_lock lock(mutex_);
        if (!first_.ok())
            return first_;
        changed_.wait(lock, [this] { return !free_.empty() || !first_.ok(); });
        if (!first_.ok())
            return first_;
        slot = TakeFreeSlot(lock);
    }
    auto fail = [this](size_t at, Status why) {
        if (first_.ok())
            first_ = std::move(why);
        failed_.store(true, std::memory_order_release);
        Release(at);
    };
    if (Status filled = Guarded(fill, slots_[slot]); !filled.ok()) {
        std::lock_guard lock(mutex_);
        fail(slot, filled);
        return first_;
    }
    {
        std::lock_guard lock(mutex_);
        ++running_;
    }
    auto task = [this, slot, fail, work = std::move(work)] {
        // Once a job failed the rest would be thrown away: they are not begun.
        Status done = failed() ? Status() : Guarded(work, slots_[slot]);
        std::lock_guard lock(mutex_);
        --running_;
        if (!done.ok())
            fail(slot, std::move(done));
        else
            Release(slot);
    };
    try {
        pool_.Submit(std::move(task));
    } catch (const std::bad_alloc&) {
        std::lock_guard lock(mutex_);
        --running_;
        fail(slot, OutOfMemory());
    }
    std::lock_guard lock(mutex_);
    return first_;
}

Status FramePipeline::Wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_ == 0; });
    return first_;
}

Status FramePipeline::Start(int64_t key, Step work) {
    size_t slot = 0;
    {
        std::unique_lock lock(mutex_);
        slot = TakeFreeSlot(lock);
        try {
            held_.emplace(key, Held{slot, false, Status()});
        } catch (const std::bad_alloc&) {
            Release(slot);
            return OutOfMemory();
        }
    }
    auto task = [this, key, slot, work = std::move(work)] {
        Status done = Guarded(work, slots_[slot]);
        std::lock_guard lock(mutex_);
        Held& held = held_.at(key);
        held.status = std::move(done);
        held.done = true;
        changed_.notify_all();
    };
    try {
        pool_.Submit(std::move(task));
    } catch (const std::bad_alloc&) {
        std::lock_guard lock(mutex_);
        held_.erase(key);
        Release(slot);
        return OutOfMemory();
    }
    return {};
}

bool FramePipeline::Holds(int64_t key) const {
    std::lock_guard lock(mutex_);
    return held_.count(key) != 0;
}

Status FramePipeline::Take(int64_t key, const Step& use) {
    std::unique_lock lock(mutex_);
    const auto it = held_.find(key);
    if (it == held_.end())
        return Status::Failed("no frame " + std::to_string(key) + " under way");
    changed_.wait(lock, [&] { return it->second.done; });
    const size_t slot = it->second.slot;
    Status status = std::move(it->second.status);
    lock.unlock();
    // The slot is this caller's alone until it is released.
    if (status.ok())
        status = Guarded(use, slots_[slot]);
    lock.lock();
    held_.erase(key);
    Release(slot);
    return status;
}

} // namespace krlcodec
