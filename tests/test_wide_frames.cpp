// Frames and grids at the edge of the host's 16-bit coordinates: an open must hand every cell
// and gap over at its own place with the row length of its own width, and a save must ask for
// every frame at its place, however close the frame or the grid comes to 32767 pixels across.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "open_support.h"
#include "save_support.h"

namespace {

using krlgen::Trailer;
using krlopen::ExpectedCall;
using krlopen::ExpectedCalls;
using krlopen::FileOnDisk;
using krlgen::Geometry;
using krlopen::RecordingSink;
using krlopen::SameRect;
using krlopen::Show;
using krltest::ModuleHost;
using krltest::TempDir;

bool SameImage(const krl::Image& a, const krl::Image& b) {
    return a.width == b.width && a.height == b.height && a.planes == b.planes && a.pixels == b.pixels;
}

// Every hand-over of an open against the calls the grid layout gives (the closing call hands
// nothing over), named by the first that differs.
::testing::AssertionResult DeliveredAsTheGridSays(const std::vector<krlopen::Delivery>& deliveries,
                                                  const std::vector<ExpectedCall>& calls) {
    if (deliveries.size() + 1 != calls.size())
        return ::testing::AssertionFailure() << deliveries.size() << " hand-overs, expected " << calls.size() - 1;
    for (size_t i = 0; i < deliveries.size(); ++i)
        if (!SameRect(deliveries[i].rect, calls[i].rect) || deliveries[i].rowBytes != calls[i].rowBytes)
            return ::testing::AssertionFailure()
                   << "hand-over " << i << ": " << Show(deliveries[i].rect) << " rowBytes " << deliveries[i].rowBytes
                   << ", expected " << Show(calls[i].rect) << " rowBytes " << calls[i].rowBytes;
    return ::testing::AssertionSuccess();
}

// The cells a save must ask for, frame by frame.
std::vector<Rect> FrameCells(const Trailer& t) {
    std::vector<Rect> cells;
    for (const ExpectedCall& call : ExpectedCalls(t))
        if (call.kind == ExpectedCall::cell && call.frame < t.numFrames)
            cells.push_back(call.rect);
    return cells;
}

::testing::AssertionResult SameRects(const std::vector<Rect>& actual, const std::vector<Rect>& expected) {
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << actual.size() << " rectangles, expected " << expected.size();
    for (size_t i = 0; i < actual.size(); ++i)
        if (!SameRect(actual[i], expected[i]))
            return ::testing::AssertionFailure()
                   << "rectangle " << i << ": " << Show(actual[i]) << ", expected " << Show(expected[i]);
    return ::testing::AssertionSuccess();
}

// Frames whose width, or width plus the gap, passes 16383 or 32767 somewhere on the way
// from one cell to the next: small files, opened whole, saved back and compared byte by byte.
TEST(WideFrames, OpenHandsOverEveryCellInPlaceAndSaveGivesTheFileBack) {
    struct Case {
        const char* name;
        Trailer trailer;
    } const cases[] = {
        {"16378 wide, one frame", Geometry(16378, 2, 0, 1)},
        {"16379 wide, one frame", Geometry(16379, 2, 0, 1)},
        {"16379 wide, three frames in a column", Geometry(16379, 1, 1, 3)},
        {"24000 wide, two frames in a column", Geometry(24000, 1, 0, 2)},
        {"32757 wide, one frame", Geometry(32757, 2, 0, 1)},
        {"32758 wide, one frame", Geometry(32758, 2, 0, 1)},
        {"32767 wide, two frames in a column", Geometry(32767, 1, 1, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FileOnDisk file(krlgen::MakeFile(c.trailer));
        ModuleHost host;
        RecordingSink sink(false); // the image keeps the pixels; each hand-over its place
        const krl::Outcome out = host.Open(file.fd(), sink);
        EXPECT_EQ(out.result, resultOk);
        EXPECT_EQ(sink.OutOfImageRects(), 0);
        EXPECT_TRUE(DeliveredAsTheGridSays(sink.deliveries, ExpectedCalls(c.trailer)));
        EXPECT_TRUE(SameImage(sink.image, krltest::ExpectedImage(c.trailer, file.bytes())));

        TempDir dir;
        krl::RecordingImageSource source(sink.image);
        const krlsave::SaveResult saved = krlsave::SaveToFile(host, dir, source);
        EXPECT_EQ(saved.outcome.result, resultOk);
        EXPECT_TRUE(SameRects(source.requested, FrameCells(c.trailer)));
        EXPECT_TRUE(krlsave::SameBytes(saved.bytes, krlgen::MakeFile(krlref::AsSaved(c.trailer))));
        EXPECT_TRUE(krlsave::BuffersSettled(host.buffers()));
    }
}

// ---- Grids of many columns close to 32767 pixels across ----
// One grid row of frames 15001 lines high (one frame per column), in a sparse file: about
// 2 GB each, read from holes, with a mark planted at both ends of every frame.

constexpr size_t kMark = 16;

std::vector<uint8_t> MarkOf(int32_t frame, int end) {
    std::vector<uint8_t> mark(kMark);
    for (size_t i = 0; i < kMark; ++i)
        mark[i] = static_cast<uint8_t>((frame * 11 + end * 101 + static_cast<int32_t>(i) * 7) | 1); // never 0
    return mark;
}

// Checks each hand-over as the host takes it, without keeping a 2 GB image: its rectangle and
// row length against the expected call, the marks of a cell's frame, the grey of a gap.
class GridCheckSink final : public krl::PixelSink {
public:
    explicit GridCheckSink(const Trailer& t) : calls_(ExpectedCalls(t)), frameBytes_(krlgen::FrameBytes(t)) {}
    bool Begin(const krl::ImageHeader& header, const krl::DocumentState&) override {
        const int32 width = header.width, height = header.height;
        imageWidth = width;
        imageHeight = height;
        return true;
    }
    void Put(const FormatRecord& rec) override {
        const size_t i = handedOver++;
        if (i + 1 >= calls_.size()) {
            wrong.push_back("hand-over " + std::to_string(i) + " beyond the grid");
            return;
        }
        const ExpectedCall& call = calls_[i];
        if (!SameRect(rec.theRect, call.rect) || rec.rowBytes != call.rowBytes) {
            wrong.push_back("hand-over " + std::to_string(i) + ": " + Show(rec.theRect) + " rowBytes " +
                            std::to_string(rec.rowBytes) + ", expected " + Show(call.rect) + " rowBytes " +
                            std::to_string(call.rowBytes));
            return;
        }
        const auto* p = reinterpret_cast<const uint8_t*>(rec.data);
        if (call.kind == ExpectedCall::gap) {
            const size_t n = static_cast<size_t>(rec.theRect.bottom - rec.theRect.top) * 40;
            if (!std::all_of(p, p + n, [](uint8_t b) { return b == 191; }))
                wrong.push_back("gap " + std::to_string(i) + " not grey");
            return;
        }
        const std::vector<uint8_t> head = MarkOf(call.frame, 0), tail = MarkOf(call.frame, 1);
        if (!std::equal(head.begin(), head.end(), p) ||
            !std::equal(tail.begin(), tail.end(), p + frameBytes_ - static_cast<int64_t>(kMark)))
            wrong.push_back("cell of frame " + std::to_string(call.frame) + " not its own frame");
        ++cells;
    }

    int32 imageWidth = 0, imageHeight = 0;
    size_t handedOver = 0;
    int32_t cells = 0;
    std::vector<std::string> wrong;

private:
    std::vector<ExpectedCall> calls_;
    int64_t frameBytes_;
};

TEST(WideGrids, AGridNear32767PixelsAcrossOpensWithEveryCellInPlaceAndSavesInPlace) {
    struct Case {
        const char* name;
        Trailer trailer;
        int32_t imageWidth;
    } const cases[] = {
        {"449 columns of 63 pixels: 32767 wide", Geometry(63, 15001, 0, 449), 32767},
        {"32 columns of 1000 pixels: 32310 wide, the last cell ending past 32767 - 1000",
         Geometry(1000, 15001, 0, 32), 32310},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Trailer& t = c.trailer;
        ASSERT_EQ(krlref::GridOf(t).width, c.imageWidth);
        ASSERT_EQ(krlref::GridOf(t).height, 15001);
        const int64_t frameBytes = krlgen::FrameBytes(t);

        TempDir dir;
        const std::string path = dir.File("grid.krl");
        krltest::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_GE(fd.get(), 0);
        const int64_t length = t.numFrames * frameBytes + t.width * 64;
        ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(length)), 0);
        for (int32_t frame = 0; frame < t.numFrames; ++frame) {
            const std::vector<uint8_t> head = MarkOf(frame, 0), tail = MarkOf(frame, 1);
            const off_t start = static_cast<off_t>(frame * frameBytes);
            ASSERT_EQ(::pwrite(fd.get(), head.data(), kMark, start), static_cast<ssize_t>(kMark));
            ASSERT_EQ(::pwrite(fd.get(), tail.data(), kMark, static_cast<off_t>(start + frameBytes - kMark)),
                      static_cast<ssize_t>(kMark));
        }
        const std::vector<uint8_t> trailer = krlgen::EncodeTrailer(t);
        ASSERT_EQ(::pwrite(fd.get(), trailer.data(), trailer.size(), static_cast<off_t>(length - 36)), 36);

        ModuleHost host;
        GridCheckSink sink(t);
        EXPECT_EQ(host.Open(fd.get(), sink).result, resultOk);
        EXPECT_EQ(sink.imageWidth, c.imageWidth);
        EXPECT_EQ(sink.imageHeight, 15001);
        EXPECT_EQ(sink.cells, t.numFrames);
        EXPECT_EQ(sink.handedOver, ExpectedCalls(t).size() - 1);
        EXPECT_TRUE(sink.wrong.empty()) << sink.wrong.size() << " wrong hand-overs, first: "
                                        << (sink.wrong.empty() ? "" : sink.wrong.front());

        // The save of the same grid asks for every frame at its cell; the frames go nowhere.
        krltest::Fd sinkhole(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        ASSERT_GE(sinkhole.get(), 0);
        krlsave::ShapeSource shape(c.imageWidth, 15001);
        EXPECT_EQ(host.Save(sinkhole.get(), shape).result, resultOk);
        EXPECT_TRUE(SameRects(shape.requested, FrameCells(t)));
        EXPECT_TRUE(krlsave::BuffersSettled(host.buffers()));
    }
}

} // namespace
