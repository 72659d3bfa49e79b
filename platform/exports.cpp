// Everything the module shows its host, in one place: the entry point, the About dialog
// procedure, the exit routine and the resource lookup, plus the load and unload hooks by
// which this platform's loader starts and ends the library. All other symbols are hidden.
// On Windows the names and ordinals come from kinorelle.def, the resources from the module's
// resource section, and the load hooks are DllMain.
#include "krluiwin.h"

#ifdef _WIN32
#define KRL_EXPORT extern "C"
#else
#include <krlwin.h>

#include "resources/resources.h"

#define KRL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

int16 MemError(void) { return errOutOfMemory; }

int WINAPI LibMain(HINSTANCE hInstance, WORD /*wDataSegment*/, WORD wHeapSize, LPSTR /*lpszCmdLine*/) {
    if (wHeapSize != 0)
        UnlockSegment(static_cast<UINT>(-1));
    myInstance = hInstance;
    return 1;
}

KRL_EXPORT int WINAPI WEP(int /*nParam*/) { return 1; }

KRL_EXPORT void ENTRYPOINT1(int16 selector, FormatRecord* stuff, Handle* data, int16* result) {
    if (*data == nullptr) {
        if (selector == selectorAbout) {
            DoAbout1(reinterpret_cast<AboutRecord*>(stuff));
            return;
        }
        *data = stuff->hostNewHdl(static_cast<int32>(sizeof(GlobalData)));
        if (*data == nullptr) {
            *result = MemError();
            return;
        }
        InitGlobals(reinterpret_cast<GlobalData*>(**data));
    }
    GlobalData* globals = reinterpret_cast<GlobalData*>(**data);
    Dispatch(selector, stuff, globals, result);
    // Only the save validation ends these two steps with resultCanceled.
    if (*result == resultCanceled && (selector == selectorOptionsStart || selector == selectorWriteStart))
        DoDialog(globals, invalidImageStringID, 0);
}

KRL_EXPORT INT_PTR CALLBACK ABOUTDLGPROC(HWND hDlg, UINT wMsg, WPARAM wParam, LPARAM lParam) {
    return AboutDlgProc(hDlg, wMsg, wParam, lParam);
}

namespace {

// The module has no local heap of its own.
const WORD kHeapSize = 0;

} // namespace

#ifdef _WIN32

// The system's loader calls this for the library's load and unload; the instance handle is the
// one the dialog and string lookups need.
extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID /*lpvReserved*/) {
    if (fdwReason == DLL_PROCESS_ATTACH)
        return LibMain(hinstDLL, 0, kHeapSize, nullptr) != 0;
    if (fdwReason == DLL_PROCESS_DETACH)
        WEP(0);
    return TRUE;
}

#else

KRL_EXPORT const void* KrlFindResource(const char* type, uint16 id, uint32* size) {
    return FindModuleResource(type, id, size);
}

namespace {

__attribute__((constructor)) void OnLoad() {
    LibMain(krlwin_RegisterModule(&FindModuleResource), 0, kHeapSize, nullptr);
}

__attribute__((destructor)) void OnUnload() {
    WEP(0);
    krlwin_UnregisterModule(myInstance);
}

} // namespace

#endif
