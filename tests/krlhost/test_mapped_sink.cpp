// An open's PAM through a mapping of the file on tmpfs: the same records the band path writes through the
// PAM writer give the same bytes, in every arrangement of cells a module hands over (gaps
// between columns, cells left out, records of some planes, any order), and the same refusals;
// where the file cannot be mapped, the band writes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/image_file.h"
#include "krlhost/mapped_sink.h"
#include "krlhost/streaming.h"
#include "tests/support/test_support.h"

namespace {

using krltest::Fd;
using krltest::ShmDir;
using krltest::TempDir;

std::vector<uint8_t> FileBytes(const std::string& path) { return krlgen::ReadFile(path); }

// Cells of w x h pixels in columns with gap pixels between them, every plane or some; pixel
// bytes tell the position so a misplaced byte shows.
struct Cell {
    int16 column, row;
    int16 lo = 0, hi = 3;
};

struct Layout {
    const char* name;
    int16 w, h, columns, rows, gap;
    std::vector<Cell> cells; // in the order handed over; empty: every cell in reading order
    bool reverse = false;    // the cells from the last
    int32 Width() const { return columns * w + (columns - 1) * gap; }
    int32 Height() const { return rows * h; }
};

uint8_t ByteAt(int32 x, int32 y, int p) { return static_cast<uint8_t>(x * 7 + y * 13 + p * 61 + 1); }

// Hands the layout's cells to sink as the module would, from a buffer of its own.
void HandOver(const Layout& l, krl::PixelSink& sink) {
    std::vector<Cell> cells = l.cells;
    if (cells.empty())
        for (int16 r = 0; r < l.rows; ++r)
            for (int16 c = 0; c < l.columns; ++c)
                cells.push_back({c, r});
    if (l.reverse)
        std::reverse(cells.begin(), cells.end());
    std::vector<uint8_t> buffer;
    for (const Cell& cell : cells) {
        FormatRecord rec{};
        const int16 left = static_cast<int16>(cell.column * (l.w + l.gap));
        rec.theRect = {static_cast<int16>(cell.row * l.h), left, static_cast<int16>((cell.row + 1) * l.h),
                       static_cast<int16>(left + l.w)};
        rec.loPlane = cell.lo;
        rec.hiPlane = cell.hi;
        rec.colBytes = static_cast<int16>(cell.hi - cell.lo + 1);
        rec.planeBytes = 1;
        rec.rowBytes = l.w * rec.colBytes;
        buffer.assign(static_cast<size_t>(rec.rowBytes) * l.h, 0);
        for (int32 y = 0; y < l.h; ++y)
            for (int32 x = 0; x < l.w; ++x)
                for (int p = cell.lo; p <= cell.hi; ++p)
                    buffer[static_cast<size_t>(y * rec.rowBytes + x * rec.colBytes + (p - cell.lo))] =
                        ByteAt(left + x, rec.theRect.top + y, p);
        rec.data = reinterpret_cast<Ptr>(buffer.data());
        sink.Put(rec);
    }
}

krl::ImageHeader HeaderOf(const Layout& l) { return {3, 8, 4, l.Width(), l.Height()}; }

// The layout through the band and the PAM writer into path, as an open to PAM did before the
// mapping: the bytes to match.
std::vector<uint8_t> ThroughTheBand(const Layout& l, const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    std::unique_ptr<krlhost::RowWriter> writer = krlcodec::MakePamWriter(fd.get());
    krlhost::BandSink band(*writer);
    EXPECT_TRUE(band.Begin(HeaderOf(l), {}));
    HandOver(l, band);
    EXPECT_TRUE(band.End({})) << band.status().text();
    return FileBytes(path);
}

TEST(MappedPamSink, GivesTheBandsBytesInEveryArrangementOfCells) {
    const Layout layouts[] = {
        {"one frame", 5, 3, 1, 1, 0, {}},
        {"gaps between columns", 6, 4, 3, 5, 10, {}},
        {"many columns and gaps, one grid row", 2, 3, 40, 1, 3, {}},
        {"cells in reverse", 6, 4, 3, 4, 2, {}, true},
        {"cells left out, the last grid row empty", 6, 4, 3, 4, 5, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {2, 1}, {1, 2}}},
        {"records of some planes",
         4,
         3,
         3,
         2,
         1,
         {{0, 0}, {1, 0}, {2, 0}, {0, 1, 0, 2}, {0, 1, 3, 3}, {1, 1, 0, 2}, {2, 1, 1, 3}}},
        // Bands past the mapping's pieces of 4 MB: pages made by the helpers ahead, let go of behind.
        {"a grid of 24 MB", 400, 300, 4, 13, 10, {}},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        ShmDir dir;
        if (dir.path().empty())
            GTEST_SKIP() << "no tmpfs at /dev/shm";
        const std::vector<uint8_t> expected = ThroughTheBand(l, dir.File("band.pam"));
        ASSERT_EQ(static_cast<int64_t>(expected.size()), krlcodec::PamFileBytes(HeaderOf(l)));
        for (unsigned helpers : {0u, 3u}) {
            const std::string path = dir.File("mapped.pam");
            Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
            Fd unused(::open(dir.File("unused.pam").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
            std::unique_ptr<krlhost::RowWriter> writer = krlcodec::MakePamWriter(unused.get());
            krlhost::BandSink band(*writer);
            {
                krlhost::MappedPamSink sink(band, fd.get(), helpers);
                ASSERT_TRUE(sink.Begin(HeaderOf(l), {}));
                ASSERT_TRUE(sink.mapped());
                HandOver(l, sink);
                ASSERT_TRUE(sink.End({})) << sink.status().text();
            }
            EXPECT_TRUE(FileBytes(path) == expected) << helpers << " helpers";
            EXPECT_TRUE(FileBytes(dir.File("unused.pam")).empty());
        }
    }
}

// The band's refusals, in its words, and nothing more is written after one.
TEST(MappedPamSink, RefusesWhatTheBandRefuses) {
    const Layout l{"", 4, 2, 2, 2, 0, {}};
    if (ShmDir().path().empty())
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    const auto refusal = [&](const std::function<void(krl::PixelSink&)>& put, bool mapped) {
        ShmDir dir;
        Fd fd(::open(dir.File("out.pam").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
        std::unique_ptr<krlhost::RowWriter> writer = krlcodec::MakePamWriter(fd.get());
        krlhost::BandSink band(*writer);
        krlhost::MappedPamSink sink(band, mapped ? fd.get() : -1, 2);
        EXPECT_TRUE(sink.Begin(HeaderOf(l), {}));
        EXPECT_EQ(sink.mapped(), mapped);
        put(sink);
        EXPECT_TRUE(sink.failed());
        EXPECT_FALSE(sink.End({}));
        return sink.status().text();
    };
    const Layout twice{"", 4, 2, 2, 2, 0, {{0, 0}, {1, 0}, {1, 0}}};
    const Layout outside{"", 4, 2, 3, 1, 0, {}};
    for (bool mapped : {false, true}) {
        EXPECT_EQ(refusal([&](krl::PixelSink& s) { HandOver(twice, s); }, mapped),
                  "the module delivered pixels for rows already written, at (4,0)-(8,2)");
        EXPECT_EQ(refusal([&](krl::PixelSink& s) { HandOver(outside, s); }, mapped),
                  "the module delivered pixels outside the image it described, at (8,0)-(12,2)");
    }

    // An image the band refuses is never mapped: the refusal is the band's.
    ShmDir dir;
    Fd fd(::open(dir.File("grey.pam").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    std::unique_ptr<krlhost::RowWriter> writer = krlcodec::MakePamWriter(fd.get());
    krlhost::BandSink band(*writer);
    krlhost::MappedPamSink grey(band, fd.get(), 2);
    EXPECT_FALSE(grey.Begin({1, 8, 1, 4, 4}, {}));
    EXPECT_FALSE(grey.mapped());
    EXPECT_EQ(grey.status().text(), band.status().text());
    EXPECT_FALSE(grey.status().ok());
}

// A file that is not empty, or no file at all (standard output's pipe), is written by the band,
// on tmpfs too.
TEST(MappedPamSink, WhereTheFileCannotBeMappedTheBandWritesIt) {
    const Layout l{"", 6, 4, 3, 2, 2, {}};
    TempDir disk;
    ShmDir shm;
    const std::vector<uint8_t> expected = ThroughTheBand(l, disk.File("band.pam"));
    for (const char* where : {"a file not empty", "a pipe"}) {
        SCOPED_TRACE(where);
        const std::string path = (shm.path().empty() ? disk.path() : shm.path()) + "/out.pam";
        Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
        int pipeFds[2] = {-1, -1};
        int target = fd.get();
        if (std::string(where) == "a pipe") {
            ASSERT_EQ(::pipe(pipeFds), 0);
            target = pipeFds[1];
        } else {
            ASSERT_EQ(::write(fd.get(), "x", 1), 1);
        }
        // The band's writer goes to the file from its position: after the byte, when there is one.
        std::unique_ptr<krlhost::RowWriter> writer = krlcodec::MakePamWriter(fd.get());
        krlhost::BandSink band(*writer);
        {
            krlhost::MappedPamSink sink(band, target, 2);
            ASSERT_TRUE(sink.Begin(HeaderOf(l), {}));
            EXPECT_FALSE(sink.mapped());
            HandOver(l, sink);
            ASSERT_TRUE(sink.End({})) << sink.status().text();
        }
        std::vector<uint8_t> got = FileBytes(path);
        if (pipeFds[0] >= 0) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
        } else {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got[0], 'x');
            got.erase(got.begin());
        }
        EXPECT_TRUE(got == expected);
    }
}

} // namespace
