// A folder of frames, as frames writes it and join reads it back: one image file a frame,
// "frame-0001.png" on (PAM in a build without PNG), and the document file.
#pragma once

#include <string>

#include "host_images.h"

namespace krlhost {

// The folder's document file: the document chunk's bytes (document.h), which join needs.
inline constexpr const char* kDocumentFileName = "document.kino";

// The kind of frame file this build writes, and its extension.
ImageFileKind FrameKind();
const char* FrameExtension();

// Frame names in a folder of frames: "frame-" and the number from 1, zero-padded to the
// digits of the frame count (at least 4); the extension follows.
std::string FrameStem(int32 index, int32 numFrames);
// A name that frames writes: "frame-" and digits.
bool LooksLikeFrame(const std::string& name);

// The size of one frame file: the frame's stored lines, extra lines included.
ImageHeader FrameHeader(const Sequence& s);

std::string PathIn(const std::string& folder, const std::string& name);

} // namespace krlhost
