// PNG scanline filters (None, Sub, Up, Average, Paeth) and their inverse, on one row at a time.
// A filter reads the row above, which for the first row of an image is a row of zeros; pass an
// empty span for it. bpp is the filter's byte distance: bytes per complete pixel, at least 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace krlcodec {

enum class PngFilter : uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

// What a writer puts on each row: one fixed filter, or per row the filter whose output has
// the smallest sum of absolute values (the usual heuristic, as libpng with all filters).
enum class FilterChoice { none, sub, up, average, paeth, adaptive };

constexpr std::string_view to_string(FilterChoice f) {
    switch (f) {
    case FilterChoice::none: return "none";
    case FilterChoice::sub: return "sub";
    case FilterChoice::up: return "up";
    case FilterChoice::average: return "average";
    case FilterChoice::paeth: return "paeth";
    case FilterChoice::adaptive: return "adaptive";
    }
    return "unknown";
}

// Writes the filter byte and row.size() filtered bytes to out (row.size() + 1 bytes); above is
// empty or row.size() bytes. Returns the filter used.
PngFilter FilterRow(FilterChoice choice, std::span<const uint8_t> row, std::span<const uint8_t> above, size_t bpp,
                    uint8_t* out);

// Reverses a filter in place: row holds the filtered bytes (without the filter byte), above the
// reconstructed row above or nothing. False for a filter byte outside 0..4.
bool UnfilterRow(uint8_t filter, std::span<uint8_t> row, std::span<const uint8_t> above, size_t bpp);

// Whether reversing this filter needs the row above (Up, Average, Paeth).
constexpr bool FilterNeedsAbove(uint8_t filter) { return filter >= 2 && filter <= 4; }

} // namespace krlcodec
