// What the host knows of a Kinorelle sequence once the module has opened it: the trailer fields
// as the module keeps them in its revert block (the processor's byte order), and the grid cells
// they place. For a trailer the module refuses, RefusalReason explains the refusal in words
// from the file's last 36 bytes; the module itself only says "cannot read".
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "host_interface.h"
#include "pixels.h"
#include "status.h"

namespace krl {

// The trailer's fields; after an open vskip, rows and columns are the grid the module derived.
struct Sequence {
    int32 numFrames = 0;
    int32 duration = 0;
    int16 width = 0, height = 0, leading = 0;
    int16 framesPerSec = 0;
    int16 vskip = 0, rows = 0, columns = 0;

    int64_t FrameHeight() const { return int64_t{height} + leading; }
    int64_t FrameBytes() const { return int64_t{width} * FrameHeight() * 4; }
    int64_t TrailerBlockBytes() const { return int64_t{width} * 64; }
    // The length of a file holding exactly these frames and a standard trailer block.
    int64_t ExpectedFileBytes() const { return int64_t{numFrames} * FrameBytes() + TrailerBlockBytes(); }
    int64_t ImageWidth() const { return int64_t{width} * columns + int64_t{vskip} * (columns - 1); }
    int64_t ImageHeight() const { return FrameHeight() * rows; }
    // The grid image a save describes to the module: RGB, 8 bits, 4 channels.
    ImageHeader Image() const;
    // The cell of frame index (from 0).
    Rect CellOf(int32 index) const;
    // The frame index of r when r is exactly one grid cell (filled or empty), else -1.
    int32 CellIndexOf(const Rect& r) const;
};

// The sequence in a revert block as the module left it after read start. Refused when the
// block is not 36 bytes or its grid is not one the module could have derived.
Expected<Sequence> SequenceFromRevert(std::span<const uint8_t> revert);

// The fields of a revert block as the module keeps them (the processor's byte order), without
// any check.
Sequence SequenceFieldsOfRevert(std::span<const uint8_t, 36> revert);

// The fields of a trailer as stored (big-endian), without any check.
Sequence SequenceFromTrailer(std::span<const uint8_t, 36> stored);
bool SignatureIsRand(std::span<const uint8_t, 36> stored);

// Why the module refuses a file of fileBytes bytes whose last 36 bytes are last36 (empty
// when the file is shorter): the rule the module applies at read start, in words. Empty when
// the trailer lies in the range the module accepts.
std::string RefusalReason(int64_t fileBytes, std::span<const uint8_t> last36);

// Frame names in a folder of frames: "frame-" and the number from 1, zero-padded to the
// digits of the frame count (at least 4), then the extension.
std::string FrameStem(int32 index, int32 numFrames);

} // namespace krl
