// Parallel inflate of an indexed PNG stream. A fresh raw inflate has an empty window, so a
// range that really starts on a block boundary with no reference behind it decodes to exactly
// the stream's bytes or fails ("distance too far back"); a range that ends byte-aligned at a
// block boundary exactly at the next point makes that point a true boundary in turn. Ranges
// are checked in order before delivery, so every row delivered is the stream's own.
#include "parallel_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "png_filter.h"

namespace krlcodec {

namespace {

// A raw inflate for one range. Not kept per thread: with mingw-w64 a thread_local object's
// destructor may run after the thread's storage is gone, and inflateEnd then writes to freed
// memory as a pool thread ends. A fresh state per range of about a megabyte costs little.
class RangeInflate {
public:
    ~RangeInflate() {
        if (ready_)
            inflateEnd(&z_);
    }
    z_stream* Get() {
        if (ready_) {
            inflateReset(&z_);
            return &z_;
        }
        z_ = z_stream{};
        ready_ = inflateInit2(&z_, -15) == Z_OK;
        return ready_ ? &z_ : nullptr;
    }

private:
    z_stream z_{};
    bool ready_ = false;
};

} // namespace

struct ParallelInflater::Range {
    uint64_t from = 0, to = 0; // stream bytes
    uint32_t firstRow = 0, rows = 0;
    uint32_t adler = 1;
    bool last = false;
    size_t line = 0;
    std::vector<uint8_t> lines; // rows * line: filter byte and row, unfiltered in place
    bool ok = false;
    bool unfiltered = false;

    std::mutex mutex;
    std::condition_variable doneSignal;
    bool done = false;

    size_t Bytes() const { return static_cast<size_t>(to - from) + size_t{rows} * line; }

    void Decode(int fd, const PngChunkTable& table, size_t bpp) {
        ok = false;
        try {
            std::vector<uint8_t> packed;
            RangeInflate inflater;
            packed.resize(static_cast<size_t>(to - from));
            lines.resize(size_t{rows} * line);
            z_stream* z = inflater.Get();
            if (z != nullptr && ReadStream(fd, table, from, packed)) {
                z->next_in = packed.data();
                z->avail_in = static_cast<uInt>(packed.size());
                z->next_out = lines.data();
                z->avail_out = static_cast<uInt>(lines.size());
                int rc = Z_OK;
                // Z_BLOCK stops at every block boundary, so data_type tells where the input ran out.
                while (rc == Z_OK && z->avail_in > 0)
                    rc = inflate(z, Z_BLOCK);
                const bool allUsed = z->avail_in == 0 && z->avail_out == 0;
                if (last) {
                    if (rc == Z_OK && allUsed) // the final block may end right at the last byte
                        rc = inflate(z, Z_FINISH);
                    ok = rc == Z_STREAM_END && z->avail_in == 0 && z->avail_out == 0;
                } else {
                    // At a block boundary (128), not in the last block (64), no whole byte held.
                    const int t = z->data_type;
                    ok = rc == Z_OK && allUsed && (t & 128) != 0 && (t & 64) == 0 && (t & 0x3F) == 0 && (t & 256) == 0;
                }
                ok = ok && adler32_z(1L, lines.data(), lines.size()) == adler;
                for (uint32_t r = 0; ok && r < rows; ++r)
                    ok = lines[size_t{r} * line] <= 4;
                if (ok && (firstRow == 0 || !FilterNeedsAbove(lines[0]))) {
                    Unfilter({}, bpp);
                }
            }
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        std::lock_guard lock(mutex);
        done = true;
        doneSignal.notify_all();
    }

    // above: the reconstructed row before firstRow (empty for the image's first row).
    void Unfilter(std::span<const uint8_t> above, size_t bpp) {
        const size_t rowBytes = line - 1;
        for (uint32_t r = 0; r < rows; ++r) {
            uint8_t* p = lines.data() + size_t{r} * line;
            std::span<const uint8_t> up = r == 0 ? above : std::span<const uint8_t>(p - line + 1, rowBytes);
            UnfilterRow(p[0], std::span(p + 1, rowBytes), up, bpp);
        }
        unfiltered = true;
    }

    void Wait() {
        std::unique_lock lock(mutex);
        doneSignal.wait(lock, [this] { return done; });
    }
};

ParallelInflater::ParallelInflater(int fd, const PngChunkTable& table, const RowIndex& index, ThreadPool& pool,
                                   size_t budget)
    : fd_(fd), table_(table), index_(index), pool_(pool), budget_(budget) {}

ParallelInflater::~ParallelInflater() {
    for (auto& r : window_)
        r->Wait();
}

Expected<std::unique_ptr<ParallelInflater>> ParallelInflater::Start(int fd, const PngChunkTable& table,
                                                                    const RowIndex& index, ThreadPool& pool,
                                                                    size_t memoryBudget) {
    const PngLayout& l = table.layout;
    if (l.interlace != 0 || index.height != l.height || index.rowBytes != l.rowBytes ||
        index.streamLength != table.streamLength) {
        return Status::Failed("the row index describes another image or stream");
    }
    uint8_t head[2], tail[4];
    if (!ReadStream(fd, table, 0, head) || !ReadStream(fd, table, table.streamLength - 4, tail))
        return Status::Failed("the image data cannot be read");
    if ((head[0] & 0x0F) != 8 || (head[0] >> 4) > 7 || (head[1] & 0x20) != 0 || (head[0] * 256 + head[1]) % 31 != 0)
        return Status::Failed("the image data does not start with a plain zlib header");
    if (GetBe32(tail) != index.streamAdler)
        return Status::Failed("the row index's checksum is not the stream's");
    const size_t line = l.rowBytes + 1;
    uint32_t combined = 1;
    for (size_t i = 0; i < index.points.size(); ++i) {
        const uint32_t endRow = i + 1 < index.points.size() ? index.points[i + 1].row : index.height;
        const uint64_t endByte = i + 1 < index.points.size() ? index.points[i + 1].streamOffset : index.streamLength - 4;
        const uint64_t bytes = uint64_t{endRow - index.points[i].row} * line;
        const uint64_t packed = endByte - index.points[i].streamOffset;
        if (packed > 0xFFFFFFFFu || bytes > 0xFFFFFFFFu || bytes + packed > memoryBudget / 4)
            return Status::Failed("the row index's ranges are too large to decode in parallel");
        combined = static_cast<uint32_t>(adler32_combine(combined, index.points[i].adler, static_cast<z_off_t>(bytes)));
    }
    if (combined != index.streamAdler)
        return Status::Failed("the row index's range checksums do not make up the stream's");
    auto self = std::unique_ptr<ParallelInflater>(new ParallelInflater(fd, table, index, pool, memoryBudget));
    self->Schedule();
    return self;
}

void ParallelInflater::Schedule() {
    const size_t line = table_.layout.rowBytes + 1;
    const size_t maxRanges = std::max<size_t>(2, size_t{pool_.threads()} * 2);
    while (nextToSchedule_ < index_.points.size() && window_.size() < maxRanges) {
        const size_t i = nextToSchedule_;
        auto r = std::make_shared<Range>();
        r->last = i + 1 == index_.points.size();
        r->from = index_.points[i].streamOffset;
        r->to = r->last ? index_.streamLength - 4 : index_.points[i + 1].streamOffset;
        r->firstRow = index_.points[i].row;
        r->rows = (r->last ? index_.height : index_.points[i + 1].row) - r->firstRow;
        r->adler = index_.points[i].adler;
        r->line = line;
        if (!window_.empty() && held_ + r->Bytes() > budget_)
            break;
        held_ += r->Bytes();
        window_.push_back(r);
        ++nextToSchedule_;
        const int fd = fd_;
        const PngChunkTable* table = &table_;
        const size_t bpp = table_.layout.filterBpp;
        pool_.Submit([r, fd, table, bpp] { r->Decode(fd, *table, bpp); });
    }
}

Status ParallelInflater::ReadRows(std::span<uint8_t> out, uint32_t count) {
    const size_t rowBytes = table_.layout.rowBytes;
    if (failed_)
        return Status::Failed("the row index does not match the image data");
    if (out.size() < size_t{count} * rowBytes || count > index_.height - nextRow_)
        return Status::Failed("rows asked for past the image's height");
    try {
        while (count > 0) {
            Range& r = *window_.front();
            r.Wait();
            if (!r.ok) {
                failed_ = true;
                return Status::Failed("the row index does not match the image data");
            }
            if (!r.unfiltered)
                r.Unfilter(above_, table_.layout.filterBpp);
            const uint32_t take = std::min<uint32_t>(count, static_cast<uint32_t>(r.rows - rowInRange_));
            for (uint32_t k = 0; k < take; ++k)
                std::memcpy(out.data() + size_t{k} * rowBytes, r.lines.data() + (rowInRange_ + k) * r.line + 1, rowBytes);
            out = out.subspan(size_t{take} * rowBytes);
            count -= take;
            nextRow_ += take;
            rowInRange_ += take;
            if (rowInRange_ == r.rows) {
                above_.assign(r.lines.end() - static_cast<std::ptrdiff_t>(rowBytes), r.lines.end());
                held_ -= r.Bytes();
                window_.pop_front();
                rowInRange_ = 0;
                Schedule();
            }
        }
    } catch (const std::bad_alloc&) {
        return Status::Failed("not enough memory for the PNG decoder");
    }
    return Status();
}

} // namespace krlcodec
