// Handles and guarded pixel buffers.
#include "stores.h"

#include <algorithm>
#include <cstring>

namespace krl {

namespace {
const int kGuardBytes = 64;
const uint8_t kGuardValue = 0xA5;
const uint8_t kFreedValue = 0xDD;

BufferID IdOf(size_t index) { return reinterpret_cast<BufferID>(static_cast<uintptr_t>(index + 1)); }
} // namespace

// ---- HandleStore ----

Handle HandleStore::New(int32 size) {
    ++requests_;
    if (size < 0)
        return nullptr;
    Block b{std::make_unique<Ptr>(), std::make_unique<char[]>(static_cast<size_t>(size) + 1), size};
    if (fillByte)
        std::memset(b.bytes.get(), *fillByte, static_cast<size_t>(size));
    *b.master = b.bytes.get();
    Handle h = b.master.get();
    blocks_.push_back(std::move(b));
    return h;
}

void HandleStore::MoveAll() {
    for (Block& b : blocks_) {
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

OSErr BufferStore::Allocate(int32 size, BufferID* id) {
    ++allocations_;
    lastSize_ = size;
    if (size < 0 || size > sizeCap)
        return errOutOfMemory;
    Buffer b{std::make_unique<uint8_t[]>(static_cast<size_t>(size) + 2 * kGuardBytes), size, true, false};
    std::memset(b.bytes.get(), kGuardValue, kGuardBytes);
    std::memset(b.bytes.get() + kGuardBytes + size, kGuardValue, kGuardBytes);
    buffers_.push_back(std::move(b));
    *id = IdOf(buffers_.size() - 1);
    return resultOk;
}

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
    if (!CheckGuards(*b))
        guardsIntact_ = false;
    b->live = false;
    b->bytes.reset();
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
