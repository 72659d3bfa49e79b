#include "new_sequence.h"

#include <cstring>

namespace krlgimp {

std::vector<uint8_t> NewSequenceRevert(int16_t width, int16_t frameHeight, int32_t numFrames, int16_t fps) {
    // A grid column holds at most 30000 lines: the fewest columns that keep within that, then
    // the fewest rows that hold every frame in them.
    const int64_t maxrows = frameHeight > 0 ? 30000 / frameHeight : 1;
    int64_t rows = numFrames, columns = 1;
    if (maxrows > 0 && numFrames > maxrows) {
        columns = (numFrames + maxrows - 1) / maxrows;
        rows = (numFrames + columns - 1) / columns;
    }
    const int32_t duration = fps > 0 ? static_cast<int32_t>(int64_t{numFrames} * 1000 / fps) : 0;
    std::vector<uint8_t> block(36, 0);
    auto put = [&block](size_t at, auto value) { std::memcpy(block.data() + at, &value, sizeof value); };
    put(0, int32_t{0x52616E64}); // "Rand" as the module reads it, most significant byte first
    put(4, numFrames);
    put(8, duration);
    put(12, width);
    put(14, frameHeight);
    put(16, int16_t{0});
    put(18, fps);
    put(20, int16_t{10});
    put(22, static_cast<int16_t>(rows));
    put(24, static_cast<int16_t>(columns));
    return block;
}

} // namespace krlgimp
