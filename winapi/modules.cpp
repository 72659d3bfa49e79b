// Module instances: the loader's part of the stand-in. A module registers itself when it is
// loaded and gets a small instance handle by which its resources are found afterwards.
#include <cstdint>
#include <vector>

#include "include/krlwin.h"

namespace {
std::vector<KrlwinResourceLookup> modules; // instance n is modules[n - 1]; null once unregistered
}

extern "C" {

HINSTANCE krlwin_RegisterModule(KrlwinResourceLookup lookup) {
    modules.push_back(lookup);
    return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(modules.size()));
}

void krlwin_UnregisterModule(HINSTANCE instance) {
    uintptr_t n = reinterpret_cast<uintptr_t>(instance);
    if (n >= 1 && n <= modules.size())
        modules[n - 1] = nullptr;
}

KrlwinResourceLookup krlwin_ModuleResources(HINSTANCE instance) {
    uintptr_t n = reinterpret_cast<uintptr_t>(instance);
    return n >= 1 && n <= modules.size() ? modules[n - 1] : nullptr;
}

} // extern "C"
