// Shared libraries through LoadLibrary, and resources read from the library's resource section
// with FindResource/LoadResource, the platform's own convention.
#include "shared_library.h"

#include <windows.h>

#include <string>

#include "base/system_error.h"

namespace krl {

namespace {
HMODULE Library(void* handle) { return static_cast<HMODULE>(handle); }
} // namespace

Expected<std::unique_ptr<SharedLibrary>> SharedLibrary::Open(const std::string& path) {
    HMODULE handle = ::LoadLibraryA(path.c_str());
    if (handle == nullptr)
        return Status::Failed(SystemErrorText(::GetLastError()));
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle));
}

SharedLibrary::~SharedLibrary() { ::FreeLibrary(Library(handle_)); }

void* SharedLibrary::Symbol(const char* name) const {
    return reinterpret_cast<void*>(::GetProcAddress(Library(handle_), name));
}

// The custom records keep their type names; the version block and the dialog are the
// system's standard types (in their 32-bit forms).
std::span<const uint8_t> SharedLibrary::Resource(const char* type, uint16_t id) const {
    const char* systemType = type;
    if (std::string(type) == "VERSION")
        systemType = RT_VERSION;
    else if (std::string(type) == "DIALOG")
        systemType = RT_DIALOG;
    HRSRC found = ::FindResourceA(Library(handle_), MAKEINTRESOURCEA(id), systemType);
    if (found == nullptr)
        return {};
    HGLOBAL loaded = ::LoadResource(Library(handle_), found);
    const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    if (bytes == nullptr)
        return {};
    return {static_cast<const uint8_t*>(bytes), ::SizeofResource(Library(handle_), found)};
}

std::filesystem::path ExecutableFolder() {
    std::error_code ec;
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n == MAX_PATH)
        return std::filesystem::current_path(ec);
    return std::filesystem::path(std::wstring(self, n)).parent_path();
}

} // namespace krl
