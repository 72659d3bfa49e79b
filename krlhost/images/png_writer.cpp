// PNG writing through libpng, row by row, with the document chunk ahead of the pixels. libpng
// reports errors by longjmp: every routine here that calls into libpng sets its jump point
// first and keeps no local object with a destructor alive across those calls.
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <vector>

#include "image_file.h"
#include "system_error.h"

namespace krl {

namespace {

class PngWriter final : public StreamWriter {
public:
    PngWriter(int fd, const PngOptions& options) : StreamWriter(fd), options_(options) {}
    ~PngWriter() override {
        if (png_ != nullptr)
            png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
    }

    Status Start(const ImageHeader& header, const Document* doc) override {
        if (Status s = OpenStream(header); !s.ok())
            return s;
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, &OnError, &OnWarning);
        info_ = png_ == nullptr ? nullptr : png_create_info_struct(png_);
        if (info_ == nullptr)
            return Status::Failed("not enough memory");
        if (doc != nullptr)
            chunk_ = EncodeDocumentChunk(*doc);
        if (setjmp(png_jmpbuf(png_)) != 0)
            return Failure();
        png_init_io(png_, file_);
        png_set_compression_level(png_, options_.level);
        png_set_filter(png_, PNG_FILTER_TYPE_BASE, options_.filter >= 0 ? options_.filter : kDefaultFilter);
        png_set_IHDR(png_, info_, static_cast<png_uint_32>(header.width), static_cast<png_uint_32>(header.height), 8,
                     PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
        png_write_info(png_, info_);
        if (!chunk_.empty()) {
            chunkAt_ = ::ftello(file_);
            png_write_chunk(png_, reinterpret_cast<png_const_bytep>(kDocumentChunkName), chunk_.data(), chunk_.size());
        }
        return {};
    }

    Status WriteRow(const uint8_t* row) override {
        if (setjmp(png_jmpbuf(png_)) != 0)
            return Failure();
        png_write_row(png_, row);
        return {};
    }

    Status Finish(const Document* doc) override {
        if (setjmp(png_jmpbuf(png_)) != 0)
            return Failure();
        png_write_end(png_, nullptr);
        png_destroy_write_struct(&png_, &info_);
        png_ = nullptr;
        info_ = nullptr;
        if (Status s = CloseStream(); !s.ok())
            return s;
        if (doc == nullptr || chunkAt_ < 0)
            return {};
        return Rewrite(*doc);
    }

private:
    Status Failure() const { return Status::Failed(error_); }

    // The nudge distances are known only once the open has ended, after the chunk had to be
    // written ahead of the pixels; the chunk keeps its length, so its data and checksum are
    // rewritten in place.
    Status Rewrite(const Document& doc) {
        chunk_ = EncodeDocumentChunk(doc);
        uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(kDocumentChunkName), 4);
        crc = crc32(crc, chunk_.data(), static_cast<uInt>(chunk_.size()));
        const uint8_t crcBytes[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                                     static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
        const off_t dataAt = chunkAt_ + 8;
        if (::pwrite(fd_, chunk_.data(), chunk_.size(), dataAt) != static_cast<ssize_t>(chunk_.size()) ||
            ::pwrite(fd_, crcBytes, 4, dataAt + static_cast<off_t>(chunk_.size())) != 4)
            return Status::Failed(ErrnoText());
        return {};
    }

    static void OnError(png_structp png, png_const_charp message) {
        auto* self = static_cast<PngWriter*>(png_get_error_ptr(png));
        self->error_ = std::string("PNG encoder: ") + message;
        if (self->file_ != nullptr && std::ferror(self->file_))
            self->error_ = ErrnoText();
        png_longjmp(png, 1);
    }
    static void OnWarning(png_structp, png_const_charp) {}

    // With zlib level 1, the Sub filter alone was the fastest choice that still compresses a
    // smooth image well: on a 1 GB grid it beat no filter (2.2x slower, 20x larger), Up (12%
    // slower, 25% smaller) and all five filters (3.2x slower); on noise every choice is as
    // slow and none shrinks it. Figures in README.md, section krlhost.
    static constexpr int kDefaultFilter = PNG_FILTER_SUB;

    PngOptions options_;
    std::string error_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::vector<uint8_t> chunk_;
    off_t chunkAt_ = -1;
};

} // namespace

std::unique_ptr<RowWriter> MakePngWriter(int fd, const PngOptions& options) {
    return std::make_unique<PngWriter>(fd, options);
}

} // namespace krl
