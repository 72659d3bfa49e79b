// The pages of an output file made before its writer reaches them. A file on tmpfs is written
// at the speed its pages are found and cleared, one write at a time under the file's lock;
// helper threads that fault the next pages in through a shared mapping do that work beside the
// writer, which then only copies. Made only for a regular, empty file on tmpfs that its writer
// (a module handed the descriptor, an output's writer thread) fills from its start, a window
// ahead of its position, and never through a touch of the mapping: MADV_POPULATE_WRITE reports
// a page it cannot make (the file system full, the file cut short by someone else) as an
// error, where touching it would end the process with SIGBUS. Whatever fails, the helpers just
// stop: the writer meets the same condition in its own write and reports it. Each helper is a
// BackgroundThread running one job: its share of the pieces.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "base/background_thread.h"
#include "base/status.h"

namespace krl {

class PagesAhead {
public:
    // fd: open for reading and writing; bytes: how long the writer will make it; threads: the
    // helpers, none for 0. Where the conditions above do not hold, nothing is done.
    PagesAhead(int fd, int64_t bytes, unsigned threads);
    // Stops the helpers; without Finish the file keeps the length given above.
    ~PagesAhead();
    PagesAhead(const PagesAhead&) = delete;
    PagesAhead& operator=(const PagesAhead&) = delete;

    // Once the writer is done: stops the helpers and gives the file the length it wrote (its
    // descriptor's position), whatever was foreseen.
    Status Finish();
    // Whether the helpers are at work (the file was lengthened for them).
    bool active() const { return extended_; }

private:
    void Help();
    void Stop();

    int fd_;
    int64_t bytes_;
    bool extended_ = false;
    void* map_ = nullptr; // the whole file, shared: the helpers populate their pieces through it
    std::atomic<int64_t> next_{0}; // the next piece a helper takes
    std::atomic<bool> stop_{false};
    std::deque<BackgroundThread> helpers_; // last: they end before the rest goes
};

// How many helpers an output gets beside commands on threads workers (0: one a core): none on
// one thread, else a few, leaving most cores to the work itself.
unsigned PagesAheadHelpers(unsigned threads);

} // namespace krl
