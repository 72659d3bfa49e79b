// A file's end on Windows: the C run-time descriptor's length, and its bytes read at an offset
// (file_io.h), which on Windows moves the descriptor's position: it is put back.
#include "file_end.h"

#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/file_io.h"

namespace krldoc {

bool ReadFileAt(int fd, int64_t offset, std::span<uint8_t> into) {
    if (offset < 0)
        return false;
    const __int64 position = ::_lseeki64(fd, 0, SEEK_CUR);
    const bool whole = krl::ReadAt(fd, static_cast<uint64_t>(offset), into);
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
