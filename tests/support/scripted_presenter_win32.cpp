// The scripted presenter on Windows: while one lives, the module's imports of MessageBoxA,
// MessageBeep and DialogBoxParamA are pointed at it (the module's import address table is
// patched, nothing else changes). It records each box with what the module passed, the texts
// being those the module loaded from its own string table, and answers without showing
// anything, so the shared save tests run headless under Wine.
#include "scripted_presenter.h"

#include <memory>

#include "tests/windows/import_hooks.h"

namespace krl {

namespace {

ScriptedPresenter* g_current = nullptr;

int WINAPI RecordMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    ScriptedPresenter& p = *g_current;
    BoxSeen box{};
    box.kind = krlwinMessageBox;
    box.owner = owner;
    box.caption = caption != nullptr ? caption : "";
    box.text = text != nullptr ? text : "";
    box.style = type;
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
    BoxSeen box{};
    box.kind = krlwinDialogBox;
    box.owner = owner;
    box.dialogId = IS_INTRESOURCE(name) ? static_cast<int>(reinterpret_cast<uintptr_t>(name)) : -1;
    box.beepsBefore = static_cast<int>(p.beeps.size());
    box.result = p.dialogAnswer;
    p.boxes.push_back(box);
    return p.dialogAnswer;
}

// The hooks stay while any recorder lives; the innermost recorder records.
int g_recorders = 0;
std::unique_ptr<krltest::ImportHook> g_hooks[3];

} // namespace

ScriptedPresenter::ScriptedPresenter() {
    if (g_recorders == 0) {
        HMODULE module = krltest::ModuleUnderTest();
        g_hooks[0] = std::make_unique<krltest::ImportHook>(module, "user32.dll", "MessageBoxA",
                                                           reinterpret_cast<void*>(&RecordMessageBox));
        g_hooks[1] = std::make_unique<krltest::ImportHook>(module, "user32.dll", "MessageBeep",
                                                           reinterpret_cast<void*>(&RecordMessageBeep));
        g_hooks[2] = std::make_unique<krltest::ImportHook>(module, "user32.dll", "DialogBoxParamA",
                                                           reinterpret_cast<void*>(&RecordDialogBox));
    }
    ++g_recorders;
    previous_ = g_current;
    g_current = this;
}

ScriptedPresenter::~ScriptedPresenter() {
    g_current = previous_;
    if (--g_recorders == 0)
        for (auto& hook : g_hooks)
            hook.reset();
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
