// A Kinorelle input's end, read once on the descriptor the module is handed, before the module
// sees the file, and judged as file_end.h says for a host that loads the module: a file too
// short for the frames a command reads is refused before the module borrows a frame's buffer
// (a trailer of a few bytes may claim frames of 2 GB); a trailer the module refuses goes to the
// module, and its refusal is told from the same end (krldoc::OpenFailure).
#pragma once

#include <cstdint>
#include <string>

#include "hostlib/catalog.h"
#include "document/file_end.h"
#include "host_names.h"
#include "krlhost/system/host_platform.h"
#include "base/status.h"

namespace krlhost {

// The frames an open reads: all of them.
inline constexpr int32_t kEveryFrame = INT32_MAX;

// The end of input, open as in for plugin's module; an error when the module reads another
// format than Kinorelle (whose end judges nothing) or the end cannot be read.
Expected<krldoc::FileEnd> ReadInputEnd(const PluginEntry& plugin, const ModuleInput& in);

// Refuses input, whose end is end, when its trailer is one the module accepts but the file
// cannot hold the frames the command reads (frames 1: the first, for a preview; else all):
// "INPUT: cannot open: " and krldoc::CheckBeforeModule's words. Passes everything else, for the
// module to answer.
Status CheckFramesFit(const Expected<krldoc::FileEnd>& end, const std::string& input, int32_t frames);

} // namespace krlhost
