// Opening a file to read on Windows: CreateFile shared for reading, the kind of file the
// system reports for the handle, then a C runtime descriptor that owns it.
#include "input_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdint>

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

Expected<InputFile> OpenInputFile(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return Status::Failed("it is a folder, not a regular file");
    const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD why = ::GetLastError();
        if (why == ERROR_FILE_NOT_FOUND)
            return Status::Failed("no such file");
        if (why == ERROR_PATH_NOT_FOUND)
            return Status::Failed("no such folder");
        return Status::Failed(SystemErrorText(why));
    }
    switch (::GetFileType(file)) {
    case FILE_TYPE_DISK: break;
    case FILE_TYPE_PIPE: ::CloseHandle(file); return Status::Failed("it is a named pipe (FIFO), not a regular file");
    case FILE_TYPE_CHAR: ::CloseHandle(file); return Status::Failed("it is a character device, not a regular file");
    default: ::CloseHandle(file); return Status::Failed("it is not a file, not a regular file");
    }
    // The descriptor owns the handle from here: closing it closes the file.
    InputFile opened(::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY));
    if (opened.fd() < 0) {
        ::CloseHandle(file);
        return Status::Failed("no descriptor for it");
    }
    return opened;
}

} // namespace krl
