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

// The module under test, loaded.
HMODULE ModuleUnderTest();

} // namespace krltest
