// Pixels on the host's side: an image held in memory (described as the base's ImageHeader,
// image_header.h), and the interfaces through which an open's cells leave the host and a save's
// cells reach it. An image file, an editor's layer or a test's array each supply their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "host/host_interface.h"
#include "base/image_header.h"

namespace krl {

// A whole image in memory, rows top to bottom.
struct Image : ImageHeader {
    std::vector<uint8_t> pixels;

    uint8_t* At(int32 x, int32 y) {
        return pixels.data() + static_cast<size_t>(y) * RowBytes() + static_cast<size_t>(x) * PixelBytes();
    }
    const uint8_t* At(int32 x, int32 y) const {
        return pixels.data() + static_cast<size_t>(y) * RowBytes() + static_cast<size_t>(x) * PixelBytes();
    }
};

// What the module keeps of an open document besides its pixels, as the host holds it at the
// moment a sink is told: the revert block and the nudge distances the module set (vertical,
// horizontal). The bytes are the host's, valid for the call only.
struct DocumentState {
    std::span<const uint8_t> revert;
    std::array<Fixed, 2> nudge{};
};

// Where an open's pixels go.
class PixelSink {
public:
    virtual ~PixelSink() = default;
    // Read start's image description, and the document as read start left it. Return false to
    // refuse an image the host cannot hold.
    virtual bool Begin(const ImageHeader& header, const DocumentState& document) = 0;
    // The pixels of rect in the module's buffer, as the record describes them.
    virtual void Put(const FormatRecord& record) = 0;
    // After read finish, with the document as the module left it.
    virtual bool End(const DocumentState& document) {
        (void)document;
        return true;
    }
};

// Where a save's pixels come from.
class PixelSource {
public:
    virtual ~PixelSource() = default;
    virtual ImageHeader Header() const = 0;
    // Fills the module's buffer with the pixels of record.theRect.
    virtual void Get(FormatRecord& record) = 0;
};

// An open into an Image in memory.
class ImageSink final : public PixelSink {
public:
    explicit ImageSink(Image& image) : image_(image) {}
    bool Begin(const ImageHeader& header, const DocumentState& document) override;
    void Put(const FormatRecord& record) override;
    int OutOfImageRects() const { return badRects_; }

private:
    Image& image_;
    int badRects_ = 0;
};

// A save from an Image in memory.
class ImageSource : public PixelSource {
public:
    explicit ImageSource(const Image& image) : image_(image) {}
    ImageHeader Header() const override { return image_; }
    void Get(FormatRecord& record) override;

private:
    const Image& image_;
};

// True when rect lies inside an image of width x height and is not inverted.
bool RectInside(const Rect& r, int32 width, int32 height);

} // namespace krl
