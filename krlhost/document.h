// What the host keeps with an open document besides its pixels: the module's revert block and
// the nudge distances the module set through hostProc. In a PNG they travel in the private
// ancillary chunk "kiNo" (lowercase first letter: ancillary; lowercase second: private;
// lowercase fourth: safe to copy, so editors keep it when they change the pixels; the module
// checks the geometry itself before a save).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host_interface.h"
#include "status.h"

namespace krl {

struct Document {
    std::vector<uint8_t> revert;          // the revert block, as the module left it
    std::array<Fixed, 2> nudge{0x10000, 0x10000}; // vertical, horizontal; one pixel until set
};

// Chunk layout, big-endian as PNG numbers are:
//   0  uint16 version (1)
//   2  uint16 bytes of the revert block (36)
//   4  the revert block
//   40 int32 vertical nudge, 44 int32 horizontal nudge (16.16 fixed point)
inline constexpr char kDocumentChunkName[5] = "kiNo";
inline constexpr uint16_t kDocumentChunkVersion = 1;
inline constexpr size_t kRevertBytes = 36;
inline constexpr size_t kDocumentChunkBytes = 4 + kRevertBytes + 8;
inline constexpr size_t kNudgeOffsetInChunk = 4 + kRevertBytes;

// The chunk's data for doc; doc.revert must hold kRevertBytes bytes.
std::vector<uint8_t> EncodeDocumentChunk(const Document& doc);
// The document in a chunk's data; refused with the reason when the data is not a chunk this
// host wrote (wrong length, unknown version, wrong block size).
Expected<Document> DecodeDocumentChunk(std::span<const uint8_t> data);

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

} // namespace krl
