// Parallel deflate of PNG scanlines. Each range is a raw deflate stream of its own (no
// dictionary carried across, so a reader can start inflating at its first byte) ended with
// Z_FULL_FLUSH, which closes it on a byte boundary with an empty stored block; the last range
// ends with Z_FINISH. The caller's thread only copies rows in; the deflater's writer thread joins
// the finished ranges in order into IDAT chunks and hands them to the sink.
// Where the build has ISA-L, levels 1 to 3 go through its deflate at the same level, closed
// the same way: on photographic rows its level 1 is the fastest, at about zlib's size, and its
// 2 the smallest of the three (see IsalDeflate for how its levels 1 and 2 are kept from
// depending on where the deflate state lies in memory).
#include "parallel_deflate.h"

#include <zlib.h>
#if KRL_HAVE_ISAL && KRL_ISAL_DEFLATE
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "checksums.h"
#include "png_chunks.h"

namespace krlcodec {

namespace {

using OutBytes = DeflatedBytes;

// One deflate state per worker thread, reused across ranges.
class ThreadDeflate {
public:
    ~ThreadDeflate() {
        if (ready_)
            deflateEnd(&z_);
    }
    // Filtered rows get Z_FILTERED, as libpng gives them: it drops short far matches, which
    // on filtered data cost more than they save (levels 4 to 9 only).
    z_stream* Get(int level, bool filtered) {
        const int strategy = filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY;
        if (ready_ && level == level_ && strategy == strategy_) {
            deflateReset(&z_);
            return &z_;
        }
        if (ready_)
            deflateEnd(&z_);
        z_ = z_stream{};
        ready_ = deflateInit2(&z_, level, Z_DEFLATED, -15, 8, strategy) == Z_OK;
        level_ = level;
        strategy_ = strategy;
        return ready_ ? &z_ : nullptr;
    }

private:
    z_stream z_{};
    bool ready_ = false;
    int level_ = -1;
    int strategy_ = -1;
};

#if KRL_HAVE_ISAL && KRL_ISAL_DEFLATE
// An ISA-L deflate state and its level buffer per worker thread, set afresh for each range
// (no history carried in). The buffer is the size ISA-L suggests for the level.
class ThreadIsal {
public:
    isal_zstream* Get(int level) {
        const size_t need = level == 1 ? ISAL_DEF_LVL1_DEFAULT : level == 2 ? ISAL_DEF_LVL2_DEFAULT : ISAL_DEF_LVL3_DEFAULT;
        if (levelBuf_.size() < need)
            levelBuf_.resize(need);
        isal_deflate_init(&s_);
        s_.level = static_cast<uint32_t>(level);
        s_.level_buf = levelBuf_.data();
        s_.level_buf_size = static_cast<uint32_t>(need);
        s_.gzip_flag = IGZIP_DEFLATE;
        return &s_;
    }

private:
    isal_zstream s_{};
    std::vector<uint8_t> levelBuf_;
};

// Runs the stream until its input is taken and it is closed as asked: on a byte boundary
// after a sync or full flush (ZSTATE_NEW_HDR), or at its end. out grows as needed; false when
// ISA-L refuses.
bool IsalRun(isal_zstream* z, OutBytes& out) {
    for (;;) {
        z->next_out = out.data() + z->total_out;
        z->avail_out = static_cast<uint32_t>(out.size() - z->total_out);
        if (isal_deflate(z) != COMP_OK)
            return false;
        const bool closed = z->end_of_stream ? z->internal_state.state == ZSTATE_END
                                             : z->avail_in == 0 && z->internal_state.state == ZSTATE_NEW_HDR;
        if (closed)
            return true;
        out.resize(out.size() * 2);
    }
}

// ISA-L's matcher for its levels 1 and 2 (the hash_hist body, 2.30 and the versions after it)
// mishashes one position when it starts a stream with no history: where it takes the first
// byte it hashes the third from a register that holds the address of the isal_zstream, not
// the data. That position goes into a bucket chosen by the state's address, and every match
// found later through that bucket or the one it was missing from follows (the stream stays
// valid). With address-space randomisation, and with a state per worker thread, the bytes then
// changed with the run and with the thread that took the range. Its finishing pass, which takes
// a stream's last 16 bytes, hashes them right and leaves the stream with history. So the first
// kIsalLead bytes of a range go alone through that pass, ended by a sync flush (an empty stored
// block: the history is kept), and the matcher then starts with history and never takes the
// faulty path. It costs two block headers and the stored block a range, some tens of bytes.
// Level 3 has another matcher and needs none of it.
constexpr uint32_t kIsalLead = 16;

bool IsalDeflate(isal_zstream* z, const uint8_t* in, size_t size, bool last, OutBytes& out) {
    z->next_in = const_cast<uint8_t*>(in);
    out.resize(size + size / 8 + 4096);
    if (z->level != 3 && size > kIsalLead) {
        z->avail_in = kIsalLead;
        z->flush = SYNC_FLUSH;
        z->end_of_stream = 0;
        if (!IsalRun(z, out) || z->internal_state.has_hist == IGZIP_NO_HIST)
            return false;
        size -= kIsalLead;
    }
    z->avail_in = static_cast<uint32_t>(size);
    z->flush = last ? NO_FLUSH : FULL_FLUSH;
    z->end_of_stream = last ? 1 : 0;
    if (!IsalRun(z, out))
        return false;
    out.resize(z->total_out);
    return true;
}

bool UsesIsal(int level) { return level >= 1 && level <= 3; }
#else
bool UsesIsal(int) { return false; }
#endif

} // namespace

bool DeflateUsesIsal(int level) { return UsesIsal(level); }

bool DeflateRange(std::span<const uint8_t> filtered, bool last, int level, FilterChoice filter, DeflatedBytes& out) {
    // One deflate state of each kind per thread, reused across ranges.
    struct Deflaters {
        ThreadDeflate deflater;
#if KRL_HAVE_ISAL && KRL_ISAL_DEFLATE
        ThreadIsal isal;
#endif
    };
    Deflaters& worker = ThreadPool::Scratch().Get<Deflaters>();
    const uint8_t* const in = filtered.data();
    const size_t filteredSize = filtered.size();
#if KRL_HAVE_ISAL && KRL_ISAL_DEFLATE
    if (UsesIsal(level)) {
        bool ok = IsalDeflate(worker.isal.Get(level), in, filteredSize, last, out);
        // A library whose passes differ from the ones described above leaves the
        // stream without history after the lead: level 3 then takes the range.
        if (!ok && level != 3)
            ok = IsalDeflate(worker.isal.Get(3), in, filteredSize, last, out);
        return ok;
    }
#endif
    z_stream* z = worker.deflater.Get(level, filter != FilterChoice::none);
    if (z == nullptr)
        return false;
    out.resize(deflateBound(z, static_cast<uLong>(filteredSize)) + 64);
    z->next_in = const_cast<uint8_t*>(in);
    z->avail_in = static_cast<uInt>(filteredSize);
    size_t produced = 0;
    int rc = Z_OK;
    for (;;) {
        z->next_out = out.data() + produced;
        z->avail_out = static_cast<uInt>(out.size() - produced);
        rc = deflate(z, last ? Z_FINISH : Z_FULL_FLUSH);
        produced = out.size() - z->avail_out;
        if (rc == Z_STREAM_ERROR)
            break;
        if (last ? rc == Z_STREAM_END : (z->avail_in == 0 && z->avail_out > 0))
            break;
        out.resize(out.size() * 2);
    }
    out.resize(produced);
    return rc != Z_STREAM_ERROR;
}

// An output buffer goes to a range only when a worker deflates it, and comes back once the
// range is written: ranges waiting for a worker hold none. (A buffer for each range in flight,
// two bands' worth on many cores, kept about 30 buffers' pages resident for the 15 or so in
// use at once.)
struct ParallelDeflater::Outputs {
    std::mutex mutex;
    std::vector<OutBytes> free;

    void Take(OutBytes& out) {
        std::lock_guard lock(mutex);
        if (!free.empty()) {
            out.swap(free.back());
            free.pop_back();
        }
    }
    void Give(OutBytes& out, size_t keep) noexcept {
        std::lock_guard lock(mutex);
        if (free.size() >= keep)
            return;
        try {
            free.emplace_back().swap(out);
        } catch (const std::bad_alloc&) {
            // Freed with its range instead.
        }
    }
};

struct ParallelDeflater::Range {
    uint32_t firstRow = 0;
    uint32_t rows = 0;
    bool last = false;
    std::vector<uint8_t> above;          // empty for the image's first row
    std::vector<const uint8_t*> at;      // each row where it lies: in raw, or in a buffer of owned
    std::vector<uint8_t> raw;            // the rows copied in, each in its slot (rowsPerRange * rowBytes)
    std::vector<std::vector<uint8_t>> owned; // the buffers taken, until filtered
    OutBytes out;                        // the raw deflate bytes
    uint32_t adler = 1, crc = 0;
    uint64_t filteredBytes = 0;
    bool ok = false;

    std::mutex mutex;
    std::condition_variable doneSignal;
    bool done = false;

    void Compress(ParallelDeflater& home, size_t rowBytes, size_t bpp, FilterChoice filter, int level) {
        try {
            struct Worker {
                std::vector<uint8_t> filtered;
            };
            std::vector<uint8_t>& filtered = ThreadPool::Scratch().Get<Worker>().filtered;
            const size_t line = rowBytes + 1;
            filteredBytes = uint64_t{rows} * line;
            const size_t filteredSize = static_cast<size_t>(filteredBytes);
            filtered.resize(filteredSize);
            for (uint32_t r = 0; r < rows; ++r) {
                std::span<const uint8_t> row(at[r], rowBytes);
                std::span<const uint8_t> up = r > 0 ? std::span<const uint8_t>(at[r - 1], rowBytes)
                                                    : std::span<const uint8_t>(above);
                FilterRow(filter, row, up, bpp, filtered.data() + size_t{r} * line);
            }
            // The rows are no longer needed: their owner may fill the buffers again while the
            // deflate runs.
            if (!owned.empty())
                home.GiveBack(owned);
            adler = Adler32(1, filtered.data(), filteredSize);
            home.outputs_->Take(out);
            ok = DeflateRange(std::span<const uint8_t>(filtered.data(), filteredSize), last, level, filter, out);
            if (ok)
                crc = Crc32(0, out.data(), out.size());
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        std::lock_guard lock(mutex);
        done = true;
        doneSignal.notify_all();
    }
    void Wait() {
        std::unique_lock lock(mutex);
        doneSignal.wait(lock, [this] { return done; });
    }
    bool IsDone() {
        std::lock_guard lock(mutex);
        return done;
    }
};

namespace {
// The bytes a range aims at: the options' range, at least a row, at most a sixth of the budget.
size_t RangeTarget(size_t line, const DeflateOptions& options) {
    size_t range = std::max(options.rangeBytes, line);
    const size_t budgetRange = options.memoryBudget / 6;
    if (range > budgetRange)
        range = std::max(budgetRange, line);
    return range;
}
} // namespace

uint32_t ParallelDeflater::RowsPerRange(size_t rowBytes, uint32_t height, const DeflateOptions& options) {
    const size_t line = rowBytes + 1;
    const uint32_t rows = static_cast<uint32_t>(std::clamp<size_t>(RangeTarget(line, options) / line, 1, std::max<uint32_t>(height, 1)));
    // A range's filtered bytes are one deflate call's input.
    const size_t maxRows = std::max<size_t>(1, (size_t{1} << 30) / line);
    return static_cast<uint32_t>(std::min<size_t>(rows, maxRows));
}

ParallelDeflater::ParallelDeflater(ThreadPool& pool, size_t rowBytes, size_t bpp, uint32_t height,
                                   const DeflateOptions& options, ByteSink sink)
    : pool_(pool), rowBytes_(rowBytes), bpp_(std::max<size_t>(bpp, 1)), height_(height), options_(options),
      sink_(std::move(sink)) {
    options_.level = std::clamp(options_.level, 0, 9);
    // Each range in flight holds its rows, their filtered copy and the output (about three
    // times its size). The range size depends on the options alone, so the bytes do not depend
    // on the threads; the budget then bounds how many ranges are in flight: two a thread keep
    // every worker fed while the writer joins, and at least two fit whatever the budget. (A
    // range a worker and two more made the caller wait for room in the middle of a band, and
    // an open to PNG on 15 cores took a fifth longer.)
    const size_t line = rowBytes_ + 1;
    maxInFlight_ = std::clamp<size_t>(options_.memoryBudget / (3 * RangeTarget(line, options_)), 2,
                                      std::max<size_t>(2, size_t{pool_.threads()} * 2));
    rowsPerRange_ = RowsPerRange(rowBytes_, height_, options_);
    options_.chunkBytes = std::clamp<size_t>(options_.chunkBytes, 1, size_t{1} << 30);
    outputs_ = std::make_unique<Outputs>();
    index_.height = height_;
    index_.rowBytes = rowBytes_;
    // A chunk's room at once, for its data up to chunkBytes and a range's output past it (for most
    // images): grown piece by piece on the writer thread, it left every smaller buffer it outgrew
    // behind in that thread's heap, with its pages resident, some 10 MB at chunks of 4 MB.
    const size_t rangeOut = size_t{rowsPerRange_} * line;
    chunk_.reserve(12 + std::min(options_.chunkBytes, size_t{16} << 20) + rangeOut + rangeOut / 8 + 4096);
    chunk_.resize(8);
    std::memcpy(chunk_.data() + 4, "IDAT", 4);
    chunkCrc_ = static_cast<uint32_t>(crc32(0L, chunk_.data() + 4, 4));
    // The zlib header: deflate, 32 KiB window, the level class in FLEVEL, FCHECK making it a
    // multiple of 31.
    const int flevel = options_.level < 2 ? 0 : options_.level < 6 ? 1 : options_.level == 6 ? 2 : 3;
    const unsigned header = (0x78u << 8) | (static_cast<unsigned>(flevel) << 6);
    const uint8_t zhead[2] = {0x78, static_cast<uint8_t>((header + (31 - header % 31) % 31) & 0xFF)};
    writeStatus_ = Append(zhead, static_cast<uint32_t>(crc32(0L, zhead, 2))); // a failing sink is kept for later calls
    status_ = writeStatus_;
    // On one thread everything runs on the caller's; a system that refuses the writer thread
    // gets the same, the ranges joined as they finish.
    if (pool_.threads() > 1) {
        writer_.emplace();
        if (!writer_->started())
            writer_.reset();
    }
}

ParallelDeflater::~ParallelDeflater() {
    {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
    }
    Close();
}

void ParallelDeflater::Close() {
    if (!writer_) {
        while (!inFlight_.empty())
            WriteNext();
        return;
    }
    writer_->Wait(); // every range dispatched has been compressed and written (or dropped)
}

Status ParallelDeflater::SharedStatus() {
    std::lock_guard lock(mutex_);
    return status_;
}

Status ParallelDeflater::Fail(Status s) {
    std::lock_guard lock(mutex_);
    if (status_.ok())
        status_ = std::move(s);
    return status_;
}

// Makes room in filling_ for the next row: a full range is dispatched (more rows follow, so it
// is not the last), and a new one is started from a spare's buffers.
Status ParallelDeflater::StartRow() {
    if (filling_ && filling_->rows == rowsPerRange_) {
        Dispatch(false);
        if (Status s = WaitForRoom(); !s.ok())
            return s;
    }
    if (filling_)
        return {};
    {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            filling_ = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    if (!filling_)
        filling_ = std::make_unique<Range>();
    filling_->firstRow = rowsIn_;
    filling_->rows = 0;
    if (rowsIn_ == 0)
        filling_->above.clear();
    else
        filling_->above.swap(lastRow_); // lastRow_ is set anew at the next dispatch
    filling_->at.clear();
    filling_->at.reserve(rowsPerRange_);
    filling_->owned.clear();
    return {};
}

Status ParallelDeflater::WriteRows(std::span<const uint8_t> rows) {
    if (Status s = SharedStatus(); !s.ok())
        return s;
    if (finished_ || rowBytes_ == 0 || rows.size() % rowBytes_ != 0 || rows.size() / rowBytes_ > height_ - rowsIn_)
        return Fail(Status::Failed("rows given past the image's height or not whole"));
    try {
        while (!rows.empty()) {
            if (Status s = StartRow(); !s.ok())
                return s;
            Range& r = *filling_;
            const uint32_t take = std::min<uint32_t>(rowsPerRange_ - r.rows, static_cast<uint32_t>(rows.size() / rowBytes_));
            const size_t bytes = size_t{take} * rowBytes_;
            if (r.raw.size() < size_t{rowsPerRange_} * rowBytes_)
                r.raw.resize(size_t{rowsPerRange_} * rowBytes_);
            uint8_t* slot = r.raw.data() + size_t{r.rows} * rowBytes_;
            std::memcpy(slot, rows.data(), bytes);
            for (uint32_t i = 0; i < take; ++i)
                r.at.push_back(slot + size_t{i} * rowBytes_);
            r.rows += take;
            rowsIn_ += take;
            rows = rows.subspan(bytes);
        }
    } catch (const std::bad_alloc&) {
        return Fail(Status::Failed("not enough memory for the PNG compressor"));
    }
    return SharedStatus();
}

Status ParallelDeflater::TakeRows(std::span<std::vector<uint8_t>> rows) {
    if (Status s = SharedStatus(); !s.ok())
        return s;
    if (finished_ || rowBytes_ == 0 || rows.size() > height_ - rowsIn_ ||
        std::any_of(rows.begin(), rows.end(), [this](const std::vector<uint8_t>& row) { return row.size() != rowBytes_; }))
        return Fail(Status::Failed("rows given past the image's height or not whole"));
    try {
        for (std::vector<uint8_t>& row : rows) {
            if (Status s = StartRow(); !s.ok())
                return s;
            Range& r = *filling_;
            if (r.owned.capacity() < rowsPerRange_)
                r.owned.reserve(rowsPerRange_);
            r.at.push_back(row.data()); // a moved vector keeps its bytes where they are
            r.owned.push_back(std::move(row));
            ++r.rows;
            ++rowsIn_;
        }
    } catch (const std::bad_alloc&) {
        return Fail(Status::Failed("not enough memory for the PNG compressor"));
    }
    return SharedStatus();
}

void ParallelDeflater::GiveBack(std::vector<std::vector<uint8_t>>& rows) noexcept {
    std::lock_guard lock(backMutex_);
    try {
        for (std::vector<uint8_t>& row : rows)
            back_.push_back(std::move(row));
    } catch (const std::bad_alloc&) {
        // The buffers not given back are freed with the range's list below.
    }
    rows.clear();
}

void ParallelDeflater::TakeBack(std::vector<std::vector<uint8_t>>& spare) {
    std::lock_guard lock(backMutex_);
    if (back_.empty())
        return;
    if (spare.empty()) {
        spare.swap(back_);
        return;
    }
    try {
        for (std::vector<uint8_t>& row : back_)
            spare.push_back(std::move(row));
    } catch (const std::bad_alloc&) {
        // Those left in back_ are freed below; the owner allocates new ones.
    }
    back_.clear();
}

void ParallelDeflater::Dispatch(bool last) {
    std::shared_ptr<Range> r(filling_.release());
    r->last = last;
    r->done = false;
    r->ok = false;
    // The next range's row above, copied here: this range's rows go back to their owner or to
    // the spares once filtered.
    if (!last)
        lastRow_.assign(r->at.back(), r->at.back() + rowBytes_);
    const size_t rowBytes = rowBytes_, bpp = bpp_;
    const FilterChoice filter = options_.filter;
    const int level = options_.level;
    // Queued for the writer only once a worker will compress it, or the writer would wait for it
    // for ever.
    // The range's job ends before this deflater does: each range dispatched is waited for by the
    // writer (or by Close).
    pool_.Submit([this, r, rowBytes, bpp, filter, level] { r->Compress(*this, rowBytes, bpp, filter, level); });
    {
        std::lock_guard lock(mutex_);
        inFlight_.push_back(r);
    }
    if (writer_) {
        // One job a range, in order: each writes the oldest range in flight, this one at the
        // latest.
        try {
            writer_->Post([this] { WriteNext(); });
        } catch (const std::bad_alloc&) {
            std::lock_guard lock(mutex_);
            inFlight_.pop_back(); // no job will write it; the caller's failure stops the rest
            throw;
        }
        return;
    }
    // No writer thread: the finished ranges at the front are joined here, and the oldest is
    // waited for while the budget is full.
    while (!inFlight_.empty() && (last || inFlight_.size() >= maxInFlight_ || inFlight_.front()->IsDone()))
        WriteNext();
}

Status ParallelDeflater::WaitForRoom() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return inFlight_.size() < maxInFlight_ || !status_.ok(); });
    return status_;
}

void ParallelDeflater::WriteNext() {
    std::shared_ptr<Range> r;
    bool write = false;
    {
        std::lock_guard lock(mutex_);
        r = inFlight_.front();
        write = !abandoned_ && status_.ok();
    }
    r->Wait();
    Status s;
    if (write) {
        // This runs on the writer thread, where nothing may throw: an allocation refused even
        // for the words of Join's failure ends as the short report, made without allocating.
        try {
            s = Join(*r);
        } catch (const std::bad_alloc&) {
            s = Status::Failed("out of memory");
        }
    }
    std::lock_guard lock(mutex_);
    if (!s.ok() && status_.ok())
        status_ = std::move(s);
    inFlight_.pop_front();
    outputs_->Give(r->out, maxInFlight_);
    // The buffers go back to the spare list for the next rows, so a steady run allocates
    // nothing (the worker may still hold the range itself for a moment).
    if (spare_.size() < maxInFlight_) {
        try {
            spare_.push_back(std::make_unique<Range>());
            std::swap(spare_.back()->raw, r->raw);
            std::swap(spare_.back()->above, r->above);
            std::swap(spare_.back()->at, r->at);
        } catch (const std::bad_alloc&) {
            // No spare this time: the next range allocates its own.
        }
    }
    room_.notify_all();
}

Status ParallelDeflater::Join(const Range& r) {
    if (!r.ok)
        return writeStatus_ = Status::Failed("the PNG compressor failed (out of memory)");
    try {
        index_.points.push_back({streamPos_, r.firstRow, r.adler});
        adler_ = static_cast<uint32_t>(adler32_combine(adler_, r.adler, static_cast<z_off_t>(r.filteredBytes)));
        return Append(r.out, r.crc);
    } catch (const std::bad_alloc&) {
        return writeStatus_ = Status::Failed("not enough memory for the PNG compressor");
    }
}

Status ParallelDeflater::Append(std::span<const uint8_t> bytes, uint32_t crc) {
    if (!writeStatus_.ok())
        return writeStatus_;
    // A piece never splits: chunk boundaries fall between pieces, so the chunk CRC is the
    // pieces' CRCs combined, never recomputed.
    if (chunk_.size() > 8 && chunk_.size() - 8 + bytes.size() > kMaxChunkLength)
        if (Status s = EmitChunk(); !s.ok())
            return s;
    chunk_.insert(chunk_.end(), bytes.begin(), bytes.end());
    chunkCrc_ = static_cast<uint32_t>(crc32_combine(chunkCrc_, crc, static_cast<z_off_t>(bytes.size())));
    streamPos_ += bytes.size();
    if (chunk_.size() - 8 >= options_.chunkBytes)
        return EmitChunk();
    return writeStatus_;
}

Status ParallelDeflater::EmitChunk() {
    const size_t length = chunk_.size() - 8;
    PutBe32(chunk_.data(), static_cast<uint32_t>(length));
    chunk_.resize(chunk_.size() + 4);
    PutBe32(chunk_.data() + 8 + length, chunkCrc_);
    if (!sink_(chunk_))
        return writeStatus_ = Status::Failed("the PNG image data could not be written");
    chunk_.resize(8);
    chunkCrc_ = static_cast<uint32_t>(crc32(0L, chunk_.data() + 4, 4));
    return writeStatus_;
}

Status ParallelDeflater::Finish() {
    if (Status s = SharedStatus(); !s.ok())
        return s;
    if (finished_ || rowsIn_ != height_ || !filling_)
        return Fail(Status::Failed("the PNG compressor was finished before every row"));
    finished_ = true;
    try {
        Dispatch(true);
    } catch (const std::bad_alloc&) {
        (void)Fail(Status::Failed("not enough memory for the PNG compressor"));
    }
    Close();
    if (Status s = SharedStatus(); !s.ok())
        return s;
    // The writer thread is idle: what it owned is this thread's now.
    try {
        uint8_t trailer[4];
        PutBe32(trailer, adler_);
        if (Status s = Append(trailer, static_cast<uint32_t>(crc32(0L, trailer, 4))); !s.ok())
            return Fail(s);
        if (chunk_.size() > 8)
            if (Status s = EmitChunk(); !s.ok())
                return Fail(s);
    } catch (const std::bad_alloc&) {
        return Fail(Status::Failed("not enough memory for the PNG compressor"));
    }
    index_.streamLength = streamPos_;
    index_.streamAdler = adler_;
    std::vector<uint8_t>().swap(chunk_);
    return {};
}

} // namespace krlcodec
