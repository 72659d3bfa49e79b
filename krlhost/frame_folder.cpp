// The names of a folder of frames.
#include "frame_folder.h"

#include <algorithm>
#include <filesystem>

namespace krlhost {

ImageFileKind FrameKind() { return kHavePng ? ImageFileKind::png : ImageFileKind::pam; }
const char* FrameExtension() { return FrameKind() == ImageFileKind::png ? ".png" : ".pam"; }

std::string FrameStem(int32 index, int32 numFrames) {
    // Widened before the 1 is added, so the largest int32 index cannot overflow.
    const std::string number = std::to_string(int64_t{index} + 1);
    // With 12000 frames the width is 5 and index 6 gives "frame-00007"; equal widths make name
    // order frame order.
    const size_t digits = std::max<size_t>(4, std::to_string(numFrames).size());
    // Unguarded, the unsigned subtraction would wrap for a number longer than the width.
    return "frame-" + std::string(digits > number.size() ? digits - number.size() : 0, '0') + number;
}

// Searching back from position 0 tests the start of the name alone.
bool LooksLikeFrame(const std::string& name) { return name.rfind("frame-", 0) == 0; }

ImageHeader FrameHeader(const Sequence& s) {
    ImageHeader h;
    h.width = s.width;
    h.height = static_cast<int32>(s.FrameHeight());
    return h;
}

std::string PathIn(const std::string& folder, const std::string& name) {
    return (std::filesystem::path(folder) / name).string();
}

} // namespace krlhost
