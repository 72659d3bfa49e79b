// The image readers' descriptions of the files they open.
#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "document.h"
#include "image_file.h"
#include "test_krlhost_png.h"
#include "test_support.h"

namespace {

using krltest::TempDir;

// ---- Image files as the host describes them ----

struct Described {
    int16 mode, depth, planes;
};

Described Describe(const std::string& path) {
    auto reader = krl::OpenImageReader(path);
    if (!reader)
        throw std::runtime_error(reader.status().text());
    const krl::ImageHeader& h = (*reader)->header();
    return {h.mode, h.depth, h.planes};
}

TEST(ImageFiles, PngsAreDescribedAsTheyAre) {
    TempDir dir;
    const struct {
        int colorType, bitDepth;
        Described want;
    } cases[] = {
        {PNG_COLOR_TYPE_RGB_ALPHA, 8, {3, 8, 4}},  {PNG_COLOR_TYPE_RGB_ALPHA, 16, {3, 16, 4}},
        {PNG_COLOR_TYPE_RGB, 8, {3, 8, 3}},        {PNG_COLOR_TYPE_GRAY, 8, {1, 8, 1}},
        {PNG_COLOR_TYPE_GRAY_ALPHA, 8, {1, 8, 2}}, {PNG_COLOR_TYPE_GRAY, 1, {0, 1, 1}},
        {PNG_COLOR_TYPE_GRAY, 16, {1, 16, 1}},     {PNG_COLOR_TYPE_PALETTE, 4, {2, 4, 1}},
    };
    for (const auto& c : cases) {
        krltest::PngFile png;
        png.width = 5;
        png.height = 3;
        png.colorType = c.colorType;
        png.bitDepth = c.bitDepth;
        png.pixels.assign(png.RowBytes() * png.height, 0x21);
        krltest::WritePng(dir.File("x.png"), png);
        const Described d = Describe(dir.File("x.png"));
        EXPECT_EQ(d.mode, c.want.mode) << c.colorType << "/" << c.bitDepth;
        EXPECT_EQ(d.depth, c.want.depth) << c.colorType << "/" << c.bitDepth;
        EXPECT_EQ(d.planes, c.want.planes) << c.colorType << "/" << c.bitDepth;
    }
}

std::vector<uint8_t> Pam(const std::string& header, size_t pixelBytes, uint8_t fill = 0) {
    std::vector<uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), pixelBytes, fill);
    return out;
}

TEST(ImageFiles, PamsAreDescribedAsTheyAreAndDamagedOnesRefused) {
    TempDir dir;
    const struct {
        std::string header;
        Described want;
    } good[] = {
        {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", {3, 8, 4}},
        {"P7\n# made by hand\nWIDTH 2\nHEIGHT 2\nDEPTH 3\nMAXVAL 65535\nTUPLTYPE RGB\nENDHDR\n", {3, 16, 3}},
        {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n", {1, 8, 1}},
        {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n", {1, 8, 2}},
    };
    for (const auto& g : good) {
        krlgen::WriteFile(dir.File("x.pam"), Pam(g.header, 64));
        const Described d = Describe(dir.File("x.pam"));
        EXPECT_EQ(d.mode, g.want.mode) << g.header;
        EXPECT_EQ(d.depth, g.want.depth) << g.header;
        EXPECT_EQ(d.planes, g.want.planes) << g.header;
    }
    const struct {
        std::string header;
        std::string error;
    } bad[] = {
        {"P7\nWIDTH 40000\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nENDHDR\n",
         "the image is 40000 x 2 pixels; the host handles 1 to 32767 pixels each way"},
        {"P7\nWIDTH 2\nHEIGHT 0\nDEPTH 4\nMAXVAL 255\nENDHDR\n",
         "the image is 2 x 0 pixels; the host handles 1 to 32767 pixels each way"},
        {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\n", "damaged PAM header (no ENDHDR)"},
        {"P7\nWIDTH two\nENDHDR\n", "damaged PAM header line \"WIDTH two\""},
        {"P7\nWIDTH 99999999999\nENDHDR\n", "damaged PAM header line \"WIDTH 99999999999\""},
        {"P7\nWIDTH 2\nHEIGHT 2\nDEPTH 0\nMAXVAL 255\nENDHDR\n", "PAM depth 0 or maxval 255 out of range"},
        {"P7\nCOLOURS 2\nENDHDR\n", "unknown PAM header line \"COLOURS 2\""},
    };
    for (const auto& b : bad) {
        krlgen::WriteFile(dir.File("x.pam"), Pam(b.header, 64));
        const auto refused = krl::OpenImageReader(dir.File("x.pam"));
        EXPECT_FALSE(refused) << b.header;
        EXPECT_EQ(refused.status().text(), b.error);
    }
    // Pixels cut short: the header opens, the missing row is a clean failure.
    krlgen::WriteFile(dir.File("cut.pam"), Pam(good[0].header, 12));
    auto reader = krl::OpenImageReader(dir.File("cut.pam"));
    ASSERT_TRUE(reader) << reader.status().text();
    std::vector<uint8_t> row(8);
    EXPECT_TRUE((*reader)->ReadRow(row.data()).ok());
    const krl::Status cut = (*reader)->ReadRow(row.data());
    EXPECT_FALSE(cut.ok());
    EXPECT_EQ(cut.text(), "the PAM file ends inside its pixels");
}

// A PNG cut at any length is refused or fails on a row, never read past.
TEST(ImageFiles, CutPngsFailCleanly) {
    TempDir dir;
    krltest::PngFile png;
    png.width = 9;
    png.height = 7;
    for (size_t i = 0; i < png.RowBytes() * png.height; ++i)
        png.pixels.push_back(static_cast<uint8_t>(i * 37));
    krltest::WritePng(dir.File("whole.png"), png);
    const std::vector<uint8_t> whole = krlgen::ReadFile(dir.File("whole.png"));
    for (size_t n = 0; n < whole.size(); ++n) {
        krlgen::WriteFile(dir.File("cut.png"), std::vector<uint8_t>(whole.begin(), whole.begin() + n));
        auto opened = krl::OpenImageReader(dir.File("cut.png"));
        if (!opened) {
            EXPECT_FALSE(opened.status().text().empty());
            continue;
        }
        krl::RowReader& reader = **opened;
        std::vector<uint8_t> row(reader.header().RowBytes());
        krl::Status all;
        for (int32 y = 0; y < reader.header().height && all.ok(); ++y)
            all = reader.ReadRow(row.data());
        if (!all.ok()) {
            EXPECT_FALSE(all.text().empty()) << n;
        }
    }
}

} // namespace
