// Replacing a file only by a complete one, on Windows: the temporary ".<tag>-<process>-<n>" is
// created in the target's folder (so the final move stays on one volume), flushed with
// FlushFileBuffers and moved over the target with MoveFileEx, replacing it and written through
// before it returns.
#include "safe_output.h"

#include "base/paths.h"

#include "base/system_error.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>

namespace krl {


Status SafeOutput::FollowLink() {
    followed_ = true;
    return {};
}

Status SafeOutput::CheckTarget(bool) { return FollowLink(); }

Status SafeOutput::Create() {
    // Short, so that a target name as long as the system allows still leaves room for it.
    const std::string stem = FolderOf(target_) + "\\." + by_.tag + "-" + std::to_string(::GetCurrentProcessId()) + "-";
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD why = ERROR_FILE_EXISTS;
    for (unsigned attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE && why == ERROR_FILE_EXISTS; ++attempt) {
        temp_ = stem + std::to_string(attempt);
        file = ::CreateFileA(temp_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        why = file == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
    }
    if (file == INVALID_HANDLE_VALUE) {
        temp_.clear();
        return Status::Failed("cannot create a temporary file in its folder: " + SystemErrorText(why));
    }
    // The module takes the file as the low 16 bits of dataFork.
    if (reinterpret_cast<uintptr_t>(file) > 0xFFFF) {
        ::CloseHandle(file);
        Discard();
        return Status::Failed("cannot create a temporary file in its folder: the system's handle does not fit 16 bits");
    }
    // The descriptor owns the handle from here: closing it closes the file.
    fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_BINARY | _O_RDWR);
    if (fd_ < 0) {
        ::CloseHandle(file);
        Discard();
        return Status::Failed("cannot create a temporary file in its folder: no descriptor for it");
    }
    moduleHandle_ = static_cast<int>(reinterpret_cast<intptr_t>(file));
    return {};
}

// A rename written through needs no sync of the folder on Windows, nor can a program make one.
std::string SyncFolder(const std::string&) { return {}; }

Status SafeOutput::Commit() {
    if (fd_ < 0) {
        return Status::Failed("nothing to commit");
    }
    if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)))) {
        return Status::Failed("cannot flush to the disk: " + SystemErrorText(::GetLastError()));
    }
    const int closed = ::_close(fd_);
    fd_ = moduleHandle_ = -1;
    if (closed != 0) {
        return Status::Failed("cannot close the temporary file");
    }
    if (!::MoveFileExA(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return Status::Failed("cannot replace the file: " + SystemErrorText(::GetLastError()));
    }
    committed_ = true;
    temp_.clear();
    return {};
}

void SafeOutput::Discard() {
    if (fd_ >= 0)
        ::_close(fd_);
    fd_ = moduleHandle_ = -1;
    if (!temp_.empty() && !committed_)
        ::DeleteFileA(temp_.c_str());
    temp_.clear();
}

} // namespace krl
