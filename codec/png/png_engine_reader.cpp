// PNG reading through the PNG engines: the file's chunk table first (its header, the private
// chunks asked for wherever they lie, the palette and transparency), then the rows from
// PngDecoder, in parallel from the row index when it matches the image data and serially
// otherwise, never wrong. Rows reach the host with samples below 8 bits one to a byte and
// 16-bit samples little-endian. Interlaced files go to their own reader (png_adam7.cpp).
#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/image_file.h"
#include "codec/png_file.h"
#include "png_adam7.h"
#include "png_chunks.h"
#include "png_decode.h"
#include "png_reading.h"
#include "png_row_index.h"
#include "codec/thread_pool.h"

namespace krlcodec {

namespace {

// The chunks read besides the image data, and the caller's. A private chunk up to this size is
// handed over; beyond it the file is refused.
constexpr std::string_view kOwnChunks[] = {kRowIndexChunkName, "PLTE", "tRNS"};
constexpr size_t kKeptChunkLimit = size_t{16} << 20;

// Compressed and inflated ranges held at once on the parallel path, whatever the threads. A
// save holds its band and the next beside them; about ten of the deflater's ranges (1 MB of
// rows and their stream) keep the next band inflated ahead of the caller on 15 cores, where
// 64 MB let sixteen in and held 10 MB more for no speed.
constexpr size_t kDecodeBudget = size_t{16} << 20;

class EnginePngReader final : public RowReader {
public:
    explicit EnginePngReader(InputFile file) : file_(std::move(file)), fd_(file_.fd()) {}
    ~EnginePngReader() override {
        decoder_.reset(); // its ranges in work read the descriptor, closed after them
        pool_.reset();
    }
    const char* formatName() const override { return "PNG"; }

    Status Start(PngChunkTable table, unsigned threads, std::span<const std::string_view> chunks) {
        const PngLayout& l = table.layout;
        if (std::string problem = DimensionProblem(l.width, l.height); !problem.empty())
            return Status::Failed(problem);
        Describe(l);
        if (Status s = TakePngChunks(table, chunks, chunks_, colours_); !s.ok())
            return s;
        pool_ = std::make_unique<ThreadPool>(threads);
        DecodeOptions options;
        options.memoryBudget = kDecodeBudget;
        auto decoder = PngDecoder::FromTable(fd_, *pool_, options, std::move(table));
        if (!decoder)
            return decoder.status();
        decoder_ = std::move(*decoder);
        if (decoder_->layout().bitDepth < 8)
            packed_.resize(decoder_->layout().rowBytes);
        return {};
    }

    Status ReadNextRow(uint8_t* row) override {
        const PngLayout& l = decoder_->layout();
        if (l.bitDepth < 8) {
            if (Status s = decoder_->ReadRows(packed_, 1); !s.ok())
                return s;
            Unpack(row);
            return {};
        }
        if (Status s = decoder_->ReadRows(std::span(row, l.rowBytes), 1); !s.ok())
            return s;
        if (l.bitDepth == 16)
            for (size_t i = 0; i + 1 < l.rowBytes; i += 2)
                std::swap(row[i], row[i + 1]); // the file's samples are big-endian
        return {};
    }

    // A band in one call: the decoder inflates and unfilters it in place in rows.
    Status ReadNextRows(uint8_t* rows, int32 count) override {
        const PngLayout& l = decoder_->layout();
        if (l.bitDepth < 8)
            return RowReader::ReadNextRows(rows, count);
        const size_t bytes = l.rowBytes * static_cast<size_t>(count);
        if (Status s = decoder_->ReadRows(std::span(rows, bytes), static_cast<uint32_t>(count)); !s.ok())
            return s;
        if (l.bitDepth == 16)
            for (size_t i = 0; i + 1 < bytes; i += 2)
                std::swap(rows[i], rows[i + 1]); // the file's samples are big-endian
        next_ += count;
        return {};
    }

    Status CheckEnd() override {
        if (Status s = RowReader::CheckEnd(); !s.ok())
            return s;
        return decoder_->Finish();
    }

protected:
    Status Rewind() override {
        next_ = 0;
        return decoder_->Rewind();
    }

private:
    // The host's description of the image, as for every PNG reader before.
    void Describe(const PngLayout& l) {
        header_ = PngImageHeader(l.width, l.height, l.bitDepth, l.colorType);
    }

    // Samples below 8 bits, one to a byte, their values unchanged.
    void Unpack(uint8_t* row) const {
        const unsigned depth = decoder_->layout().bitDepth;
        const unsigned mask = (1u << depth) - 1;
        const size_t samples = static_cast<size_t>(header_.width) * static_cast<size_t>(header_.planes);
        for (size_t i = 0; i < samples; ++i) {
            const size_t bit = i * depth;
            row[i] = static_cast<uint8_t>((packed_[bit / 8] >> (8 - depth - bit % 8)) & mask);
        }
    }

    InputFile file_;
    int fd_; // file_'s
    std::unique_ptr<ThreadPool> pool_; // outlives the decoder
    std::unique_ptr<PngDecoder> decoder_;
    std::vector<uint8_t> packed_; // one row as stored, for depths below 8
};

} // namespace

Expected<std::unique_ptr<RowReader>> OpenPngReader(InputFile file, unsigned threads,
                                                   std::span<const std::string_view> chunks) {
    return OpenPngReader(std::move(file), threads, chunks, kInterlacedBandBytes);
}

Expected<std::unique_ptr<RowReader>> OpenPngReader(InputFile file, unsigned threads,
                                                   std::span<const std::string_view> chunks,
                                                   size_t interlacedBandBytes) {
    const int fd = file.fd();
    std::vector<std::string_view> wanted;
    for (std::string_view name : chunks)
        if (IsPrivatePngChunkName(name))
            wanted.push_back(name);
    std::vector<std::string_view> kept(std::begin(kOwnChunks), std::end(kOwnChunks));
    kept.insert(kept.end(), wanted.begin(), wanted.end());
    PngChunkTable table;
    if (Status s = ReadChunkTable(fd, kept, &table, kKeptChunkLimit); !s.ok())
        return s;
    if (table.layout.interlace != 0)
        return OpenInterlacedPngReader(std::move(file), std::move(table), wanted, interlacedBandBytes);
    auto reader = std::make_unique<EnginePngReader>(std::move(file));
    if (Status s = reader->Start(std::move(table), threads, wanted); !s.ok())
        return s;
    return std::unique_ptr<RowReader>(std::move(reader));
}

} // namespace krlcodec
