// Builds Kinorelle files in memory: frames of a deterministic pattern, the zero run and a
// big-endian trailer. Used by the tests, the bundled sample, the fuzz seeds and the
// benchmarks; written independently of the module's codec so each checks the other.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krlgen {

struct Trailer {
    uint32_t signature = 0x52616E64; // "Rand"
    int32_t numFrames = 1;
    int32_t duration = 0;
    int16_t width = 1;
    int16_t height = 1;
    int16_t leading = 0;
    int16_t framesPerSec = 0;
    int16_t vskip = 10;
    int16_t rows = 0;
    int16_t columns = 0;
    uint8_t spare[10] = {};
};

// A trailer of frames frames, each width x height pixels with leading lines below; every
// other field as a Trailer starts (signature "Rand", vskip 10, the rest zero). The one builder
// of test trailers: callers set further fields on what it returns.
constexpr Trailer Geometry(int16_t width, int16_t height, int16_t leading, int32_t frames) {
    Trailer t;
    t.width = width;
    t.height = height;
    t.leading = leading;
    t.numFrames = frames;
    return t;
}

// The 36 bytes of a trailer as stored.
std::vector<uint8_t> EncodeTrailer(const Trailer& t);
Trailer DecodeTrailer(const uint8_t* bytes36);

int64_t FrameBytes(const Trailer& t); // width * (height + leading) * 4

// Byte of frame k at offset i: distinct per frame and position, never constant.
uint8_t PatternByte(int32_t frame, int64_t offset);

// A whole file: numFrames frames of the pattern, then width * 64 - 36 zeros and the trailer.
// extraBeforeTrailer bytes of value 0x5A are inserted between the frames and the zero run,
// and zeroRun replaces the standard run length when non-negative.
std::vector<uint8_t> MakeFile(const Trailer& t, int64_t extraBeforeTrailer = 0, int64_t zeroRun = -1);

// What follows the frames of a file: width * 64 - 36 zeros and the trailer.
std::vector<uint8_t> TrailerBlock(const Trailer& t);

// t with the rows and columns a reader derives (ExpectedGrid over height + leading), so that a
// save of the file it describes writes the same bytes back.
Trailer WithDerivedGrid(Trailer t);

// The grid a reader derives: the same rule, written out separately. A column holds at most
// linesPerColumn lines (30000 in the format; smaller only for a fuzzing build that says so).
void ExpectedGrid(int32_t numFrames, int32_t frameHeight, int32_t* rows, int32_t* columns,
                  int32_t linesPerColumn = 30000);

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::string& path);

} // namespace krlgen
