// A module's read start alone, for what it makes of a file without reading a frame: a host that
// refuses the frame buffer, which the module asks for once it has accepted the file, filled the
// revert block and described the image. So no frame is read or held, however large the trailer
// says the frames are, and a request for the buffer tells that the file was accepted.
#pragma once

#include <functional>
#include <vector>

#include "host.h"
#include "pixels.h"

namespace krl {

struct ReadStart {
    bool accepted = false; // the module asked for the frame buffer
    // How the open ended: the refused buffer's errOutOfMemory once accepted, else the module's
    // own refusal.
    Outcome outcome;
    std::vector<uint8_t> revert; // the revert block as read start left it
    ImageHeader image;           // the image the module described, when accepted
};

// Read start of the module at entry on the file given as dataFork. prepare, when given, readies
// the host first (the boxes the module may show, say).
ReadStart RunReadStart(PluginEntryProc entry, int dataFork, const std::function<void(Host&)>& prepare = {});

} // namespace krl
