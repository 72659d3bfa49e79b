// Replacing a file only by a complete one. Everything is written to a temporary file in the
// target's folder (so the final rename stays within one file system and is atomic); Commit
// flushes it to the disk and renames it over the target. Until then, and whenever Commit is
// not reached, the target is exactly as it was and the temporary is removed.
#pragma once

#include <string>
#include <vector>

#include "status.h"

namespace krl {

class SafeOutput {
public:
    explicit SafeOutput(std::string target) : target_(std::move(target)) {}
    ~SafeOutput() {
        if (!committed_)
            Discard();
    }
    SafeOutput(const SafeOutput&) = delete;
    SafeOutput& operator=(const SafeOutput&) = delete;

    // Before any work: may the target be replaced? On POSIX it must be a regular file, a link
    // to one, or nothing yet; a FIFO, a device, a folder or a link to one is refused, and so,
    // unless force, is a file with other hard links (a new file would split them) or one that
    // is read-only. A forced replacement leaves a notice for after the commit. Windows checks
    // nothing here: its final move refuses what it cannot replace.
    Status CheckTarget(bool force);
    // What a forced replacement did, one line each, to be told once it is committed.
    const std::vector<std::string>& notices() const { return notices_; }
    // Creates the temporary; fails with the reason when the folder refuses it. On POSIX the
    // new file gets the old one's mode, and its owner and group when the host runs as root.
    Status Create();
    // The temporary for the image writers: a C runtime descriptor.
    int fd() const { return fd_; }
    // The same open file for the module's dataFork: the descriptor itself on POSIX, its
    // HFILE on Windows.
    int moduleHandle() const { return moduleHandle_; }
    const std::string& temporaryPath() const { return temp_; }
    // Flushes to the disk, then renames over the target (POSIX: fsync, rename, fsync of the
    // folder; Windows: FlushFileBuffers, MoveFileEx replacing the target, written through).
    Status Commit();
    // Removes the temporary (also done by the destructor when Commit did not succeed).
    void Discard();

private:
    // Saving through a symbolic link replaces the file it names, not the link.
    Status FollowLink();

    std::string target_;
    bool followed_ = false;
    std::vector<std::string> notices_;
    std::string temp_;
    int fd_ = -1;
    int moduleHandle_ = -1;
    bool committed_ = false;
};

} // namespace krl
