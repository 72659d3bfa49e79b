// Replacing a file only by a complete one, on POSIX: mkstemp in the target's folder, fsync,
// rename, and fsync of the folder.
#include "safe_output.h"

#include "paths.h"
#include "system_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace krl {

Status SafeOutput::Create() {
    // Saving through a symbolic link replaces the file it names, not the link.
    struct stat link {};
    if (::lstat(target_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* resolved = ::realpath(target_.c_str(), nullptr);
        if (resolved == nullptr) {
            return Status::Failed("cannot follow the link: " + ErrnoText());
        }
        target_ = resolved;
        std::free(resolved);
    }
    std::string pattern = FolderOf(target_) + "/." + NameOf(target_) + ".krlhost-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) {
        return Status::Failed("cannot create a temporary file in its folder: " + ErrnoText());
    }
    temp_ = name.data();
    moduleHandle_ = fd_;
    // The new file gets the old one's permissions, or the usual ones for a new file.
    struct stat old {};
    mode_t mode;
    if (::stat(target_.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd_, mode);
    return {};
}

Status SafeOutput::Commit() {
    if (fd_ < 0) {
        return Status::Failed("nothing to commit");
    }
    if (::fsync(fd_) != 0) {
        return Status::Failed("cannot flush to the disk: " + ErrnoText());
    }
    if (::close(fd_) != 0) {
        fd_ = moduleHandle_ = -1;
        return Status::Failed("cannot close: " + ErrnoText());
    }
    fd_ = moduleHandle_ = -1;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        return Status::Failed("cannot replace the file: " + ErrnoText());
    }
    committed_ = true;
    const int folder = ::open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY);
    if (folder >= 0) {
        ::fsync(folder); // the rename itself reaches the disk
        ::close(folder);
    }
    return {};
}

void SafeOutput::Discard() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    moduleHandle_ = -1;
    if (!temp_.empty() && !committed_)
        ::unlink(temp_.c_str());
    temp_.clear();
}

} // namespace krl
