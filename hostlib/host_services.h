// The host side of the module interface: handles, pixel buffers, callbacks and the selector
// sequences of an open and a save. Every service can be scripted and observed, so tests can
// drive a module through exactly the paths a real editor would take, and make any of them
// fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_interface.h"

namespace krl {

// hostNewHdl's handles: a master pointer and a block. In moving mode every block is moved to
// fresh memory between calls, so a module that keeps a pointer into one fails.
class HandleStore {
public:
    Handle New(int32 size);
    // Moves every block to a new address (the old memory is released) and updates its master
    // pointer.
    void MoveAll();
    int32 SizeOf(Handle h) const;
    std::vector<uint8_t> Bytes(Handle h) const;
    // Makes the n-th call of New from now return null; 0 clears it.
    void FailNth(int n) { failAt_ = n == 0 ? 0 : requests_ + n; }
    int Requests() const { return requests_; }
    int Live() const { return static_cast<int>(blocks_.size()); }

private:
    struct Block {
        std::unique_ptr<Ptr> master;
        std::unique_ptr<char[]> bytes;
        int32 size;
    };
    std::vector<Block> blocks_;
    int requests_ = 0;
    int failAt_ = 0;
};

// allocateProc / lockProc / freeProc. Each buffer is surrounded by guard bytes so that a
// write past either end is seen; every call is counted.
class BufferStore {
public:
    ~BufferStore();
    OSErr Allocate(int32 size, BufferID* id);
    Ptr Lock(BufferID id);
    void Free(BufferID id);

    // The next allocation (and every later one, with sticky) returns code; with
    // giveBufferAnyway the buffer is still handed out.
    void FailAllocate(OSErr code, bool giveBufferAnyway = false) {
        failCode_ = code;
        giveAnyway_ = giveBufferAnyway;
    }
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
    };
    bool LiveGuardsIntact() const;
    bool CheckGuards(const Buffer& b) const;
    Buffer* Find(BufferID id);
    std::vector<Buffer> buffers_;
    OSErr failCode_ = 0;
    bool giveAnyway_ = false;
    int allocations_ = 0, locks_ = 0, frees_ = 0, badFrees_ = 0;
    int32 lastSize_ = 0;
    mutable bool guardsIntact_ = true;
};

struct ProgressCall {
    int32 done;
    int32 total;
};

struct HostProcCall {
    int16 selector;
    int32 value;           // call 0: the number asked about, as passed in
    Fixed sent[2] = {0, 0}; // call 13: the distances the module sent, vertical first
};

// How the host answers hostProc.
struct HostProcOffer {
    bool present = true;    // hostProc non-null
    bool getNudge = true;   // call 12 available
    bool setNudge = true;   // call 13 available
    Fixed nudge[2] = {0, 0}; // the host's distances, vertical first; call 13 replaces them
};

// A pixel image in the layout the host keeps: rows of width pixels, each pixel planes bytes
// of depth 8 (other depths are described but hold depth * planes / 8 bytes per pixel).
struct Image {
    int16 mode = 3;
    int16 depth = 8;
    int16 planes = 4;
    int32 width = 0;
    int32 height = 0;
    std::vector<uint8_t> pixels;

    int32 PixelBytes() const { return depth * planes / 8; }
    size_t RowBytes() const { return static_cast<size_t>(width) * PixelBytes(); }
    uint8_t* At(int32 x, int32 y) { return pixels.data() + y * RowBytes() + static_cast<size_t>(x) * PixelBytes(); }
    const uint8_t* At(int32 x, int32 y) const {
        return pixels.data() + y * RowBytes() + static_cast<size_t>(x) * PixelBytes();
    }
};

// Where an open's pixels go and a save's pixels come from. The default in-memory image serves
// both; a streaming host supplies its own.
class PixelSink {
public:
    virtual ~PixelSink() = default;
    // Read start's image description. Return false to refuse an image the host cannot hold.
    virtual bool Begin(int16 mode, int16 depth, int16 planes, int32 width, int32 height) = 0;
    // The pixels of rect in the module's buffer, as the record describes them.
    virtual void Put(const FormatRecord& record) = 0;
    virtual bool End() { return true; }
};

class PixelSource {
public:
    virtual ~PixelSource() = default;
    virtual int16 Mode() const = 0;
    virtual int16 Depth() const = 0;
    virtual int16 Planes() const = 0;
    virtual int32 Width() const = 0;
    virtual int32 Height() const = 0;
    // Fills the module's buffer with the pixels of record.theRect.
    virtual void Get(FormatRecord& record) = 0;
};

class ImageSink final : public PixelSink {
public:
    explicit ImageSink(Image& image) : image_(image) {}
    bool Begin(int16 mode, int16 depth, int16 planes, int32 width, int32 height) override;
    void Put(const FormatRecord& record) override;
    int OutOfImageRects() const { return badRects_; }

private:
    Image& image_;
    int badRects_ = 0;
};

class ImageSource final : public PixelSource {
public:
    explicit ImageSource(const Image& image) : image_(image) {}
    int16 Mode() const override { return image_.mode; }
    int16 Depth() const override { return image_.depth; }
    int16 Planes() const override { return image_.planes; }
    int32 Width() const override { return image_.width; }
    int32 Height() const override { return image_.height; }
    void Get(FormatRecord& record) override;
    std::vector<Rect> requested; // every rectangle asked for, in order

private:
    const Image& image_;
};

// True when rect lies inside an image of width x height and is not inverted.
bool RectInside(const Rect& r, int32 width, int32 height);

// One step of an operation, as a host would record it.
struct StepCall {
    int16 selector;
    int16 result;
    Rect rect;      // theRect after the call
    int32 rowBytes; // rowBytes after the call
    bool dataNull;  // data after the call
};

// The outcome of an open or a save: the first result that ended it (resultOk when it ran to
// the end) and the finish step's own result.
struct Outcome {
    int16 result = resultOk;
    int16 failedSelector = -1; // the step that returned it, -1 for none
};

class Host {
public:
    Host();
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The entry point of the module this host drives.
    void SetEntry(PluginEntryProc entry) { entry_ = entry; }

    // One call of the entry point with this host's record and state slot. The result slot
    // starts as resultSlotSeed so a test can see whether the module wrote it.
    int16 Call(int16 selector);
    int16 CallAbout();
    int16 resultSlotSeed = 0x7777;

    // Open: read prepare, start, continue while data is non-null, finish.
    Outcome Open(int fd, PixelSink& sink);
    // Save: options, estimate and write phases. The file is positioned at its start first.
    Outcome Save(int fd, PixelSource& source);

    FormatRecord& record() { return record_; }
    Handle& stateSlot() { return stateSlot_; }
    HandleStore& handles() { return handles_; }
    BufferStore& buffers() { return buffers_; }
    HostProcOffer& hostProc() { return hostProcOffer_; }
    PlatformData& platform() { return platform_; }

    // Scripting.
    int32 memoryOffer = 64 * 1024 * 1024; // maxData before each prepare step
    bool moveBlocksBetweenCalls = false;
    int abortOnCall = 0;      // abortProc answers true on this call (from 1), 0 never
    bool abortAlways = false; // every abortProc call answers true from then on
    std::function<bool()> abortHook; // asked when set (Ctrl-C in the command-line host)
    std::function<void(int32, int32)> progressHook;

    // Observations.
    std::vector<ProgressCall> progress;
    std::vector<HostProcCall> hostProcCalls;
    std::vector<StepCall> steps;
    int abortCalls = 0;

    // Forgets what was observed; keeps the state slot, the revert block and the script.
    void ClearObservations();

    // Makes a revert block holding bytes and hands it to the module with the next calls.
    Handle AdoptRevert(const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> RevertBytes() const;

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
