// Exporting a GIMP image into a Kinorelle sequence through the module's save: an image opened
// from a sequence goes back into that sequence's geometry; any other image becomes a new
// sequence, one frame per layer.
#pragma once

#include <string>

#include "gimp_api.h"
#include "plugin.h"

namespace krlgimp {

// Writes image to filename. A target that is not a regular file (a named pipe, a folder...),
// one with other hard links or a read-only one is refused before anything is asked or done,
// as krlhost refuses it unforced. In interactive and last-values runs GIMP's export dialog
// then offers what the module needs (alpha, merged layers, RGB), and a new sequence's rate is
// asked for; a cancel there ends it as stopped. Any other failure says why, the module's own
// message included.
Status Export(GimpRunMode mode, gint32 image, gint32 drawable, const std::string& filename);

} // namespace krlgimp
