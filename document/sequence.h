// What a host knows of a Kinorelle sequence: the trailer fields as the module keeps them in its
// revert block (the processor's byte order), the grid they are shown as and the cells it
// places, all by the module's own grid rule (kinogrid.h). For a trailer the module refuses,
// RefusalReason explains the refusal in words from the file's last 36 bytes; the module itself
// only says "cannot read". NewSequenceDocument makes the document of a sequence that no file
// holds yet.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "document.h"
#include "host/host_interface.h"
#include "base/image_header.h"
#include "platform/kinogrid.h"
#include "base/status.h"

namespace krldoc {

using krl::ImageHeader;

inline constexpr size_t kTrailerRecordBytes = sizeof(TKinoRelle); // the last bytes of every file
inline constexpr uint8_t kGapValue = cGapValue;                  // every byte of a column gap
inline constexpr int16 kGapWidth = cGapWidth;                    // pixels between grid columns

// The trailer's fields; after an open vskip, rows and columns are the grid the module derived.
struct Sequence {
    int32 numFrames = 0;
    int32 duration = 0;
    int16 width = 0, height = 0, leading = 0;
    int16 framesPerSec = 0;
    int16 vskip = 0, rows = 0, columns = 0;

    int64_t FrameHeight() const { return int64_t{height} + leading; }
    int64_t FrameBytes() const { return int64_t{width} * FrameHeight() * cImagePlanes; }
    int64_t TrailerBlockBytes() const { return int64_t{width} * cTrailerBlockFactor; }
    // The length of a file holding exactly these frames and a standard trailer block.
    int64_t ExpectedFileBytes() const { return int64_t{numFrames} * FrameBytes() + TrailerBlockBytes(); }
    int64_t ImageWidth() const { return int64_t{width} * columns + int64_t{vskip} * (columns - 1); }
    int64_t ImageHeight() const { return FrameHeight() * rows; }
    // The grid image a save describes to the module: RGB, 8 bits, 4 channels.
    ImageHeader Image() const;
    // The cell of frame index (from 0), as the module places it; an empty rectangle for an
    // index or a grid whose cell does not fit the image's coordinates.
    Rect CellOf(int32 index) const;
    // The left and top of that cell.
    int32 FrameLeft(int32 index) const { return CellOf(index).left; }
    int32 FrameTop(int32 index) const { return CellOf(index).top; }
    // The frame index of r when r is exactly one grid cell (filled or empty), else -1.
    int32 CellIndexOf(const Rect& r) const;
    // The module's record of these fields: signature "Rand", spare bytes zero.
    TKinoRelle Trailer() const;
};

// The sequence in a revert block as the module left it after read start. Refused when the
// block is not 36 bytes or its grid is not one a host can walk: no frames, a cell or an image of
// no size or past the host's limits, fewer cells than frames. Whether the module will save from
// it is the module's own check.
Expected<Sequence> SequenceFromRevert(std::span<const uint8_t> revert);

// The fields of a revert block as the module keeps them (the processor's byte order), without
// any check.
Sequence SequenceFieldsOfRevert(std::span<const uint8_t, kTrailerRecordBytes> revert);

// The fields of a trailer as stored (big-endian), without any check.
Sequence SequenceFromTrailer(std::span<const uint8_t, kTrailerRecordBytes> stored);
bool SignatureIsRand(std::span<const uint8_t, kTrailerRecordBytes> stored);

// Why the module refuses a file of fileBytes bytes whose last 36 bytes are last36 (empty
// when the file is shorter): the module's grid rule, in words. Empty when the trailer lies in
// the range the module accepts.
std::string RefusalReason(int64_t fileBytes, std::span<const uint8_t> last36);

// The same for a revert block (the processor's byte order), as a save hands it back to the
// module: its signature and the grid rule over its fields, in words. Empty when neither refuses
// it (the module may still refuse a block for its own reasons).
std::string RevertRefusalReason(std::span<const uint8_t> revert);

// How much of a sequence a host is about to have the module read: the first frame (a preview)
// or every frame (an open).
enum class FramesNeeded { first, all };

// Whether the module, asked to open a file of fileBytes bytes whose last 36 bytes are last36
// (empty when the file is shorter), reads the frames needed from it, judged without the module
// (file_end.h says who judges where). Refused when the module refuses the trailer
// ("the format module refuses it: " and RefusalReason's words), and when
// the file is too short for those frames: the module reads frame k from k * frame bytes on,
// and would find the bytes missing only after borrowing a buffer the size of a frame, which a
// few bytes of trailer can make gigabytes. Nothing is allocated here.
Status CheckFileHolds(int64_t fileBytes, std::span<const uint8_t> last36, FramesNeeded needed);

// The document of a new sequence of numFrames frames of width x frameHeight pixels: the revert
// block exactly as read start leaves it after reading a file with that trailer (signature
// "Rand", no extra lines, vskip and grid derived, spare bytes zero), nudges of one pixel.
// duration is the playing time in milliseconds, numFrames * 1000 / framesPerSec (0 without a
// frame rate, the largest int32 past it), as the bundled sample has it; the module carries it
// unchanged. Refused, with the reason in the module's words, when the module would not open
// such a file.
Expected<Document> NewSequenceDocument(int32 width, int32 frameHeight, int32 numFrames, int32 framesPerSec);

} // namespace krldoc

