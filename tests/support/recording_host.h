// The tests' host: the public Host with every callback scripted and observed. It can make any
// service fail, answer abortProc on a chosen call, move every handle block between calls, and
// records each step, progress call and hostProc call, so a test drives a module through exactly
// the paths a real editor would take and checks what the module did on each.
#pragma once

#include <vector>

#include "hostlib/host.h"

namespace krl {

struct ProgressCall {
    int32 done;
    int32 total;
};

struct HostProcCall {
    int16 selector;
    int32 value;            // call 0: the number asked about, as passed in
    Fixed sent[2] = {0, 0}; // call 13: the distances the module sent, vertical first
};

// One step of an operation, as the record stood after it.
struct StepCall {
    int16 selector;
    int16 result;
    Rect rect;      // theRect after the call
    int32 rowBytes; // rowBytes after the call
    bool dataNull;  // data after the call
};

class RecordingHost : public Host {
public:
    // Scripting.
    bool moveBlocksBetweenCalls = false;
    int abortOnCall = 0;      // abortProc answers true on this call (from 1), 0 never
    bool abortAlways = false; // every abortProc call answers true from then on
    int16 resultSlotSeed = 0x7777; // the result slot before each call, to see whether the module wrote it

    // Makes the n-th hostNewHdl call from now return null; 0 clears it.
    void FailNthHandle(int n) { handleFailAt_ = n == 0 ? 0 : handles().Requests() + n; }
    // The next allocateProc call returns code (0 clears it); with lendAnyway the buffer is
    // still handed out.
    void FailAllocate(OSErr code, bool lendAnyway = false) {
        allocateCode_ = code;
        lendAnyway_ = lendAnyway;
    }

    // Observations.
    std::vector<ProgressCall> progress;
    std::vector<HostProcCall> hostProcCalls;
    std::vector<StepCall> steps;
    std::vector<int32> allocationSizes; // every size passed to allocateProc
    int abortCalls = 0;

    // Forgets what was observed; keeps the state slot, the revert block and the script.
    void ClearObservations() {
        progress.clear();
        hostProcCalls.clear();
        steps.clear();
        allocationSizes.clear();
        abortCalls = 0;
    }

protected:
    bool AbortRequested() override {
        ++abortCalls;
        if (Host::AbortRequested())
            return true;
        return abortAlways || abortCalls == abortOnCall;
    }
    void Progressed(int32 done, int32 total) override {
        progress.push_back({done, total});
        Host::Progressed(done, total);
    }
    Handle NewHandle(int32 size) override {
        if (handleFailAt_ != 0 && handles().Requests() + 1 == handleFailAt_) {
            handleFailAt_ = 0;
            (void)handles().New(-1); // counted as a request, and refused
            return nullptr;
        }
        return Host::NewHandle(size);
    }
    OSErr AllocateBuffer(int32 size, BufferID* id) override {
        allocationSizes.push_back(size);
        const OSErr code = allocateCode_;
        const bool lend = code == 0 || lendAnyway_;
        allocateCode_ = 0;
        lendAnyway_ = false;
        if (!lend) {
            // Counted and remembered as any request is, and refused.
            const int32 cap = buffers().sizeCap;
            buffers().sizeCap = -1;
            (void)buffers().Allocate(size, id);
            buffers().sizeCap = cap;
            return code;
        }
        const OSErr lent = Host::AllocateBuffer(size, id);
        return lent != resultOk ? lent : code;
    }
    void HostProcAnswered(int16 selector, int32 asked, const Fixed* sent) override {
        hostProcCalls.push_back({selector, asked, {sent[0], sent[1]}});
    }
    void BeforeCall() override {
        if (moveBlocksBetweenCalls)
            handles().MoveAll();
    }
    int16 ResultSeed() const override { return resultSlotSeed; }
    void Stepped(int16 selector, int16 result) override {
        const FormatRecord& r = const_cast<RecordingHost*>(this)->record();
        steps.push_back({selector, result, r.theRect, r.rowBytes, r.data == nullptr});
    }

private:
    int handleFailAt_ = 0;
    OSErr allocateCode_ = 0;
    bool lendAnyway_ = false;
};

// A save from an Image in memory that records every rectangle asked for.
class RecordingImageSource : public ImageSource {
public:
    using ImageSource::ImageSource;
    void Get(FormatRecord& record) override {
        requested.push_back(record.theRect);
        ImageSource::Get(record);
    }
    std::vector<Rect> requested; // in order
};

} // namespace krl
