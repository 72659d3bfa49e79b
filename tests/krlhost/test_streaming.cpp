// The band-by-band pixel paths between the module and an image file, in every order the module
// may take: rows out complete, held no longer than needed, what it leaves out zero, and every
// rectangle outside the image or the buffer refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "document/document.h"
#include "codec/image_file.h"
#include "krlhost/host_images.h"
#include "krlhost/streaming.h"
#include "tests/support/test_krlhost_png.h"
#include "tests/support/test_support.h"

namespace {

using krltest::TempDir;

class RowCollector final : public krlhost::RowWriter {
public:
    krl::Status Start(const krl::ImageHeader& h, std::span<const krlhost::ChunkToWrite> chunks) override {
        header = h;
        for (const krlhost::ChunkToWrite& chunk : chunks)
            if (chunk.name == krlhost::kDocumentChunkName)
                started = Decoded(chunk);
        return {};
    }
    krl::Status WriteRow(const uint8_t* row) override {
        rows.emplace_back(row, row + header.RowBytes());
        return {};
    }
    krl::Status Finish(const krlhost::ChunkToWrite* rewrite) override {
        finished = true;
        if (rewrite != nullptr && rewrite->name == krlhost::kDocumentChunkName)
            ended = Decoded(*rewrite);
        return {};
    }
    krl::ImageHeader header;
    std::vector<std::vector<uint8_t>> rows;
    bool finished = false;
    std::optional<krlhost::Document> started, ended; // what the writer was given to record

private:
    static std::optional<krlhost::Document> Decoded(const krlhost::ChunkToWrite& chunk) {
        auto doc = krlhost::DecodeDocumentChunk(chunk.data);
        if (!doc)
            return std::nullopt;
        return *doc;
    }
};

// A grid of cells w x h pixels, columns across, rows down, no gaps; pixel bytes tell the
// position so a misplaced byte shows.
struct Grid {
    int16 w, h, columns, rows;
    int32 Width() const { return w * columns; }
    int32 Height() const { return h * rows; }
    static uint8_t Byte(int32 x, int32 y, int c) { return static_cast<uint8_t>(x * 5 + y * 11 + c * 3); }
};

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

void FillCell(const FormatRecord& rec, std::vector<uint8_t>& buffer) {
    for (int32 y = rec.theRect.top; y < rec.theRect.bottom; ++y)
        for (int32 x = rec.theRect.left; x < rec.theRect.right; ++x)
            for (int c = 0; c < 4; ++c)
                buffer[(y - rec.theRect.top) * rec.rowBytes + (x - rec.theRect.left) * 4 + c] = Grid::Byte(x, y, c);
}

std::vector<std::pair<int16, int16>> CellOrder(const Grid& g, bool reverse) {
    std::vector<std::pair<int16, int16>> order;
    for (int16 r = 0; r < g.rows; ++r)
        for (int16 c = 0; c < g.columns; ++c)
            order.emplace_back(c, r);
    if (reverse)
        std::reverse(order.begin(), order.end());
    return order;
}

// The grid's pixels written as dir's g.png (with png's chunks), adam7.png (interlaced: arrives
// in passes over the whole image, the one case read whole) and g.pam; png comes back with the
// pixels.
krltest::PngFile WriteGridFiles(const Grid& g, const TempDir& dir, krltest::PngFile png = {}) {
    png.width = g.Width();
    png.height = g.Height();
    for (int32 y = 0; y < g.Height(); ++y)
        for (int32 x = 0; x < g.Width(); ++x)
            for (int c = 0; c < 4; ++c)
                png.pixels.push_back(Grid::Byte(x, y, c));
    krltest::WritePng(dir.File("g.png"), png);
    png.interlaced = true;
    krltest::WritePng(dir.File("adam7.png"), png);
    png.interlaced = false;
    std::string pam = "P7\nWIDTH " + std::to_string(g.Width()) + "\nHEIGHT " + std::to_string(g.Height()) +
                      "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    std::vector<uint8_t> pamBytes(pam.begin(), pam.end());
    pamBytes.insert(pamBytes.end(), png.pixels.begin(), png.pixels.end());
    krlgen::WriteFile(dir.File("g.pam"), pamBytes);
    return png;
}

TEST(BandSink, RowsGoOutCompleteInAnyOrderAndInOrderHoldOneBand) {
    const Grid g{6, 4, 3, 5};
    for (bool reverse : {false, true}) {
        RowCollector out;
        krlhost::BandSink sink(out);
        ASSERT_TRUE(sink.Begin({3, 8, 4, g.Width(), g.Height()}, {}));
        std::vector<uint8_t> buffer;
        for (const auto& [c, r] : CellOrder(g, reverse)) {
            FormatRecord rec = CellRecord(g, c, r, buffer);
            FillCell(rec, buffer);
            sink.Put(rec);
            if (!reverse) { // everything above the current grid row is already written
                EXPECT_EQ(out.rows.size(), static_cast<size_t>(c + 1 == g.columns ? (r + 1) * g.h : r * g.h));
            }
        }
        ASSERT_TRUE(sink.End({})) << sink.status().text();
        EXPECT_TRUE(out.finished);
        ASSERT_EQ(out.rows.size(), static_cast<size_t>(g.Height()));
        for (int32 y = 0; y < g.Height(); ++y)
            for (int32 x = 0; x < g.Width(); ++x)
                for (int c = 0; c < 4; ++c)
                    ASSERT_EQ(out.rows[y][x * 4 + c], Grid::Byte(x, y, c)) << reverse << " " << x << "," << y;
        const size_t band = static_cast<size_t>(g.Width()) * 4 * g.h;
        if (reverse)
            EXPECT_EQ(sink.peakHeldBytes(), band * g.rows);
        else
            EXPECT_EQ(sink.peakHeldBytes(), band);
    }
}

// A writer that takes every row buffer it is handed and reads it only later, when it gives the
// buffer back at the next TakeBackRows: a sink that reused a buffer before it came back, or
// whose buffers came back with other rows' bytes, shows in the rows recorded.
class LateReader final : public krlhost::RowWriter {
public:
    krl::Status Start(const krl::ImageHeader& h, std::span<const krlhost::ChunkToWrite>) override {
        header = h;
        return {};
    }
    krl::Status WriteRow(const uint8_t* row) override {
        rows.emplace_back(row, row + header.RowBytes());
        return {};
    }
    krl::Status WriteRowBuffers(std::span<std::vector<uint8_t>> given) override {
        for (std::vector<uint8_t>& bytes : given) {
            if (bytes.size() != header.RowBytes())
                return krl::Status::Failed("a row buffer of the wrong size");
            buffers.insert(bytes.data());
            lent.push_back({rows.size(), std::move(bytes)});
            rows.emplace_back(); // filled when read
        }
        return {};
    }
    void TakeBackRows(std::vector<std::vector<uint8_t>>& spare) override {
        ReadLent();
        for (Lent& l : lent)
            spare.push_back(std::move(l.bytes));
        lent.clear();
    }
    krl::Status Finish(const krlhost::ChunkToWrite*) override {
        ReadLent();
        finished = true;
        return {};
    }
    krl::ImageHeader header;
    std::vector<std::vector<uint8_t>> rows;
    std::set<const uint8_t*> buffers; // every buffer ever handed over
    bool finished = false;

private:
    struct Lent {
        size_t row;
        std::vector<uint8_t> bytes;
    };
    void ReadLent() {
        for (const Lent& l : lent)
            rows[l.row] = l.bytes;
    }
    std::vector<Lent> lent;
};

TEST(BandSink, RowBuffersTheWriterTakesComeBackForTheNextBandsUntouched) {
    const Grid g{5, 3, 4, 6};
    LateReader out;
    krlhost::BandSink sink(out);
    ASSERT_TRUE(sink.Begin({3, 8, 4, g.Width(), g.Height()}, {}));
    std::vector<uint8_t> buffer;
    for (const auto& [c, r] : CellOrder(g, false)) {
        FormatRecord rec = CellRecord(g, c, r, buffer);
        FillCell(rec, buffer);
        sink.Put(rec);
    }
    ASSERT_TRUE(sink.End({})) << sink.status().text();
    ASSERT_TRUE(out.finished);
    ASSERT_EQ(out.rows.size(), static_cast<size_t>(g.Height()));
    for (int32 y = 0; y < g.Height(); ++y) {
        ASSERT_EQ(out.rows[y].size(), out.header.RowBytes()) << y;
        for (int32 x = 0; x < g.Width(); ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(out.rows[y][x * 4 + c], Grid::Byte(x, y, c)) << x << "," << y;
    }
    // Each band after the first is gathered in the buffers the band before it gave back.
    EXPECT_EQ(out.buffers.size(), static_cast<size_t>(g.h));
}

TEST(BandSink, PixelsOutsideTheImageOrOnWrittenRowsStopIt) {
    const Grid g{4, 2, 2, 2};
    RowCollector out;
    krlhost::BandSink sink(out);
    ASSERT_TRUE(sink.Begin({3, 8, 4, g.Width(), g.Height()}, {}));
    std::vector<uint8_t> buffer;
    for (int16 c = 0; c < 2; ++c)
        sink.Put(CellRecord(g, c, 0, buffer));
    EXPECT_FALSE(sink.failed());
    sink.Put(CellRecord(g, 1, 0, buffer)); // rows 0 and 1 are already out
    EXPECT_TRUE(sink.failed());
    EXPECT_EQ(sink.status().text(), "the module delivered pixels for rows already written, at (4,0)-(8,2)");

    krlhost::BandSink other(out);
    ASSERT_TRUE(other.Begin({3, 8, 4, g.Width(), g.Height()}, {}));
    other.Put(CellRecord(g, 2, 0, buffer));
    EXPECT_EQ(other.status().text(), "the module delivered pixels outside the image it described, at (8,0)-(12,2)");
    EXPECT_FALSE(other.End({}));

    krlhost::BandSink grey(out);
    EXPECT_FALSE(grey.Begin({1, 8, 1, 4, 4}, {}));
}

// Rows are reused from band to band without being cleared first; what the module never
// delivers (a cell left out amid others, the last cell, whole rows) must still be zero.
TEST(BandSink, WhatTheModuleLeavesOutIsZeroInReusedRowsToo) {
    const Grid g{6, 4, 3, 5};
    const std::set<std::pair<int16, int16>> left = {{1, 2}, {2, 3}, {0, 4}, {1, 4}, {2, 4}}; // (column, row)
    RowCollector out;
    krlhost::BandSink sink(out);
    ASSERT_TRUE(sink.Begin({3, 8, 4, g.Width(), g.Height()}, {}));
    std::vector<uint8_t> buffer;
    for (const auto& [c, r] : CellOrder(g, false)) {
        if (left.count({c, r}) != 0)
            continue;
        FormatRecord rec = CellRecord(g, c, r, buffer);
        FillCell(rec, buffer);
        sink.Put(rec);
        ASSERT_FALSE(sink.failed()) << sink.status().text();
    }
    EXPECT_EQ(out.rows.size(), static_cast<size_t>(2 * g.h)); // the rest waits for the hole
    ASSERT_TRUE(sink.End({})) << sink.status().text();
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
    krlhost::BandSink sink(out);
    ASSERT_TRUE(sink.Begin({3, 8, 4, g.Width(), g.Height()}, {}));
    std::vector<uint8_t> buffer;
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
    for (int16 r = 0; r < 2; ++r)
        for (int16 c = 0; c < g.columns; ++c)
            planes(c, r, 0, 3);
    planes(0, 2, 0, 2);
    planes(0, 2, 3, 3); // its alpha afterwards
    planes(1, 2, 0, 2);
    planes(2, 2, 1, 3); // no red
    ASSERT_TRUE(sink.End({})) << sink.status().text();
    ASSERT_EQ(out.rows.size(), static_cast<size_t>(g.Height()));
    for (int32 y = 0; y < g.Height(); ++y)
        for (int32 x = 0; x < g.Width(); ++x)
            for (int c = 0; c < 4; ++c) {
                const int column = x / g.w;
                const bool delivered = y < 2 * g.h || column == 0 || (column == 1 && c < 3) || (column == 2 && c > 0);
                ASSERT_EQ(out.rows[y][x * 4 + c], delivered ? Grid::Byte(x, y, c) : 0) << x << "," << y << " plane " << c;
            }
}

// The writer records the document as the host holds it when the image is described, and again
// as the open leaves it: the sink passes on what it is given each time, nothing of its own.
TEST(BandSink, TheWriterGetsTheDocumentItWasGivenAtTheStartAndAtTheEnd) {
    const Grid g{2, 2, 1, 1};
    RowCollector out;
    krlhost::BandSink sink(out);
    std::vector<uint8_t> first(36, 0x11), last(36, 0x22);
    ASSERT_TRUE(sink.Begin({3, 8, 4, g.Width(), g.Height()}, {first, {0x20000, 0x30000}}));
    first.assign(36, 0x77); // the host's bytes are its own once Begin returned
    std::vector<uint8_t> buffer;
    FormatRecord rec = CellRecord(g, 0, 0, buffer);
    FillCell(rec, buffer);
    sink.Put(rec);
    ASSERT_TRUE(sink.End({last, {0x48000, -0x10000}})) << sink.status().text();
    ASSERT_TRUE(out.started && out.ended);
    EXPECT_EQ(out.started->revert, std::vector<uint8_t>(36, 0x11));
    EXPECT_EQ(out.started->nudge, (std::array<Fixed, 2>{0x20000, 0x30000}));
    EXPECT_EQ(out.ended->revert, std::vector<uint8_t>(36, 0x22));
    EXPECT_EQ(out.ended->nudge, (std::array<Fixed, 2>{0x48000, -0x10000}));
}

TEST(BandSource, ReadsBandByBandAndGoesBackWhenAskedOutOfOrder) {
    const Grid g{5, 3, 4, 6};
    TempDir dir;
    krltest::PngFile withDocument;
    krlhost::Document doc;
    doc.revert.assign(36, 0x5D);
    withDocument.chunks.push_back({"kiNo", krlhost::EncodeDocumentChunk(doc)});
    WriteGridFiles(g, dir, withDocument);

    for (const char* file : {"g.png", "g.pam", "adam7.png"})
        for (bool reverse : {false, true}) {
            SCOPED_TRACE(std::string(file) + (reverse ? " reverse" : " in order"));
            auto opened = krlhost::OpenImageReader(dir.File(file), 0, krlhost::kDocumentChunkNames);
            ASSERT_TRUE(opened) << opened.status().text();
            krlhost::RowReader* reader = opened->get();
            krlhost::BandSource source(*reader, nullptr);
            std::vector<uint8_t> buffer;
            for (const auto& [c, r] : CellOrder(g, reverse)) {
                FormatRecord rec = CellRecord(g, c, r, buffer);
                source.Get(rec);
                ASSERT_FALSE(source.failed()) << source.status().text();
                std::vector<uint8_t> want(buffer.size());
                FillCell(rec, want);
                ASSERT_EQ(buffer, want) << c << "," << r;
            }
            EXPECT_EQ(source.peakHeldBytes(), static_cast<size_t>(g.Width()) * 4 * g.h);
            EXPECT_EQ(source.rewinds(), reverse ? g.rows - 1 : 0);
            // Going back reads the header again; the document it carries stays as it was.
            const krlhost::DocumentChunks chunks = krldoc::DocumentChunksIn(reader->privateChunks());
            EXPECT_EQ(chunks.document().has_value(), std::string(file).ends_with(".png"));
            EXPECT_TRUE(chunks.status().ok()) << chunks.status().text();
        }
}

// Read ahead, on a thread of its own, the next band comes from the file before the module
// asks: every cell is the file's in every order, a band passed over or a cell left out is
// counted as paint exactly as without, and in order one band more is held, never more.
TEST(BandSource, ReadingAheadGivesTheSameCellsAndPaintInEveryOrder) {
    const Grid g{7, 5, 3, 9}; // odd everywhere: 21 x 45 pixels, rows of 84 bytes
    TempDir dir;
    const krltest::PngFile png = WriteGridFiles(g, dir);
    {
        // krlhost's own PNG, with the row index its save decodes in parallel from.
        const std::string path = dir.File("indexed.png");
        const int fd = krltest::CreateRuntimeFile(path);
        ASSERT_GE(fd, 0);
        auto writer = krlhost::MakeImageWriter(krlhost::ImageFileKind::png, fd, {1, 3});
        ASSERT_NE(writer, nullptr);
        const krl::ImageHeader h{3, 8, 4, g.Width(), g.Height()};
        ASSERT_TRUE(writer->Start(h).ok());
        for (int32 y = 0; y < g.Height(); ++y)
            ASSERT_TRUE(writer->WriteRow(png.pixels.data() + static_cast<size_t>(y) * h.RowBytes()).ok());
        ASSERT_TRUE(writer->Finish().ok());
        ::close(fd);
    }

    using Order = std::vector<std::pair<int16, int16>>;
    Order inOrder = CellOrder(g, false), reverse = CellOrder(g, true), skipping, backAndForth;
    // Band 6 never asked for, and the last cell of band 4 left out: empty cells, all painted
    // where a byte of theirs is not zero.
    for (const auto& [c, r] : inOrder)
        if (r != 6 && !(r == 4 && c == g.columns - 1))
            skipping.emplace_back(c, r);
    for (int16 r : {0, 2, 1, 3, 8, 7}) // down past a band, back up, on to the end, back one
        for (int16 c = 0; c < g.columns; ++c)
            backAndForth.emplace_back(c, r);
    int64_t skippedPaint = 0;
    for (int32 y = 0; y < g.Height(); ++y)
        for (int32 x = 0; x < g.Width(); ++x) {
            const bool skipped = y / g.h == 6 || (y / g.h == 4 && x / g.w == g.columns - 1);
            bool zero = true;
            for (int c = 0; c < 4; ++c)
                zero = zero && Grid::Byte(x, y, c) == 0;
            skippedPaint += skipped && !zero ? 1 : 0;
        }
    ASSERT_GT(skippedPaint, 0);

    const size_t band = static_cast<size_t>(g.Width()) * 4 * g.h;
    const struct {
        const char* name;
        const Order& order;
        bool exact; // top to bottom: the paint count is the whole one
    } orders[] = {{"in order", inOrder, true},
                  {"reverse", reverse, false},
                  {"skipping", skipping, true},
                  {"back and forth", backAndForth, false}};
    for (const char* file : {"g.png", "indexed.png", "g.pam", "adam7.png"})
        for (const auto& o : orders) {
            SCOPED_TRACE(std::string(file) + " " + o.name);
            krlhost::BandSource::UnstoredPaint paint[2];
            for (bool ahead : {false, true}) {
                SCOPED_TRACE(ahead ? "read ahead" : "in turn");
                auto opened = krlhost::OpenImageReader(dir.File(file), 2, krlhost::kDocumentChunkNames);
                ASSERT_TRUE(opened) << opened.status().text();
                krlhost::BandSource source(**opened, nullptr);
                source.CountUnstoredPaint(0x5A);
                if (ahead)
                    source.ReadAhead();
                std::vector<uint8_t> buffer, want;
                for (const auto& [c, r] : o.order) {
                    FormatRecord rec = CellRecord(g, c, r, buffer);
                    source.Get(rec);
                    ASSERT_FALSE(source.failed()) << source.status().text();
                    want.assign(buffer.size(), 0);
                    FillCell(rec, want);
                    ASSERT_EQ(buffer, want) << c << "," << r;
                }
                ASSERT_TRUE(source.Finish().ok()) << source.status().text();
                ASSERT_TRUE((*opened)->CheckEnd().ok());
                EXPECT_EQ(source.paintCounted(), o.exact);
                paint[ahead ? 1 : 0] = source.unstoredPaint();
                if (o.order == inOrder) {
                    EXPECT_EQ(source.peakHeldBytes(), ahead ? 2 * band : band);
                }
            }
            EXPECT_EQ(paint[1].inGaps, paint[0].inGaps);
            EXPECT_EQ(paint[1].inEmptyCells, paint[0].inEmptyCells);
            if (o.exact) {
                EXPECT_EQ(paint[0].inGaps, 0);
                EXPECT_EQ(paint[0].inEmptyCells, o.order == skipping ? skippedPaint : 0);
            }
        }
}

TEST(BandSource, RectanglesOutsideTheImageOrTheBufferAreRefused) {
    TempDir dir;
    const std::string header = "P7\nWIDTH 8\nHEIGHT 4\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    std::vector<uint8_t> pam(header.begin(), header.end());
    pam.resize(pam.size() + 128, 0);
    krlgen::WriteFile(dir.File("x.pam"), pam);
    auto opened = krlhost::OpenImageReader(dir.File("x.pam"));
    ASSERT_TRUE(opened);
    krlhost::RowReader* reader = opened->get();
    krl::BufferStore buffers;
    BufferID id = nullptr;
    ASSERT_EQ(buffers.Allocate(4 * 4 * 4, &id), 0);
    FormatRecord rec{};
    rec.data = buffers.Lock(id);
    rec.loPlane = 0;
    rec.hiPlane = 3;
    rec.colBytes = 4;
    rec.planeBytes = 1;
    rec.rowBytes = 16;
    rec.theRect = {0, 4, 4, 8};
    {
        krlhost::BandSource source(*reader, &buffers);
        source.Get(rec);
        EXPECT_FALSE(source.failed()) << source.status().text();
    }
    rec.theRect = {0, 5, 4, 9};
    {
        krlhost::BandSource source(*reader, &buffers);
        source.Get(rec);
        EXPECT_EQ(source.status().text(), "the module asked for pixels outside the image, at (5,0)-(9,4)");
    }
    rec.theRect = {0, 0, 4, 8}; // 8 pixels a row would run past the 4-pixel rows of the buffer
    rec.rowBytes = 32;
    {
        krlhost::BandSource source(*reader, &buffers);
        source.Get(rec);
        EXPECT_EQ(source.status().text(), "the module asked for more pixels than its buffer holds, at (0,0)-(8,4)");
    }
    EXPECT_TRUE(buffers.GuardsIntact());
    buffers.Free(id);
}

} // namespace
