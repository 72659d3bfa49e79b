// Reads and writes at an offset over POSIX: pread and pwrite, until every byte has moved.
#include "file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "system_error.h"

namespace krl {

bool ReadAt(int fd, uint64_t offset, std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        // A call may move fewer bytes than asked: if 60 of 100 wanted at offset 1000 arrive, the
        // next asks for 40 at 1060.
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the file ended before out was full; what was read until then stays in out.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

Status WriteAt(int fd, uint64_t offset, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero sets no errno, so that case gets a fixed text instead of a stale reason.
        if (n <= 0)
            return Status::Failed(n < 0 ? ErrnoText() : "the file cannot be written");
        done += static_cast<size_t>(n);
    }
    return {};
}

Expected<uint64_t> FileSize(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return Status::Failed(ErrnoText());
    return static_cast<uint64_t>(st.st_size);
}

Expected<uint64_t> FilePosition(int fd) {
    // A move by zero only reports the position; a pipe has none, so the call fails there.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0)
        return Status::Failed(ErrnoText());
    return static_cast<uint64_t>(at);
}

} // namespace krl
