// A host that lets only a module's read start run: it refuses the frame buffer, which the module
// asks for once it has accepted the file, filled the revert block and described the image. So
// no frame is read or held, however large the trailer says the frames are, and a request for
// the buffer tells that the file was accepted.
#pragma once

#include "host.h"
#include "host_names.h"

namespace krlhost {

class ReadStartHost : public Host {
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

} // namespace krlhost
