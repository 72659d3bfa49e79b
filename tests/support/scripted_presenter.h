// The scripted presenter: it records every box a module shows and replays prepared input, so
// tests see exactly what the module asked the system for. Over the stand-in system
// (scripted_presenter_posix.cpp) it takes the boxes the stand-in builds and drives the dialog's
// modal loop from a script; on Windows (scripted_presenter_win32.cpp) it takes the module's own
// calls of the system's box functions and answers them without showing anything. Fields that
// only the stand-in can see (the window, the layout, the controls) stay empty there.
#pragma once

#ifdef _WIN32
#include <windows.h>
enum KrlwinBoxKind { krlwinMessageBox = 0, krlwinDialogBox = 1 };
#else
#include <krlwin.h>
#endif

#include <string>
#include <vector>

namespace krl {

#ifndef _WIN32
// One input of a script.
struct ScriptedInput {
    KrlwinInput input{};

    static ScriptedInput Enter();
    static ScriptedInput Escape();
    static ScriptedInput Click(int x, int y);
    static ScriptedInput Command(unsigned id);
    static ScriptedInput Message(unsigned message, WPARAM wParam, LPARAM lParam);
};
#endif

struct ControlSeen {
    RECT rect; // pixels, relative to the dialog's client area
    int id;
    DWORD style;
    int classAtom;
    std::string text;
};

// One box as the presenter saw it.
struct BoxSeen {
    KrlwinBoxKind kind;
    HWND window = nullptr;
    HWND owner = nullptr;   // as the module passed it
    std::string caption;    // message box caption; "" for a dialog
    std::string text;       // message box text; "" for a dialog
    DWORD style = 0;        // message box uType
    RECT rect{};            // the dialog's window rectangle when it was drawn
    std::string fontName;
    int pointSize = 0;
    std::vector<ControlSeen> controls;
    int dialogId = 0;       // dialog: the template's integer id, where the system call shows it
    int beepsBefore = 0;    // MessageBeep calls seen before this box
    int inputsTaken = 0;    // dialog: inputs the loop took while the box was open
    bool ended = false;     // dialog: closed by EndDialog (false: given up when the script ran out)
    INT_PTR result = 0;     // what the box returned to the module
};

// Installs itself for its lifetime and puts back the presenter it replaced. Message boxes are
// answered with messageBoxAnswer. Over the stand-in, dialogs take inputs from the script in
// order and are given up when it runs out, so a test never hangs; on Windows they return
// dialogAnswer at once.
class ScriptedPresenter {
public:
#ifndef _WIN32
    explicit ScriptedPresenter(std::vector<ScriptedInput> script = {});
    void Script(std::vector<ScriptedInput> script);
    size_t InputsLeft() const { return script_.size() - next_; }
#else
    ScriptedPresenter();
    INT_PTR dialogAnswer = 0;
#endif
    ~ScriptedPresenter();
    ScriptedPresenter(const ScriptedPresenter&) = delete;
    ScriptedPresenter& operator=(const ScriptedPresenter&) = delete;

    int messageBoxAnswer = IDOK;
    std::vector<BoxSeen> boxes;
    std::vector<UINT> beeps; // the uType of every MessageBeep

    // Boxes of one kind.
    std::vector<BoxSeen> MessageBoxes() const;
    std::vector<BoxSeen> Dialogs() const;

private:
#ifndef _WIN32
    static int ShowMessageBox(void* self, const KrlwinBox* box);
    static void ShowDialog(void* self, const KrlwinBox* box);
    static int NextInput(void* self, const KrlwinBox* box, KrlwinInput* input);
    static void CloseDialog(void* self, const KrlwinBox* box, int ended, INT_PTR result);
    static void Beep(void* self, UINT type);
    BoxSeen* Open(HWND window);

    std::vector<ScriptedInput> script_;
    size_t next_ = 0;
    KrlwinPresenter previous_;
#else
    ScriptedPresenter* previous_ = nullptr;
#endif
};

} // namespace krl
