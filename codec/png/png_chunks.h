// PNG chunk framing for the engines: building chunks (length, type, data, CRC) and reading a
// PNG file's chunk table without its pixels: the header, where every IDAT chunk's data lies in
// the file and in the zlib stream, and the small chunks a host keeps (its own, PLTE, tRNS).
// Every length and offset taken from the file is checked against the file's size first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.h"
#include "codec/host_types.h"

namespace krlcodec {

inline constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
inline constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;

void PutBe32(uint8_t* p, uint32_t v);
uint32_t GetBe32(const uint8_t* p);

// Appends one whole chunk to out. type is four letters.
void AppendChunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data);

// The layout of the scanlines an IHDR describes.
struct PngLayout {
    uint32_t width = 0, height = 0;
    uint8_t bitDepth = 8, colorType = 6, interlace = 0;
    size_t rowBytes = 0;  // bytes of one unfiltered row, without its filter byte
    size_t filterBpp = 1; // the filters' byte distance
    int channels() const;
};

// The 13 data bytes of an IHDR.
std::vector<uint8_t> EncodeIhdr(const PngLayout& layout);
// A layout from IHDR data, refusing invalid combinations; rowBytes is computed with overflow
// checked.
Expected<PngLayout> DecodeIhdr(std::span<const uint8_t> data);
// A layout for the given image (bit depth 8 or 16, colour type 0, 2, 3, 4, 6), filled in.
std::optional<PngLayout> MakeLayout(uint32_t width, uint32_t height, uint8_t bitDepth, uint8_t colorType);

// One IDAT chunk's data: where it lies in the file and where it starts in the zlib stream.
struct IdatExtent {
    uint64_t fileOffset = 0;
    uint64_t streamOffset = 0;
    uint32_t length = 0;
    uint32_t crc = 0; // as stored after the data
};

struct StoredChunk {
    std::array<char, 4> type{};
    std::vector<uint8_t> data;
    bool crcOk = true;
    bool afterImageData = false;
};

struct PngChunkTable {
    PngLayout layout;
    std::vector<IdatExtent> idat; // in stream order, consecutive in the file
    uint64_t streamLength = 0;   // sum of the IDAT data lengths
    uint64_t fileSize = 0;
    std::vector<StoredChunk> kept; // the chunks asked for, in file order

    const StoredChunk* Find(std::string_view type) const;
};

// A place in a PNG's image data, read in stream order from its IDAT chunks. Each chunk's CRC
// is compared (when checkCrc) as soon as its last byte has been read, and a wrong one fails the
// Fill that read it, so no byte of a damaged chunk is used.
class IdatCursor {
public:
    // Fills the front of buffer from here on: the bytes filled, 0 at the end of the image data.
    Expected<size_t> Fill(int fd, const PngChunkTable& table, std::span<uint8_t> buffer, bool checkCrc = true);
    // Back to the start of the image data.
    void Rewind() { *this = IdatCursor(); }

private:
    size_t chunk_ = 0;
    uint64_t inChunk_ = 0;
    uint32_t crc_ = 0;
};

// Reads the chunk table of the PNG open on fd (read with ReadAt; the position is not used).
// keepTypes names the chunks whose data is kept (each at most keepLimit bytes; a larger one is
// refused as damaged). Fails on a missing signature, a first chunk other than IHDR, a chunk
// that runs past the end of the file, IDAT chunks that are not consecutive, no IDAT or no IEND.
Status ReadChunkTable(int fd, std::span<const std::string_view> keepTypes, PngChunkTable* table,
                            size_t keepLimit = 1 << 20);

// Copies stream bytes [from, from + out.size()) of the zlib stream out of the IDAT chunks.
bool ReadStream(int fd, const PngChunkTable& table, uint64_t from, std::span<uint8_t> out);

// A share of one IDAT chunk's data: the CRC of length of its bytes.
struct IdatCrcShare {
    size_t chunk = 0;
    uint32_t crc = 0;
    uint64_t length = 0;
};

// The shares of the stream's bytes [from, from + bytes.size()), by the IDAT chunks they lie in.
std::vector<IdatCrcShare> IdatCrcSharesOf(const PngChunkTable& table, uint64_t from, std::span<const uint8_t> bytes);

// Every IDAT chunk's CRC, checked from shares of its data given in stream order, each chunk as
// soon as all its bytes were given.
class IdatCrcCheck {
public:
    explicit IdatCrcCheck(const PngChunkTable& table);
    // False once a chunk's CRC is wrong, or a share is not of the chunk next in order.
    bool Add(std::span<const IdatCrcShare> shares);
    // Every chunk checked.
    bool AllChecked() const { return chunk_ == table_.idat.size(); }

private:
    bool Settle();

    const PngChunkTable& table_;
    size_t chunk_ = 0;  // the chunk the next share belongs to
    uint32_t crc_ = 0;  // its CRC so far, its name included
    uint64_t seen_ = 0; // its data bytes so far
};

} // namespace krlcodec
