/*
 * Output goes to a hidden temporary beside the target, and a rename puts it in place in one step.
 * Create must succeed first; the caller then writes through fd(), and Commit sets the mode, syncs,
 * closes and renames. The destructor closes and unlinks what fd_ and temp_ still name, so Commit
 * resets each once it is done with.
 */
#include "safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace krlgimp {

namespace fs = std::filesystem;

SafeFile::~SafeFile() {
    if (fd_ >= 0)
        ::close(fd_);
    if (!temp_.empty())
        ::unlink(temp_.c_str());
}

bool SafeFile::Fail(const std::string& what) {
    error_ = what + ": " + std::strerror(errno);
    return false;
}

bool SafeFile::Create() {
    final_ = target_;
    std::error_code ec;
    // Renaming over a link would replace the link itself, so its destination is resolved first.
    if (fs::is_symlink(fs::symlink_status(target_, ec))) {
        const fs::path resolved = fs::weakly_canonical(fs::path(target_), ec);
        if (ec) {
            error_ = "cannot follow the link: " + ec.message();
            return false;
        }
        final_ = resolved.string();
    }
    const fs::path parent = fs::path(final_).parent_path();
    const std::string name = fs::path(final_).filename().string();
    // The same folder keeps the rename within one file system.
    std::string pattern = (parent.empty() ? fs::path(".") : parent).string() + "/." + name + ".krl-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    fd_ = ::mkstemp(buf.data());
    if (fd_ < 0)
        return Fail("cannot create a temporary file in " + (parent.empty() ? std::string(".") : parent.string()));
    temp_ = buf.data();
    return true;
}

bool SafeFile::Commit() {
    if (fd_ < 0) {
        error_ = "nothing to commit";
        return false;
    }
    struct stat st {};
    mode_t mode;
    if (::stat(final_.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        // umask reports the old mask only by setting a new one, so it is restored at once; 022
        // gives 0644.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (::fchmod(fd_, mode) != 0)
        return Fail("cannot set the permissions of the temporary file");
    if (::fsync(fd_) != 0)
        return Fail("cannot flush the file to disk");
    if (::close(fd_) != 0) {
        // Reset even on failure, so the destructor does not close it again.
        fd_ = -1;
        return Fail("cannot close the file");
    }
    fd_ = -1;
    if (::rename(temp_.c_str(), final_.c_str()) != 0)
        return Fail("cannot replace " + final_);
    temp_.clear();
    return true;
}

} // namespace krlgimp
