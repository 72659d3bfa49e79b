// What krlhost tells of a Kinorelle file from its length and its trailer alone, before and after
// its module reads it: a file too short for the frames a command reads is refused before the
// module borrows a frame's buffer (a trailer of a few bytes may claim frames of 2 GB), and a
// trailer the module refuses is explained in the words info uses, where the module only says
// that it cannot read the file.
#pragma once

#include <cstdint>
#include <string>

#include "catalog.h"
#include "host_names.h"
#include "status.h"

namespace krlhost {

// The frames an open reads: all of them.
inline constexpr int32_t kEveryFrame = INT32_MAX;

// Refuses input, a file plugin reads, when its trailer is one the module accepts but the file
// cannot hold the frames the command reads (frames 1: the first, for a preview; else all), by
// the document library's CheckFileHolds.
// Passes what it cannot judge (a file of another module's format, a trailer the module
// refuses, a file it cannot read), for the module to answer.
Status CheckFramesFit(const PluginEntry& plugin, const std::string& input, int32_t frames);

// Why plugin's module failed to open input with result: the reason it refuses the file's
// trailer, as info gives it, when it refuses the trailer; else the result in words.
std::string OpenRefusal(const PluginEntry& plugin, const std::string& input, int16_t result);

} // namespace krlhost
