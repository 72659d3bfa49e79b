// Opening a file to read, one way for every reader of the host side: what is not a regular
// file is refused at once, before anything waits on it or reads from it, in words a person
// understands. input_file_posix.cpp and input_file_win32.cpp.
#pragma once

#include <string>
#include <utility>

#include "status.h"

namespace krl {

// An open file to read, as a C runtime descriptor, closed with its owner.
class InputFile {
public:
    InputFile() = default;
    explicit InputFile(int fd) : fd_(fd) {}
    ~InputFile();
    InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    InputFile& operator=(InputFile&& other) noexcept;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // -1 when nothing is open.
    int fd() const { return fd_; }
    // Hands the descriptor to a new owner (fdopen, say), which closes it.
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Opens path to read, or says why not, without the path:
//   "no such file", "no such folder" (a folder on the way is missing, or is a file);
//   "it is a named pipe (FIFO), not a regular file", and so for a folder, a device, a socket;
//   otherwise the system's own reason.
// On POSIX the file is opened without waiting (a named pipe with no writer, or a device,
// would keep a plain open waiting) and looked at through the descriptor, so what was checked
// is what is read; a regular file's descriptor then blocks as usual. On Windows the file is
// shared for reading only while it is open.
// openError, where given, receives the system's error (an errno value, on Windows too) when
// the file could not be opened or looked at, and 0 when it was refused for what it is: for a
// caller that words a file it cannot reach in the system's terms.
Expected<InputFile> OpenInputFile(const std::string& path, int* openError = nullptr);

#ifndef _WIN32
// What a file that is not a regular one is, from its st_mode: "a named pipe (FIFO)", "a folder"...
std::string NonRegularFileKind(unsigned mode);
// The refusal of such a file, as OpenInputFile words it: "it is a folder, not a regular file".
std::string NotRegularFileReason(unsigned mode);
#endif

} // namespace krl
