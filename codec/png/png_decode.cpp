// The PNG row decoder: the serial path (one inflate of the zlib stream fed by large reads, each IDAT CRC
// checked as its last byte goes by, rows inflated straight into the caller's buffer and
// unfiltered there, the next rows decoded ahead on a thread beside the caller's) and the switch
// between it and the parallel path.
#include "png_decode.h"

#include <zlib.h>
#if KRL_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "checksums.h"
#include "parallel_inflate.h"
#include "split_inflate.h"
#include "png_filter.h"
#include "png_row_index.h"

namespace krlcodec {

namespace {

// The serial path's inflate of the whole zlib stream, fed piece by piece: ISA-L's where the
// build has it, zlib's otherwise. Damage is named in zlib's words on both, so a file gets the
// same message whichever engine read it.
class StreamInflate {
public:
    enum class Step { more, ended, failed };

#if KRL_HAVE_ISAL
    StreamInflate() : s_(std::make_unique<inflate_state>()) {
        isal_inflate_init(s_.get());
        // The header is checked here, as zlib checks it; ISA-L checks the Adler-32 after the data.
        s_->crc_flag = ISAL_ZLIB_NO_HDR_VER;
    }
    bool ready() const { return s_ != nullptr; }
    void Feed(uint8_t* in, size_t n) {
        s_->next_in = in;
        s_->avail_in = static_cast<uint32_t>(n);
    }
    // Whether Run can go on only with more input: ISA-L may hold decoded bytes of its own
    // once the input is used up.
    bool needsInput() const { return s_->avail_in == 0 && s_->tmp_out_processed == s_->tmp_out_valid; }

    // Inflates into out (advancing it) until the input or out runs out or the stream ends.
    Step Run(std::span<uint8_t>& out) {
        if (headerHave_ < 2) {
            while (headerHave_ < 2 && s_->avail_in > 0) {
                header_[headerHave_++] = *s_->next_in++;
                --s_->avail_in;
            }
            if (headerHave_ < 2)
                return Step::more;
            if (const char* problem = HeaderProblem(header_[0], header_[1])) {
                problem_ = problem;
                return Step::failed;
            }
        }
        s_->next_out = out.data();
        s_->avail_out = static_cast<uint32_t>(out.size());
        const int rc = isal_inflate(s_.get());
        out = out.subspan(out.size() - s_->avail_out);
        if (rc < 0) {
            problem_ = ProblemOf(rc);
            return Step::failed;
        }
        // The end is reached with output still in ISA-L's own buffer when out was small.
        const bool flushed = s_->tmp_out_processed == s_->tmp_out_valid;
        return s_->block_state == ISAL_BLOCK_FINISH && flushed ? Step::ended : Step::more;
    }
    const char* problem() const { return problem_; }
    bool outOfMemory() const { return false; }

private:
    // zlib's order and words; a preset dictionary is refused as the one thing zlib would ask for.
    static const char* HeaderProblem(uint8_t cmf, uint8_t flg) {
        if ((cmf * 256u + flg) % 31 != 0)
            return "incorrect header check";
        if ((cmf & 0x0F) != 8)
            return "unknown compression method";
        if ((cmf >> 4) > 7)
            return "invalid window size";
        if ((flg & 0x20) != 0)
            return "bad image data";
        return nullptr;
    }
    static const char* ProblemOf(int rc) {
        switch (rc) {
        case ISAL_INVALID_BLOCK: return "invalid block type";
        case ISAL_INVALID_SYMBOL: return "invalid literal/length code";
        case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
        case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
        default: return "bad image data";
        }
    }

    std::unique_ptr<inflate_state> s_;
    uint8_t header_[2] = {};
    int headerHave_ = 0;
    const char* problem_ = nullptr;
#else
    StreamInflate() { ready_ = inflateInit2(&z_, 15) == Z_OK; }
    ~StreamInflate() {
        if (ready_)
            inflateEnd(&z_);
    }
    StreamInflate(const StreamInflate&) = delete;
    StreamInflate& operator=(const StreamInflate&) = delete;
    bool ready() const { return ready_; }
    void Feed(uint8_t* in, size_t n) {
        z_.next_in = in;
        z_.avail_in = static_cast<uInt>(n);
    }
    bool needsInput() const { return z_.avail_in == 0; }

    Step Run(std::span<uint8_t>& out) {
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        rc_ = inflate(&z_, Z_NO_FLUSH);
        out = out.subspan(out.size() - z_.avail_out);
        if (rc_ == Z_STREAM_END)
            return Step::ended;
        return rc_ == Z_OK ? Step::more : Step::failed;
    }
    const char* problem() const { return z_.msg != nullptr ? z_.msg : "bad image data"; }
    bool outOfMemory() const { return rc_ == Z_MEM_ERROR; }

private:
    z_stream z_{};
    bool ready_ = false;
    int rc_ = Z_OK;
#endif
};

} // namespace

class PngDecoder::Serial {
public:
    Serial(int fd, const PngChunkTable& table, const DecodeOptions& options)
        : fd_(fd), table_(table), options_(options) {
        ready_ = z_.ready();
    }
    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;

    Status ReadRows(std::span<uint8_t> out, uint32_t count) {
        if (!ready_)
            return Status::Failed("not enough memory for the PNG decoder");
        const size_t rowBytes = table_.layout.rowBytes;
        for (uint32_t k = 0; k < count; ++k) {
            std::span<uint8_t> row = out.subspan(size_t{k} * rowBytes, rowBytes);
            uint8_t filter = 0;
            if (k == 0) {
                if (Status s = Inflate(std::span(&filter, 1)); !s.ok())
                    return s;
                if (Status s = Inflate(row); !s.ok())
                    return s;
            } else {
                // The filter byte and the row in one call: the byte lands on the last byte of
                // the row above, which is put back at once. zlib's fast loop runs only while
                // the output has room, so a call of one byte would go through its slow one.
                uint8_t* at = row.data() - 1;
                const uint8_t kept = *at;
                Status s = Inflate(std::span(at, rowBytes + 1));
                filter = *at;
                *at = kept;
                if (!s.ok())
                    return s;
            }
            std::span<const uint8_t> up;
            if (k > 0)
                up = out.subspan(size_t{k - 1} * rowBytes, rowBytes);
            else if (row_ > 0)
                up = above_;
            if (!UnfilterRow(filter, row, up, table_.layout.filterBpp))
                return Status::Failed("damaged PNG: a row has an unknown filter type");
            ++row_;
        }
        if (count > 0)
            above_.assign(out.begin() + static_cast<std::ptrdiff_t>(size_t{count - 1} * rowBytes),
                          out.begin() + static_cast<std::ptrdiff_t>(size_t{count} * rowBytes));
        return Status();
    }

    // The rows inflated so far.
    uint32_t rowsInflated() const { return row_; }

    // The next count rows as stored, each filter byte before its row (rowBytes + 1 a row);
    // Unfilter turns them into rows later, on whatever thread, in the same order. One row a
    // call, as ReadRows takes them, so that a failure falls on the row it falls on there:
    // *whole is the rows inflated before it, which are handed over before it is reported.
    Status InflateFiltered(std::span<uint8_t> raw, uint32_t count, uint32_t* whole) {
        *whole = 0;
        if (!ready_)
            return Status::Failed("not enough memory for the PNG decoder");
        const size_t line = table_.layout.rowBytes + 1;
        for (uint32_t k = 0; k < count; ++k) {
            if (Status s = Inflate(raw.subspan(size_t{k} * line, line)); !s.ok())
                return s;
            *whole = k + 1;
        }
        row_ += count;
        return Status();
    }

    // Rows that InflateFiltered gave, the first of them image row first, into out; they must be
    // the rows that follow the last ones this decoder handed over.
    Status Unfilter(std::span<const uint8_t> raw, std::span<uint8_t> out, uint32_t count, uint32_t first) {
        const size_t rowBytes = table_.layout.rowBytes;
        for (uint32_t k = 0; k < count; ++k) {
            const uint8_t* stored = raw.data() + size_t{k} * (rowBytes + 1);
            std::span<uint8_t> row = out.subspan(size_t{k} * rowBytes, rowBytes);
            std::copy_n(stored + 1, row.size(), row.begin());
            std::span<const uint8_t> up;
            if (k > 0)
                up = out.subspan(size_t{k - 1} * rowBytes, rowBytes);
            else if (first > 0)
                up = above_;
            if (!UnfilterRow(stored[0], row, up, table_.layout.filterBpp))
                return Status::Failed("damaged PNG: a row has an unknown filter type");
        }
        if (count > 0)
            above_.assign(out.begin() + static_cast<std::ptrdiff_t>(size_t{count - 1} * rowBytes),
                          out.begin() + static_cast<std::ptrdiff_t>(size_t{count} * rowBytes));
        return Status();
    }

    Status Finish() {
        if (ended_)
            return Status();
        uint8_t extra = 0;
        for (;;) {
            if (z_.needsInput())
                if (Status s = Refill(); !s.ok())
                    return s;
            std::span<uint8_t> out(&extra, 1);
            const StreamInflate::Step step = z_.Run(out);
            if (step == StreamInflate::Step::ended && !out.empty())
                return Status();
            if (out.empty())
                return Status::Failed("damaged PNG: more image data than the image holds");
            if (step == StreamInflate::Step::failed)
                return Problem();
        }
    }

private:
    Status Inflate(std::span<uint8_t> out) {
        while (!out.empty()) {
            if (ended_)
                return Status::Failed("damaged PNG: the image data ends before the last row");
            if (z_.needsInput())
                if (Status s = Refill(); !s.ok())
                    return s;
            const StreamInflate::Step step = z_.Run(out);
            if (step == StreamInflate::Step::ended)
                ended_ = true;
            else if (step == StreamInflate::Step::failed)
                return Problem();
        }
        return Status();
    }

    Status Problem() {
        if (z_.outOfMemory())
            return Status::Failed("not enough memory for the PNG decoder");
        return Status::Failed(std::string("damaged PNG: ") + z_.problem());
    }

    // Fills the input from the IDAT chunks, up to the read block.
    Status Refill() {
        // Taken at the first read, never larger than the stream: a decoder made and dropped
        // unused, or one of a small image, clears no megabytes it never reads into.
        if (input_.empty())
            input_.resize(std::max<size_t>(std::min<uint64_t>(options_.readBlock, table_.streamLength), 64 << 10));
        const Expected<size_t> filled = idat_.Fill(fd_, table_, input_, options_.checkCrc);
        if (!filled)
            return filled.status();
        if (*filled == 0)
            return Status::Failed("damaged PNG: the image data ends before the last row");
        z_.Feed(input_.data(), *filled);
        return Status();
    }

    int fd_;
    const PngChunkTable& table_;
    DecodeOptions options_;
    StreamInflate z_;
    bool ready_ = false;
    bool ended_ = false;
    std::vector<uint8_t> input_;
    IdatCursor idat_;
    uint32_t row_ = 0;
    std::vector<uint8_t> above_;
};

PngDecoder::PngDecoder(int fd, ThreadPool& pool, const DecodeOptions& options)
    : fd_(fd), pool_(pool), options_(options) {}

PngDecoder::~PngDecoder() { WaitAhead(); }

void PngDecoder::WaitAhead() {
    if (!ahead_.inFlight)
        return;
    ahead_.thread->Wait();
    ahead_.queue.back().status = std::move(ahead_.status);
    ahead_.queue.back().whole = ahead_.whole;
    ahead_.status = Status();
    ahead_.inFlight = false;
}

void PngDecoder::DropAhead() {
    WaitAhead();
    while (!ahead_.queue.empty()) {
        ahead_.spare.push_back(std::move(ahead_.queue.front().raw));
        ahead_.queue.pop_front();
    }
}

void PngDecoder::StartAhead(uint32_t count) {
    const size_t rowBytes = table_.layout.rowBytes;
    if (count == 0 || pool_.threads() <= 1 || ahead_.inFlight || ahead_.queue.size() >= 2 ||
        size_t{count} * rowBytes < options_.aheadMinBytes)
        return;
    const uint32_t first = serial_->rowsInflated();
    const uint32_t pieceRows = static_cast<uint32_t>(std::clamp<size_t>(options_.aheadPieceBytes / (rowBytes + 1), 1, count));
    const uint32_t n = std::min(pieceRows, table_.layout.height - first);
    if (n == 0)
        return;
    Ahead::Piece piece;
    if (!ahead_.spare.empty()) {
        piece.raw = std::move(ahead_.spare.back());
        ahead_.spare.pop_back();
    }
    if (piece.raw.size() < size_t{n} * (rowBytes + 1))
        piece.raw.resize(size_t{n} * (rowBytes + 1));
    piece.first = first;
    piece.count = n;
    ahead_.queue.push_back(std::move(piece));
    const std::span<uint8_t> raw(ahead_.queue.back().raw);
    if (!ahead_.thread)
        ahead_.thread.emplace();
    bool posted = false;
    if (ahead_.thread->started()) {
        try {
            ahead_.thread->Post([this, raw, n] {
                try {
                    uint32_t whole = 0;
                    ahead_.status = serial_->InflateFiltered(raw, n, &whole);
                    ahead_.whole = whole;
                } catch (const std::bad_alloc&) {
                    ahead_.status = Status::Failed("not enough memory for the PNG decoder");
                }
            });
            posted = true;
        } catch (const std::bad_alloc&) {
        }
    }
    if (!posted) { // no thread or no memory for the job: the rows are decoded when asked for
        ahead_.spare.push_back(std::move(ahead_.queue.back().raw));
        ahead_.queue.pop_back();
        return;
    }
    ahead_.inFlight = true;
}

Status PngDecoder::SerialRows(std::span<uint8_t> out, uint32_t count) {
    const size_t rowBytes = table_.layout.rowBytes;
    uint32_t done = 0;
    while (done < count && !ahead_.queue.empty()) {
        if (ahead_.inFlight && ahead_.queue.size() == 1)
            WaitAhead(); // the piece in front is the one in work
        Ahead::Piece& front = ahead_.queue.front();
        // Where the decode ahead failed, the rows inflated before the failure are handed over
        // (or found with an unknown filter type) first, as on one thread.
        const uint32_t usable = front.status.ok() ? front.count : front.whole;
        if (front.taken == usable)
            return front.status; // the rows asked for are where the decode ahead failed
        // The next piece goes into work before this one is unfiltered, so that the inflate,
        // the floor of a serial decode, never waits for the caller.
        if (front.status.ok())
            StartAhead(count);
        const uint32_t n = std::min(count - done, usable - front.taken);
        const std::span<const uint8_t> raw(front.raw.data() + size_t{front.taken} * (rowBytes + 1),
                                           size_t{n} * (rowBytes + 1));
        if (Status s = serial_->Unfilter(raw, out.subspan(size_t{done} * rowBytes), n, front.first + front.taken);
            !s.ok())
            return s;
        front.taken += n;
        done += n;
        if (front.taken == front.count) {
            ahead_.spare.push_back(std::move(front.raw));
            ahead_.queue.pop_front();
        }
    }
    if (done < count) // nothing decoded ahead, so nothing in work
        if (Status s = serial_->ReadRows(out.subspan(size_t{done} * rowBytes), count - done); !s.ok())
            return s;
    StartAhead(count);
    return Status();
}

Expected<std::unique_ptr<PngDecoder>> PngDecoder::Open(int fd, ThreadPool& pool, const DecodeOptions& options,
                                                       std::span<const std::string_view> keepChunks) {
    std::vector<std::string_view> keep(keepChunks.begin(), keepChunks.end());
    keep.push_back(kRowIndexChunkName);
    PngChunkTable table;
    if (Status s = ReadChunkTable(fd, keep, &table); !s.ok())
        return s;
    return FromTable(fd, pool, options, std::move(table));
}

Expected<std::unique_ptr<PngDecoder>> PngDecoder::FromTable(int fd, ThreadPool& pool, const DecodeOptions& options,
                                                            PngChunkTable table) {
    if (table.layout.interlace != 0)
        return Status::Failed("an interlaced PNG is not read by this decoder");
    try {
        auto self = std::unique_ptr<PngDecoder>(new PngDecoder(fd, pool, options));
        self->table_ = std::move(table);
        if (Status s = self->Rewind(); !s.ok())
            return s;
        return self;
    } catch (const std::bad_alloc&) {
        return Status::Failed("not enough memory for the PNG decoder");
    }
}

void PngDecoder::TryIndex() {
    indexProblem_.clear();
    const StoredChunk* chunk = options_.useIndex ? table_.Find(kRowIndexChunkName) : nullptr;
    if (chunk == nullptr)
        return;
    if (!chunk->crcOk || !chunk->afterImageData) {
        indexProblem_ = chunk->crcOk ? "the row index comes before the image data" : "the row index's checksum is wrong";
        return;
    }
    auto index = DecodeRowIndex(chunk->data);
    if (!index) {
        indexProblem_ = index.status().text();
        return;
    }
    auto parallel = ParallelInflater::Start(fd_, table_, *index, pool_, options_.memoryBudget, options_.checkCrc);
    if (!parallel) {
        indexProblem_ = parallel.status().text();
        return;
    }
    parallel_ = std::move(*parallel);
}

Status PngDecoder::StartSerialAt(uint32_t row) {
    DropAhead();
    parallel_.reset();
    split_.reset();
    serial_ = std::make_unique<Serial>(fd_, table_, options_);
    nextRow_ = 0;
    if (row == 0)
        return Status();
    // The rows before row were handed over already (and were right): decode and drop them.
    const size_t rowBytes = table_.layout.rowBytes;
    const uint32_t step = static_cast<uint32_t>(std::max<size_t>(1, (size_t{8} << 20) / rowBytes));
    std::vector<uint8_t> scratch(size_t{std::min(step, row)} * rowBytes);
    while (nextRow_ < row) {
        const uint32_t n = std::min(step, row - nextRow_);
        if (Status s = SerialRows(scratch, n); !s.ok())
            return s;
        nextRow_ += n;
    }
    return Status();
}

Status PngDecoder::Rewind() {
    DropAhead();
    parallel_.reset();
    split_.reset();
    serial_.reset();
    nextRow_ = 0;
    TryIndex();
    if (parallel_ != nullptr)
        return Status();
    if (pool_.threads() > 1 && pool_.threads() >= options_.splitMinThreads &&
        table_.streamLength >= options_.splitMinBytes) {
        split_ = SplitInflater::Start(fd_, table_, pool_, options_.splitSpanOutput, options_.memoryBudget,
                                      options_.checkCrc, options_.splitMinSpanBytes);
        if (split_ != nullptr)
            return Status();
    }
    return StartSerialAt(0);
}

Status PngDecoder::ReadRows(std::span<uint8_t> out, uint32_t count) {
    const size_t rowBytes = table_.layout.rowBytes;
    if (count > table_.layout.height - nextRow_ || out.size() / rowBytes < count)
        return Status::Failed("rows asked for past the image's height");
    try {
        if (parallel_ != nullptr) {
            Status s = parallel_->ReadRows(out, count);
            if (!parallel_->mismatched()) {
                if (s.ok())
                    nextRow_ += count;
                return s;
            }
            const uint32_t delivered = parallel_->nextRow();
            indexProblem_ = s.text();
            const uint32_t done = delivered - nextRow_;
            if (Status t = StartSerialAt(delivered); !t.ok())
                return t;
            out = out.subspan(size_t{done} * rowBytes);
            count -= done;
        } else if (split_ != nullptr) {
            // Where the spans do not make the stream's rows (damage above all), the rows from
            // there on come from the serial decode, which names the damage as on one thread.
            Status s = split_->ReadRows(out, count);
            if (!split_->mismatched()) {
                if (s.ok())
                    nextRow_ += count;
                return s;
            }
            const uint32_t done = split_->nextRow() - nextRow_;
            if (Status t = StartSerialAt(split_->nextRow()); !t.ok())
                return t;
            out = out.subspan(size_t{done} * rowBytes);
            count -= done;
        }
        Status s = SerialRows(out, count);
        if (s.ok())
            nextRow_ += count;
        return s;
    } catch (const std::bad_alloc&) {
        return Status::Failed("not enough memory for the PNG decoder");
    }
}

Status PngDecoder::Finish() {
    if (nextRow_ != table_.layout.height)
        return Status::Failed("the PNG decoder was finished before its last row");
    if (parallel_ != nullptr)
        return Status(); // every range ended where its point said, the checksums matched
    if (split_ != nullptr) {
        if (split_->complete())
            return Status(); // the spans made the stream's rows to its end, the checksums matched
        // Something after the last row: the serial decode goes there and says what.
        if (Status s = StartSerialAt(table_.layout.height); !s.ok())
            return s;
    }
    WaitAhead();
    return serial_->Finish();
}

} // namespace krlcodec
