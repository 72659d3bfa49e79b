// PNG reading through libpng, row by row, with the caller's private chunks taken on the way. libpng
// reports errors by longjmp: every routine here that calls into libpng sets its jump point
// first and keeps no local object with a destructor alive across those calls, so a jump skips
// nothing that needs cleaning up.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "image_file.h"

namespace krlcodec {

namespace {

// An interlaced image arrives in passes over the whole picture, so no row is complete before
// the last pass. It is read a band of rows at a time, each band decoding the whole image again
// and keeping only its own rows: memory stays at one band whatever the image's size. Each band
// costs a decode of the whole file, so an image of more than kInterlacedMaxBytes (16 bands) is
// refused instead, with the way out.
constexpr size_t kInterlacedBandBytes = size_t{16} << 20;
constexpr size_t kInterlacedMaxBytes = size_t{256} << 20;

class PngReader final : public RowReader {
public:
    const char* formatName() const override { return "PNG"; }
    ~PngReader() override { Close(); }

    Status OpenFile(const std::string& path, std::span<const std::string_view> chunks) {
        path_ = path;
        wanted_.assign(chunks.begin(), chunks.end());
        return Begin();
    }

    Status ReadNextRow(uint8_t* row) override {
        if (interlaced_) {
            if (next_ < bandTop_ || next_ >= bandTop_ + bandRows_) {
                if (Status s = DecodeBand(next_); !s.ok())
                    return s;
            }
            const size_t rowBytes = header_.RowBytes();
            std::memcpy(row, band_.data() + static_cast<size_t>(next_ - bandTop_) * rowBytes, rowBytes);
            return {};
        }
        if (setjmp(png_jmpbuf(png_)) != 0)
            return Failure();
        png_read_row(png_, row, nullptr);
        return {};
    }

    Status CheckEnd() override {
        if (Status s = RowReader::CheckEnd(); !s.ok())
            return s;
        if (ended_)
            return {};
        if (setjmp(png_jmpbuf(png_)) != 0)
            return Failure();
        // With the info, not null: libpng skips every chunk after the image data unread when
        // there is none, and the caller's chunks there must be seen.
        atEnd_ = true;
        png_read_end(png_, info_);
        ended_ = true;
        return {};
    }

protected:
    Status Rewind() override {
        Close();
        return Begin();
    }

private:
    // What libpng or a check said last, taken after a jump back.
    Status Failure() const { return Status::Failed(error_); }

    static void OnError(png_structp png, png_const_charp message) {
        auto* self = static_cast<PngReader*>(png_get_error_ptr(png));
        if (self->file_ != nullptr && std::feof(self->file_))
            self->error_ = "the PNG file ends too early";
        else
            self->error_ = std::string("damaged PNG: ") + message;
        png_longjmp(png, 1);
    }
    // A wanted chunk's checksum warning names the chunk; that chunk and every later one of its
    // name count as damaged.
    static void OnWarning(png_structp png, png_const_charp message) {
        auto* self = static_cast<PngReader*>(png_get_error_ptr(png));
        for (const std::string& name : self->wanted_)
            if (std::strncmp(message, name.c_str(), 4) == 0)
                self->crcBad_.push_back(name);
    }
    static int OnChunk(png_structp png, png_unknown_chunkp chunk) {
        auto* self = static_cast<PngReader*>(png_get_user_chunk_ptr(png));
        const std::string_view name(reinterpret_cast<const char*>(chunk->name), 4);
        if (!self->Wanted(name))
            return 0;
        // Chunks after the image data were taken already when TakeChunksAfterImageData ran.
        if (!self->afterImageDataTaken_) {
            const bool crcOk = std::find(self->crcBad_.begin(), self->crcBad_.end(), name) == self->crcBad_.end();
            self->TakeChunk(name, std::span<const uint8_t>(chunk->data, chunk->size), crcOk, !self->atEnd_);
        }
        return 1;
    }

    bool Wanted(std::string_view name) const {
        return std::find(wanted_.begin(), wanted_.end(), name) != wanted_.end();
    }

    void TakeChunk(std::string_view name, std::span<const uint8_t> data, bool crcOk, bool beforeImageData) {
        PrivateChunk c;
        std::memcpy(c.name.data(), name.data(), 4);
        c.data.assign(data.begin(), data.end());
        c.checksumRight = crcOk;
        c.beforeImageData = beforeImageData;
        chunks_.push_back(std::move(c));
    }

    // libpng reports chunks after the image data only once every row has been read, and a
    // caller may need them before its first row: when none came before the image data, the
    // chunk headers from the first IDAT on are walked here (a seek per chunk, nothing
    // inflated). A file cut short simply ends the walk; libpng reports the damage when the rows
    // get there.
    void TakeChunksAfterImageData() {
        std::FILE* f = std::fopen(path_.c_str(), "rb");
        if (f == nullptr)
            return;
        bool inImageData = false;
        uint8_t head[8];
        for (int64_t at = 8; ::fseeko(f, at, SEEK_SET) == 0 && std::fread(head, 1, 8, f) == 8;) {
            const uint32_t length = png_get_uint_32(head);
            if (length > 0x7fffffffu || std::memcmp(head + 4, "IEND", 4) == 0)
                break;
            inImageData = inImageData || std::memcmp(head + 4, "IDAT", 4) == 0;
            const std::string_view name(reinterpret_cast<const char*>(head + 4), 4);
            if (inImageData && Wanted(name) && length <= (1u << 16)) {
                std::vector<uint8_t> data(length + 4);
                if (std::fread(data.data(), 1, data.size(), f) != data.size())
                    break;
                uLong crc = crc32(0L, head + 4, 4);
                crc = crc32(crc, data.data(), static_cast<uInt>(length));
                const bool crcOk = png_get_uint_32(data.data() + length) == static_cast<uint32_t>(crc);
                TakeChunk(name, std::span<const uint8_t>(data.data(), length), crcOk, false);
            }
            at += int64_t{12} + length;
        }
        std::fclose(f);
    }

    Status Begin() {
        next_ = 0;
        ended_ = false;
        // A rewind reads the header chunks again; what they say is taken afresh.
        chunks_.clear();
        crcBad_.clear();
        afterImageDataTaken_ = false;
        atEnd_ = false;
        colours_ = SampleColours();
        file_ = std::fopen(path_.c_str(), "rb");
        if (file_ == nullptr)
            return Status::Failed(ErrnoText());
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, &OnError, &OnWarning);
        info_ = png_ == nullptr ? nullptr : png_create_info_struct(png_);
        if (info_ == nullptr)
            return Status::Failed("not enough memory");
        if (setjmp(png_jmpbuf(png_)) != 0)
            return Failure();
        png_init_io(png_, file_);
        // The host checks the dimensions itself, with its own message, right after the header.
        png_set_user_limits(png_, 0x7fffffff, 0x7fffffff);
        png_set_read_user_chunk_fn(png_, this, &OnChunk);
        png_read_info(png_, info_);
        if (chunks_.empty()) {
            TakeChunksAfterImageData();
            afterImageDataTaken_ = true;
        }
        TakeColours();

        png_uint_32 width = 0, height = 0;
        int bitDepth = 0, colorType = 0, interlace = 0;
        png_get_IHDR(png_, info_, &width, &height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
        if (error_ = DimensionProblem(width, height); !error_.empty())
            return Failure();
        header_ = PngImageHeader(width, height, bitDepth, colorType);
        if (bitDepth < 8)
            png_set_packing(png_);
        if (bitDepth == 16)
            png_set_swap(png_);
        interlaced_ = interlace != PNG_INTERLACE_NONE;
        bandTop_ = bandRows_ = 0;
        imageDataRead_ = false;
        if (interlaced_) {
            const size_t bytes = header_.RowBytes() * static_cast<size_t>(header_.height);
            if (bytes > kInterlacedMaxBytes)
                return Status::Failed("the PNG is interlaced and would need " + std::to_string((bytes + (1 << 20) - 1) >> 20) +
                                      " MB to read (at most " + std::to_string(kInterlacedMaxBytes >> 20) +
                                      " MB is read that way); save it without interlacing");
            passes_ = png_set_interlace_handling(png_);
        }
        png_read_update_info(png_, info_);
        if (png_get_rowbytes(png_, info_) != header_.RowBytes())
            return Status::Failed("unexpected row layout");
        return {};
    }

    // The palette and the transparent value, for a conversion to RGBA.
    void TakeColours() {
        png_colorp palette = nullptr;
        int colours = 0;
        png_bytep alpha = nullptr;
        int alphas = 0;
        png_color_16p key = nullptr;
        const bool hasTrns = png_get_tRNS(png_, info_, &alpha, &alphas, &key) != 0;
        if (png_get_PLTE(png_, info_, &palette, &colours) != 0) {
            for (int i = 0; i < colours; ++i)
                colours_.palette.push_back({palette[i].red, palette[i].green, palette[i].blue,
                                            hasTrns && alpha != nullptr && i < alphas ? alpha[i] : uint8_t{255}});
        }
        if (hasTrns && key != nullptr && png_get_color_type(png_, info_) != PNG_COLOR_TYPE_PALETTE)
            colours_.transparent = png_get_color_type(png_, info_) == PNG_COLOR_TYPE_GRAY
                                       ? std::array<uint16_t, 3>{key->gray, 0, 0}
                                       : std::array<uint16_t, 3>{key->red, key->green, key->blue};
    }

    // Decodes the band of an interlaced image that starts at row top, from the top of the file
    // again when an earlier band has read through its image data.
    Status DecodeBand(int32 top) {
        if (imageDataRead_) {
            const int32 at = next_;
            Close();
            if (Status s = Begin(); !s.ok())
                return s;
            next_ = at;
        }
        const size_t rowBytes = header_.RowBytes();
        const int32 rows = static_cast<int32>(std::max<size_t>(1, kInterlacedBandBytes / rowBytes));
        bandRows_ = 0; // until the band is complete
        band_.assign(static_cast<size_t>(std::min(rows, header_.height - top)) * rowBytes, 0);
        scratch_.resize(rowBytes);
        imageDataRead_ = true;
        return DecodePasses(top, std::min(rows, header_.height - top));
    }

    // Every pass over every row; a row outside the band goes to the scratch row.
    Status DecodePasses(int32 top, int32 rows) {
        if (setjmp(png_jmpbuf(png_)) != 0)
            return Failure();
        const size_t rowBytes = header_.RowBytes();
        for (int pass = 0; pass < passes_; ++pass)
            for (int32 y = 0; y < header_.height; ++y)
                png_read_row(png_, y >= top && y < top + rows ? band_.data() + static_cast<size_t>(y - top) * rowBytes
                                                             : scratch_.data(),
                             nullptr);
        bandTop_ = top;
        bandRows_ = rows;
        return {};
    }

    void Close() {
        if (png_ != nullptr)
            png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
        png_ = nullptr;
        info_ = nullptr;
        if (file_ != nullptr)
            std::fclose(file_);
        file_ = nullptr;
    }

    std::string path_;
    std::string error_;
    std::FILE* file_ = nullptr;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    bool interlaced_ = false;
    bool ended_ = false;
    std::vector<std::string> wanted_; // the caller's chunk names
    std::vector<std::string> crcBad_; // of those, the names libpng warned of
    bool afterImageDataTaken_ = false; // by TakeChunksAfterImageData, at the start
    bool atEnd_ = false;               // png_read_end runs: chunks met lie after the image data
    // The band of an interlaced image held: rows bandTop_ to bandTop_ + bandRows_ - 1.
    int passes_ = 1;
    int32 bandTop_ = 0, bandRows_ = 0;
    bool imageDataRead_ = false; // a band was decoded since the file was started
    std::vector<uint8_t> band_, scratch_;
};

} // namespace

Expected<std::unique_ptr<RowReader>> OpenLibpngReader(const std::string& path, std::span<const std::string_view> chunks) {
    auto reader = std::make_unique<PngReader>();
    if (Status s = reader->OpenFile(path, chunks); !s.ok())
        return s;
    return std::unique_ptr<RowReader>(std::move(reader));
}

} // namespace krlcodec
