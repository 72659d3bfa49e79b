// Replacing a file only by a complete one, on POSIX: the target checked first, mkstemp in its
// folder with its owner and mode, fsync, rename, and fsync of the folder.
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

Status SafeOutput::FollowLink() {
    if (followed_)
        return {};
    struct stat link {};
    if (::lstat(target_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* resolved = ::realpath(target_.c_str(), nullptr);
        if (resolved == nullptr) {
            return Status::Failed("cannot follow the link: " + ErrnoText());
        }
        target_ = resolved;
        std::free(resolved);
    }
    followed_ = true;
    return {};
}

Status SafeOutput::CheckTarget(bool force) {
    struct stat link {};
    const bool linked = ::lstat(target_.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if (Status s = FollowLink(); !s.ok())
        return s;
    struct stat st {};
    if (::stat(target_.c_str(), &st) != 0)
        return {}; // nothing there yet (or unreadable: creating the temporary says why)
    if (!S_ISREG(st.st_mode)) {
        return Status::Failed("not replaced: " + (linked ? "it links to " + target_ + ", " : std::string("it is ")) +
                              NonRegularFileKind(st.st_mode) + ", not a regular file");
    }
    notices_.clear();
    const std::string way = by_.forceOption.empty() ? "" : "; " + by_.forceOption;
    const std::string forced = by_.forceOption.empty() ? "replaced anyway" : "replaced with " + by_.forceOption;
    if (st.st_nlink > 1) {
        const std::string others = std::to_string(st.st_nlink - 1);
        const bool one = st.st_nlink == 2;
        if (!force) {
            return Status::Failed("not replaced: it has " + others + " other hard link" + (one ? "" : "s") +
                                  (way.empty() ? "" : way + " replaces it and splits the link"));
        }
        notices_.push_back(forced + "; the link is split: its " + others + " other hard link" +
                           (one ? " keeps" : "s keep") + " the old contents");
    }
    // Root may write anything: a file without write permission is read-only all the same.
    if ((st.st_mode & 0222) == 0 || (::access(target_.c_str(), W_OK) != 0 && errno == EACCES)) {
        if (!force)
            return Status::Failed("not replaced: it is read-only" + (way.empty() ? "" : way + " replaces it anyway"));
        notices_.push_back(forced + " although it was read-only; the new file is read-only too");
    }
    return {};
}

Status SafeOutput::Create() {
    if (Status s = FollowLink(); !s.ok())
        return s;
    std::string pattern = FolderOf(target_) + "/." + NameOf(target_) + "." + by_.tag + "-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) {
        return Status::Failed("cannot create a temporary file in its folder: " + ErrnoText());
    }
    temp_ = name.data();
    moduleHandle_ = fd_;
    // The new file gets the old one's permissions, or the usual ones for a new file; as root
    // also its owner and group (a user's own save keeps the group when the user is in it).
    // The owner goes first: changing it clears set-user-ID bits that the mode then restores.
    struct stat old {};
    mode_t mode;
    if (::stat(target_.c_str(), &old) == 0) {
        mode = old.st_mode & 07777;
        if (::geteuid() == 0) {
            if (::fchown(fd_, old.st_uid, old.st_gid) != 0) {
                const std::string why = ErrnoText();
                Discard();
                return Status::Failed("cannot give the new file the old one's owner: " + why);
            }
        } else if (old.st_gid != ::getegid() && ::fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0) {
            // not one of the user's groups: the new file keeps the user's
        }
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
