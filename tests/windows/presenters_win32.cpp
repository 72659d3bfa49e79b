// The recorder behind tests/windows/presenters.h: the module's USER32 imports pointed at it.
#include "presenters.h"

#include <cstring>
#include <stdexcept>

#include "test_support.h"

namespace krl {

namespace {

// The recorder that takes the calls now. The replacements have USER32's signatures, with no room
// for a context pointer, so they find it here; it must be set as long as the imports are patched.
// Recorders nest: the first patches the imports, a later one only takes over this pointer and
// gives it back when it goes, so they must go in reverse order.
ScriptedPresenter* g_current = nullptr;

int WINAPI RecordMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    ScriptedPresenter& p = *g_current;
    // A null caption or text is recorded as "", since a std::string cannot be built from a null
    // pointer.
    BoxSeen box{krlwinMessageBox, owner, caption != nullptr ? caption : "", text != nullptr ? text : "", type};
    // A running total, not the beeps since the last box: beep, box, beep, box records 1 and then
    // 2.
    box.beepsBefore = static_cast<int>(p.beeps.size());
    box.result = p.messageBoxAnswer;
    p.boxes.push_back(box);
    return p.messageBoxAnswer;
}

BOOL WINAPI RecordMessageBeep(UINT type) {
    g_current->beeps.push_back(type);
    return TRUE;
}

INT_PTR WINAPI RecordDialogBox(HINSTANCE, LPCSTR name, HWND owner, DLGPROC, LPARAM) {
    ScriptedPresenter& p = *g_current;
    BoxSeen box{krlwinDialogBox, owner, "", "", 0};
    // A template is named either by a string or by an integer carried in the pointer's low word; a
    // string name is recorded as -1.
    box.dialogId = IS_INTRESOURCE(name) ? static_cast<int>(reinterpret_cast<uintptr_t>(name)) : -1;
    box.beepsBefore = static_cast<int>(p.beeps.size());
    box.result = p.dialogAnswer;
    p.boxes.push_back(box);
    return p.dialogAnswer;
}

// The import address table slots of module that hold USER32's routine name.
std::vector<void**> ImportSlots(HMODULE module, const char* name) {
    auto* base = reinterpret_cast<uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The loader has put the routine's address in its slot, so slots are found by comparing
    // addresses, not names. A slot already patched no longer matches.
    void* target = reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleA("user32.dll"), name));
    std::vector<void**> slots;
    if (dir.VirtualAddress == 0 || target == nullptr)
        return slots;
    // A descriptor with a zero Name ends the list, and a zero Function ends each table of slots.
    for (auto* imp = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name != 0;
         ++imp) {
        if (_stricmp(reinterpret_cast<const char*>(base + imp->Name), "user32.dll") != 0)
            continue;
        for (auto* thunk = reinterpret_cast<IMAGE_THUNK_DATA32*>(base + imp->FirstThunk); thunk->u1.Function != 0;
             ++thunk) {
            if (reinterpret_cast<void*>(static_cast<uintptr_t>(thunk->u1.Function)) == target)
                slots.push_back(reinterpret_cast<void**>(&thunk->u1.Function));
        }
    }
    return slots;
}

// The table may lie in a read-only page, so the slot is made writable just for the write and its
// old protection is put back.
void Store(void** slot, void* value) {
    DWORD old = 0;
    if (!::VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old))
        throw std::runtime_error("cannot unprotect the module's import table");
    *slot = value;
    ::VirtualProtect(slot, sizeof *slot, old, &old);
}

} // namespace

ScriptedPresenter::ScriptedPresenter() {
    previous_ = g_current;
    g_current = this;
    if (previous_ != nullptr)
        return; // the imports already lead here; this one records until it goes
    krltest::TheModule(); // loaded, so its imports are bound
    HMODULE module = ::GetModuleHandleA("Kinorelle.QPI");
    if (module == nullptr)
        throw std::runtime_error("the module is not loaded");
    const struct {
        const char* name;
        void* replacement;
    } hooks[] = {
        {"MessageBoxA", reinterpret_cast<void*>(&RecordMessageBox)},
        {"MessageBeep", reinterpret_cast<void*>(&RecordMessageBeep)},
        {"DialogBoxParamA", reinterpret_cast<void*>(&RecordDialogBox)},
    };
    for (const auto& hook : hooks)
        for (void** slot : ImportSlots(module, hook.name)) {
            // The original address is saved before Store overwrites it; the destructor needs it.
            patches_.push_back({slot, *slot});
            Store(slot, hook.replacement);
        }
    // A constructor that throws gets no destructor call, so the pointer is put back here.
    if (patches_.empty()) {
        g_current = previous_;
        throw std::runtime_error("the module imports none of the box calls");
    }
}

ScriptedPresenter::~ScriptedPresenter() {
    // The imports are restored before g_current changes, as a replacement called with a null
    // g_current would crash. A nested recorder has no patches, and the loop does nothing.
    for (auto it = patches_.rbegin(); it != patches_.rend(); ++it)
        Store(it->slot, it->original);
    g_current = previous_;
}

std::vector<BoxSeen> ScriptedPresenter::MessageBoxes() const {
    std::vector<BoxSeen> out;
    for (const BoxSeen& b : boxes)
        if (b.kind == krlwinMessageBox)
            out.push_back(b);
    return out;
}

std::vector<BoxSeen> ScriptedPresenter::Dialogs() const {
    std::vector<BoxSeen> out;
    for (const BoxSeen& b : boxes)
        if (b.kind == krlwinDialogBox)
            out.push_back(b);
    return out;
}

} // namespace krl
