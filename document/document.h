// What a host keeps with an open document besides its pixels: the module's revert block, the
// nudge distances the module set through hostProc, and how the frames are arranged in the
// editor (one grid image, or one layer per frame). The same document travels two ways:
//   - in a PNG, the private ancillary chunk "kiNo" (lowercase first letter: ancillary;
//     lowercase second: private; lowercase fourth: safe to copy, so editors keep it when they
//     change the pixels; the module checks the geometry itself before a save);
//   - in a GIMP image, the persistent parasite "kinorelle-document", so that it survives an
//     XCF save.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/host_interface.h"
#include "platform/kinogrid.h"
#include "base/status.h"

namespace krldoc {

using krl::Expected;
using krl::Status;

enum class Arrangement : uint8_t { grid = 0, layers = 1 };

inline constexpr Fixed kOnePixel = 0x10000; // a nudge distance, 16.16 fixed point

struct Document {
    std::vector<uint8_t> revert;                      // the revert block, as the module left it
    std::array<Fixed, 2> nudge{kOnePixel, kOnePixel}; // vertical, horizontal; one pixel until set
    Arrangement arrangement = Arrangement::grid;      // kept by the parasite only
};

// Chunk layout, big-endian as PNG numbers are:
//   0  uint16 version (1)
//   2  uint16 bytes of the revert block (36)
//   4  the revert block
//   40 int32 vertical nudge, 44 int32 horizontal nudge (16.16 fixed point)
inline constexpr char kDocumentChunkName[5] = "kiNo";
inline constexpr uint16_t kDocumentChunkVersion = 1;
inline constexpr size_t kRevertBytes = sizeof(TKinoRelle);
inline constexpr size_t kDocumentChunkBytes = 4 + kRevertBytes + 8;
inline constexpr size_t kNudgeOffsetInChunk = 4 + kRevertBytes;

// The chunk's data for doc (its arrangement plays no part); doc.revert must hold kRevertBytes
// bytes.
std::vector<uint8_t> EncodeDocumentChunk(const Document& doc);
// The document in a chunk's data, arranged as a grid; refused with the reason when the data is
// not a chunk this library wrote (wrong length, unknown version, wrong block size).
Expected<Document> DecodeDocumentChunk(std::span<const uint8_t> data);

// Parasite layout: the chunk's data, then one byte of arrangement (0 grid, 1 layers).
inline constexpr char kParasiteName[] = "kinorelle-document";
inline constexpr size_t kParasiteBytes = kDocumentChunkBytes + 1;

std::vector<uint8_t> EncodeParasite(const Document& doc);
// Refused with the reason as the chunk's decoding gives it, or for an unknown arrangement.
Expected<Document> DecodeParasite(std::span<const uint8_t> bytes);

// The verdict on a file's document chunks, given one at a time in file order: one chunk whose
// checksum is right and whose data decodes gives the document; a chunk with a wrong checksum,
// a second chunk or data that does not decode leaves none, with the reason in status. Every
// PNG reader takes its chunks through this, so a file gets the same verdict whichever reads it.
class DocumentChunks {
public:
    void Take(std::span<const uint8_t> data, bool checksumRight);
    const std::optional<Document>& document() const { return document_; }
    const Status& status() const { return status_; }

private:
    std::optional<Document> document_;
    Status status_;
};

// The verdict on the document chunks among a picture's private chunks, in file order: any list
// of chunks that have Name(), data and checksumRight, as an image reader gives them.
template <class Chunks>
DocumentChunks DocumentChunksIn(const Chunks& chunks) {
    DocumentChunks verdict;
    for (const auto& c : chunks)
        if (c.Name() == kDocumentChunkName)
            verdict.Take(c.data, c.checksumRight);
    return verdict;
}

} // namespace krldoc

