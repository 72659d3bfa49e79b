// Parallel work: a persistent pool of worker threads, for many tasks at once on every core (the
// PNG engines' ranges, whole frames through FramePipeline). Tasks run in submission order as
// workers free up; a pool of one thread has no workers and runs each task inline in Submit, so
// single-threaded runs take exactly the same code path without a second thread. Work beside
// the caller one job at a time (a band ahead, a writer behind) is a BackgroundThread's
// (background_thread.h), not the pool's.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>
#include <vector>

namespace krlcodec {

// What a task keeps from one run to the next on the thread that runs it (a deflate state, a
// buffer), one object of each type, owned by whatever runs the task: a worker's loop, or the
// pool itself when it runs tasks inline. Unlike a thread_local object it registers nothing
// with the C runtime when first used, a registration that aborts the process when memory is
// short instead of failing.
class TaskScratch {
public:
    template <class T>
    T& Get() {
        for (const Slot& slot : slots_)
            if (*slot.type == typeid(T))
                return *static_cast<T*>(slot.object.get());
        auto object = std::make_shared<T>(); // may throw std::bad_alloc, which the task catches
        slots_.push_back({&typeid(T), object});
        return *object;
    }

private:
    struct Slot {
        const std::type_info* type;
        std::shared_ptr<void> object;
    };
    std::vector<Slot> slots_;
};

class ThreadPool {
public:
    // threads 0 means DefaultThreads(); 1 means no worker thread at all. When the system
    // refuses threads, the pool has as many as started (threads() says so), or runs inline.
    explicit ThreadPool(unsigned threads = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // The number of tasks that can run at once (1 for an inline pool).
    unsigned threads() const { return threads_; }
    // Queues task (never blocks on running tasks unless the pool is inline). A task must not
    // throw; the engines catch inside their own tasks.
    void Submit(std::function<void()> task);

    static unsigned DefaultThreads();

    // The scratch of the task now running on this thread. Outside any pool's task (a caller
    // running an engine's task itself) it is the thread's own, kept for the thread's life.
    static TaskScratch& Scratch();

private:
    void Work();
    void Stop();
    unsigned threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    TaskScratch inlineScratch_; // for the tasks run inline, on the caller's thread
    std::vector<std::jthread> workers_;
};

} // namespace krlcodec
