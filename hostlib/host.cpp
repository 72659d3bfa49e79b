// The host's callbacks and the selector sequences.
#include "host.h"

#include "pixel_layout.h"

#ifdef _WIN32
#include <windows.h> // the file is an HFILE from _lopen/_lcreat there
#else
#include <unistd.h>
#endif

#include <cstring>

namespace krl {

// ---- Host ----

Host* Host::current_ = nullptr;

// The record holds the addresses of this object's own platform_ and bufferProcs_, so a Host has to
// stay where it was built; the deleted copy operations keep it there.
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
    // No file yet: Open and Save put the real descriptor here before their first step.
    record_.dataFork = -1;
    record_.maxData = memoryOffer;
}

Host::~Host() {
    if (current_ == this)
        current_ = nullptr;
}

// The callbacks carry no context argument, so the thunks find their host through current_, which
// is set only around the entry call. Restoring the previous value lets one host's call nest inside
// another's. As current_ is one static shared by all hosts, calls must not overlap on different
// threads.
int16 Host::Enter(int16 selector, FormatRecord* record) {
    BeforeCall();
    // Set again for each call, so a change to present takes effect at the next one.
    record_.hostProc = hostProcOffer_.present ? &HostProcThunk : nullptr;
    Host* previous = current_;
    current_ = this;
    // A module that never writes its result leaves the seed standing, which is resultOk unless a
    // subclass overrides it.
    int16 result = ResultSeed();
    entry_(selector, record, &stateSlot_, &result);
    current_ = previous;
    return result;
}

int16 Host::Call(int16 selector) { return Enter(selector, &record_); }

int16 Host::CallAbout() {
    AboutRecord about{};
    about.platformData = &platform_;
    // The about selector passes a different structure through the same pointer parameter, so the
    // module must look at the selector before it reads the record. record_ itself is untouched.
    return Enter(selectorAbout, reinterpret_cast<FormatRecord*>(&about));
}

// Goes through Call and then tells the Stepped hook; a direct Call does not reach that hook.
int16 Host::Step(int16 selector) {
    const int16 r = Call(selector);
    Stepped(selector, r);
    return r;
}

Outcome Host::Open(int fd, PixelSink& sink) {
    record_.dataFork = fd;
    record_.maxData = memoryOffer;
    Outcome out;
    // Keeps only the first failure, so a later one cannot hide the step that began the trouble.
    auto fail = [&](int16 r, int16 selector) {
        if (out.result == resultOk && r != resultOk)
            out = {r, selector};
    };
    // A failed prepare returns at once without a finish step, whereas a failure from start onward
    // still gets one.
    fail(Step(selectorReadPrepare), selectorReadPrepare);
    if (out.result != resultOk)
        return out;

    // What the sink is told of the document: the revert block and the distances as they stand.
    std::vector<uint8_t> revert;
    // The bytes are kept in revert, outside the lambda, so they outlast its return. Each call
    // reads the state afresh, so End is told what the module changed after Begin.
    auto document = [&] {
        revert = RevertBytes();
        return DocumentState{revert, {hostProcOffer_.nudge[0], hostProcOffer_.nudge[1]}};
    };
    int16 r = Step(selectorReadStart);
    fail(r, selectorReadStart);
    // A sink that refuses the image is reported as out of memory at the start step, and the
    // changed r keeps the loop below from running.
    if (r == resultOk && !sink.Begin({record_.imageMode, record_.depth, record_.planes, record_.imageSize.h,
                                      record_.imageSize.v},
                                     document())) {
        r = errOutOfMemory;
        fail(r, selectorReadStart);
    }
    // Non-null data after start only opens the loop; pixels are taken after each continue. A
    // module that sets data to null in start delivers none.
    while (r == resultOk && record_.data != nullptr) {
        r = Step(selectorReadContinue);
        fail(r, selectorReadContinue);
        if (r != resultOk || record_.data == nullptr)
            break;
        // Checked before Put, which would otherwise read past the end of the module's buffer.
        if (BufferExtent(record_, 1) > buffers_.SizeAt(record_.data)) {
            fail(errBadParameters, selectorReadContinue); // the module described more than it lent
            break;
        }
        sink.Put(record_);
    }
    // Finish runs after a failed start or continue as well, and its own result does not change the
    // outcome.
    Step(selectorReadFinish);
    // The sink is completed only after a clean run, so a failed open never reaches End.
    if (out.result == resultOk && !sink.End(document()))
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
    const ImageHeader image = source.Header();
    record_.imageMode = image.mode;
    record_.depth = image.depth;
    record_.planes = image.planes;
    // The record's sizes are 16-bit, so a width or height must be at most 32767 to survive the
    // cast.
    record_.imageSize.h = static_cast<int16>(image.width);
    record_.imageSize.v = static_cast<int16>(image.height);
    Outcome out;
    // Runs one prepare, start, continue and finish sequence. Only with transfer are pixels fetched
    // from source; otherwise the loop just steps until the module sets data to null.
    auto phase = [&](int16 prepare, int16 start, int16 cont, int16 finish, bool transfer) {
        // A failure in one phase turns the later ones into no-ops, so nothing is written after a
        // failed estimate.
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
            if (!transfer || stepResult != resultOk || record_.data == nullptr)
                return stepResult;
            if (BufferExtent(record_, 1) > buffers_.SizeAt(record_.data))
                return errBadParameters; // the module asked for more than it borrowed
            source.Get(record_);
            return resultOk;
        };
        int16 failedAt = start;
        // Unlike in Open, the cell requested by start is served at once: the module sets data, Get
        // fills it, and the next continue finds the pixels there.
        r = deliver(Step(start));
        while (r == resultOk && record_.data != nullptr) {
            // Set before the call, so a failure is charged to the step that returned it or whose
            // request did not fit.
            failedAt = cont;
            r = deliver(Step(cont));
        }
        if (r != resultOk)
            out = {r, failedAt};
        // Runs even when the loop failed, and its result is not looked at.
        Step(finish);
    };
    phase(selectorOptionsPrepare, selectorOptionsStart, selectorOptionsContinue, selectorOptionsFinish, false);
    phase(selectorEstimatePrepare, selectorEstimateStart, selectorEstimateContinue, selectorEstimateFinish, false);
    phase(selectorWritePrepare, selectorWriteStart, selectorWriteContinue, selectorWriteFinish, true);
    return out;
}

Handle Host::AdoptRevert(const std::vector<uint8_t>& bytes) {
    Handle h = handles_.New(static_cast<int32>(bytes.size()));
    if (h != nullptr && !bytes.empty())
        std::memcpy(*h, bytes.data(), bytes.size());
    // When the allocation fails this is null, which RevertBytes reports as an empty block.
    record_.revertInfo = h;
    return h;
}

void Host::OfferNudge(const std::array<Fixed, 2>& nudge) {
    hostProcOffer_.nudge[0] = nudge[0];
    hostProcOffer_.nudge[1] = nudge[1];
}

void Host::AdoptDocument(const std::vector<uint8_t>& revert, const std::array<Fixed, 2>& nudge) {
    OfferNudge(nudge);
    AdoptRevert(revert);
}

std::vector<uint8_t> Host::RevertBytes() const {
    return record_.revertInfo == nullptr ? std::vector<uint8_t>{} : handles_.Bytes(record_.revertInfo);
}

// ---- Callbacks ----
// The module calls these through plain C pointers: no exception may cross back into it. One
// thrown by a host's own code (an allocation that failed, above all) becomes the callback's
// failure answer: no handle, no buffer, a stop.

Boolean KRL_CALLBACK Host::AbortThunk() {
    try {
        return current_->AbortRequested() ? 1 : 0;
    } catch (...) {
        return 1;
    }
}

void KRL_CALLBACK Host::ProgressThunk(int32 done, int32 total) {
    try {
        current_->Progressed(done, total);
    } catch (...) {
        // a bar not drawn stops nothing
    }
}

Handle KRL_CALLBACK Host::NewHandleThunk(int32 size) {
    try {
        return current_->NewHandle(size);
    } catch (...) {
        return nullptr;
    }
}

// Does nothing, so a block the module disposes of stays in handles_ and RevertBytes can still read
// it after the finish step.
void KRL_CALLBACK Host::DisposeHandleThunk(Handle) {}

void KRL_CALLBACK Host::HostProcThunk(int16 selector, int32* data) {
    Host* h = current_;
    HostProcOffer& offer = h->hostProcOffer_;
    // Saved first because the answer overwrites *data: a query for 12 leaves 12 when it is offered
    // and 0 when not. For the other selectors data does not hold a number, so asked stays 0.
    const int32 asked = selector == hostProcAvailable ? *data : 0;
    Fixed sent[2] = {0, 0};
    if (selector == hostProcAvailable) {
        bool available = (*data == hostProcGetNudge && offer.getNudge) || (*data == hostProcSetNudge && offer.setNudge);
        *data = available ? *data : 0;
    } else if (selector == hostProcGetNudge && offer.getNudge) {
        // Here data is the address of a slot holding a pointer to the module's two distances,
        // hence the cast and the extra dereference.
        Fixed* block = *reinterpret_cast<Fixed**>(data);
        block[0] = offer.nudge[0];
        block[1] = offer.nudge[1];
    } else if (selector == hostProcSetNudge && offer.setNudge) {
        const Fixed* block = *reinterpret_cast<Fixed**>(data);
        // The offer keeps the new distances, so later get calls and Open's final document state
        // see them; sent carries a copy to the hook.
        offer.nudge[0] = sent[0] = block[0];
        offer.nudge[1] = sent[1] = block[1];
    }
    // The hook hears of every call, including refused and unknown selectors, for which sent is
    // zero.
    h->HostProcAnswered(selector, asked, sent);
}

OSErr KRL_CALLBACK Host::AllocateThunk(int32 size, BufferID* id) {
    try {
        return current_->AllocateBuffer(size, id);
    } catch (...) {
        return errOutOfMemory;
    }
}
Ptr KRL_CALLBACK Host::LockThunk(BufferID id, Boolean) { return current_->LockBuffer(id); }
void KRL_CALLBACK Host::UnlockThunk(BufferID) {}
// Freeing goes straight to buffers_, while allocating and locking pass through virtual methods. A
// subclass that hands out its own buffers does not hear of their release here.
void KRL_CALLBACK Host::FreeThunk(BufferID id) { current_->buffers_.Free(id); }
// A constant 268435456 bytes, whatever has been allocated so far.
int32 KRL_CALLBACK Host::SpaceThunk() { return 256 * 1024 * 1024; }

} // namespace krl
