// krlhost.exe with PNG images: run as a program, its PNGs are checked here through the system's
// imaging component (an independent decoder, to RGBA through a format converter, not the
// host's layouts), PNGs the system's encoder wrote are saved by it, and its saves are checked
// against the files they must give. Its PNGs carry the document chunk as on every system; a
// chunk put into a PNG by hand is judged as it is everywhere.
#include <initguid.h>

#include <gtest/gtest.h>
#include <wincodec.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "document/document.h"
#include "tools/krlgen.h"
#include "tests/support/krlhost_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::Krlhost;
using krltest::Listing;
using krltest::OpenedTrailer;
using krltest::ProgramRun;

std::vector<uint8_t> Bytes(const std::string& path) { return krlgen::ReadFile(path); }

// Widens character by character with no code page conversion, so it suits paths of plain ASCII
// characters only.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// ---- The system's codec, called by the test ----

template <class T>
struct Ref {
    // Starts null and is public so that its address can be passed as the out parameter of a COM
    // call. The Ref then owns the one reference that call returns. Don't copy a Ref or fill it
    // twice: nothing here adds a reference or releases an earlier pointer.
    T* p = nullptr;
    ~Ref() {
        if (p != nullptr)
            p->Release();
    }
    T* operator->() const { return p; }
};

// Turns a failing HRESULT into an exception, which ends the running test with the name of the
// step. The code is printed in decimal, so E_FAIL (0x80004005) reads 2147500037.
void Check(HRESULT hr, const char* what) {
    if (FAILED(hr))
        throw std::runtime_error(std::string(what) + " failed: " + std::to_string(static_cast<unsigned long>(hr)));
}

// Created on the first call and shared by the later ones. The pointer is borrowed: callers must
// not release it or put it in a Ref. If creation throws, the static stays uninitialised and the
// next call tries again.
IWICImagingFactory* Factory() {
    static IWICImagingFactory* factory = [] {
        ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IWICImagingFactory* f = nullptr;
        Check(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                 reinterpret_cast<void**>(&f)),
              "the imaging factory");
        return f;
    }();
    return factory;
}

struct Rgba {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

// Any PNG, converted by the system to 8-bit RGBA.
Rgba DecodeToRgba(const std::string& path) {
    // Locals are released in reverse order, so the converter goes before the frame it reads from,
    // and the frame before its decoder.
    Ref<IWICBitmapDecoder> decoder;
    Ref<IWICBitmapFrameDecode> frame;
    Ref<IWICFormatConverter> converter;
    Check(Factory()->CreateDecoderFromFilename(Wide(path).c_str(), nullptr, GENERIC_READ, WICDecodeMetadataCacheOnDemand,
                                               &decoder.p),
          "decoder");
    Check(decoder->GetFrame(0, &frame.p), "frame");
    Check(Factory()->CreateFormatConverter(&converter.p), "converter");
    Check(converter->Initialize(frame.p, GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0,
                                WICBitmapPaletteTypeCustom),
          "conversion");
    Rgba image;
    Check(converter->GetSize(&image.width, &image.height), "size");
    // Rows are packed without padding at four bytes a pixel, so a 10 x 3 image takes 120 bytes.
    // The size_t comes first so that the product is not computed in 32 bits.
    image.pixels.resize(size_t{image.width} * image.height * 4);
    // A null rectangle means the whole image. The stride given must match the packing of the
    // buffer, width times four.
    Check(converter->CopyPixels(nullptr, image.width * 4, static_cast<UINT>(image.pixels.size()), image.pixels.data()),
          "pixels");
    return image;
}

// A PNG in the given WIC layout (rows of stride bytes), with an optional grey palette, interlaced
// (Adam7) when asked.
void EncodePng(const std::string& path, uint32_t width, uint32_t height, const GUID& format, size_t stride,
               const std::vector<uint8_t>& rows, bool greyPalette = false, bool interlaced = false) {
    Ref<IWICStream> stream;
    Ref<IWICBitmapEncoder> encoder;
    Ref<IWICBitmapFrameEncode> frame;
    Ref<IPropertyBag2> options;
    Check(Factory()->CreateStream(&stream.p), "stream");
    Check(stream->InitializeFromFilename(Wide(path).c_str(), GENERIC_WRITE), "file");
    Check(Factory()->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder.p), "encoder");
    Check(encoder->Initialize(stream.p, WICBitmapEncoderNoCache), "encoder start");
    Check(encoder->CreateNewFrame(&frame.p, &options.p), "new frame");
    // Encoder options are read by the frame's Initialize, so the property has to be in the bag
    // before that call.
    if (interlaced) {
        PROPBAG2 option{};
        wchar_t name[] = L"InterlaceOption";
        option.pstrName = name;
        VARIANT on;
        ::VariantInit(&on);
        on.vt = VT_BOOL;
        on.boolVal = VARIANT_TRUE;
        Check(options->Write(1, &option, &on), "interlace option");
    }
    Check(frame->Initialize(options.p), "frame start");
    Check(frame->SetSize(width, height), "frame size");
    // SetPixelFormat is in and out: it writes back the nearest layout the encoder supports.
    // Comparing a copy with the request stops the test from silently encoding something other than
    // the kind of PNG it means to try.
    GUID taken = format;
    Check(frame->SetPixelFormat(&taken), "pixel format");
    if (!IsEqualGUID(taken, format))
        throw std::runtime_error("the encoder does not take the layout asked for");
    // An indexed frame needs its palette before any pixels are written. The predefined one holds
    // 256 greys with no transparent entry, so 8-bit grey samples can serve directly as indices.
    if (greyPalette) {
        Ref<IWICPalette> palette;
        Check(Factory()->CreatePalette(&palette.p), "palette");
        Check(palette->InitializePredefined(WICBitmapPaletteTypeFixedGray256, FALSE), "grey palette");
        Check(frame->SetPalette(palette.p), "set palette");
    }
    // The interface takes a non-const pointer for data it only reads, hence the cast. All rows go
    // in one call, so rows must hold height times stride bytes.
    Check(frame->WritePixels(height, static_cast<UINT>(stride), static_cast<UINT>(rows.size()),
                             const_cast<uint8_t*>(rows.data())),
          "rows");
    // The frame has to be committed before the encoder. The Refs then let go of the stream on
    // return, so the file is complete and closed before krlhost is started on it.
    Check(frame->Commit(), "frame end");
    Check(encoder->Commit(), "encoder end");
}

// ---- Chunk surgery ----

uint32_t Crc(const uint8_t* p, size_t n) {
    // The bitwise form of the CRC-32 that PNG uses: low bit first, with the register inverted at
    // the start and the end. Over the four letters IEND it gives 0xAE426082, the checksum found at
    // the end of ordinary PNG files.
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

// Builds a whole chunk: four bytes of length, four of type, the data, four of checksum, with
// numbers big-endian. Three data bytes give 15 bytes starting 0, 0, 0, 3. The checksum is always
// right for the data passed in, so a test that wants a bad one must alter the result.
std::vector<uint8_t> Chunk(const char* type, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> c(12 + data.size());
    const uint32_t n = static_cast<uint32_t>(data.size());
    c[0] = static_cast<uint8_t>(n >> 24), c[1] = static_cast<uint8_t>(n >> 16), c[2] = static_cast<uint8_t>(n >> 8),
    c[3] = static_cast<uint8_t>(n);
    std::memcpy(c.data() + 4, type, 4);
    std::copy(data.begin(), data.end(), c.begin() + 8);
    // The checksum covers type and data but not the length field, hence the start at offset 4.
    const uint32_t crc = Crc(c.data() + 4, 4 + data.size());
    for (int i = 0; i < 4; ++i)
        c[8 + data.size() + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    return c;
}

// png with chunks inserted right after IHDR (signature 8 bytes, IHDR 25).
std::vector<uint8_t> WithChunksAfterHeader(const std::vector<uint8_t>& png, const std::vector<std::vector<uint8_t>>& chunks) {
    // The caller must pass at least 33 bytes. The chunks go in as given and in order, duplicates
    // included, and nothing checks that they make a valid file.
    std::vector<uint8_t> out(png.begin(), png.begin() + 33);
    for (const auto& c : chunks)
        out.insert(out.end(), c.begin(), c.end());
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
}

// png with a chunk inserted before IEND, after the image data.
std::vector<uint8_t> WithChunkBeforeEnd(const std::vector<uint8_t>& png, const std::vector<uint8_t>& chunk) {
    // IEND has no data and so takes exactly 12 bytes. This holds only for a PNG that ends with
    // IEND and has nothing after it.
    std::vector<uint8_t> out(png.begin(), png.end() - 12);
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.end() - 12, png.end());
    return out;
}

// Walks from chunk to chunk by the length fields, starting after the signature, so the type's
// letters inside image data are not mistaken for a chunk. Checksums are not looked at.
bool HasChunk(const std::vector<uint8_t>& png, const char* type) {
    for (size_t at = 8; at + 8 <= png.size();) {
        const uint32_t n = uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 | uint32_t{png[at + 2]} << 8 | png[at + 3];
        if (std::memcmp(png.data() + at + 4, type, 4) == 0)
            return true;
        // The 12 bytes are length, type and checksum. From IHDR at 8 with length 13 the walk goes
        // to 33.
        at += size_t{12} + n;
    }
    return false;
}

// png without its chunks of that type.
std::vector<uint8_t> WithoutChunk(const std::vector<uint8_t>& png, const char* type) {
    // The signature is not a chunk, so it is copied before the walk begins.
    std::vector<uint8_t> out(png.begin(), png.begin() + 8);
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t n = uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 | uint32_t{png[at + 2]} << 8 | png[at + 3];
        // A length running past the end is cut to the file's size, which keeps the copy in range
        // and ends the loop.
        const size_t end = std::min(png.size(), at + 12 + n);
        if (std::memcmp(png.data() + at + 4, type, 4) != 0)
            out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(at), png.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
    }
    return out;
}

// The document data krlhost records for file: the module's revert block and nudge distances
// after an open.
std::vector<uint8_t> DocumentChunkData(const krltest::TempDir& dir, const std::vector<uint8_t>& file) {
    // Opens the file through the module inside the test process, so the expected chunk does not
    // come from a krlhost run. The bytes are encoded only after a successful open, since the
    // revert block and the nudge are taken from the host's state at that point.
    krltest::ModuleHost host;
    krl::Image image;
    const krl::Outcome outcome = krltest::OpenBytes(host, dir, file, image);
    if (outcome.result != resultOk)
        throw std::runtime_error("the module did not open the file");
    krldoc::Document doc;
    doc.revert = host.RevertBytes();
    doc.nudge = {host.hostProc().nudge[0], host.hostProc().nudge[1]};
    return krldoc::EncodeDocumentChunk(doc);
}

class KrlhostExePng : public krltest::KrlhostFixture {};

// ---- Round trips ----

class PngRoundTrip : public KrlhostExePng, public ::testing::WithParamInterface<krltest::NamedTrailer> {};

// Two saves follow the open, one from the PNG alone and one with --like. Both must return the
// input byte for byte and print nothing on the error stream, so an unexpected warning fails the
// test as well.
TEST_P(PngRoundTrip, OpenWritesTheGridAndSaveGivesTheSameFile) {
    const krlgen::Trailer t = GetParam().trailer;
    const std::vector<uint8_t> file = krlgen::MakeFile(t);
    ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), file));
    const ProgramRun open = Krlhost({"open", dir.File("in.krl"), dir.File("in.png")});
    ASSERT_EQ(open.exitCode, 0) << open.err;

    const Rgba png = DecodeToRgba(dir.File("in.png"));
    // The expected grid is computed from the trailer and file, not read from krlhost's output. The
    // sizes are asserted first because equal pixel buffers alone would not tell 10 x 3 from 3 x
    // 10.
    const krl::Image expected = krltest::ExpectedImage(t, file);
    ASSERT_EQ(png.width, static_cast<uint32_t>(expected.width));
    ASSERT_EQ(png.height, static_cast<uint32_t>(expected.height));
    EXPECT_TRUE(png.pixels == expected.pixels);

    // The document travels in the PNG: the save needs nothing else.
    EXPECT_TRUE(HasChunk(Bytes(dir.File("in.png")), krldoc::kDocumentChunkName));
    EXPECT_EQ(open.err, "");
    const ProgramRun bare = Krlhost({"save", dir.File("in.png"), dir.File("bare.krl")});
    EXPECT_EQ(bare.exitCode, 0) << bare.err;
    EXPECT_EQ(bare.err, "");
    EXPECT_TRUE(Bytes(dir.File("bare.krl")) == file);

    const ProgramRun save = Krlhost({"save", "--like", dir.File("in.krl"), dir.File("in.png"), dir.File("back.krl")});
    ASSERT_EQ(save.exitCode, 0) << save.err;
    EXPECT_EQ(save.err, "");
    EXPECT_TRUE(Bytes(dir.File("back.krl")) == file);
}

INSTANTIATE_TEST_SUITE_P(Geometries, PngRoundTrip, ::testing::ValuesIn(krltest::KrlhostShapes()), krltest::TestNameOf);

// A PNG encoded by other code than krlhost's (the test's own call, BGRA) with a frame
// repainted: the save takes every pixel of it exactly.
TEST_F(KrlhostExePng, ARepaintedFrameInAnotherEncodersPngReachesOnlyThatFrame) {
    const krlgen::Trailer t = OpenedTrailer(3, 2000, 1, 31);
    const std::vector<uint8_t> file = MakeAndOpen(t, "in.krl", "in.pam");
    const krl::Image grid = krltest::ExpectedImage(t, file);
    std::vector<uint8_t> pixels = grid.pixels;
    // Changes frame 17 within pixels and returns the file the save must give, so the BGRA copy
    // below has to be made after this call. The painted value depends on position and channel: x
    // 2, y 1, channel 1 gives 48 + 5 + 2 + 3 = 58. Swapped channels or shifted rows would
    // therefore show.
    const std::vector<uint8_t> expected = krltest::RepaintFrame(
        t, 17, pixels, static_cast<size_t>(grid.width) * 4, file,
        [](int32_t x, int32_t y, int c) { return static_cast<uint8_t>(0x30 + 5 * c + x + 3 * y); });
    std::vector<uint8_t> bgra = pixels;
    // Exchanges red and blue in each four-byte pixel, since the grid is RGBA and the encoder is
    // given BGRA.
    for (size_t i = 0; i < bgra.size(); i += 4)
        std::swap(bgra[i], bgra[i + 2]);
    EncodePng(dir.File("edited.png"), static_cast<uint32_t>(grid.width), static_cast<uint32_t>(grid.height),
              GUID_WICPixelFormat32bppBGRA, static_cast<size_t>(grid.width) * 4, bgra);

    ExpectSaveGives({"save", "--like", dir.File("in.krl"), dir.File("edited.png"), dir.File("out.krl")}, expected, file);
}

// An interlaced PNG from the system's encoder saves like a plain one: with --like, and on its
// own once it carries the document chunk.
TEST_F(KrlhostExePng, AnInterlacedPngSavesLikeAPlainOne) {
    const krlgen::Trailer t = OpenedTrailer(5, 21, 2, 7);
    const std::vector<uint8_t> file = MakeAndOpen(t, "in.krl", "in.pam");
    const krl::Image grid = krltest::ExpectedImage(t, file);
    std::vector<uint8_t> bgra = grid.pixels;
    for (size_t i = 0; i < bgra.size(); i += 4)
        std::swap(bgra[i], bgra[i + 2]);
    const std::string png = dir.File("adam7.png");
    EncodePng(png, static_cast<uint32_t>(grid.width), static_cast<uint32_t>(grid.height), GUID_WICPixelFormat32bppBGRA,
              static_cast<size_t>(grid.width) * 4, bgra, false, true);
    const std::vector<uint8_t> interlaced = Bytes(png);
    // Guards the read at index 28 and the later insertion at 33, both of which need the complete
    // header.
    ASSERT_GT(interlaced.size(), 33u);
    ASSERT_EQ(interlaced[28], 1) << "the encoder did not interlace"; // IHDR's interlace method
    // Confirms that the encoder kept the pixels, so a mismatch in the saves below comes from
    // krlhost and not from the input.
    ASSERT_TRUE(DecodeToRgba(png).pixels == grid.pixels);

    const ProgramRun like = Krlhost({"save", "--like", dir.File("in.krl"), png, dir.File("like.krl")});
    EXPECT_EQ(like.exitCode, 0) << like.err;
    EXPECT_EQ(like.err, "");
    EXPECT_TRUE(Bytes(dir.File("like.krl")) == file);

    // The encoder knows nothing of the document chunk, so it is added by hand before the save
    // without --like.
    ASSERT_TRUE(krlgen::WriteFile(dir.File("with-chunk.png"),
                                  WithChunksAfterHeader(interlaced, {Chunk(krldoc::kDocumentChunkName, DocumentChunkData(dir, file))})));
    const ProgramRun bare = Krlhost({"save", dir.File("with-chunk.png"), dir.File("bare.krl")});
    EXPECT_EQ(bare.exitCode, 0) << bare.err;
    EXPECT_EQ(bare.err, "");
    EXPECT_TRUE(Bytes(dir.File("bare.krl")) == file);
}

// ---- The document chunk ----

TEST_F(KrlhostExePng, TheDocumentChunkIsReadAndADamagedOneRefused) {
    const krlgen::Trailer t = OpenedTrailer(4, 30, 2, 9);
    const std::vector<uint8_t> file = krlgen::MakeFile(t);
    ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), file));
    const ProgramRun open = Krlhost({"open", dir.File("in.krl"), dir.File("plain.png")});
    ASSERT_EQ(open.exitCode, 0) << open.err;
    // The chunk krlhost wrote is taken out so that each case below decides alone which chunks the
    // PNG holds. Left in, it would turn the single-chunk cases into duplicates.
    const std::vector<uint8_t> plain = WithoutChunk(Bytes(dir.File("plain.png")), krldoc::kDocumentChunkName);
    ASSERT_FALSE(HasChunk(plain, krldoc::kDocumentChunkName));
    const std::vector<uint8_t> data = DocumentChunkData(dir, file);
    ASSERT_EQ(data.size(), krldoc::kDocumentChunkBytes);

    std::vector<uint8_t> badCrc = Chunk(krldoc::kDocumentChunkName, data);
    // The last byte of a chunk belongs to its checksum, so the data stays correct and only the
    // checksum can be the reason for refusal.
    badCrc.back() ^= 1;
    // The altered data goes through Chunk in the table, which gives it a matching checksum. The
    // refusal must then come from the content. The same holds for the case one byte short.
    std::vector<uint8_t> newerVersion = data;
    newerVersion[1] = 2;
    const std::string damaged = ": the Kinorelle document information (kiNo chunk) is damaged: ";
    struct Case {
        const char* name;
        // An empty list does not mean a PNG without the chunk: it selects the other placement, one
        // good chunk just before IEND.
        std::vector<std::vector<uint8_t>> chunks;
        std::string line; // empty: the save succeeds and gives the original file
    } cases[] = {
        {"whole", {Chunk(krldoc::kDocumentChunkName, data)}, ""},
        {"after the image data", {}, ""},
        {"after another unknown chunk", {Chunk("prVt", {1, 2, 3}), Chunk(krldoc::kDocumentChunkName, data)}, ""},
        {"checksum", {badCrc}, damaged + "its checksum is wrong; give the original file with --like"},
        {"twice",
         {Chunk(krldoc::kDocumentChunkName, data), Chunk(krldoc::kDocumentChunkName, data)},
         damaged + "it appears more than once; give the original file with --like"},
        {"version", {Chunk(krldoc::kDocumentChunkName, newerVersion)}, damaged},
        {"short", {Chunk(krldoc::kDocumentChunkName, std::vector<uint8_t>(data.begin(), data.end() - 1))}, damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string png = dir.File("with-chunk.png"), out = dir.File("out.krl");
        ASSERT_TRUE(krlgen::WriteFile(png, c.chunks.empty() ? WithChunkBeforeEnd(plain, Chunk(krldoc::kDocumentChunkName, data))
                                                            : WithChunksAfterHeader(plain, c.chunks)));
        // Clears the result of the case before, otherwise the check that a refused save wrote
        // nothing would find an old file. Removing a file that is not there is no error.
        fs::remove(out);
        const ProgramRun r = Krlhost({"save", png, out});
        if (c.line.empty()) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(Bytes(out) == file);
        } else {
            EXPECT_EQ(r.exitCode, 1);
            // rfind with position 0 matches only at the start of the text. The version and short
            // cases give just the common prefix, so the rest of their message is left open.
            EXPECT_EQ(r.err.rfind("krlhost: " + png + c.line, 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

// ---- Other kinds of PNG, described as the file has them ----

TEST_F(KrlhostExePng, PngsOfOtherKindsAreRefusedWithWhatTheyAreAndConverted) {
    const krlgen::Trailer t = OpenedTrailer(4, 30, 2, 9);
    const std::vector<uint8_t> file = MakeAndOpen(t, "in.krl", "in.pam");
    const krl::Image grid = krltest::ExpectedImage(t, file);
    // Both are needed as unsigned values by EncodePng, and w also sets each layout's stride.
    const uint32_t w = static_cast<uint32_t>(grid.width), h = static_cast<uint32_t>(grid.height);
    // Every layout takes its samples from the grid's red, green, blue, alpha at 8 bits.
    auto rows = [&](int channels, int sampleBytes, const int* order) {
        std::vector<uint8_t> out;
        // For each pixel, order says which RGBA sample goes to each channel: kBgr takes offsets 2,
        // 1, 0 and kGrey takes green alone. For 16-bit samples the byte is written twice, so 0x80
        // becomes 0x8080, which is the exact scaling by 257 and reads the same in either byte
        // order.
        for (size_t p = 0; p < grid.pixels.size(); p += 4)
            for (int c = 0; c < channels; ++c)
                for (int b = 0; b < sampleBytes; ++b)
                    out.push_back(grid.pixels[p + static_cast<size_t>(order[c])]);
        return out;
    };
    static const int kBgr[] = {2, 1, 0}, kGrey[] = {1}, kRgba[] = {0, 1, 2, 3};
    struct Case {
        const char* name;
        const GUID* format;
        int channels, sampleBytes;
        const int* order;
        // Set for the indexed layout alone, which cannot be encoded without a palette.
        bool greyPalette;
        const char* described;
    } cases[] = {
        {"rgb", &GUID_WICPixelFormat24bppBGR, 3, 1, kBgr, false, "RGB without alpha"},
        {"grey", &GUID_WICPixelFormat8bppGray, 1, 1, kGrey, false, "grey without alpha"},
        {"palette", &GUID_WICPixelFormat8bppIndexed, 1, 1, kGrey, true, "a palette image"},
        {"rgba16", &GUID_WICPixelFormat64bppRGBA, 4, 2, kRgba, false, "16-bit RGBA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string png = dir.File(std::string(c.name) + ".png"), out = dir.File("out.krl");
        // The stride is the packed row that the lambda produces: three bytes a pixel for rgb,
        // eight for rgba16.
        EncodePng(png, w, h, *c.format, size_t{w} * static_cast<size_t>(c.channels * c.sampleBytes),
                  rows(c.channels, c.sampleBytes, c.order), c.greyPalette);
        const ProgramRun r = Krlhost({"save", "--like", dir.File("in.krl"), png, out});
        EXPECT_EQ(r.exitCode, 1);
        // Compared whole, not by prefix, so the wording, the hint about --convert and the final
        // newline are all fixed here.
        EXPECT_EQ(r.err, "krlhost: " + png + ": the PNG is " + c.described +
                             "; the document is 8-bit RGBA (--convert converts it on the way in)\n");
        EXPECT_FALSE(fs::exists(out));
    }

    // Converted, the RGB image gives the file with every frame pixel's alpha 255.
    const ProgramRun r = Krlhost({"save", "--convert", "--like", dir.File("in.krl"), dir.File("rgb.png"), dir.File("out.krl")});
    // This uses the rgb.png left by the first case of the loop, so the save must stay after it.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The RGB image lost the alpha but kept the colours. Only every fourth byte, from offset 3 to
    // the end of the frame data, changes to 255; the bytes after the frames must come back as they
    // were.
    std::vector<uint8_t> opaque = file;
    for (size_t i = 3; i < static_cast<size_t>(krlgen::FrameBytes(t) * t.numFrames); i += 4)
        opaque[i] = 255;
    EXPECT_TRUE(Bytes(dir.File("out.krl")) == opaque);
}

// ---- Hostile and broken PNGs: one line, exit 1, nothing written ----

TEST_F(KrlhostExePng, BrokenPngsEndInOneLineAndLeaveTheTargetAlone) {
    const krlgen::Trailer t = OpenedTrailer(16, 16, 0, 12);
    const std::vector<uint8_t> file = krlgen::MakeFile(t);
    ASSERT_TRUE(krlgen::WriteFile(dir.File("in.krl"), file));
    ASSERT_EQ(Krlhost({"open", dir.File("in.krl"), dir.File("in.png")}).exitCode, 0);
    const std::vector<uint8_t> good = Bytes(dir.File("in.png"));
    // Reads a big-endian number from the good PNG. IHDR's width lies at 16 and its height at 20,
    // after the signature, the length and the type.
    const auto be32 = [&good](size_t at) {
        return uint32_t{good[at]} << 24 | uint32_t{good[at + 1]} << 16 | uint32_t{good[at + 2]} << 8 | good[at + 3];
    };
    const uint32_t width = be32(16), height = be32(20); // the grid's, from krlhost's IHDR
    // Gives a signature and an IHDR with a correct checksum for any values, so a refusal is due to
    // the fields themselves. The three closing zeros are the compression, filter and interlace
    // methods.
    auto ihdr = [&good](uint32_t width, uint32_t height, uint8_t depth, uint8_t colour) {
        std::vector<uint8_t> d = {static_cast<uint8_t>(width >> 24), static_cast<uint8_t>(width >> 16),
                                  static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
                                  static_cast<uint8_t>(height >> 24), static_cast<uint8_t>(height >> 16),
                                  static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height), depth, colour, 0, 0, 0};
        std::vector<uint8_t> png(good.begin(), good.begin() + 8);
        const std::vector<uint8_t> c = Chunk("IHDR", d);
        png.insert(png.end(), c.begin(), c.end());
        return png;
    };
    // Takes its first argument by value, so the pieces joined are left unchanged and calls can be
    // nested.
    auto then = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<uint8_t> badIhdrCrc = good;
    // Bytes 29 to 32 hold IHDR's checksum, so the header's fields are still those of the good
    // file.
    badIhdrCrc[30] ^= 0x40;
    std::vector<uint8_t> lyingLength = good;
    // Puts a chunk header right after IHDR that claims 0x7FFFFFF0 bytes, far more than the file
    // has. A reader must compare the length with what is left before using it.
    lyingLength.insert(lyingLength.begin() + 33, {0x7F, 0xFF, 0xFF, 0xF0, 'k', 'i', 'N', 'o'});
    const std::vector<uint8_t> tail(good.end() - 12, good.end()); // IEND
    // A fixed pattern, the same in each run. It begins 11, 48, which is no zlib header: 11 * 256 +
    // 48 = 2864 is not a multiple of 31.
    std::vector<uint8_t> garbage(3000);
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = static_cast<uint8_t>(i * 37 + 11);
    const std::string ends = "the PNG file ends too early";
    // The cases with a bad depth or size carry the garbage image data too. Their expected messages
    // are about the header, so the header has to be judged before decompression starts.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // An empty reason accepts any wording. The 32767 x 32767 case at 16 bits uses it: its
        // pixels would need about 8.6 GB, and only a clean one-line refusal is required.
        std::string reason; // the line after "krlhost: FILE: ", up to its end or its first "("
    } cases[] = {
        {"signature only", std::vector<uint8_t>(good.begin(), good.begin() + 10), ends},
        {"cut in the image data", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), ends},
        {"no IEND", std::vector<uint8_t>(good.begin(), good.end() - 12), ends},
        {"IHDR checksum", badIhdrCrc, "the PNG header chunk's checksum is wrong"},
        {"chunk length past the end", lyingLength, ends},
        {"image data not zlib", then(then(ihdr(width, height, 8, 6), Chunk("IDAT", garbage)), tail),
         "damaged PNG: incorrect header check"},
        {"bit depth 3", then(then(ihdr(16, 16, 3, 6), Chunk("IDAT", garbage)), tail),
         "the PNG header gives colour type 6 at depth 3"},
        {"wider than the host", then(then(ihdr(40000, 10, 8, 6), Chunk("IDAT", garbage)), tail),
         "the image is 40000 x 10 pixels; the host handles 1 to 32767 pixels each way"},
        {"largest image, 16-bit", then(then(ihdr(32767, 32767, 16, 6), Chunk("IDAT", garbage)), tail), ""},
    };
    // The target exists before each save with known contents, so a refused save that truncated or
    // replaced it would be noticed.
    const std::vector<uint8_t> old(777, 0x3C);
    ASSERT_TRUE(krlgen::WriteFile(dir.File("old.krl"), old));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same bytes named .png and .pam: a reader is chosen by the bytes.
        for (const char* name : {"broken.png", "broken.pam"}) {
            const std::string path = dir.File(name);
            ASSERT_TRUE(krlgen::WriteFile(path, c.bytes));
            const ProgramRun r = Krlhost({"save", "--like", dir.File("in.krl"), path, dir.File("old.krl")});
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_EQ(r.err.rfind("krlhost: " + path + ": " + c.reason, 0), 0u) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_TRUE(Bytes(dir.File("old.krl")) == old);
            // Removed so that the listing below holds only the three lasting files, and a
            // temporary file left by krlhost would stand out.
            fs::remove(path);
        }
        EXPECT_EQ(Listing(dir), (std::vector<std::string>{"in.krl", "in.png", "old.krl"}));
    }
}

} // namespace
