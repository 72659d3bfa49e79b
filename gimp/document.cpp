/*
 * Turns a Document into a fixed-size byte record and back, and reads sequence fields out of a
 * revert block. The record's own numbers are big-endian on every machine, while the revert block
 * inside it is copied byte for byte and its fields are read in the machine's own order.
 * EncodeDocument and DecodeDocument must agree on each offset: version at 0, block length at 2,
 * block at 4, then two nudge values and one arrangement byte.
 */
#include "document.h"

#include <cstring>

namespace krlgimp {

namespace {
void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}
uint16_t Get16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }
uint32_t Get32(std::span<const uint8_t> d, size_t at) {
    return static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16 |
           static_cast<uint32_t>(d[at + 2]) << 8 | static_cast<uint32_t>(d[at + 3]);
}
// Copying with memcpy allows a field at any address, aligned for T or not. The caller makes sure
// that sizeof(T) bytes follow at.
template <typename T>
T Native(std::span<const uint8_t> d, size_t at) {
    T v;
    std::memcpy(&v, d.data() + at, sizeof v);
    return v;
}
} // namespace

std::vector<uint8_t> EncodeDocument(const Document& doc) {
    std::vector<uint8_t> out;
    out.reserve(kParasiteBytes);
    Put16(out, kParasiteVersion);
    Put16(out, static_cast<uint16_t>(kRevertBytes));
    // A short revert block is filled up with zeros and a long one is cut, so the record keeps its
    // length.
    for (size_t i = 0; i < kRevertBytes; ++i)
        out.push_back(i < doc.revert.size() ? doc.revert[i] : 0);
    Put32(out, static_cast<uint32_t>(doc.nudge[0]));
    Put32(out, static_cast<uint32_t>(doc.nudge[1]));
    out.push_back(static_cast<uint8_t>(doc.arrangement));
    return out;
}

std::optional<Document> DecodeDocument(std::span<const uint8_t> bytes, std::string* error) {
    if (bytes.size() < 4) {
        *error = "it holds " + std::to_string(bytes.size()) + " bytes";
        return std::nullopt;
    }
    if (const uint16_t version = Get16(bytes, 0); version != kParasiteVersion) {
        *error = "unknown version " + std::to_string(version);
        return std::nullopt;
    }
    // Once this exact size is settled, the fixed offsets below need no bounds checks of their own.
    if (Get16(bytes, 2) != kRevertBytes || bytes.size() != kParasiteBytes) {
        *error = "it holds " + std::to_string(bytes.size()) + " bytes, expected " + std::to_string(kParasiteBytes);
        return std::nullopt;
    }
    const uint8_t arrangement = bytes[kParasiteBytes - 1];
    if (arrangement > static_cast<uint8_t>(Arrangement::layers)) {
        *error = "unknown frame arrangement " + std::to_string(arrangement);
        return std::nullopt;
    }
    Document doc;
    doc.revert.assign(bytes.begin() + 4, bytes.begin() + 4 + kRevertBytes);
    doc.nudge[0] = static_cast<Fixed>(Get32(bytes, 4 + kRevertBytes));
    doc.nudge[1] = static_cast<Fixed>(Get32(bytes, 8 + kRevertBytes));
    doc.arrangement = static_cast<Arrangement>(arrangement);
    return doc;
}

Trailer TrailerOfRevert(std::span<const uint8_t> revert) {
    Trailer t;
    // A block that is too short gives a default Trailer, not an error.
    if (revert.size() < kRevertBytes)
        return t;
    t.numFrames = Native<int32>(revert, 4);
    t.width = Native<int16>(revert, 12);
    t.height = Native<int16>(revert, 14);
    t.leading = Native<int16>(revert, 16);
    t.framesPerSec = Native<int16>(revert, 18);
    t.vskip = Native<int16>(revert, 20);
    t.rows = Native<int16>(revert, 22);
    t.columns = Native<int16>(revert, 24);
    return t;
}

} // namespace krlgimp
