// The file calls at an offset on a descriptor, one loop for every reader and writer of the host
// side: reads and writes that move every byte asked for and may run on many threads at once, the
// size of the file, its position. A write leaves the file position alone; a read does on POSIX,
// while on Windows it moves the position (file_io_win32.cpp), so whoever reads on from the
// position afterwards sets it first. file_io_posix.cpp (pread, pwrite), file_io_win32.cpp.
#pragma once

#include <cstdint>
#include <span>

#include "status.h"

namespace krl {

// Reads exactly out.size() bytes at offset; false on an error or a short file.
bool ReadAt(int fd, uint64_t offset, std::span<uint8_t> out);
// Writes every byte of bytes at offset.
Status WriteAt(int fd, uint64_t offset, std::span<const uint8_t> bytes);
Expected<uint64_t> FileSize(int fd);
Expected<uint64_t> FilePosition(int fd);

} // namespace krl
