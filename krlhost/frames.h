// krlhost frames and join: a sequence taken apart into one image file per frame, so that the
// frames can be edited in any tool that handles image sequences, and put back together. Both
// go through the module (its open hands over the cells, its save asks for them) and hold one
// frame and one image row at a time, whatever the length of the sequence.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands.h"

namespace krl {

// The folder's document file: the document chunk's bytes (document.h), which join needs.
inline constexpr const char* kDocumentFileName = "document.kino";

// The operand that names standard input or output instead of a file or folder.
inline constexpr const char* kStandardStream = "-";

struct FramesRequest {
    std::string input;  // a file a module reads
    std::string folder; // created whole when missing; else must hold no frames yet; "-": standard output
    unsigned threads = 0; // threads compressing each PNG, 0 for one a core
    bool pam = false;     // to standard output: a stream of PAM images, not raw RGBA
};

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

// Writes frame-0001.png ... (PAM in a build without PNG) and document.kino into the folder.
// A missing folder is built under a temporary name beside it and renamed into place at the
// end, never over one another writer made meanwhile; one that is there is claimed by its
// document file first, so that one writer alone fills it. On any failure every file it wrote
// is removed again (with the temporary folder). To standard output, the frames' stored lines
// go out as raw RGBA one frame after the other, or as a stream of PAM images (pam).
Status RunFrames(const HostOptions& options, const FramesRequest& request);
// Saves frames through the module: those of a folder frames wrote, or a new sequence of
// pictures, of raw frames or of a stream of PAM images. A missing, extra, resized or unreadable frame is refused with its
// name before anything is written; OUT is replaced only by a complete save.
Status RunJoin(const HostOptions& options, const JoinRequest& request);

} // namespace krl
