// A file's end on POSIX: fstat for its length, pread for its bytes, so the descriptor's
// position, which the module sets for itself, is not moved.
#include "file_end.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace krldoc {

bool ReadFileAt(int fd, int64_t offset, std::span<uint8_t> into) {
    size_t done = 0;
    while (done < into.size()) {
        const ssize_t n = ::pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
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
