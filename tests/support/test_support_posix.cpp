// The shared test fixtures on POSIX: folders from mkdtemp, files as descriptors, and the module
// loaded from the build tree's plug-in folder.
#include "test_support.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace krltest {

ShmDir::ShmDir() {
    // mkdtemp replaces the X's in place, so this must be a writable array; afterwards name holds
    // the real path.
    char name[] = "/dev/shm/krl-mapped-XXXXXX";
    struct statfs fs;
    if (::mkdtemp(name) != nullptr)
        path_ = name;
    // A folder on another filesystem type is removed and path_ emptied, so a caller must test for
    // an empty path; nothing is thrown here.
    if (!path_.empty() && (::statfs(name, &fs) != 0 || static_cast<unsigned long>(fs.f_type) != 0x01021994)) {
        ::rmdir(name);
        path_.clear();
    }
}

ShmDir::~ShmDir() {
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "krltest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away rights on the folder, and removal needs them to list and unlink.
    // Both calls use ec because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

Fd::~Fd() {
    if (fd_ >= 0)
        ::close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

// A failed open gives -1, which Fd holds without closing, so callers check get().
Fd OpenRead(const std::string& path) { return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
Fd OpenWrite(const std::string& path) { return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)); }
Fd OpenReadWrite(const std::string& path) { return Fd(::open(path.c_str(), O_RDWR | O_CLOEXEC)); }

std::string ModuleUnderTestPath() { return KRL_MODULE_PATH; }

} // namespace krltest
