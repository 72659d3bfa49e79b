// The codec's image files on their own: what the readers say a file holds, how cut and damaged
// files fail, the private chunks a reader hands over and a writer writes, and output in large
// blocks.
#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <zlib.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/image_file.h"
#include "tests/support/test_krlhost_png.h"
#include "tests/support/test_support.h"

namespace {

using krltest::TempDir;

// ---- Image files as the host describes them ----

struct Described {
    int16 mode, depth, planes;
};

Described Describe(const std::string& path) {
    auto reader = krlcodec::OpenImageReader(path);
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
        const auto refused = krlcodec::OpenImageReader(dir.File("x.pam"));
        EXPECT_FALSE(refused) << b.header;
        EXPECT_EQ(refused.status().text(), b.error);
    }
    // Pixels cut short: the header opens, the missing row is a clean failure.
    krlgen::WriteFile(dir.File("cut.pam"), Pam(good[0].header, 12));
    auto reader = krlcodec::OpenImageReader(dir.File("cut.pam"));
    ASSERT_TRUE(reader) << reader.status().text();
    std::vector<uint8_t> row(8);
    EXPECT_TRUE((*reader)->ReadRow(row.data()).ok());
    const krl::Status cut = (*reader)->ReadRow(row.data());
    EXPECT_FALSE(cut.ok());
    EXPECT_EQ(cut.text(), "the PAM file ends inside its pixels");
}

// The one opening of an image file: what is not a regular file is refused before anything is
// read (a named pipe without waiting for a writer), a file that cannot be opened in the
// system's words, and the first bytes, however few, tell the kind on the descriptor the reader
// then reads from its start.
TEST(ImageFiles, AFileIsOpenedOnceAndJudgedByItsFirstBytes) {
    TempDir dir;
    std::filesystem::create_directory(dir.File("folder.png"));
    krlgen::WriteFile(dir.File("empty.png"), {});
    krlgen::WriteFile(dir.File("bmp.png"), {'B', 'M'});
    krlgen::WriteFile(dir.File("short.pam"), {'P', '7', '\n'});
    const std::string convert = ", not a PNG or PAM image; convert it to an RGBA PNG first (as ffmpeg -i IN -pix_fmt "
                                "rgba OUT.png does)";
    struct Case {
        std::string path, error;
    };
    std::vector<Case> cases = {
        {dir.File("folder.png"), "cannot open: it is a folder, not a regular file"},
        {dir.File("missing.png"), std::strerror(ENOENT)},
        {dir.File("empty.png"), "not a PNG or PAM image"},
        {dir.File("bmp.png"), "a BMP image" + convert},
        {dir.File("short.pam"), "damaged PAM header (no ENDHDR)"},
    };
#ifndef _WIN32
    ASSERT_EQ(::mkfifo(dir.File("pipe.png").c_str(), 0600), 0);
    cases.push_back({dir.File("pipe.png"), "cannot open: it is a named pipe (FIFO), not a regular file"});
    cases.push_back({"/dev/zero", "cannot open: it is a character device, not a regular file"});
#endif
    for (const Case& c : cases) {
        const auto refused = krlcodec::OpenImageReader(c.path);
        EXPECT_FALSE(refused) << c.path;
        EXPECT_EQ(refused.status().text(), c.error) << c.path;
    }
}

// A PNG cut at any length is refused or fails on a row, never read past.
// The length foreseen for a PAM (its pages made ahead of the writer) is the length written,
// whatever the digits of its width and height; the file reads back as written.
TEST(ImageFiles, APamIsAsLongAsForeseen) {
    TempDir dir;
    const struct {
        int32 width, height;
    } sizes[] = {{1, 1}, {3, 2}, {10, 9}, {12345, 3}, {2, 32767}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
        krl::ImageHeader h;
        h.mode = 3;
        h.depth = 8;
        h.planes = 4;
        h.width = size.width;
        h.height = size.height;
        std::vector<uint8_t> row(h.RowBytes());
        const std::string path = dir.File("x.pam");
        const int fd = krltest::CreateRuntimeFile(path);
        ASSERT_GE(fd, 0);
        auto writer = krlcodec::MakeImageWriter(krlcodec::ImageFileKind::pam, fd, {});
        ASSERT_TRUE(writer->Start(h).ok());
        for (int32 y = 0; y < h.height; ++y) {
            row[0] = static_cast<uint8_t>(y);
            ASSERT_TRUE(writer->WriteRow(row.data()).ok());
        }
        ASSERT_TRUE(writer->Finish().ok());
        ::close(fd);
        EXPECT_EQ(static_cast<int64_t>(krlgen::ReadFile(path).size()), krlcodec::PamFileBytes(h));
        auto back = krlcodec::OpenImageReader(path);
        ASSERT_TRUE(back) << back.status().text();
        EXPECT_EQ((*back)->header().width, h.width);
        EXPECT_EQ((*back)->header().height, h.height);
    }
}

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
        auto opened = krlcodec::OpenImageReader(dir.File("cut.png"));
        if (!opened) {
            EXPECT_FALSE(opened.status().text().empty());
            continue;
        }
        krlcodec::RowReader& reader = **opened;
        std::vector<uint8_t> row(reader.header().RowBytes());
        krl::Status all;
        for (int32 y = 0; y < reader.header().height && all.ok(); ++y)
            all = reader.ReadRow(row.data());
        if (!all.ok()) {
            EXPECT_FALSE(all.text().empty()) << n;
        }
    }
}

// Rows reach the file exactly, in order, whatever their length and number (more than a block
// holds, rows across blocks, a tail shorter than the gathering output's block), mixed with
// bytes put in between.
TEST(BackgroundOutput, RowsGoOutExactlyWhereverTheyLie) {
    TempDir dir;
    const std::string path = dir.File("out.bin");
    const int fd = krltest::CreateRuntimeFile(path);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> want;
    {
        krlcodec::BackgroundOutput out(fd);
        uint32_t seed = 7;
        const auto put = [&](size_t rowBytes, size_t count) {
            std::vector<std::vector<uint8_t>> rows(count, std::vector<uint8_t>(rowBytes));
            std::vector<const uint8_t*> at;
            for (auto& row : rows) {
                for (uint8_t& b : row)
                    b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
                want.insert(want.end(), row.begin(), row.end());
                at.push_back(row.data());
            }
            ASSERT_TRUE(out.PutRows(at, rowBytes).ok());
        };
        const uint8_t head[] = {'h', 'e', 'a', 'd'};
        ASSERT_TRUE(out.Put(head).ok());
        want.insert(want.end(), head, head + 4);
        put(41240, 730);  // a band of wide rows: several blocks, rows cut across them
        put(4, 5000);     // short rows
        put(2048, 3000);  // many rows
        put(100000, 3);   // a short band
        put(1, 1);        // a tail under the gathering output's megabyte
        ASSERT_TRUE(out.Flush().ok());
    }
    ::close(fd);
    EXPECT_TRUE(krlgen::ReadFile(path) == want);
}

// A write that fails on the output's thread reaches the caller, at a later Put or at Flush,
// and the output neither hangs nor writes on after it.
TEST(BackgroundOutput, AFailedWriteReachesTheCaller) {
    TempDir dir;
    const std::string path = dir.File("ro.bin");
    ASSERT_TRUE(krlgen::WriteFile(path, std::vector<uint8_t>(10, 1)));
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> block(krlcodec::BackgroundOutput::kBlockBytes / 3 + 7, 5);
    krl::Status s;
    {
        krlcodec::BackgroundOutput out(fd);
        for (int i = 0; i < 40 && s.ok(); ++i)
            s = out.Put(block);
        if (s.ok())
            s = out.Flush();
    }
    ::close(fd);
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(s.text().empty());
    EXPECT_EQ(krlgen::ReadFile(path), std::vector<uint8_t>(10, 1));
}

// ---- Private chunks ----

std::vector<uint8_t> Chunk(const std::string& name, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> c(12 + data.size());
    const auto put32 = [&c](size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; ++i)
            c[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    put32(0, static_cast<uint32_t>(data.size()));
    for (size_t i = 0; i < 4; ++i)
        c[4 + i] = static_cast<uint8_t>(name[i]);
    std::copy(data.begin(), data.end(), c.begin() + 8);
    put32(8 + data.size(), static_cast<uint32_t>(crc32(0L, c.data() + 4, static_cast<uInt>(4 + data.size()))));
    return c;
}

// The file with chunk inserted before the one called before (its length field).
std::vector<uint8_t> WithChunkBefore(std::vector<uint8_t> file, const char* before, const std::vector<uint8_t>& chunk) {
    const size_t at = krltest::FindChunk(file, before);
    file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), chunk.begin(), chunk.end());
    return file;
}

struct Seen {
    std::string name;
    std::vector<uint8_t> data;
    bool checksumRight, beforeImageData;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> SeenIn(const krlcodec::RowReader& reader) {
    std::vector<Seen> seen;
    for (const krlcodec::PrivateChunk& c : reader.privateChunks())
        seen.push_back({std::string(c.Name()), c.data, c.checksumRight, c.beforeImageData});
    return seen;
}

std::string Text(const std::vector<Seen>& seen) {
    std::string t;
    for (const Seen& s : seen)
        t += s.name + "(" + std::to_string(s.data.size()) + (s.checksumRight ? "" : ", bad checksum") +
             (s.beforeImageData ? "" : ", after") + ") ";
    return t;
}

// The chunks asked for come in file order with their checksum's verdict and their place, the
// others (and the codec's own row index) never; a chunk after the image data is there from
// the start when none of them lies before it, and by the end of the file in every case.
TEST(PrivateChunks, ReadersHandOverTheChunksAskedForInFileOrder) {
    TempDir dir;
    krltest::PngFile png;
    png.width = 6;
    png.height = 5;
    for (size_t i = 0; i < png.RowBytes() * png.height; ++i)
        png.pixels.push_back(static_cast<uint8_t>(i * 29));
    png.chunks = {{"prVt", {1, 2, 3}}, {"abCd", {9}}, {"prVt", {4, 5}}};
    const std::vector<std::string_view> asked = {"prVt", "zzZz", "kiIX"};
    const Seen first{"prVt", {1, 2, 3}, true, true}, second{"prVt", {4, 5}, true, true};
    const Seen after{"zzZz", {7, 7}, true, false};
    for (bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced ? "interlaced" : "not interlaced");
        png.interlaced = interlaced;
        krltest::WritePng(dir.File("plain.png"), png);
        const std::vector<uint8_t> plain = krlgen::ReadFile(dir.File("plain.png"));
        krlgen::WriteFile(dir.File("x.png"), WithChunkBefore(plain, "IEND", Chunk("zzZz", {7, 7})));

        auto opened = krlcodec::OpenImageReader(dir.File("x.png"), 2, asked);
        ASSERT_TRUE(opened) << opened.status().text();
        krlcodec::RowReader& reader = **opened;
        const std::vector<Seen> atStart = SeenIn(reader);
        if (atStart.size() == 3)
            EXPECT_EQ(atStart, (std::vector<Seen>{first, second, after})) << Text(atStart);
        else
            EXPECT_EQ(atStart, (std::vector<Seen>{first, second})) << Text(atStart);
        ASSERT_TRUE(reader.CheckEnd().ok());
        EXPECT_EQ(SeenIn(reader), (std::vector<Seen>{first, second, after})) << Text(SeenIn(reader));
        std::vector<uint8_t> row(reader.header().RowBytes());
        ASSERT_TRUE(reader.SeekRow(0).ok());
        ASSERT_TRUE(reader.ReadRow(row.data()).ok());
        EXPECT_TRUE(std::equal(row.begin(), row.end(), png.pixels.begin()));

        // Only after the image data: there before the first row.
        png.chunks = {};
        krltest::WritePng(dir.File("bare.png"), png);
        std::vector<uint8_t> bare = krlgen::ReadFile(dir.File("bare.png"));
        std::vector<uint8_t> damaged = Chunk("prVt", {8});
        damaged.back() ^= 1;
        krlgen::WriteFile(dir.File("late.png"), WithChunkBefore(WithChunkBefore(bare, "IEND", damaged), "IEND",
                                                                 Chunk("zzZz", {7, 7})));
        auto late = krlcodec::OpenImageReader(dir.File("late.png"), 0, asked);
        ASSERT_TRUE(late) << late.status().text();
        EXPECT_EQ(SeenIn(**late), (std::vector<Seen>{{"prVt", {8}, false, false}, after})) << Text(SeenIn(**late));
        png.chunks = {{"prVt", {1, 2, 3}}, {"abCd", {9}}, {"prVt", {4, 5}}};

        // Asked for nothing: nothing.
        auto none = krlcodec::OpenImageReader(dir.File("x.png"));
        ASSERT_TRUE(none) << none.status().text();
        ASSERT_TRUE((*none)->CheckEnd().ok());
        EXPECT_TRUE((*none)->privateChunks().empty());
    }
}

// A writer puts the caller's chunks before the image data and rewrites one in place at the
// end, the file valid for libpng; a rewrite of another length or of a chunk never written is
// refused.
TEST(PrivateChunks, WritersWriteTheCallersChunksAndRewriteOneInPlace) {
    TempDir dir;
    krl::ImageHeader h;
    h.mode = 3;
    h.depth = 8;
    h.planes = 4;
    h.width = 3;
    h.height = 2;
    std::vector<uint8_t> pixels(h.RowBytes() * 2);
    for (size_t i = 0; i < pixels.size(); ++i)
        pixels[i] = static_cast<uint8_t>(i * 11 + 3);
    const std::vector<uint8_t> early = {1, 2, 3, 4, 5}, later = {9, 8, 7, 6, 5}, other = {42};
    const struct {
        const char* name;
        krlcodec::ChunkToWrite rewrite;
        std::string error;
    } cases[] = {
        {"in place", {"prVt", later}, ""},
        {"longer", {"prVt", other}, "the PNG chunk prVt cannot change its length"},
        {"never written", {"noNe", later}, "the PNG chunk noNe to rewrite was not written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("out.png");
        const int fd = krltest::CreateRuntimeFile(path);
        ASSERT_GE(fd, 0);
        auto writer = krlcodec::MakeImageWriter(krlcodec::ImageFileKind::png, fd, {});
        ASSERT_NE(writer, nullptr);
        const krlcodec::ChunkToWrite chunks[] = {{"prVt", early}, {"ooTh", other}};
        ASSERT_TRUE(writer->Start(h, chunks).ok());
        ASSERT_TRUE(writer->WriteRow(pixels.data()).ok());
        ASSERT_TRUE(writer->WriteRow(pixels.data() + h.RowBytes()).ok());
        const krl::Status finished = writer->Finish(&c.rewrite);
        ::close(fd);
        EXPECT_EQ(finished.text(), c.error);
        if (!c.error.empty())
            continue;
        const krltest::PngFile back = krltest::ReadPng(path);
        EXPECT_EQ(back.pixels, pixels);
        ASSERT_EQ(back.chunks.size(), 2u);
        EXPECT_EQ(back.chunks[0].name, "prVt");
        EXPECT_EQ(back.chunks[0].data, later);
        EXPECT_EQ(back.chunks[1].name, "ooTh");
        EXPECT_EQ(back.chunks[1].data, other);
    }
}

} // namespace
