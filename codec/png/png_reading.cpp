// The chunk hand-over every PNG reader shares.
#include "png_reading.h"

#include <algorithm>
#include <string>

#include "png_row_index.h"

namespace krlcodec {

// Sorts a parsed chunk table into what a reader hands over beside its rows: wanted chunks in table
// order, a palette with alpha merged in, or one transparent sample value. A separate name test
// accepts four ASCII letters, the first two lowercase, except the row index's own name.
bool IsPrivatePngChunkName(std::string_view name) {
    const auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto letter = [&lower](char c) { return lower(c) || (c >= 'A' && c <= 'Z'); };
    return name.size() == 4 && std::all_of(name.begin(), name.end(), letter) && lower(name[0]) && lower(name[1]) &&
           name != kRowIndexChunkName;
}

Status TakePngChunks(const PngChunkTable& table, std::span<const std::string_view> wanted,
                     std::vector<PrivateChunk>& chunks, SampleColours& colours) {
    // Both outputs start empty, so nothing from an earlier file survives; after a failure chunks
    // may still be filled.
    chunks.clear();
    colours = SampleColours();
    const StoredChunk* palette = nullptr;
    const StoredChunk* transparency = nullptr;
    for (const StoredChunk& c : table.kept) {
        const std::string_view type(c.type.data(), 4);
        // A wanted name wins over the PLTE and tRNS cases. The first PLTE is kept even with a bad
        // checksum, to be refused below where it matters, while a damaged tRNS is passed over.
        if (std::find(wanted.begin(), wanted.end(), type) != wanted.end())
            chunks.push_back({c.type, c.data, c.crcOk, !c.afterImageData});
        else if (type == "PLTE" && palette == nullptr)
            palette = &c;
        else if (type == "tRNS" && transparency == nullptr && c.crcOk)
            transparency = &c;
    }

    const uint8_t colorType = table.layout.colorType;
    // Greyscale images, types 0 and 4, ignore a palette, even a damaged one.
    if (palette != nullptr && colorType != 0 && colorType != 4) {
        if (!palette->crcOk)
            return Status::Failed("damaged PNG: the palette's checksum is wrong");
        if (palette->data.empty() || palette->data.size() % 3 != 0 || palette->data.size() > 256 * 3)
            return Status::Failed("damaged PNG: the palette has " + std::to_string(palette->data.size()) + " bytes");
        for (size_t i = 0; i * 3 < palette->data.size(); ++i) {
            // Entries past the end of tRNS are opaque: with 4 colours and 2 alpha bytes, entries 2
            // and 3 get 255.
            const bool alpha = colorType == 3 && transparency != nullptr && i < transparency->data.size();
            colours.palette.push_back({palette->data[i * 3], palette->data[i * 3 + 1], palette->data[i * 3 + 2],
                                       alpha ? transparency->data[i] : uint8_t{255}});
        }
    }
    if (colorType == 3 && colours.palette.empty())
        return Status::Failed("damaged PNG: an indexed image without its palette");
    if (transparency != nullptr) {
        const std::vector<uint8_t>& t = transparency->data;
        // Samples are big-endian 16-bit: bytes 1 and 2 give 258. The size checks below keep the
        // reads in range, and a tRNS that is too short is ignored.
        const auto sample = [&t](size_t i) { return static_cast<uint16_t>(t[i * 2] << 8 | t[i * 2 + 1]); };
        if (colorType == 0 && t.size() >= 2)
            colours.transparent = std::array<uint16_t, 3>{sample(0), 0, 0};
        else if (colorType == 2 && t.size() >= 6)
            colours.transparent = std::array<uint16_t, 3>{sample(0), sample(1), sample(2)};
    }
    return {};
}

} // namespace krlcodec
