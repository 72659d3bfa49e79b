// Loading a format module: the library through the system's loader, its entry point
// ENTRYPOINT1 and its resources. A Module owns the loaded library and unloads it when it goes
// away.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "host/host_interface.h"
#include "shared_library.h"
#include "base/status.h"

namespace krl {

class Module {
public:
    // Loads the module at path; a library without ENTRYPOINT1 is no format module. When the
    // system's loader refuses the file, loaderRefused (if given) is set.
    static Expected<std::unique_ptr<Module>> Load(const std::string& path, bool* loaderRefused = nullptr);

    PluginEntryProc entry() const { return entry_; }
    // The bytes of resource (type, id), empty when the module has none.
    std::span<const uint8_t> Resource(const char* type, uint16 id) const { return library_->Resource(type, id); }
    // A named export, or null.
    void* Symbol(const char* name) const { return library_->Symbol(name); }
    const std::string& path() const { return path_; }

private:
    Module() = default;
    std::unique_ptr<SharedLibrary> library_;
    PluginEntryProc entry_ = nullptr;
    std::string path_;
};

} // namespace krl
