// krlhost frames and join: a sequence taken apart into one image file per frame, so that the
// frames can be edited in any tool that handles image sequences, and put back together. Both
// go through the module (its open hands over the cells, its save asks for them) and hold one
// frame and one image row at a time, whatever the length of the sequence.
#pragma once

#include <string>

#include "commands.h"

namespace krl {

// The folder's document file: the document chunk's bytes (document.h), which join needs.
inline constexpr const char* kDocumentFileName = "document.kino";

struct FramesRequest {
    std::string input;  // a file a module reads
    std::string folder; // created when missing; must hold no frames yet
    unsigned threads = 0; // threads compressing each PNG, 0 for one a core
};

struct JoinRequest {
    std::string folder; // frame files and the document file, as frames left them
    std::string output; // a file a module writes
    unsigned threads = 0; // threads decoding each PNG, 0 for one a core
};

// Writes frame-0001.png ... (PAM in a build without PNG) and document.kino into the folder.
// On any failure every file it wrote is removed again (and the folder, when it made it).
Status RunFrames(const HostOptions& options, const FramesRequest& request);
// Saves the frames of the folder through the module. A missing, extra or resized frame is
// refused with its name before anything is written; OUT is replaced only by a complete save.
Status RunJoin(const HostOptions& options, const JoinRequest& request);

} // namespace krl
