// The real krlhost telling people why: PNGs of every kind refused with what they are, or
// converted with --convert; the document chunk found after the image data; paint in the gaps
// and empty cells reported after a save; an option without its value; About by any name.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/krlgen.h"
#include "tests/support/program_run.h"
#include "tests/support/test_krlhost_png.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::TempDir;

using krltest::Krlhost;
using krltest::ProgramRun;

// A trailer as the module leaves it after an open, so a save writes the same bytes back.
krlgen::Trailer Geometry(int16_t width, int16_t height, int32_t frames) {
    krlgen::Trailer t = krlgen::Geometry(width, height, 0, frames);
    t.duration = 1000;
    t.framesPerSec = 25;
    return krlref::AsSaved(t);
}

// The whole kiNo chunk (length, name, data, checksum) of a PNG's bytes, and the bytes without it.
std::vector<uint8_t> CutChunk(std::vector<uint8_t>& file, const char* name) {
    const std::vector<uint8_t> chunk = krltest::WholeChunk(file, name);
    if (chunk.empty())
        throw std::runtime_error(std::string("no chunk ") + name);
    const auto at = file.begin() + static_cast<std::ptrdiff_t>(krltest::FindChunk(file, name));
    file.erase(at, at + static_cast<std::ptrdiff_t>(chunk.size()));
    return chunk;
}

void InsertBefore(std::vector<uint8_t>& file, const char* name, const std::vector<uint8_t>& chunk) {
    const size_t at = krltest::FindChunk(file, name);
    if (at == std::string::npos)
        throw std::runtime_error(std::string("no chunk ") + name);
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
}

// ---- PNGs of every kind, written with libpng ----

struct PngKind {
    int colorType, depth;
    bool transparency; // a tRNS chunk: palette alphas, or one transparent grey or RGB value
};

int Channels(int colorType) {
    switch (colorType) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_PALETTE: return 1;
    default: return 4;
    }
}

// Sample c of pixel (x, y) at the kind's depth: spread over the whole range, with the values
// next to the rounding points of 16 to 8 bits (128 and 129 of 65535 give 0 and 1).
uint32_t Sample(const PngKind& k, uint32_t x, uint32_t y, int c) {
    const uint32_t max = (1u << k.depth) - 1;
    if (k.depth == 16 && x == 0)
        return y % 2 == 0 ? 128 : 129;
    return (x * 7919u + y * 104729u + static_cast<uint32_t>(c) * 15485u + 3u) % (max + 1);
}

std::array<uint8_t, 4> PaletteEntry(const PngKind& k, uint32_t i) {
    return {static_cast<uint8_t>(i * 3), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7 % 256),
            static_cast<uint8_t>(k.transparency ? 255 - i * 5 % 256 : 255)};
}

// The value a grey or RGB kind marks transparent: pixel (1, 1)'s, so that some pixels have it.
std::array<uint32_t, 3> Key(const PngKind& k) { return {Sample(k, 1, 1, 0), Sample(k, 1, 1, 1), Sample(k, 1, 1, 2)}; }

// What 8-bit RGBA pixel (x, y) of the kind stands for, worked out here on its own.
std::array<uint8_t, 4> Expected(const PngKind& k, uint32_t x, uint32_t y) {
    const double max = (1u << k.depth) - 1;
    auto to8 = [&](uint32_t v) { return static_cast<uint8_t>(std::lround(v * 255.0 / max)); };
    if (k.colorType == PNG_COLOR_TYPE_PALETTE)
        return PaletteEntry(k, Sample(k, x, y, 0));
    const bool grey = k.colorType == PNG_COLOR_TYPE_GRAY || k.colorType == PNG_COLOR_TYPE_GRAY_ALPHA;
    const int channels = Channels(k.colorType);
    std::array<uint8_t, 4> out{};
    bool keyed = k.transparency;
    for (int c = 0; c < 3; ++c) {
        const uint32_t v = Sample(k, x, y, grey ? 0 : c);
        out[static_cast<size_t>(c)] = to8(v);
        if (c < (grey ? 1 : 3))
            keyed = keyed && v == Key(k)[static_cast<size_t>(c)];
    }
    out[3] = channels % 2 == 0 ? to8(Sample(k, x, y, channels - 1)) : keyed ? 0 : 255;
    return out;
}

// Plain pointers only across libpng's calls, so its longjmp skips no destructor.
bool WriteKindInto(std::FILE* f, const PngKind& k, uint32_t width, uint32_t height, png_bytepp rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, width, height, k.depth, k.colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
                 PNG_FILTER_TYPE_BASE);
    png_color palette[256];
    png_byte alphas[256];
    png_color_16 key{};
    if (k.colorType == PNG_COLOR_TYPE_PALETTE) {
        const int entries = 1 << k.depth;
        for (int i = 0; i < entries; ++i) {
            const auto e = PaletteEntry(k, static_cast<uint32_t>(i));
            palette[i] = {e[0], e[1], e[2]};
            alphas[i] = e[3];
        }
        png_set_PLTE(png, info, palette, entries);
        if (k.transparency)
            png_set_tRNS(png, info, alphas, entries, nullptr);
    } else if (k.transparency) {
        const auto v = Key(k);
        key.gray = static_cast<png_uint_16>(v[0]);
        key.red = static_cast<png_uint_16>(v[0]);
        key.green = static_cast<png_uint_16>(v[1]);
        key.blue = static_cast<png_uint_16>(v[2]);
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// A PNG of the kind, width x height, carrying the document chunk chunk (a whole chunk) before
// its image data.
void WriteKind(const std::string& path, const PngKind& k, uint32_t width, uint32_t height,
               const std::vector<uint8_t>& chunk) {
    const int channels = Channels(k.colorType);
    const size_t rowBytes = (static_cast<size_t>(width) * channels * k.depth + 7) / 8;
    std::vector<uint8_t> pixels(rowBytes * height, 0);
    std::vector<png_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = pixels.data() + y * rowBytes;
        rows[y] = row;
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                const uint32_t v = Sample(k, x, y, c);
                const size_t bit = (static_cast<size_t>(x) * channels + static_cast<size_t>(c)) * k.depth;
                if (k.depth == 16) {
                    row[bit / 8] = static_cast<uint8_t>(v >> 8);
                    row[bit / 8 + 1] = static_cast<uint8_t>(v);
                } else {
                    row[bit / 8] |= static_cast<uint8_t>(v << (8 - k.depth - bit % 8));
                }
            }
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || !WriteKindInto(f, k, width, height, rows.data()))
        throw std::runtime_error("cannot write " + path);
    std::fclose(f);
    std::vector<uint8_t> bytes = krlgen::ReadFile(path);
    InsertBefore(bytes, "IDAT", chunk);
    krlgen::WriteFile(path, bytes);
}

class Reasons : public ::testing::Test {
protected:
    // Writes a Kinorelle file of geometry t and opens it into in.png.
    std::vector<uint8_t> MakeAndOpen(const krlgen::Trailer& t) {
        std::vector<uint8_t> file = krlgen::MakeFile(t);
        EXPECT_TRUE(krlgen::WriteFile(dir.File("in.krl"), file));
        const ProgramRun r = Krlhost({"open", dir.File("in.krl"), dir.File("in.png")});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return file;
    }
    TempDir dir;
};

// One table of kinds: each is refused with what it is, then saved with --convert, which says
// what it converted and stores exactly the 8-bit RGBA the kind stands for.
TEST_F(Reasons, EveryKindOfPngIsRefusedWithWhatItIsOrConverted) {
    const krlgen::Trailer t = Geometry(5, 3, 7); // one column: no gaps, no empty cells
    const std::vector<uint8_t> original = MakeAndOpen(t);
    std::vector<uint8_t> opened = krlgen::ReadFile(dir.File("in.png"));
    const std::vector<uint8_t> chunk = CutChunk(opened, "kiNo");
    const std::string needs = "; the document is 8-bit RGBA (--convert converts it on the way in)";
    const struct {
        const char* name;
        PngKind kind;
        std::string is, converted; // what the refusal and the conversion say after "the PNG is", "from"
    } cases[] = {
        {"rgba16", {PNG_COLOR_TYPE_RGB_ALPHA, 16, false}, "16-bit RGBA", "16-bit RGBA to 8-bit RGBA (16 to 8 bits by rounding)"},
        {"rgb8", {PNG_COLOR_TYPE_RGB, 8, false}, "RGB without alpha", "RGB without alpha to 8-bit RGBA (alpha 255 added)"},
        {"rgb16", {PNG_COLOR_TYPE_RGB, 16, false}, "16-bit RGB without alpha",
         "16-bit RGB without alpha to 8-bit RGBA (16 to 8 bits by rounding, alpha 255 added)"},
        {"rgb8key", {PNG_COLOR_TYPE_RGB, 8, true}, "RGB with one transparent colour",
         "RGB with one transparent colour to 8-bit RGBA (alpha 255, 0 on the transparent colour)"},
        {"grey8", {PNG_COLOR_TYPE_GRAY, 8, false}, "grey without alpha",
         "grey without alpha to 8-bit RGBA (grey replicated into red, green and blue, alpha 255 added)"},
        {"grey1", {PNG_COLOR_TYPE_GRAY, 1, false}, "1-bit grey without alpha",
         "1-bit grey without alpha to 8-bit RGBA (1-bit samples scaled to 8 bits, grey replicated into red, green "
         "and blue, alpha 255 added)"},
        {"grey4key", {PNG_COLOR_TYPE_GRAY, 4, true}, "4-bit grey with one transparent colour",
         "4-bit grey with one transparent colour to 8-bit RGBA (4-bit samples scaled to 8 bits, grey replicated "
         "into red, green and blue, alpha 255, 0 on the transparent colour)"},
        {"grey16", {PNG_COLOR_TYPE_GRAY, 16, false}, "16-bit grey without alpha",
         "16-bit grey without alpha to 8-bit RGBA (16 to 8 bits by rounding, grey replicated into red, green and "
         "blue, alpha 255 added)"},
        {"greyalpha8", {PNG_COLOR_TYPE_GRAY_ALPHA, 8, false}, "grey with alpha",
         "grey with alpha to 8-bit RGBA (grey replicated into red, green and blue)"},
        {"greyalpha16", {PNG_COLOR_TYPE_GRAY_ALPHA, 16, false}, "16-bit grey with alpha",
         "16-bit grey with alpha to 8-bit RGBA (16 to 8 bits by rounding, grey replicated into red, green and blue)"},
        {"palette8", {PNG_COLOR_TYPE_PALETTE, 8, true}, "a palette image", "a palette image to 8-bit RGBA (palette expanded)"},
        {"palette2", {PNG_COLOR_TYPE_PALETTE, 2, false}, "a palette image of 2-bit indices",
         "a palette image of 2-bit indices to 8-bit RGBA (palette expanded)"},
    };
    const uint32_t width = static_cast<uint32_t>(t.width), height = static_cast<uint32_t>(t.height) * 7;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.File(std::string(c.name) + ".png"), out = dir.File("out.krl");
        WriteKind(in, c.kind, width, height, chunk);

        const ProgramRun refused = Krlhost({"save", in, out});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(refused.err, "krlhost: " + in + ": the PNG is " + c.is + needs + "\n");
        EXPECT_FALSE(fs::exists(out));

        const ProgramRun converted = Krlhost({"save", "--convert", in, out});
        ASSERT_EQ(converted.exitCode, 0) << converted.err;
        EXPECT_EQ(converted.err, "krlhost: " + in + ": converted from " + c.converted + "\n");
        // Frame k is rows 3k to 3k + 2 of the image; the trailer block stays the original's.
        std::vector<uint8_t> expected = original;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const auto rgba = Expected(c.kind, x, y);
                std::memcpy(&expected[(static_cast<size_t>(y) * width + x) * 4], rgba.data(), 4);
            }
        const std::vector<uint8_t> saved = krlgen::ReadFile(out);
        ASSERT_EQ(saved.size(), expected.size());
        EXPECT_TRUE(saved == expected);
        fs::remove(out);
    }

    // 8-bit RGBA is saved as it is, with nothing said, --convert or not.
    const ProgramRun plain = Krlhost({"save", "--convert", dir.File("in.png"), dir.File("back.krl")});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    EXPECT_TRUE(krlgen::ReadFile(dir.File("back.krl")) == original);
}

// Editors that rewrite a PNG may put the document chunk after the image data; it is found
// there, and judged there as before it.
TEST_F(Reasons, TheDocumentChunkIsFoundAfterTheImageData) {
    const std::vector<uint8_t> original = MakeAndOpen(Geometry(6, 4, 9));
    std::vector<uint8_t> moved = krlgen::ReadFile(dir.File("in.png"));
    const std::vector<uint8_t> chunk = CutChunk(moved, "kiNo");
    InsertBefore(moved, "IEND", chunk);
    ASSERT_GT(krltest::FindChunk(moved, "kiNo"), krltest::FindChunk(moved, "IDAT"));
    krlgen::WriteFile(dir.File("after.png"), moved);
    const ProgramRun r = Krlhost({"save", dir.File("after.png"), dir.File("out.krl")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(krlgen::ReadFile(dir.File("out.krl")) == original);

    std::vector<uint8_t> twice = moved;
    InsertBefore(twice, "IEND", chunk);
    std::vector<uint8_t> damaged = moved;
    damaged[krltest::FindChunk(damaged, "kiNo") + 8 + 6] ^= 0x40; // data changed, checksum left
    const std::string why = ": the Kinorelle document information (kiNo chunk) is damaged: ";
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string reason;
    } refused[] = {
        {"twice.png", twice, "it appears more than once"},
        {"damaged.png", damaged, "its checksum is wrong"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        krlgen::WriteFile(dir.File(c.name), c.bytes);
        const ProgramRun bad = Krlhost({"save", dir.File(c.name), dir.File("bad.krl")});
        EXPECT_EQ(bad.exitCode, 1);
        EXPECT_EQ(bad.err, "krlhost: " + dir.File(c.name) + why + c.reason + "; give the original file with --like\n");
        EXPECT_FALSE(fs::exists(dir.File("bad.krl")));
    }
}

// A grid of 3 columns of 11 cells, the last two empty: paint in the column gaps and in the empty
// cells is counted after the save, which still succeeds and stores the frames; a painted frame is
// stored and not counted.
// A picture whose editor dropped the chunk saves back over the Kinorelle file it came from,
// when that file opens to a grid of the picture's size: the target is its original, said in
// one line. Any other target is refused with the reason, and stays as it was.
TEST_F(Reasons, APictureWithoutItsChunkSavesBackOverTheFileItCameFrom) {
    const std::vector<uint8_t> original = MakeAndOpen(Geometry(6, 4, 9));
    std::vector<uint8_t> plain = krlgen::ReadFile(dir.File("in.png"));
    CutChunk(plain, "kiNo");
    krlgen::WriteFile(dir.File("plain.png"), plain);
    ASSERT_EQ(Krlhost({"open", dir.File("in.krl"), dir.File("in.pam")}).exitCode, 0);
    const std::vector<uint8_t> other = krlgen::MakeFile(Geometry(6, 4, 3));
    const std::vector<uint8_t> junk(5, 'j');
    const std::string none = ": no Kinorelle document information (kiNo chunk)";
    const std::string asLike = "; give the original file with --like ORIGINAL\n";
    const struct {
        const char* picture;
        const char* target;
        const std::vector<uint8_t>* before; // the target's bytes before, or none
        bool saved;
        std::string err; // after "krlhost: PICTURE"
    } cases[] = {
        {"plain.png", "back.krl", &original, true,
         none + "; " + dir.File("back.krl") + ", the file it replaced, was taken as its original (as --like " +
             dir.File("back.krl") + ")\n"},
        {"in.pam", "back.krl", &original, true,
         none + "; " + dir.File("back.krl") + ", the file it replaced, was taken as its original (as --like " +
             dir.File("back.krl") + ")\n"},
        {"plain.png", "new.krl", nullptr, false, none + asLike},
        {"plain.png", "other.krl", &other, false,
         none + ", and " + dir.File("other.krl") + ", the file it would replace, opens to 6 x 12 pixels, not this "
                "picture's 6 x 36" + asLike},
        {"plain.png", "junk.krl", &junk, false,
         none + ", and " + dir.File("junk.krl") + ", the file it would replace, does not open: the file is 5 bytes "
                "long, shorter than the 36-byte trailer that ends a Kinorelle file" + asLike},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.picture) + " over " + c.target);
        if (c.before != nullptr) {
            ASSERT_TRUE(krlgen::WriteFile(dir.File(c.target), *c.before));
        }
        const ProgramRun r = Krlhost({"save", dir.File(c.picture), dir.File(c.target)});
        EXPECT_EQ(r.exitCode, c.saved ? 0 : 1);
        EXPECT_EQ(r.err, "krlhost: " + dir.File(c.picture) + c.err);
        if (c.before != nullptr) {
            EXPECT_TRUE(krlgen::ReadFile(dir.File(c.target)) == *c.before) << "a round trip gives the file back";
        } else {
            EXPECT_FALSE(fs::exists(dir.File(c.target)));
        }
    }
}

TEST_F(Reasons, PaintInTheGapsAndEmptyCellsIsReportedWithItsCount) {
    const krlgen::Trailer t = Geometry(4, 2000, 31);
    ASSERT_EQ(t.columns, 3);
    ASSERT_EQ(t.rows, 11);
    const std::vector<uint8_t> original = MakeAndOpen(t);
    const krltest::PngFile opened = krltest::ReadPng(dir.File("in.png"));
    const int32_t pitch = t.width + 10;
    auto at = [&](krltest::PngFile& png, int32_t x, int32_t y) { return &png.pixels[y * png.RowBytes() + x * 4]; };

    // Paint in the first gap (x 4..13) at rows 0..gapRows-1, one byte of each pixel; in the
    // last empty cell (grid row 10, column 2), emptyPixels pixels from its bottom row up.
    const struct {
        const char* name;
        int gapRows, emptyPixels;
        bool black; // the gap pixels painted black and transparent, an empty cell's value
        std::string line;
    } cases[] = {
        {"nothing", 0, 0, false, ""},
        {"gaps", 41, 0, false, "412 painted pixels in the gaps between frames are not stored"}, // 41 x 10 + 2
        {"one empty pixel", 0, 1, false, "1 painted pixel in the empty cells after the last frame is not stored"},
        {"both", 3, 8, false,
         "32 painted pixels in the gaps between frames and 8 in the empty cells after the last frame are not stored"},
        {"black gaps", 41, 0, true, "410 painted pixels in the gaps between frames are not stored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krltest::PngFile png = opened;
        for (int32_t y = 0; y < c.gapRows; ++y)
            for (int32_t x = t.width; x < pitch; ++x)
                if (c.black)
                    std::memset(at(png, x, y), 0, 4);
                else
                    at(png, x, y)[y % 4] = 7;
        if (c.gapRows > 0 && !c.black) {
            at(png, pitch * 2 - 1, 20000)[3] = 0; // the second gap, low down: its alpha alone
            at(png, pitch * 2 - 10, 21999)[0] = 0;
        }
        for (int32_t i = 0; i < c.emptyPixels; ++i)
            at(png, 2 * pitch + i % t.width, 21999 - i / t.width)[1] = 9;
        // Frame 0 repainted: stored, so not counted.
        at(png, 0, 0)[0] ^= 0xFF;
        krltest::WritePng(dir.File("painted.png"), png);

        const ProgramRun r = Krlhost({"save", dir.File("painted.png"), dir.File("out.krl")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, c.line.empty() ? "" : "krlhost: " + dir.File("painted.png") + ": " + c.line + "\n");
        std::vector<uint8_t> expected = original;
        expected[0] ^= 0xFF;
        EXPECT_TRUE(krlgen::ReadFile(dir.File("out.krl")) == expected);
    }
}

// The opened grid exported as an editor without 8-bit RGBA would: the gaps and empty cells
// keep their colour at the file's depth but lose their alpha (or keep only the nearest level).
// Nothing painted is reported as painted; paint is still counted after the conversion.
TEST_F(Reasons, AConvertedImageReportsOnlyRealPaint) {
    const krlgen::Trailer t = Geometry(4, 2000, 31); // 3 columns, 2 empty cells
    ASSERT_EQ(t.columns, 3);
    MakeAndOpen(t);
    const krltest::PngFile opened = krltest::ReadPng(dir.File("in.png"));
    const size_t pixels = size_t{opened.width} * opened.height;
    // Pixel i of the RGBA image in the other layout: channels of 8 or 16 bits, or 4-bit grey.
    auto exported = [&](int colorType, int bitDepth) {
        krltest::PngFile png = opened;
        png.colorType = colorType;
        png.bitDepth = bitDepth;
        const size_t channels = colorType == PNG_COLOR_TYPE_RGB ? 3 : colorType == PNG_COLOR_TYPE_GRAY ? 1 : 4;
        png.pixels.assign(png.RowBytes() * png.height, 0);
        for (size_t i = 0; i < pixels; ++i) {
            const uint8_t* from = &opened.pixels[i * 4];
            if (bitDepth == 4) { // grey from red, to the nearest of 16 levels
                const size_t y = i / png.width, x = i % png.width;
                const uint8_t level = static_cast<uint8_t>((from[0] * 15 + 127) / 255);
                png.pixels[y * png.RowBytes() + x / 2] |= static_cast<uint8_t>(x % 2 == 0 ? level << 4 : level);
                continue;
            }
            for (size_t c = 0; c < channels; ++c) {
                if (bitDepth == 16) {
                    png.pixels[(i * channels + c) * 2] = from[c]; // v * 257, big-endian
                    png.pixels[(i * channels + c) * 2 + 1] = from[c];
                } else {
                    png.pixels[i * channels + c] = from[c];
                }
            }
        }
        return png;
    };
    const std::string paint = "410 painted pixels in the gaps between frames are not stored";
    const struct {
        const char* name;
        int colorType, bitDepth;
        bool painted; // the first gap repainted, red 7, on its first 41 rows
        std::string converted, line;
    } cases[] = {
        {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, "RGB without alpha to 8-bit RGBA (alpha 255 added)", ""},
        {"rgb16", PNG_COLOR_TYPE_RGB, 16, false,
         "16-bit RGB without alpha to 8-bit RGBA (16 to 8 bits by rounding, alpha 255 added)", ""},
        {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, "16-bit RGBA to 8-bit RGBA (16 to 8 bits by rounding)", ""},
        {"grey4", PNG_COLOR_TYPE_GRAY, 4, false,
         "4-bit grey without alpha to 8-bit RGBA (4-bit samples scaled to 8 bits, grey replicated into red, green and "
         "blue, alpha 255 added)",
         ""},
        {"rgb8 painted", PNG_COLOR_TYPE_RGB, 8, true, "RGB without alpha to 8-bit RGBA (alpha 255 added)", paint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        krltest::PngFile png = exported(c.colorType, c.bitDepth);
        if (c.painted)
            for (size_t y = 0; y < 41; ++y)
                for (size_t x = static_cast<size_t>(t.width); x < static_cast<size_t>(t.width) + 10; ++x)
                    png.pixels[y * png.RowBytes() + x * 3] = 7;
        const std::string in = dir.File("exported.png");
        krltest::WritePng(in, png);
        const ProgramRun r = Krlhost({"save", "--convert", in, dir.File("out.krl")});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "krlhost: " + in + ": converted from " + c.converted + "\n" +
                             (c.line.empty() ? "" : "krlhost: " + in + ": " + c.line + "\n"));
    }
}

// Well-formed trailers the module refuses: every command that opens the file gives the reason
// info gives, not only that the module cannot read it.
TEST_F(Reasons, EveryCommandThatOpensAFileGivesTheReasonInfoGives) {
    krlgen::Trailer most = krlgen::Geometry(8, 8, 0, 1);
    most.numFrames = INT32_MIN; // 2^31 frames, stored as an int32
    const struct {
        const char* name;
        krlgen::Trailer trailer;
    } cases[] = {
        {"no frames", krlgen::Geometry(8, 8, 0, 0)},
        {"no width", krlgen::Geometry(0, 8, 0, 3)},
        {"30001-line frames", krlgen::Geometry(8, 30001, 0, 1)},
        {"2^31 frames", most},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> file(1000, 0);
        const std::vector<uint8_t> trailer = krlgen::EncodeTrailer(c.trailer);
        file.insert(file.end(), trailer.begin(), trailer.end());
        const std::string in = dir.File("refused.krl");
        ASSERT_TRUE(krlgen::WriteFile(in, file));
        const ProgramRun info = Krlhost({"info", in});
        EXPECT_EQ(info.exitCode, 1);
        const std::string said = "krlhost: " + in + ": the format module refuses it: ";
        ASSERT_EQ(info.err.rfind(said, 0), 0u) << info.err;
        const std::string why = info.err.substr(said.size(), info.err.size() - said.size() - 1);
        ASSERT_EQ(why.find("not a Kinorelle file"), std::string::npos) << why;
        const std::vector<std::vector<std::string>> opening = {
            {"open", in, dir.File("out.png")}, {"thumbnail", in, dir.File("out.png")}, {"frames", in, dir.File("parts")}};
        for (const std::vector<std::string>& args : opening) {
            SCOPED_TRACE(args[0]);
            const ProgramRun r = Krlhost(args);
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, "krlhost: " + in + ": cannot open: " + why + "\n");
            EXPECT_FALSE(fs::exists(args[2]));
        }
    }
}

#ifndef _WIN32
// A name may hold a newline or an escape: every refusal that names it is still one line, the
// name quoted as a shell takes it back, and what a good name reads like is unchanged.
TEST_F(Reasons, ANameThatBreaksLinesIsQuotedAndTheReportIsOneLine) {
    const std::string folder = dir.File("take\n\x1b[31mred");
    ASSERT_TRUE(fs::create_directory(folder));
    // A path in the folder, as the reports quote it: the whole path, its control run escaped.
    auto quoted = [&](const std::string& rest) { return "'" + dir.path() + "/take'$'\\n\\x1b''[31mred" + rest + "'"; };
    ASSERT_TRUE(krlgen::WriteFile(folder + "/short.krl", std::vector<uint8_t>(2, 0)));
    ASSERT_TRUE(krlgen::WriteFile(folder + "/picture.png", std::vector<uint8_t>(10, 'x')));
    ASSERT_TRUE(krlgen::WriteFile(dir.File("good.krl"), krlgen::MakeFile(Geometry(4, 4, 2))));
    const struct {
        std::vector<std::string> args;
        std::string named; // the name the report gives, as quoted
    } cases[] = {
        {{"open", folder + "/short.krl", dir.File("out.png")}, quoted("/short.krl")},
        {{"thumbnail", folder + "/short.krl", dir.File("out.png")}, quoted("/short.krl")},
        {{"frames", folder + "/short.krl", dir.File("parts")}, quoted("/short.krl")},
        {{"save", folder + "/picture.png", dir.File("out.krl")}, quoted("/picture.png")},
        {{"open", dir.File("good.krl"), folder + "/missing/out.png"}, quoted("/missing/out.png")},
        {{"join", folder, dir.File("out.krl")}, quoted("/picture.png")},
        {{"info", folder + "/short.krl"}, quoted("/short.krl")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.named);
        const ProgramRun r = Krlhost(c.args);
        EXPECT_EQ(r.exitCode, 1);
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "no raw escape: " << r.err;
        EXPECT_NE(r.err.find("krlhost: " + c.named + ": "), std::string::npos) << r.err;
    }
    // info --json gives the name as it is, in JSON's own escapes.
    const ProgramRun info = Krlhost({"info", "--json", folder + "/short.krl"});
    EXPECT_NE(info.out.find("take\\u000a\\u001b[31mred/short.krl"), std::string::npos) << info.out;
    // A good name reads as it always has.
    const ProgramRun plain = Krlhost({"open", dir.File("good.krl"), dir.File("no-such/out.png")});
    EXPECT_EQ(plain.err.rfind("krlhost: " + dir.File("no-such/out.png") + ": ", 0), 0u) << plain.err;
}
#endif

TEST_F(Reasons, AnOptionWithoutItsValueIsNamed) {
    const struct {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"save", "a.png", "b.krl", "--like"}, "--like needs a value"},
        {{"open", "a.krl", "b.png", "--level"}, "--level needs a value"},
        {{"list", "--plugins"}, "--plugins needs a value"},
        {{"--plugins"}, "--plugins needs a value"},
        // An option of another command stays unknown.
        {{"open", "a.krl", "b.png", "--like"}, "unknown option --like for open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const ProgramRun r = Krlhost(c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "krlhost: " + c.line + " (try krlhost --help)\n");
    }
}

// About takes the format's name in any case as well as its extension, and its box shows the
// version list gives.
TEST_F(Reasons, AboutTakesTheFormatByAnyNameAndShowsTheVersionListGives) {
    const ProgramRun list = Krlhost({"list"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    const std::string head = "Kinorelle.QPI: Kinorelle ";
    const size_t at = list.out.find(head);
    ASSERT_NE(at, std::string::npos) << list.out;
    const std::string version = list.out.substr(at + head.size(), list.out.find('\n', at) - at - head.size());
    EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
    for (const char* name : {"Kinorelle", "kinorelle", "KINORELLE", "KRL", "krl", ".krl"}) {
        SCOPED_TRACE(name);
        const ProgramRun r = Krlhost({"about", name});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("Vendra's Sequencia's Kinorelle format."), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\n" + version + "\n"), std::string::npos) << r.err;
    }
    const ProgramRun other = Krlhost({"about", "kinorell"});
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_EQ(other.err, "krlhost: kinorell: no format module of that name or extension\n");
}

} // namespace
