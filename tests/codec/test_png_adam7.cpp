// Interlaced PNGs through the codec's own reader: every colour type and bit depth, at sizes
// where some passes are empty, written by libpng and checked against libpng's own decode; bands
// that split the image, seeks back; and damage refused in the words a plain PNG gets.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codec/png/png_adam7.h"
#include "tests/support/test_support.h"

namespace {

using krltest::TempDir;
using Bytes = std::vector<uint8_t>;

// ---- libpng, the reference ----

struct Kind {
    const char* name;
    int colorType, bitDepth;
};

int Channels(int colorType) {
    switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;
    }
}

// An image as libpng takes and gives it: rows as stored, packed below 8 bits, 16-bit samples
// big-endian; a palette and tRNS where the colour type has them.
struct Image {
    uint32_t width = 0, height = 0;
    Kind kind{};
    Bytes rows;
    std::vector<png_color> palette;
    Bytes paletteAlpha;                    // tRNS of a palette image
    std::array<uint16_t, 3> key{};         // tRNS of a grey or RGB image
    size_t RowBytes() const { return (size_t{width} * Channels(kind.colorType) * kind.bitDepth + 7) / 8; }
};

Image MakeImage(uint32_t width, uint32_t height, Kind kind, uint32_t seed) {
    Image im;
    im.width = width;
    im.height = height;
    im.kind = kind;
    std::mt19937 rng(seed);
    im.rows.resize(im.RowBytes() * height);
    for (uint8_t& b : im.rows)
        b = static_cast<uint8_t>(rng());
    const int depth = kind.bitDepth;
    if (kind.colorType == PNG_COLOR_TYPE_PALETTE) {
        const size_t entries = size_t{1} << depth;
        for (size_t i = 0; i < entries; ++i)
            im.palette.push_back({static_cast<png_byte>(i * 7 + 1), static_cast<png_byte>(i * 13 + 2),
                                  static_cast<png_byte>(i * 29 + 3)});
        // Alphas for the first entries only: the others stay opaque.
        im.paletteAlpha = {0, 90, 180};
        im.paletteAlpha.resize(std::min(im.paletteAlpha.size(), entries));
    } else if (kind.colorType == PNG_COLOR_TYPE_GRAY || kind.colorType == PNG_COLOR_TYPE_RGB) {
        const uint16_t top = static_cast<uint16_t>((1u << depth) - 1);
        im.key = {static_cast<uint16_t>(rng() & top), static_cast<uint16_t>(rng() & top),
                  static_cast<uint16_t>(rng() & top)};
    }
    // libpng writes the unused low bits of a row's last byte as they come and reads them back
    // as stored; the codec drops them. Zero, they compare equal either way.
    const size_t spare = im.RowBytes() * 8 - size_t{width} * Channels(kind.colorType) * depth;
    for (uint32_t y = 0; y < height; ++y)
        im.rows[(y + 1) * im.RowBytes() - 1] &= static_cast<uint8_t>(0xFF << spare);
    return im;
}

void WriteToBytes(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}

// Runs the libpng part with plain pointers only, so a longjmp skips no destructor.
bool EncodeInto(const Image& im, bool interlaced, Bytes* out, std::vector<png_bytep>* rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, &WriteToBytes, nullptr);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_set_IHDR(png, info, im.width, im.height, im.kind.bitDepth, im.kind.colorType,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    if (im.kind.colorType == PNG_COLOR_TYPE_PALETTE) {
        png_set_PLTE(png, info, im.palette.data(), static_cast<int>(im.palette.size()));
        png_set_tRNS(png, info, im.paletteAlpha.data(), static_cast<int>(im.paletteAlpha.size()), nullptr);
    } else if (im.kind.colorType == PNG_COLOR_TYPE_GRAY || im.kind.colorType == PNG_COLOR_TYPE_RGB) {
        png_color_16 key{};
        key.gray = im.key[0];
        key.red = im.key[0];
        key.green = im.key[1];
        key.blue = im.key[2];
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    rows->resize(im.height);
    for (uint32_t y = 0; y < im.height; ++y)
        (*rows)[y] = const_cast<png_bytep>(im.rows.data() + y * im.RowBytes());
    png_write_image(png, rows->data()); // the passes, when interlaced
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

Bytes Encode(const Image& im, bool interlaced) {
    Bytes out;
    std::vector<png_bytep> rows;
    if (!EncodeInto(im, interlaced, &out, &rows))
        out.clear();
    return out;
}

struct BytesReader {
    const Bytes* bytes;
    size_t at;
};

void ReadFromBytes(png_structp png, png_bytep out, png_size_t n) {
    auto* r = static_cast<BytesReader*>(png_get_io_ptr(png));
    if (r->at + n > r->bytes->size())
        png_error(png, "read past the end");
    std::memcpy(out, r->bytes->data() + r->at, n);
    r->at += n;
}

// libpng's de-interlaced rows as stored, no transformation.
bool DecodeInto(const Bytes& file, Bytes* out, std::vector<png_bytep>* rows) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    BytesReader reader{&file, 0};
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &reader, &ReadFromBytes);
    png_read_info(png, info);
    const size_t rowBytes = png_get_rowbytes(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    out->assign(rowBytes * height, 0);
    rows->resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
        (*rows)[y] = out->data() + y * rowBytes;
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

Bytes LibpngRows(const Bytes& file) {
    Bytes out;
    std::vector<png_bytep> rows;
    if (!DecodeInto(file, &out, &rows))
        out.clear();
    return out;
}

// Rows as stored, in the codec's layout: samples below 8 bits one to a byte, 16-bit samples
// little-endian.
Bytes InHostLayout(const Bytes& stored, const Image& im) {
    const int depth = im.kind.bitDepth;
    const size_t samples = size_t{im.width} * Channels(im.kind.colorType);
    Bytes out;
    for (uint32_t y = 0; y < im.height; ++y) {
        const uint8_t* row = stored.data() + y * im.RowBytes();
        for (size_t i = 0; i < samples; ++i) {
            if (depth < 8) {
                const size_t bit = i * static_cast<size_t>(depth);
                out.push_back(static_cast<uint8_t>((row[bit / 8] >> (8 - depth - bit % 8)) & ((1 << depth) - 1)));
            } else if (depth == 16) {
                out.push_back(row[i * 2 + 1]);
                out.push_back(row[i * 2]);
            } else {
                out.push_back(row[i]);
            }
        }
    }
    return out;
}

// ---- The codec ----

struct Read {
    krl::Status status; // the first failure: at the open, a row or the end
    krl::ImageHeader header{};
    krlcodec::SampleColours colours;
    Bytes rows;
};

// The codec's PNG reader over the file at path, with the band of bandBytes.
krl::Expected<std::unique_ptr<krlcodec::RowReader>> OpenPng(const std::string& path, unsigned threads, size_t bandBytes) {
    auto file = krl::OpenInputFile(path);
    if (!file)
        return file.status();
    return krlcodec::OpenPngReader(std::move(*file), threads, {}, bandBytes);
}

// The whole file through the codec, pieceRows rows a call.
Read ReadAll(const std::string& path, size_t bandBytes, int32 pieceRows = 1) {
    Read r;
    auto opened = OpenPng(path, 2, bandBytes);
    if (!opened) {
        r.status = opened.status();
        return r;
    }
    krlcodec::RowReader& reader = **opened;
    r.header = reader.header();
    r.colours = reader.colours();
    r.rows.assign(reader.header().RowBytes() * static_cast<size_t>(reader.header().height), 0);
    for (int32 y = 0; y < reader.header().height && r.status.ok(); y += pieceRows) {
        const int32 n = std::min(pieceRows, reader.header().height - y);
        r.status = n == 1 ? reader.ReadRow(r.rows.data() + static_cast<size_t>(y) * reader.header().RowBytes())
                          : reader.ReadRows(r.rows.data() + static_cast<size_t>(y) * reader.header().RowBytes(), n);
    }
    if (r.status.ok())
        r.status = reader.CheckEnd();
    return r;
}

std::string Write(const TempDir& dir, const std::string& name, const Bytes& bytes) {
    const std::string path = dir.File(name);
    EXPECT_TRUE(krlgen::WriteFile(path, bytes));
    return path;
}

const Kind kKinds[] = {
    {"grey 1", PNG_COLOR_TYPE_GRAY, 1},         {"grey 2", PNG_COLOR_TYPE_GRAY, 2},
    {"grey 4", PNG_COLOR_TYPE_GRAY, 4},         {"grey 8", PNG_COLOR_TYPE_GRAY, 8},
    {"grey 16", PNG_COLOR_TYPE_GRAY, 16},       {"grey+alpha 8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
    {"grey+alpha 16", PNG_COLOR_TYPE_GRAY_ALPHA, 16}, {"palette 1", PNG_COLOR_TYPE_PALETTE, 1},
    {"palette 2", PNG_COLOR_TYPE_PALETTE, 2},   {"palette 4", PNG_COLOR_TYPE_PALETTE, 4},
    {"palette 8", PNG_COLOR_TYPE_PALETTE, 8},   {"RGB 8", PNG_COLOR_TYPE_RGB, 8},
    {"RGB 16", PNG_COLOR_TYPE_RGB, 16},         {"RGBA 8", PNG_COLOR_TYPE_RGB_ALPHA, 8},
    {"RGBA 16", PNG_COLOR_TYPE_RGB_ALPHA, 16},
};

// Every kind at sizes where passes are empty (narrower or lower than 8) and where they are
// ragged: the rows libpng decodes, in the codec's layout, with the header and the colours the
// plain file of the same image gets; in one band and in bands of two rows.
TEST(InterlacedPng, EveryKindAndSizeDecodesAsLibpngDoes) {
    TempDir dir;
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {1, 5}, {5, 1}, {3, 2}, {9, 9}, {33, 17}};
    uint32_t seed = 1;
    for (const Kind& kind : kKinds)
        for (const auto& [width, height] : sizes) {
            SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(width) + " x " + std::to_string(height));
            const Image im = MakeImage(width, height, kind, seed++);
            const Bytes interlaced = Encode(im, true);
            ASSERT_FALSE(interlaced.empty());
            ASSERT_EQ(interlaced[8 + 8 + 12], 1); // IHDR's interlace method: Adam7
            const Bytes reference = LibpngRows(interlaced);
            ASSERT_TRUE(reference == im.rows); // libpng gives back what it was given
            const Bytes want = InHostLayout(reference, im);

            const Read plain = ReadAll(Write(dir, "plain.png", Encode(im, false)), krlcodec::kInterlacedBandBytes);
            ASSERT_TRUE(plain.status.ok()) << plain.status.text();
            ASSERT_TRUE(plain.rows == want);
            const std::string path = Write(dir, "adam7.png", interlaced);
            for (size_t bandRows : {size_t{0}, size_t{2}}) { // 0: the whole image in one band
                SCOPED_TRACE("band of " + std::to_string(bandRows) + " rows");
                const size_t bandBytes = bandRows == 0 ? krlcodec::kInterlacedBandBytes : bandRows * plain.header.RowBytes();
                const Read got = ReadAll(path, bandBytes);
                ASSERT_TRUE(got.status.ok()) << got.status.text();
                EXPECT_EQ(got.header.mode, plain.header.mode);
                EXPECT_EQ(got.header.depth, plain.header.depth);
                EXPECT_EQ(got.header.planes, plain.header.planes);
                EXPECT_EQ(got.header.width, static_cast<int32>(width));
                EXPECT_EQ(got.header.height, static_cast<int32>(height));
                EXPECT_EQ(got.colours.palette, plain.colours.palette);
                EXPECT_EQ(got.colours.transparent, plain.colours.transparent);
                for (uint32_t y = 0; y < height; ++y) {
                    const size_t rowBytes = got.header.RowBytes();
                    EXPECT_TRUE(std::equal(want.begin() + static_cast<std::ptrdiff_t>(y * rowBytes),
                                           want.begin() + static_cast<std::ptrdiff_t>((y + 1) * rowBytes),
                                           got.rows.begin() + static_cast<std::ptrdiff_t>(y * rowBytes)))
                        << "row " << y;
                }
            }
            if (kind.colorType == PNG_COLOR_TYPE_PALETTE) {
                // The palette as written, the entries with a tRNS alpha carrying it, the others opaque.
                std::vector<std::array<uint8_t, 4>> palette;
                for (size_t i = 0; i < im.palette.size(); ++i)
                    palette.push_back({im.palette[i].red, im.palette[i].green, im.palette[i].blue,
                                       i < im.paletteAlpha.size() ? im.paletteAlpha[i] : uint8_t{255}});
                EXPECT_EQ(plain.colours.palette, palette);
            } else if (kind.colorType == PNG_COLOR_TYPE_GRAY || kind.colorType == PNG_COLOR_TYPE_RGB) {
                const bool grey = kind.colorType == PNG_COLOR_TYPE_GRAY;
                EXPECT_EQ(plain.colours.transparent,
                          (std::array<uint16_t, 3>{im.key[0], grey ? uint16_t{0} : im.key[1], grey ? uint16_t{0} : im.key[2]}));
            }
        }
}

// A larger image in bands of a few rows, read in pieces that straddle the bands, sought back
// into an earlier band and forward past rows never read: every row right, the end checked.
TEST(InterlacedPng, BandsAndSeeksGiveTheRowsWhereverTheReaderStands) {
    TempDir dir;
    const Image im = MakeImage(301, 203, {"RGB 16", PNG_COLOR_TYPE_RGB, 16}, 77);
    const Bytes want = InHostLayout(im.rows, im);
    const std::string path = Write(dir, "adam7.png", Encode(im, true));
    const size_t rowBytes = size_t{301} * 6;
    const auto row = [&](int32 y) {
        return Bytes(want.begin() + static_cast<std::ptrdiff_t>(y * rowBytes),
                     want.begin() + static_cast<std::ptrdiff_t>((y + 1) * rowBytes));
    };
    for (size_t bandRows : {size_t{1}, size_t{7}, size_t{64}}) {
        SCOPED_TRACE("band of " + std::to_string(bandRows) + " rows");
        const Read all = ReadAll(path, bandRows * rowBytes, 13);
        ASSERT_TRUE(all.status.ok()) << all.status.text();
        EXPECT_TRUE(all.rows == want);

        auto opened = OpenPng(path, 0, bandRows * rowBytes);
        ASSERT_TRUE(opened) << opened.status().text();
        krlcodec::RowReader& reader = **opened;
        Bytes got(rowBytes);
        for (int32 y : {150, 151, 3, 0, 202, 1, 100}) {
            SCOPED_TRACE("row " + std::to_string(y));
            ASSERT_TRUE(reader.SeekRow(y).ok());
            ASSERT_TRUE(reader.ReadRow(got.data()).ok());
            EXPECT_EQ(reader.nextRow(), y + 1);
            EXPECT_TRUE(got == row(y));
        }
        EXPECT_TRUE(reader.CheckEnd().ok());
        EXPECT_FALSE(reader.SeekRow(204).ok());
    }
}

// ---- Damage ----

// The image data of a PNG, inflated.
Bytes ImageData(const Bytes& file) {
    Bytes z;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t n = uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 | uint32_t{file[at + 2]} << 8 | file[at + 3];
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
            z.insert(z.end(), file.begin() + static_cast<std::ptrdiff_t>(at + 8),
                     file.begin() + static_cast<std::ptrdiff_t>(at + 8 + n));
        at += 12 + size_t{n};
    }
    Bytes out(size_t{64} << 20);
    uLongf n = out.size();
    EXPECT_EQ(uncompress(out.data(), &n, z.data(), z.size()), Z_OK);
    out.resize(n);
    return out;
}

Bytes Chunk(const char* type, const Bytes& data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    Bytes c = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n),
         static_cast<uint8_t>(type[0]), static_cast<uint8_t>(type[1]), static_cast<uint8_t>(type[2]), static_cast<uint8_t>(type[3])};
    c.insert(c.end(), data.begin(), data.end());
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, c.data() + 4, static_cast<uInt>(4 + data.size())));
    for (int i = 0; i < 4; ++i)
        c.push_back(static_cast<uint8_t>(crc >> (24 - 8 * i)));
    return c;
}

// The file with its image data replaced by zlib stream z, in three IDAT chunks where the first
// one was.
Bytes WithStream(const Bytes& file, const Bytes& z) {
    Bytes out(file.begin(), file.begin() + 8);
    bool placed = false;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t n = uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 | uint32_t{file[at + 2]} << 8 | file[at + 3];
        const bool idat = std::memcmp(&file[at + 4], "IDAT", 4) == 0;
        if (idat && !placed) {
            const size_t third = z.size() / 3;
            for (size_t from : {size_t{0}, third, 2 * third}) {
                const size_t to = from == 2 * third ? z.size() : from + third;
                const Bytes c = Chunk("IDAT", Bytes(z.begin() + static_cast<std::ptrdiff_t>(from),
                                                    z.begin() + static_cast<std::ptrdiff_t>(to)));
                out.insert(out.end(), c.begin(), c.end());
            }
            placed = true;
        } else if (!idat) {
            out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                       file.begin() + static_cast<std::ptrdiff_t>(at + 12 + n));
        }
        at += 12 + size_t{n};
    }
    return out;
}

Bytes Compressed(const Bytes& data) {
    Bytes z(compressBound(data.size()));
    uLongf n = z.size();
    EXPECT_EQ(compress2(z.data(), &n, data.data(), data.size(), 6), Z_OK);
    z.resize(n);
    return z;
}

// The offset of the last IDAT chunk (its length field).
size_t LastImageDataChunk(const Bytes& file) {
    size_t last = 0;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t n = uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 | uint32_t{file[at + 2]} << 8 | file[at + 3];
        if (std::memcmp(&file[at + 4], "IDAT", 4) == 0)
            last = at;
        at += 12 + size_t{n};
    }
    return last;
}

// The same damage done to a plain and an interlaced file of one image ends in the same words,
// whether the interlaced one is read in one band or in many.
TEST(InterlacedPng, DamageIsRefusedInTheWordsOfAPlainFile) {
    TempDir dir;
    const Image im = MakeImage(40, 30, {"RGBA 8", PNG_COLOR_TYPE_RGB_ALPHA, 8}, 5);
    const size_t rowBytes = im.RowBytes();
    // The damage to the stream's data, inflated, or to the file's bytes.
    const auto data = [](std::function<void(Bytes&)> change) {
        return [change](const Bytes& f) {
            Bytes raw = ImageData(f);
            change(raw);
            return WithStream(f, Compressed(raw));
        };
    };
    const struct {
        const char* name;
        // Empty: read whole. Null: refused as damaged, in words that depend on where the
        // broken bytes inflate to, which differs between the layouts.
        const char* text;
        std::function<Bytes(const Bytes&)> damage;
    } cases[] = {
        {"sound", "", data([](Bytes&) {})},
        {"bytes after the end", "",
         [](Bytes f) {
             f.insert(f.end(), 100, 0x55);
             return f;
         }},
        {"last image data chunk's checksum", "damaged PNG: an image data chunk's checksum is wrong",
         [&data](const Bytes& f) {
             Bytes d = data([](Bytes&) {})(f);
             const size_t at = LastImageDataChunk(d);
             const uint32_t length = uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | d[at + 3];
             d[at + 8 + length] ^= 0x10;
             return d;
         }},
        {"cut in the image data", "the PNG file ends too early",
         [](Bytes f) {
             f.resize(LastImageDataChunk(f) + 20);
             return f;
         }},
        {"stream checksum", "damaged PNG: incorrect data check",
         [](const Bytes& f) {
             Bytes z = Compressed(ImageData(f));
             z.back() ^= 1;
             return WithStream(f, z);
         }},
        {"more data than the image", "damaged PNG: more image data than the image holds",
         data([](Bytes& raw) { raw.insert(raw.end(), 50, 0); })},
        {"less data than the image", "damaged PNG: the image data ends before the last row",
         data([](Bytes& raw) { raw.resize(raw.size() - 50); })},
        // The last row of either file is a whole row, its filter byte rowBytes + 1 from the end.
        {"unknown filter on the last row", "damaged PNG: a row has an unknown filter type",
         data([rowBytes](Bytes& raw) { raw[raw.size() - rowBytes - 1] = 5; })},
        {"deflate data broken", nullptr,
         [](const Bytes& f) {
             Bytes z = Compressed(ImageData(f));
             for (size_t i = z.size() / 2; i < z.size() / 2 + 8; ++i)
                 z[i] = 0xFF;
             return WithStream(f, z);
         }},
    };
    const Bytes plain = Encode(im, false), interlaced = Encode(im, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Read p = ReadAll(Write(dir, "plain.png", c.damage(plain)), krlcodec::kInterlacedBandBytes);
        const std::string path = Write(dir, "adam7.png", c.damage(interlaced));
        if (c.text == nullptr) {
            EXPECT_FALSE(p.status.ok());
            EXPECT_EQ(p.status.text().rfind("damaged PNG: ", 0), 0u) << p.status.text();
        } else {
            EXPECT_EQ(p.status.text(), c.text);
        }
        for (size_t bandRows : {size_t{0}, size_t{3}}) {
            SCOPED_TRACE("band of " + std::to_string(bandRows) + " rows");
            const Read i = ReadAll(path, bandRows == 0 ? krlcodec::kInterlacedBandBytes : bandRows * rowBytes, 4);
            if (c.text == nullptr) {
                EXPECT_FALSE(i.status.ok());
                EXPECT_EQ(i.status.text().rfind("damaged PNG: ", 0), 0u) << i.status.text();
            } else {
                EXPECT_EQ(i.status.text(), c.text);
            }
            if (i.status.ok()) {
                EXPECT_TRUE(i.rows == im.rows);
            }
        }
    }
}

} // namespace
