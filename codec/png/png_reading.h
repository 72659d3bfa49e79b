// What every PNG reader hands over beside the rows, taken the same way from the file's chunk
// table: the caller's private chunks in file order, the palette and the transparent value.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "codec/image_file.h"
#include "png_chunks.h"

namespace krlcodec {

// The caller's private chunks (wanted, as IsPrivatePngChunkName lets through) into chunks, and
// the palette and transparency into colours; fails on a damaged or missing palette.
Status TakePngChunks(const PngChunkTable& table, std::span<const std::string_view> wanted,
                     std::vector<PrivateChunk>& chunks, SampleColours& colours);

// A private ancillary chunk (first and second letters lowercase) that is not the codec's own.
bool IsPrivatePngChunkName(std::string_view name);

} // namespace krlcodec
