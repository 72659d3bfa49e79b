// The frames of a sequence by position in its file, judged first by the module's grid rule and
// by the file's length (sequence.h), as file_end.h has it where no module is loaded, so that
// every offset and size below is known to lie in the file and in 64 bits.
#include "frame_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/file_io.h"
#include "base/input_file.h"
#include "base/system_error.h"

#include "file_end.h"

namespace krldoc {

namespace {

using krl::ErrnoText;

void PutBig32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i)
        out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void PutBig16(std::vector<uint8_t>& out, size_t at, int16 v) {
    const auto u = static_cast<uint16_t>(v);
    out[at] = static_cast<uint8_t>(u >> 8);
    out[at + 1] = static_cast<uint8_t>(u);
}

} // namespace

Expected<std::shared_ptr<FdSource>> FdSource::Adopt(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const std::string why = ErrnoText();
        ::close(fd);
        return Status::Failed("cannot read the file: " + why);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Status::Failed(krl::NotRegularFileReason(st.st_mode));
    }
    return std::shared_ptr<FdSource>(new FdSource(fd, static_cast<int64_t>(st.st_size)));
}

FdSource::~FdSource() { ::close(fd_); }

bool FdSource::ReadAt(int64_t offset, std::span<uint8_t> into) const {
    if (offset < 0 || offset > size_ || static_cast<int64_t>(into.size()) > size_ - offset)
        return false;
    return krl::ReadAt(fd_, static_cast<uint64_t>(offset), into);
}

bool MemorySource::ReadAt(int64_t offset, std::span<uint8_t> into) const {
    const auto size = static_cast<int64_t>(bytes_.size());
    if (offset < 0 || offset > size || static_cast<int64_t>(into.size()) > size - offset)
        return false;
    if (!into.empty())
        std::memcpy(into.data(), bytes_.data() + offset, into.size());
    return true;
}

Expected<FrameReader> FrameReader::Open(std::shared_ptr<const ByteSource> source) {
    const Expected<FileEnd> end = ReadFileEnd(
        source->Size(), [&source](int64_t offset, std::span<uint8_t> into) { return source->ReadAt(offset, into); });
    if (!end)
        return end.status();
    // No module is asked here: the trailer by its rule, then every frame inside the file (the
    // module reads frame k at k * frame bytes and fails the open on the first that is not all
    // there), as file_end.h has it.
    if (Status s = CheckFileHolds(end->bytes, end->last, FramesNeeded::all); !s.ok())
        return s;
    const std::vector<uint8_t>& last = end->last;
    Sequence s = SequenceFromTrailer(std::span<const uint8_t, kTrailerRecordBytes>(last.data(), kTrailerRecordBytes));
    KinoGrid grid;
    const TKinoRelle trailer = s.Trailer();
    if (!KinoGridOf(&trailer, &grid)) // CheckFileHolds has refused such trailers
        return Status::Failed("its grid does not fit an image");
    s.vskip = kGapWidth;
    s.rows = grid.rows;
    s.columns = grid.columns;
    return FrameReader(std::move(source), s);
}

Expected<FrameReader> FrameReader::OpenFile(const std::string& path) {
    // Not blocking on a pipe or a device that a name may stand for; only a regular file is read.
    int openError = 0;
    auto file = krl::OpenInputFile(path, &openError);
    if (!file)
        return openError != 0 ? Status::Failed("cannot open: " + ErrnoText(openError)) : file.status();
    auto source = FdSource::Adopt(file->Release());
    if (!source)
        return source.status();
    return Open(*source);
}

Expected<FrameReader> FrameReader::OpenDuplicateOf(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return Status::Failed("cannot read the file: " + ErrnoText());
    auto source = FdSource::Adopt(copy);
    if (!source)
        return source.status();
    return Open(*source);
}

Status FrameReader::ReadRows(int32 index, int32 firstRow, std::span<uint8_t> into) const {
    const int64_t rowBytes = static_cast<int64_t>(RowBytes());
    const int64_t rows = static_cast<int64_t>(into.size()) / rowBytes;
    if (index < 0 || index >= sequence_.numFrames || firstRow < 0 ||
        static_cast<int64_t>(into.size()) % rowBytes != 0 || firstRow + rows > sequence_.FrameHeight())
        return Status::Failed("no such frame or rows: frame " + std::to_string(int64_t{index} + 1) + " of " +
                              std::to_string(sequence_.numFrames));
    const int64_t at = int64_t{index} * sequence_.FrameBytes() + firstRow * rowBytes;
    if (!source_->ReadAt(at, into))
        return Status::Failed("frame " + std::to_string(int64_t{index} + 1) +
                              " cannot be read: the file is shorter than when it was opened, or unreadable");
    return {};
}

std::vector<uint8_t> TrailerBlockOf(const Sequence& s) {
    std::vector<uint8_t> block(static_cast<size_t>(s.TrailerBlockBytes()), 0);
    const size_t r = block.size() - kTrailerRecordBytes;
    PutBig32(block, r + offsetof(TKinoRelle, signature), static_cast<uint32_t>(cSig));
    PutBig32(block, r + offsetof(TKinoRelle, numFrames), static_cast<uint32_t>(s.numFrames));
    PutBig32(block, r + offsetof(TKinoRelle, duration), static_cast<uint32_t>(s.duration));
    PutBig16(block, r + offsetof(TKinoRelle, width), s.width);
    PutBig16(block, r + offsetof(TKinoRelle, height), s.height);
    PutBig16(block, r + offsetof(TKinoRelle, leading), s.leading);
    PutBig16(block, r + offsetof(TKinoRelle, framesPerSec), s.framesPerSec);
    PutBig16(block, r + offsetof(TKinoRelle, vskip), s.vskip);
    PutBig16(block, r + offsetof(TKinoRelle, rows), s.rows);
    PutBig16(block, r + offsetof(TKinoRelle, columns), s.columns);
    return block;
}

} // namespace krldoc
