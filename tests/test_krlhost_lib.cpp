// The command-line host's library parts on their own: the registration parser, the document
// chunk, and the band-by-band pixel paths in every order.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "document.h"
#include "host_images.h"
#include "catalog.h"
#include "registration.h"
#include "results.h"
#include "safe_output.h"
#include "streaming.h"
#include "test_krlhost_png.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using krltest::TempDir;

// ---- Registration ----

std::vector<uint8_t> ModulePimi() {
    // The record is copied into a vector of its own, so the tests below can cut it short or
    // overwrite bytes without touching the loaded module.
    const auto bytes = krltest::TheModule().Resource("PIMI", 1);
    return {bytes.begin(), bytes.end()};
}

// Pins the parser to a real record. `Writes()` holds although `canWrite` is false, because
// `canWriteIfRead` alone is enough for it. `maxChannels` is indexed by image mode, so entry 3
// belongs to the mode `SupportsMode(3)` accepts.
TEST(Registration, TheModulesRecordParses) {
    const auto r = krl::ParseRegistration(ModulePimi());
    ASSERT_TRUE(r) << r.status().text();
    EXPECT_EQ(r->leadingWord, 3);
    EXPECT_EQ(r->name, "Kinorelle");
    EXPECT_EQ(r->typeInfoSize, 66);
    EXPECT_TRUE(r->canRead);
    EXPECT_FALSE(r->canWrite);
    EXPECT_TRUE(r->canWriteIfRead);
    EXPECT_TRUE(r->Writes());
    EXPECT_TRUE(r->SupportsMode(3));
    EXPECT_FALSE(r->SupportsMode(1));
    EXPECT_EQ(r->maxChannels[3], 4);
    ASSERT_EQ(r->types.size(), 1u);
    EXPECT_EQ(r->types[0].type, "Kino");
    EXPECT_EQ(r->types[0].creator, "SqNc");
    EXPECT_EQ(r->extensions, std::vector<std::string>{"KRL"});
    // An extension matches in either case and with or without its leading dot, but only as a
    // whole: one letter more, one letter less or an empty string is refused.
    for (const char* ext : {".krl", "KRL", ".Krl", "krl"})
        EXPECT_TRUE(r->HandlesExtension(ext)) << ext;
    for (const char* ext : {".krlx", ".kr", "", ".png"})
        EXPECT_FALSE(r->HandlesExtension(ext)) << ext;
}

TEST(Registration, CutOrInconsistentRecordsAreRefused) {
    const std::vector<uint8_t> good = ModulePimi();
    // The last two terms are the tables: 8 bytes for the one type and creator pair, 4 for the one
    // extension. The sum is 94, so the loop tries the prefixes of 0 to 93 bytes, and each must
    // fail with a text rather than read past its end.
    const size_t needed = 12 + 70 + 8 + 4; // up to the end of the one extension
    for (size_t n = 0; n < needed; ++n) {
        const auto r = krl::ParseRegistration(std::span(good.data(), n));
        EXPECT_FALSE(r) << n;
        EXPECT_FALSE(r.status().text().empty());
    }
    // Overwrites the two table counts in a fresh copy, each a 16-bit number with its low byte
    // first: 2000 is 0x07D0 and goes in as D0 07, -1 as FF FF.
    auto withCounts = [&](int16_t types, int16_t extensions) {
        std::vector<uint8_t> r = good;
        r[12 + 16] = static_cast<uint8_t>(types);
        r[12 + 17] = static_cast<uint8_t>(static_cast<uint16_t>(types) >> 8);
        r[12 + 18] = static_cast<uint8_t>(extensions);
        r[12 + 19] = static_cast<uint8_t>(static_cast<uint16_t>(extensions) >> 8);
        return r;
    };
    // Negative counts, one count far too large, and both moderately large. At 8 bytes a type and 4
    // an extension, the pair 40 and 40 alone would need 320 + 160 = 480 bytes of tables.
    for (const auto& [t, e] : {std::pair<int16_t, int16_t>{-1, 1}, {1, -1}, {30000, 1}, {1, 2000}, {40, 40}}) {
        EXPECT_FALSE(krl::ParseRegistration(withCounts(t, e))) << t << " " << e;
    }
    std::vector<uint8_t> noName = good;
    // A zero at byte 2 makes the name read as empty. The rest of the record stays as it was, so
    // the refusal must come from the name.
    noName[2] = 0;
    const auto unnamed = krl::ParseRegistration(noName);
    EXPECT_FALSE(unnamed);
    EXPECT_EQ(unnamed.status().text(), "registration record has no format name");
}

TEST(Discovery, ModuleFilesEndInQpiInEitherCase) {
    TempDir dir;
    // The near misses are a longer extension, another extension and a bare name without a dot. The
    // folder made below has the right ending but is not a regular file, so it must not be listed
    // either.
    for (const char* name : {"b.QPI", "a.qpi", "c.Qpi", "d.qpix", "e.txt", "qpi"})
        krlgen::WriteFile(dir.File(name), {1});
    fs::create_directory(dir.File("folder.QPI"));
    std::vector<std::string> names;
    for (const auto& p : krl::ModuleFiles(dir.path()))
        names.push_back(p.filename().string());
    // The result must be sorted by name, since a directory iterator promises no order.
    EXPECT_EQ(names, (std::vector<std::string>{"a.qpi", "b.QPI", "c.Qpi"}));

    // This file holds a single byte. Loading it still returns an entry, and the reason is in its
    // status. Only the start of the text is compared, because what follows the bracket is not
    // fixed by this test.
    const krl::PluginEntry bogus = krl::LoadPlugin(dir.File("a.qpi"));
    EXPECT_FALSE(bogus.usable());
    EXPECT_EQ(bogus.status.text().rfind("not a loadable format module (", 0), 0u) << bogus.status.text();

    // The explicit folder wins, then the environment, then beside the program and installed.
    EXPECT_EQ(krl::PluginFolders("/x/bin", std::string("/p")), std::vector<fs::path>{"/p"});
    ::setenv("KRLHOST_PLUGINS", "/env", 1);
    EXPECT_EQ(krl::PluginFolders("/x/bin", std::nullopt), std::vector<fs::path>{"/env"});
    ::unsetenv("KRLHOST_PLUGINS");
    // The variable belongs to the whole process, so it is removed before this check and does not
    // reach later tests. Both fallback folders come back in search order, with the ".." left in
    // the path as written.
    EXPECT_EQ(krl::PluginFolders("/x/bin", std::nullopt),
              (std::vector<fs::path>{"/x/bin/plugins", "/x/bin/../lib/krlhost/plugins"}));
}

// ---- Result texts ----

TEST(ResultText, EveryCodeHasItsOwnText) {
    // A set drops duplicates, so eight entries after eight codes prove that no two codes share a
    // text.
    std::set<std::string> texts;
    for (int16 code : {resultOk, resultCanceled, errSeekFailed, errReadFailed, errWriteFailed, errOutOfMemory,
                       errBadParameters, errCannotRead})
        texts.insert(krl::ResultText(code));
    EXPECT_EQ(texts.size(), 8u);
    EXPECT_EQ(krl::ResultText(-4242), "error -4242 from the host's memory services or the module");
}

// ---- The document chunk ----

TEST(DocumentChunk, CodecKeepsEverythingAndRefusesWhatItDidNotWrite) {
    // The 36 bytes run from 1 to 246 in steps of 7 without wrapping, so all differ and a shifted
    // or swapped byte shows. The two nudge values test byte order and sign.
    krl::Document doc;
    for (uint8_t i = 0; i < 36; ++i)
        doc.revert.push_back(static_cast<uint8_t>(i * 7 + 1));
    doc.nudge = {static_cast<Fixed>(0x12345678), static_cast<Fixed>(-65536)};
    const std::vector<uint8_t> data = krl::EncodeDocumentChunk(doc);
    // 48 is 2 bytes of version, 2 of length, the 36 bytes of document information and two 4-byte
    // nudge values.
    ASSERT_EQ(data.size(), 48u);
    const auto back = krl::DecodeDocumentChunk(data);
    ASSERT_TRUE(back) << back.status().text();
    EXPECT_EQ(back->revert, doc.revert);
    EXPECT_EQ(back->nudge, doc.nudge);

    // The first three cases break the total size, one byte either way included, so the size must
    // match exactly. The last two keep 48 bytes and so get past that check: byte 1 is the low byte
    // of the version, byte 3 the low byte of the length, both stored high byte first.
    const struct {
        std::vector<uint8_t> data;
        const char* error;
    } bad[] = {
        {{}, "it holds 0 bytes"},
        {std::vector<uint8_t>(data.begin(), data.end() - 1), "it holds 47 bytes, expected 48"},
        {[&] { auto d = data; d.push_back(0); return d; }(), "it holds 49 bytes, expected 48"},
        {[&] { auto d = data; d[1] = 9; return d; }(), "unknown version 9"},
        {[&] { auto d = data; d[3] = 35; return d; }(), "its document information is 35 bytes, expected 36"},
    };
    for (const auto& b : bad) {
        const auto decoded = krl::DecodeDocumentChunk(b.data);
        EXPECT_FALSE(decoded);
        EXPECT_EQ(decoded.status().text(), b.error);
    }
}

// ---- Band by band ----

class RowCollector final : public krl::RowWriter {
public:
    krl::Status Start(const krl::ImageHeader& h, std::span<const krl::ChunkToWrite>) override {
        header = h;
        return {};
    }
    krl::Status WriteRow(const uint8_t* row) override {
        // The row is copied, not pointed to, because the sink reuses its row memory for later
        // bands.
        rows.emplace_back(row, row + header.RowBytes());
        return {};
    }
    krl::Status Finish(const krl::ChunkToWrite*) override {
        finished = true;
        return {};
    }
    krl::ImageHeader header;
    std::vector<std::vector<uint8_t>> rows;
    bool finished = false;
};

// A grid of cells w x h pixels, columns across, rows down, no gaps; pixel bytes tell the
// position so a misplaced byte shows.
struct Grid {
    int16 w, h, columns, rows;
    int32 Width() const { return w * columns; }
    int32 Height() const { return h * rows; }
    // Neighbouring pixels, rows and channels differ by 5, 11 and 3. The sum wraps at 256: x 17, y
    // 19, channel 3 gives 303, stored as 47.
    static uint8_t Byte(int32 x, int32 y, int c) { return static_cast<uint8_t>(x * 5 + y * 11 + c * 3); }
};

// Describes one cell as a module would, four interleaved bytes a pixel, over a zeroed buffer. With
// 6 x 4 cells, column 1 of row 2 becomes top 8, left 6, bottom 12, right 12, the last two
// exclusive. The record points into `buffer`, so it is valid only until that vector is refilled or
// destroyed. Nothing checks the cell against the grid, which lets tests ask for one outside it.
FormatRecord CellRecord(const Grid& g, int16 column, int16 row, std::vector<uint8_t>& buffer) {
    FormatRecord rec{};
    rec.theRect = {static_cast<int16>(row * g.h), static_cast<int16>(column * g.w), static_cast<int16>((row + 1) * g.h),
                   static_cast<int16>((column + 1) * g.w)};
    rec.loPlane = 0;
    rec.hiPlane = 3;
    rec.colBytes = 4;
    rec.planeBytes = 1;
    rec.rowBytes = g.w * 4;
    buffer.assign(static_cast<size_t>(g.w) * g.h * 4, 0);
    rec.data = reinterpret_cast<Ptr>(buffer.data());
    return rec;
}

// Writes each pixel's expected bytes at its place relative to the cell's corner: in a 6 x 4 cell
// at left 6, top 8, pixel (7,9) starts at 1 * 24 + 1 * 4 = 28. The pixel step is fixed at 4, so
// this suits only records that carry all four planes.
void FillCell(const FormatRecord& rec, std::vector<uint8_t>& buffer) {
    for (int32 y = rec.theRect.top; y < rec.theRect.bottom; ++y)
        for (int32 x = rec.theRect.left; x < rec.theRect.right; ++x)
            for (int c = 0; c < 4; ++c)
                buffer[(y - rec.theRect.top) * rec.rowBytes + (x - rec.theRect.left) * 4 + c] = Grid::Byte(x, y, c);
}

// Pairs are (column, row), listed left to right and top to bottom. Reversed, the bottom right cell
// comes first and the top left one last.
std::vector<std::pair<int16, int16>> CellOrder(const Grid& g, bool reverse) {
    std::vector<std::pair<int16, int16>> order;
    for (int16 r = 0; r < g.rows; ++r)
        for (int16 c = 0; c < g.columns; ++c)
            order.emplace_back(c, r);
    if (reverse)
        std::reverse(order.begin(), order.end());
    return order;
}

TEST(BandSink, RowsGoOutCompleteInAnyOrderAndInOrderHoldOneBand) {
    // The image is 18 x 20 pixels, in five bands of four rows.
    const Grid g{6, 4, 3, 5};
    for (bool reverse : {false, true}) {
        RowCollector out;
        krl::BandSink sink(out, [] { return krl::Document{}; });
        ASSERT_TRUE(sink.Begin({3, 8, 4, g.Width(), g.Height()}));
        std::vector<uint8_t> buffer;
        for (const auto& [c, r] : CellOrder(g, reverse)) {
            FormatRecord rec = CellRecord(g, c, r, buffer);
            FillCell(rec, buffer);
            sink.Put(rec);
            if (!reverse) { // everything above the current grid row is already written
                // A band goes out when its last cell arrives, not before. In grid row 2 the count
                // stays at 8 after columns 0 and 1 and becomes 12 after column 2.
                EXPECT_EQ(out.rows.size(), static_cast<size_t>(c + 1 == g.columns ? (r + 1) * g.h : r * g.h));
            }
        }
        ASSERT_TRUE(sink.End()) << sink.status().text();
        EXPECT_TRUE(out.finished);
        ASSERT_EQ(out.rows.size(), static_cast<size_t>(g.Height()));
        for (int32 y = 0; y < g.Height(); ++y)
            for (int32 x = 0; x < g.Width(); ++x)
                for (int c = 0; c < 4; ++c)
                    ASSERT_EQ(out.rows[y][x * 4 + c], Grid::Byte(x, y, c)) << reverse << " " << x << "," << y;
        // One band is 18 * 4 * 4 = 288 bytes. In reverse order no row can go out before the top
        // band is complete, so all five bands, 1440 bytes, are held at once.
        const size_t band = static_cast<size_t>(g.Width()) * 4 * g.h;
        if (reverse)
            EXPECT_EQ(sink.peakHeldBytes(), band * g.rows);
        else
            EXPECT_EQ(sink.peakHeldBytes(), band);
    }
}

TEST(BandSink, PixelsOutsideTheImageOrOnWrittenRowsStopIt) {
    const Grid g{4, 2, 2, 2};
    RowCollector out;
    krl::BandSink sink(out, [] { return krl::Document{}; });
    ASSERT_TRUE(sink.Begin({3, 8, 4, g.Width(), g.Height()}));
    std::vector<uint8_t> buffer;
    // Both cells of the top band arrive, which completes rows 0 and 1 and sends them out.
    for (int16 c = 0; c < 2; ++c)
        sink.Put(CellRecord(g, c, 0, buffer));
    EXPECT_FALSE(sink.failed());
    sink.Put(CellRecord(g, 1, 0, buffer)); // rows 0 and 1 are already out
    EXPECT_TRUE(sink.failed());
    // The text gives the rectangle as (left,top)-(right,bottom), unlike the record, which stores
    // top before left.
    EXPECT_EQ(sink.status().text(), "the module delivered pixels for rows already written, at (4,0)-(8,2)");

    krl::BandSink other(out, [] { return krl::Document{}; });
    ASSERT_TRUE(other.Begin({3, 8, 4, g.Width(), g.Height()}));
    // The grid has columns 0 and 1, so column 2 starts at x 8, just past the 8-pixel width.
    other.Put(CellRecord(g, 2, 0, buffer));
    EXPECT_EQ(other.status().text(), "the module delivered pixels outside the image it described, at (8,0)-(12,2)");
    // An earlier failure also makes `End` fail, so a caller who checks only there still learns of
    // it.
    EXPECT_FALSE(other.End());

    // Mode 1 with a single channel is refused at `Begin`, before any pixel arrives.
    krl::BandSink grey(out, [] { return krl::Document{}; });
    EXPECT_FALSE(grey.Begin({1, 8, 1, 4, 4}));
}

// Rows are reused from band to band without being cleared first; what the module never
// delivers (a cell left out amid others, the last cell, whole rows) must still be zero.
TEST(BandSink, WhatTheModuleLeavesOutIsZeroInReusedRowsToo) {
    const Grid g{6, 4, 3, 5};
    // These leave a gap in the middle of band 2, one at the right end of band 3, and the whole of
    // band 4.
    const std::set<std::pair<int16, int16>> left = {{1, 2}, {2, 3}, {0, 4}, {1, 4}, {2, 4}}; // (column, row)
    RowCollector out;
    krl::BandSink sink(out, [] { return krl::Document{}; });
    ASSERT_TRUE(sink.Begin({3, 8, 4, g.Width(), g.Height()}));
    std::vector<uint8_t> buffer;
    for (const auto& [c, r] : CellOrder(g, false)) {
        if (left.count({c, r}) != 0)
            continue;
        FormatRecord rec = CellRecord(g, c, r, buffer);
        FillCell(rec, buffer);
        sink.Put(rec);
        ASSERT_FALSE(sink.failed()) << sink.status().text();
    }
    // Bands 0 and 1 are complete, 8 rows. Band 2 lacks its middle cell, and band 3 must wait
    // behind it because rows go out from the top down.
    EXPECT_EQ(out.rows.size(), static_cast<size_t>(2 * g.h)); // the rest waits for the hole
    // `End` writes what is still held and supplies the rows that never came, so the image reaches
    // its full 20 rows.
    ASSERT_TRUE(sink.End()) << sink.status().text();
    ASSERT_EQ(out.rows.size(), static_cast<size_t>(g.Height()));
    for (int32 y = 0; y < g.Height(); ++y)
        for (int32 x = 0; x < g.Width(); ++x) {
            const bool delivered = left.count({static_cast<int16>(x / g.w), static_cast<int16>(y / g.h)}) == 0;
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(out.rows[y][x * 4 + c], delivered ? Grid::Byte(x, y, c) : 0) << x << "," << y;
        }
}

// A record of some planes leaves the others zero where no record came before, in reused rows
// too, and keeps what an earlier record of the other planes delivered.
TEST(BandSink, PlanesNoRecordDeliveredAreZero) {
    const Grid g{6, 4, 3, 3};
    RowCollector out;
    krl::BandSink sink(out, [] { return krl::Document{}; });
    ASSERT_TRUE(sink.Begin({3, 8, 4, g.Width(), g.Height()}));
    std::vector<uint8_t> buffer;
    // Delivers one cell with planes `lo` to `hi` only, packed without room for the others: planes
    // 1 to 3 take 3 bytes a pixel and 18 a row, with plane 1 at offset 0. The fields are set after
    // `CellRecord`, which assumes four planes. A failing ASSERT in here leaves the lambda, not the
    // test.
    const auto planes = [&](int16 column, int16 row, int16 lo, int16 hi) {
        FormatRecord rec = CellRecord(g, column, row, buffer);
        rec.loPlane = lo;
        rec.hiPlane = hi;
        rec.colBytes = static_cast<int16>(hi - lo + 1);
        rec.rowBytes = g.w * rec.colBytes;
        for (int32 y = rec.theRect.top; y < rec.theRect.bottom; ++y)
            for (int32 x = rec.theRect.left; x < rec.theRect.right; ++x)
                for (int p = lo; p <= hi; ++p)
                    buffer[(y - rec.theRect.top) * rec.rowBytes + (x - rec.theRect.left) * rec.colBytes + (p - lo)] =
                        Grid::Byte(x, y, p);
        sink.Put(rec);
        ASSERT_FALSE(sink.failed()) << sink.status().text();
    };
    // Two full bands go first, so that the rows used for the third may already hold nonzero bytes.
    // Without them, a missing clear could pass unnoticed.
    for (int16 r = 0; r < 2; ++r)
        for (int16 c = 0; c < g.columns; ++c)
            planes(c, r, 0, 3);
    planes(0, 2, 0, 2);
    planes(0, 2, 3, 3); // its alpha afterwards
    planes(1, 2, 0, 2);
    planes(2, 2, 1, 3); // no red
    ASSERT_TRUE(sink.End()) << sink.status().text();
    ASSERT_EQ(out.rows.size(), static_cast<size_t>(g.Height()));
    for (int32 y = 0; y < g.Height(); ++y)
        for (int32 x = 0; x < g.Width(); ++x)
            for (int c = 0; c < 4; ++c) {
                const int column = x / g.w;
                // The first two bands are whole. In the last, column 0 got its planes from two
                // records, column 1 lacks plane 3 and column 2 lacks plane 0.
                const bool delivered = y < 2 * g.h || column == 0 || (column == 1 && c < 3) || (column == 2 && c > 0);
                ASSERT_EQ(out.rows[y][x * 4 + c], delivered ? Grid::Byte(x, y, c) : 0) << x << "," << y << " plane " << c;
            }
}

TEST(BandSource, ReadsBandByBandAndGoesBackWhenAskedOutOfOrder) {
    const Grid g{5, 3, 4, 6};
    TempDir dir;
    krltest::PngFile png;
    png.width = g.Width();
    png.height = g.Height();
    for (int32 y = 0; y < g.Height(); ++y)
        for (int32 x = 0; x < g.Width(); ++x)
            for (int c = 0; c < 4; ++c)
                png.pixels.push_back(Grid::Byte(x, y, c));
    krl::Document doc;
    // The length has to be 36, the size the chunk decoder accepts.
    doc.revert.assign(36, 0x5D);
    png.chunks.push_back({"kiNo", krl::EncodeDocumentChunk(doc)});
    krltest::WritePng(dir.File("g.png"), png);
    png.interlaced = true; // arrives in passes over the whole image: the one case read whole
    krltest::WritePng(dir.File("adam7.png"), png);
    // The same pixels as a PAM file: a text header, then raw bytes in the order they already have.
    // It carries no document chunk, which the last checks of the loop rely on.
    std::string pam = "P7\nWIDTH " + std::to_string(g.Width()) + "\nHEIGHT " + std::to_string(g.Height()) +
                      "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    std::vector<uint8_t> pamBytes(pam.begin(), pam.end());
    pamBytes.insert(pamBytes.end(), png.pixels.begin(), png.pixels.end());
    krlgen::WriteFile(dir.File("g.pam"), pamBytes);

    for (const char* file : {"g.png", "g.pam", "adam7.png"})
        for (bool reverse : {false, true}) {
            SCOPED_TRACE(std::string(file) + (reverse ? " reverse" : " in order"));
            auto opened = krl::OpenImageReader(dir.File(file), 0, krl::kDocumentChunkNames);
            ASSERT_TRUE(opened) << opened.status().text();
            krl::RowReader* reader = opened->get();
            krl::BandSource source(*reader, nullptr);
            std::vector<uint8_t> buffer;
            for (const auto& [c, r] : CellOrder(g, reverse)) {
                FormatRecord rec = CellRecord(g, c, r, buffer);
                source.Get(rec);
                ASSERT_FALSE(source.failed()) << source.status().text();
                // The expected cell is computed from the record's own rectangle. `CellRecord`
                // zeroed the buffer, so a `Get` that delivered nothing would not match.
                std::vector<uint8_t> want(buffer.size());
                FillCell(rec, want);
                ASSERT_EQ(buffer, want) << c << "," << r;
            }
            // One band is 20 * 4 * 3 = 240 bytes, and the source holds no more than that in either
            // order, for the interlaced file too.
            EXPECT_EQ(source.peakHeldBytes(), static_cast<size_t>(g.Width()) * 4 * g.h);
            // The cells of one band share a single read. In reverse the first band asked for is
            // reached by reading forward, and each of the other five lies above the last one,
            // which makes 5 rewinds.
            EXPECT_EQ(source.rewinds(), reverse ? g.rows - 1 : 0);
            // Going back reads the header again; the document it carries stays as it was.
            const krl::DocumentChunks chunks = krl::DocumentChunksOf(*reader);
            EXPECT_EQ(chunks.document().has_value(), std::string(file).ends_with(".png"));
            EXPECT_TRUE(chunks.status().ok()) << chunks.status().text();
        }
}

TEST(BandSource, RectanglesOutsideTheImageOrTheBufferAreRefused) {
    TempDir dir;
    const std::string header = "P7\nWIDTH 8\nHEIGHT 4\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    std::vector<uint8_t> pam(header.begin(), header.end());
    // 8 x 4 pixels of 4 bytes are 128 bytes, all zero; only the rectangles matter here.
    pam.resize(pam.size() + 128);
    krlgen::WriteFile(dir.File("x.pam"), pam);
    auto opened = krl::OpenImageReader(dir.File("x.pam"));
    ASSERT_TRUE(opened);
    krl::RowReader* reader = opened->get();
    krl::BufferStore buffers;
    BufferID id = nullptr;
    // Room for 4 x 4 pixels, 64 bytes, half the image. The store is handed to each source below so
    // that requests can be held against the real size of the allocation.
    ASSERT_EQ(buffers.Allocate(4 * 4 * 4, &id), 0);
    FormatRecord rec{};
    rec.data = buffers.Lock(id);
    rec.loPlane = 0;
    rec.hiPlane = 3;
    rec.colBytes = 4;
    rec.planeBytes = 1;
    rec.rowBytes = 16;
    // The right half of the image, in the order top, left, bottom, right. It touches the image's
    // edge and fills the buffer exactly, so both limits are met but not passed.
    rec.theRect = {0, 4, 4, 8};
    {
        krl::BandSource source(*reader, &buffers);
        source.Get(rec);
        EXPECT_FALSE(source.failed()) << source.status().text();
    }
    // Moved one pixel to the right, it ends at 9 in an image 8 wide. Its size is unchanged and
    // still fits the buffer, so only the image limit is broken. Each case gets a source of its
    // own, so no earlier status carries over.
    rec.theRect = {0, 5, 4, 9};
    {
        krl::BandSource source(*reader, &buffers);
        source.Get(rec);
        EXPECT_EQ(source.status().text(), "the module asked for pixels outside the image, at (5,0)-(9,4)");
    }
    rec.theRect = {0, 0, 4, 8}; // 8 pixels a row would run past the 4-pixel rows of the buffer
    rec.rowBytes = 32;
    {
        krl::BandSource source(*reader, &buffers);
        source.Get(rec);
        EXPECT_EQ(source.status().text(), "the module asked for more pixels than its buffer holds, at (0,0)-(8,4)");
    }
    // Shows that no request, refused or served, wrote beyond the allocation. This must be asked
    // before the buffer is freed.
    EXPECT_TRUE(buffers.GuardsIntact());
    buffers.Free(id);
}

// ---- Replacing files ----

TEST(SafeOutput, TheTargetChangesOnlyOnCommit) {
    TempDir dir;
    const std::string target = dir.File("t.krl");
    krlgen::WriteFile(target, {1, 2, 3});
    ::chmod(target.c_str(), 0640);
    {
        krl::SafeOutput out(target);
        { const krl::Status created = out.Create(); ASSERT_TRUE(created.ok()) << created.text(); }
        ASSERT_EQ(::write(out.fd(), "abcd", 4), 4);
        // Being in the target's own folder puts the temporary on the same file system, which
        // rename() requires.
        EXPECT_EQ(fs::path(out.temporaryPath()).parent_path(), fs::path(dir.path()));
    } // not committed
    // Leaving the scope without `Commit` drops the new contents. The target keeps its old bytes,
    // and the count of one directory entry shows that the temporary is gone as well.
    EXPECT_EQ(krlgen::ReadFile(target), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    krl::SafeOutput out(target);
    ASSERT_TRUE(out.Create().ok());
    ASSERT_EQ(::write(out.fd(), "abcd", 4), 4);
    { const krl::Status committed = out.Commit(); ASSERT_TRUE(committed.ok()) << committed.text(); }
    EXPECT_EQ(krlgen::ReadFile(target), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    struct stat st {};
    ::stat(target.c_str(), &st);
    // The replacement keeps the permissions the old file had, set to 0640 above, instead of those
    // a new file would get.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

    krl::SafeOutput nowhere(dir.File("no/such/folder/t.krl"));
    const krl::Status refused = nowhere.Create();
    EXPECT_FALSE(refused.ok());
    // Only the fixed start of the text is compared; the reason after it comes from the system.
    EXPECT_EQ(refused.text().rfind("cannot create a temporary file in its folder: ", 0), 0u);
}

// Both the place of the temporary and the file replaced follow the link's destination. Replacing
// the link itself would leave the real file with its old contents.
TEST(SafeOutput, ALinkedTargetIsReplacedThroughTheLink) {
    TempDir dir;
    fs::create_directory(dir.File("real"));
    const std::string real = dir.File("real/t.krl");
    const std::string link = dir.File("t.krl");
    krlgen::WriteFile(real, {1, 2, 3});
    fs::create_symlink(real, link);

    krl::SafeOutput out(link);
    { const krl::Status created = out.Create(); ASSERT_TRUE(created.ok()) << created.text(); }
    EXPECT_EQ(fs::path(out.temporaryPath()).parent_path(), fs::path(dir.File("real")))
        << "the temporary lies beside the file it replaces";
    ASSERT_EQ(::write(out.fd(), "ab", 2), 2);
    { const krl::Status committed = out.Commit(); ASSERT_TRUE(committed.ok()) << committed.text(); }
    // `is_symlink` looks at the link itself without following it, so a regular file put in its
    // place would be noticed.
    EXPECT_TRUE(fs::is_symlink(link)) << "the link stays a link";
    EXPECT_EQ(krlgen::ReadFile(real), (std::vector<uint8_t>{'a', 'b'}));
}

} // namespace
