// krlhost join: frames put back together into a sequence through the module, whose save asks
// for them one cell at a time: the frames of a folder that frames wrote, or a new sequence of
// pictures, of raw frames or of a stream of PAM images.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "command_host.h"

namespace krlhost {

// Raw frames: width x height pixels of RGBA, 8 bits a channel, one frame after the other.
struct RawFrameSize {
    int32 width = 0, height = 0;
};

struct JoinRequest {
    // One folder (frame files and the document file as frames left them, or pictures only);
    // two or more pictures; "-" with raw; "-" or a file with pam.
    std::vector<std::string> inputs;
    std::string output;                // a file a module writes
    std::optional<int32> framesPerSec; // a new sequence's rate; 25 when not given
    bool convert = false;              // pictures other than 8-bit RGBA are converted, not refused
    std::string framesPerSecGiven;     // the rate as given when framesPerSec is it rounded
    std::optional<RawFrameSize> raw;   // --raw WxH: raw frames from standard input
    bool pam = false;                  // a stream of PAM images, each with its size
    unsigned threads = 0;              // threads decoding each PNG, 0 for one a core
    bool force = false;                // replace a hard-linked or read-only output
};

// The frame rate of a new sequence when none is given.
inline constexpr int32 kDefaultFramesPerSec = 25;

// Saves frames through the module: those of a folder frames wrote, or a new sequence of
// pictures, of raw frames or of a stream of PAM images. A missing, extra, resized or unreadable frame is refused with its
// name before anything is written; OUT is replaced only by a complete save.
Status RunJoin(const HostOptions& options, const JoinRequest& request);

} // namespace krlhost
