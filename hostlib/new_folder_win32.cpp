// A new folder whole or not at all, on Windows: CreateDirectory beside the target under a name
// of the process's own, MoveFileEx onto the target's name without replacing what is there.
#include "new_folder.h"

#include "base/paths.h"
#include "base/system_error.h"

#include <windows.h>

#include <filesystem>
#include <system_error>

namespace krl {

// Builds a folder under a temporary name and gives it the target's name only when it is complete.
// Create makes it and records its path in temp_, Commit moves it into place, and Discard deletes
// it with its contents. An empty temp_ means nothing is pending, so Commit then fails and Discard
// does nothing.
Status NewFolder::Create() {
    Discard();
    madeMeanwhile_ = false;
    const std::string stem = FolderOf(target_) + "\\." + tag_ + "-" + std::to_string(::GetCurrentProcessId()) + "-";
    DWORD why = ERROR_ALREADY_EXISTS;
    // Only a taken name leads to another try, with suffixes 0 to 99; any other error ends the loop
    // and is reported.
    for (unsigned attempt = 0; attempt < 100 && why == ERROR_ALREADY_EXISTS; ++attempt) {
        const std::string name = stem + std::to_string(attempt);
        if (::CreateDirectoryA(name.c_str(), nullptr)) {
            temp_ = name;
            return {};
        }
        why = ::GetLastError();
    }
    return Status::Failed("cannot create a temporary folder beside it: " + SystemErrorText(why));
}

Status NewFolder::Commit() {
    if (temp_.empty())
        return Status::Failed("nothing to commit");
    // On failure temp_ keeps its path, so the folder can still be discarded or committed again.
    if (!::MoveFileExA(temp_.c_str(), target_.c_str(), 0)) {
        const DWORD why = ::GetLastError();
        madeMeanwhile_ = why == ERROR_ALREADY_EXISTS || why == ERROR_FILE_EXISTS;
        return Status::Failed("cannot put the folder in place: " + SystemErrorText(why));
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
    // CREATE_NEW checks and creates in one step, so two callers cannot both make the file.
    const HANDLE file =
        ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD why = ::GetLastError();
        taken = why == ERROR_FILE_EXISTS || why == ERROR_ALREADY_EXISTS;
        return Status::Failed(SystemErrorText(why));
    }
    ::CloseHandle(file);
    return {};
}

} // namespace krl
