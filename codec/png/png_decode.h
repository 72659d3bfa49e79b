// Reading a PNG's rows for a save, in order and in bands of any size: from the row index in
// parallel when the file carries one that matches its stream (parallel_inflate.h), otherwise
// with one zlib stream inflated straight into the caller's rows from large reads (the next band
// decoded ahead on a BackgroundThread when threads are given). A mismatch
// found midway switches to the serial path at the row reached, so rows are never wrong.
// Rows come in the file's layout: packed below 8 bits, 16-bit samples big-endian.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/background_thread.h"
#include "png_chunks.h"
#include "codec/host_types.h"
#include "codec/thread_pool.h"

namespace krlcodec {

struct DecodeOptions {
    size_t readBlock = size_t{4} << 20;      // compressed bytes a read on the serial path
    bool checkCrc = true;                    // IDAT CRCs, on both paths
    bool useIndex = true;                    // false: always serial
    size_t memoryBudget = size_t{256} << 20; // the parallel path's ranges held at once
    size_t aheadMinBytes = size_t{1} << 20;  // the serial path, with threads: a band asked for
                                             // of at least this many bytes has the rows after
                                             // it decoded ahead on a thread,
    size_t aheadPieceBytes = size_t{4} << 20; // in pieces of about this many bytes, at most two
                                              // held: a caller that reads ahead itself (a band
                                              // in hand, the next being filled) holds no third
                                              // band here
    size_t splitMinBytes = size_t{16} << 20;  // with threads, a stream without a row index of
                                              // at least this many bytes is inflated in spans
                                              // on the pool (split_inflate.h), within
                                              // memoryBudget
    size_t splitSpanOutput = size_t{512} << 10; // about the bytes of rows a span makes
    size_t splitMinSpanBytes = size_t{64} << 10; // and the fewest stream bytes it takes
    unsigned splitMinThreads = 6; // spans cost about four times one ISA-L inflate in all (two
                                  // zlib inflates a byte): on fewer threads one is faster
};

class ParallelInflater;
class SplitInflater;

class PngDecoder {
public:
    // Reads the chunk table (keepChunks names the chunks whose data the caller wants, see
    // chunks()); the row index is looked up and checked here. Fails with the reason for a file
    // that is not a PNG this decoder reads (interlaced ones included).
    static Expected<std::unique_ptr<PngDecoder>> Open(int fd, ThreadPool& pool, const DecodeOptions& options,
                                                      std::span<const std::string_view> keepChunks);
    // The same over a chunk table the caller read from fd, keeping kRowIndexChunkName among
    // its chunks (else the decode is serial).
    static Expected<std::unique_ptr<PngDecoder>> FromTable(int fd, ThreadPool& pool, const DecodeOptions& options,
                                                           PngChunkTable table);
    ~PngDecoder();
    PngDecoder(const PngDecoder&) = delete;
    PngDecoder& operator=(const PngDecoder&) = delete;

    const PngLayout& layout() const { return table_.layout; }
    const PngChunkTable& chunks() const { return table_; }
    // Whether rows come from the row index right now; why not, when the file has one.
    bool parallel() const { return parallel_ != nullptr; }
    // Whether rows come from the spans of a stream without an index right now.
    bool split() const { return split_ != nullptr; }
    const std::string& indexProblem() const { return indexProblem_; }
    uint32_t nextRow() const { return nextRow_; }

    // The next count rows into out (count * layout().rowBytes bytes).
    Status ReadRows(std::span<uint8_t> out, uint32_t count);
    // Back to row 0 (the index is tried again).
    Status Rewind();
    // After the last row: the zlib stream must end there with its checksum right.
    Status Finish();

private:
    class Serial;
    PngDecoder(int fd, ThreadPool& pool, const DecodeOptions& options);
    void TryIndex();
    Status StartSerialAt(uint32_t row);
    // The serial path's rows: those decoded ahead first, then the rest here; then, with
    // threads to spare, the next band like this one is decoded on a thread beside the caller's
    // while the caller uses this one (the inflate, the floor of a serial decode, overlaps the
    // caller's work).
    Status SerialRows(std::span<uint8_t> out, uint32_t count);
    void WaitAhead();
    void DropAhead();

    void StartAhead(uint32_t count);

    // Pieces of rows decoded ahead on a BackgroundThread (made with the first), at most two
    // (one in work, one being handed over), each as stored (a filter byte before each row),
    // unfiltered when handed over; a band asked for is taken piece by piece. One piece is in
    // work at a time, the last of queue; the thread owns serial_ and status while it is.
    struct Ahead {
        struct Piece {
            std::vector<uint8_t> raw;
            uint32_t first = 0, count = 0, taken = 0; // image rows [first, first + count)
            Status status;
            uint32_t whole = 0; // where status is a failure: the rows inflated before it
        };
        std::deque<Piece> queue;
        std::vector<std::vector<uint8_t>> spare; // raw buffers, reused
        bool inFlight = false;
        Status status; // the band in work's, once the thread is idle
        uint32_t whole = 0; // its rows inflated whole before a failure
        std::optional<krl::BackgroundThread> thread; // last: it ends before the rest goes
    };

    int fd_;
    ThreadPool& pool_;
    DecodeOptions options_;
    PngChunkTable table_;
    std::unique_ptr<ParallelInflater> parallel_;
    std::unique_ptr<SplitInflater> split_;
    std::unique_ptr<Serial> serial_;
    std::string indexProblem_;
    uint32_t nextRow_ = 0;
    Ahead ahead_;
};

} // namespace krlcodec
