// A stream of netpbm PAM images one after the other, as ffmpeg writes them to a pipe
// (-f image2pipe -c:v pam -pix_fmt rgba): each image's header read strictly, its pixels handed
// over in pieces as they come, so that a stream of any length is read in a block of memory.
// Only 8-bit RGBA images are taken (DEPTH 4, MAXVAL 255, TUPLTYPE RGB_ALPHA when given).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host_types.h"

namespace krlcodec {

// Reads up to bytes.size() bytes into bytes: how many, 0 only at the end of the stream.
using ByteSource = std::function<Expected<size_t>(std::span<uint8_t> bytes)>;

// An image's size in pixels.
struct PamImageSize {
    int32 width = 0, height = 0;
    int64_t PixelBytes() const { return int64_t{width} * height * 4; }
    bool operator==(const PamImageSize&) const = default;
};

// The longest header taken: ffmpeg's are under 80 bytes, with room for comments.
inline constexpr size_t kPamStreamMaxHeaderBytes = 4096;

class PamStreamReader {
public:
    explicit PamStreamReader(ByteSource source, size_t blockBytes = size_t{1} << 20);

    // The next image's header: its size, or nothing when the stream ends where an image would
    // start. A refusal names the image by its number from 1. Call ReadPixels between headers.
    Expected<std::optional<PamImageSize>> NextHeader();

    // The pixels of the image whose header was read last, in pieces of at most a block each,
    // to put; a stream that ends inside them is refused with the image's number and how many
    // of its bytes came.
    Status ReadPixels(const std::function<Status(std::span<const uint8_t>)>& put);

    // Images whose header was read.
    int64_t images() const { return images_; }

private:
    // Refills the block when it is used up: false at the end of the stream.
    Expected<bool> Fill();
    Expected<std::optional<PamImageSize>> ParseHeader();
    Status Refused(const std::string& why) const;

    ByteSource source_;
    std::vector<uint8_t> block_;
    size_t at_ = 0, end_ = 0;
    int64_t images_ = 0;
    std::optional<PamImageSize> pending_; // the image whose pixels come next
};

} // namespace krlcodec
