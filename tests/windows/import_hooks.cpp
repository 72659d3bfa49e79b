// Import address table hooks on the module under test.
#include "import_hooks.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/support/test_support.h"

namespace krltest {

namespace {

// The slot of name in the import descriptors of dll, with thunks of the image's own width:
// IMAGE_THUNK_DATA32 in a PE32 image, IMAGE_THUNK_DATA64 in a PE32+ one.
template <typename Thunk, typename Int>
void** FindSlotIn(uint8_t* base, const IMAGE_DATA_DIRECTORY& dir, const char* dll, const char* name,
                  Int ordinalFlag) {
    if (dir.VirtualAddress == 0)
        return nullptr;
    for (auto* imp = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name != 0;
         ++imp) {
        if (_stricmp(reinterpret_cast<const char*>(base + imp->Name), dll) != 0 || imp->OriginalFirstThunk == 0)
            continue;
        const auto* names = reinterpret_cast<const Thunk*>(base + imp->OriginalFirstThunk);
        auto* slots = reinterpret_cast<Thunk*>(base + imp->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if ((names->u1.Ordinal & ordinalFlag) != 0)
                continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) == 0)
                return reinterpret_cast<void**>(&slots->u1.Function);
        }
    }
    return nullptr;
}

} // namespace

const IMAGE_DATA_DIRECTORY* ImageDirectory(HMODULE module, int index) {
    auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const uint8_t* ntAt = base + dos->e_lfanew;
    // The two headers agree up to the optional header's magic, which names the image's width.
    switch (reinterpret_cast<const IMAGE_NT_HEADERS32*>(ntAt)->OptionalHeader.Magic) {
    case IMAGE_NT_OPTIONAL_HDR32_MAGIC:
        return &reinterpret_cast<const IMAGE_NT_HEADERS32*>(ntAt)->OptionalHeader.DataDirectory[index];
    case IMAGE_NT_OPTIONAL_HDR64_MAGIC:
        return &reinterpret_cast<const IMAGE_NT_HEADERS64*>(ntAt)->OptionalHeader.DataDirectory[index];
    default:
        return nullptr;
    }
}

bool ImageIs64Bit(HMODULE module) {
    auto* base = reinterpret_cast<const uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    return reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew)->OptionalHeader.Magic ==
           IMAGE_NT_OPTIONAL_HDR64_MAGIC;
}

void** ImportSlot(HMODULE module, const char* dll, const char* name) {
    auto* base = reinterpret_cast<uint8_t*>(module);
    const IMAGE_DATA_DIRECTORY* dir = ImageDirectory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (dir == nullptr)
        return nullptr;
    // The slot is patched with a pointer of this program: only an image of its own width has
    // slots of that size.
    if (ImageIs64Bit(module) != (sizeof(void*) == 8))
        return nullptr;
    if (ImageIs64Bit(module))
        return FindSlotIn<IMAGE_THUNK_DATA64>(base, *dir, dll, name, IMAGE_ORDINAL_FLAG64);
    return FindSlotIn<IMAGE_THUNK_DATA32>(base, *dir, dll, name, IMAGE_ORDINAL_FLAG32);
}

namespace {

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
    : slot_(ImportSlot(module, dll, name)), original_(nullptr) {
    if (slot_ == nullptr)
        throw std::runtime_error(std::string("the module does not import ") + name + " from " + dll);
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
