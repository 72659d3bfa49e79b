// krlhost info: what a person wants to know of a sequence before opening it, read through the
// module's read start (which gives the trailer and the grid image without reading a frame),
// with the file's length against the one its trailer implies, and, for a file the module
// refuses, why in plain words.
#pragma once

#include <string>
#include <vector>

#include "command.h"

namespace krlhost {

struct InfoRequest {
    std::vector<std::string> files;
    bool json = false; // one JSON array on standard output, an object per file
};

// Describes every file on standard output. Each file that cannot be opened gets its line on
// standard error as well, and the command fails (exit 1) when there was one.
Status RunInfo(const HostOptions& options, const InfoRequest& request);

} // namespace krlhost
