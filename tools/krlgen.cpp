// Kinorelle files in memory.
#include "krlgen.h"

#include <cstdio>

namespace krlgen {

namespace {
// Big-endian: 160 goes out as 00 A0. The unsigned cast makes the shift bring in zeros for a
// negative v.
void Put16(std::vector<uint8_t>& out, int16_t v) {
    out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}
// The two bytes join as an int from 0 to 65535, and the cast restores the sign: FF FF gives 65535,
// then -1.
int16_t Get16(const uint8_t* p) { return static_cast<int16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
} // namespace

std::vector<uint8_t> EncodeTrailer(const Trailer& t) {
    std::vector<uint8_t> out;
    Put32(out, t.signature);
    Put32(out, static_cast<uint32_t>(t.numFrames));
    Put32(out, static_cast<uint32_t>(t.duration));
    // The order of this list is the stored layout, and the offsets 12 to 24 in DecodeTrailer must
    // follow it. With 12 bytes before it and 10 spare bytes after, the result is 36 bytes.
    for (int16_t v : {t.width, t.height, t.leading, t.framesPerSec, t.vskip, t.rows, t.columns})
        Put16(out, v);
    out.insert(out.end(), t.spare, t.spare + 10);
    return out;
}

// Reads 36 bytes with no length check, so the caller must supply that many.
Trailer DecodeTrailer(const uint8_t* p) {
    Trailer t;
    t.signature = Get32(p);
    t.numFrames = static_cast<int32_t>(Get32(p + 4));
    t.duration = static_cast<int32_t>(Get32(p + 8));
    t.width = Get16(p + 12);
    t.height = Get16(p + 14);
    t.leading = Get16(p + 16);
    t.framesPerSec = Get16(p + 18);
    t.vskip = Get16(p + 20);
    t.rows = Get16(p + 22);
    t.columns = Get16(p + 24);
    for (int i = 0; i < 10; ++i)
        t.spare[i] = p[26 + i];
    return t;
}

// Widened before multiplying so that large frames don't overflow 32 bits; 160 x 120 with no
// leading gives 76800.
int64_t FrameBytes(const Trailer& t) { return int64_t{t.width} * (int64_t{t.height} + t.leading) * 4; }

// The offset >> 8 term keeps the pattern from repeating every 256 bytes: in frame 0, offset 0
// gives 1 and offset 256 gives 4. Frames 256 apart are identical.
uint8_t PatternByte(int32_t frame, int64_t offset) {
    return static_cast<uint8_t>((offset * 7 + frame * 31 + (offset >> 8) * 3 + 1) & 0xFF);
}

std::vector<uint8_t> MakeFile(const Trailer& t, int64_t extraBeforeTrailer, int64_t zeroRun) {
    const int64_t frame = FrameBytes(t);
    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(frame * (t.numFrames > 0 ? t.numFrames : 0) + t.width * 64 + extraBeforeTrailer));
    for (int32_t k = 0; k < t.numFrames; ++k)
        for (int64_t i = 0; i < frame; ++i)
            out.push_back(PatternByte(k, i));
    // extraBeforeTrailer must not be negative, as the cast would turn it into a huge count.
    out.insert(out.end(), static_cast<size_t>(extraBeforeTrailer), 0x5A);
    // Run and trailer together fill width * 64 bytes: width 160 gives 10204 zeros plus 36. A width
    // of 0 would give -36, which the next line clamps to no zeros.
    const int64_t run = zeroRun >= 0 ? zeroRun : int64_t{t.width} * 64 - 36;
    out.insert(out.end(), static_cast<size_t>(run > 0 ? run : 0), 0);
    const std::vector<uint8_t> trailer = EncodeTrailer(t);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

std::vector<uint8_t> TrailerBlock(const Trailer& t) {
    std::vector<uint8_t> out(static_cast<size_t>(t.width > 0 ? int64_t{t.width} * 64 - 36 : 0), 0);
    const std::vector<uint8_t> trailer = EncodeTrailer(t);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

Trailer WithDerivedGrid(Trailer t) {
    int32_t rows = 0, columns = 0;
    ExpectedGrid(t.numFrames, t.height + t.leading, &rows, &columns);
    t.rows = static_cast<int16_t>(rows);
    t.columns = static_cast<int16_t>(columns);
    return t;
}

void ExpectedGrid(int32_t numFrames, int32_t frameHeight, int32_t* rows, int32_t* columns, int32_t linesPerColumn) {
    // frameHeight must lie between 1 and linesPerColumn, or one of the divisions here has a zero
    // divisor.
    const int32_t perColumn = linesPerColumn / frameHeight;
    if (numFrames <= perColumn) {
        *rows = numFrames;
        *columns = 1;
        return;
    }
    *columns = (numFrames + perColumn - 1) / perColumn;
    *rows = (numFrames + *columns - 1) / *columns;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that the file is closed even after a short write; it also reports
    // errors from flushing buffered bytes.
    return std::fclose(f) == 0 && ok;
}

// A file that can't be opened and an empty one both give an empty vector.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        out.insert(out.end(), chunk, chunk + n);
    std::fclose(f);
    return out;
}

} // namespace krlgen
