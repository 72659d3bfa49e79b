// Opening a sequence in GIMP: the grid image or one layer per frame, with the document kept
// as a parasite for the export.
#pragma once

#include <string>

#include "gimp_api.h"
#include "parasite.h"

namespace krlgimp {

// The sequence at filename as a GIMP image, or -1 with the reason in *error.
gint32 Load(const std::string& filename, Arrangement arrangement, std::string* error);

// A preview for GIMP's Open dialog: an image of the first frame no larger than size x size,
// and the width and height of the image the sequence opens as (its grid). Only the first
// frame is read. image -1 with the reason in *error.
struct Thumbnail {
    gint32 image = -1;
    gint width = 0, height = 0;
};
Thumbnail LoadThumbnail(const std::string& filename, gint size, std::string* error);

} // namespace krlgimp
