// PngFrameWriter: each frame's file is the row writer's bytes for it, whatever the threads, the
// frames in flight and the buffers they leave behind; a failure stops the frames after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "codec/png_file.h"
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <unistd.h>

#ifndef O_BINARY
#define O_BINARY 0
#endif

namespace {

using krl::ImageHeader;
using krl::Status;
using krlcodec::PngFrameWriter;
using krlcodec::PngOptions;

ImageHeader Rgba(int32_t width, int32_t height) {
    ImageHeader h;
    h.width = width;
    h.height = height;
    return h;
}

// A frame of a smooth picture with some noise on it; noise 255 makes it incompressible.
std::vector<uint8_t> Frame(const ImageHeader& h, int seed, int noise) {
    std::mt19937 random(static_cast<unsigned>(seed));
    std::vector<uint8_t> pixels(h.RowBytes() * static_cast<size_t>(h.height));
    for (int32_t y = 0; y < h.height; ++y)
        for (int32_t x = 0; x < h.width; ++x) {
            uint8_t* p = pixels.data() + static_cast<size_t>(y) * h.RowBytes() + static_cast<size_t>(x) * 4;
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<uint8_t>(x * (c + 1) + y * (3 - c) + seed * 7 +
                                            (noise > 0 ? static_cast<int>(random() % static_cast<unsigned>(noise + 1)) : 0));
            p[3] = static_cast<uint8_t>(noise == 255 ? random() : 255);
        }
    return pixels;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_BINARY);
    uint8_t block[1 << 16];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, block, sizeof block)) > 0;)
        bytes.insert(bytes.end(), block, block + n);
    if (fd >= 0)
        ::close(fd);
    return bytes;
}

// The row writer's file for the frame, on one thread.
std::vector<uint8_t> RowWriterFile(const krltest::TempDir& dir, const ImageHeader& h, const std::vector<uint8_t>& pixels,
                                   int level) {
    const std::string path = dir.File("reference.png");
    const int fd = krltest::CreateRuntimeFile(path);
    EXPECT_GE(fd, 0);
    PngOptions options;
    options.level = level;
    options.threads = 1;
    auto writer = krlcodec::MakePngWriter(fd, options);
    Status s = writer->Start(h);
    for (int32_t y = 0; y < h.height && s.ok(); ++y)
        s = writer->WriteRow(pixels.data() + static_cast<size_t>(y) * h.RowBytes());
    if (s.ok())
        s = writer->Finish();
    ::close(fd);
    EXPECT_TRUE(s.ok()) << s.text();
    return ReadAll(path);
}

// Every frame through the frame writer: the files by frame number.
std::map<int, std::vector<uint8_t>> FrameWriterFiles(const ImageHeader& h, const std::vector<std::vector<uint8_t>>& frames,
                                                     int level, unsigned threads) {
    PngOptions options;
    options.level = level;
    PngFrameWriter writer(threads, options);
    std::mutex mutex;
    std::map<int, std::vector<uint8_t>> files;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Status s = writer.Run(
            h,
            [&](std::span<uint8_t> pixels) {
                EXPECT_EQ(pixels.size(), frames[i].size());
                std::copy(frames[i].begin(), frames[i].end(), pixels.begin());
                return Status();
            },
            [&, i](PngFrameWriter::Pieces pieces) {
                std::vector<uint8_t> file;
                for (std::span<const uint8_t> p : pieces)
                    file.insert(file.end(), p.begin(), p.end());
                std::lock_guard lock(mutex);
                files[static_cast<int>(i)] = std::move(file);
                return Status();
            });
        EXPECT_TRUE(s.ok()) << s.text();
    }
    const Status s = writer.Wait();
    EXPECT_TRUE(s.ok()) << s.text();
    return files;
}

struct Shape {
    const char* what;
    int32_t width, height;
    int noise;
    int level;
};

// Frames of one range and of many, a last range of one row, rows wider than a range, a frame
// whose deflate outgrows its first guess, one of two IDAT chunks (more than 4 MB of data), and
// the levels of ISA-L and of zlib (stored, fast, default).
const Shape kShapes[] = {
    {"one pixel", 1, 1, 0, 1},
    {"one row", 97, 1, 3, 1},
    {"one range", 64, 40, 3, 1},
    {"ranges and a last of one row", 300, 3 * (1048576 / 1201) + 1, 3, 1},
    {"a row wider than a range", 300000, 3, 3, 1},
    {"noise, two IDAT chunks", 1100, 1000, 255, 1},
    {"level 0, stored", 200, 900, 3, 0},
    {"level 2", 200, 900, 3, 2},
    {"level 3", 200, 900, 3, 3},
    {"level 6 by zlib", 200, 900, 3, 6},
    {"level 9 by zlib, noise", 160, 600, 255, 9},
};

TEST(PngFrameWriter, EachFileIsTheRowWritersBytesOnAnyThreads) {
    krltest::TempDir dir;
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.what);
        const ImageHeader h = Rgba(shape.width, shape.height);
        // Frames that deflate to different lengths, so a frame's buffers are reused by frames
        // both longer and shorter than the one before.
        std::vector<std::vector<uint8_t>> frames;
        for (int k = 0; k < 3; ++k)
            frames.push_back(Frame(h, k, k % 2 == 0 ? shape.noise : std::min(shape.noise, 1)));
        std::vector<std::vector<uint8_t>> expected;
        for (const auto& f : frames)
            expected.push_back(RowWriterFile(dir, h, f, shape.level));
        for (unsigned threads : {1u, 3u, 8u}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const auto files = FrameWriterFiles(h, frames, shape.level, threads);
            ASSERT_EQ(files.size(), frames.size());
            for (size_t i = 0; i < frames.size(); ++i)
                EXPECT_TRUE(files.at(static_cast<int>(i)) == expected[i]) << "frame " << i;
        }
    }
}

// The file of two IDAT chunks above really has two: the case is the one it claims to be.
TEST(PngFrameWriter, NoiseOfMoreThanFourMegabytesTakesTwoChunks) {
    const ImageHeader h = Rgba(1100, 1000);
    const auto files = FrameWriterFiles(h, {Frame(h, 0, 255)}, 1, 4);
    const std::vector<uint8_t>& file = files.at(0);
    int idat = 0;
    for (size_t at = 8; at + 8 <= file.size();) {
        const uint32_t length = (uint32_t{file[at]} << 24) | (uint32_t{file[at + 1]} << 16) | (uint32_t{file[at + 2]} << 8) | file[at + 3];
        if (std::string(reinterpret_cast<const char*>(file.data() + at + 4), 4) == "IDAT")
            ++idat;
        at += 12 + length;
    }
    EXPECT_EQ(idat, 2);
}

// A frame of many ranges is held with a few others, not one a thread; frames of one range
// each take one a thread (and two more).
TEST(PngFrameWriter, FramesHeldAreAsManyAsKeepTheWorkersBusy) {
    PngFrameWriter writer(15, PngOptions{});
    EXPECT_EQ(writer.FramesHeld(Rgba(1280, 720)), 6u); // 4 ranges: 4 frames' worth, and 2
    EXPECT_EQ(writer.FramesHeld(Rgba(64, 64)), 16u);   // at most a thread and one
    PngFrameWriter one(1, PngOptions{});
    EXPECT_EQ(one.FramesHeld(Rgba(1280, 720)), 1u);

    // And no more are: between its fill and the end of its write, a frame counts as held.
    const ImageHeader h = Rgba(1280, 720);
    const std::vector<uint8_t> pixels = Frame(h, 1, 3);
    std::atomic<int> held{0}, most{0};
    for (int i = 0; i < 24; ++i) {
        const Status s = writer.Run(
            h,
            [&](std::span<uint8_t> out) {
                const int now = ++held;
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                std::copy(pixels.begin(), pixels.end(), out.begin());
                return Status();
            },
            [&](PngFrameWriter::Pieces) {
                --held;
                return Status();
            });
        ASSERT_TRUE(s.ok()) << s.text();
    }
    ASSERT_TRUE(writer.Wait().ok());
    EXPECT_LE(most.load(), 6);
    EXPECT_GE(most.load(), 2); // the frames did overlap
}

TEST(PngFrameWriter, TheFirstFailureStopsTheFramesAfterIt) {
    const ImageHeader h = Rgba(200, 900);
    const std::vector<uint8_t> pixels = Frame(h, 2, 3);
    struct Case {
        const char* what;
        bool failFill;
    };
    for (const Case c : {Case{"the write step", false}, Case{"the fill", true}}) {
        SCOPED_TRACE(c.what);
        for (unsigned threads : {1u, 6u}) {
            PngFrameWriter writer(threads, PngOptions{});
            std::atomic<int> written{0};
            // Frame 3's write fails on a worker, whenever its ranges are done; the frames after
            // it are filled only once that write was tried, so that how many slip through does
            // not depend on how busy the machine is: only the one being filled then.
            std::atomic<bool> failedWrite{false};
            Status last;
            int runs = 0;
            for (int i = 0; i < 40 && last.ok(); ++i, ++runs)
                last = writer.Run(
                    h,
                    [&, i](std::span<uint8_t> out) {
                        if (c.failFill && i == 3)
                            return Status::Failed("no pixels for frame 3");
                        for (int wait = 0; !c.failFill && i > 3 && !failedWrite && wait < 10000; ++wait)
                            std::this_thread::sleep_for(std::chrono::milliseconds(1));
                        std::copy(pixels.begin(), pixels.end(), out.begin());
                        return Status();
                    },
                    [&, i](PngFrameWriter::Pieces) {
                        if (!c.failFill && i == 3) {
                            failedWrite = true;
                            return Status::Failed("disk full at frame 3");
                        }
                        ++written;
                        return Status();
                    });
            const Status end = writer.Wait();
            const std::string why = c.failFill ? "no pixels for frame 3" : "disk full at frame 3";
            EXPECT_EQ(end.text(), why);
            EXPECT_TRUE(writer.failed());
            // Frames given after the failure was seen are refused with it.
            EXPECT_EQ(writer.Run(h, [](std::span<uint8_t>) { return Status(); }, [](PngFrameWriter::Pieces) { return Status(); })
                          .text(),
                      why);
            EXPECT_LT(runs, 40);
            // Frame 3 is never written, nor any frame after the one being filled when it failed.
            EXPECT_LE(written.load(), c.failFill ? 3 : 4);
            if (threads == 1) {
                EXPECT_EQ(runs, 4);
                EXPECT_EQ(written.load(), 3);
            }
        }
    }
}

} // namespace
