// A Kinorelle sequence read as frames, outside any host protocol: the trailer judged by the
// module's own grid rule (sequence.h), frame k read on demand from k * frame bytes on, exactly
// the bytes the module hands over as the cell of frame k. A frame is width x (height + leading)
// lines: the extra lines stored below a frame's rows belong to that frame, as krlhost frames
// writes them. Nothing is read until it is asked for and nothing is allocated here from a size
// the file gives; a refused or damaged file gets the reason krlhost gives.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sequence.h"
#include "base/status.h"

namespace krldoc {

using krl::Expected;
using krl::Status;

// Bytes read by position; safe to read from several threads at once.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual int64_t Size() const = 0;
    // Exactly into.size() bytes at offset; false when they are not all there.
    virtual bool ReadAt(int64_t offset, std::span<uint8_t> into) const = 0;
};

// A file descriptor this source owns (closed with it), read with pread.
class FdSource final : public ByteSource {
public:
    // Takes fd; refused (and fd closed) when its size cannot be found.
    static Expected<std::shared_ptr<FdSource>> Adopt(int fd);
    ~FdSource() override;
    FdSource(const FdSource&) = delete;
    FdSource& operator=(const FdSource&) = delete;
    int64_t Size() const override { return size_; }
    bool ReadAt(int64_t offset, std::span<uint8_t> into) const override;

private:
    FdSource(int fd, int64_t size) : fd_(fd), size_(size) {}
    int fd_;
    int64_t size_;
};

// Bytes in memory that outlive the source.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
    bool ReadAt(int64_t offset, std::span<uint8_t> into) const override;

private:
    std::span<const uint8_t> bytes_;
};

class FrameReader {
public:
    // The sequence of a file: refused with "the format module refuses it: ..." for a trailer the
    // module refuses, and with the file's length against its frames when the module would fail
    // the open on a frame that is not all there (file_end.h: the judgement where no module is
    // loaded).
    static Expected<FrameReader> Open(std::shared_ptr<const ByteSource> source);
    static Expected<FrameReader> OpenFile(const std::string& path);
    // A duplicate of fd, so that the caller keeps its own (and its file position).
    static Expected<FrameReader> OpenDuplicateOf(int fd);

    // The trailer's fields, vskip, rows and columns as the module derives them.
    const Sequence& sequence() const { return sequence_; }
    int32 FrameCount() const { return sequence_.numFrames; }
    int32 Width() const { return sequence_.width; }
    int32 FrameHeight() const { return static_cast<int32>(sequence_.FrameHeight()); }
    size_t RowBytes() const { return static_cast<size_t>(sequence_.width) * cImagePlanes; }
    // At most 2^31 - 1, and every frame lies inside the file.
    size_t FrameBytes() const { return static_cast<size_t>(sequence_.FrameBytes()); }
    // The frames' rate, 0 when the file gives none (or a negative one).
    int32 FramesPerSec() const { return sequence_.framesPerSec > 0 ? sequence_.framesPerSec : 0; }

    // Rows [firstRow, firstRow + into.size() / RowBytes()) of frame index (from 0), RGBA, 8 bits
    // a channel, as stored. into holds whole rows within the frame.
    Status ReadRows(int32 index, int32 firstRow, std::span<uint8_t> into) const;
    // The whole frame: into.size() == FrameBytes().
    Status ReadFrame(int32 index, std::span<uint8_t> into) const { return ReadRows(index, 0, into); }

private:
    FrameReader(std::shared_ptr<const ByteSource> source, const Sequence& s) : source_(std::move(source)), sequence_(s) {}
    std::shared_ptr<const ByteSource> source_;
    Sequence sequence_;
};

// The trailer block that closes a file of the sequence's frames: width * 64 bytes, zeros and the
// big-endian trailer record (signature "Rand", the fields of s, spare bytes zero), as a save
// through the module writes it.
std::vector<uint8_t> TrailerBlockOf(const Sequence& s);

} // namespace krldoc
