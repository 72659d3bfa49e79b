// PNG files for the host's tests, read and written with libpng directly (not through the host
// library) so that the tests check the host's files against an independent codec.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krltest {

struct PngChunk {
    std::string name;
    std::vector<uint8_t> data;
};

struct PngFile {
    uint32_t width = 0, height = 0;
    int colorType = 6; // PNG_COLOR_TYPE_RGB_ALPHA
    int bitDepth = 8;
    bool interlaced = false; // Adam7
    std::vector<uint8_t> pixels;  // rows as stored (16-bit samples big-endian)
    std::vector<PngChunk> chunks; // unknown chunks before the image data
    size_t RowBytes() const;
};

// Throws std::runtime_error on a file libpng refuses.
PngFile ReadPng(const std::string& path);
void WritePng(const std::string& path, const PngFile& png);

// Raw chunk surgery on the bytes of a PNG file: the offset of the first chunk called name
// (its length field), or npos.
size_t FindChunk(const std::vector<uint8_t>& file, const char* name);
// The whole first chunk called name (length, name, data, checksum), and its data alone; empty
// when there is none.
std::vector<uint8_t> WholeChunk(const std::vector<uint8_t>& file, const char* name);
std::vector<uint8_t> ChunkData(const std::vector<uint8_t>& file, const char* name);
// Replaces the data of that chunk and writes a correct checksum for the new data.
std::vector<uint8_t> ReplaceChunkData(const std::vector<uint8_t>& file, const char* name, const std::vector<uint8_t>& data);

} // namespace krltest
