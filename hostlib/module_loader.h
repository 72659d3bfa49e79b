// Loading a format module through the platform's loader. A Module owns the loaded library
// and unloads it when it goes away.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "host_interface.h"

namespace krl {

class Module {
public:
    // Loads the module at path; on failure returns null and says why in *error.
    static std::unique_ptr<Module> Load(const std::string& path, std::string* error);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    PluginEntryProc entry() const { return entry_; }
    // The bytes of resource (type, id), empty when the module has none.
    std::span<const uint8_t> Resource(const char* type, uint16 id) const;
    // A named export, or null.
    void* Symbol(const char* name) const;
    const std::string& path() const { return path_; }

private:
    Module() = default;
    void* library_ = nullptr;
    PluginEntryProc entry_ = nullptr;
    KrlFindResourceProc findResource_ = nullptr;
    std::string path_;
};

} // namespace krl
