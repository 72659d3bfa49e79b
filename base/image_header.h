// The description of an image every reader and writer of the host side shares: the record's
// terms (mode, bits per channel, channels, size) in fixed-width integers, and the largest
// dimension any host carries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace krl {

// The largest dimension the host record can carry (its imageSize is 16-bit).
inline constexpr int64_t kMaxImageDimension = 32767;

// An image as the record describes it: mode (0 bitmap, 1 grey, 2 indexed, 3 RGB), bits per
// channel and channel count, and its size. Rows in memory hold planes samples per pixel, one
// byte per sample at depth 8 or less, two (host byte order) at depth 16.
struct ImageHeader {
    int16_t mode = 3;
    int16_t depth = 8;
    int16_t planes = 4;
    int32_t width = 0;
    int32_t height = 0;

    int32_t SampleBytes() const { return depth > 8 ? 2 : 1; }
    int32_t PixelBytes() const { return planes * SampleBytes(); }
    size_t RowBytes() const { return static_cast<size_t>(width) * static_cast<size_t>(PixelBytes()); }
    bool IsRgba8() const { return mode == 3 && depth == 8 && planes == 4; }
};

} // namespace krl
