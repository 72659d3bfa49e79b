// Module loading on Windows: LoadLibrary, the entry point by name, and the registration
// records read from the module's resource section with FindResource/LoadResource, the
// platform's own convention (the Linux build's lookup export stands in for it).
#include "module_loader.h"

#include <windows.h>

namespace krl {

namespace {

std::string LastErrorText() {
    char text[256] = "";
    const DWORD code = ::GetLastError();
    if (::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                         sizeof text, nullptr) == 0)
        return "cannot be loaded (error " + std::to_string(code) + ")";
    std::string why = text;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r'))
        why.pop_back();
    return why;
}

HMODULE Library(void* library) { return static_cast<HMODULE>(library); }

} // namespace

std::unique_ptr<Module> Module::Load(const std::string& path, std::string* error) {
    HMODULE library = ::LoadLibraryA(path.c_str());
    if (library == nullptr) {
        *error = LastErrorText();
        return nullptr;
    }
    auto entry = reinterpret_cast<PluginEntryProc>(reinterpret_cast<void*>(::GetProcAddress(library, "ENTRYPOINT1")));
    if (entry == nullptr) {
        ::FreeLibrary(library);
        *error = "not a format module: it has no ENTRYPOINT1";
        return nullptr;
    }
    std::unique_ptr<Module> module(new Module);
    module->library_ = library;
    module->entry_ = entry;
    module->path_ = path;
    return module;
}

Module::~Module() {
    if (library_ != nullptr)
        ::FreeLibrary(Library(library_));
}

// The custom records keep their type names; the version block and the dialog are the
// system's standard types (in their 32-bit forms).
std::span<const uint8_t> Module::Resource(const char* type, uint16 id) const {
    const char* systemType = type;
    if (std::string(type) == "VERSION")
        systemType = RT_VERSION;
    else if (std::string(type) == "DIALOG")
        systemType = RT_DIALOG;
    HRSRC found = ::FindResourceA(Library(library_), MAKEINTRESOURCEA(id), systemType);
    if (found == nullptr)
        return {};
    HGLOBAL loaded = ::LoadResource(Library(library_), found);
    const void* bytes = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    if (bytes == nullptr)
        return {};
    return {static_cast<const uint8_t*>(bytes), ::SizeofResource(Library(library_), found)};
}

void* Module::Symbol(const char* name) const {
    return reinterpret_cast<void*>(::GetProcAddress(Library(library_), name));
}

} // namespace krl
