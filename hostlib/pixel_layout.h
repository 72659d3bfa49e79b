// The module's layout of a rectangle in its pixel buffer (theRect, rowBytes, colBytes,
// planeBytes, loPlane..hiPlane) against the host's rows of interleaved pixels: one place that
// says how many buffer bytes a rectangle spans and which buffer bytes belong to which pixel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_interface.h"

namespace krl {

// Bytes that the rectangle's pixels span in the module's buffer; 0 for an empty rectangle.
inline int64_t BufferExtent(const FormatRecord& rec, int32 sampleBytes) {
    const int64_t w = rec.theRect.right - rec.theRect.left;
    const int64_t h = rec.theRect.bottom - rec.theRect.top;
    if (w <= 0 || h <= 0)
        return 0;
    return (h - 1) * rec.rowBytes + (w - 1) * rec.colBytes + (rec.hiPlane - rec.loPlane) * rec.planeBytes + sampleBytes;
}

// The planes named lie inside a pixel of planes channels and every distance is non-negative.
inline bool LayoutUsable(const FormatRecord& rec, int16 planes) {
    return rec.loPlane >= 0 && rec.loPlane <= rec.hiPlane && rec.hiPlane < planes && rec.rowBytes >= 0 &&
           rec.colBytes >= 0 && rec.planeBytes >= 0;
}

// Calls f(bufferOffset, rowOffset, bytes) for every run of image row y inside the rectangle,
// rowOffset counted from the start of that row of the host's image (pixels of planes channels
// of sampleBytes each). One run per row when the buffer holds whole pixels packed as the host
// does; one run per sample otherwise. The layout must be usable (LayoutUsable).
template <typename F>
void ForEachRowRun(const FormatRecord& rec, int16 planes, int32 sampleBytes, int32 y, F f) {
    const Rect& r = rec.theRect;
    const int32 width = r.right - r.left;
    const size_t pixelBytes = static_cast<size_t>(planes) * static_cast<size_t>(sampleBytes);
    const size_t bufferRow = static_cast<size_t>(y - r.top) * static_cast<size_t>(rec.rowBytes);
    const size_t imageAt = static_cast<size_t>(r.left) * pixelBytes;
    const bool packed = rec.loPlane == 0 && rec.hiPlane == planes - 1 &&
                        static_cast<size_t>(rec.colBytes) == pixelBytes && rec.planeBytes == sampleBytes;
    if (packed) {
        f(bufferRow, imageAt, static_cast<size_t>(width) * pixelBytes);
        return;
    }
    const size_t s = static_cast<size_t>(sampleBytes);
    for (int32 x = 0; x < width; ++x)
        for (int16 p = rec.loPlane; p <= rec.hiPlane; ++p)
            f(bufferRow + static_cast<size_t>(x) * static_cast<size_t>(rec.colBytes) +
                  static_cast<size_t>(p - rec.loPlane) * static_cast<size_t>(rec.planeBytes),
              imageAt + static_cast<size_t>(x) * pixelBytes + static_cast<size_t>(p) * s, s);
}

} // namespace krl
