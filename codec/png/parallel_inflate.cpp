// Parallel inflate of an indexed PNG stream. A fresh raw inflate has an empty window, so a
// range that really starts on a block boundary with no reference behind it decodes to exactly
// the stream's bytes or fails ("distance too far back"); a range that ends byte-aligned at a
// block boundary exactly at the next point makes that point a true boundary in turn. Ranges
// are checked in order before delivery, so every row delivered is the stream's own.
#include "parallel_inflate.h"

#include <zlib.h>
#if KRL_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "checksums.h"
#include "png_filter.h"

namespace krlcodec {

namespace {

// A raw inflate, reused by the ranges one thread decodes. It lives in the pool's task scratch,
// which the thread's own loop frees before the thread ends: never a thread_local object, whose
// destructor can run after the thread's storage is gone (mingw-w64), or whose registration
// aborts the process when memory is short.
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

// Inflates one range's raw deflate bytes into exactly out's size with zlib; true when the
// input ends on a block boundary (the stream's end for the last range) with no bit left over.
[[maybe_unused]] bool InflateRangeZlib(std::span<uint8_t> packed, std::span<uint8_t> out, bool last) {
    z_stream* z = ThreadPool::Scratch().Get<RangeInflate>().Get();
    if (z == nullptr)
        return false;
    z->next_in = packed.data();
    z->avail_in = static_cast<uInt>(packed.size());
    z->next_out = out.data();
    z->avail_out = static_cast<uInt>(out.size());
    int rc = Z_OK;
    // Z_BLOCK stops at every block boundary, so data_type tells where the input ran out.
    while (rc == Z_OK && z->avail_in > 0)
        rc = inflate(z, Z_BLOCK);
    const bool allUsed = z->avail_in == 0 && z->avail_out == 0;
    if (last) {
        if (rc == Z_OK && allUsed) // the final block may end right at the last byte
            rc = inflate(z, Z_FINISH);
        return rc == Z_STREAM_END && z->avail_in == 0 && z->avail_out == 0;
    }
    // At a block boundary (128), not in the last block (64), no whole byte held.
    const int t = z->data_type;
    return rc == Z_OK && allUsed && (t & 128) != 0 && (t & 64) == 0 && (t & 0x3F) == 0 && (t & 256) == 0;
}

#if KRL_HAVE_ISAL
// The same through ISA-L's inflate. Its state is large, so each worker keeps one on the heap.
bool InflateRangeIsal(std::span<uint8_t> packed, std::span<uint8_t> out, bool last) {
    inflate_state* s = &ThreadPool::Scratch().Get<inflate_state>();
    isal_inflate_init(s);
    s->crc_flag = ISAL_DEFLATE;
    s->next_in = packed.data();
    s->avail_in = static_cast<uint32_t>(packed.size());
    s->next_out = out.data();
    s->avail_out = static_cast<uint32_t>(out.size());
    if (isal_inflate(s) != ISAL_DECOMP_OK || s->avail_out != 0)
        return false;
    // Output still held back (a match cut by the end of out, its own buffer) or more blocks
    // would show here: the range must give nothing more.
    uint8_t more = 0;
    s->next_out = &more;
    s->avail_out = 1;
    if (isal_inflate(s) != ISAL_DECOMP_OK || s->avail_out != 1 || s->avail_in != 0 || s->tmp_in_size != 0)
        return false;
    if (last) // the final block may leave the padding bits of its last byte
        return s->block_state == ISAL_BLOCK_FINISH && s->read_in_length < 8;
    // Between blocks, none of them final, every bit of the input used.
    return (s->block_state == ISAL_BLOCK_NEW_HDR || s->block_state == ISAL_BLOCK_HDR) && s->bfinal == 0 &&
           s->read_in_length == 0;
}
#endif

bool InflateRange(std::span<uint8_t> packed, std::span<uint8_t> out, bool last) {
#if KRL_HAVE_ISAL
    return InflateRangeIsal(packed, out, last);
#else
    return InflateRangeZlib(packed, out, last);
#endif
}

} // namespace

struct ParallelInflater::Range {
    uint64_t from = 0, to = 0; // stream bytes
    uint32_t firstRow = 0, rows = 0;
    uint32_t adler = 1;
    bool last = false;
    size_t line = 0;
    std::vector<uint8_t> packed; // the range's stream bytes
    std::vector<uint8_t> lines;  // rows * line: filter byte and row, unfiltered in place
    bool ok = false;
    bool unfiltered = false;
    std::vector<CrcShare> shares; // with checkCrc
    bool sharesAdded = false;

    std::mutex mutex;
    std::condition_variable doneSignal;
    bool done = false;

    size_t Bytes() const { return static_cast<size_t>(to - from) + size_t{rows} * line; }

    void Decode(int fd, const PngChunkTable& table, size_t bpp, bool checkCrc) {
        ok = false;
        try {
            packed.resize(static_cast<size_t>(to - from));
            lines.resize(size_t{rows} * line);
            if (ReadStream(fd, table, from, packed)) {
                if (checkCrc)
                    shares = IdatCrcSharesOf(table, from, packed);
                ok = InflateRange(packed, lines, last) && Adler32(1, lines.data(), lines.size()) == adler;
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
                                   size_t budget, bool checkCrc)
    : fd_(fd), table_(table), crcs_(table), index_(index), pool_(pool), budget_(budget), checkCrc_(checkCrc) {}

ParallelInflater::~ParallelInflater() {
    for (auto& r : window_)
        r->Wait();
}

Expected<std::unique_ptr<ParallelInflater>> ParallelInflater::Start(int fd, const PngChunkTable& table,
                                                                    const RowIndex& index, ThreadPool& pool,
                                                                    size_t memoryBudget, bool checkCrc) {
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
    auto self = std::unique_ptr<ParallelInflater>(new ParallelInflater(fd, table, index, pool, memoryBudget, checkCrc));
    // The zlib header's share; the Adler-32's is added after the last range.
    if (checkCrc && !self->crcs_.Add(IdatCrcSharesOf(table, 0, head)))
        return Status::Failed("an image data chunk's checksum is wrong");
    // Nothing is inflated before the first rows are asked for: a reader opened only for its
    // header (a folder's frames checked before a join) costs no decode.
    return self;
}

void ParallelInflater::Schedule() {
    const size_t line = table_.layout.rowBytes + 1;
    // A range a worker and one more keep the workers busy while the reader takes the oldest;
    // an inline pool decodes each range as it is scheduled, so one is all it needs.
    const size_t threads = pool_.threads();
    const size_t maxRanges = threads > 1 ? threads + 1 : 1;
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
        // The buffers of a range already delivered, whose pages are in place: a fresh one
        // would be cleared page fault by page fault, and freed again by the reader's thread.
        if (!spare_.empty()) {
            r->packed = std::move(spare_.back().packed);
            r->lines = std::move(spare_.back().lines);
            spare_.pop_back();
        }
        held_ += r->Bytes();
        window_.push_back(r);
        ++nextToSchedule_;
        const int fd = fd_;
        const PngChunkTable* table = &table_;
        const size_t bpp = table_.layout.filterBpp;
        const bool checkCrc = checkCrc_;
        try {
            pool_.Submit([r, fd, table, bpp, checkCrc] { r->Decode(fd, *table, bpp, checkCrc); });
        } catch (const std::bad_alloc&) {
            // A range that will never run is done and failed, or the destructor would wait for it.
            std::lock_guard lock(r->mutex);
            r->ok = false;
            r->done = true;
            throw;
        }
    }
}

Status ParallelInflater::ReadRows(std::span<uint8_t> out, uint32_t count) {
    const size_t rowBytes = table_.layout.rowBytes;
    if (failed_)
        return Status::Failed("the row index does not match the image data");
    if (out.size() < size_t{count} * rowBytes || count > index_.height - nextRow_)
        return Status::Failed("rows asked for past the image's height");
    try {
        if (!scheduled_) {
            scheduled_ = true;
            Schedule();
        }
        while (count > 0) {
            Range& r = *window_.front();
            r.Wait();
            if (!r.ok) {
                failed_ = true;
                return Status::Failed("the row index does not match the image data");
            }
            if (checkCrc_ && !r.sharesAdded) {
                r.sharesAdded = true;
                bool right = crcs_.Add(r.shares);
                if (right && r.last) {
                    uint8_t tail[4];
                    right = ReadStream(fd_, table_, index_.streamLength - 4, tail) &&
                            crcs_.Add(IdatCrcSharesOf(table_, index_.streamLength - 4, tail)) &&
                            crcs_.AllChecked();
                }
                if (!right) {
                    failed_ = true;
                    return Status::Failed("an image data chunk's checksum is wrong");
                }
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
                if (nextToSchedule_ < index_.points.size())
                    spare_.push_back({std::move(r.packed), std::move(r.lines)});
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
