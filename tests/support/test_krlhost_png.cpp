/*
 * Reads and writes PNG files through libpng, and edits single chunks directly in a file's bytes.
 * Both file paths have the same shape: an outer function opens the file and owns every vector, an
 * inner one runs libpng behind a setjmp and returns false on an error, and the outer one turns
 * that into an exception. The chunk functions don't use libpng: they build on one search that
 * walks the length fields, and a replaced chunk gets its checksum from zlib. Pixels and rows agree
 * in size because both directions take the row length from the same calculation.
 */
#include "test_krlhost_png.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace krltest {

// Rounds the row up to whole bytes, because samples under 8 bits are packed. A 1-bit row 5 pixels
// wide gives (5 + 7) / 8 = 1 byte; a 16-bit RGB row 3 pixels wide gives (144 + 7) / 8 = 18. Gray
// and palette images take the default of one channel.
size_t PngFile::RowBytes() const {
    int channels = 1;
    switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA:
        channels = 2;
        break;
    case PNG_COLOR_TYPE_RGB:
        channels = 3;
        break;
    case PNG_COLOR_TYPE_RGB_ALPHA:
        channels = 4;
        break;
    default:
        break;
    }
    return (static_cast<size_t>(width) * channels * bitDepth + 7) / 8;
}

namespace {
// Closes the file on every way out, including the exceptions thrown after a failed open or a
// libpng error.
struct FileCloser {
    std::FILE* f;
    ~FileCloser() {
        if (f != nullptr)
            std::fclose(f);
    }
};

// Runs the libpng part with plain pointers only, so a longjmp skips no destructor.
bool ReadInto(std::FILE* f, PngFile* out, std::vector<png_bytep>* rows) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here, so one branch frees both structs whatever call
    // failed. What has already been stored in out stays there, and the caller drops it by
    // throwing.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, f);
    // Has to come before png_read_info, which parses the chunks ahead of the image data: by
    // default libpng discards those it doesn't know. The null list with count 0 applies the
    // setting to all unknown chunks.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    png_read_info(png, info);
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    out->colorType = png_get_color_type(png, info);
    out->bitDepth = png_get_bit_depth(png, info);
    png_unknown_chunkp unknown = nullptr;
    const int count = png_get_unknown_chunks(png, info, &unknown);
    for (int i = 0; i < count; ++i)
        out->chunks.push_back({std::string(reinterpret_cast<const char*>(unknown[i].name), 4),
                               std::vector<uint8_t>(unknown[i].data, unknown[i].data + unknown[i].size)});
    // The row pointers below point into this buffer, so it gets its full size first and must not
    // be resized until the image is read.
    out->pixels.resize(out->RowBytes() * out->height);
    rows->resize(out->height);
    for (uint32_t y = 0; y < out->height; ++y)
        (*rows)[y] = out->pixels.data() + y * out->RowBytes();
    png_read_image(png, rows->data());
    // Reads on to the end of the file, so damage after the image data also makes the read fail.
    // With no info struct passed, chunks found there are not collected.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// Mirrors ReadInto: rows and chunks belong to the caller, so a jump out of libpng leaves them to
// be destroyed normally.
bool WriteFrom(std::FILE* f, const PngFile& in, std::vector<png_bytep>* rows, std::vector<png_unknown_chunk>* chunks) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, in.width, in.height, in.bitDepth, in.colorType,
                 in.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (in.colorType == PNG_COLOR_TYPE_PALETTE) {
        // libpng refuses a palette image without a palette, so an all-black one is supplied; the
        // pixels are stored as indexes and don't depend on its colours. Its size follows the
        // depth: 16 entries at 4 bits, 256 at 8.
        png_color palette[256] = {};
        png_set_PLTE(png, info, palette, in.bitDepth >= 8 ? 256 : 1 << in.bitDepth);
    }
    for (const PngChunk& c : in.chunks) {
        png_unknown_chunk u{};
        // Copies exactly four bytes, so a chunk name must have at least four characters. The fifth
        // byte of the field stays zero from the initialization.
        std::memcpy(u.name, c.name.data(), 4);
        u.data = const_cast<png_bytep>(c.data.data());
        u.size = c.data.size();
        // Puts the chunk right after the header, ahead of the image data, where ReadInto collects
        // it again.
        u.location = PNG_HAVE_IHDR;
        chunks->push_back(u);
    }
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    if (!chunks->empty())
        png_set_unknown_chunks(png, info, chunks->data(), static_cast<int>(chunks->size()));
    png_write_info(png, info);
    rows->resize(in.height);
    for (uint32_t y = 0; y < in.height; ++y)
        (*rows)[y] = const_cast<png_bytep>(in.pixels.data() + y * in.RowBytes());
    png_write_image(png, rows->data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// Reads a big-endian number, the byte order of PNG lengths and checksums: 00 00 01 02 gives 258.
// Each of the shifted bytes is widened to unsigned first, as shifting an int by 24 could reach its
// sign bit.
uint32_t Get32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
} // namespace

PngFile ReadPng(const std::string& path) {
    FileCloser f{std::fopen(path.c_str(), "rb")};
    if (f.f == nullptr)
        throw std::runtime_error("cannot open " + path);
    PngFile out;
    std::vector<png_bytep> rows;
    if (!ReadInto(f.f, &out, &rows))
        throw std::runtime_error("libpng refuses " + path);
    return out;
}

void WritePng(const std::string& path, const PngFile& png) {
    FileCloser f{std::fopen(path.c_str(), "wb")};
    if (f.f == nullptr)
        throw std::runtime_error("cannot create " + path);
    std::vector<png_bytep> rows;
    std::vector<png_unknown_chunk> chunks;
    if (!WriteFrom(f.f, png, &rows, &chunks))
        throw std::runtime_error("libpng cannot write " + path);
}

size_t FindChunk(const std::vector<uint8_t>& file, const char* name) {
    // The first chunk follows the 8-byte PNG signature.
    size_t at = 8;
    while (at + 12 <= file.size()) {
        const uint32_t length = Get32(&file[at]);
        if (std::memcmp(&file[at + 4], name, 4) == 0)
            return at;
        // A chunk takes 12 bytes besides its data: length, name and checksum, 4 each. A header at
        // 8 with 13 data bytes puts the next chunk at 8 + 12 + 13 = 33.
        at += 12 + static_cast<size_t>(length);
    }
    return std::string::npos;
}

std::vector<uint8_t> WholeChunk(const std::vector<uint8_t>& file, const char* name) {
    const size_t at = FindChunk(file, name);
    if (at == std::string::npos)
        return {};
    const size_t end = at + 12 + Get32(&file[at]);
    return {file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(end)};
}

std::vector<uint8_t> ChunkData(const std::vector<uint8_t>& file, const char* name) {
    const std::vector<uint8_t> chunk = WholeChunk(file, name);
    // A chunk that was found has at least 12 bytes, so empty here means it is absent. A chunk
    // without data also gives an empty result, since the range from 8 to size - 4 is then empty;
    // callers can't tell the two apart.
    if (chunk.empty())
        return {};
    return {chunk.begin() + 8, chunk.end() - 4};
}

std::vector<uint8_t> ReplaceChunkData(const std::vector<uint8_t>& file, const char* name, const std::vector<uint8_t>& data) {
    const size_t at = FindChunk(file, name);
    if (at == std::string::npos)
        throw std::runtime_error(std::string("no chunk ") + name);
    const uint32_t oldLength = Get32(&file[at]);
    std::vector<uint8_t> out(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(at));
    uint8_t header[8];
    Put32(header, static_cast<uint32_t>(data.size()));
    std::memcpy(header + 4, name, 4);
    out.insert(out.end(), header, header + 8);
    out.insert(out.end(), data.begin(), data.end());
    // A PNG checksum covers the name and the data but not the length. The second call continues
    // from the first one's value.
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(name), 4);
    crc = crc32(crc, data.data(), static_cast<uInt>(data.size()));
    uint8_t crcBytes[4];
    Put32(crcBytes, static_cast<uint32_t>(crc));
    out.insert(out.end(), crcBytes, crcBytes + 4);
    // The rest of the file starts after the old chunk, so the old length counts here, not the new
    // one. Replacing 13 data bytes by 5 makes the file 8 bytes shorter.
    out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 12 + oldLength), file.end());
    return out;
}

} // namespace krltest
