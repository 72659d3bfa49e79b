// The grid in which the module lays out a sequence (cells of width x (height + leading),
// columns vskip pixels apart, frames row by row), and the names of the layers of a sequence
// opened one layer per frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "parasite.h"

namespace krlgimp {

struct Grid {
    int32_t width = 0;      // of a cell
    int32_t cellHeight = 0; // height + leading
    int32_t vskip = 0;
    int32_t rows = 0, columns = 0;
    int32_t numFrames = 0;
    int32_t framesPerSec = 0;

    // The grid of the trailer the module keeps in its revert block after read start, or
    // nothing with the reason in *error when it describes no image the plug-in can hold (no
    // frames, a cell or an image of no size, an image past 32767 pixels).
    static std::optional<Grid> Of(std::span<const uint8_t> revert, std::string* error);

    int32_t ImageWidth() const { return width * columns + (columns - 1) * vskip; }
    int32_t ImageHeight() const { return cellHeight * rows; }
    int32_t PitchX() const { return width + vskip; }
    int32_t FrameLeft(int32_t k) const { return k % columns * PitchX(); }
    int32_t FrameTop(int32_t k) const { return k / columns * cellHeight; }

    // "Frame N (Dms) (replace)", N counted from 1, D = 1000 / frames per second to the nearest
    // (100 when the rate is 0 or less): the form GIMP's GIF loader writes, and the only one
    // from which its GIF exporter takes a delay (digits followed at once by "ms").
    std::string FrameName(int32_t k) const;
    int32_t FrameMilliseconds() const {
        return framesPerSec > 0 ? (1000 + framesPerSec / 2) / framesPerSec : 100;
    }
    // The frame (from 0) a layer named "Frame N", or "Frame N (anything)", stands for; nothing
    // for any other name or a number outside the sequence. Names of every earlier form match.
    std::optional<int32_t> FrameOfName(std::string_view name) const;
};

} // namespace krlgimp
