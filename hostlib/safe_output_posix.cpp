// Replacing a file only by a complete one, on POSIX: the target checked first; an unnamed
// temporary (O_TMPFILE) or a short-named one in its folder, with the old file's owner and mode;
// fsync, a name by linkat, renameat, and fsync of the folder, all through the folder's descriptor.
#include "safe_output.h"

#include "base/input_file.h"
#include "base/paths.h"
#include "base/system_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

namespace krl {

namespace {

#ifdef O_PATH
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC; // needs no read permission
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// Attempts at a fresh short name before giving up; 62^6 names make a clash rare already.
constexpr int kNameAttempts = 100;

// ".<tag>-XXXXXX" with six random letters or digits.
std::string ShortName(const std::string& tag) {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    std::uniform_int_distribution<int> pick(0, sizeof kLetters - 2);
    std::string name = "." + tag + "-";
    for (int i = 0; i < 6; ++i)
        name += kLetters[pick(random)];
    return name;
}

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// An unnamed file in folder, or -1 with errno; -1 with errno EOPNOTSUPP where the system or
// the file system has none, or where it could not be named later.
int OpenUnnamed(int folder) {
#ifdef O_TMPFILE
    const int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Kernels and file systems without O_TMPFILE answer in one of these ways.
        if (errno == EISDIR || errno == EINVAL || errno == EOPNOTSUPP)
            errno = EOPNOTSUPP;
        return -1;
    }
    // The file is named through /proc (AT_EMPTY_PATH needs a privilege); without /proc the
    // named kind is the sure way, known now rather than after all the work.
    struct stat st {};
    if (::stat(ProcPath(fd).c_str(), &st) != 0) {
        ::close(fd);
        errno = EOPNOTSUPP;
        return -1;
    }
    return fd;
#else
    (void)folder;
    errno = EOPNOTSUPP;
    return -1;
#endif
}

// Links the unnamed temporary into the folder under a fresh short name.
int NameUnnamed(int fd, int folder, const std::string& tag, std::string& name) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        name = ShortName(tag);
        if (::linkat(AT_FDCWD, ProcPath(fd).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
#ifdef AT_EMPTY_PATH
        if (errno == ENOENT && ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0)
            return 0;
#endif
        if (errno != EEXIST)
            break;
    }
    name.clear();
    return -1;
}

// Opens the folder name at (relative to the folder at) for reading, syncs and closes it: "" when
// all three succeeded, else the first failure's reason.
std::string SyncFolderAt(int at, const char* name) {
    const int folder = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return ErrnoText();
    std::string why;
    if (::fsync(folder) != 0)
        why = ErrnoText();
    if (::close(folder) != 0 && why.empty())
        why = ErrnoText();
    return why;
}

} // namespace

std::string SyncFolder(const std::string& folder) { return SyncFolderAt(AT_FDCWD, folder.c_str()); }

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
        if (!linked)
            return Status::Failed("not replaced: " + NotRegularFileReason(st.st_mode));
        // A link names what it leads to, where the refusal of an input would not.
        return Status::Failed("not replaced: it links to " + target_ + ", " + NonRegularFileKind(st.st_mode) +
                              ", not a regular file");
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
    const std::string failed = "cannot create a temporary file in its folder: ";
    folder_ = ::open(FolderOf(target_).c_str(), kFolderFlags);
    if (folder_ < 0)
        return Status::Failed(failed + ErrnoText());
    if (kind_ == TemporaryKind::unnamedWherePossible) {
        fd_ = OpenUnnamed(folder_);
        if (fd_ < 0 && errno != EOPNOTSUPP) {
            const std::string why = ErrnoText();
            Discard();
            return Status::Failed(failed + why);
        }
    }
    for (int attempt = 0; fd_ < 0 && attempt < kNameAttempts; ++attempt) {
        const std::string name = ShortName(by_.tag);
        fd_ = ::openat(folder_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            temp_ = FolderOf(target_) + "/" + name;
        else if (errno != EEXIST)
            break;
    }
    if (fd_ < 0) {
        const std::string why = ErrnoText();
        Discard();
        return Status::Failed(failed + why);
    }
    moduleHandle_ = fd_;
    // The new file gets the old one's permissions, or the usual ones for a new file; as root
    // also its owner and group (a user's own save keeps the group when the user is in it).
    // The owner goes first: changing it clears set-user-ID bits that the mode then restores.
    struct stat old {};
    mode_t mode;
    if (::fstatat(folder_, NameOf(target_).c_str(), &old, 0) == 0) {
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
    if (temp_.empty()) {
        std::string name;
        if (NameUnnamed(fd_, folder_, by_.tag, name) != 0)
            return Status::Failed("cannot replace the file: " + ErrnoText());
        temp_ = FolderOf(target_) + "/" + name;
    }
    if (::close(fd_) != 0) {
        fd_ = moduleHandle_ = -1;
        return Status::Failed("cannot close: " + ErrnoText());
    }
    fd_ = moduleHandle_ = -1;
    if (::renameat(folder_, NameOf(temp_).c_str(), folder_, NameOf(target_).c_str()) != 0) {
        return Status::Failed("cannot replace the file: " + ErrnoText());
    }
    committed_ = true;
    temp_.clear();
    // The rename itself reaches the disk only with the folder; from here on the new file is in
    // place whatever happens, so a failure says that a crash may still lose it.
    syncError_ = SyncFolderAt(folder_, ".");
    Discard();
    if (!syncError_.empty())
        return Status::Failed(SyncFailedText(syncError_));
    return {};
}

void SafeOutput::Discard() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    moduleHandle_ = -1;
    if (!temp_.empty() && !committed_ && folder_ >= 0)
        ::unlinkat(folder_, NameOf(temp_).c_str(), 0);
    temp_.clear();
    if (folder_ >= 0)
        ::close(folder_);
    folder_ = -1;
}

} // namespace krl
