// The parallel decode of a PNG that carries a row index matching its stream: worker threads
// inflate the ranges at once (raw inflate from each full-flush point), unfilter each range
// whose first row does not need the row above, and the reader delivers rows in order. Every
// range is verified before one of its rows is handed over: it must start and end on a block
// boundary exactly at its points, produce exactly its rows' bytes, and match its Adler-32.
// When one does not, ReadRows fails and mismatched() says so: the rows handed over so far are
// right, and the caller decodes the rest serially. With checkCrc every IDAT chunk's CRC is
// checked too, each range's share of its chunks computed by its worker and the shares combined
// in order; a wrong one is a mismatch like any other, and the serial decode names it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "png_chunks.h"
#include "png_row_index.h"
#include "codec/host_types.h"
#include "codec/thread_pool.h"

namespace krlcodec {

class ParallelInflater {
public:
    // Checks the index against the file before any work: the image's height and row width,
    // the stream's length, header and stored Adler-32 (which the points' checksums must
    // combine to), and that no range needs more than memoryBudget / 4 bytes; refused, with the
    // reason, when the index does not fit. fd and table must outlive the inflater.
    static Expected<std::unique_ptr<ParallelInflater>> Start(int fd, const PngChunkTable& table, const RowIndex& index,
                                                             ThreadPool& pool, size_t memoryBudget,
                                                             bool checkCrc = true);
    ~ParallelInflater(); // waits for the ranges still in work
    ParallelInflater(const ParallelInflater&) = delete;
    ParallelInflater& operator=(const ParallelInflater&) = delete;

    // The next count rows, unfiltered, packed (count * rowBytes bytes in out).
    Status ReadRows(std::span<uint8_t> out, uint32_t count);
    uint32_t nextRow() const { return nextRow_; }
    // Whether a range was found not to match the index; every later ReadRows fails.
    bool mismatched() const { return failed_; }

private:
    struct Range;
    // A CRC over the part of one IDAT chunk's data that lies in a stretch of the stream.
    using CrcShare = IdatCrcShare;
    ParallelInflater(int fd, const PngChunkTable& table, const RowIndex& index, ThreadPool& pool, size_t budget,
                     bool checkCrc);
    void Schedule();

    int fd_;
    const PngChunkTable& table_;
    IdatCrcCheck crcs_; // with checkCrc_
    RowIndex index_;
    ThreadPool& pool_;
    size_t budget_;
    bool scheduled_ = false; // the first ranges go into work with the first ReadRows
    size_t nextToSchedule_ = 0;
    size_t held_ = 0;
    std::deque<std::shared_ptr<Range>> window_;
    struct Buffers {
        std::vector<uint8_t> packed, lines;
    };
    std::vector<Buffers> spare_; // a delivered range's, for the next one scheduled
    std::vector<uint8_t> above_; // the last row handed over
    uint32_t nextRow_ = 0;
    size_t rowInRange_ = 0;
    bool failed_ = false;
    bool checkCrc_;
};

} // namespace krlcodec
