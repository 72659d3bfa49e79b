// The host side of the module interface: the parameter block, the state slot, the callbacks,
// and the selector sequences of an open and a save. A host program (the command line, an
// editor's plug-in) makes one Host per operation and hands it the file and where the pixels go
// or come from. The hooks let a host decide what its callbacks answer; tests build their
// scripted and recording hosts on them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "host/host_interface.h"
#include "pixels.h"
#include "stores.h"

namespace krl {

// How the host answers hostProc.
struct HostProcOffer {
    bool present = true;     // hostProc non-null
    bool getNudge = true;    // call 12 available
    bool setNudge = true;    // call 13 available
    Fixed nudge[2] = {0, 0}; // the host's distances, vertical first; call 13 replaces them
};

// The outcome of an open or a save: the first result that ended it (resultOk when it ran to
// the end) and the step that returned it.
struct Outcome {
    int16 result = resultOk;
    int16 failedSelector = -1; // the step that returned it, -1 for none
};

class Host {
public:
    Host();
    virtual ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The entry point of the module this host drives.
    void SetEntry(PluginEntryProc entry) { entry_ = entry; }

    // One call of the entry point with this host's record and state slot.
    int16 Call(int16 selector);
    int16 CallAbout();

    // Open: read prepare, start, continue while data is non-null, finish.
    Outcome Open(int fd, PixelSink& sink);
    // Save: options, estimate and write phases. The file is positioned at its start first.
    Outcome Save(int fd, PixelSource& source);

    FormatRecord& record() { return record_; }
    Handle& stateSlot() { return stateSlot_; }
    HandleStore& handles() { return handles_; }
    BufferStore& buffers() { return buffers_; }
    const BufferStore& buffers() const { return buffers_; }
    HostProcOffer& hostProc() { return hostProcOffer_; }
    PlatformData& platform() { return platform_; }

    // maxData offered before each prepare step.
    int32 memoryOffer = 64 * 1024 * 1024;
    // Asked by abortProc (Ctrl-C in the command-line host, a stopped transfer).
    std::function<bool()> abortHook;
    // Told every progressProc call.
    std::function<void(int32, int32)> progressHook;

    // Makes a revert block holding bytes and hands it to the module with the next calls.
    Handle AdoptRevert(const std::vector<uint8_t>& bytes);
    // The nudge distances offered through hostProc, vertical first, until the module sets its own.
    void OfferNudge(const std::array<Fixed, 2>& nudge);
    // A document handed over before a save: the module gets its revert block, and its nudge
    // distances through hostProc.
    void AdoptDocument(const std::vector<uint8_t>& revert, const std::array<Fixed, 2>& nudge);
    std::vector<uint8_t> RevertBytes() const;

protected:
    // What the callbacks do; each default serves the module as a plain host would.
    virtual bool AbortRequested() { return abortHook && abortHook(); }
    virtual void Progressed(int32 done, int32 total) {
        if (progressHook)
            progressHook(done, total);
    }
    virtual Handle NewHandle(int32 size) { return handles_.New(size); }
    virtual OSErr AllocateBuffer(int32 size, BufferID* id) { return buffers_.Allocate(size, id); }
    virtual Ptr LockBuffer(BufferID id) { return buffers_.Lock(id); }
    // Told after hostProc answered: the selector, the number asked about (call 0) and the
    // distances the module sent (call 13, vertical first; zero for the other calls).
    virtual void HostProcAnswered(int16 selector, int32 asked, const Fixed* sent) {
        (void)selector, (void)asked, (void)sent;
    }
    // Before every call of the entry point, and the seed of the result slot.
    virtual void BeforeCall() {}
    virtual int16 ResultSeed() const { return resultOk; }
    // After every step of an open or a save, with the record as the module left it.
    virtual void Stepped(int16 selector, int16 result) { (void)selector, (void)result; }

private:
    static Host* current_;
    static Boolean KRL_CALLBACK AbortThunk();
    static void KRL_CALLBACK ProgressThunk(int32 done, int32 total);
    static Handle KRL_CALLBACK NewHandleThunk(int32 size);
    static void KRL_CALLBACK DisposeHandleThunk(Handle h);
    static void KRL_CALLBACK HostProcThunk(int16 selector, int32* data);
    static OSErr KRL_CALLBACK AllocateThunk(int32 size, BufferID* id);
    static Ptr KRL_CALLBACK LockThunk(BufferID id, Boolean moveHigh);
    static void KRL_CALLBACK UnlockThunk(BufferID id);
    static void KRL_CALLBACK FreeThunk(BufferID id);
    static int32 KRL_CALLBACK SpaceThunk();

    int16 Step(int16 selector);
    int16 Enter(int16 selector, FormatRecord* record);

    PluginEntryProc entry_ = nullptr;
    FormatRecord record_{};
    PlatformData platform_{};
    BufferProcs bufferProcs_{};
    Handle stateSlot_ = nullptr;
    HandleStore handles_;
    BufferStore buffers_;
    HostProcOffer hostProcOffer_;
};

} // namespace krl
