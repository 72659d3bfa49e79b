// PNG writing on every core: the signature, IHDR and the caller's chunks, then the image data
// from ParallelDeflater (rows filtered, cut into ranges that worker threads deflate at once and
// joined into one zlib stream), then the row index kiIX that lets a save decode in parallel,
// and IEND. Everything goes to the file through one BlockOutput, a megabyte or more a write.
// The bytes depend on the level, never on the number of threads.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "codec/image_file.h"
#include "codec/png_file.h"
#include "parallel_deflate.h"
#include "png_chunks.h"
#include "png_image_writer.h"
#include "png_row_index.h"
#include "codec/thread_pool.h"

namespace krlcodec {

// With zlib level 1, the Sub filter alone was the fastest choice that still compresses a
// smooth image well: on a 1 GB grid it beat no filter (2.2x slower, 20x larger), Up (12%
// slower, 25% smaller) and all five filters (3.2x slower); on noise every choice is as
// slow and none shrinks it.
// The deflater counts three times a range's bytes for each range in flight (its rows, their
// filtered copy, its output); a budget of six bands lets two bands' ranges be in flight, so
// that the caller gathers the next band while the last one is compressed, instead of
// waiting for it. (Three bands, a band's whole ranges in flight, held 15 MB less in an open
// of 1 GB on 15 cores and took a tenth longer: the caller waited for the band's last range
// before gathering the next, where now it takes fresh buffers for the next band's rows
// while the last ranges wait for a worker.) At least 16 MB, so that narrow images still get
// ranges of a useful size; without a band from the caller, 32 MB stands for one.
Expected<PngLayout> RgbaPngLayout(const ImageHeader& header) {
    if (!header.IsRgba8())
        return Status::Failed("only RGBA images of 8 bits per channel are written");
    const auto layout = MakeLayout(static_cast<uint32_t>(header.width), static_cast<uint32_t>(header.height), 8, 6);
    if (!layout)
        return Status::Failed("the image is " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                              " pixels; a PNG cannot hold it");
    return *layout;
}

DeflateOptions PngWriterDeflateOptions(int level, size_t rowBytes, int32 bandRows) {
    DeflateOptions o;
    o.level = level;
    o.filter = FilterChoice::sub;
    const size_t band = bandRows > 0 ? rowBytes * static_cast<size_t>(bandRows) : size_t{32} << 20;
    o.memoryBudget = std::max<size_t>(6 * band, size_t{16} << 20);
    return o;
}

namespace {

class PngWriter final : public RowWriter {
public:
    PngWriter(int fd, const PngOptions& options) : fd_(fd), options_(options), out_(fd) {}

    Status Start(const ImageHeader& header, std::span<const ChunkToWrite> chunks) override {
        const Expected<PngLayout> layout = RgbaPngLayout(header);
        if (!layout)
            return layout.status();
        layout_ = *layout;
        const Expected<uint64_t> start = FilePosition(fd_);
        if (!start)
            return start.status();
        std::vector<uint8_t> head(kPngSignature.begin(), kPngSignature.end());
        AppendChunk(head, "IHDR", EncodeIhdr(layout_));
        // Where each chunk lies, for Finish to rewrite its data and checksum in place.
        for (const ChunkToWrite& c : chunks) {
            if (c.name.size() != 4)
                return Status::Failed("a PNG chunk's name has four letters, not \"" + std::string(c.name) + "\"");
            written_.push_back({std::string(c.name), *start + head.size(), c.data.size()});
            AppendChunk(head, c.name, c.data);
        }
        pool_ = std::make_unique<ThreadPool>(options_.threads);
        return out_.Put(head);
    }

    void ExpectBand(int32 rows) override { bandRows_ = std::max(rows, 1); }

    Status WriteRow(const uint8_t* row) override {
        if (!deflater_)
            StartDeflater();
        Status s = deflater_->WriteRows(std::span(row, layout_.rowBytes));
        return s.ok() ? s : WhyFailed(s);
    }

    // The buffers go to the deflater as they are: its workers filter the rows where they lie and
    // hand the buffers back (TakeBackRows), with no copy on the caller's thread.
    Status WriteRowBuffers(std::span<std::vector<uint8_t>> rows) override {
        if (!deflater_)
            StartDeflater();
        Status s = deflater_->TakeRows(rows);
        return s.ok() ? s : WhyFailed(s);
    }

    void TakeBackRows(std::vector<std::vector<uint8_t>>& spare) override {
        if (deflater_)
            deflater_->TakeBack(spare);
    }

    Status Finish(const ChunkToWrite* rewrite) override {
        if (!deflater_)
            return Status::Failed("the PNG was finished before its first row");
        if (Status s = deflater_->Finish(); !s.ok())
            return WhyFailed(s);
        std::vector<uint8_t> tail;
        AppendChunk(tail, kRowIndexChunkName, EncodeRowIndex(deflater_->index()));
        AppendChunk(tail, "IEND", {});
        deflater_.reset();
        pool_.reset();
        if (Status s = out_.Put(tail); !s.ok())
            return s;
        if (Status s = out_.Flush(); !s.ok())
            return s;
        if (rewrite == nullptr)
            return {};
        return Rewrite(*rewrite);
    }

private:
    void StartDeflater() {
        const DeflateOptions o = PngWriterDeflateOptions(options_.level, layout_.rowBytes, bandRows_);
        deflater_ = std::make_unique<ParallelDeflater>(*pool_, layout_.rowBytes, layout_.filterBpp, layout_.height, o,
                                                       [this](std::span<const uint8_t> chunk) {
                                                           Status s = out_.Put(chunk);
                                                           if (s.ok())
                                                               return true;
                                                           std::lock_guard lock(sinkMutex_);
                                                           sinkStatus_ = std::move(s);
                                                           return false;
                                                       });
    }

    // A failed write says why (disk full...) rather than the deflater's plain words. The sink
    // runs on the deflater's writer thread.
    Status WhyFailed(Status s) {
        std::lock_guard lock(sinkMutex_);
        return sinkStatus_.ok() ? s : sinkStatus_;
    }

    // The chunk framed anew, over the one of its name written at Start: the same length, so
    // nothing else in the file moves.
    Status Rewrite(const ChunkToWrite& chunk) {
        const auto at = std::find_if(written_.begin(), written_.end(),
                                     [&chunk](const Written& w) { return w.name == chunk.name; });
        if (at == written_.end())
            return Status::Failed("the PNG chunk " + std::string(chunk.name) + " to rewrite was not written");
        if (at->length != chunk.data.size())
            return Status::Failed("the PNG chunk " + std::string(chunk.name) + " cannot change its length");
        std::vector<uint8_t> framed;
        AppendChunk(framed, chunk.name, chunk.data);
        return WriteAt(fd_, at->offset, framed);
    }

    int fd_;
    PngOptions options_;
    BlockOutput out_;
    std::mutex sinkMutex_;
    Status sinkStatus_; // under sinkMutex_
    PngLayout layout_;
    int32 bandRows_ = 0;
    struct Written {
        std::string name;
        uint64_t offset = 0; // of the chunk's length field
        size_t length = 0;
    };
    std::vector<Written> written_; // the caller's chunks, as Start wrote them
    std::unique_ptr<ThreadPool> pool_; // outlives the deflater, which queues work on it
    std::unique_ptr<ParallelDeflater> deflater_;
};

} // namespace

std::unique_ptr<RowWriter> MakePngWriter(int fd, const PngOptions& options) {
    return std::make_unique<PngWriter>(fd, options);
}

} // namespace krlcodec
