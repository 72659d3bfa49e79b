// The sequence in the module's revert block, its cells, and the refusals explained. The rule
// RefusalReason states is the module's (read start refuses exactly these trailers):
//   the signature is the four bytes "Rand";
//   1 <= width, 1 <= height + leading <= 30000, 1 <= numFrames;
//   the columns (frames / (30000 / frame height), rounded up) fit 32767;
//   the grid image is at most 32767 pixels each way, a frame at most 2^31 - 1 bytes.
#include "sequence.h"

#include <algorithm>
#include <cstring>

namespace krl {

namespace {

constexpr int64_t kTrailerBytes = 36;
constexpr int64_t kMaxGridLines = 30000; // a grid column holds at most this many lines
// RefusalReason measures the grid with this gap and leaves the trailer's own vskip out of it,
// while the cell and image sizes of a Sequence use its vskip field.
constexpr int64_t kGap = 10;             // pixels between grid columns
constexpr int64_t kMaxFrameBytes = INT32_MAX;

// Each byte is widened to uint32_t before its shift, so a first byte of 0x80 or more does not
// overflow a signed int. Callers cast the result to int32, which turns FF FF FF FF into -1.
uint32_t Big32(std::span<const uint8_t, 36> d, size_t at) {
    return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | uint32_t{d[at + 3]};
}
// The narrowing to int16 restores the sign: the bytes FF FE make 65534, stored as -2.
int16 Big16(std::span<const uint8_t, 36> d, size_t at) { return static_cast<int16>(d[at] << 8 | d[at + 1]); }

// The copy through memcpy works at any alignment. Nothing checks that the value lies within d, so
// the caller must see to it.
template <typename T>
T Native(std::span<const uint8_t> d, size_t at) {
    T v;
    std::memcpy(&v, d.data() + at, sizeof v);
    return v;
}

// One unprintable byte turns all four to hex, so a message never carries control characters: 52 61
// 6E 00 reads "the bytes 52 61 6E 00".
std::string Quoted(std::span<const uint8_t, 36> d) {
    std::string text = "\"";
    bool printable = true;
    for (size_t i = 0; i < 4; ++i)
        printable = printable && d[i] >= 0x20 && d[i] < 0x7F;
    if (printable) {
        text.append(reinterpret_cast<const char*>(d.data()), 4);
        return text + "\"";
    }
    static const char kHex[] = "0123456789ABCDEF";
    text = "the bytes";
    for (size_t i = 0; i < 4; ++i)
        text += std::string(" ") + kHex[d[i] >> 4] + kHex[d[i] & 15];
    return text;
}

// Zero and negative counts take the plural too, as in "-1 extra lines".
std::string Plural(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "height 300 and 4 extra lines" or "height 300".
std::string HeightText(const Sequence& s) {
    if (s.leading == 0)
        return "height " + std::to_string(s.height);
    return "height " + std::to_string(s.height) + " and " + Plural(s.leading, "extra line", "extra lines");
}

// The grid the module derives: the fewest columns that keep every column within maxrows
// frames, then the fewest rows that hold all frames in them.
void DeriveGrid(int64_t frames, int64_t frameHeight, int64_t* rows, int64_t* columns) {
    // frameHeight must lie in 1 to 30000: zero would divide by zero here, and a greater height
    // would make maxrows 0 and divide by it below. For 10 frames of 5000 lines, maxrows is 6, so
    // columns is 15 / 6 = 2 and rows is 11 / 2 = 5.
    const int64_t maxrows = kMaxGridLines / frameHeight;
    if (frames > maxrows) {
        *columns = (frames + maxrows - 1) / maxrows;
        *rows = (frames + *columns - 1) / *columns;
    } else {
        *columns = 1;
        *rows = frames;
    }
}

} // namespace

// The casts lose nothing for a sequence that SequenceFromRevert accepted, since it bounds both
// sizes.
ImageHeader Sequence::Image() const {
    ImageHeader h;
    h.mode = 3;
    h.depth = 8;
    h.planes = 4;
    h.width = static_cast<int32>(ImageWidth());
    h.height = static_cast<int32>(ImageHeight());
    return h;
}

// Cells fill row by row, from the left. With 2 columns, width 100, vskip 10 and frame height 50,
// index 3 gives left 110, top 50, right 210 and bottom 100. columns must not be zero, and index
// must lie within the grid for the int16 casts to hold.
Rect Sequence::CellOf(int32 index) const {
    const int64_t left = index % columns * (int64_t{width} + vskip);
    const int64_t top = index / columns * FrameHeight();
    Rect r;
    r.top = static_cast<int16>(top);
    r.left = static_cast<int16>(left);
    r.bottom = static_cast<int16>(top + FrameHeight());
    r.right = static_cast<int16>(left + width);
    return r;
}

// The inverse of CellOf. The result can be numFrames or more, because the last cells may be empty:
// 5 frames in 3 rows of 2 leave cell 5 without a frame. The sequence must have a positive pitch
// and frame height, as both are divisors.
int32 Sequence::CellIndexOf(const Rect& r) const {
    const int64_t pitch = int64_t{width} + vskip;
    if (r.right - r.left != width || r.bottom - r.top != FrameHeight() || r.left < 0 || r.top < 0 ||
        r.left % pitch != 0 || r.top % FrameHeight() != 0)
        return -1;
    const int64_t column = r.left / pitch, row = r.top / FrameHeight();
    if (column >= columns || row >= rows)
        return -1;
    return static_cast<int32>(row * columns + column);
}

Expected<Sequence> SequenceFromRevert(std::span<const uint8_t> revert) {
    // This test must come before first<36>(), which is undefined on a shorter block.
    if (revert.size() != static_cast<size_t>(kTrailerBytes))
        return Status::Failed("the module kept " + std::to_string(revert.size()) +
                              " bytes of document information, not 36");
    const Sequence s = SequenceFieldsOfRevert(revert.first<36>());
    // These bounds are what the cell methods rely on: no zero divisor, and edges that fit int16.
    // Products are taken in 64 bits, so hostile fields cannot wrap into range. The grid may have
    // more cells than frames, but not fewer.
    const bool usable = s.width >= 1 && s.FrameHeight() >= 1 && s.FrameHeight() <= kMaxGridLines &&
                        s.numFrames >= 1 && s.rows >= 1 && s.columns >= 1 && s.vskip >= 0 &&
                        s.ImageWidth() <= kMaxImageDimension && s.ImageHeight() <= kMaxImageDimension &&
                        int64_t{s.rows} * s.columns >= s.numFrames && s.FrameBytes() <= kMaxFrameBytes;
    if (!usable)
        return Status::Failed("the document information does not describe a grid of frames");
    return s;
}

// The offsets match those of SequenceFromTrailer, so a change to one layout belongs in both. Bytes
// 0 to 3 and 26 to 35 are not read.
Sequence SequenceFieldsOfRevert(std::span<const uint8_t, 36> revert) {
    Sequence s;
    s.numFrames = Native<int32>(revert, 4);
    s.duration = Native<int32>(revert, 8);
    s.width = Native<int16>(revert, 12);
    s.height = Native<int16>(revert, 14);
    s.leading = Native<int16>(revert, 16);
    s.framesPerSec = Native<int16>(revert, 18);
    s.vskip = Native<int16>(revert, 20);
    s.rows = Native<int16>(revert, 22);
    s.columns = Native<int16>(revert, 24);
    return s;
}

// vskip, rows and columns are taken just as stored, so the grid methods should not be used on this
// result until they are known to be usable.
Sequence SequenceFromTrailer(std::span<const uint8_t, 36> d) {
    Sequence s;
    s.numFrames = static_cast<int32>(Big32(d, 4));
    s.duration = static_cast<int32>(Big32(d, 8));
    s.width = Big16(d, 12);
    s.height = Big16(d, 14);
    s.leading = Big16(d, 16);
    s.framesPerSec = Big16(d, 18);
    s.vskip = Big16(d, 20);
    s.rows = Big16(d, 22);
    s.columns = Big16(d, 24);
    return s;
}

bool SignatureIsRand(std::span<const uint8_t, 36> d) { return std::memcmp(d.data(), "Rand", 4) == 0; }

// The first rule broken gives the reason. The order matters: the frame height is bounded before
// anything divides by it, and the column count before the grid is derived.
std::string RefusalReason(int64_t fileBytes, std::span<const uint8_t> last36) {
    if (fileBytes < kTrailerBytes || last36.size() != static_cast<size_t>(kTrailerBytes))
        return "the file is " + Plural(fileBytes, "byte", "bytes") +
               " long, shorter than the 36-byte trailer that ends a Kinorelle file";
    const std::span<const uint8_t, 36> d(last36.data(), 36);
    if (!SignatureIsRand(d))
        return "its last 36 bytes are not a Kinorelle trailer: they begin with " + Quoted(d) + ", not \"Rand\"";
    const Sequence s = SequenceFromTrailer(d);
    if (s.width < 1)
        return "its frames would be " + std::to_string(s.width) + " pixels wide; a frame is at least 1 pixel wide";
    // Only the sum is judged, so height -5 with leading 10 passes as 5 lines.
    if (s.FrameHeight() < 1)
        return "its frames would be " + std::to_string(s.FrameHeight()) + " lines high (" + HeightText(s) +
               "); a frame is at least 1 line high";
    if (s.FrameHeight() > kMaxGridLines)
        return "its frames would be " + std::to_string(s.FrameHeight()) + " lines high (" + HeightText(s) +
               "); a grid column holds at most 30000 lines";
    if (s.numFrames < 1)
        return "its frame count is " + std::to_string(s.numFrames) + "; a sequence holds at least 1 frame";
    const int64_t maxrows = kMaxGridLines / s.FrameHeight();
    // Comparing frames with 32767 full columns gives the same answer as rounding the column count
    // up. At 30000 lines a frame, maxrows is 1 and 32768 frames are one too many.
    if (s.numFrames > INT16_MAX * maxrows)
        return "its " + std::to_string(s.numFrames) + " frames would need " +
               std::to_string((int64_t{s.numFrames} + maxrows - 1) / maxrows) + " grid columns of " +
               Plural(maxrows, "frame", "frames") + "; a grid holds at most 32767 columns";
    int64_t rows = 0, columns = 0;
    DeriveGrid(s.numFrames, s.FrameHeight(), &rows, &columns);
    // Gaps lie only between columns: 3 columns of 100 pixels make 300 + 20 = 320.
    const int64_t imageWidth = int64_t{s.width} * columns + kGap * (columns - 1);
    const int64_t imageHeight = s.FrameHeight() * rows;
    if (imageWidth > kMaxImageDimension)
        return "its grid would be " + std::to_string(imageWidth) + " pixels wide (" +
               Plural(columns, "column", "columns") + " of frames " + std::to_string(s.width) +
               " pixels wide); an image holds at most 32767";
    if (imageHeight > kMaxImageDimension)
        return "its grid would be " + std::to_string(imageHeight) + " pixels high; an image holds at most 32767";
    // A grid that fits can still hold too large a frame: 20000 x 30000 pixels at 4 bytes is
    // 2400000000 bytes.
    if (s.FrameBytes() > kMaxFrameBytes)
        return "its frames would be " + std::to_string(s.FrameBytes()) + " bytes each (" + std::to_string(s.width) +
               " x " + std::to_string(s.FrameHeight()) + " pixels); the module reads at most 2147483647 bytes a frame";
    return {};
}

std::string FrameStem(int32 index, int32 numFrames) {
    // Widening before the addition keeps the largest int32 index from overflowing.
    const std::string number = std::to_string(int64_t{index} + 1);
    // Padding by the frame count makes names sort in frame order: index 9 of 12345 gives
    // "frame-00010". A number longer than that is kept whole, and the comparison below keeps the
    // unsigned subtraction from wrapping.
    const size_t digits = std::max<size_t>(4, std::to_string(numFrames).size());
    return "frame-" + std::string(digits > number.size() ? digits - number.size() : 0, '0') + number;
}

} // namespace krl
