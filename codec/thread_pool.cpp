// Worker threads for the PNG engines.
#include "thread_pool.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <exception>

namespace krlcodec {

// The processors this process may run on: under taskset or a container's CPU set that is
// fewer than the machine has, and more threads than that only take turns.
unsigned ThreadPool::DefaultThreads() {
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int n = CPU_COUNT(&allowed);
        if (n > 0)
            return static_cast<unsigned>(n);
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

namespace {
// A plain pointer: thread_local without a destructor to register.
thread_local TaskScratch* tScratch = nullptr;

// Points this thread's tasks at scratch until the scope ends.
class ScratchScope {
public:
    explicit ScratchScope(TaskScratch& scratch) : previous_(tScratch) { tScratch = &scratch; }
    ~ScratchScope() { tScratch = previous_; }
    ScratchScope(const ScratchScope&) = delete;
    ScratchScope& operator=(const ScratchScope&) = delete;

private:
    TaskScratch* previous_;
};
} // namespace

TaskScratch& ThreadPool::Scratch() {
    if (tScratch != nullptr)
        return *tScratch;
    thread_local TaskScratch own;
    return own;
}

ThreadPool::ThreadPool(unsigned threads) : threads_(threads == 0 ? DefaultThreads() : threads) {
    if (threads_ <= 1)
        return;
    // A system that refuses a thread (its limits on memory or processes) gets the pool of the
    // threads that did start; with none, tasks run inline.
    try {
        for (unsigned i = 0; i < threads_; ++i)
            workers_.emplace_back([this] { Work(); });
    } catch (const std::exception&) {
    }
    threads_ = std::max<unsigned>(1, static_cast<unsigned>(workers_.size()));
    if (workers_.size() == 1) { // one worker beside the caller gains nothing over running inline
        Stop();
    }
}

ThreadPool::~ThreadPool() { Stop(); }

void ThreadPool::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    workers_.clear(); // joins; queued tasks are run first
}

void ThreadPool::Submit(std::function<void()> task) {
    if (workers_.empty()) {
        ScratchScope scope(inlineScratch_);
        task();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void ThreadPool::Work() {
    TaskScratch scratch;
    ScratchScope scope(scratch);
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        task();
    }
}

} // namespace krlcodec
