// A sequence whose frames run past 2 GiB: a sparse file (holes cost no disk) with marks
// planted at frame starts on both sides of 2^31, opened through the entry point. Every frame
// must come from its own offset; an offset computed in 32 bits would wrap there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "open_support.h"

namespace {

using krlgen::Geometry;
using krltest::ModuleHost;

// One column of 3000 frames of 20000 x 10 pixels: 800,000 bytes each, 2.4e9 bytes in all.
// Frame 2685 is the first that starts past 2^31; frame 2684 straddles it.
constexpr int32_t kFrames = 3000;
constexpr int64_t kFrameBytes = 20000 * 10 * 4;
constexpr int64_t kTwoGiB = int64_t{1} << 31;
constexpr size_t kMark = 16;

std::vector<uint8_t> MarkOf(int32_t frame, uint8_t salt) {
    std::vector<uint8_t> mark(kMark);
    for (size_t i = 0; i < kMark; ++i)
        mark[i] = static_cast<uint8_t>((frame * 7 + static_cast<int32_t>(i) * 13 + salt) | 1); // never 0
    return mark;
}

// Where each mark lies in the file, keyed by (frame, offset within the frame).
using Marks = std::map<std::pair<int32_t, int64_t>, std::vector<uint8_t>>;

// Checks every cell as the host takes it: the marks where they were planted, zeros elsewhere
// at the same places, without keeping a 2.4-gigabyte image.
class MarkSink final : public krl::PixelSink {
public:
    explicit MarkSink(const Marks& marks) : marks_(marks) {}
    bool Begin(const krl::ImageHeader& header, const krl::DocumentState&) override {
        const int32 width = header.width, height = header.height;
        width_ = width;
        height_ = height;
        return true;
    }
    void Put(const FormatRecord& rec) override {
        const int32_t frame = rec.theRect.top / 10;
        if (rec.theRect.left != 0 || rec.theRect.right != 20000 || rec.theRect.bottom != rec.theRect.top + 10 ||
            frame != cells) {
            ++badRects;
            return;
        }
        ++cells;
        const auto* p = reinterpret_cast<const uint8_t*>(rec.data);
        for (int64_t at : {int64_t{0}, kTwoGiB - 2684 * kFrameBytes}) {
            const auto mark = marks_.find({frame, at});
            const std::vector<uint8_t> expected = mark != marks_.end() ? mark->second : std::vector<uint8_t>(kMark, 0);
            if (!std::equal(expected.begin(), expected.end(), p + at))
                wrong.push_back(frame);
            else if (mark != marks_.end())
                ++marksSeen;
        }
    }
    int32 width_ = 0, height_ = 0;
    int32_t cells = 0;
    int badRects = 0;
    int marksSeen = 0;
    std::vector<int32_t> wrong; // frames whose bytes came from elsewhere

private:
    const Marks& marks_;
};

TEST(OpenLarge, FramesPastTwoGigabytesComeFromTheirOwnOffsets) {
    krlgen::Trailer t = Geometry(20000, 10, 0, kFrames);
    ASSERT_EQ(krlgen::FrameBytes(t), kFrameBytes);
    ASSERT_LT(2684 * kFrameBytes, kTwoGiB);
    ASSERT_GT(2685 * kFrameBytes, kTwoGiB);

    krltest::TempDir dir;
    const std::string path = dir.File("large.krl");
    krltest::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_GE(fd.get(), 0);
    const int64_t length = kFrames * kFrameBytes + t.width * 64;
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(length)), 0);

    Marks marks;
    for (int32_t frame : {0, 1, 2683, 2684, 2685, 2686, 2999})
        marks[{frame, 0}] = MarkOf(frame, 0);
    marks[{2684, kTwoGiB - 2684 * kFrameBytes}] = MarkOf(2684, 0x55); // the byte at 2^31 itself
    for (const auto& [where, mark] : marks) {
        const off_t at = static_cast<off_t>(where.first * kFrameBytes + where.second);
        ASSERT_EQ(::pwrite(fd.get(), mark.data(), mark.size(), at), static_cast<ssize_t>(mark.size()));
    }
    const std::vector<uint8_t> trailer = krlgen::EncodeTrailer(t);
    ASSERT_EQ(::pwrite(fd.get(), trailer.data(), trailer.size(), static_cast<off_t>(length - 36)), 36);
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    ASSERT_LT(int64_t{st.st_blocks} * 512, int64_t{64} * 1024 * 1024) << "the file is sparse";

    ModuleHost host;
    MarkSink sink(marks);
    const krl::Outcome out = host.Open(fd.get(), sink);
    ASSERT_EQ(out.result, resultOk);
    EXPECT_EQ(sink.width_, 20000);
    EXPECT_EQ(sink.height_, 30000);
    EXPECT_EQ(sink.cells, kFrames);
    EXPECT_EQ(sink.badRects, 0);
    EXPECT_TRUE(sink.wrong.empty()) << sink.wrong.size() << " frames read from the wrong place, first "
                                    << (sink.wrong.empty() ? -1 : sink.wrong.front());
    EXPECT_EQ(sink.marksSeen, static_cast<int>(marks.size()));
    EXPECT_EQ(host.buffers().LastSize(), kFrameBytes);
    ASSERT_EQ(host.progress.size(), static_cast<size_t>(kFrames));
    EXPECT_EQ(host.progress.back().done, kFrames);
}

} // namespace
