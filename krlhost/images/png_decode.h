// Reading a PNG's rows for a save, in order and in bands of any size: from the row index in
// parallel when the file carries one that matches its stream (parallel_inflate.h), otherwise
// with one zlib stream inflated straight into the caller's rows from large reads. A mismatch
// found midway switches to the serial path at the row reached, so rows are never wrong.
// Rows come in the file's layout: packed below 8 bits, 16-bit samples big-endian.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "png_chunks.h"
#include "status.h"
#include "thread_pool.h"

namespace krl::images {

struct DecodeOptions {
    size_t readBlock = size_t{4} << 20;      // compressed bytes a read on the serial path
    bool checkCrc = true;                    // IDAT CRCs on the serial path
    bool useIndex = true;                    // false: always serial
    size_t memoryBudget = size_t{256} << 20; // the parallel path's ranges held at once
};

class ParallelInflater;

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

    int fd_;
    ThreadPool& pool_;
    DecodeOptions options_;
    PngChunkTable table_;
    std::unique_ptr<ParallelInflater> parallel_;
    std::unique_ptr<Serial> serial_;
    std::string indexProblem_;
    uint32_t nextRow_ = 0;
};

} // namespace krl::images
