// Module instances: the loader's part of the stand-in. A module registers itself when it is
// loaded and gets a small instance handle by which its resources are found afterwards.
//
// The registry is never destroyed: a host that exits without unloading a module has the
// module's unload routine run by the exit after this library's static objects are gone, and
// that routine still unregisters here. So the registry is a fixed table of plain values with
// no destructor, and registration past its end gives no instance (as a loader out of handles).
#include <cstdint>

#include "winapi/include/krlwin.h"

namespace {

const uintptr_t kMaxModules = 1024;
// Instance n is modules[n - 1]; null once unregistered. Slots are not reused, so a stale
// instance handle never finds another module's resources.
KrlwinResourceLookup modules[kMaxModules];
uintptr_t registered = 0;

bool Known(uintptr_t n) { return n >= 1 && n <= registered; }

} // namespace

extern "C" {

HINSTANCE krlwin_RegisterModule(KrlwinResourceLookup lookup) {
    if (registered == kMaxModules)
        return nullptr;
    modules[registered++] = lookup;
    return reinterpret_cast<HINSTANCE>(registered);
}

void krlwin_UnregisterModule(HINSTANCE instance) {
    const uintptr_t n = reinterpret_cast<uintptr_t>(instance);
    if (Known(n))
        modules[n - 1] = nullptr;
}

KrlwinResourceLookup krlwin_ModuleResources(HINSTANCE instance) {
    const uintptr_t n = reinterpret_cast<uintptr_t>(instance);
    return Known(n) ? modules[n - 1] : nullptr;
}

} // extern "C"
