// krlhost thumbnail: a small picture of a sequence's first frames for file managers (the
// freedesktop thumbnailer entry runs it). The frames are scaled down as the module hands over
// their cells, and the open is stopped as soon as the last of them has arrived, so neither
// the grid nor more than the first frames are ever read or held.
#pragma once

#include <string>

#include "command.h"

namespace krlhost {

inline constexpr int kThumbnailDefaultSize = 256;
inline constexpr int kThumbnailMaxSize = 4096;

struct ThumbnailRequest {
    std::string input;  // a file a module reads
    std::string output; // a PNG whatever its name (file managers pass temporary names); .pam for PAM
    int size = kThumbnailDefaultSize; // at most this many pixels a side
    bool force = false; // replace an output with other hard links, or a read-only one
};

// The first frame, or the first two side by side, or the first four two by two (as many as the
// sequence has), scaled by the average of the pixels each output pixel covers, never enlarged.
Status RunThumbnail(const HostOptions& options, const ThumbnailRequest& request);

} // namespace krlhost
