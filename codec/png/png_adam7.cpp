// The interlaced PNG reader: one zlib inflate over the IDAT chunks (each chunk's CRC checked
// as its last byte goes by, the stream's Adler-32 by zlib at its end), the passes' rows
// unfiltered one after the other, and each pixel that lands in the band held put where it
// belongs in the host's layout: samples below 8 bits one to a byte, 16-bit samples
// little-endian, as every PNG reader hands them over. A damaged file fails with the words the
// non-interlaced decoder uses for the same damage.
#include "png_adam7.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "png_filter.h"
#include "png_reading.h"

namespace krlcodec {

namespace {

// Where each of the seven passes starts and how far apart its pixels lie.
struct PassGrid {
    uint32_t x0, y0, dx, dy;
};
constexpr std::array<PassGrid, 7> kPasses = {{
    {0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4}, {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2},
}};

// How many of the positions start, start + step, ... lie below size.
uint32_t PositionsBelow(uint32_t size, uint32_t start, uint32_t step) {
    return size > start ? (size - start + step - 1) / step : 0;
}

// A pass's reduced image; a pass without columns or rows has no rows in the stream at all.
struct PassShape {
    uint32_t width = 0, height = 0;
    size_t rowBytes = 0;
};

// Compressed bytes read from the file at once.
constexpr size_t kReadBlock = size_t{1} << 20;

Status OutOfMemory() { return Status::Failed("not enough memory for the PNG decoder"); }

class InterlacedPngReader final : public RowReader {
public:
    InterlacedPngReader(InputFile file, size_t bandBytes) : file_(std::move(file)), fd_(file_.fd()), bandBytes_(bandBytes) {}
    ~InterlacedPngReader() override {
        if (zReady_)
            inflateEnd(&z_);
    }
    InterlacedPngReader(const InterlacedPngReader&) = delete;
    InterlacedPngReader& operator=(const InterlacedPngReader&) = delete;
    const char* formatName() const override { return "PNG"; }

    Status Start(PngChunkTable table, std::span<const std::string_view> wanted) {
        table_ = std::move(table);
        const PngLayout& l = table_.layout;
        if (std::string problem = DimensionProblem(l.width, l.height); !problem.empty())
            return Status::Failed(problem);
        header_ = PngImageHeader(l.width, l.height, l.bitDepth, l.colorType);
        rowBytes_ = header_.RowBytes();
        const size_t bytes = rowBytes_ * static_cast<size_t>(header_.height);
        if (bytes > kInterlacedMaxBytes)
            return Status::Failed("the PNG is interlaced and would need " + std::to_string((bytes + (1 << 20) - 1) >> 20) +
                                  " MB to read (at most " + std::to_string(kInterlacedMaxBytes >> 20) +
                                  " MB is read that way); save it without interlacing");
        if (Status s = TakePngChunks(table_, wanted, chunks_, colours_); !s.ok())
            return s;

        const uint64_t bitsPerPixel = uint64_t{l.bitDepth} * static_cast<uint64_t>(l.channels());
        size_t widest = 0;
        for (size_t p = 0; p < kPasses.size(); ++p) {
            PassShape& s = shapes_[p];
            s.width = PositionsBelow(l.width, kPasses[p].x0, kPasses[p].dx);
            s.height = s.width == 0 ? 0 : PositionsBelow(l.height, kPasses[p].y0, kPasses[p].dy);
            s.rowBytes = static_cast<size_t>((s.width * bitsPerPixel + 7) / 8);
            widest = std::max(widest, s.rowBytes);
        }
        bandRowsMax_ = static_cast<int32>(
            std::clamp<size_t>(bandBytes_ / rowBytes_, 1, static_cast<size_t>(header_.height)));
        try {
            row_.resize(widest + 1);
            above_.resize(widest + 1);
            input_.resize(kReadBlock);
        } catch (const std::bad_alloc&) {
            return OutOfMemory();
        }
        if (inflateInit2(&z_, 15) != Z_OK)
            return OutOfMemory();
        zReady_ = true;
        return {};
    }

    // Any row is a band's decode away, wherever the reader stands: no rows are read on the way.
    Status SeekRow(int32 y) override {
        if (y < 0 || y > header_.height)
            return Status::Failed("read past the last row");
        next_ = y;
        return {};
    }

    Status CheckEnd() override {
        if (Status s = RowReader::CheckEnd(); !s.ok())
            return s;
        return Finish();
    }

protected:
    Status ReadNextRow(uint8_t* row) override {
        if (Status s = HoldBandOf(next_); !s.ok())
            return s;
        std::memcpy(row, band_.data() + static_cast<size_t>(next_ - bandTop_) * rowBytes_, rowBytes_);
        return {};
    }

    Status ReadNextRows(uint8_t* rows, int32 count) override {
        while (count > 0) {
            if (Status s = HoldBandOf(next_); !s.ok())
                return s;
            const int32 n = std::min(count, bandTop_ + bandRows_ - next_);
            const size_t bytes = static_cast<size_t>(n) * rowBytes_;
            std::memcpy(rows, band_.data() + static_cast<size_t>(next_ - bandTop_) * rowBytes_, bytes);
            rows += bytes;
            count -= n;
            next_ += n;
        }
        return {};
    }

    // The band held stays: rows read again come from it.
    Status Rewind() override {
        next_ = 0;
        return {};
    }

private:
    Status HoldBandOf(int32 y) {
        if (y >= bandTop_ && y < bandTop_ + bandRows_)
            return {};
        try {
            return DecodeBand(y);
        } catch (const std::bad_alloc&) {
            return OutOfMemory();
        }
    }

    // The band of rows from top on: the stream from its start, every pass row unfiltered, the
    // pixels of those in the band kept, up to the last pass row that has any.
    Status DecodeBand(int32 top) {
        bandRows_ = 0; // until the band is complete
        const int32 rows = std::min(bandRowsMax_, header_.height - top);
        band_.resize(static_cast<size_t>(rows) * rowBytes_);
        if (!atStart_)
            Restart();
        const uint32_t first = static_cast<uint32_t>(top), end = static_cast<uint32_t>(top + rows);
        // Every row of the image lies in some pass with columns (those starting at column 0
        // cover every row between them), so the band has a last pass row.
        size_t lastPass = 0;
        uint32_t lastRow = 0;
        for (size_t p = kPasses.size(); p-- > 0;) {
            const PassGrid& g = kPasses[p];
            if (shapes_[p].height == 0 || g.y0 >= end)
                continue;
            const uint32_t r = std::min(shapes_[p].height - 1, (end - 1 - g.y0) / g.dy);
            if (g.y0 + r * g.dy >= first) {
                lastPass = p;
                lastRow = r;
                break;
            }
        }
        for (;;) {
            SkipEmptyPasses();
            const size_t p = pass_;
            const uint32_t r = passRow_;
            if (Status s = NextPassRow(); !s.ok())
                return s;
            const uint32_t y = kPasses[p].y0 + r * kPasses[p].dy;
            if (y >= first && y < end)
                Place(p, band_.data() + static_cast<size_t>(y - first) * rowBytes_);
            if (p == lastPass && r == lastRow)
                break;
        }
        bandTop_ = top;
        bandRows_ = rows;
        return {};
    }

    // The pixels of the pass row just unfiltered (in above_) into their columns of out.
    void Place(size_t p, uint8_t* out) const {
        const PassGrid& g = kPasses[p];
        const uint8_t* in = above_.data() + 1;
        const uint32_t width = shapes_[p].width;
        const unsigned depth = table_.layout.bitDepth;
        if (depth < 8) {
            const unsigned mask = (1u << depth) - 1;
            for (uint32_t i = 0; i < width; ++i) {
                const size_t bit = size_t{i} * depth;
                out[g.x0 + i * g.dx] = static_cast<uint8_t>((in[bit / 8] >> (8 - depth - bit % 8)) & mask);
            }
            return;
        }
        const size_t pixel = table_.layout.filterBpp;
        for (uint32_t i = 0; i < width; ++i) {
            const uint8_t* from = in + size_t{i} * pixel;
            uint8_t* to = out + size_t{g.x0 + i * g.dx} * pixel;
            if (depth == 16)
                for (size_t b = 0; b < pixel; b += 2) { // the file's samples are big-endian
                    to[b] = from[b + 1];
                    to[b + 1] = from[b];
                }
            else
                std::memcpy(to, from, pixel);
        }
    }

    void SkipEmptyPasses() {
        while (pass_ < kPasses.size() && passRow_ >= shapes_[pass_].height) {
            ++pass_;
            passRow_ = 0;
        }
    }

    // Inflates and unfilters the row passRow_ of pass pass_ (which has it) into above_, where
    // the pass's next row finds it.
    Status NextPassRow() {
        atStart_ = false;
        const PassShape& s = shapes_[pass_];
        if (Status st = Inflate(std::span(row_.data(), s.rowBytes + 1)); !st.ok())
            return Broken(st);
        std::span<const uint8_t> up;
        if (passRow_ > 0)
            up = std::span<const uint8_t>(above_.data() + 1, s.rowBytes);
        if (!UnfilterRow(row_[0], std::span(row_.data() + 1, s.rowBytes), up, table_.layout.filterBpp))
            return Broken(Status::Failed("damaged PNG: a row has an unknown filter type"));
        std::swap(row_, above_);
        ++passRow_;
        return {};
    }

    // After the last row: every pass row left is inflated and unfiltered (each must be
    // sound), then the stream must end there with its checksum right.
    Status Finish() {
        if (finished_)
            return {};
        if (broken_)
            Restart();
        for (SkipEmptyPasses(); pass_ < kPasses.size(); SkipEmptyPasses())
            if (Status s = NextPassRow(); !s.ok())
                return s;
        if (!streamEnded_) {
            uint8_t extra = 0;
            z_.next_out = &extra;
            z_.avail_out = 1;
            for (;;) {
                if (z_.avail_in == 0)
                    if (Status s = Refill(); !s.ok())
                        return Broken(s);
                const int rc = inflate(&z_, Z_NO_FLUSH);
                if (rc == Z_STREAM_END && z_.avail_out == 1)
                    break;
                if (z_.avail_out == 0)
                    return Broken(Status::Failed("damaged PNG: more image data than the image holds"));
                if (rc != Z_OK)
                    return Broken(ZlibProblem(rc));
            }
        }
        finished_ = true;
        return {};
    }

    // The stream from its start again.
    void Restart() {
        inflateReset(&z_);
        z_.avail_in = 0;
        idat_.Rewind();
        streamEnded_ = false;
        pass_ = 0;
        passRow_ = 0;
        broken_ = false;
        atStart_ = true;
    }

    // A failure midway leaves the stream where no pass row begins: the next decode restarts.
    Status Broken(Status s) {
        broken_ = true;
        atStart_ = false;
        return s;
    }

    Status Inflate(std::span<uint8_t> out) {
        z_.next_out = out.data();
        z_.avail_out = static_cast<uInt>(out.size());
        while (z_.avail_out > 0) {
            if (streamEnded_)
                return Status::Failed("damaged PNG: the image data ends before the last row");
            if (z_.avail_in == 0)
                if (Status s = Refill(); !s.ok())
                    return s;
            const int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END)
                streamEnded_ = true;
            else if (rc != Z_OK)
                return ZlibProblem(rc);
        }
        return {};
    }

    Status ZlibProblem(int rc) const {
        if (rc == Z_MEM_ERROR)
            return OutOfMemory();
        return Status::Failed(std::string("damaged PNG: ") + (z_.msg != nullptr ? z_.msg : "bad image data"));
    }

    // Fills the input from the IDAT chunks.
    Status Refill() {
        const Expected<size_t> filled = idat_.Fill(fd_, table_, input_);
        if (!filled)
            return filled.status();
        if (*filled == 0)
            return Status::Failed("damaged PNG: the image data ends before the last row");
        z_.next_in = input_.data();
        z_.avail_in = static_cast<uInt>(*filled);
        return {};
    }

    InputFile file_;
    int fd_; // file_'s
    size_t bandBytes_;
    PngChunkTable table_;
    size_t rowBytes_ = 0; // of a row in the host's layout
    std::array<PassShape, 7> shapes_{};

    // The band held: rows bandTop_ to bandTop_ + bandRows_ - 1.
    int32 bandRowsMax_ = 1;
    int32 bandTop_ = 0, bandRows_ = 0;
    std::vector<uint8_t> band_;

    // The stream: at pass row passRow_ of pass pass_, the row before it in above_ (its filter
    // byte first), row_ the row being inflated.
    z_stream z_{};
    bool zReady_ = false;
    bool streamEnded_ = false; // zlib said the stream ended
    bool atStart_ = true;      // nothing inflated since the stream's start
    bool broken_ = false;      // a failure left the stream midway
    bool finished_ = false;    // the stream's end was checked
    size_t pass_ = 0;
    uint32_t passRow_ = 0;
    std::vector<uint8_t> row_, above_, input_;
    IdatCursor idat_;
};

} // namespace

Expected<std::unique_ptr<RowReader>> OpenInterlacedPngReader(InputFile file, PngChunkTable table,
                                                             std::span<const std::string_view> wanted,
                                                             size_t bandBytes) {
    auto reader = std::make_unique<InterlacedPngReader>(std::move(file), bandBytes);
    if (Status s = reader->Start(std::move(table), wanted); !s.ok())
        return s;
    return std::unique_ptr<RowReader>(std::move(reader));
}

} // namespace krlcodec
