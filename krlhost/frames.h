// krlhost frames: a sequence taken apart into one image file per frame, so that the frames can
// be edited in any tool that handles image sequences (join puts them back together), or sent
// down a pipe one after the other. It goes through the module (its open hands over the cells)
// and holds one frame and one image row at a time, whatever the length of the sequence.
#pragma once

#include <string>

#include "command.h"

namespace krlhost {

struct FramesRequest {
    std::string input;  // a file a module reads
    std::string folder; // created whole when missing; else must hold no frames yet; "-": standard output
    unsigned threads = 0; // threads compressing each PNG, 0 for one a core
    bool pam = false;     // to standard output: a stream of PAM images, not raw RGBA
};

// Writes frame-0001.png ... (PAM in a build without PNG) and document.kino into the folder.
// A missing folder is built under a temporary name beside it and renamed into place at the
// end, never over one another writer made meanwhile; one that is there is claimed by its
// document file first, so that one writer alone fills it. On any failure every file it wrote
// is removed again (with the temporary folder). To standard output, the frames' stored lines
// go out as raw RGBA one frame after the other, or as a stream of PAM images (pam).
Status RunFrames(const HostOptions& options, const FramesRequest& request);

} // namespace krlhost
