// Pages made ahead of a module's writes to a tmpfs file, by helpers that fault the next pieces in
// through one shared mapping of the file and drop them from it again.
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

// One populate call. The pages populated count in the process's resident size until they are
// dropped from the mapping, so a piece is kept small: four helpers then hold 8 MB, not 32.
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
    // One mapping for every piece: mapping and unmapping a piece at a time takes the process's
    // mapping lock for writing, which the writer's and every worker's page faults wait on.
    void* map = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return; // the writer makes its pages itself
    map_ = map;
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
    if (map_ != nullptr)
        ::munmap(map_, static_cast<size_t>(bytes_));
    map_ = nullptr;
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
        void* piece = static_cast<uint8_t*>(map_) + at;
        // Made, then let go of: the pages stay in the file, out of the process's resident size.
        const int made = ::madvise(piece, length, MADV_POPULATE_WRITE);
        ::madvise(piece, length, MADV_DONTNEED);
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
