// The revert block of a sequence that no file holds yet, for an export of an image that was
// not opened from one: the module saves only a document that carries this block, and writes
// the file from it.
#pragma once

#include <cstdint>
#include <vector>

namespace krlgimp {

// The 36 bytes exactly as the module's read start leaves them after reading a file of
// numFrames frames of width x frameHeight at fps frames a second: signature "Rand", the
// frame count, the duration (the whole sequence in milliseconds, 0 without a rate), the
// width, the height, no extra lines, the rate, a column gap of 10, the rows and columns of
// the module's grid, spare bytes zero; the numbers in this processor's byte order. The grid
// is derived for 1 <= frameHeight <= 30000 and numFrames >= 1; callers check what it gives.
std::vector<uint8_t> NewSequenceRevert(int16_t width, int16_t frameHeight, int32_t numFrames, int16_t fps);

} // namespace krlgimp
