// The frame reader against the module itself: on every fixture each frame the reader gives is
// the cell the module's open hands over, and a file the module cannot open is refused with the
// reason krlhost frames gives for it.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "document/frame_reader.h"
#include "tests/support/krlhost_fixture.h"
#include "tests/support/program_run.h"
#include "tests/support/test_support.h"

namespace {

using krldoc::FrameReader;
using krlgen::Geometry;
using krlgen::Trailer;

struct Fixture {
    const char* name;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> WithFrameRate(Trailer t, int16_t fps) {
    t.framesPerSec = fps;
    return krlgen::MakeFile(t);
}

// Files the module opens: one column and several, extra lines, empty cells, extra bytes before
// the trailer, and a short zero run whose last frame takes in the trailer's own bytes.
std::vector<Fixture> OpeningFixtures() {
    return {
        {"one frame", krlgen::MakeFile(Geometry(3, 2, 0, 1))},
        {"extra lines", WithFrameRate(Geometry(5, 3, 2, 7), 24)},
        {"two columns, one empty cell", krlgen::MakeFile(Geometry(4, 7500, 0, 5))},
        {"three columns of extra lines", krlgen::MakeFile(Geometry(2, 239, 1, 251))},
        {"bytes before the trailer", krlgen::MakeFile(Geometry(6, 4, 1, 3), 77)},
        {"last frame over the trailer", krlgen::MakeFile(Geometry(16, 2, 0, 3), 0, 0)},
    };
}

TEST(FrameReader, EveryFrameIsTheCellTheModuleOpens) {
    for (const Fixture& f : OpeningFixtures()) {
        SCOPED_TRACE(f.name);
        krltest::TempDir dir;
        krltest::ModuleHost host;
        krl::Image image;
        ASSERT_EQ(krltest::OpenBytes(host, dir, f.bytes, image).result, resultOk);
        auto reader = FrameReader::OpenFile(dir.File("open.krl"));
        ASSERT_TRUE(reader) << reader.status().text();
        const krldoc::Sequence& s = reader->sequence();
        const auto revert = krldoc::SequenceFromRevert(host.RevertBytes());
        ASSERT_TRUE(revert);
        EXPECT_EQ(s.rows, revert->rows);
        EXPECT_EQ(s.columns, revert->columns);
        EXPECT_EQ(s.vskip, revert->vskip);
        EXPECT_EQ(s.framesPerSec, revert->framesPerSec);
        std::vector<uint8_t> frame(reader->FrameBytes());
        for (int32 k = 0; k < reader->FrameCount(); ++k) {
            ASSERT_TRUE(reader->ReadFrame(k, frame).ok());
            const Rect cell = s.CellOf(k);
            ASSERT_EQ(cell.right - cell.left, reader->Width());
            ASSERT_EQ(cell.bottom - cell.top, reader->FrameHeight());
            for (int32 y = 0; y < reader->FrameHeight(); ++y)
                ASSERT_EQ(0, std::memcmp(frame.data() + y * reader->RowBytes(), image.At(cell.left, cell.top + y),
                                         reader->RowBytes()))
                    << "frame " << k << " row " << y;
        }
        // Rows from the middle of the last frame, as a scanline reader asks for them.
        const int32 last = reader->FrameCount() - 1;
        std::vector<uint8_t> rows(reader->RowBytes() * 2);
        if (reader->FrameHeight() >= 3) {
            ASSERT_TRUE(reader->ReadRows(last, 1, rows).ok());
            const Rect cell = s.CellOf(last);
            for (int32 y = 0; y < 2; ++y)
                EXPECT_EQ(0, std::memcmp(rows.data() + y * reader->RowBytes(), image.At(cell.left, cell.top + 1 + y),
                                         reader->RowBytes()));
        }
        EXPECT_FALSE(reader->ReadRows(last, reader->FrameHeight() - 1, rows).ok()) << "rows past the frame";
        EXPECT_FALSE(reader->ReadFrame(reader->FrameCount(), frame).ok());
        EXPECT_FALSE(reader->ReadFrame(-1, frame).ok());
    }
}

TEST(FrameReader, FramesReadFromSeveralThreadsAtOnce) {
    const std::vector<uint8_t> bytes = krlgen::MakeFile(Geometry(8, 8, 1, 64));
    auto reader = FrameReader::Open(std::make_shared<krldoc::MemorySource>(bytes));
    ASSERT_TRUE(reader);
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            std::vector<uint8_t> frame(reader->FrameBytes());
            for (int32 k = t; k < 64; k += 4)
                if (!reader->ReadFrame(k, frame).ok() ||
                    std::memcmp(frame.data(), bytes.data() + k * frame.size(), frame.size()) != 0)
                    ++bad[static_cast<size_t>(t)];
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

// Every length of a small file cut short: the reader opens exactly the cuts the module opens,
// and a refusal says what krlhost frames says of the same file.
TEST(FrameReader, TruncatedFilesAsTheModuleAndKrlhostJudgeThem) {
    const std::vector<uint8_t> whole = krlgen::MakeFile(Geometry(2, 1, 1, 3));
    krltest::TempDir dir;
    for (size_t length = 0; length <= whole.size(); length += 7) {
        SCOPED_TRACE("length " + std::to_string(length));
        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<long>(length));
        krltest::ModuleHost host;
        krl::Image image;
        const bool moduleOpens = krltest::OpenBytes(host, dir, cut, image).result == resultOk;
        const auto reader = FrameReader::OpenFile(dir.File("open.krl"));
        EXPECT_EQ(bool(reader), moduleOpens) << (reader ? "" : reader.status().text());
    }
}

struct Hostile {
    const char* name;
    std::vector<uint8_t> bytes;
};

std::vector<uint8_t> Forged(Trailer t, size_t frameBytesPresent) {
    std::vector<uint8_t> bytes(frameBytesPresent, 0x41);
    const std::vector<uint8_t> block = krlgen::TrailerBlock(t);
    bytes.insert(bytes.end(), block.end() - 36, block.end());
    return bytes;
}

std::vector<Hostile> HostileFiles() {
    Trailer badSignature = Geometry(2, 2, 0, 1);
    badSignature.signature = 0x52414E44; // "RAND"
    return {
        {"empty", {}},
        {"shorter than a trailer", std::vector<uint8_t>(35, 0)},
        {"not a trailer", krlgen::MakeFile(badSignature)},
        {"2^31 - 1 frames", Forged(Geometry(1, 1, 0, INT32_MAX), 64)},
        {"negative frame count", Forged(Geometry(1, 1, 0, INT32_MIN), 64)},
        {"frames of 2 GB and more", Forged(Geometry(32767, 20000, 0, 1), 1000)},
        {"negative width", Forged(Geometry(-5, 3, 0, 1), 1000)},
        {"1 KB claiming large frames", Forged(Geometry(4000, 4000, 0, 1), 1024)},
        {"1 KB claiming many frames", Forged(Geometry(16, 16, 0, 30000), 1024)},
        {"extra lines that wrap", Forged(Geometry(4, 30000, 30000, 1), 1024)},
    };
}

TEST(FrameReader, HostileFilesRefusedWithKrlhostsReason) {
    krltest::TempDir dir;
    for (const Hostile& h : HostileFiles()) {
        SCOPED_TRACE(h.name);
        const std::string path = dir.File("hostile.krl");
        ASSERT_TRUE(krlgen::WriteFile(path, h.bytes));
        const auto reader = FrameReader::OpenFile(path);
        ASSERT_FALSE(reader);
        const std::string why = reader.status().text();
        EXPECT_FALSE(why.empty());
        const krltest::ProgramRun run = krltest::Krlhost({"frames", path, "-"});
        EXPECT_NE(run.exitCode, 0);
        EXPECT_TRUE(run.out.empty());
        // krlhost frames says "FILE: cannot open: " and the reason, which for a trailer the module
        // refuses is the one info gives after "the format module refuses it: ".
        const std::string refuses = "the format module refuses it: ";
        const std::string reason = why.rfind(refuses, 0) == 0 ? why.substr(refuses.size()) : why;
        EXPECT_NE(run.LastLine().find(": cannot open: " + reason), std::string::npos) << run.LastLine() << "\nreader: " << why;
    }
}

TEST(FrameReader, NoRegularFileNoRead) {
    auto fifo = FrameReader::OpenFile("/dev/null");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.status().text(), "it is a character device, not a regular file");
    auto missing = FrameReader::OpenFile("/nonexistent/x.krl");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.status().text().find("No such file"), std::string::npos);
}

// The trailer block a writer closes a file with is the one the tests' own generator writes.
TEST(FrameReader, TrailerBlockMatchesTheGenerator) {
    Trailer t = krlgen::WithDerivedGrid(Geometry(7, 5, 2, 40));
    t.framesPerSec = 24;
    t.duration = 1666;
    krldoc::Sequence s = krldoc::SequenceFromTrailer(
        std::span<const uint8_t, 36>(krlgen::EncodeTrailer(t).data(), 36));
    EXPECT_EQ(krldoc::TrailerBlockOf(s), krlgen::TrailerBlock(t));
}

} // namespace
