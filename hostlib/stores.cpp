// Handles and guarded pixel buffers.
#include "stores.h"

#include <algorithm>
#include <cstring>

namespace krl {

namespace {
// Lends memory to a module and keeps enough beside it to tell whether the loan was respected. A
// pixel buffer is laid out as guard, pixels, guard: Allocate writes the guards, Lock hands out the
// address just past the first, and Free compares both before the memory goes back to the pool or
// the heap. Buffer ids are positions in a list that only grows, so none is reused. Handles live as
// long as their store.
const int kGuardBytes = 64;
const uint8_t kGuardValue = 0xA5;
const uint8_t kFreedValue = 0xDD;

// Position 0 becomes id 1, so a null id never names a buffer.
BufferID IdOf(size_t index) { return reinterpret_cast<BufferID>(static_cast<uintptr_t>(index + 1)); }

// AddressSanitizer's manual poisoning, reached at run time: this code may be built without the
// sanitizer and linked into a program that has it (a fuzz target instruments only the module).
#if defined(__ELF__)
extern "C" {
// Weak: in a program without the sanitizer these resolve to null, which is why Poison and Unpoison
// test the address before calling.
void __asan_poison_memory_region(void const volatile* addr, size_t size) __attribute__((weak));
void __asan_unpoison_memory_region(void const volatile* addr, size_t size) __attribute__((weak));
}
void Poison(const uint8_t* p, size_t n) {
    if (__asan_poison_memory_region != nullptr)
        __asan_poison_memory_region(p, n);
}
void Unpoison(const uint8_t* p, size_t n) {
    if (__asan_unpoison_memory_region != nullptr)
        __asan_unpoison_memory_region(p, n);
}
#else
void Poison(const uint8_t*, size_t) {}
void Unpoison(const uint8_t*, size_t) {}
#endif
} // namespace

// ---- BufferPool ----

BufferPool::~BufferPool() {
    for (Block& b : blocks_)
        Unpoison(b.bytes.get(), b.capacity);
}

std::unique_ptr<uint8_t[]> BufferPool::Take(size_t size, size_t* capacity) {
    // The smallest kept block that holds size bytes.
    auto best = blocks_.end();
    for (auto b = blocks_.begin(); b != blocks_.end(); ++b)
        if (b->capacity >= size && (best == blocks_.end() || b->capacity < best->capacity))
            best = b;
    std::unique_ptr<uint8_t[]> bytes;
    if (best != blocks_.end()) {
        bytes = std::move(best->bytes);
        *capacity = best->capacity;
        blocks_.erase(best);
    } else {
        // Powers of two from 4 KB, so that blocks fit the next requests of a like size.
        size_t c = 4096;
        // A pixel buffer of 10000 bytes asks for 10128 with its guards and gets 16384, by way of
        // 4096 and 8192.
        while (c < size)
            c *= 2;
        bytes = std::make_unique_for_overwrite<uint8_t[]>(c);
        *capacity = c;
        Poison(bytes.get(), c);
    }
    // Kept and new blocks both arrive here poisoned throughout; opening just size bytes leaves the
    // rest of the capacity closed.
    Unpoison(bytes.get(), size);
    return bytes;
}

void BufferPool::Give(std::unique_ptr<uint8_t[]> block, size_t capacity) {
    Poison(block.get(), capacity);
    if (blocks_.size() == kKept) {
        // Keep the larger blocks: a small request fits them, a large one not the small.
        auto smallest = std::min_element(blocks_.begin(), blocks_.end(),
                                         [](const Block& a, const Block& b) { return a.capacity < b.capacity; });
        // On a tie the returned block is dropped: with 4096 as the smallest kept, another 4096 is
        // released, while an 8192 takes its place.
        if (smallest->capacity >= capacity) {
            Unpoison(block.get(), capacity);
            return;
        }
        Unpoison(smallest->bytes.get(), smallest->capacity);
        blocks_.erase(smallest);
    }
    blocks_.push_back({std::move(block), capacity});
}

// ---- HandleStore ----

Handle HandleStore::New(int32 size) {
    ++requests_;
    if (size < 0)
        return nullptr;
    Block b{std::make_unique<Ptr>(), std::make_unique<char[]>(static_cast<size_t>(size) + 1), size};
    if (fillByte)
        std::memset(b.bytes.get(), *fillByte, static_cast<size_t>(size));
    *b.master = b.bytes.get();
    // The handle is the address of the separately allocated master pointer, so it stays the same
    // when blocks_ grows or MoveAll runs.
    Handle h = b.master.get();
    blocks_.push_back(std::move(b));
    return h;
}

void HandleStore::MoveAll() {
    for (Block& b : blocks_) {
        // Obtained while the old block still exists, so the address is sure to change.
        auto moved = std::make_unique<char[]>(static_cast<size_t>(b.size) + 1);
        std::memcpy(moved.get(), b.bytes.get(), static_cast<size_t>(b.size));
        std::memset(b.bytes.get(), kFreedValue, static_cast<size_t>(b.size));
        b.bytes = std::move(moved);
        *b.master = b.bytes.get();
    }
}

int32 HandleStore::SizeOf(Handle h) const {
    for (const Block& b : blocks_)
        if (b.master.get() == h)
            return b.size;
    return -1;
}

std::vector<uint8_t> HandleStore::Bytes(Handle h) const {
    for (const Block& b : blocks_)
        if (b.master.get() == h)
            return {reinterpret_cast<const uint8_t*>(b.bytes.get()),
                    reinterpret_cast<const uint8_t*>(b.bytes.get()) + b.size};
    return {};
}

// ---- BufferStore ----

BufferStore::~BufferStore() {
    for (Buffer& b : buffers_)
        Release(b);
}

void BufferStore::Release(Buffer& b) {
    // A freed buffer has no bytes left, so the destructor's pass over it gives nothing back twice.
    if (b.pool != nullptr && b.bytes)
        b.pool->Give(std::move(b.bytes), b.capacity);
    b.bytes.reset();
}

OSErr BufferStore::Allocate(int32 size, BufferID* id) {
    // Count and size are recorded before the check, so refused requests show up in them too.
    ++allocations_;
    lastSize_ = size;
    if (size < 0 || size > sizeCap)
        return errOutOfMemory;
    const size_t total = static_cast<size_t>(size) + 2 * kGuardBytes;
    // The buffer remembers the pool it came from, so setting the store's pool later does not
    // misdirect its return.
    Buffer b{nullptr, size, true, false, pool};
    if (pool != nullptr)
        b.bytes = pool->Take(total, &b.capacity);
    else
        b.bytes = std::make_unique<uint8_t[]>(total);
    // Written afresh for each loan, since a pooled block holds old data. For size 1000 the guards
    // are bytes 0 to 63 and 1064 to 1127.
    std::memset(b.bytes.get(), kGuardValue, kGuardBytes);
    std::memset(b.bytes.get() + kGuardBytes + size, kGuardValue, kGuardBytes);
    buffers_.push_back(std::move(b));
    *id = IdOf(buffers_.size() - 1);
    return resultOk;
}

// The pointer is good until the next Allocate, which may move the list. A freed id gives null,
// like an unknown one.
BufferStore::Buffer* BufferStore::Find(BufferID id) {
    uintptr_t n = reinterpret_cast<uintptr_t>(id);
    if (n == 0 || n > buffers_.size() || !buffers_[n - 1].live)
        return nullptr;
    return &buffers_[n - 1];
}

Ptr BufferStore::Lock(BufferID id) {
    ++locks_;
    Buffer* b = Find(id);
    if (b == nullptr)
        return nullptr;
    b->locked = true;
    return reinterpret_cast<Ptr>(b->bytes.get() + kGuardBytes);
}

void BufferStore::Free(BufferID id) {
    ++frees_;
    Buffer* b = Find(id);
    if (b == nullptr) {
        ++badFrees_;
        return;
    }
    // Compared while the bytes are still held. The result must be remembered, because
    // LiveGuardsIntact passes over freed buffers and would miss the damage afterwards.
    if (!CheckGuards(*b))
        guardsIntact_ = false;
    b->live = false;
    Release(*b);
}

bool BufferStore::CheckGuards(const Buffer& b) const {
    const uint8_t* p = b.bytes.get();
    for (int i = 0; i < kGuardBytes; ++i)
        if (p[i] != kGuardValue || p[kGuardBytes + b.size + i] != kGuardValue)
            return false;
    return true;
}

bool BufferStore::LiveGuardsIntact() const {
    return std::all_of(buffers_.begin(), buffers_.end(), [&](const Buffer& b) { return !b.live || CheckGuards(b); });
}

int BufferStore::Live() const {
    return static_cast<int>(std::count_if(buffers_.begin(), buffers_.end(), [](const Buffer& b) { return b.live; }));
}

// Asked on every read continue: searched from the newest buffer, the one a module holds, so
// the cost does not grow with the buffers lent before.
int32 BufferStore::SizeAt(const void* p) const {
    for (auto b = buffers_.rbegin(); b != buffers_.rend(); ++b)
        if (b->live && b->bytes.get() + kGuardBytes == p)
            return b->size;
    return -1;
}

} // namespace krl
