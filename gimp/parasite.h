// What the plug-in keeps with an image opened from a Kinorelle file, as a persistent image
// parasite so that it survives an XCF save: the module's revert block, the nudge distances the
// module set, and how the frames are arranged (one grid image, or one layer per frame).
//
// Layout, big-endian, the same as the command-line host's document chunk followed by one byte:
//   0  uint16 version (1)
//   2  uint16 bytes of the revert block (36)
//   4  the revert block, as the module left it
//   40 int32 vertical nudge, 44 int32 horizontal nudge (16.16 fixed point)
//   48 uint8 arrangement: 0 grid, 1 layers
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host_interface.h"

namespace krlgimp {

inline constexpr char kParasiteName[] = "kinorelle-document";
inline constexpr size_t kRevertBytes = 36;
inline constexpr size_t kParasiteBytes = 4 + kRevertBytes + 8 + 1;

enum class Arrangement : uint8_t { grid = 0, layers = 1 };

struct Document {
    std::vector<uint8_t> revert;                  // kRevertBytes bytes
    std::array<Fixed, 2> nudge{0x10000, 0x10000}; // vertical, horizontal
    Arrangement arrangement = Arrangement::grid;
};

// The parasite's bytes for doc; doc.revert must hold kRevertBytes bytes.
std::vector<uint8_t> EncodeDocument(const Document& doc);
// The document in a parasite's bytes, or nothing with the reason in *error.
std::optional<Document> DecodeDocument(std::span<const uint8_t> bytes, std::string* error);

} // namespace krlgimp
