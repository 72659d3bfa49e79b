// Shared libraries through dlopen; resources through the module's lookup export, which stands
// in for the resource section a Windows module has.
#include "shared_library.h"

#include <dlfcn.h>
#include <sys/resource.h>

#include <cctype>

#include "host/host_interface.h"

namespace krl {

namespace {

// The loader's words for a mapping or an allocation it was refused ("failed to map segment
// from shared object", "cannot map zero-fill pages", "cannot allocate memory") never say that
// memory ran out; under an address-space limit (ulimit -v) that is what they mean.
std::string WithMemoryLimit(std::string why) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return why;
    std::string lower = why;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"map", "memory", "allocate", "tls"})
        if (lower.find(word) != std::string::npos)
            return why + ": not enough memory within the limit of " + std::to_string(limit.rlim_cur >> 20) +
                   " MB of address space (ulimit -v)";
    return why;
}

} // namespace

Expected<std::unique_ptr<SharedLibrary>> SharedLibrary::Open(const std::string& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        return Status::Failed(WithMemoryLimit(why != nullptr ? why : "cannot be loaded"));
    }
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle));
}

SharedLibrary::~SharedLibrary() { ::dlclose(handle_); }

void* SharedLibrary::Symbol(const char* name) const { return ::dlsym(handle_, name); }

std::span<const uint8_t> SharedLibrary::Resource(const char* type, uint16_t id) const {
    // The lookup goes through Symbol, so a module without this export counts as one that has no
    // resources.
    auto find = reinterpret_cast<KrlFindResourceProc>(Symbol(KRL_RESOURCE_LOOKUP_NAME));
    if (find == nullptr)
        return {};
    uint32 size = 0;
    const void* bytes = find(type, id, &size);
    if (bytes == nullptr)
        return {};
    // A view of the module's own bytes, not a copy.
    return {static_cast<const uint8_t*>(bytes), size};
}

std::filesystem::path ExecutableFolder() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Where the /proc link cannot be read, the current folder stands in.
    if (ec)
        return std::filesystem::current_path(ec);
    return exe.parent_path();
}

} // namespace krl
