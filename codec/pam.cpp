// netpbm PAM files: a text header, then the rows as they are (16-bit samples big-endian).
// They have no place for chunks of a host's own, and rows can be positioned directly.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "image_file.h"

// PAM files past 2 GiB are positioned by row (the 32-bit Windows build asks for 64-bit
// offsets).
static_assert(sizeof(off_t) == 8, "64-bit file offsets");

namespace krlcodec {

namespace {

class PamReader final : public RowReader {
public:
    const char* formatName() const override { return "PAM"; }
    ~PamReader() override {
        if (file_ != nullptr)
            std::fclose(file_);
    }

    // The stream takes the descriptor over. Reads at an offset may have moved its position
    // (Windows), so the stream starts from the file's start.
    Status Open(InputFile file) {
#ifdef _WIN32
        file_ = ::_fdopen(file.fd(), "rb");
#else
        file_ = ::fdopen(file.fd(), "rb");
#endif
        if (file_ == nullptr)
            return Status::Failed(ErrnoText());
        file.Release();
        // Rows are read through a large buffer: a few reads of megabytes, not one a row (glibc
        // takes the size only with a buffer given).
        buffer_.resize(size_t{4} << 20);
        std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
        if (::fseeko(file_, 0, SEEK_SET) != 0)
            return Status::Failed("cannot position in the PAM file");
        return ParseHeader();
    }

    Status ReadNextRow(uint8_t* row) override { return Fill(row, 1); }

    Status ReadNextRows(uint8_t* rows, int32 count) override {
        Status s = Fill(rows, count);
        if (s.ok())
            next_ += count;
        return s;
    }

    Status SeekRow(int32 y) override {
        if (y == next_)
            return {}; // already there; a seek would drop the buffer
        if (y < 0 || y > header_.height ||
            ::fseeko(file_, dataStart_ + static_cast<off_t>(y) * static_cast<off_t>(header_.RowBytes()), SEEK_SET) != 0)
            return Status::Failed("cannot position in the PAM file");
        next_ = y;
        return {};
    }

protected:
    Status Rewind() override { return SeekRow(0); }

private:
    // Rows in one read of the stream, which reads a large request straight into them.
    Status Fill(uint8_t* rows, int32 count) {
        const size_t n = header_.RowBytes() * static_cast<size_t>(count);
        if (std::fread(rows, 1, n, file_) != n)
            return Status::Failed("the PAM file ends inside its pixels");
        if (header_.SampleBytes() == 2)
            for (size_t i = 0; i + 1 < n; i += 2)
                std::swap(rows[i], rows[i + 1]); // file samples are big-endian
        return {};
    }

    Status ParseHeader() {
        char magic[3] = {};
        if (std::fread(magic, 1, 3, file_) != 3 || std::memcmp(magic, "P7\n", 3) != 0) 
            return Status::Failed("not a PAM file");

        int64_t width = -1, height = -1, depth = -1, maxval = -1;
        std::string tupleType;
        char line[256];
        for (int lines = 0;; ++lines) {
            if (lines > 1000 || std::fgets(line, sizeof line, file_) == nullptr) 
                return Status::Failed("damaged PAM header (no ENDHDR)");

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
                tupleType += (tupleType.empty() ? "" : " ") + value;
                continue;
            }
            char* end = nullptr;
            errno = 0;
            const long long v = std::strtoll(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || errno != 0 || v < 0 || v > 0x7fffffff) 
                return Status::Failed("damaged PAM header line \"" + s + "\"");

            if (key == "WIDTH")
                width = v;
            else if (key == "HEIGHT")
                height = v;
            else if (key == "DEPTH")
                depth = v;
            else if (key == "MAXVAL")
                maxval = v;
            else 
                return Status::Failed("unknown PAM header line \"" + s + "\"");

        }
        if (const std::string problem = DimensionProblem(width, height); !problem.empty())
            return Status::Failed(problem);
        if (depth < 1 || depth > 16 || maxval < 1 || maxval > 65535) 
            return Status::Failed("PAM depth " + std::to_string(depth) + " or maxval " + std::to_string(maxval) + " out of range");

        header_.width = static_cast<int32>(width);
        header_.height = static_cast<int32>(height);
        header_.planes = static_cast<int16>(depth);
        header_.depth = maxval > 255 ? 16 : 8;
        if (tupleType.rfind("BLACKANDWHITE", 0) == 0) {
            header_.mode = 0;
            header_.depth = 1;
        } else if (tupleType.rfind("GRAYSCALE", 0) == 0) {
            header_.mode = 1;
        } else {
            header_.mode = depth >= 3 ? 3 : 1;
        }
        dataStart_ = ::ftello(file_);
        return {};
    }

    std::vector<char> buffer_; // the stream's, declared first so that it outlives file_
    std::FILE* file_ = nullptr;
    off_t dataStart_ = 0;
};

} // namespace

std::string PamHead(const ImageHeader& header) {
    return "P7\nWIDTH " + std::to_string(header.width) + "\nHEIGHT " + std::to_string(header.height) +
           "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
}

namespace {

class PamWriter final : public RowWriter {
public:
    explicit PamWriter(int fd) : out_(fd) {}
    Status Start(const ImageHeader& header, std::span<const ChunkToWrite>) override {
        if (!header.IsRgba8())
            return Status::Failed("only RGBA images of 8 bits per channel are written");
        rowBytes_ = header.RowBytes();
        const std::string head = PamHead(header);
        return out_.Put(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    }
    Status WriteRow(const uint8_t* row) override { return out_.Put(std::span(row, rowBytes_)); }
    Status WriteRows(std::span<const uint8_t* const> rows) override { return out_.PutRows(rows, rowBytes_); }
    Status Finish(const ChunkToWrite*) override { return out_.Flush(); }

private:
    // The rows are copied into large blocks that a thread of the output's own writes, so that
    // the caller (an open, reading the next band from its file) never waits for the write.
    BackgroundOutput out_;
    size_t rowBytes_ = 0;
};

} // namespace

Expected<std::unique_ptr<RowReader>> OpenPamReader(InputFile file) {
    auto reader = std::make_unique<PamReader>();
    if (Status s = reader->Open(std::move(file)); !s.ok())
        return s;
    return std::unique_ptr<RowReader>(std::move(reader));
}

std::unique_ptr<RowWriter> MakePamWriter(int fd) { return std::make_unique<PamWriter>(fd); }

int64_t PamFileBytes(const ImageHeader& header) {
    return static_cast<int64_t>(PamHead(header).size()) + int64_t{header.height} * static_cast<int64_t>(header.RowBytes());
}

} // namespace krlcodec
