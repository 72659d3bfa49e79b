// An output written through one shared mapping of the whole file, made ahead in pieces by
// helpers (MADV_POPULATE_WRITE on the writer's own mapping) and let go of behind the writer.
#include "mapped_output.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/system_error.h"

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23 // Linux 5.14 on; an older kernel refuses it, and nothing is mapped
#endif
#ifndef TMPFS_MAGIC
#define TMPFS_MAGIC 0x01021994
#endif

namespace krl {

namespace {

// The window ahead is a few bands of footage wide: narrower, the helpers wait for the writer's
// Done while it writes a band and then fall behind it (48 MB made 1 GB of 1280 x 720 frames in a
// grid of eight columns a third slower); wider, it only holds more memory.
constexpr int64_t kPiece = int64_t{4} << 20;  // one populate call, one let go of
constexpr int64_t kAhead = int64_t{64} << 20; // how far past the writer's Done pages are made

// 0, or the errno of the populate call. A page the file system cannot give is EFAULT (the
// SIGBUS a touch would have raised): within the file's length that is a full file system, said
// as a write would say it.
int Populate(uint8_t* at, size_t length) {
    for (;;) {
        if (::madvise(at, length, MADV_POPULATE_WRITE) == 0)
            return 0;
        if (errno == EFAULT)
            return ENOSPC;
        if (errno != EINTR && errno != EAGAIN)
            return errno;
    }
}

// Whether a mapping of bytes leaves the process its room: the whole length is reserved at once,
// and under an address-space limit (ulimit -v) or in a 32-bit process that reservation would
// take what the work needs, so it is made only when it is a small part of the room.
bool RoomFor(int64_t bytes) {
    uint64_t room = sizeof(void*) < 8 ? uint64_t{1} << 32 : UINT64_MAX;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        room = std::min<uint64_t>(room, limit.rlim_cur);
    return room == UINT64_MAX || static_cast<uint64_t>(bytes) <= room / 8;
}

} // namespace

std::unique_ptr<MappedOutput> MappedOutput::Open(int fd, int64_t bytes, unsigned helpers) {
    struct stat st;
    struct statfs fs;
    if (bytes <= 0 || static_cast<uint64_t>(bytes) > SIZE_MAX || !RoomFor(bytes) || ::fstat(fd, &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size != 0 || ::fstatfs(fd, &fs) != 0 ||
        static_cast<unsigned long>(fs.f_type) != TMPFS_MAGIC)
        return nullptr;
    if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0)
        return nullptr;
    void* map = ::mmap(nullptr, static_cast<size_t>(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        (void)::ftruncate(fd, 0);
        return nullptr;
    }
    std::unique_ptr<MappedOutput> out(new MappedOutput(static_cast<uint8_t*>(map), bytes));
    out->pieceCount_ = static_cast<size_t>((bytes + kPiece - 1) / kPiece);
    out->pieces_ = std::make_unique<std::atomic<uint8_t>[]>(out->pieceCount_);
    for (size_t i = 0; i < out->pieceCount_; ++i)
        out->pieces_[i].store(kFree, std::memory_order_relaxed);
    // The first piece made here tells whether pages can be made at all (an old kernel, a file
    // system that cannot): if not, the caller writes as it would have.
    if (!out->MakePiece(0).ok()) {
        out.reset();
        (void)::ftruncate(fd, 0);
        return nullptr;
    }
    out->nextPiece_ = 1;
    try {
        for (unsigned i = 0; i < helpers && out->pieceCount_ > 1; ++i)
            out->helpers_.emplace_back([raw = out.get()] { raw->Help(); });
    } catch (const std::exception&) {
        // Fewer helpers, or none: Make makes the rest of the pages itself.
    }
    return out;
}

MappedOutput::~MappedOutput() { Finish(); }

void MappedOutput::Stop() {
    stop_ = true;
    for (std::thread& t : helpers_)
        t.join();
    helpers_.clear();
}

Status MappedOutput::MakePiece(size_t piece) {
    const int64_t from = static_cast<int64_t>(piece) * kPiece;
    for (;;) {
        uint8_t state = pieces_[piece].load(std::memory_order_acquire);
        if (state == kMade)
            return {};
        if (state == kMaking) {
            std::this_thread::yield();
            continue;
        }
        if (!pieces_[piece].compare_exchange_weak(state, kMaking, std::memory_order_acq_rel))
            continue;
        const int failed = Populate(map_ + from, static_cast<size_t>(std::min(kPiece, bytes_ - from)));
        pieces_[piece].store(failed == 0 ? kMade : kFree, std::memory_order_release);
        return failed == 0 ? Status() : Status::Failed(ErrnoText(failed));
    }
}

Status MappedOutput::Make(int64_t from, int64_t to) {
    if (from < 0 || to > bytes_)
        return Status::Failed("written outside the file");
    // The pieces no helper has taken first, then those a helper is making: on few cores the
    // writer makes pages beside the helpers rather than wait for them.
    for (int64_t p = from / kPiece; p * kPiece < to; ++p)
        if (pieces_[static_cast<size_t>(p)].load(std::memory_order_acquire) == kFree)
            if (Status s = MakePiece(static_cast<size_t>(p)); !s.ok())
                return s;
    for (int64_t p = from / kPiece; p * kPiece < to; ++p)
        if (Status s = MakePiece(static_cast<size_t>(p)); !s.ok())
            return s;
    return {};
}

void MappedOutput::Help() {
    for (;;) {
        const size_t piece = nextPiece_.fetch_add(1);
        if (piece >= pieceCount_)
            break;
        const int64_t from = static_cast<int64_t>(piece) * kPiece;
        // Wait until the writer is within a window of the piece, letting go of what it is done with.
        for (;;) {
            Release();
            if (stop_)
                return;
            if (from <= done_.load(std::memory_order_acquire) + kAhead)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        uint8_t state = kFree;
        if (!pieces_[piece].compare_exchange_strong(state, kMaking, std::memory_order_acq_rel))
            continue; // the writer got there first
        const int failed = Populate(map_ + from, static_cast<size_t>(std::min(kPiece, bytes_ - from)));
        pieces_[piece].store(failed == 0 ? kMade : kFree, std::memory_order_release);
        if (failed != 0) // the writer meets it in its own Make and reports it
            break;
    }
    // Every piece is taken: what is left is to let go behind the writer.
    while (!stop_) {
        Release();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void MappedOutput::Release() {
    // The pages stay in the file; only the mapping lets go of them, and a piece behind the
    // writer is made and never written again, so no helper is at work on it.
    for (;;) {
        size_t piece = released_.load(std::memory_order_acquire);
        if (piece >= pieceCount_ || static_cast<int64_t>(piece + 1) * kPiece > done_.load(std::memory_order_acquire))
            return;
        if (!released_.compare_exchange_weak(piece, piece + 1, std::memory_order_acq_rel))
            continue;
        ::madvise(map_ + static_cast<int64_t>(piece) * kPiece, static_cast<size_t>(kPiece), MADV_DONTNEED);
    }
}

void MappedOutput::Done(int64_t offset) {
    done_.store(offset, std::memory_order_release);
    if (helpers_.empty())
        Release();
}

void MappedOutput::Finish() {
    Stop();
    if (map_ == nullptr)
        return;
    ::munmap(map_, static_cast<size_t>(bytes_));
    map_ = nullptr;
}

} // namespace krl
