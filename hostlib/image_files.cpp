// PNG and PAM rows. libpng reports errors by longjmp: every routine here that calls into
// libpng sets its jump point first and keeps no local object with a destructor alive across
// those calls, so a jump skips nothing that needs cleaning up.
#include "image_files.h"

#include <unistd.h>
#if KRL_HAVE_PNG
#include <png.h>
#include <zlib.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

// PAM files past 2 GiB are positioned by row (the 32-bit Windows build asks for 64-bit
// offsets).
static_assert(sizeof(off_t) == 8, "64-bit file offsets");

namespace krl {

std::optional<ImageFileKind> ImageKindOfName(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    // A separator after the last dot means the dot belongs to a directory: "out.d/image" has no
    // extension, while "out.d/image.PNG" is a PNG.
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos)
        return std::nullopt;
    std::string ext = path.substr(dot + 1);
    // The unsigned char parameter matters: tolower is undefined for negative values, which plain
    // char can hold for bytes outside ASCII.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == "png")
        return ImageFileKind::png;
    if (ext == "pam")
        return ImageFileKind::pam;
    return std::nullopt;
}

// next_ is the index of the row about to be read. It advances only after a successful read, and
// ReadNextRow relies on it still naming the current row.
bool RowReader::ReadRow(uint8_t* row) {
    if (next_ >= header_.height) {
        error_ = "read past the last row";
        return false;
    }
    if (!ReadNextRow(row))
        return false;
    ++next_;
    return true;
}

// Forward moves decode and discard rows; a backward move restarts first. From row 10 to row 4,
// Rewind goes back to 0 and rows 0 to 3 are read into scratch.
bool RowReader::SeekRow(int32 y) {
    if (y < next_ && !Rewind())
        return false;
    if (y == next_)
        return true;
    std::vector<uint8_t> scratch(header_.RowBytes());
    while (next_ < y)
        if (!ReadRow(scratch.data()))
            return false;
    return true;
}

// Seeking to the row count reads whatever rows remain, so damage in rows the caller skipped still
// shows up. A reader with its own SeekRow changes how this is done.
bool RowReader::CheckEnd() { return SeekRow(header_.height); }

namespace {

// An empty result means the size is acceptable. Callers assign the result to error_ and test that,
// so success also clears an older message.
std::string DimensionProblem(int64_t width, int64_t height) {
    if (width >= 1 && height >= 1 && width <= kMaxImageDimension && height <= kMaxImageDimension)
        return {};
    return "the image is " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels; the host handles 1 to 32767 pixels each way";
}

#if KRL_HAVE_PNG
// ---- PNG reading ----

class PngReader final : public RowReader {
public:
    ~PngReader() override { Close(); }

    bool OpenFile(const std::string& path, std::string* error) {
        // The path is kept because Rewind opens the file again.
        path_ = path;
        if (!Begin()) {
            *error = error_;
            return false;
        }
        return true;
    }

    bool ReadNextRow(uint8_t* row) override {
        // Each method sets its own jump point, since jumping into a function that has already
        // returned is undefined. When control comes back here with a nonzero value, OnError has
        // filled in error_.
        if (setjmp(png_jmpbuf(png_)) != 0)
            return false;
        if (interlaced_) {
            // The whole picture is decoded at the first row asked for; later rows are only copied
            // out of it, with next_ as the index.
            if (whole_.empty())
                ReadWholeImage();
            std::memcpy(row, whole_.data() + static_cast<size_t>(next_) * header_.RowBytes(), header_.RowBytes());
        } else {
            png_read_row(png_, row, nullptr);
        }
        return true;
    }

    bool CheckEnd() override {
        // The remaining rows must be consumed before png_read_end, which then reads the chunks
        // after the pixels. OnChunk can therefore still receive a document at this point.
        if (!RowReader::CheckEnd())
            return false;
        // png_read_end must not run twice on one stream, so a repeated check returns the earlier
        // success.
        if (ended_)
            return true;
        if (setjmp(png_jmpbuf(png_)) != 0)
            return false;
        png_read_end(png_, nullptr);
        ended_ = true;
        return true;
    }

protected:
    bool Rewind() override {
        // The decoder cannot step back, so everything is torn down and the header is read again.
        // Begin also sets next_ to 0.
        Close();
        whole_.clear();
        rowPointers_.clear();
        return Begin();
    }

private:
    // libpng requires that an error handler does not return. The message is stored in the reader,
    // and the temporary strings are destroyed at the end of their statements, before the jump
    // leaves this function.
    static void OnError(png_structp png, png_const_charp message) {
        auto* self = static_cast<PngReader*>(png_get_error_ptr(png));
        if (self->file_ != nullptr && std::feof(self->file_))
            self->error_ = "the PNG file ends too early";
        else
            self->error_ = std::string("damaged PNG: ") + message;
        png_longjmp(png, 1);
    }
    static void OnWarning(png_structp png, png_const_charp message) {
        auto* self = static_cast<PngReader*>(png_get_error_ptr(png));
        // libpng starts chunk warnings with the chunk's name, so the first four characters show
        // whether the document chunk is meant. TakeChunk reads the flag, which stays set until the
        // next Begin.
        if (std::strncmp(message, kDocumentChunkName, 4) == 0)
            self->chunkCrcBad_ = true;
    }
    static int OnChunk(png_structp png, png_unknown_chunkp chunk) {
        auto* self = static_cast<PngReader*>(png_get_user_chunk_ptr(png));
        // Returning 0 tells libpng that the chunk was not handled here and leaves it to the
        // default treatment; 1 marks it as consumed.
        if (std::memcmp(chunk->name, kDocumentChunkName, 4) != 0)
            return 0;
        self->TakeChunk(std::span<const uint8_t>(chunk->data, chunk->size));
        return 1;
    }

    void TakeChunk(std::span<const uint8_t> data) {
        // The first problem is final. Two good chunks leave no document at all, because the second
        // discards the first, and a third is then ignored.
        if (!chunkProblem_.empty())
            return;
        if (chunkCrcBad_) {
            chunkProblem_ = "its checksum is wrong";
            document_.reset();
            return;
        }
        if (document_) {
            chunkProblem_ = "it appears more than once";
            document_.reset();
            return;
        }
        std::string why;
        document_ = DecodeDocumentChunk(data, &why);
        if (!document_)
            chunkProblem_ = why;
    }

    // Opens the file and reads up to the first pixel row. On failure the partly built state stays
    // in the members, where Close releases it from Rewind or the destructor.
    bool Begin() {
        next_ = 0;
        ended_ = false;
        // A rewind reads the header chunks again; what they say is taken afresh.
        document_.reset();
        chunkProblem_.clear();
        chunkCrcBad_ = false;
        file_ = std::fopen(path_.c_str(), "rb");
        if (file_ == nullptr) {
            error_ = std::strerror(errno);
            return false;
        }
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, &OnError, &OnWarning);
        if (png_ == nullptr) {
            error_ = "not enough memory";
            return false;
        }
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr) {
            error_ = "not enough memory";
            return false;
        }
        // Must come before the first libpng call that can fail by jumping. Everything that needs
        // releasing is already held by members.
        if (setjmp(png_jmpbuf(png_)) != 0)
            return false;
        png_init_io(png_, file_);
        // The host checks the dimensions itself, with its own message, right after the header.
        png_set_user_limits(png_, 0x7fffffff, 0x7fffffff);
        // Must be registered before png_read_info, which is what reads the chunks ahead of the
        // pixels.
        png_set_read_user_chunk_fn(png_, this, &OnChunk);
        png_read_info(png_, info_);

        png_uint_32 width = 0, height = 0;
        int bitDepth = 0, colorType = 0, interlace = 0;
        png_get_IHDR(png_, info_, &width, &height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
        if (!(error_ = DimensionProblem(width, height)).empty())
            return false;
        header_.width = static_cast<int32>(width);
        header_.height = static_cast<int32>(height);
        header_.depth = static_cast<int16>(bitDepth);
        // Mode and planes follow the colour type, while depth keeps the file's bit depth. Grey of
        // 1 bit is mode 0; grey of 2, 4, 8 or 16 bits is mode 1.
        switch (colorType) {
        case PNG_COLOR_TYPE_GRAY:
            header_.mode = bitDepth == 1 ? 0 : 1;
            header_.planes = 1;
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            header_.mode = 1;
            header_.planes = 2;
            break;
        case PNG_COLOR_TYPE_PALETTE:
            header_.mode = 2;
            header_.planes = 1;
            break;
        case PNG_COLOR_TYPE_RGB:
            header_.mode = 3;
            header_.planes = 3;
            break;
        default:
            header_.mode = 3;
            header_.planes = 4;
            break;
        }
        // Samples below 8 bits are spread to one byte each without scaling: ten 1-bit pixels take
        // 10 bytes instead of 2, holding 0 or 1.
        if (bitDepth < 8)
            png_set_packing(png_);
        // PNG stores 16-bit samples with the high byte first; swapping delivers them low byte
        // first, as PamReader does.
        if (bitDepth == 16)
            png_set_swap(png_);
        interlaced_ = interlace != PNG_INTERLACE_NONE;
        if (interlaced_)
            png_set_interlace_handling(png_);
        // The transformations above must be requested before this call, which makes the row size
        // reported below include them.
        png_read_update_info(png_, info_);
        // png_read_row writes as many bytes as libpng counts, while row buffers are sized by
        // header_.RowBytes(). A difference would overrun them, so it is refused. For 100 RGBA
        // pixels of 8 bits libpng counts 400.
        if (png_get_rowbytes(png_, info_) != header_.RowBytes()) {
            error_ = "unexpected row layout";
            return false;
        }
        return true;
    }

    // An interlaced image arrives in passes over the whole picture, so it cannot be taken row
    // by row; it is the one case held whole.
    void ReadWholeImage() {
        // Runs under the jump point set by ReadNextRow. Both vectors are members, so an error in
        // the middle of decoding leaks nothing.
        whole_.resize(header_.RowBytes() * static_cast<size_t>(header_.height));
        rowPointers_.resize(static_cast<size_t>(header_.height));
        for (size_t y = 0; y < rowPointers_.size(); ++y)
            rowPointers_[y] = whole_.data() + y * header_.RowBytes();
        png_read_image(png_, rowPointers_.data());
    }

    // Works on any partly built state, including a decoder without an info struct. The pointers
    // are reset, so closing twice does no harm.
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
    std::FILE* file_ = nullptr;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    bool interlaced_ = false;
    bool ended_ = false;
    bool chunkCrcBad_ = false;
    std::vector<uint8_t> whole_;
    std::vector<png_bytep> rowPointers_;
};

#endif // KRL_HAVE_PNG

// ---- PAM reading ----

class PamReader final : public RowReader {
public:
    ~PamReader() override {
        if (file_ != nullptr)
            std::fclose(file_);
    }

    bool OpenFile(const std::string& path, std::string* error) {
        file_ = std::fopen(path.c_str(), "rb");
        if (file_ == nullptr) {
            *error = std::strerror(errno);
            return false;
        }
        if (!ParseHeader()) {
            *error = error_;
            return false;
        }
        return true;
    }

    bool ReadNextRow(uint8_t* row) override {
        const size_t n = header_.RowBytes();
        if (std::fread(row, 1, n, file_) != n) {
            error_ = "the PAM file ends inside its pixels";
            return false;
        }
        // A sample stored as 0x12 0x34 becomes 0x34 0x12, the low byte first order that PngReader
        // also delivers.
        if (header_.SampleBytes() == 2)
            for (size_t i = 0; i + 1 < n; i += 2)
                std::swap(row[i], row[i + 1]); // file samples are big-endian
        return true;
    }

    // Rows have a fixed size, so the position is computed instead of reading up to it: with 400
    // bytes per row, row 3 starts 1200 bytes after dataStart_. Widening to off_t before
    // multiplying keeps large files from overflowing, and y may equal the height.
    bool SeekRow(int32 y) override {
        if (y < 0 || y > header_.height ||
            ::fseeko(file_, dataStart_ + static_cast<off_t>(y) * static_cast<off_t>(header_.RowBytes()), SEEK_SET) != 0) {
            error_ = "cannot position in the PAM file";
            return false;
        }
        next_ = y;
        return true;
    }

protected:
    bool Rewind() override { return SeekRow(0); }

private:
    bool ParseHeader() {
        char magic[3] = {};
        if (std::fread(magic, 1, 3, file_) != 3 || std::memcmp(magic, "P7\n", 3) != 0) {
            error_ = "not a PAM file";
            return false;
        }
        // -1 marks a key that has not appeared, so a missing line fails the range checks after the
        // loop.
        int64_t width = -1, height = -1, depth = -1, maxval = -1;
        std::string tupleType;
        char line[256];
        for (int lines = 0;; ++lines) {
            // Blank and comment lines count towards the limit as well, so a long file without
            // ENDHDR is given up early.
            if (lines > 1000 || std::fgets(line, sizeof line, file_) == nullptr) {
                error_ = "damaged PAM header (no ENDHDR)";
                return false;
            }
            std::string s(line);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
                s.pop_back();
            if (s.empty() || s[0] == '#')
                continue;
            if (s == "ENDHDR")
                break;
            const size_t space = s.find(' ');
            const std::string key = s.substr(0, space);
            const std::string value = space == std::string::npos ? "" : s.substr(space + 1);
            if (key == "TUPLTYPE") {
                // Repeated TUPLTYPE lines are joined with a space, in the order they appear.
                tupleType += (tupleType.empty() ? "" : " ") + value;
                continue;
            }
            char* end = nullptr;
            // strtoll sets errno on overflow but does not clear it on success, so an old value
            // would look like a failure.
            errno = 0;
            const long long v = std::strtoll(value.c_str(), &end, 10);
            // The number must fill the whole value, so "12x" is refused. The upper bound keeps
            // accepted values within 32 bits.
            if (value.empty() || *end != '\0' || errno != 0 || v < 0 || v > 0x7fffffff) {
                error_ = "damaged PAM header line \"" + s + "\"";
                return false;
            }
            if (key == "WIDTH")
                width = v;
            else if (key == "HEIGHT")
                height = v;
            else if (key == "DEPTH")
                depth = v;
            else if (key == "MAXVAL")
                maxval = v;
            else {
                error_ = "unknown PAM header line \"" + s + "\"";
                return false;
            }
        }
        if (!(error_ = DimensionProblem(width, height)).empty())
            return false;
        // These limits also make the narrowing casts below lossless. A missing DEPTH or MAXVAL is
        // reported here as -1.
        if (depth < 1 || depth > 16 || maxval < 1 || maxval > 65535) {
            error_ = "PAM depth " + std::to_string(depth) + " or maxval " + std::to_string(maxval) + " out of range";
            return false;
        }
        header_.width = static_cast<int32>(width);
        header_.height = static_cast<int32>(height);
        header_.planes = static_cast<int16>(depth);
        // One byte holds samples up to 255: a maxval of 255 gives depth 8, and 256 already gives
        // 16.
        header_.depth = maxval > 255 ? 16 : 8;
        // Only the start of the name is compared, so BLACKANDWHITE_ALPHA counts as well. The depth
        // becomes 1 here whatever maxval said.
        if (tupleType.rfind("BLACKANDWHITE", 0) == 0) {
            header_.mode = 0;
            header_.depth = 1;
        } else if (tupleType.rfind("GRAYSCALE", 0) == 0) {
            header_.mode = 1;
        } else {
            // Any other tuple type, or none, is judged by its channels: three or more give mode 3,
            // one or two give mode 1.
            header_.mode = depth >= 3 ? 3 : 1;
        }
        // The ENDHDR line has just been consumed, so this is the offset of the first pixel byte,
        // from which SeekRow measures.
        dataStart_ = ::ftello(file_);
        return true;
    }

    std::FILE* file_ = nullptr;
    off_t dataStart_ = 0;
};

#if KRL_HAVE_PNG
// ---- PNG writing ----

class PngWriter final : public RowWriter {
public:
    PngWriter(int fd, const PngOptions& options) : fd_(fd), options_(options) {}
    // Cleans up a writer dropped before Finish completed. Finish sets each pointer to null once it
    // has released it, so nothing is freed twice.
    ~PngWriter() override {
        if (png_ != nullptr)
            png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
        if (file_ != nullptr)
            std::fclose(file_);
    }

    bool Start(const ImageHeader& header, const Document* doc) override {
        if (!header.IsRgba8()) {
            error_ = "only RGBA images of 8 bits per channel are written";
            return false;
        }
        // The stream gets a duplicate descriptor, so closing it leaves fd_ open for Rewrite and
        // for the caller.
        const int copy = ::dup(fd_);
        file_ = copy < 0 ? nullptr : ::fdopen(copy, "wb");
        if (file_ == nullptr) {
            error_ = std::strerror(errno);
            return false;
        }
        // A full buffer of 1 MiB groups the output into large writes. It has to be set before the
        // first output on the stream.
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, &OnError, &OnWarning);
        info_ = png_ == nullptr ? nullptr : png_create_info_struct(png_);
        if (info_ == nullptr) {
            error_ = "not enough memory";
            return false;
        }
        // Without a document chunk_ stays empty and chunkAt_ stays -1, which later tells Finish
        // that there is nothing to rewrite.
        if (doc != nullptr)
            chunk_ = EncodeDocumentChunk(*doc);
        if (setjmp(png_jmpbuf(png_)) != 0)
            return false;
        png_init_io(png_, file_);
        png_set_compression_level(png_, options_.level);
        // A negative filter option selects the default; 0 and above are passed to libpng as they
        // are.
        png_set_filter(png_, PNG_FILTER_TYPE_BASE, options_.filter >= 0 ? options_.filter : kDefaultFilter);
        png_set_IHDR(png_, info_, static_cast<png_uint_32>(header.width), static_cast<png_uint_32>(header.height), 8,
                     PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
        png_write_info(png_, info_);
        if (!chunk_.empty()) {
            // ftello counts bytes still in the buffer, so this is the file offset where the
            // chunk's length field will land. It must be taken after the header is written and
            // before the chunk.
            chunkAt_ = ::ftello(file_);
            png_write_chunk(png_, reinterpret_cast<png_const_bytep>(kDocumentChunkName), chunk_.data(), chunk_.size());
        }
        return true;
    }

    bool WriteRow(const uint8_t* row) override {
        if (setjmp(png_jmpbuf(png_)) != 0)
            return false;
        png_write_row(png_, row);
        return true;
    }

    bool Finish(const Document* doc) override {
        if (setjmp(png_jmpbuf(png_)) != 0)
            return false;
        png_write_end(png_, nullptr);
        // The encoder is released while its stream is still open, and the pointers are cleared so
        // that the destructor skips them.
        png_destroy_write_struct(&png_, &info_);
        png_ = nullptr;
        info_ = nullptr;
        const bool flushed = std::fflush(file_) == 0 && std::ferror(file_) == 0;
        // Saved before fclose, which may change errno. The message then comes from whichever of
        // the two steps failed first.
        const int err = errno;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!flushed || !closed) {
            error_ = std::strerror(flushed ? errno : err);
            return false;
        }
        // Reached only once the stream is flushed and closed; otherwise buffered output could land
        // on top of the rewritten chunk.
        return doc == nullptr || chunkAt_ < 0 || Rewrite(*doc);
    }

private:
    // The nudge distances are known only once the open has ended, after the chunk had to be
    // written ahead of the pixels; the chunk keeps its length, so its data and checksum are
    // rewritten in place.
    bool Rewrite(const Document& doc) {
        // The new encoding must be exactly as long as the first. The length field is not
        // rewritten, and extra bytes would run into the chunks that follow.
        chunk_ = EncodeDocumentChunk(doc);
        // A PNG checksum covers the chunk's type and data but not its length, so it starts with
        // the four name bytes and continues over the data.
        uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(kDocumentChunkName), 4);
        crc = crc32(crc, chunk_.data(), static_cast<uInt>(chunk_.size()));
        const uint8_t crcBytes[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                                     static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
        // Skips the 4 length bytes and the 4 type bytes. A chunk directly after the 8-byte
        // signature and the 25-byte IHDR starts at 33, so its data is at 41; with 100 data bytes
        // the checksum is at 141.
        const off_t dataAt = chunkAt_ + 8;
        if (::pwrite(fd_, chunk_.data(), chunk_.size(), dataAt) != static_cast<ssize_t>(chunk_.size()) ||
            ::pwrite(fd_, crcBytes, 4, dataAt + static_cast<off_t>(chunk_.size())) != 4) {
            error_ = std::strerror(errno);
            return false;
        }
        return true;
    }

    static void OnError(png_structp png, png_const_charp message) {
        auto* self = static_cast<PngWriter*>(png_get_error_ptr(png));
        self->error_ = std::string("PNG encoder: ") + message;
        // When the stream itself failed, for example on a full disk, the system's reason replaces
        // libpng's general message.
        if (self->file_ != nullptr && std::ferror(self->file_))
            self->error_ = std::strerror(errno);
        png_longjmp(png, 1);
    }
    static void OnWarning(png_structp, png_const_charp) {}

    // With zlib level 1, the Sub filter alone was the fastest choice that still compresses a
    // smooth image well: on a 1 GB grid it beat no filter (2.2x slower, 20x larger), Up (12%
    // slower, 25% smaller) and all five filters (3.2x slower); on noise every choice is as
    // slow and none shrinks it. Figures in README.md, section krlhost.
    static constexpr int kDefaultFilter = PNG_FILTER_SUB;

    int fd_;
    PngOptions options_;
    std::FILE* file_ = nullptr;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::vector<uint8_t> chunk_;
    // File offset of the document chunk's length field, or -1 while no chunk has been written.
    off_t chunkAt_ = -1;
};

#endif // KRL_HAVE_PNG

// ---- PAM writing ----

class PamWriter final : public RowWriter {
public:
    explicit PamWriter(int fd) : fd_(fd) {}
    ~PamWriter() override {
        if (file_ != nullptr)
            std::fclose(file_);
    }
    bool Start(const ImageHeader& header, const Document*) override {
        if (!header.IsRgba8()) {
            error_ = "only RGBA images of 8 bits per channel are written";
            return false;
        }
        // As in PngWriter, the stream owns a duplicate, so closing it does not close the caller's
        // descriptor.
        const int copy = ::dup(fd_);
        file_ = copy < 0 ? nullptr : ::fdopen(copy, "wb");
        if (file_ == nullptr) {
            error_ = std::strerror(errno);
            return false;
        }
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
        rowBytes_ = header.RowBytes();
        // Depth, maxval and tuple type can be constants because Start has refused everything but
        // 8-bit RGBA.
        return Check(std::fprintf(file_, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
                                  header.width, header.height) > 0);
    }
    // The stream is buffered, so a row may be accepted here and its disk error appear only at a
    // later row or in Finish.
    bool WriteRow(const uint8_t* row) override { return Check(std::fwrite(row, 1, rowBytes_, file_) == rowBytes_); }
    bool Finish(const Document*) override {
        const bool ok = std::fflush(file_) == 0;
        // Kept because fclose may overwrite errno before the message is built.
        const int err = errno;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (!ok || !closed) {
            error_ = std::strerror(ok ? errno : err);
            return false;
        }
        return true;
    }

private:
    bool Check(bool ok) {
        if (!ok)
            error_ = std::strerror(errno);
        return ok;
    }
    int fd_;
    std::FILE* file_ = nullptr;
    size_t rowBytes_ = 0;
};

} // namespace

// The format is chosen by the first bytes, not by the file name. The probe is closed again and the
// reader opens the path itself. Each null return comes with a message in error.
std::unique_ptr<RowReader> OpenImageReader(const std::string& path, std::string* error) {
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (probe == nullptr) {
        *error = std::strerror(errno);
        return nullptr;
    }
    uint8_t magic[8] = {};
    const size_t got = std::fread(magic, 1, sizeof magic, probe);
    std::fclose(probe);
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (got == sizeof magic && std::memcmp(magic, kPngSignature, sizeof magic) == 0) {
#if KRL_HAVE_PNG
        auto reader = std::make_unique<PngReader>();
        if (!reader->OpenFile(path, error))
            return nullptr;
        return reader;
#else
        *error = kNoPngProblem;
        return nullptr;
#endif
    }
    // Three bytes are enough here, so a file shorter than the 8-byte probe still reaches the PAM
    // parser and gets its more exact message.
    if (got >= 3 && std::memcmp(magic, "P7\n", 3) == 0) {
        auto reader = std::make_unique<PamReader>();
        if (!reader->OpenFile(path, error))
            return nullptr;
        return reader;
    }
    *error = "not a PNG or PAM image";
    return nullptr;
}

// The caller keeps ownership of fd, since both writers work on a duplicate. In a build without
// libpng a request for PNG returns null, so the result must be tested before use.
std::unique_ptr<RowWriter> MakeImageWriter(ImageFileKind kind, int fd, const PngOptions& options) {
    if (kind == ImageFileKind::pam)
        return std::make_unique<PamWriter>(fd);
#if KRL_HAVE_PNG
    return std::make_unique<PngWriter>(fd, options);
#else
    (void)options;
    return nullptr;
#endif
}

} // namespace krl
