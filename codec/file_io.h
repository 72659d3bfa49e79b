// The few file calls the PNG engines make on a descriptor, where the systems differ: reads and
// writes at an offset that leave the file position alone and may run on many threads at once,
// the size of the file, its position.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "host_types.h"

namespace krlcodec {

// A descriptor open for reading in binary mode, not inherited by programs the host starts;
// negative with errno set on failure. The open itself never waits (on POSIX a named pipe with
// no writer would keep a plain open waiting forever).
int OpenForReading(const std::string& path);
// Refuses at once, before anything is read, a path that is not a regular file: a named pipe
// would keep its reader waiting, a device never ends, a folder holds no image. "cannot open: it
// is a named pipe (FIFO), not a regular file"; a path that cannot be opened gives the system's
// reason.
Status CheckRegularFile(const std::string& path);
void CloseFile(int fd);

// Reads exactly out.size() bytes at offset; false on an error or a short file.
bool ReadAt(int fd, uint64_t offset, std::span<uint8_t> out);
// Writes every byte of bytes at offset.
Status WriteAt(int fd, uint64_t offset, std::span<const uint8_t> bytes);
Expected<uint64_t> FileSize(int fd);
Expected<uint64_t> FilePosition(int fd);

} // namespace krlcodec
