// Opening a sequence in GIMP: the grid image or one layer per frame, with the document kept
// as a parasite for the export.
#pragma once

#include <string>

#include "gimp_api.h"
#include "parasite.h"

namespace krlgimp {

// The sequence at filename as a GIMP image, or -1 with the reason in *error.
gint32 Load(const std::string& filename, Arrangement arrangement, std::string* error);

} // namespace krlgimp
