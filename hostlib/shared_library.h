// A shared library opened through the system's loader: dlopen on POSIX
// (shared_library_posix.cpp), LoadLibrary on Windows (shared_library_win32.cpp). It is closed
// when the object goes away. Also the folder of the running program, the one other thing the
// loaders of the two systems find differently.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/status.h"

namespace krl {

class SharedLibrary {
public:
    static Expected<std::unique_ptr<SharedLibrary>> Open(const std::string& path);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // A named export, or null.
    void* Symbol(const char* name) const;
    // The bytes of resource (type, id), empty when there is none: the module's lookup export
    // on POSIX, the resource section on Windows.
    std::span<const uint8_t> Resource(const char* type, uint16_t id) const;

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* handle_;
};

// The folder that holds the running program, where a host looks for the modules it ships with.
std::filesystem::path ExecutableFolder();

} // namespace krl
