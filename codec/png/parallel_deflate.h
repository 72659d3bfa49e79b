// PNG image data compressed on every core: rows are filtered (each row against the true row
// above, whatever range it falls in), cut into row ranges that worker threads deflate at once,
// each range closed by a full flush and the last by the stream's end, and the pieces joined
// into ONE zlib stream (one header, Adler-32 combined, one trailer), as parallel gzip does.
// The output is IDAT chunks handed to a sink in large blocks, and a row index recording every
// range's start for a parallel decode. The bytes depend on the options, not on the threads.
// The caller's thread only copies rows in, or hands their buffers over (TakeRows) for the
// workers to filter where they lie; a writer thread of the deflater's own (a BackgroundThread,
// one job a range) joins the finished ranges in order and calls the sink, so that the caller
// gathers the next rows while the last ones go to the file (on a pool of one thread, all of it
// is the caller's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/background_thread.h"
#include "png_filter.h"
#include "png_row_index.h"
#include "codec/host_types.h"
#include "codec/thread_pool.h"

namespace krlcodec {

struct DeflateOptions {
    int level = 1;                        // 0..9 as zlib counts (1 to 3 by ISA-L where built to)
    FilterChoice filter = FilterChoice::sub;
    size_t rangeBytes = size_t{1} << 20;  // filtered bytes per range (rounded to whole rows, at least one)
    size_t chunkBytes = size_t{4} << 20;  // IDAT data per chunk (and per sink call), but the last
    size_t memoryBudget = size_t{256} << 20; // rows and output held at once, whatever the threads
};

// Whether a level is deflated by ISA-L in this build (else by zlib).
bool DeflateUsesIsal(int level);

// A deflate's output is sized for the worst case, about twice what a photograph's rows deflate
// to: left uninitialised, the pages past what the deflate writes are never touched, and so
// never made resident.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using DeflatedBytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

// One range's filtered rows deflated exactly as ParallelDeflater deflates each of its ranges:
// a raw deflate stream of its own, closed by a full flush, or by the stream's end when last, on
// the deflate state this thread keeps (ThreadPool::Scratch). out holds the bytes after; false
// when the deflater fails. A refused allocation throws std::bad_alloc.
bool DeflateRange(std::span<const uint8_t> filtered, bool last, int level, FilterChoice filter, DeflatedBytes& out);

// Receives whole IDAT chunks (length, name, data, CRC), on the deflater's writer thread where
// it has one, and the last ones on the thread calling Finish; false stops the deflater.
using ByteSink = std::function<bool(std::span<const uint8_t>)>;

class ParallelDeflater {
public:
    // rowBytes: unfiltered bytes of a row; bpp: the filters' byte distance (4 for RGBA 8).
    ParallelDeflater(ThreadPool& pool, size_t rowBytes, size_t bpp, uint32_t height, const DeflateOptions& options,
                     ByteSink sink);
    ~ParallelDeflater(); // waits for any range still in work; the sink gets nothing more
    ParallelDeflater(const ParallelDeflater&) = delete;
    ParallelDeflater& operator=(const ParallelDeflater&) = delete;

    // Takes whole rows (rows.size() a multiple of rowBytes), copied; the caller may reuse its
    // buffer at once. Blocks only while the memory budget is full. A failure of the sink shows
    // here or at Finish.
    Status WriteRows(std::span<const uint8_t> rows);
    // Takes whole rows as buffers of rowBytes each without copying them: each is moved out of
    // rows (left empty), filtered by a worker where it lies, and then waits in TakeBack for its
    // owner. The bytes are those of WriteRows, and the two may be mixed.
    Status TakeRows(std::span<std::vector<uint8_t>> rows);
    // Moves into spare the buffers TakeRows took that the workers have filtered.
    void TakeBack(std::vector<std::vector<uint8_t>>& spare);
    // After exactly height rows: ends the stream and hands over the last chunks.
    Status Finish();

    // Complete after Finish: the row index to write after the image data.
    const RowIndex& index() const { return index_; }
    uint32_t rowsPerRange() const { return rowsPerRange_; }
    // The rows of each range (the last may have fewer) for an image of this size: the options
    // decide, never the threads.
    static uint32_t RowsPerRange(size_t rowBytes, uint32_t height, const DeflateOptions& options);
    size_t maxInFlight() const { return maxInFlight_; }

private:
    struct Range;
    struct Outputs;
    Status StartRow();
    void GiveBack(std::vector<std::vector<uint8_t>>& rows) noexcept;
    void Dispatch(bool last);
    Status WaitForRoom();
    void WriteNext();
    void Close();
    Status Join(const Range& r);
    Status Append(std::span<const uint8_t> bytes, uint32_t crc);
    Status EmitChunk();
    Status Fail(Status s);
    Status SharedStatus();

    ThreadPool& pool_;
    size_t rowBytes_, bpp_;
    uint32_t height_;
    DeflateOptions options_;
    ByteSink sink_;
    uint32_t rowsPerRange_ = 1;
    size_t maxInFlight_ = 2;

    // The caller's side.
    std::unique_ptr<Range> filling_;
    uint32_t rowsIn_ = 0;
    std::vector<uint8_t> lastRow_; // the last row of the range dispatched last (the next one's above)
    bool finished_ = false;

    // Shared with the writer thread, under mutex_.
    std::mutex mutex_;
    std::condition_variable room_;   // a range was written
    std::deque<std::shared_ptr<Range>> inFlight_;
    std::vector<std::unique_ptr<Range>> spare_;
    Status status_;
    bool abandoned_ = false; // the sink gets nothing more

    // Buffers of TakeRows that the workers are done with, until TakeBack.
    std::mutex backMutex_;
    std::vector<std::vector<uint8_t>> back_;
    // The output buffers of the ranges written, for the next ranges a worker deflates.
    std::unique_ptr<Outputs> outputs_;

    // The writer thread's, and the caller's again once it is idle.
    std::vector<uint8_t> chunk_; // 8 header bytes then the chunk's data
    uint32_t chunkCrc_ = 0;
    uint64_t streamPos_ = 0;
    uint32_t adler_ = 1;
    RowIndex index_;
    Status writeStatus_;
    std::optional<krl::BackgroundThread> writer_; // last: it ends before what its jobs use goes
};

} // namespace krlcodec
