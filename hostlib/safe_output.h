// Replacing a file only by a complete one. Everything is written to a temporary file in the
// target's folder (so the final rename stays within one file system and is atomic); Commit
// flushes it to the disk and renames it over the target. Until then, and whenever Commit is
// not reached, the target is exactly as it was and the temporary is removed.
//
// Where the system allows it (Linux, on a file system that knows O_TMPFILE) the temporary has
// no name until Commit: whatever ends the process, SIGKILL included, it leaves nothing behind.
// Commit names it ".<tag>-XXXXXX" (six letters or digits) for the instant before the rename,
// the one moment a SIGKILL could leave it. Elsewhere (other file systems, other systems) the
// temporary carries that short name from the start (on Windows ".<tag>-<process id>-<n>"); it
// is removed on every failure and stop the process sees, so only a SIGKILL or a crash can
// leave one, beside the target. The name is short, so every name the system allows for the
// target works.
//
// On POSIX the target's folder is opened once, by Create, and the temporary is made, named,
// renamed and removed through that descriptor, never by path: when the folder is renamed or
// moved during a save, the commit still lands in it, under its new name, and a discarded save
// leaves nothing in it.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace krl {

// Who replaces the file, as its temporary and its refusals name it.
struct Replacer {
    // Names the temporary (".<tag>-XXXXXX"), so a leftover shows whose it is; a word.
    std::string tag;
    // What the user gives to replace a file that is refused unforced ("--force"), named in the
    // refusals and the notices; empty when the host offers no way to force.
    std::string forceOption;
};

// What kind of temporary Create makes. The shipped hosts take the default; a test asks for a
// named one to see the path that systems without unnamed files take.
enum class TemporaryKind {
    unnamedWherePossible,
    named,
};

class SafeOutput {
public:
    SafeOutput(std::string target, Replacer by, TemporaryKind kind = TemporaryKind::unnamedWherePossible)
        : target_(std::move(target)), by_(std::move(by)), kind_(kind) {}
    ~SafeOutput() { Discard(); }
    SafeOutput(const SafeOutput&) = delete;
    SafeOutput& operator=(const SafeOutput&) = delete;

    // Before any work: may the target be replaced? On POSIX it must be a regular file, a link
    // to one, or nothing yet; a FIFO, a device, a folder or a link to one is refused, and so,
    // unless force, is a file with other hard links (a new file would split them) or one that
    // is read-only. A forced replacement leaves a notice for after the commit. Windows checks
    // nothing here: its final move refuses what it cannot replace.
    Status CheckTarget(bool force);
    // Refuses a target that is other under another name (a link, a hard link, another path to
    // it): replacing it would destroy what is being read. A target not there yet is no input.
    // role says what other is to the host ("the input ").
    Status RefuseSameFile(const std::string& other, const std::string& role) const;
    // What a forced replacement did, one line each, to be told once it is committed.
    const std::vector<std::string>& notices() const { return notices_; }
    // Creates the temporary; fails with the reason when the folder refuses it. On POSIX the
    // new file gets the old one's mode, and its owner and group when the host runs as root.
    Status Create();
    // The temporary, as a C runtime descriptor open for reading and writing.
    int fd() const { return fd_; }
    // The same open file for the module's dataFork: the descriptor itself on POSIX, its
    // HFILE on Windows.
    int moduleHandle() const { return moduleHandle_; }
    // True when the temporary has no name (it vanishes with the process).
    bool temporaryIsUnnamed() const { return fd_ >= 0 && temp_.empty(); }
    // The temporary's path while it has a name; empty while it has none, before Create and
    // after Commit or Discard.
    const std::string& temporaryPath() const { return temp_; }
    // Flushes to the disk, then renames over the target (POSIX: fsync, a name for an unnamed
    // temporary, renameat, fsync of the folder; Windows: FlushFileBuffers, MoveFileEx
    // replacing the target, written through). A failure before the rename leaves the target
    // as it was; one after it (the folder cannot be opened, synced or closed) leaves the new
    // file in place and fails all the same, saying that the file may not survive a crash:
    // committed() tells the two apart.
    Status Commit();
    // True once the new file has replaced the target, also when Commit failed after that.
    bool committed() const { return committed_; }
    // Why the folder's sync failed after the rename (the system's words); empty otherwise.
    const std::string& syncError() const { return syncError_; }
    // Removes the temporary (also done by the destructor when Commit did not succeed).
    void Discard();

private:
    // Saving through a symbolic link replaces the file it names, not the link.
    Status FollowLink();

    std::string target_;
    Replacer by_;
    TemporaryKind kind_;
    bool followed_ = false;
    std::vector<std::string> notices_;
    std::string temp_;
    int folder_ = -1; // POSIX: the target's folder, from Create until the end
    int fd_ = -1;
    int moduleHandle_ = -1;
    bool committed_ = false;
    std::string syncError_;
};

// What a host checks before it replaces output: that it is not the host's own input, and that
// it is a file it may replace (a hard-linked or read-only one only with force); else the
// failure's one line about output (out's file as the host names it).
Status CheckReplacing(SafeOutput& out, const std::string& output, const std::string& input, bool force);

// What Commit says when the rename was made but the folder's sync failed for why.
std::string SyncFailedText(const std::string& why);

// Syncs folder itself, so that an entry made in it (a file renamed in, a folder made) reaches
// the disk: "" when done, else the system's reason. Windows has no such sync and says "".
std::string SyncFolder(const std::string& folder);

} // namespace krl
