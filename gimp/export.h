// Exporting a GIMP image into a Kinorelle sequence through the module's save.
#pragma once

#include <string>

#include "gimp_api.h"

namespace krlgimp {

// Writes image to filename; false with the reason in *error.
bool Export(gint32 image, const std::string& filename, std::string* error);

} // namespace krlgimp
