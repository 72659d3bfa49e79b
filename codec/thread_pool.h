// A persistent pool of worker threads shared by the PNG engines. Tasks run in submission
// order as workers free up; a pool of one thread has no workers and runs each task inline in
// Submit, so single-threaded runs take exactly the same code path without a second thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace krlcodec {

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

private:
    void Work();
    void Stop();
    unsigned threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::jthread> workers_;
};

} // namespace krlcodec
