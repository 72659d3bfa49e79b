// Opening a file to read on POSIX: O_NONBLOCK for the open, fstat of what was opened, then
// the usual blocking reads.
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "paths.h"
#include "system_error.h"

namespace krl {

InputFile::~InputFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

namespace {

// Why path cannot be found: its own name, or a folder on the way.
std::string Missing(const std::string& path, int error) {
    if (error == ENOTDIR)
        return "no such folder";
    struct stat folder {};
    if (::stat(FolderOf(path).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return "no such folder";
    return "no such file";
}

} // namespace

std::string NonRegularFileKind(unsigned mode) {
    switch (mode & S_IFMT) {
    case S_IFDIR: return "a folder";
    case S_IFIFO: return "a named pipe (FIFO)";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "not a file";
    }
}

std::string NotRegularFileReason(unsigned mode) { return "it is " + NonRegularFileKind(mode) + ", not a regular file"; }

Expected<InputFile> OpenInputFile(const std::string& path, int* openError) {
    int ignored = 0;
    int& why = openError != nullptr ? *openError : ignored;
    why = 0;
    InputFile file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.fd() < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            why = error;
            return Status::Failed(Missing(path, error));
        }
        // A folder opens for reading on most systems; where it does not, say what it is.
        struct stat st {};
        if (error == EISDIR || (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
            return Status::Failed(NotRegularFileReason(S_IFDIR));
        why = error;
        return Status::Failed(ErrnoText(error));
    }
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) {
        why = errno;
        return Status::Failed(ErrnoText(why));
    }
    if (!S_ISREG(st.st_mode))
        return Status::Failed(NotRegularFileReason(st.st_mode));
    // A regular file never blocks; readers take the usual blocking descriptor.
    const int flags = ::fcntl(file.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        why = errno;
        return Status::Failed(ErrnoText(why));
    }
    return file;
}

} // namespace krl
