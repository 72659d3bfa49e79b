// Files cut short at every length. The trailer is the last 36 bytes of a file, so a plain cut
// leaves some other 36 bytes at the end: read start refuses every cut with errCannotRead, and
// only the whole file opens. A frame comes up short only when the trailer block survives the
// cut, so the second sweep cuts the frame area and puts the trailer block back after it; the
// first frame that the shortened file does not hold in full ends the open with errReadFailed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "tests/support/test_support.h"

namespace {

using krltest::ModuleHost;

// One frame; one column of five; two columns of two (the last cell empty), frames one pixel
// wide so a gap outgrows a frame. Frames are more than 16 lines high, so that a frame is larger
// than the trailer block (width * 64 bytes) and the block cannot stand in for a whole frame.
const krltest::NamedTrailer kShapes[] = {
    {"one frame", krlgen::Geometry(3, 20, 1, 1)},
    {"one column", krlgen::Geometry(2, 17, 0, 5)},
    {"two columns, narrow, empty end", krlgen::Geometry(1, 15000, 0, 3)},
};

krlgen::Trailer TrailerOf(const krltest::NamedTrailer& s) {
    krlgen::Trailer t = s.trailer;
    t.duration = 77;
    return t;
}

// Every buffer lent during the open was returned exactly once, untouched around its edges.
void ExpectBuffersReturned(const krl::BufferStore& buffers, int allocationsBefore, int freesBefore,
                           const std::string& what) {
    EXPECT_EQ(buffers.Allocations() - allocationsBefore, buffers.Frees() - freesBefore) << what;
    EXPECT_EQ(buffers.Live(), 0) << what;
    EXPECT_EQ(buffers.BadFrees(), 0) << what;
    EXPECT_TRUE(buffers.GuardsIntact()) << what;
}

class TruncationSweep : public ::testing::TestWithParam<krltest::NamedTrailer> {};

TEST_P(TruncationSweep, EveryCutOfTheFileIsCannotRead) {
    const krlgen::Trailer t = TrailerOf(GetParam());
    const std::vector<uint8_t> file = krlgen::MakeFile(t);
    // The expectation rests on "Rand" standing nowhere but at the trailer.
    const uint8_t sig[] = {'R', 'a', 'n', 'd'};
    ASSERT_EQ(std::search(file.begin(), file.end(), sig, sig + 4) - file.begin(),
              static_cast<std::ptrdiff_t>(file.size()) - 36);

    krltest::TempDir dir;
    const std::string path = dir.File("cut.krl");
    ASSERT_TRUE(krlgen::WriteFile(path, file));
    krltest::Fd fd = krltest::OpenReadWrite(path);
    ASSERT_GE(fd.get(), 0);

    // One host for the whole sweep: its state and revert block outlive every failed open.
    ModuleHost host;
    for (int64_t length = static_cast<int64_t>(file.size()) - 1; length >= 0; --length) {
        ASSERT_EQ(::ftruncate(fd.get(), length), 0);
        const std::string what = "cut at " + std::to_string(length);
        krl::Image image;
        krl::ImageSink sink(image);
        const krl::Outcome out = host.Open(fd.get(), sink);
        ASSERT_EQ(out.result, errCannotRead) << what;
        EXPECT_EQ(out.failedSelector, selectorReadStart) << what;
        EXPECT_EQ(Ptr{host.record().data}, nullptr) << what; // by value: the record is packed
        EXPECT_TRUE(host.progress.empty()) << what;
        EXPECT_EQ(host.buffers().Allocations(), 0) << what << ": no buffer for a refused trailer";
    }
    EXPECT_EQ(host.handles().Requests(), 2) << "the state and one revert block, whatever failed";

    ASSERT_TRUE(krlgen::WriteFile(path, file));
    krltest::Fd whole = krltest::OpenRead(path);
    krl::Image image;
    krl::ImageSink sink(image);
    ASSERT_EQ(host.Open(whole.get(), sink).result, resultOk) << "the same host opens the whole file";
    EXPECT_EQ(image.pixels, krltest::ExpectedImage(t, file).pixels);
    ExpectBuffersReturned(host.buffers(), 0, 0, "whole file");
}

// Lengths of the frame area to keep: every one for small files, the lengths around each frame
// boundary and each boundary less the trailer block for large ones.
std::vector<int64_t> FrameAreaCuts(int64_t frameBytes, int32_t frames, int64_t blockBytes) {
    const int64_t area = frameBytes * frames;
    std::vector<int64_t> cuts;
    if (area <= 4096) {
        for (int64_t n = 0; n <= area; ++n)
            cuts.push_back(n);
        return cuts;
    }
    for (int32_t k = 0; k <= frames; ++k)
        for (int64_t base : {k * frameBytes, k * frameBytes - blockBytes})
            for (int64_t d = -2; d <= 2; ++d)
                if (base + d >= 0 && base + d <= area)
                    cuts.push_back(base + d);
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    return cuts;
}

TEST_P(TruncationSweep, FramesCutBeforeTheTrailerBlockEndInReadFailed) {
    const krlgen::Trailer t = TrailerOf(GetParam());
    const std::vector<uint8_t> file = krlgen::MakeFile(t);
    const int64_t frameBytes = krlgen::FrameBytes(t);
    const int64_t blockBytes = int64_t{t.width} * 64;
    const std::vector<uint8_t> block(file.end() - blockBytes, file.end());
    const krlref::Grid grid = krlref::GridOf(t);

    krltest::TempDir dir;
    ModuleHost host;
    int readFailures = 0;
    for (int64_t kept : FrameAreaCuts(frameBytes, t.numFrames, blockBytes)) {
        std::vector<uint8_t> cut(file.begin(), file.begin() + kept);
        cut.insert(cut.end(), block.begin(), block.end());
        const std::string what = "frame area cut at " + std::to_string(kept);
        // Frame k is read from k * frameBytes; the first that does not fit ends the open. The
        // trailer block's own bytes may stand in for the end of the last frames.
        int32_t firstShort = t.numFrames;
        for (int32_t k = 0; k < t.numFrames; ++k)
            if ((k + 1) * frameBytes > static_cast<int64_t>(cut.size())) {
                firstShort = k;
                break;
            }

        host.ClearObservations();
        const int allocations = host.buffers().Allocations();
        const int frees = host.buffers().Frees();
        krl::Image image;
        const krl::Outcome out = krltest::OpenBytes(host, dir, cut, image);
        ExpectBuffersReturned(host.buffers(), allocations, frees, what);
        EXPECT_EQ(host.buffers().Allocations() - allocations, 1) << what;
        EXPECT_EQ(Ptr{host.record().data}, nullptr) << what; // by value: the record is packed
        if (firstShort < t.numFrames) {
            ++readFailures;
            EXPECT_EQ(out.result, errReadFailed) << what;
            EXPECT_EQ(out.failedSelector, selectorReadContinue) << what;
            // Every cell call reports, the failing one too.
            ASSERT_EQ(host.progress.size(), static_cast<size_t>(firstShort) + 1) << what;
            EXPECT_EQ(host.progress.back().done, firstShort + 1) << what;
            EXPECT_EQ(host.progress.back().total, grid.rows * grid.columns) << what;
        } else {
            EXPECT_EQ(out.result, resultOk) << what;
            EXPECT_EQ(image.pixels, krltest::ExpectedImage(t, cut).pixels) << what;
        }
    }
    EXPECT_GT(readFailures, 0);

    krl::Image image;
    ASSERT_EQ(krltest::OpenBytes(host, dir, file, image).result, resultOk) << "the same host opens the whole file";
    EXPECT_EQ(image.pixels, krltest::ExpectedImage(t, file).pixels);
}

INSTANTIATE_TEST_SUITE_P(Geometries, TruncationSweep, ::testing::ValuesIn(kShapes), krltest::TestNameOf);

} // namespace
