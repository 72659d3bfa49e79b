// Frames as PNG files, the ranges of a few frames at once deflated on a pool's workers. Each file
// is put together as the row writer (png_writer.cpp) puts its own together through
// ParallelDeflater: signature and IHDR, then one zlib stream (header, the ranges' raw deflate
// streams, the Adler-32 of all of them) cut into IDAT chunks at the same places, the row index
// kiIX and IEND. Nothing is copied to make the file: its pieces go to the write step as they lie,
// the chunks' framing beside them.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "checksums.h"
#include "codec/png_file.h"
#include "parallel_deflate.h"
#include "png_chunks.h"
#include "png_filter.h"
#include "png_image_writer.h"
#include "png_row_index.h"

namespace krlcodec {

namespace {

Status OutOfMemory() { return Status::Failed("out of memory"); }

// What a worker keeps from one range to the next: the filtered copy of the range's rows.
struct FilteredRows {
    std::vector<uint8_t> bytes;
};

} // namespace

struct PngFrameWriter::State {
    struct Range {
        DeflatedBytes out;
        uint32_t adler = 1, crc = 0;
        uint64_t filteredBytes = 0;
        bool ok = false;
    };
    // One frame in flight, and its buffers for the frames after it.
    struct Frame {
        PngLayout layout;
        DeflateOptions deflate;
        uint32_t rowsPerRange = 1;
        std::vector<uint8_t> pixels;
        std::vector<Range> ranges;
        std::atomic<size_t> left{0}; // ranges not yet deflated
        Write write;
        // The file's own bytes beside the ranges: signature and IHDR; the zlib header and
        // trailer and each chunk's length, name and CRC; the row index and IEND.
        std::vector<uint8_t> head, framing, tail;
        std::vector<std::span<const uint8_t>> pieces;
    };

    State(unsigned threads, const PngOptions& o) : options(o), pool(threads) {}

    PngOptions options;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<Frame>> frames; // every frame made so far
    std::vector<Frame*> free;
    unsigned running = 0; // frames handed to the workers and not yet written
    Status first;
    std::atomic<bool> failed{false};
    ThreadPool pool; // last: its workers end, running what they were given, before the rest goes

    unsigned FramesFor(uint32_t ranges) const {
        // Enough frames that every worker has a range while one frame is filled and one
        // written; on one thread the frame is done within Run.
        const unsigned threads = pool.threads();
        if (threads <= 1)
            return 1;
        const unsigned perFrame = std::max<uint32_t>(ranges, 1);
        return std::min(threads + 1, (threads + perFrame - 1) / perFrame + 2);
    }

    // Under mutex.
    void Fail(Status why) {
        if (first.ok())
            first = std::move(why);
        failed.store(true, std::memory_order_release);
    }

    void Deflate(Frame& f, size_t i) {
        Range& r = f.ranges[i];
        r.ok = false;
        if (!failed.load(std::memory_order_acquire)) {
            try {
                const uint32_t firstRow = static_cast<uint32_t>(i) * f.rowsPerRange;
                const uint32_t rows = std::min(f.rowsPerRange, f.layout.height - firstRow);
                const size_t rowBytes = f.layout.rowBytes, line = rowBytes + 1;
                std::vector<uint8_t>& filtered = ThreadPool::Scratch().Get<FilteredRows>().bytes;
                filtered.resize(size_t{rows} * line);
                const uint8_t* at = f.pixels.data() + size_t{firstRow} * rowBytes;
                for (uint32_t y = 0; y < rows; ++y, at += rowBytes) {
                    const std::span<const uint8_t> above = firstRow + y == 0 ? std::span<const uint8_t>()
                                                                             : std::span<const uint8_t>(at - rowBytes, rowBytes);
                    FilterRow(f.deflate.filter, std::span<const uint8_t>(at, rowBytes), above,
                              std::max<size_t>(f.layout.filterBpp, 1), filtered.data() + size_t{y} * line);
                }
                r.filteredBytes = filtered.size();
                r.adler = Adler32(1, filtered.data(), filtered.size());
                const bool last = i + 1 == f.ranges.size();
                r.ok = DeflateRange(filtered, last, f.deflate.level, f.deflate.filter, r.out);
                if (r.ok)
                    r.crc = Crc32(0, r.out.data(), r.out.size());
            } catch (const std::bad_alloc&) {
                r.ok = false;
            } catch (const std::length_error&) {
                r.ok = false;
            }
        }
        RangeDone(f, 1);
    }

    // count ranges of f are done; the one that ends the frame writes it.
    void RangeDone(Frame& f, size_t count) {
        if (f.left.fetch_sub(count, std::memory_order_acq_rel) != count)
            return;
        Status s;
        if (!failed.load(std::memory_order_acquire)) {
            try {
                s = Assemble(f);
                if (s.ok())
                    s = f.write(f.pieces);
            } catch (const std::bad_alloc&) {
                s = OutOfMemory();
            } catch (const std::length_error&) {
                s = OutOfMemory();
            }
        }
        Write done = std::move(f.write); // what the step holds goes before the frame is free
        f.write = nullptr;
        done = nullptr;
        std::lock_guard lock(mutex);
        if (!s.ok())
            Fail(std::move(s));
        --running;
        free.push_back(&f);
        changed.notify_all();
    }

    // The file's pieces in their order, as ParallelDeflater and the row writer put them.
    Status Assemble(Frame& f) {
        for (const Range& r : f.ranges)
            if (!r.ok)
                return Status::Failed("the PNG compressor failed (out of memory)");
        const size_t chunkBytes = std::clamp<size_t>(f.deflate.chunkBytes, 1, size_t{1} << 30);
        const size_t n = f.ranges.size();
        // At most a chunk a piece: 12 bytes of framing each, and the stream's 2 + 4.
        f.framing.resize(12 * (n + 2) + 6);
        f.pieces.clear();
        f.pieces.reserve(2 * (n + 2) + 4);
        f.pieces.emplace_back(f.head);

        uint8_t* const zhead = f.framing.data();
        const int flevel = f.deflate.level < 2 ? 0 : f.deflate.level < 6 ? 1 : f.deflate.level == 6 ? 2 : 3;
        const unsigned header = (0x78u << 8) | (static_cast<unsigned>(flevel) << 6);
        zhead[0] = 0x78;
        zhead[1] = static_cast<uint8_t>((header + (31 - header % 31) % 31) & 0xFF);
        uint8_t* const trailer = zhead + 2;
        uint8_t* nextFrame = zhead + 6;

        const uint32_t idatCrc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>("IDAT"), 4));
        size_t headerAt = 0; // the piece that holds the open chunk's length and name
        bool open = false;
        uint64_t chunkLength = 0;
        uint32_t chunkCrc = idatCrc;
        uint64_t streamPos = 0;
        auto emit = [&] {
            PutBe32(nextFrame, static_cast<uint32_t>(chunkLength));
            std::copy_n("IDAT", 4, nextFrame + 4);
            PutBe32(nextFrame + 8, chunkCrc);
            f.pieces[headerAt] = std::span<const uint8_t>(nextFrame, 8);
            f.pieces.emplace_back(nextFrame + 8, 4);
            nextFrame += 12;
            open = false;
            chunkLength = 0;
            chunkCrc = idatCrc;
        };
        // A piece never splits: chunk boundaries fall between pieces, as the deflater puts them.
        auto append = [&](std::span<const uint8_t> bytes, uint32_t crc) {
            if (open && chunkLength > 0 && chunkLength + bytes.size() > kMaxChunkLength)
                emit();
            if (!open) {
                headerAt = f.pieces.size();
                f.pieces.emplace_back();
                open = true;
            }
            f.pieces.push_back(bytes);
            chunkCrc = static_cast<uint32_t>(crc32_combine(chunkCrc, crc, static_cast<z_off_t>(bytes.size())));
            chunkLength += bytes.size();
            streamPos += bytes.size();
            if (chunkLength >= chunkBytes)
                emit();
        };

        append(std::span<const uint8_t>(zhead, 2), static_cast<uint32_t>(crc32(0L, zhead, 2)));
        RowIndex index;
        index.height = f.layout.height;
        index.rowBytes = f.layout.rowBytes;
        index.points.reserve(n);
        uint32_t adler = 1;
        for (size_t i = 0; i < n; ++i) {
            const Range& r = f.ranges[i];
            index.points.push_back({streamPos, static_cast<uint32_t>(i) * f.rowsPerRange, r.adler});
            adler = static_cast<uint32_t>(adler32_combine(adler, r.adler, static_cast<z_off_t>(r.filteredBytes)));
            append(std::span<const uint8_t>(r.out.data(), r.out.size()), r.crc);
        }
        PutBe32(trailer, adler);
        append(std::span<const uint8_t>(trailer, 4), static_cast<uint32_t>(crc32(0L, trailer, 4)));
        if (open)
            emit();
        index.streamLength = streamPos;
        index.streamAdler = adler;

        f.tail.clear();
        AppendChunk(f.tail, kRowIndexChunkName, EncodeRowIndex(index));
        AppendChunk(f.tail, "IEND", {});
        f.pieces.emplace_back(f.tail);
        return {};
    }
};

PngFrameWriter::PngFrameWriter(unsigned threads, const PngOptions& options)
    : state_(std::make_unique<State>(threads, options)) {}

PngFrameWriter::~PngFrameWriter() { (void)Wait(); }

unsigned PngFrameWriter::threads() const { return state_->pool.threads(); }

unsigned PngFrameWriter::FramesHeld(const ImageHeader& frame) const {
    const DeflateOptions o = PngWriterDeflateOptions(state_->options.level, frame.RowBytes(), 0);
    const uint32_t height = static_cast<uint32_t>(std::max(frame.height, 0));
    const uint32_t rows = ParallelDeflater::RowsPerRange(frame.RowBytes(), height, o);
    return state_->FramesFor((height + rows - 1) / rows);
}

Status PngFrameWriter::Run(const ImageHeader& header, const Fill& fill, Write write) {
    State& st = *state_;
    const Expected<PngLayout> layout = RgbaPngLayout(header);
    if (!layout)
        return layout.status();
    const unsigned held = FramesHeld(header);
    State::Frame* f = nullptr;
    {
        std::unique_lock lock(st.mutex);
        st.changed.wait(lock, [&] { return !st.free.empty() || st.frames.size() < held || !st.first.ok(); });
        if (!st.first.ok())
            return st.first;
        if (!st.free.empty()) {
            f = st.free.back();
            st.free.pop_back();
        } else {
            try {
                st.frames.push_back(std::make_unique<State::Frame>());
            } catch (const std::bad_alloc&) {
                st.Fail(OutOfMemory());
                return st.first;
            }
            f = st.frames.back().get();
        }
    }
    // Until the workers have it, the frame is this thread's alone.
    auto drop = [&](Status why) {
        std::lock_guard lock(st.mutex);
        st.Fail(std::move(why));
        st.free.push_back(f);
        st.changed.notify_all();
        return st.first;
    };
    size_t ranges = 0;
    try {
        f->layout = *layout;
        f->deflate = PngWriterDeflateOptions(st.options.level, layout->rowBytes, 0);
        f->deflate.level = std::clamp(f->deflate.level, 0, 9);
        f->rowsPerRange = ParallelDeflater::RowsPerRange(layout->rowBytes, layout->height, f->deflate);
        ranges = (layout->height + f->rowsPerRange - 1) / f->rowsPerRange;
        if (ranges == 0)
            return drop(Status::Failed("a PNG of no rows cannot be written"));
        f->ranges.resize(ranges);
        f->pixels.resize(layout->rowBytes * layout->height);
        f->head.assign(kPngSignature.begin(), kPngSignature.end());
        AppendChunk(f->head, "IHDR", EncodeIhdr(*layout));
        Status filled = fill(f->pixels);
        if (!filled.ok())
            return drop(std::move(filled));
    } catch (const std::bad_alloc&) {
        return drop(OutOfMemory());
    } catch (const std::length_error&) {
        return drop(OutOfMemory());
    }
    f->write = std::move(write);
    f->left.store(ranges, std::memory_order_release);
    {
        std::lock_guard lock(st.mutex);
        ++st.running;
    }
    size_t given = 0;
    try {
        for (; given < ranges; ++given)
            st.pool.Submit([&st, f, given] { st.Deflate(*f, given); });
    } catch (const std::bad_alloc&) {
        {
            std::lock_guard lock(st.mutex);
            st.Fail(OutOfMemory());
        }
        st.RangeDone(*f, ranges - given); // the ranges never given count as done, and failed
    }
    std::lock_guard lock(st.mutex);
    return st.first;
}

Status PngFrameWriter::Wait() {
    State& st = *state_;
    std::unique_lock lock(st.mutex);
    st.changed.wait(lock, [&] { return st.running == 0; });
    return st.first;
}

bool PngFrameWriter::failed() const { return state_->failed.load(std::memory_order_acquire); }

} // namespace krlcodec
