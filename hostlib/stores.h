// The memory a host lends a module: hostNewHdl's handles and the pixel buffers of
// allocateProc, lockProc and freeProc. Every buffer is surrounded by guard bytes so that a write
// past either end is seen, and every call is counted, so a host can check that a module freed
// exactly what it borrowed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host/host_interface.h"

namespace krl {

// hostNewHdl's handles: a master pointer and a block.
class HandleStore {
public:
    Handle New(int32 size);
    // Moves every block to a new address (the old memory is released) and updates its master
    // pointer, as a host that compacts its memory between calls does.
    void MoveAll();
    int32 SizeOf(Handle h) const;
    std::vector<uint8_t> Bytes(Handle h) const;
    int Requests() const { return requests_; }
    int Live() const { return static_cast<int>(blocks_.size()); }

    // What a new block holds: zeroes by default; a fill byte makes it start as a real
    // allocator's memory does, with whatever was there.
    std::optional<uint8_t> fillByte;

private:
    struct Block {
        std::unique_ptr<Ptr> master;
        std::unique_ptr<char[]> bytes;
        int32 size;
    };
    std::vector<Block> blocks_;
    int requests_ = 0;
};

// Memory kept for pixel buffers from one operation to the next, for a host that lends many
// buffers of like sizes (a fuzz target above all): a block is neither allocated nor cleared
// afresh for each buffer, so a lent buffer starts with whatever its block last held. While a
// block is pooled, and in the part of it beyond the buffer lent, AddressSanitizer (where the
// program runs with it) reports any access.
class BufferPool {
public:
    BufferPool() = default;
    ~BufferPool();
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;

    // A block whose first size bytes are usable; its capacity is stored in *capacity.
    std::unique_ptr<uint8_t[]> Take(size_t size, size_t* capacity);
    // Takes back a block from Take.
    void Give(std::unique_ptr<uint8_t[]> block, size_t capacity);

private:
    struct Block {
        std::unique_ptr<uint8_t[]> bytes;
        size_t capacity;
    };
    static constexpr size_t kKept = 4;
    std::vector<Block> blocks_;
};

class BufferStore {
public:
    BufferStore() = default;
    ~BufferStore();
    BufferStore(const BufferStore&) = delete;
    BufferStore& operator=(const BufferStore&) = delete;

    OSErr Allocate(int32 size, BufferID* id);
    Ptr Lock(BufferID id);
    void Free(BufferID id);

    // The largest buffer lent; a larger request is answered with errOutOfMemory.
    int32 sizeCap = INT32_MAX;
    // Where buffers come from and go back to; null (the default): each is a fresh block of
    // zeros, released when freed. Must outlive the store.
    BufferPool* pool = nullptr;

    int Allocations() const { return allocations_; }
    int Locks() const { return locks_; }
    int Frees() const { return frees_; }
    int BadFrees() const { return badFrees_; } // frees of unknown or already freed ids
    int Live() const;
    int32 LastSize() const { return lastSize_; }
    // Size of the live buffer whose bytes start at p, or -1.
    int32 SizeAt(const void* p) const;
    // True while no guard byte of any live or freed buffer has been overwritten.
    bool GuardsIntact() const { return guardsIntact_ && LiveGuardsIntact(); }

private:
    struct Buffer {
        std::unique_ptr<uint8_t[]> bytes;
        int32 size;
        bool live;
        bool locked;
        BufferPool* pool;    // where bytes go back to, or null
        size_t capacity = 0; // of a pooled block
    };
    void Release(Buffer& b);
    bool LiveGuardsIntact() const;
    bool CheckGuards(const Buffer& b) const;
    Buffer* Find(BufferID id);
    std::vector<Buffer> buffers_;
    int allocations_ = 0, locks_ = 0, frees_ = 0, badFrees_ = 0;
    int32 lastSize_ = 0;
    mutable bool guardsIntact_ = true;
};

} // namespace krl
