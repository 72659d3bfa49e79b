// The row index chunk's bytes: big-endian, a fixed head then one 16-byte record a point.
//   version u32, height u32, rowBytes u64, streamLength u64, streamAdler u32, count u32,
//   count x { streamOffset u64, row u32, adler u32 }
#include "png_row_index.h"

#include "png_chunks.h"

namespace krlcodec {

namespace {
constexpr size_t kHeadBytes = 32;
constexpr size_t kPointBytes = 16;

void Put64(uint8_t* p, uint64_t v) {
    PutBe32(p, static_cast<uint32_t>(v >> 32));
    PutBe32(p + 4, static_cast<uint32_t>(v));
}
uint64_t Get64(const uint8_t* p) { return uint64_t{GetBe32(p)} << 32 | GetBe32(p + 4); }
} // namespace

std::vector<uint8_t> EncodeRowIndex(const RowIndex& index) {
    std::vector<uint8_t> d(kHeadBytes + kPointBytes * index.points.size());
    uint8_t* p = d.data();
    PutBe32(p, kRowIndexVersion);
    PutBe32(p + 4, index.height);
    Put64(p + 8, index.rowBytes);
    Put64(p + 16, index.streamLength);
    PutBe32(p + 24, index.streamAdler);
    PutBe32(p + 28, static_cast<uint32_t>(index.points.size()));
    p += kHeadBytes;
    for (const FlushPoint& fp : index.points) {
        Put64(p, fp.streamOffset);
        PutBe32(p + 8, fp.row);
        PutBe32(p + 12, fp.adler);
        p += kPointBytes;
    }
    return d;
}

Expected<RowIndex> DecodeRowIndex(std::span<const uint8_t> d) {
    if (d.size() < kHeadBytes)
        return Status::Failed("the row index is too short");
    if (GetBe32(d.data()) != kRowIndexVersion)
        return Status::Failed("the row index has version " + std::to_string(GetBe32(d.data())));
    RowIndex index;
    index.height = GetBe32(d.data() + 4);
    index.rowBytes = Get64(d.data() + 8);
    index.streamLength = Get64(d.data() + 16);
    index.streamAdler = GetBe32(d.data() + 24);
    const uint64_t count = GetBe32(d.data() + 28);
    if (count == 0 || (d.size() - kHeadBytes) / kPointBytes != count || (d.size() - kHeadBytes) % kPointBytes != 0)
        return Status::Failed("the row index's length does not match its point count");
    if (index.height == 0 || index.streamLength < 7)
        return Status::Failed("the row index describes an empty image or stream");
    index.points.resize(static_cast<size_t>(count));
    const uint8_t* p = d.data() + kHeadBytes;
    for (FlushPoint& fp : index.points) {
        fp.streamOffset = Get64(p);
        fp.row = GetBe32(p + 8);
        fp.adler = GetBe32(p + 12);
        p += kPointBytes;
    }
    if (index.points[0].streamOffset != 2 || index.points[0].row != 0)
        return Status::Failed("the row index does not start at the stream's first block");
    for (size_t i = 0; i < index.points.size(); ++i) {
        const FlushPoint& fp = index.points[i];
        // Every range holds at least one row and at least one byte, and the last leaves room for
        // the 4-byte checksum.
        if (fp.row >= index.height || fp.streamOffset >= index.streamLength - 4 ||
            (i > 0 && (fp.row <= index.points[i - 1].row || fp.streamOffset <= index.points[i - 1].streamOffset))) {
            return Status::Failed("the row index's points are out of order or out of range");
        }
    }
    return index;
}

} // namespace krlcodec
