// The sequence in the module's revert block, its cells, the refusals explained, and the
// document of a new sequence. Which trailers are refused is decided by the module's grid rule
// (KinoGridOf) alone; the words only name the first of its conditions that the trailer fails.
#include "sequence.h"

#include <algorithm>
#include <cstring>

#include "file_end.h"

namespace krldoc {

namespace {

// Sides that fit int16 do not imply this limit: 32767 x 16385 pixels at 4 bytes each come to
// 2,147,549,180 bytes, above 2,147,483,647.
constexpr int64_t kMaxFrameBytes = INT32_MAX;
constexpr int64_t kMaxImageSide = INT16_MAX;   // the host record's image size is int16
constexpr int64_t kMaxColumns = INT16_MAX;     // the trailer's columns field is int16
constexpr size_t kSignatureBytes = sizeof(int32);

// Each byte is widened to uint32_t before its shift, since a plain byte is promoted to int and one
// of 0x80 or more shifted by 24 would reach the sign bit. The bytes 00 00 01 2C give 300 whatever
// the host's byte order.
uint32_t Big32(std::span<const uint8_t, kTrailerRecordBytes> d, size_t at) {
    return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | uint32_t{d[at + 3]};
}
// The narrowing to int16 keeps negative fields negative: FF FE is 65534 as an int and -2 as the
// result.
int16 Big16(std::span<const uint8_t, kTrailerRecordBytes> d, size_t at) {
    return static_cast<int16>(d[at] << 8 | d[at + 1]);
}

// Words for the four signature bytes, which are the first of the record. One byte outside
// printable ASCII turns all four to hex, so that a message never carries control characters: 00 41
// 42 43 reads as: the bytes 00 41 42 43.
std::string Quoted(std::span<const uint8_t, kTrailerRecordBytes> d) {
    std::string text = "\"";
    bool printable = true;
    for (size_t i = 0; i < kSignatureBytes; ++i)
        printable = printable && d[i] >= 0x20 && d[i] < 0x7F;
    if (printable) {
        text.append(reinterpret_cast<const char*>(d.data()), kSignatureBytes);
        return text + "\"";
    }
    static const char kHex[] = "0123456789ABCDEF";
    text = "the bytes";
    for (size_t i = 0; i < kSignatureBytes; ++i)
        text += std::string(" ") + kHex[d[i] >> 4] + kHex[d[i] & 15];
    return text;
}

// Taking the letters out by shifts, highest byte first, gives them in the order they have in the
// file on any host.
std::string SignatureText() {
    const uint32_t sig = static_cast<uint32_t>(cSig);
    const char letters[] = {static_cast<char>(sig >> 24), static_cast<char>(sig >> 16), static_cast<char>(sig >> 8),
                            static_cast<char>(sig), '\0'};
    return std::string("\"") + letters + "\"";
}

std::string Plural(int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "height 300 and 4 extra lines" or "height 300".
std::string HeightText(const Sequence& s) {
    // A negative leading is told as it stands ("-4 extra lines"), since it explains a frame height
    // below the height field.
    if (s.leading == 0)
        return "height " + std::to_string(s.height);
    return "height " + std::to_string(s.height) + " and " + Plural(s.leading, "extra line", "extra lines");
}

// The first condition of the grid rule that s fails, in words; empty when it fails none.
std::string GridRefusal(const Sequence& s) {
    // The order of the tests matters. Width and height come first because the later steps divide
    // by the frame height and narrow it to int16, which needs it to be between 1 and
    // cMaxGridLines.
    if (s.width < 1)
        return "its frames would be " + std::to_string(s.width) + " pixels wide; a frame is at least 1 pixel wide";
    if (s.FrameHeight() < 1)
        return "its frames would be " + std::to_string(s.FrameHeight()) + " lines high (" + HeightText(s) +
               "); a frame is at least 1 line high";
    if (s.FrameHeight() > cMaxGridLines)
        return "its frames would be " + std::to_string(s.FrameHeight()) + " lines high (" + HeightText(s) +
               "); a grid column holds at most " + std::to_string(cMaxGridLines) + " lines";
    if (s.numFrames < 1)
        return "its frame count is " + std::to_string(s.numFrames) + "; a sequence holds at least 1 frame";
    // Whole frames that fit in one grid column, at least 1 after the tests above. With maxrows 3
    // the most frames are 32767 * 3 = 98301; one more needs (98302 + 2) / 3 = 32768 columns, the
    // division rounding up.
    const int64_t maxrows = cMaxGridLines / s.FrameHeight();
    if (s.numFrames > kMaxColumns * maxrows)
        return "its " + std::to_string(s.numFrames) + " frames would need " +
               std::to_string((int64_t{s.numFrames} + maxrows - 1) / maxrows) + " grid columns of " +
               Plural(maxrows, "frame", "frames") + "; a grid holds at most " + std::to_string(kMaxColumns) +
               " columns";
    // The grid comes back in int16, so the column count had to be held to that range before this
    // call.
    int16 rows = 0, columns = 0;
    DeriveGrid(s.numFrames, static_cast<int16>(s.FrameHeight()), &rows, &columns);
    // Gaps lie only between columns, one fewer than there are columns; rows follow one another
    // without a gap.
    const int64_t imageWidth = int64_t{s.width} * columns + int64_t{cGapWidth} * (columns - 1);
    const int64_t imageHeight = s.FrameHeight() * rows;
    if (imageWidth > kMaxImageSide)
        return "its grid would be " + std::to_string(imageWidth) + " pixels wide (" +
               Plural(columns, "column", "columns") + " of frames " + std::to_string(s.width) +
               " pixels wide); an image holds at most " + std::to_string(kMaxImageSide);
    if (imageHeight > kMaxImageSide)
        return "its grid would be " + std::to_string(imageHeight) + " pixels high; an image holds at most " +
               std::to_string(kMaxImageSide);
    if (s.FrameBytes() > kMaxFrameBytes)
        return "its frames would be " + std::to_string(s.FrameBytes()) + " bytes each (" + std::to_string(s.width) +
               " x " + std::to_string(s.FrameHeight()) + " pixels); the module reads at most " +
               std::to_string(kMaxFrameBytes) + " bytes a frame";
    return {};
}

// The rule's verdict on s, with the reason when it refuses.
std::string Refusal(const Sequence& s, KinoGrid* grid) {
    // KinoGridOf alone decides, and GridRefusal is asked only for words afterwards. Callers take
    // an empty string as acceptance, so when no condition is found the general sentence must stand
    // in, or a refused trailer would pass as accepted.
    const TKinoRelle trailer = s.Trailer();
    if (KinoGridOf(&trailer, grid))
        return {};
    std::string why = GridRefusal(s);
    return why.empty() ? "its grid does not fit an image" : why;
}

} // namespace

// The narrowing to int32 loses nothing for a sequence that SequenceFromRevert returned, whose
// image sides are at most 32767.
ImageHeader Sequence::Image() const {
    ImageHeader h;
    h.mode = cImageMode;
    h.depth = cImageDepth;
    h.planes = cImagePlanes;
    h.width = static_cast<int32>(ImageWidth());
    h.height = static_cast<int32>(ImageHeight());
    return h;
}

// An index that KinoCellOf refuses gives an all-zero rectangle, whatever the call left in r.
// CellIndexOf answers -1 for that rectangle when frames are at least 1 pixel wide.
Rect Sequence::CellOf(int32 index) const {
    const TKinoRelle trailer = Trailer();
    Rect r{0, 0, 0, 0};
    if (!KinoCellOf(&trailer, index, &r))
        return Rect{0, 0, 0, 0};
    return r;
}

// The grid position of a rectangle that is exactly one cell, counted along the rows, else -1. With
// width 100, vskip 4, frame height 50 and 3 columns, left 208 and top 50 are column 2, row 1, so
// index 5. The pitch and the frame height must not be zero, which SequenceFromRevert ensures. The
// index is not compared with numFrames, so an unused cell at the grid's end gets one too.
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

TKinoRelle Sequence::Trailer() const {
    TKinoRelle t;
    // Clearing the whole record first leaves no stray memory in bytes that no field below sets,
    // which matters because NewSequenceDocument copies the record out byte for byte.
    std::memset(&t, 0, sizeof t);
    // The signature is always the right one here, whatever the source bytes held, because a
    // Sequence does not carry it. A wrong one has to be found on the bytes themselves, as
    // RefusalReason and RevertRefusalReason do.
    t.signature = cSig;
    t.numFrames = numFrames;
    t.duration = duration;
    t.width = width;
    t.height = height;
    t.leading = leading;
    t.framesPerSec = framesPerSec;
    t.vskip = vskip;
    t.rows = rows;
    t.columns = columns;
    return t;
}

Expected<Sequence> SequenceFromRevert(std::span<const uint8_t> revert) {
    if (revert.size() != kTrailerRecordBytes)
        return Status::Failed("the module kept " + std::to_string(revert.size()) +
                              " bytes of document information, not " + std::to_string(kTrailerRecordBytes));
    // The host only needs a grid it can walk safely; whether the block is one the module saves
    // from is the module's own judgement at save time, and its refusal is what the user sees.
    const Sequence s = SequenceFieldsOfRevert(revert.first<kTrailerRecordBytes>());
    // Rows and columns are taken as stored, not derived again, so their product must cover the
    // frames: 3 x 4 cells take 12 frames, and 13 are refused. Width at least 1 with vskip not
    // negative also keeps the pitch in CellIndexOf above zero.
    const bool usable = s.width >= 1 && s.FrameHeight() >= 1 && s.FrameHeight() <= cMaxGridLines &&
                        s.numFrames >= 1 && s.rows >= 1 && s.columns >= 1 && s.vskip >= 0 &&
                        s.ImageWidth() <= kMaxImageSide && s.ImageHeight() <= kMaxImageSide &&
                        int64_t{s.rows} * s.columns >= s.numFrames && s.FrameBytes() <= kMaxFrameBytes;
    if (!usable)
        return Status::Failed("the document information does not describe a grid of frames");
    return s;
}

// The revert block is the record in the host's own byte order, so it is copied, not decoded;
// memcpy also asks no alignment of the bytes. Nothing is checked here.
Sequence SequenceFieldsOfRevert(std::span<const uint8_t, kTrailerRecordBytes> revert) {
    TKinoRelle t;
    std::memcpy(&t, revert.data(), sizeof t);
    Sequence s;
    s.numFrames = t.numFrames;
    s.duration = t.duration;
    s.width = t.width;
    s.height = t.height;
    s.leading = t.leading;
    s.framesPerSec = t.framesPerSec;
    s.vskip = t.vskip;
    s.rows = t.rows;
    s.columns = t.columns;
    return s;
}

// The file's record has the layout of TKinoRelle but big-endian fields, hence offsetof with Big32
// and Big16. The values are unchecked, and vskip, rows and columns are as stored;
// FrameReader::Open replaces these three with derived ones.
Sequence SequenceFromTrailer(std::span<const uint8_t, kTrailerRecordBytes> d) {
    Sequence s;
    s.numFrames = static_cast<int32>(Big32(d, offsetof(TKinoRelle, numFrames)));
    s.duration = static_cast<int32>(Big32(d, offsetof(TKinoRelle, duration)));
    s.width = Big16(d, offsetof(TKinoRelle, width));
    s.height = Big16(d, offsetof(TKinoRelle, height));
    s.leading = Big16(d, offsetof(TKinoRelle, leading));
    s.framesPerSec = Big16(d, offsetof(TKinoRelle, framesPerSec));
    s.vskip = Big16(d, offsetof(TKinoRelle, vskip));
    s.rows = Big16(d, offsetof(TKinoRelle, rows));
    s.columns = Big16(d, offsetof(TKinoRelle, columns));
    return s;
}

bool SignatureIsRand(std::span<const uint8_t, kTrailerRecordBytes> d) {
    return static_cast<int32>(Big32(d, offsetof(TKinoRelle, signature))) == cSig;
}

// Judged in the order length, signature, grid; an empty string means accepted. The size test must
// come first, as the fixed-size span below relies on 36 bytes being there.
std::string RefusalReason(int64_t fileBytes, std::span<const uint8_t> last36) {
    if (fileBytes < static_cast<int64_t>(kTrailerRecordBytes) || last36.size() != kTrailerRecordBytes)
        return "the file is " + Plural(fileBytes, "byte", "bytes") + " long, shorter than the " +
               std::to_string(kTrailerRecordBytes) + "-byte trailer that ends a Kinorelle file";
    const std::span<const uint8_t, kTrailerRecordBytes> d(last36.data(), kTrailerRecordBytes);
    if (!SignatureIsRand(d))
        return "its last " + std::to_string(kTrailerRecordBytes) + " bytes are not a Kinorelle trailer: they begin with " +
               Quoted(d) + ", not " + SignatureText();
    KinoGrid grid;
    return Refusal(SequenceFromTrailer(d), &grid);
}

std::string RevertRefusalReason(std::span<const uint8_t> revert) {
    // Empty here means only that there are no words to give, not that the block is good;
    // SequenceFromRevert is what refuses a wrong size.
    if (revert.size() != kTrailerRecordBytes)
        return {};
    TKinoRelle t;
    std::memcpy(&t, revert.data(), sizeof t);
    if (t.signature != cSig) {
        // The signature is laid out big-endian again so that Quoted shows its letters in file
        // order; the other bytes stay zero and are not read.
        uint8_t stored[kTrailerRecordBytes] = {};
        const uint32_t sig = static_cast<uint32_t>(t.signature);
        for (size_t i = 0; i < kSignatureBytes; ++i)
            stored[i] = static_cast<uint8_t>(sig >> (24 - 8 * i));
        return "its signature is " + Quoted(stored) + ", not " + SignatureText();
    }
    KinoGrid grid;
    return Refusal(SequenceFieldsOfRevert(revert.first<kTrailerRecordBytes>()), &grid);
}

// The refusal comes first, so that the fields used for the arithmetic have passed the grid rule.
// Ten frames of 100 x 50 pixels take 20000 bytes each: a file of 150000 bytes passes for the first
// frame but not for all, which need 200000.
Status CheckFileHolds(int64_t fileBytes, std::span<const uint8_t> last36, FramesNeeded needed) {
    if (std::string why = RefusalReason(fileBytes, last36); !why.empty())
        return Status::Failed(std::string(kModuleRefusesIt) + why);
    const Sequence s = SequenceFromTrailer(last36.first<kTrailerRecordBytes>());
    const int64_t frames = needed == FramesNeeded::first ? 1 : s.numFrames;
    if (frames * s.FrameBytes() <= fileBytes)
        return {};
    const std::string what = frames == 1 ? "its first frame" : "its " + Plural(frames, "frame", "frames");
    std::string text = "the file is " + Plural(fileBytes, "byte", "bytes") + " long, too short for " + what +
                       ": its trailer says frames of " + std::to_string(s.width) + " x " +
                       std::to_string(s.FrameHeight()) + " pixels, " + std::to_string(s.FrameBytes()) + " bytes each";
    if (frames > 1)
        text += ", " + std::to_string(frames * s.FrameBytes()) + " bytes in all";
    return Status::Failed(text);
}

Expected<Document> NewSequenceDocument(int32 width, int32 frameHeight, int32 numFrames, int32 framesPerSec) {
    // Tested before the casts below, which would otherwise wrap: a width of 65636 would become 100
    // and be accepted. Zero and small negative values pass here and are refused by the grid rule
    // in its own words.
    auto fits16 = [](int32 v) { return v >= INT16_MIN && v <= INT16_MAX; };
    if (!fits16(width))
        return Status::Failed("frames " + std::to_string(width) + " pixels wide do not fit a trailer (at most " +
                              std::to_string(INT16_MAX) + ")");
    if (!fits16(frameHeight))
        return Status::Failed("frames " + std::to_string(frameHeight) + " lines high do not fit a trailer (at most " +
                              std::to_string(INT16_MAX) + ")");
    if (framesPerSec < 0 || framesPerSec > INT16_MAX)
        return Status::Failed("a frame rate of " + std::to_string(framesPerSec) + " does not fit a trailer (0 to " +
                              std::to_string(INT16_MAX) + ")");
    Sequence s;
    s.numFrames = numFrames;
    s.width = static_cast<int16>(width);
    s.height = static_cast<int16>(frameHeight);
    s.framesPerSec = static_cast<int16>(framesPerSec);
    // Thousandths of a second, rounded down and capped to the field: 100 frames at 24 a second
    // give 4166. A rate of 0 skips the division.
    if (framesPerSec > 0)
        s.duration = static_cast<int32>(std::min<int64_t>(int64_t{numFrames} * 1000 / framesPerSec, INT32_MAX));
    KinoGrid grid;
    if (std::string why = Refusal(s, &grid); !why.empty())
        return Status::Failed(why);
    // The derived fields must be set before Trailer() is called, since the record is a copy of
    // them. It is stored in host byte order, the form SequenceFromRevert reads.
    s.vskip = cGapWidth;
    s.rows = grid.rows;
    s.columns = grid.columns;
    const TKinoRelle trailer = s.Trailer();
    Document doc;
    doc.revert.resize(sizeof trailer);
    std::memcpy(doc.revert.data(), &trailer, sizeof trailer);
    return doc;
}

} // namespace krldoc
