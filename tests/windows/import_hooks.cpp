// Import address table hooks on the module under test.
#include "import_hooks.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "test_support.h"

namespace krltest {

namespace {

// Finds the address table entry through which the module calls the named import, or null. The
// offsets in the headers are relative to the load address, hence base + offset throughout. The
// structures are the 32-bit ones, so the module must be a 32-bit image.
void** FindSlot(HMODULE module, const char* dll, const char* name) {
    auto* base = reinterpret_cast<uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0)
        return nullptr;
    for (auto* imp = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name != 0;
         ++imp) {
        // Loading overwrites the table at FirstThunk with addresses, so names can be read only
        // from OriginalFirstThunk; a descriptor without it cannot be searched.
        if (_stricmp(reinterpret_cast<const char*>(base + imp->Name), dll) != 0 || imp->OriginalFirstThunk == 0)
            continue;
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA32*>(base + imp->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + imp->FirstThunk);
        // The two tables run in parallel, so both pointers must advance together, also past
        // imports by ordinal, which have no name to compare.
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL32(names->u1.Ordinal))
                continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) == 0)
                return reinterpret_cast<void**>(&slots->u1.Function);
        }
    }
    return nullptr;
}

// Makes the slot writable just for the store. When the protection cannot be changed, nothing is
// written.
bool Store(void** slot, void* value) {
    DWORD old = 0;
    if (!::VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old))
        return false;
    *slot = value;
    ::VirtualProtect(slot, sizeof *slot, old, &old);
    return true;
}

} // namespace

ImportHook::ImportHook(HMODULE module, const char* dll, const char* name, void* replacement)
    : slot_(FindSlot(module, dll, name)), original_(nullptr) {
    if (slot_ == nullptr)
        throw std::runtime_error(std::string("the module does not import ") + name + " from " + dll);
    // Must be read before the store replaces it. Two hooks on one slot must end in reverse order,
    // since the second keeps the first's replacement as its original.
    original_ = *slot_;
    if (!Store(slot_, replacement))
        throw std::runtime_error("cannot unprotect the module's import table");
}

// A hook that outlives the module (one kept to the end of the program) finds its table gone
// with the module, and has nothing to put back.
ImportHook::~ImportHook() { Store(slot_, original_); }

HMODULE ModuleUnderTest() {
    // Loads the module first, as GetModuleHandleA finds only loaded modules and takes no reference
    // of its own.
    TheModule();
    return ::GetModuleHandleA("Kinorelle.QPI");
}

} // namespace krltest
