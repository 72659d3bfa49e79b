// A file's end on Windows: the C run-time descriptor's length, and its system handle read at an
// offset; such a read also moves a synchronous handle's position, which is put back.
#include "file_end.h"

#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace krldoc {

bool ReadFileAt(int fd, int64_t offset, std::span<uint8_t> into) {
    if (offset < 0)
        return false;
    const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const __int64 position = ::_lseeki64(fd, 0, SEEK_CUR);
    constexpr size_t kMaxCall = size_t{1} << 30; // well inside a DWORD
    size_t done = 0;
    bool whole = true;
    while (done < into.size()) {
        const uint64_t at = static_cast<uint64_t>(offset) + done;
        OVERLAPPED o{};
        o.Offset = static_cast<DWORD>(at);
        o.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        const DWORD ask = static_cast<DWORD>(std::min(into.size() - done, kMaxCall));
        if (!::ReadFile(h, into.data() + done, ask, &n, &o) || n == 0) {
            whole = false;
            break;
        }
        done += n;
    }
    if (position >= 0)
        ::_lseeki64(fd, position, SEEK_SET);
    return whole;
}

Expected<FileEnd> ReadFileEnd(int fd) {
    struct _stat64 st {};
    if (::_fstat64(fd, &st) != 0)
        return Status::Failed(std::string("cannot read the file: ") + std::strerror(errno));
    if ((st.st_mode & _S_IFMT) != _S_IFREG)
        return Status::Failed("not a regular file");
    return ReadFileEnd(static_cast<int64_t>(st.st_size),
                       [fd](int64_t offset, std::span<uint8_t> into) { return ReadFileAt(fd, offset, into); });
}

} // namespace krldoc
