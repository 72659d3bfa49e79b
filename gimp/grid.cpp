// The grid of a sequence and the names of its frame layers.
#include "grid.h"

#include "sequence.h"

namespace krlgimp {

// Checks the trailer's fields in order of dependence: a frame count first, then sizes of at least
// 1, then the products built from them. error must point to a string, which is written only when
// nothing is returned.
std::optional<Grid> Grid::Of(std::span<const uint8_t> revert, std::string* error) {
    // A block too short to hold a trailer holds no frames.
    const krldoc::Sequence t =
        revert.size() >= kRevertBytes ? krldoc::SequenceFieldsOfRevert(revert.first<36>()) : krldoc::Sequence{};
    Grid g;
    g.width = t.width;
    g.cellHeight = static_cast<int32_t>(t.height) + t.leading;
    g.vskip = t.vskip;
    g.rows = t.rows;
    g.columns = t.columns;
    g.numFrames = t.numFrames;
    g.framesPerSec = t.framesPerSec;
    if (g.numFrames < 1) {
        *error = "the file holds no frames";
        return std::nullopt;
    }
    if (g.width < 1 || g.cellHeight < 1 || g.vskip < 0 || g.rows < 1 || g.columns < 1) {
        *error = "the frames have no size (" + std::to_string(g.width) + " x " + std::to_string(g.cellHeight) + ")";
        return std::nullopt;
    }
    // Gaps lie only between columns: 3 columns of 100 pixels with a vskip of 4 make 300 + 8 = 308.
    // The products are taken in 64 bits so that large fields cannot wrap round below the limit;
    // within it, ImageWidth and ImageHeight fit their 32 bits.
    const int64_t w = int64_t{g.width} * g.columns + int64_t{g.columns - 1} * g.vskip;
    const int64_t h = int64_t{g.cellHeight} * g.rows;
    if (w > 32767 || h > 32767 || int64_t{g.rows} * g.columns < g.numFrames) {
        *error = "the grid of " + std::to_string(g.rows) + " x " + std::to_string(g.columns) + " frames of " +
                 std::to_string(g.width) + " x " + std::to_string(g.cellHeight) + " does not fit an image";
        return std::nullopt;
    }
    return g;
}

std::string Grid::FrameName(int32_t k) const {
    return "Frame " + std::to_string(k + 1) + " (" + std::to_string(FrameMilliseconds()) + "ms) (replace)";
}

std::optional<int32_t> Grid::FrameOfName(std::string_view name) const {
    constexpr std::string_view kPrefix = "Frame ";
    if (name.substr(0, kPrefix.size()) != kPrefix)
        return std::nullopt;
    size_t i = kPrefix.size();
    int64_t n = 0;
    const size_t digits = i;
    // Ends once n passes numFrames, which keeps n from overflowing on a long run of digits.
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && n <= numFrames)
        n = n * 10 + (name[i++] - '0');
    if (i == digits || n < 1 || n > numFrames)
        return std::nullopt;
    // In a sequence of 20 frames "Frame 12 (40ms)" gives 11, while "Frame 12 copy" gives nothing.
    if (i != name.size() && !(name.substr(i, 2) == " (" && name.back() == ')'))
        return std::nullopt;
    return static_cast<int32_t>(n - 1);
}

} // namespace krlgimp
