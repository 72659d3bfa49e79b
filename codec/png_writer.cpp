// PNG writing on every core: the signature, IHDR and the document chunk, then the image data
// from ParallelDeflater (rows filtered, cut into ranges that worker threads deflate at once and
// joined into one zlib stream), then the row index kiIX that lets a save decode in parallel,
// and IEND. Everything goes to the file through one BlockOutput, a megabyte or more a write.
// The bytes depend on the level, never on the number of threads.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "image_file.h"
#include "parallel_deflate.h"
#include "png_chunks.h"
#include "png_row_index.h"
#include "system_error.h"
#include "thread_pool.h"

namespace krl {

namespace {

using images::ParallelDeflater;

class PngWriter final : public RowWriter {
public:
    PngWriter(int fd, const PngOptions& options) : fd_(fd), options_(options), out_(fd) {}

    Status Start(const ImageHeader& header, const Document* doc) override {
        if (!header.IsRgba8())
            return Status::Failed("only RGBA images of 8 bits per channel are written");
        const auto layout = images::MakeLayout(static_cast<uint32_t>(header.width), static_cast<uint32_t>(header.height), 8, 6);
        if (!layout)
            return Status::Failed("the image is " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                                  " pixels; a PNG cannot hold it");
        layout_ = *layout;
        const off_t start = ::lseek(fd_, 0, SEEK_CUR);
        if (start < 0)
            return Status::Failed(ErrnoText());
        std::vector<uint8_t> head(images::kPngSignature.begin(), images::kPngSignature.end());
        images::AppendChunk(head, "IHDR", images::EncodeIhdr(layout_));
        if (doc != nullptr) {
            // The nudge distances are known only once the open has ended; the chunk keeps its
            // length, so Finish rewrites its data and checksum in place.
            chunkAt_ = start + static_cast<off_t>(head.size());
            images::AppendChunk(head, kDocumentChunkName, EncodeDocumentChunk(*doc));
        }
        pool_ = std::make_unique<images::ThreadPool>(options_.threads);
        return out_.Put(head);
    }

    void ExpectBand(int32 rows) override { bandRows_ = std::max(rows, 1); }

    Status WriteRow(const uint8_t* row) override {
        if (!deflater_)
            StartDeflater();
        Status s = deflater_->WriteRows(std::span(row, layout_.rowBytes));
        return sinkStatus_.ok() ? s : sinkStatus_; // a failed write says why (disk full...)
    }

    Status Finish(const Document* doc) override {
        if (!deflater_)
            return Status::Failed("the PNG was finished before its first row");
        if (Status s = deflater_->Finish(); !s.ok())
            return sinkStatus_.ok() ? s : sinkStatus_;
        std::vector<uint8_t> tail;
        images::AppendChunk(tail, images::kRowIndexChunkName, images::EncodeRowIndex(deflater_->index()));
        images::AppendChunk(tail, "IEND", {});
        deflater_.reset();
        pool_.reset();
        if (Status s = out_.Put(tail); !s.ok())
            return s;
        if (Status s = out_.Flush(); !s.ok())
            return s;
        if (doc == nullptr || chunkAt_ < 0)
            return {};
        return Rewrite(*doc);
    }

private:
    // Rows in flight are bounded by about two bands whatever the number of threads (at least
    // 16 MB so that narrow images still get ranges of a useful size); without a band from the
    // caller, by 64 MB.
    void StartDeflater() {
        images::DeflateOptions o;
        o.level = options_.level;
        o.filter = kDefaultFilter;
        const size_t band = bandRows_ > 0 ? layout_.rowBytes * static_cast<size_t>(bandRows_) : size_t{32} << 20;
        o.memoryBudget = std::max<size_t>(2 * band, size_t{16} << 20);
        deflater_ = std::make_unique<ParallelDeflater>(*pool_, layout_.rowBytes, layout_.filterBpp, layout_.height, o,
                                                       [this](std::span<const uint8_t> chunk) {
                                                           sinkStatus_ = out_.Put(chunk);
                                                           return sinkStatus_.ok();
                                                       });
    }

    Status Rewrite(const Document& doc) {
        const std::vector<uint8_t> chunk = EncodeDocumentChunk(doc);
        uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(kDocumentChunkName), 4);
        crc = crc32(crc, chunk.data(), static_cast<uInt>(chunk.size()));
        uint8_t crcBytes[4];
        images::PutBe32(crcBytes, static_cast<uint32_t>(crc));
        const off_t dataAt = chunkAt_ + 8;
        if (::pwrite(fd_, chunk.data(), chunk.size(), dataAt) != static_cast<ssize_t>(chunk.size()) ||
            ::pwrite(fd_, crcBytes, 4, dataAt + static_cast<off_t>(chunk.size())) != 4)
            return Status::Failed(ErrnoText());
        return {};
    }

    // With zlib level 1, the Sub filter alone was the fastest choice that still compresses a
    // smooth image well: on a 1 GB grid it beat no filter (2.2x slower, 20x larger), Up (12%
    // slower, 25% smaller) and all five filters (3.2x slower); on noise every choice is as
    // slow and none shrinks it. Figures in README.md, section krlhost.
    static constexpr images::FilterChoice kDefaultFilter = images::FilterChoice::sub;

    int fd_;
    PngOptions options_;
    BlockOutput out_;
    Status sinkStatus_;
    images::PngLayout layout_;
    int32 bandRows_ = 0;
    off_t chunkAt_ = -1;
    std::unique_ptr<images::ThreadPool> pool_; // outlives the deflater, which queues work on it
    std::unique_ptr<ParallelDeflater> deflater_;
};

} // namespace

std::unique_ptr<RowWriter> MakePngWriter(int fd, const PngOptions& options) {
    return std::make_unique<PngWriter>(fd, options);
}

} // namespace krl
