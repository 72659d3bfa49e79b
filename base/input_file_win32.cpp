// Opening a file to read on Windows: CreateFile shared for reading, the kind of file the
// system reports for the handle, then a C runtime descriptor that owns it.
#include "input_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "system_error.h"

namespace krl {

InputFile::~InputFile() {
    if (fd_ >= 0)
        ::_close(fd_);
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::_close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

namespace {

// The refusal of what is not a regular file, in the words of the POSIX build.
Status NotRegular(const char* kind) { return Status::Failed(std::string("it is ") + kind + ", not a regular file"); }

// The C run time's errno for why CreateFile failed, as its own open would set it.
int ErrnoOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_FILENAME_EXCED_RANGE: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    default: return EINVAL;
    }
}

} // namespace

Expected<InputFile> OpenInputFile(const std::string& path, int* openError) {
    int ignored = 0;
    int& why = openError != nullptr ? *openError : ignored;
    why = 0;
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return NotRegular("a folder");
    const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        why = ErrnoOf(error);
        if (error == ERROR_FILE_NOT_FOUND)
            return Status::Failed("no such file");
        if (error == ERROR_PATH_NOT_FOUND)
            return Status::Failed("no such folder");
        return Status::Failed(SystemErrorText(error));
    }
    switch (::GetFileType(file)) {
    case FILE_TYPE_DISK: break;
    case FILE_TYPE_PIPE: ::CloseHandle(file); return NotRegular("a named pipe (FIFO)");
    case FILE_TYPE_CHAR: ::CloseHandle(file); return NotRegular("a character device");
    default: ::CloseHandle(file); return NotRegular("not a file");
    }
    // The descriptor owns the handle from here: closing it closes the file.
    InputFile opened(::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY));
    if (opened.fd() < 0) {
        why = errno != 0 ? errno : EMFILE;
        ::CloseHandle(file);
        return Status::Failed("no descriptor for it");
    }
    return opened;
}

} // namespace krl
