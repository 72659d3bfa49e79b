// Read start alone: the buffer refused, a stop asked at the first read continue should a module
// go on without one, and no pixel taken.
#include "read_start.h"

namespace krl {

namespace {

class ReadStartHost final : public Host {
public:
    bool bufferAsked() const { return bufferAsked_; }

protected:
    OSErr AllocateBuffer(int32, BufferID*) override {
        bufferAsked_ = true;
        return errOutOfMemory;
    }

private:
    bool bufferAsked_ = false;
};

// Takes the image description and no pixel.
class DescriptionOnly final : public PixelSink {
public:
    bool Begin(const ImageHeader&, const DocumentState&) override { return true; }
    void Put(const FormatRecord&) override {}
};

} // namespace

ReadStart RunReadStart(PluginEntryProc entry, int dataFork, const std::function<void(Host&)>& prepare) {
    ReadStartHost host;
    host.SetEntry(entry);
    if (prepare)
        prepare(host);
    host.abortHook = [] { return true; };
    DescriptionOnly sink;
    ReadStart out;
    out.outcome = host.Open(dataFork, sink);
    out.accepted = host.bufferAsked();
    out.revert = host.RevertBytes();
    const FormatRecord& r = host.record();
    out.image = {r.imageMode, r.depth, r.planes, r.imageSize.h, r.imageSize.v};
    return out;
}

} // namespace krl
