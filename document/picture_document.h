// The document a picture is saved with. A picture carries its own in its chunk; an editor that
// drops the chunk leaves it to an original: the file the user names (--like ORIGINAL), else the
// Kinorelle file the picture replaces, when the module opens that to a grid of the picture's
// size. Every refusal is worded here, one line about the file it concerns, its name quoted.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>

#include "document.h"
#include "base/image_header.h"

namespace krldoc {

// The document of a file read through the format module (its read start alone), or the reason
// there is none; refused begins the reason when the module will not give one.
using ReadOriginal = std::function<Expected<Document>(const std::string& path, const std::string& refused)>;

// A save of a picture over a Kinorelle file.
struct PictureSave {
    std::string picture;             // the picture's file
    krl::ImageHeader image;          // the picture's size
    std::optional<std::string> like; // the original the user named
    std::string target;              // the Kinorelle file the save writes
    bool moduleReads = false;        // the module that writes target also reads
};

// The document found for a save, and what is said after it succeeded (empty: nothing).
struct SaveDocument {
    Document doc;
    std::string note;
};

// The document save takes: like's, else the picture's own (chunks, the verdict on its
// chunks), else target's when target is the picture's natural original; refused in one line.
Expected<SaveDocument> DocumentToSave(const PictureSave& save, const DocumentChunks& chunks, const ReadOriginal& read);

// The refusal of a picture whose document chunk is damaged (a wrong checksum, a second chunk,
// data that does not decode); ok when chunks found none of that.
Status RefuseDamagedChunk(const std::string& picture, const DocumentChunks& chunks);

} // namespace krldoc
