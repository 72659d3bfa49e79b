#include "safe_output.h"

#include "paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace krl {

bool SafeOutput::Create() {
    // Saving through a symbolic link replaces the file it names, not the link.
    struct stat link {};
    if (::lstat(target_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* resolved = ::realpath(target_.c_str(), nullptr);
        if (resolved == nullptr) {
            error_ = std::string("cannot follow the link: ") + std::strerror(errno);
            return false;
        }
        target_ = resolved;
        std::free(resolved);
    }
    std::string pattern = FolderOf(target_) + "/." + NameOf(target_) + ".krlhost-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) {
        error_ = std::string("cannot create a temporary file in its folder: ") + std::strerror(errno);
        return false;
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
    return true;
}

bool SafeOutput::Commit() {
    if (fd_ < 0) {
        error_ = "nothing to commit";
        return false;
    }
    if (::fsync(fd_) != 0) {
        error_ = std::string("cannot flush to the disk: ") + std::strerror(errno);
        return false;
    }
    if (::close(fd_) != 0) {
        fd_ = moduleHandle_ = -1;
        error_ = std::string("cannot close: ") + std::strerror(errno);
        return false;
    }
    fd_ = moduleHandle_ = -1;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        error_ = std::string("cannot replace the file: ") + std::strerror(errno);
        return false;
    }
    committed_ = true;
    const int folder = ::open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY);
    if (folder >= 0) {
        ::fsync(folder); // the rename itself reaches the disk
        ::close(folder);
    }
    return true;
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
