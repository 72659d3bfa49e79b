// A new folder that appears whole or not at all. Create makes a temporary folder beside the
// target, in the same parent (so the final rename stays within one file system); the files go
// into it; Commit renames it onto the target's name, which must still be free, so the folder
// shows with everything in it or not at all. The rename reaches the disk with a sync of the
// parent (SyncFolder of safe_output.h), which the caller makes and checks once it is done. Whenever Commit is not
// reached, or fails, the temporary and every file in it are removed.
//
// A folder that another process makes under the target's name in the meantime is never
// replaced: Commit then fails with madeMeanwhile() true. On Linux the rename itself refuses an
// existing name (renameat2 with RENAME_NOREPLACE); where the file system or the system has no
// such rename, the name is checked free first and the rename refuses a folder that holds
// anything, so only an empty folder made between the check and the rename could be replaced.
// On Windows MoveFileEx without MOVEFILE_REPLACE_EXISTING refuses any existing name.
//
// The temporary is ".<tag>-XXXXXX" on POSIX (six letters or digits), ".<tag>-<process id>-<n>"
// on Windows: short, so every name the system allows for the target works, and hidden. Only a
// SIGKILL or a crash can leave one behind.
#pragma once

#include <string>

#include "base/status.h"

namespace krl {

class NewFolder {
public:
    // target: the folder to make, with no separator at its end; tag names the temporary.
    NewFolder(std::string target, std::string tag) : target_(std::move(target)), tag_(std::move(tag)) {}
    ~NewFolder() { Discard(); }
    NewFolder(const NewFolder&) = delete;
    NewFolder& operator=(const NewFolder&) = delete;

    // Makes the temporary folder (with the permissions of a new folder) in the target's
    // parent, which must exist; fails with the reason when the parent refuses it.
    Status Create();
    // The temporary folder, where the files go; empty before Create and after Commit or Discard.
    const std::string& path() const { return temp_; }
    // Renames the temporary onto the target's name, unless something has that name by now.
    Status Commit();
    // True when Commit failed because the target's name was taken in the meantime.
    bool madeMeanwhile() const { return madeMeanwhile_; }
    // Removes the temporary and everything in it (also done by the destructor).
    void Discard();

private:
    std::string target_;
    std::string tag_;
    std::string temp_;
    bool madeMeanwhile_ = false;
};

// Makes an empty file at path only when nothing has that name yet (O_CREAT | O_EXCL; on
// Windows CREATE_NEW), so that of several processes making it at once exactly one succeeds.
// taken is set when the name was there already; the status then fails as well.
Status CreateExclusiveFile(const std::string& path, bool& taken);

} // namespace krl
