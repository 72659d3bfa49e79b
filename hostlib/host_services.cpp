// The host services and the selector sequences.
#include "host_services.h"

#include "pixel_layout.h"

#ifdef _WIN32
#include <windows.h> // the file is an HFILE from _lopen/_lcreat there
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstring>

namespace krl {

namespace {
// Guard length on each side of a buffer. A request for 100 bytes allocates 228: guards at 0 to 63
// and 164 to 227, with the module's own bytes starting at 64.
const int kGuardBytes = 64;
const uint8_t kGuardValue = 0xA5;
const uint8_t kFreedValue = 0xDD;

// An id is the index plus one, so a null id never names a buffer. Entries stay in buffers_ after a
// free, which keeps ids from being reused.
BufferID IdOf(size_t index) { return reinterpret_cast<BufferID>(static_cast<uintptr_t>(index + 1)); }
} // namespace

// ---- HandleStore ----

Handle HandleStore::New(int32 size) {
    ++requests_;
    // failAt_ is an absolute request number. FailNth(2) after three requests stores 5, so the
    // fifth request returns null once and the trigger is cleared.
    if (failAt_ != 0 && requests_ == failAt_) {
        failAt_ = 0;
        return nullptr;
    }
    if (size < 0)
        return nullptr;
    // The master pointer has its own heap cell, so the handle stays valid when blocks_ grows or
    // the bytes move. The extra byte keeps the allocation above zero even for an empty block.
    Block b{std::make_unique<Ptr>(), std::make_unique<char[]>(static_cast<size_t>(size) + 1), size};
    *b.master = b.bytes.get();
    Handle h = b.master.get();
    blocks_.push_back(std::move(b));
    return h;
}

void HandleStore::MoveAll() {
    for (Block& b : blocks_) {
        // The new block is allocated while the old one is still held, which guarantees a different
        // address.
        auto moved = std::make_unique<char[]>(static_cast<size_t>(b.size) + 1);
        std::memcpy(moved.get(), b.bytes.get(), static_cast<size_t>(b.size));
        // The old bytes are overwritten before release, so a stale pointer is less likely to find
        // its former contents still there and appear to work.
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

BufferStore::~BufferStore() = default;

OSErr BufferStore::Allocate(int32 size, BufferID* id) {
    ++allocations_;
    lastSize_ = size;
    OSErr code = failCode_;
    bool give = code == 0 || giveAnyway_;
    // The scripted failure is taken and cleared here, so it affects one allocation. With
    // giveAnyway_ set, the caller gets the error code and a usable id together.
    failCode_ = 0;
    giveAnyway_ = false;
    if (!give)
        return code;
    if (size < 0)
        return errOutOfMemory;
    Buffer b{std::make_unique<uint8_t[]>(static_cast<size_t>(size) + 2 * kGuardBytes), size, true, false};
    std::memset(b.bytes.get(), kGuardValue, kGuardBytes);
    std::memset(b.bytes.get() + kGuardBytes + size, kGuardValue, kGuardBytes);
    buffers_.push_back(std::move(b));
    *id = IdOf(buffers_.size() - 1);
    return code;
}

// Accepts ids from 1 to buffers_.size() whose buffer is still live. The returned pointer is good
// only until the next Allocate, which may relocate the vector's elements.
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
    // The guards must be checked before the bytes are released; guardsIntact_ remembers the damage
    // afterwards. The dead entry stays in the list, so freeing the same id again counts as a bad
    // free.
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
    // Freed buffers are skipped because their bytes are gone; Free has already recorded the state
    // of their guards.
    return std::all_of(buffers_.begin(), buffers_.end(), [&](const Buffer& b) { return !b.live || CheckGuards(b); });
}

int BufferStore::Live() const {
    return static_cast<int>(std::count_if(buffers_.begin(), buffers_.end(), [](const Buffer& b) { return b.live; }));
}

// Asked on every read continue: searched from the newest buffer, the one a module holds, so
// the cost does not grow with the buffers lent before.
int32 BufferStore::SizeAt(const void* p) const {
    // Only the exact address Lock returned matches. A pointer into the middle of a buffer gives
    // -1, as does one the module got elsewhere.
    for (auto b = buffers_.rbegin(); b != buffers_.rend(); ++b)
        if (b->live && b->bytes.get() + kGuardBytes == p)
            return b->size;
    return -1;
}

// ---- Pixels ----

bool RectInside(const Rect& r, int32 width, int32 height) {
    // Right and bottom are exclusive, so right may equal width: 0 to 10 fits a width of 10. Empty
    // rectangles pass too.
    return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom && r.right <= width &&
           r.bottom <= height;
}

namespace {

int32 SampleBytesOf(const Image& image) { return image.depth > 8 ? 2 : 1; }

// Calls f(bufferOffset, imageOffset, bytes) for every run of the rectangle in the image.
template <typename F>
void ForEachRun(const FormatRecord& rec, const Image& image, F f) {
    for (int32 y = rec.theRect.top; y < rec.theRect.bottom; ++y) {
        // The run's offset within its row is added to this start. With a width of 10 and 4 planes
        // of 8 bits, row 3 starts at byte 120.
        const size_t row = static_cast<size_t>(y) * image.RowBytes();
        ForEachRowRun(rec, image.planes, SampleBytesOf(image), y,
                      [&](size_t at, size_t inRow, size_t n) { f(at, row + inRow, n); });
    }
}

} // namespace

bool ImageSink::Begin(int16 mode, int16 depth, int16 planes, int32 width, int32 height) {
    if (width < 0 || height < 0 || depth != 8 || planes < 1)
        return false;
    image_.mode = mode;
    image_.depth = depth;
    image_.planes = planes;
    image_.width = width;
    image_.height = height;
    // Zero filling leaves pixels the module does not deliver at 0. A width or height of zero is
    // accepted and gives an empty image.
    image_.pixels.assign(static_cast<size_t>(width) * height * planes, 0);
    return true;
}

void ImageSink::Put(const FormatRecord& rec) {
    // Both tests come before any copy, because the offsets are computed from the module's record.
    // The buffer's length is not tested here: Host::Open compares it with BufferExtent before
    // calling.
    if (!RectInside(rec.theRect, image_.width, image_.height) || !LayoutUsable(rec, image_.planes)) {
        ++badRects_;
        return;
    }
    const uint8_t* src = reinterpret_cast<const uint8_t*>(rec.data);
    ForEachRun(rec, image_, [&](size_t at, size_t to, size_t n) { std::memcpy(image_.pixels.data() + to, src + at, n); });
}

void ImageSource::Get(FormatRecord& rec) {
    // Recorded before the checks, so refused rectangles can be observed as well. For those the
    // module's buffer is left as it was.
    requested.push_back(rec.theRect);
    if (!RectInside(rec.theRect, image_.width, image_.height) || !LayoutUsable(rec, image_.planes))
        return;
    uint8_t* dst = reinterpret_cast<uint8_t*>(rec.data);
    ForEachRun(rec, image_, [&](size_t at, size_t from, size_t n) { std::memcpy(dst + at, image_.pixels.data() + from, n); });
}

// ---- Host ----

Host* Host::current_ = nullptr;

// The record holds pointers to this object's own members, such as platform_ and bufferProcs_, so a
// Host must stay at one address while a module uses it.
Host::Host() {
    bufferProcs_.bufferProcsVersion = 2;
    bufferProcs_.numBufferProcs = 5;
    bufferProcs_.allocateProc = &AllocateThunk;
    bufferProcs_.lockProc = &LockThunk;
    bufferProcs_.unlockProc = &UnlockThunk;
    bufferProcs_.freeProc = &FreeThunk;
    bufferProcs_.spaceProc = &SpaceThunk;
    record_.abortProc = &AbortThunk;
    record_.progressProc = &ProgressThunk;
    record_.hostNewHdl = &NewHandleThunk;
    record_.hostDisposeHdl = &DisposeHandleThunk;
    record_.hostProc = &HostProcThunk;
    record_.platformData = &platform_;
    record_.bufferProcs = &bufferProcs_;
    record_.hostSig = 0x4B524C48; // "KRLH"
    record_.dataFork = -1;
    record_.maxData = memoryOffer;
}

Host::~Host() {
    if (current_ == this)
        current_ = nullptr;
}

int16 Host::Call(int16 selector) {
    // Moving just before the entry point runs means that handles kept from earlier calls already
    // lead to new addresses when the module looks at them.
    if (moveBlocksBetweenCalls)
        handles_.MoveAll();
    // Set again before each call, so a change to the offer takes effect at the next selector.
    record_.hostProc = hostProcOffer_.present ? &HostProcThunk : nullptr;
    // The callbacks carry no context argument, so the thunks find their host through current_.
    // Saving and restoring the old value lets a call on one host nest inside a call on another.
    Host* previous = current_;
    current_ = this;
    int16 result = resultSlotSeed;
    entry_(selector, &record_, &stateSlot_, &result);
    current_ = previous;
    return result;
}

int16 Host::CallAbout() {
    AboutRecord about{};
    about.platformData = &platform_;
    Host* previous = current_;
    current_ = this;
    int16 result = resultSlotSeed;
    // For this selector the pointer leads to an AboutRecord, so the module must look at the
    // selector before it reads any FormatRecord field.
    entry_(selectorAbout, reinterpret_cast<FormatRecord*>(&about), &stateSlot_, &result);
    current_ = previous;
    return result;
}

int16 Host::Step(int16 selector) {
    int16 r = Call(selector);
    steps.push_back({selector, r, record_.theRect, record_.rowBytes, record_.data == nullptr});
    return r;
}

Outcome Host::Open(int fd, PixelSink& sink) {
    record_.dataFork = fd;
    record_.maxData = memoryOffer;
    Outcome out;
    // Keeps the first failure, with the selector that caused it; later ones do not replace it.
    auto fail = [&](int16 r, int16 selector) {
        if (out.result == resultOk && r != resultOk)
            out = {r, selector};
    };
    fail(Step(selectorReadPrepare), selectorReadPrepare);
    // A failed prepare returns without a finish. Once start has been called, finish runs whatever
    // happened in between.
    if (out.result != resultOk)
        return out;

    int16 r = Step(selectorReadStart);
    fail(r, selectorReadStart);
    if (r == resultOk &&
        !sink.Begin(record_.imageMode, record_.depth, record_.planes, record_.imageSize.h, record_.imageSize.v)) {
        r = errOutOfMemory;
        fail(r, selectorReadStart);
    }
    // The module ends the transfer by setting data to null. If start already leaves it null, no
    // continue step is made.
    while (r == resultOk && record_.data != nullptr) {
        r = Step(selectorReadContinue);
        fail(r, selectorReadContinue);
        if (r != resultOk || record_.data == nullptr)
            break;
        // SizeAt gives -1 unless data is the start of a live buffer, so a foreign pointer is
        // refused together with an extent that is too large.
        if (BufferExtent(record_, 1) > buffers_.SizeAt(record_.data)) {
            fail(errBadParameters, selectorReadContinue); // the module described more than it lent
            break;
        }
        sink.Put(record_);
    }
    // The finish result goes into steps but does not change the outcome. The sink's End is asked
    // only when everything before it succeeded.
    Step(selectorReadFinish);
    if (out.result == resultOk && !sink.End())
        out = {errWriteFailed, selectorReadFinish};
    return out;
}

Outcome Host::Save(int fd, PixelSource& source) {
#ifdef _WIN32
    ::_llseek(fd, 0, FILE_BEGIN);
#else
    ::lseek(fd, 0, SEEK_SET);
#endif
    record_.dataFork = fd;
    record_.imageMode = source.Mode();
    record_.depth = source.Depth();
    record_.planes = source.Planes();
    record_.imageSize.h = static_cast<int16>(source.Width());
    record_.imageSize.v = static_cast<int16>(source.Height());
    Outcome out;
    auto phase = [&](int16 prepare, int16 start, int16 cont, int16 finish, bool transfer) {
        // Once a phase has failed the later ones do nothing: an error in the estimate phase means
        // that write prepare is never called.
        if (out.result != resultOk)
            return;
        record_.maxData = memoryOffer;
        int16 r = Step(prepare);
        if (r != resultOk) {
            out = {r, prepare};
            return;
        }
        // The host fills the cell only when it fits the buffer the module borrowed.
        auto deliver = [&](int16 stepResult) -> int16 {
            // In the options and estimate phases no pixels move; a non-null data there only asks
            // for another continue step.
            if (!transfer || stepResult != resultOk || record_.data == nullptr)
                return stepResult;
            if (BufferExtent(record_, 1) > buffers_.SizeAt(record_.data))
                return errBadParameters; // the module asked for more than it borrowed
            source.Get(record_);
            return resultOk;
        };
        int16 failedAt = start;
        // Start can already request pixels, so they are delivered after start and after each
        // continue, and the module finds them at its next step. A refused request is charged to
        // the step that made it.
        r = deliver(Step(start));
        while (r == resultOk && record_.data != nullptr) {
            failedAt = cont;
            r = deliver(Step(cont));
        }
        if (r != resultOk)
            out = {r, failedAt};
        Step(finish);
    };
    phase(selectorOptionsPrepare, selectorOptionsStart, selectorOptionsContinue, selectorOptionsFinish, false);
    phase(selectorEstimatePrepare, selectorEstimateStart, selectorEstimateContinue, selectorEstimateFinish, false);
    phase(selectorWritePrepare, selectorWriteStart, selectorWriteContinue, selectorWriteFinish, true);
    return out;
}

void Host::ClearObservations() {
    progress.clear();
    hostProcCalls.clear();
    steps.clear();
    abortCalls = 0;
}

Handle Host::AdoptRevert(const std::vector<uint8_t>& bytes) {
    Handle h = handles_.New(static_cast<int32>(bytes.size()));
    // An empty vector still yields a non-null handle of size 0, distinct from having no revert
    // block. If New fails, revertInfo becomes null.
    if (h != nullptr && !bytes.empty())
        std::memcpy(*h, bytes.data(), bytes.size());
    record_.revertInfo = h;
    return h;
}

std::vector<uint8_t> Host::RevertBytes() const {
    return record_.revertInfo == nullptr ? std::vector<uint8_t>{} : handles_.Bytes(record_.revertInfo);
}

// ---- Callbacks ----

Boolean KRL_CALLBACK Host::AbortThunk() {
    Host* h = current_;
    // Counted before the tests, so abortOnCall = 1 matches the first call, while 0 can never
    // match.
    ++h->abortCalls;
    if (h->abortHook && h->abortHook())
        return 1;
    return h->abortAlways || h->abortCalls == h->abortOnCall ? 1 : 0;
}

void KRL_CALLBACK Host::ProgressThunk(int32 done, int32 total) {
    Host* h = current_;
    h->progress.push_back({done, total});
    if (h->progressHook)
        h->progressHook(done, total);
}

Handle KRL_CALLBACK Host::NewHandleThunk(int32 size) { return current_->handles_.New(size); }

// Disposal is ignored: blocks stay in the store until the host is destroyed, so their bytes can
// still be inspected.
void KRL_CALLBACK Host::DisposeHandleThunk(Handle) {}

void KRL_CALLBACK Host::HostProcThunk(int16 selector, int32* data) {
    Host* h = current_;
    HostProcOffer& offer = h->hostProcOffer_;
    // The number asked about is copied now because the answer overwrites *data below.
    HostProcCall call{selector, selector == hostProcAvailable ? *data : 0};
    if (selector == hostProcAvailable) {
        bool available = (*data == hostProcGetNudge && offer.getNudge) || (*data == hostProcSetNudge && offer.setNudge);
        *data = available ? *data : 0;
    } else if (selector == hostProcGetNudge && offer.getNudge) {
        // For the nudge calls data leads to a pointer to two Fixed values, not to an int32, so a
        // whole pointer is read from it.
        Fixed* block = *reinterpret_cast<Fixed**>(data);
        block[0] = offer.nudge[0];
        block[1] = offer.nudge[1];
    } else if (selector == hostProcSetNudge && offer.setNudge) {
        const Fixed* block = *reinterpret_cast<Fixed**>(data);
        // The sent distances are both logged and stored in the offer, so a later hostProcGetNudge
        // returns them.
        offer.nudge[0] = call.sent[0] = block[0];
        offer.nudge[1] = call.sent[1] = block[1];
    }
    h->hostProcCalls.push_back(call);
}

OSErr KRL_CALLBACK Host::AllocateThunk(int32 size, BufferID* id) { return current_->buffers_.Allocate(size, id); }
Ptr KRL_CALLBACK Host::LockThunk(BufferID id, Boolean) { return current_->buffers_.Lock(id); }
void KRL_CALLBACK Host::UnlockThunk(BufferID) {}
void KRL_CALLBACK Host::FreeThunk(BufferID id) { current_->buffers_.Free(id); }
int32 KRL_CALLBACK Host::SpaceThunk() { return 256 * 1024 * 1024; }

} // namespace krl
