// Reads and writes at an offset on Windows: the C library's descriptors carry a system handle,
// and ReadFile and WriteFile given an offset read and write there on any thread. On a handle
// opened for synchronous use they also move its position, which a write puts back: the C
// library's own writes go on from where they were.
#include "file_io.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include <algorithm>

#include "system_error.h"

namespace krl {

namespace {

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

OVERLAPPED At(uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

// One call moves at most this much, well inside a DWORD.
constexpr size_t kMaxCall = size_t{1} << 30;

} // namespace

bool ReadAt(int fd, uint64_t offset, std::span<uint8_t> out) {
    const HANDLE h = HandleOf(fd);
    size_t done = 0;
    while (done < out.size()) {
        OVERLAPPED o = At(offset + done);
        DWORD n = 0;
        const DWORD ask = static_cast<DWORD>(std::min(out.size() - done, kMaxCall));
        if (!::ReadFile(h, out.data() + done, ask, &n, &o) || n == 0)
            return false;
        done += n;
    }
    return true;
}

Status WriteAt(int fd, uint64_t offset, std::span<const uint8_t> bytes) {
    const __int64 position = ::_lseeki64(fd, 0, SEEK_CUR);
    const HANDLE h = HandleOf(fd);
    size_t done = 0;
    while (done < bytes.size()) {
        OVERLAPPED o = At(offset + done);
        DWORD n = 0;
        const DWORD ask = static_cast<DWORD>(std::min(bytes.size() - done, kMaxCall));
        if (!::WriteFile(h, bytes.data() + done, ask, &n, &o) || n == 0)
            return Status::Failed(SystemErrorText(::GetLastError()));
        done += n;
    }
    if (position >= 0)
        ::_lseeki64(fd, position, SEEK_SET);
    return {};
}

Expected<uint64_t> FileSize(int fd) {
    const __int64 size = ::_filelengthi64(fd);
    if (size < 0)
        return Status::Failed(ErrnoText());
    return static_cast<uint64_t>(size);
}

Expected<uint64_t> FilePosition(int fd) {
    const __int64 at = ::_lseeki64(fd, 0, SEEK_CUR);
    if (at < 0)
        return Status::Failed(ErrnoText());
    return static_cast<uint64_t>(at);
}

} // namespace krl
