// Interlaced (Adam7) PNGs. Their image data holds seven passes over the whole picture, each a
// reduced image of its own, so no row of the picture is complete before the last pass. The
// reader here keeps memory bounded: it serves a band of rows at a time, inflating the stream
// from its start for each band and keeping of every pass only the pixels that land in the
// band (a pass's rows need only the row above them in the pass to be unfiltered).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "codec/image_file.h"
#include "codec/png_file.h"
#include "png_chunks.h"

namespace krlcodec {

// The rows of a band (16 MB of the host's layout), and the largest image read that way: each
// band costs an inflate of the whole stream, so past 16 bands the file is refused with the way
// out.
inline constexpr size_t kInterlacedBandBytes = size_t{16} << 20;
inline constexpr size_t kInterlacedMaxBytes = size_t{256} << 20;

// A reader over the interlaced PNG open as file, whose chunk table is table (read with the
// palette, the transparency and the wanted chunks kept). The reader owns the file from here on,
// failing or not. bandBytes sizes a band (at least one row).
Expected<std::unique_ptr<RowReader>> OpenInterlacedPngReader(InputFile file, PngChunkTable table,
                                                             std::span<const std::string_view> wanted,
                                                             size_t bandBytes = kInterlacedBandBytes);

// OpenPngReader with the band of an interlaced image set to bandBytes, so that a small image
// can have a band boundary inside it.
Expected<std::unique_ptr<RowReader>> OpenPngReader(InputFile file, unsigned threads,
                                                   std::span<const std::string_view> chunks,
                                                   size_t interlacedBandBytes);

} // namespace krlcodec
