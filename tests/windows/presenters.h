// The scripted presenter of hostlib/presenters.h, for the Windows build. On Linux the stand-in
// system builds each box and hands it to a presenter; here the boxes are the real system's, so
// the recorder takes the module's own calls instead: while it lives, the module's imports of
// MessageBoxA, MessageBeep and DialogBoxParamA are pointed at it (the module's import address
// table is patched, nothing else changes). It records each box with what the module passed,
// the texts being those the module loaded from its own string table, and answers without
// showing anything, so the shared save tests run headless under Wine.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace krl {

enum KrlwinBoxKind { krlwinMessageBox = 0, krlwinDialogBox = 1 };

struct BoxSeen {
    KrlwinBoxKind kind;
    HWND owner;          // as the module passed it
    std::string caption; // message box caption; "" for a dialog
    std::string text;    // message box text; "" for a dialog
    DWORD style;         // message box uType; 0 for a dialog
    int dialogId = 0;    // dialog: the template's integer id
    int beepsBefore = 0; // MessageBeep calls seen before this box
    INT_PTR result = 0;  // what the call returned to the module
};

class ScriptedPresenter {
public:
    ScriptedPresenter();
    ~ScriptedPresenter();
    ScriptedPresenter(const ScriptedPresenter&) = delete;
    ScriptedPresenter& operator=(const ScriptedPresenter&) = delete;

    int messageBoxAnswer = IDOK;
    INT_PTR dialogAnswer = 0;
    std::vector<BoxSeen> boxes;
    std::vector<UINT> beeps; // the uType of every MessageBeep

    std::vector<BoxSeen> MessageBoxes() const;
    std::vector<BoxSeen> Dialogs() const;

private:
    ScriptedPresenter* previous_ = nullptr;
};

} // namespace krl
