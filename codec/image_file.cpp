// What every image file shares: the kind of a name, the reader's row bookkeeping, output in
// large blocks, and the choice of a reader by the file's first bytes.
#include "image_file.h"
#include "png_file.h"
#include "base/file_io.h"
#include "base/background_thread.h"

#ifndef _WIN32
#include <sys/uio.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>


namespace krlcodec {

std::optional<ImageFileKind> ImageKindOfName(const std::string& path) {
    const size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos)
        return std::nullopt;
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == "png")
        return ImageFileKind::png;
    if (ext == "pam")
        return ImageFileKind::pam;
    return std::nullopt;
}

std::string DimensionProblem(int64_t width, int64_t height) {
    if (width >= 1 && height >= 1 && width <= kMaxImageDimension && height <= kMaxImageDimension)
        return {};
    return "the image is " + std::to_string(width) + " x " + std::to_string(height) +
           " pixels; the host handles 1 to 32767 pixels each way";
}

ImageHeader PngImageHeader(uint32_t width, uint32_t height, int bitDepth, int colorType) {
    ImageHeader h;
    h.width = static_cast<int32>(width);
    h.height = static_cast<int32>(height);
    h.depth = static_cast<int16>(bitDepth);
    switch (colorType) {
    case 0: // grey
        h.mode = bitDepth == 1 ? 0 : 1;
        h.planes = 1;
        break;
    case 4: // grey and alpha
        h.mode = 1;
        h.planes = 2;
        break;
    case 3: // palette
        h.mode = 2;
        h.planes = 1;
        break;
    case 2: // RGB
        h.mode = 3;
        h.planes = 3;
        break;
    default: // RGBA
        h.mode = 3;
        h.planes = 4;
        break;
    }
    return h;
}

// ---- RowReader ----

Status RowReader::ReadRow(uint8_t* row) {
    if (next_ >= header_.height)
        return Status::Failed("read past the last row");
    Status s = ReadNextRow(row);
    if (s.ok())
        ++next_;
    return s;
}

Status RowReader::ReadRows(uint8_t* rows, int32 count) {
    if (count < 0 || count > header_.height - next_)
        return Status::Failed("read past the last row");
    return ReadNextRows(rows, count);
}

Status RowReader::ReadNextRows(uint8_t* rows, int32 count) {
    const size_t rowBytes = header_.RowBytes();
    for (int32 i = 0; i < count; ++i)
        if (Status s = ReadRow(rows + static_cast<size_t>(i) * rowBytes); !s.ok())
            return s;
    return {};
}

// ---- RowWriter ----

Status RowWriter::WriteRows(std::span<const uint8_t* const> rows) {
    for (const uint8_t* row : rows)
        if (Status s = WriteRow(row); !s.ok())
            return s;
    return {};
}

Status RowWriter::WriteRowBuffers(std::span<std::vector<uint8_t>> rows) {
    std::vector<const uint8_t*> at;
    at.reserve(rows.size());
    for (const std::vector<uint8_t>& row : rows)
        at.push_back(row.data());
    return WriteRows(at);
}

Status RowReader::SeekRow(int32 y) {
    if (y < next_) {
        Status s = Rewind();
        if (!s.ok())
            return s;
    }
    if (y == next_)
        return {};
    // Rows passed over are read a few megabytes at a time.
    const size_t rowBytes = header_.RowBytes();
    const int32 piece = static_cast<int32>(std::max<size_t>(1, (size_t{4} << 20) / rowBytes));
    std::vector<uint8_t> scratch(static_cast<size_t>(std::min(piece, y - next_)) * rowBytes);
    while (next_ < y)
        if (Status s = ReadRows(scratch.data(), std::min(piece, y - next_)); !s.ok())
            return s;
    return {};
}

Status RowReader::CheckEnd() { return SeekRow(header_.height); }

namespace {

// What an image of another kind is, from its first bytes, for a refusal that says how to go
// on; empty for bytes of no kind known here.
std::string OtherImageKind(const uint8_t* magic, size_t got) {
    auto starts = [&](const char* bytes, size_t n) { return got >= n && std::memcmp(magic, bytes, n) == 0; };
    if (starts("\xFF\xD8\xFF", 3))
        return "a JPEG image";
    if (starts("GIF87a", 6) || starts("GIF89a", 6))
        return "a GIF image";
    if (starts("II*\0", 4) || starts("MM\0*", 4))
        return "a TIFF image";
    if (starts("RIFF", 4) && got >= 8)
        return "a RIFF file (a WebP image?)";
    if (starts("BM", 2))
        return "a BMP image";
    if (got >= 2 && magic[0] == 'P' && magic[1] >= '1' && magic[1] <= '6')
        return std::string("a netpbm P") + static_cast<char>(magic[1]) + " image (PAM is P7)";
    return {};
}

} // namespace

Expected<std::unique_ptr<RowReader>> OpenImageReader(const std::string& path, unsigned threads,
                                                     std::span<const std::string_view> chunks) {
    int openError = 0;
    auto opened = OpenInputFile(path, &openError);
    if (!opened)
        return openError != 0 ? Status::Failed(ErrnoText(openError)) : opened.status().Prefixed("cannot open: ");
    InputFile file = std::move(*opened);
    // The first bytes at offset 0, read on the descriptor the reader then takes; a file too
    // short or unreadable there is of no kind known here.
    uint8_t magic[8] = {};
    size_t got = 0;
    if (const auto size = FileSize(file.fd()); size) {
        got = static_cast<size_t>(std::min<uint64_t>(*size, sizeof magic));
        if (!ReadAt(file.fd(), 0, std::span(magic, got)))
            got = 0;
    }
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (got == sizeof magic && std::memcmp(magic, kPngSignature, sizeof magic) == 0) {
#if KRL_HAVE_PNG
        return OpenPngReader(std::move(file), threads, chunks);
#else
        (void)threads;
        (void)chunks;
        return Status::Failed(kNoPngProblem);
#endif
    }
    if (got >= 3 && std::memcmp(magic, "P7\n", 3) == 0)
        return OpenPamReader(std::move(file));
    if (const std::string kind = OtherImageKind(magic, got); !kind.empty())
        return Status::Failed(kind + ", not a PNG or PAM image; convert it to an RGBA PNG first (as ffmpeg -i IN "
                                     "-pix_fmt rgba OUT.png does)");
    return Status::Failed("not a PNG or PAM image");
}

// ---- Output in large blocks ----

namespace {
// Pieces a gathering write takes at once (POSIX guarantees 16, Linux and the BSDs take 1024).
constexpr size_t kMaxPieces = 1024;
} // namespace

Status WritePieces(int fd, std::span<const std::span<const uint8_t>> pieces) {
#ifdef _WIN32
    // No gathering write here: the pieces go out one after the other.
    for (std::span<const uint8_t> piece : pieces)
        while (!piece.empty()) {
            const int n = ::write(fd, piece.data(), static_cast<unsigned>(std::min<size_t>(piece.size(), 1u << 30)));
            if (n <= 0)
                return Status::Failed(n < 0 ? ErrnoText() : "the file cannot be written");
            piece = piece.subspan(static_cast<size_t>(n));
        }
    return {};
#else
    iovec parts[kMaxPieces];
    while (!pieces.empty()) {
        size_t count = 0;
        for (; count < pieces.size() && count < kMaxPieces; ++count)
            parts[count] = {const_cast<uint8_t*>(pieces[count].data()), pieces[count].size()};
        pieces = pieces.subspan(count);
        iovec* next = parts;
        for (;;) {
            while (count > 0 && next->iov_len == 0) {
                ++next;
                --count;
            }
            if (count == 0)
                break;
            const ssize_t n = ::writev(fd, next, static_cast<int>(count));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return Status::Failed(n < 0 ? ErrnoText() : "the file cannot be written");
            size_t done = static_cast<size_t>(n);
            while (count > 0 && done >= next->iov_len) {
                done -= next->iov_len;
                ++next;
                --count;
            }
            if (count > 0) {
                next->iov_base = static_cast<uint8_t*>(next->iov_base) + done;
                next->iov_len -= done;
            }
        }
    }
    return {};
#endif
}

Status BlockOutput::WriteOut(std::span<const uint8_t> first, std::span<const uint8_t> second) {
    const std::span<const uint8_t> pieces[2] = {first, second};
    return WritePieces(fd_, pieces);
}

Status BlockOutput::Put(std::span<const uint8_t> bytes) {
    if (gathered_.size() + bytes.size() < kBlockBytes) {
        if (gathered_.capacity() < kBlockBytes)
            gathered_.reserve(kBlockBytes);
        gathered_.insert(gathered_.end(), bytes.begin(), bytes.end());
        return {};
    }
    // A block is complete: what was gathered and the new bytes go out in one call, without
    // copying a large piece first.
    Status s = WriteOut(gathered_, bytes);
    gathered_.clear();
    return s;
}

Status BlockOutput::Flush() {
    Status s = WriteOut(gathered_, {});
    gathered_.clear();
    return s;
}

std::unique_ptr<RowWriter> MakeImageWriter(ImageFileKind kind, int fd, const PngOptions& options) {
    if (kind == ImageFileKind::pam)
        return MakePamWriter(fd);
#if KRL_HAVE_PNG
    return MakePngWriter(fd, options);
#else
    (void)options;
    return nullptr;
#endif
}

// ---- Output from a thread beside the caller's ----

struct BackgroundOutput::Shared {
    explicit Shared(int fd) : out(fd) { empty.reserve(kBlocks); }
    BlockOutput out; // the writer thread's, or the caller's where there is none
    std::mutex mutex;
    std::condition_variable returned; // a written block is back in empty
    std::vector<std::vector<uint8_t>> empty; // written, for the caller to fill again
    size_t blocks = 0;    // made so far, at most kBlocks
    bool closing = false; // once set, the blocks still queued are dropped unwritten
    Status status;
    krl::BackgroundThread writer; // last: its queued jobs run before the rest goes

    // One job: block to the file, then back to the caller.
    void Write(std::vector<uint8_t>& block) {
        bool write = false;
        {
            std::lock_guard lock(mutex);
            write = status.ok() && !closing;
        }
        // Nothing may throw on the writer's thread: a failure whose words find no memory ends
        // as the short report, made without allocating.
        Status s;
        if (write) {
            try {
                s = out.Put(block);
            } catch (const std::bad_alloc&) {
                s = Status::Failed("out of memory");
            }
        }
        block.clear();
        std::lock_guard lock(mutex);
        if (!s.ok() && status.ok())
            status = std::move(s);
        empty.push_back(std::move(block)); // room for every block is reserved: no allocation
        returned.notify_all();
    }
};

BackgroundOutput::BackgroundOutput(int fd) : shared_(std::make_unique<Shared>(fd)) {}

BackgroundOutput::~BackgroundOutput() {
    // Without a Flush, the blocks not yet written are dropped: the file is being given up.
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
}

Status BackgroundOutput::Hand() {
    Shared& sh = *shared_;
    // One job a full block, the block moved into it (written on the caller's thread where the
    // system gave no other).
    try {
        sh.writer.Post([&sh, block = std::move(filling_)]() mutable { sh.Write(block); });
    } catch (const std::bad_alloc&) {
        --sh.blocks; // the block went with the job that could not be queued
        filling_ = {};
        throw;
    }
    filling_ = {};
    // The next block: one written already, a new one while fewer than kBlocks exist, else
    // the next to come back from the writer.
    std::unique_lock lock(sh.mutex);
    if (sh.empty.empty() && sh.blocks >= kBlocks)
        sh.returned.wait(lock, [&sh] { return !sh.empty.empty(); });
    if (!sh.empty.empty()) {
        filling_ = std::move(sh.empty.back());
        sh.empty.pop_back();
    }
    return sh.status;
}

Status BackgroundOutput::Put(std::span<const uint8_t> bytes) {
    try {
        while (!bytes.empty()) {
            if (filling_.capacity() < kBlockBytes) {
                filling_.reserve(kBlockBytes);
                ++shared_->blocks; // the caller's alone to count: the writer only passes blocks back
            }
            const size_t n = std::min(bytes.size(), kBlockBytes - filling_.size());
            filling_.insert(filling_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
            bytes = bytes.subspan(n);
            if (filling_.size() == kBlockBytes)
                if (Status s = Hand(); !s.ok())
                    return s;
        }
    } catch (const std::bad_alloc&) {
        return Status::Failed("not enough memory for the output's blocks");
    }
    return {};
}

Status BackgroundOutput::PutRows(std::span<const uint8_t* const> rows, size_t rowBytes) {
    for (const uint8_t* row : rows)
        if (Status s = Put(std::span(row, rowBytes)); !s.ok())
            return s;
    return {};
}

Status BackgroundOutput::Flush() {
    if (!filling_.empty())
        if (Status s = Hand(); !s.ok())
            return s;
    Shared& sh = *shared_;
    sh.writer.Wait();
    if (!sh.status.ok()) // the writer is idle: what it left is the caller's to read
        return sh.status;
    return sh.out.Flush(); // and what it gathered last is written here
}

} // namespace krlcodec
