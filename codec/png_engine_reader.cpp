// PNG reading for a save through the PNG engines: the file's chunk table first (its header,
// the document chunk wherever it lies, the palette and transparency), then the rows from
// PngDecoder, in parallel from krlhost's own row index when it matches the image data and
// serially otherwise, never wrong. Rows reach the host as they always did: samples below 8
// bits one to a byte, 16-bit samples little-endian. Interlaced files go to libpng
// (png_reader.cpp), which has to hold them whole.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "image_file.h"
#include "png_chunks.h"
#include "png_decode.h"
#include "png_row_index.h"
#include "system_error.h"
#include "thread_pool.h"

namespace krl {

namespace {

// The chunks a save needs besides the image data. A document chunk up to this size is judged
// on its contents (and refused with its length); beyond it the file is refused.
constexpr std::string_view kKeptChunks[] = {kDocumentChunkName, images::kRowIndexChunkName, "PLTE", "tRNS"};
constexpr size_t kKeptChunkLimit = size_t{16} << 20;
// Compressed and inflated ranges held at once on the parallel path, whatever the threads.
constexpr size_t kDecodeBudget = size_t{64} << 20;

class EnginePngReader final : public RowReader {
public:
    explicit EnginePngReader(int fd) : fd_(fd) {}
    ~EnginePngReader() override {
        decoder_.reset(); // its ranges in work read the descriptor
        pool_.reset();
        ::close(fd_);
    }
    const char* formatName() const override { return "PNG"; }

    Status Start(images::PngChunkTable table, unsigned threads) {
        const images::PngLayout& l = table.layout;
        if (std::string problem = DimensionProblem(l.width, l.height); !problem.empty())
            return Status::Failed(problem);
        Describe(l);
        if (Status s = TakeChunks(table); !s.ok())
            return s;
        pool_ = std::make_unique<images::ThreadPool>(threads);
        images::DecodeOptions options;
        options.memoryBudget = kDecodeBudget;
        auto decoder = images::PngDecoder::FromTable(fd_, *pool_, options, std::move(table));
        if (!decoder)
            return decoder.status();
        decoder_ = std::move(*decoder);
        if (decoder_->layout().bitDepth < 8)
            packed_.resize(decoder_->layout().rowBytes);
        return {};
    }

    Status ReadNextRow(uint8_t* row) override {
        const images::PngLayout& l = decoder_->layout();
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
        const images::PngLayout& l = decoder_->layout();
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
    void Describe(const images::PngLayout& l) {
        header_ = PngImageHeader(l.width, l.height, l.bitDepth, l.colorType);
    }

    // The document chunks in file order, the palette and the transparent value.
    Status TakeChunks(const images::PngChunkTable& table) {
        chunks_ = DocumentChunks();
        const images::StoredChunk* palette = nullptr;
        const images::StoredChunk* transparency = nullptr;
        for (const images::StoredChunk& c : table.kept) {
            const std::string_view type(c.type.data(), 4);
            if (type == kDocumentChunkName)
                chunks_.Take(c.data, c.crcOk);
            else if (type == "PLTE" && palette == nullptr)
                palette = &c;
            else if (type == "tRNS" && transparency == nullptr && c.crcOk)
                transparency = &c;
        }

        const uint8_t colorType = table.layout.colorType;
        if (palette != nullptr && colorType != 0 && colorType != 4) {
            if (!palette->crcOk)
                return Status::Failed("damaged PNG: the palette's checksum is wrong");
            if (palette->data.empty() || palette->data.size() % 3 != 0 || palette->data.size() > 256 * 3)
                return Status::Failed("damaged PNG: the palette has " + std::to_string(palette->data.size()) + " bytes");
            for (size_t i = 0; i * 3 < palette->data.size(); ++i) {
                const bool alpha = colorType == 3 && transparency != nullptr && i < transparency->data.size();
                colours_.palette.push_back({palette->data[i * 3], palette->data[i * 3 + 1], palette->data[i * 3 + 2],
                                            alpha ? transparency->data[i] : uint8_t{255}});
            }
        }
        if (colorType == 3 && colours_.palette.empty())
            return Status::Failed("damaged PNG: an indexed image without its palette");
        if (transparency != nullptr) {
            const std::vector<uint8_t>& t = transparency->data;
            const auto sample = [&t](size_t i) { return static_cast<uint16_t>(t[i * 2] << 8 | t[i * 2 + 1]); };
            if (colorType == 0 && t.size() >= 2)
                colours_.transparent = std::array<uint16_t, 3>{sample(0), 0, 0};
            else if (colorType == 2 && t.size() >= 6)
                colours_.transparent = std::array<uint16_t, 3>{sample(0), sample(1), sample(2)};
        }
        return {};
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

    int fd_;
    std::unique_ptr<images::ThreadPool> pool_; // outlives the decoder
    std::unique_ptr<images::PngDecoder> decoder_;
    std::vector<uint8_t> packed_; // one row as stored, for depths below 8
};

} // namespace

Expected<std::unique_ptr<RowReader>> OpenPngReader(const std::string& path, unsigned threads) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return Status::Failed(ErrnoText());
    auto reader = std::make_unique<EnginePngReader>(fd);
    images::PngChunkTable table;
    if (Status s = images::ReadChunkTable(fd, kKeptChunks, &table, kKeptChunkLimit); !s.ok())
        return s;
    if (table.layout.interlace != 0)
        return OpenLibpngReader(path);
    if (Status s = reader->Start(std::move(table), threads); !s.ok())
        return s;
    return std::unique_ptr<RowReader>(std::move(reader));
}

} // namespace krl
