// Exporting a GIMP image into a Kinorelle sequence through the module's save: an image opened
// from a sequence goes back into that sequence's geometry; any other image becomes a new
// sequence, one frame per layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gimp_api.h"

namespace krlgimp {

// Writes image to filename. In interactive and last-values runs GIMP's export dialog first
// offers what the module needs (alpha, merged layers, RGB), and a new sequence's rate is asked
// for; a cancel there gives GIMP_PDB_CANCEL. Any other failure gives
// GIMP_PDB_EXECUTION_ERROR with the reason, the module's own message included, in *error.
GimpPDBStatusType Export(GimpRunMode mode, gint32 image, gint32 drawable, const std::string& filename,
                         std::string* error);

// The frame rate the layers' names give in GIMP's form "(Nms)": the most common delay among
// them (the lowest layer's first when delays are as common), 1000 / N to the nearest, at least
// 1; nothing when no name carries a delay of more than 0.
std::optional<int16_t> RateOfLayerNames(const std::vector<std::string>& names);

} // namespace krlgimp
