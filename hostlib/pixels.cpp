// Cells copied between the module's buffer and an image in memory.
#include "pixels.h"

#include <cstring>

#include "pixel_layout.h"

namespace krl {

bool RectInside(const Rect& r, int32 width, int32 height) {
    return r.left >= 0 && r.top >= 0 && r.left <= r.right && r.top <= r.bottom && r.right <= width &&
           r.bottom <= height;
}

namespace {

// Calls f(bufferOffset, imageOffset, bytes) for every run of the rectangle in the image. Runs
// that continue each other in both (the rows of a rectangle as wide as the image, in a buffer
// without padding) go as one: a tall narrow image is one copy, not one a row.
template <typename F>
void ForEachRun(const FormatRecord& rec, const Image& image, F f) {
    size_t pendingAt = 0, pendingTo = 0, pendingBytes = 0;
    for (int32 y = rec.theRect.top; y < rec.theRect.bottom; ++y) {
        const size_t row = static_cast<size_t>(y) * image.RowBytes();
        ForEachRowRun(rec, image.planes, image.SampleBytes(), y, [&](size_t at, size_t inRow, size_t n) {
            if (pendingBytes > 0 && at == pendingAt + pendingBytes && row + inRow == pendingTo + pendingBytes) {
                pendingBytes += n;
                return;
            }
            if (pendingBytes > 0)
                f(pendingAt, pendingTo, pendingBytes);
            pendingAt = at;
            pendingTo = row + inRow;
            pendingBytes = n;
        });
    }
    if (pendingBytes > 0)
        f(pendingAt, pendingTo, pendingBytes);
}

} // namespace

bool ImageSink::Begin(const ImageHeader& header, const DocumentState&) {
    if (header.width < 0 || header.height < 0 || header.depth != 8 || header.planes < 1)
        return false;
    static_cast<ImageHeader&>(image_) = header;
    image_.pixels.assign(static_cast<size_t>(header.width) * header.height * header.planes, 0);
    return true;
}

void ImageSink::Put(const FormatRecord& rec) {
    if (!RectInside(rec.theRect, image_.width, image_.height) || !LayoutUsable(rec, image_.planes)) {
        ++badRects_;
        return;
    }
    const uint8_t* src = reinterpret_cast<const uint8_t*>(rec.data);
    ForEachRun(rec, image_, [&](size_t at, size_t to, size_t n) { std::memcpy(image_.pixels.data() + to, src + at, n); });
}

void ImageSource::Get(FormatRecord& rec) {
    if (!RectInside(rec.theRect, image_.width, image_.height) || !LayoutUsable(rec, image_.planes))
        return;
    uint8_t* dst = reinterpret_cast<uint8_t*>(rec.data);
    ForEachRun(rec, image_, [&](size_t at, size_t from, size_t n) { std::memcpy(dst + at, image_.pixels.data() + from, n); });
}

} // namespace krl
