// Module loading over dlopen.
#include "module_loader.h"

#include <dlfcn.h>

namespace krl {

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error) {
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        *error = why != nullptr ? why : "cannot be loaded";
        return nullptr;
    }
    auto entry = reinterpret_cast<PluginEntryProc>(::dlsym(library, "ENTRYPOINT1"));
    if (entry == nullptr) {
        ::dlclose(library);
        *error = "not a format module: it has no ENTRYPOINT1";
        return nullptr;
    }
    std::unique_ptr<Module> module(new Module);
    module->library_ = library;
    module->entry_ = entry;
    module->findResource_ = reinterpret_cast<KrlFindResourceProc>(::dlsym(library, KRL_RESOURCE_LOOKUP_NAME));
    module->path_ = path;
    return module;
}

Module::~Module() {
    if (library_ != nullptr)
        ::dlclose(library_);
}

std::span<const uint8_t> Module::Resource(const char* type, uint16 id) const {
    if (findResource_ == nullptr)
        return {};
    uint32 size = 0;
    const void* bytes = findResource_(type, id, &size);
    if (bytes == nullptr)
        return {};
    return {static_cast<const uint8_t*>(bytes), size};
}

void* Module::Symbol(const char* name) const { return ::dlsym(library_, name); }

} // namespace krl
