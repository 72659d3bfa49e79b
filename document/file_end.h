// A Kinorelle file's end, read once, and the one policy every host and reader follows for a
// trailer the module refuses. The end is the file's length and its last 36 bytes (the trailer
// record): read on the descriptor the host already has open, before the module is called, and
// kept for whatever is said after the module has answered.
//
// A trailer the module refuses (one RefusalReason finds words for, sequence.h):
// - Where the module is loaded (krlhost, the GIMP plug-in), the module is the judge. The file
//   goes to the module whatever its trailer says. Before that a host refuses only a file whose
//   trailer the module accepts but which is too short for the frames it is about to read
//   (CheckBeforeModule): the module would borrow a frame's buffer, which a few bytes of trailer
//   can make gigabytes, before it found them missing. When the module then fails the open, the
//   failure is told in RefusalReason's words from the same end (TrailerRefusal), where the
//   module's result only says that it cannot read the file; a failure they find nothing in
//   keeps the result's own words (OpenFailure).
// - Where no module is loaded (the frame reader under the gdk-pixbuf loader and the
//   OpenImageIO plug-in), RefusalReason stands in for it: the same trailers are refused, with
//   the same words (CheckFileHolds).
// - An end that cannot be read judges nothing: the file goes to the module, whose result is
//   what is said; the frame reader, with no module to ask, refuses the file.
// - The words are RefusalReason's wherever they are given. Where they stand for the module's
//   refusal (krlhost info, the GIMP plug-in, the frame reader) they follow kModuleRefusesIt,
//   "the format module refuses it: "; krlhost's opening commands give them after "cannot open: "
//   alone, as every failure of an open.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sequence.h"
#include "base/status.h"

namespace krldoc {

using krl::Expected;
using krl::Status;

inline constexpr std::string_view kModuleRefusesIt = "the format module refuses it: ";

// A file's length and its last kTrailerRecordBytes bytes (none when the file is shorter).
struct FileEnd {
    int64_t bytes = 0;
    std::vector<uint8_t> last;
};

// Reads exactly into.size() bytes at offset of the file open on fd (a C run-time descriptor)
// without moving its position; false on an error or a short file.
bool ReadFileAt(int fd, int64_t offset, std::span<uint8_t> into);

// Bytes read by position, exactly into.size() of them at offset, false when not all are there.
using ReadAtFn = std::function<bool(int64_t offset, std::span<uint8_t> into)>;

// The end of a file of size bytes read through readAt; "the file cannot be read" when its last
// bytes are not there.
Expected<FileEnd> ReadFileEnd(int64_t size, const ReadAtFn& readAt);
// The end of the regular file open on fd, its position left as it was: "cannot read the file:
// " and the system's reason when it cannot be looked at, "not a regular file" for a pipe, a
// device or a folder.
Expected<FileEnd> ReadFileEnd(int fd);

// Where the module is loaded, before it is called: refused ("the file is ... too short for")
// only when the module accepts the trailer and the file cannot hold the frames needed (the
// first, or all). A trailer the module refuses, or an end that was not read, passes.
Status CheckBeforeModule(const Expected<FileEnd>& end, FramesNeeded needed);

// RefusalReason's words for the trailer at end; empty when it finds the trailer accepted or
// the end was not read.
std::string TrailerRefusal(const Expected<FileEnd>& end);

// The module's failure of an open with result, in words: TrailerRefusal's, else the result's.
std::string OpenFailure(const Expected<FileEnd>& end, std::string_view resultText);

} // namespace krldoc
