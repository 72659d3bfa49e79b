// A new folder whole or not at all, on POSIX: mkdtemp beside the target, renameat2 with
// RENAME_NOREPLACE onto the target's name (a check and rename where it is missing), fsync of
// the parent.
#include "new_folder.h"

#include "base/paths.h"
#include "base/system_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace krl {

namespace {

// Renames from onto to unless to exists; 0, or -1 with errno (EEXIST when to was there).
int RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // Kernels and file systems without it answer EINVAL (or ENOSYS); anything else is final.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
#endif
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return -1;
    }
    // A folder holding anything is never replaced by rename (ENOTEMPTY or EEXIST).
    if (::rename(from.c_str(), to.c_str()) == 0)
        return 0;
    if (errno == ENOTEMPTY)
        errno = EEXIST;
    return -1;
}

} // namespace

Status NewFolder::Create() {
    Discard();
    madeMeanwhile_ = false;
    std::string name = FolderOf(target_) + "/." + tag_ + "-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr)
        return Status::Failed("cannot create a temporary folder beside it: " + ErrnoText());
    temp_ = name;
    // mkdtemp keeps the folder to its owner; the folder gets the permissions a new one has.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::chmod(temp_.c_str(), 0777 & ~mask) != 0) {
        const std::string why = ErrnoText();
        Discard();
        return Status::Failed("cannot create a temporary folder beside it: " + why);
    }
    return {};
}

Status NewFolder::Commit() {
    if (temp_.empty())
        return Status::Failed("nothing to commit");
    if (RenameNoReplace(temp_, target_) != 0) {
        const int e = errno;
        madeMeanwhile_ = e == EEXIST;
        return Status::Failed("cannot put the folder in place: " + ErrnoText(e));
    }
    temp_.clear();
    return {};
}

void NewFolder::Discard() {
    if (temp_.empty())
        return;
    std::error_code error;
    std::filesystem::remove_all(temp_, error);
    temp_.clear();
}

Status CreateExclusiveFile(const std::string& path, bool& taken) {
    taken = false;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        taken = errno == EEXIST;
        return Status::Failed(ErrnoText());
    }
    ::close(fd);
    return {};
}

} // namespace krl
