// Work beside the caller's thread, one job at a time and in the order given: the one way the
// host side runs a producer ahead of its consumer or a consumer behind its producer. Its users:
// ahead, the PNG decoder's next band (codec/png/png_decode.h), BandSource's next band read
// (krlhost/streaming.h) and PagesAhead's pages of an output made ahead of its writer
// (hostlib/pages_ahead.h); behind, the deflater's writer joining and writing the compressed
// ranges (codec/png/parallel_deflate.h), BackgroundOutput's full blocks of a PAM written
// (codec/image_file.h) and the GIMP plug-in's rows of tiles handed to GIMP's core
// (gimp/layer_pixels.h), each while the caller gathers the next. Each user bounds what it hands
// over by its own buffers. Parallel work, many jobs at once on every core, is the thread pool's
// (codec/thread_pool.h), not this.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace krl {

class BackgroundThread {
public:
    // Starts the thread. Where the system refuses it (its limits on memory or processes),
    // started() is false and Post runs each job on the caller's thread.
    BackgroundThread();
    // Runs the jobs still queued, then ends the thread.
    ~BackgroundThread();
    BackgroundThread(const BackgroundThread&) = delete;
    BackgroundThread& operator=(const BackgroundThread&) = delete;

    bool started() const { return thread_.joinable(); }
    // Queues job, which must not throw, after those given before; a job that waits on the
    // caller must be given only to a started thread. May throw std::bad_alloc, and then job
    // is not queued.
    void Post(std::function<void()> job);
    // Waits until every job posted so far has ended: what they wrote is the caller's to read.
    void Wait();

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable posted_; // a job was queued, or the thread is to end
    std::condition_variable idle_;   // the queue ran empty and no job is running
    std::deque<std::function<void()>> jobs_;
    bool running_ = false; // a job taken from the queue has not yet ended
    bool ending_ = false;
    std::thread thread_; // last: it starts once the rest is there
};

} // namespace krl
