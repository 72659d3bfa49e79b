// Counters and fault plans on the module's file calls on Windows, through import address table
// hooks: seeks are SetFilePointerEx (and _llseek), reads _lread and _hread, writes _lwrite and
// _hwrite; UnlockSegment is GlobalUnfix there. For a test program that links the module's code
// itself (KRL_HOOK_PROGRAM), the program's own calls are the ones hooked.
#include "file_faults.h"

#include <windows.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "winapi/fault_plan.h"
#include "tests/windows/import_hooks.h"

namespace {

static_assert(krlwin_internal::FaultPlans::kOps == 3);
using krltest::FileCall;
constexpr int krlwinSeek = static_cast<int>(FileCall::seek);
constexpr int krlwinRead = static_cast<int>(FileCall::read);
constexpr int krlwinWrite = static_cast<int>(FileCall::write);
krlwin_internal::FaultPlans plans;
long unlockSegmentCalls = 0;

bool FaultNow(int op) { return plans.FailNow(op); }

struct Hooks {
    std::vector<std::unique_ptr<krltest::ImportHook>> installed;
    void* setFilePointerEx = nullptr;
    void* llseek = nullptr;
    void* lread = nullptr;
    void* hread = nullptr;
    void* lwrite = nullptr;
    void* hwrite = nullptr;
    void* globalUnfix = nullptr;
};
Hooks* g_hooks = nullptr;

template <typename F>
F Original(void* p) {
    return reinterpret_cast<F>(p);
}

BOOL WINAPI CountedSetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method) {
    if (FaultNow(krlwinSeek)) {
        ::SetLastError(ERROR_NEGATIVE_SEEK);
        return FALSE;
    }
    return Original<decltype(&::SetFilePointerEx)>(g_hooks->setFilePointerEx)(file, distance, newPosition, method);
}

LONG WINAPI CountedLlseek(HFILE file, LONG offset, int origin) {
    if (FaultNow(krlwinSeek))
        return -1;
    return Original<decltype(&::_llseek)>(g_hooks->llseek)(file, offset, origin);
}

UINT WINAPI CountedLread(HFILE file, LPVOID buffer, UINT count) {
    if (FaultNow(krlwinRead))
        return static_cast<UINT>(HFILE_ERROR);
    return Original<decltype(&::_lread)>(g_hooks->lread)(file, buffer, count);
}

long WINAPI CountedHread(HFILE file, LPVOID buffer, long count) {
    if (FaultNow(krlwinRead))
        return HFILE_ERROR;
    return Original<decltype(&::_hread)>(g_hooks->hread)(file, buffer, count);
}

UINT WINAPI CountedLwrite(HFILE file, LPCCH buffer, UINT count) {
    if (FaultNow(krlwinWrite))
        return static_cast<UINT>(HFILE_ERROR);
    return Original<decltype(&::_lwrite)>(g_hooks->lwrite)(file, buffer, count);
}

long WINAPI CountedHwrite(HFILE file, LPCCH buffer, long count) {
    if (FaultNow(krlwinWrite))
        return HFILE_ERROR;
    return Original<decltype(&::_hwrite)>(g_hooks->hwrite)(file, buffer, count);
}

BOOL WINAPI CountedGlobalUnfix(HGLOBAL memory) {
    ++unlockSegmentCalls;
    return Original<decltype(&::GlobalUnlock)>(g_hooks->globalUnfix)(memory);
}

// Hooks one import when the module has it (it calls _llseek or GlobalUnfix only in some
// builds); *original gets the system's routine.
void HookIfImported(Hooks& hooks, HMODULE module, const char* name, void* replacement, void** original) {
    try {
        hooks.installed.push_back(std::make_unique<krltest::ImportHook>(module, "kernel32.dll", name, replacement));
        *original = hooks.installed.back()->original();
    } catch (const std::runtime_error&) {
        *original = nullptr;
    }
}

// Installed before main, so that every call of the module counts; kept for the process's life.
const bool installed = [] {
    static Hooks hooks;
#ifdef KRL_HOOK_PROGRAM
    // The module's code is linked into the test program itself.
    HMODULE module = ::GetModuleHandleA(nullptr);
#else
    HMODULE module = krltest::ModuleUnderTest();
#endif
    HookIfImported(hooks, module, "SetFilePointerEx", reinterpret_cast<void*>(&CountedSetFilePointerEx),
                   &hooks.setFilePointerEx);
    HookIfImported(hooks, module, "_llseek", reinterpret_cast<void*>(&CountedLlseek), &hooks.llseek);
    HookIfImported(hooks, module, "_lread", reinterpret_cast<void*>(&CountedLread), &hooks.lread);
    HookIfImported(hooks, module, "_hread", reinterpret_cast<void*>(&CountedHread), &hooks.hread);
    HookIfImported(hooks, module, "_lwrite", reinterpret_cast<void*>(&CountedLwrite), &hooks.lwrite);
    HookIfImported(hooks, module, "_hwrite", reinterpret_cast<void*>(&CountedHwrite), &hooks.hwrite);
    HookIfImported(hooks, module, "GlobalUnfix", reinterpret_cast<void*>(&CountedGlobalUnfix), &hooks.globalUnfix);
    g_hooks = &hooks;
    return hooks.lread != nullptr && hooks.hread != nullptr && hooks.lwrite != nullptr && hooks.hwrite != nullptr &&
           (hooks.setFilePointerEx != nullptr || hooks.llseek != nullptr);
}();

} // namespace

namespace krltest {

void FailNthCall(FileCall op, long k) {
    if (!installed)
        std::abort(); // a fault plan that cannot act would let a test pass on nothing
    plans.FailNth(static_cast<int>(op), k);
}

long CallCount(FileCall op) {
    if (!installed)
        std::abort();
    return plans.Calls(static_cast<int>(op));
}

void ResetCallCounts() {
    plans.Reset();
    unlockSegmentCalls = 0;
}

long UnlockSegmentCalls() { return unlockSegmentCalls; }

} // namespace krltest
