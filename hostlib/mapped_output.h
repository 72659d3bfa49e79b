// An output file of a length known in advance, written through a shared mapping of it: the
// writer copies its bytes straight to their place in the file, in any order, with no write call
// and no buffer between. Helper threads make the pages a window ahead of the writer (faulted in
// through the same mapping, so the writer's copies find them ready), and what the writer is done
// with is let go of behind it, so the process holds only that window.
//
// The writer never touches a page that has not been made: a page the file system cannot give
// (full, out of memory) is reported by Make as an error, where a touch would end the process with
// SIGBUS. Only a file on tmpfs is mapped: a page made there stays made, where a disk's file system
// may write a page out behind the writer and need room again at its next touch. Elsewhere, where
// the file cannot be lengthened, mapped or its pages made (another system, a kernel without
// MADV_POPULATE_WRITE, a file size limit), or where the mapping would take much of the process's
// address space (ulimit -v, 32 bits), Open gives nothing and leaves the file empty, for the
// caller's ordinary writes. The file's descriptor and
// its position are left alone; bytes never written read as zero.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "base/status.h"

namespace krl {

class MappedOutput {
public:
    // fd: a regular, empty file open for reading and writing, at its start; bytes: its length
    // once written; helpers: threads that make pages ahead, none for 0.
    static std::unique_ptr<MappedOutput> Open(int fd, int64_t bytes, unsigned helpers);
    ~MappedOutput(); // stops the helpers and unmaps what is left
    MappedOutput(const MappedOutput&) = delete;
    MappedOutput& operator=(const MappedOutput&) = delete;

    // Makes the pages of [from, to) ready for writing (most often the helpers already have);
    // fails with the system's reason when the file system cannot give them. The writer writes
    // only bytes made so, and only before Done has passed them.
    Status Make(int64_t from, int64_t to);
    // The file's bytes: the byte at offset at is at()[at].
    uint8_t* at() const { return map_; }
    // The writer is done with every byte before offset: the mapping lets go of what lies wholly
    // before it (by the helpers, or here when there are none), and the helpers keep their
    // window ahead of it.
    void Done(int64_t offset);
    // Stops the helpers and unmaps everything: the file holds what was written (no sync is
    // needed for a later fsync or rename of the descriptor).
    void Finish();

    int64_t bytes() const { return bytes_; }

private:
    MappedOutput(uint8_t* map, int64_t bytes) : map_(map), bytes_(bytes) {}
    // A piece's state: not yet taken, being made, made.
    enum : uint8_t { kFree, kMaking, kMade };
    void Help();
    // Lets go of the mapping's pages behind the writer's Done.
    void Release();
    Status MakePiece(size_t piece);
    void Stop();

    uint8_t* map_;
    int64_t bytes_;
    std::unique_ptr<std::atomic<uint8_t>[]> pieces_;
    size_t pieceCount_ = 0;
    std::atomic<size_t> released_{0};   // pieces before this one are let go of
    std::atomic<int64_t> done_{0};      // the writer's Done, which the helpers keep ahead of
    std::atomic<size_t> nextPiece_{0};  // the next piece a helper takes
    std::atomic<bool> stop_{false};
    std::vector<std::thread> helpers_;
};

} // namespace krl
