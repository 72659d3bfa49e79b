// Opening a sequence in GIMP: the grid image or one layer per frame, with the document kept
// as a parasite for the export.
#pragma once

#include <string>

#include "document/document.h"
#include "gimp_api.h"
#include "plugin.h"

namespace krlgimp {

// The sequence at filename as a GIMP image, or why not.
Expected<gint32> Load(const std::string& filename, krldoc::Arrangement arrangement);

// A preview for GIMP's Open dialog: an image of the first frame no larger than size x size,
// and the width and height of one frame (its height with the leading lines), which GIMP's Open
// dialog shows under the preview. Only the first frame is read.
struct Thumbnail {
    gint32 image = -1;
    gint width = 0, height = 0;
};
Expected<Thumbnail> LoadThumbnail(const std::string& filename, gint size);

} // namespace krlgimp
