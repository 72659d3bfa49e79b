// An export's output: a temporary file in the target's folder that replaces the target only
// when the whole export succeeded. Until Commit, and after any failure, the target is as it
// was and the temporary is removed when the object goes.
#pragma once

#include <string>

namespace krlgimp {

class SafeFile {
public:
    explicit SafeFile(std::string target) : target_(std::move(target)) {}
    ~SafeFile();
    SafeFile(const SafeFile&) = delete;
    SafeFile& operator=(const SafeFile&) = delete;

    // Creates the temporary (readable and writable) beside the file the target names, through
    // a symbolic link when the target is one.
    bool Create();
    int fd() const { return fd_; }
    // Flushes the temporary to disk, gives it the target's permissions (or those a new file
    // gets) and renames it over the target.
    bool Commit();
    const std::string& error() const { return error_; }

private:
    bool Fail(const std::string& what);
    std::string target_;
    std::string final_; // the file replaced: the target, or what its link names
    std::string temp_;
    int fd_ = -1;
    std::string error_;
};

} // namespace krlgimp
