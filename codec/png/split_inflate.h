// The parallel decode of one zlib stream that carries no row index (a PNG from another writer):
// the stream is cut into spans of compressed bytes, and a worker inflates each span from the
// first dynamic block that starts in it, found by trying each bit from the span's start. The
// 32 KB before that block, which it may copy from, are not known yet, so the worker inflates
// the span twice, with two made-up windows that differ in every byte: a byte the two runs
// agree on is the stream's own, and one they differ on names the window byte it copies, filled
// in once the span before has its last 32 KB (which go to the next span first, so the spans
// wait on each other only for that). A span is delivered only when it starts exactly where the
// one before it ended (the first one at the stream's first block), every IDAT CRC its bytes
// reach is right and, at the end, the stream's Adler-32 and length: every row handed over is
// the stream's. Anything else (damage, a false start, a block that is not dynamic at a span's
// start, a span making more than its share) ends the parallel decode before a row of that span
// is handed over: mismatched() says so, and the caller decodes the rest serially, which names
// damage as it would on one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include <zlib.h>

#include "png_chunks.h"
#include "codec/host_types.h"
#include "codec/thread_pool.h"

namespace krlcodec {

class SplitInflater {
public:
    // Null when the pool has one thread, or the stream does not start with a zlib header this
    // decoder takes or is too short to be cut into two spans of at least minSpanBytes.
    // spanOutput: about the bytes of rows a span should make (its compressed size is chosen by
    // the stream's ratio; a span may make four times that and a megabyte); budget: the bytes
    // of the spans held at once (at least two are). fd and table must outlive the inflater.
    static std::unique_ptr<SplitInflater> Start(int fd, const PngChunkTable& table, ThreadPool& pool,
                                                size_t spanOutput, size_t budget, bool checkCrc,
                                                size_t minSpanBytes = size_t{64} << 10);
    ~SplitInflater(); // waits for the spans in work
    SplitInflater(const SplitInflater&) = delete;
    SplitInflater& operator=(const SplitInflater&) = delete;

    // The next count rows, unfiltered, packed (count * rowBytes bytes in out).
    Status ReadRows(std::span<uint8_t> out, uint32_t count);
    uint32_t nextRow() const { return nextRow_; }
    bool mismatched() const { return failed_; }
    // Every span taken, checked to the stream's end, and every row made handed over.
    bool complete() const;

    struct Span;

private:
    SplitInflater(int fd, const PngChunkTable& table, ThreadPool& pool, size_t budget, bool checkCrc);
    void Schedule();
    bool TakeSpan(); // the next span, checked and completed, into current_; false: fail over
    Status Fail();
    // What a span in work holds: its stream bytes, its rows and their marks.
    size_t SpanBytes() const { return static_cast<size_t>(spanBytes_) + 2 * spanOutput_; }

    int fd_;
    const PngChunkTable& table_;
    IdatCrcCheck crcs_; // with checkCrc_
    ThreadPool& pool_;
    size_t budget_;
    bool checkCrc_;
    size_t spanOutput_ = 0;
    size_t line_ = 0;
    uint64_t spanBytes_ = 0;
    size_t spanCount_ = 0;
    size_t outCap_ = 0; // the most bytes a span may make
    size_t nextToSchedule_ = 0;
    size_t held_ = 0;
    std::deque<std::shared_ptr<Span>> window_;
    std::vector<std::shared_ptr<Span>> spare_;
    std::shared_ptr<Span> current_; // the span rows are taken from
    size_t currentAt_ = 0;          // its next byte
    size_t spansTaken_ = 0;
    uint64_t expectedBit_ = 0; // where the next span must start
    uint64_t made_ = 0;        // stream bytes of rows made so far
    uint32_t adler_ = 1;
    std::vector<uint8_t> lineBuf_; // a line split between two spans
    size_t lineHave_ = 0;
    std::vector<uint8_t> above_;
    uint32_t nextRow_ = 0;
    bool failed_ = false;
    size_t sharesAddedUpTo_ = 0; // spans whose CRC shares are in
};

} // namespace krlcodec
