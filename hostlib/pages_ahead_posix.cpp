// Pages made ahead of a module's writes to a tmpfs file, by helpers that fault them in through
// short-lived shared mappings of the next pieces.
#include "pages_ahead.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14 on; an older kernel refuses it, and nothing is made
#endif
#ifndef TMPFS_MAGIC
#define TMPFS_MAGIC 0x01021994
#endif

namespace krl {

namespace {

// One mapping, one populate call. The pages of a mapping count in the process's resident size
// until it is unmapped, so a piece is kept small: four helpers then hold 8 MB mapped, not 32.
constexpr int64_t kPiece = int64_t{2} << 20;
constexpr int64_t kAhead = int64_t{64} << 20; // how far past the writer pages are made

} // namespace

PagesAhead::PagesAhead(int fd, int64_t bytes, unsigned threads) : fd_(fd), bytes_(bytes) {
    if (threads == 0 || bytes <= 0)
        return;
    struct stat st;
    struct statfs fs;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0 || ::fstatfs(fd, &fs) != 0 ||
        static_cast<unsigned long>(fs.f_type) != TMPFS_MAGIC || ::lseek(fd, 0, SEEK_CUR) != 0)
        return;
    // The mappings must lie within the file; lengthening it takes no space on tmpfs.
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0)
        return;
    extended_ = true;
    try {
        for (unsigned i = 0; i < threads; ++i) {
            BackgroundThread& helper = helpers_.emplace_back();
            if (!helper.started()) { // Help waits for the writer: never on this thread
                helpers_.pop_back();
                break;
            }
            helper.Post([this] { Help(); });
        }
    } catch (const std::exception&) {
        // Fewer helpers, or none: the writer makes the rest of its pages itself.
    }
}

PagesAhead::~PagesAhead() { Stop(); }

void PagesAhead::Stop() {
    stop_ = true;
    helpers_.clear(); // each ends once its Help has returned
}

void PagesAhead::Help() {
    for (;;) {
        const int64_t at = next_.fetch_add(kPiece);
        if (at >= bytes_)
            return;
        // Wait until the writer is within a window of the piece; a piece it has passed is its.
        bool passed = false;
        for (;;) {
            if (stop_)
                return;
            const off_t position = ::lseek(fd_, 0, SEEK_CUR);
            if (position < 0) {
                stop_ = true;
                return;
            }
            if (at + kPiece <= position) {
                passed = true;
                break;
            }
            if (at <= position + kAhead)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (passed)
            continue;
        const size_t length = static_cast<size_t>(std::min(kPiece, bytes_ - at));
        void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(at));
        if (map == MAP_FAILED) {
            stop_ = true;
            return;
        }
        const int made = ::madvise(map, length, MADV_POPULATE_WRITE);
        ::munmap(map, length);
        if (made != 0) { // no space, no memory, an old kernel: the writer finds out for itself
            stop_ = true;
            return;
        }
    }
}

Status PagesAhead::Finish() {
    Stop();
    if (!extended_)
        return {};
    extended_ = false;
    const off_t end = ::lseek(fd_, 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd_, end) != 0)
        return Status::Failed(std::string("cannot set the file's length: ") + std::strerror(errno));
    return {};
}

unsigned PagesAheadHelpers(unsigned threads) {
    if (threads == 1)
        return 0;
    unsigned cores = threads;
    if (cores == 0) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? static_cast<unsigned>(CPU_COUNT(&allowed)) : 1;
    }
    return std::min(4u, cores / 2);
}

} // namespace krl
