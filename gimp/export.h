// Exporting a GIMP image into a Kinorelle sequence through the module's save: an image opened
// from a sequence goes back into that sequence's geometry; any other image becomes a new
// sequence, one frame per layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gimp_api.h"
#include "plugin.h"

namespace krlgimp {

// Writes image to filename. A target that is not a regular file (a named pipe, a folder...),
// one with other hard links or a read-only one is refused before anything is asked or done,
// as krlhost refuses it unforced. In interactive and last-values runs GIMP's export dialog
// then offers what the module needs (alpha, merged layers, RGB), and a new sequence's rate is
// asked for; a cancel there ends it as stopped. Any other failure says why, the module's own
// message included. An image opened from a sequence whose mode, precision or size has changed
// since is exported as a new sequence, with a note saying so. A new sequence gets rate frames
// a second when it is given (file-krl-save2's argument), else the rate its layers' names give
// or, interactively, the one entered; when the names' delays differ, a note gives the rate
// taken.
constexpr int16_t kMaxFrameRate = 1000;
Status Export(GimpRunMode mode, gint32 image, gint32 drawable, const std::string& filename,
              std::optional<int16_t> rate = std::nullopt);

} // namespace krlgimp
