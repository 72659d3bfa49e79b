// A file's end on POSIX: fstat for its length, reads at an offset (file_io.h) for its bytes, so the descriptor's
// position, which the module sets for itself, is not moved.
#include "file_end.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_io.h"

namespace krldoc {

bool ReadFileAt(int fd, int64_t offset, std::span<uint8_t> into) {
    return offset >= 0 && krl::ReadAt(fd, static_cast<uint64_t>(offset), into);
}

Expected<FileEnd> ReadFileEnd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return Status::Failed(std::string("cannot read the file: ") + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return Status::Failed("not a regular file");
    return ReadFileEnd(static_cast<int64_t>(st.st_size),
                       [fd](int64_t offset, std::span<uint8_t> into) { return ReadFileAt(fd, offset, into); });
}

} // namespace krldoc
