// The row index the PNG writer puts after a PNG's image data: where each independently decodable
// range of the zlib stream begins (its byte offset in the stream, the image row it starts
// with, the Adler-32 of the filtered bytes it holds), and enough about the whole stream (its
// length, its Adler-32, the image height and row width) that a reader can tell whether the
// index still describes the stream in front of it.
//
// The chunk is kiIX: ancillary (k), private (i), reserved bit clear (I), and unsafe to copy
// (X), so an editor that rewrites the image data drops it instead of carrying a stale index.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/host_types.h"

namespace krlcodec {

inline constexpr char kRowIndexChunkName[5] = "kiIX";
inline constexpr uint32_t kRowIndexVersion = 1;

struct FlushPoint {
    uint64_t streamOffset = 0; // byte offset in the zlib stream (the first range starts at 2)
    uint32_t row = 0;          // the image row the range starts with
    uint32_t adler = 1;        // Adler-32 of the range's filtered bytes (filter bytes included)
};

struct RowIndex {
    uint32_t height = 0;
    uint64_t rowBytes = 0;      // unfiltered bytes of a row, without the filter byte
    uint64_t streamLength = 0;  // the whole zlib stream, header and checksum included
    uint32_t streamAdler = 1;   // the Adler-32 the stream ends with
    std::vector<FlushPoint> points; // ascending by offset and by row; the first is (2, 0)
};

// The chunk's data (without length, name and CRC).
std::vector<uint8_t> EncodeRowIndex(const RowIndex& index);
// Refuses data of the wrong length or version, or points that are not strictly ascending,
// lie outside the stream or the image, or do not start at (2, 0).
Expected<RowIndex> DecodeRowIndex(std::span<const uint8_t> data);

} // namespace krlcodec
