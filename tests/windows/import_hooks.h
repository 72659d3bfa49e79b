// Pointing one import of a loaded module at a routine of the test's own, for as long as the
// hook lives: the module's import address table slot is rewritten and put back afterwards.
// The Windows tests use it to watch and steer the module's calls into the system.
#pragma once

#include <windows.h>

namespace krltest {

class ImportHook {
public:
    // Hooks module's import of name from dll (case-insensitive); throws when the module does
    // not import it.
    ImportHook(HMODULE module, const char* dll, const char* name, void* replacement);
    ~ImportHook();
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;

    // The system's routine, to pass calls on to.
    void* original() const { return original_; }

private:
    void** slot_;
    void* original_;
};

// Data directory index (IMAGE_DIRECTORY_ENTRY_...) of a loaded image, read by the image's own
// width: a PE32 image (32-bit Windows) and a PE32+ one (64-bit) place it differently. Null
// for an image of neither kind.
const IMAGE_DATA_DIRECTORY* ImageDirectory(HMODULE module, int index);
// Whether a loaded image is PE32+, 64-bit code.
bool ImageIs64Bit(HMODULE module);

// The import address table slot through which module calls name from dll (case-insensitive),
// read by the image's own width (PE32 or PE32+); null when it has none, or when the image is
// not of this program's width.
void** ImportSlot(HMODULE module, const char* dll, const char* name);

// The module under test, loaded.
HMODULE ModuleUnderTest();

} // namespace krltest
