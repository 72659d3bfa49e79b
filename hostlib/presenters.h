// How a module's boxes reach the user. The stand-in system builds each message box and dialog;
// a presenter draws it and supplies the input of the dialog's modal loop. Two presenters live
// here: the terminal presenter of the command-line host, and a scripted presenter that records
// every box and replays prepared input, for tests.
#pragma once

#include <krlwin.h>

#include <string>
#include <vector>

namespace krl {

// Boxes on the controlling terminal: the About box as a framed box with its lines centred,
// closed by Enter or a mouse click in it (not by Escape); a message box with its caption, its
// text (each CR a line break) and an OK prompt answered by Enter. Without a terminal (standard
// input or standard error not a terminal, or the CI variable set) each box is written to
// standard error and closes as if OK were pressed. Stays installed until replaced.
void InstallTerminalPresenter();

// The same presenter over explicit descriptors, for a pseudo-terminal: in for keys and mouse
// reports, out for drawing; terminal says whether to wait for input at all.
KrlwinPresenter TerminalPresenterOn(int in, int out, bool terminal);

// True when boxes can be shown on this process's terminal and answered there.
bool HaveTerminal();

// One input of a script.
struct ScriptedInput {
    KrlwinInput input{};

    static ScriptedInput Enter();
    static ScriptedInput Escape();
    static ScriptedInput Click(int x, int y);
    static ScriptedInput Command(unsigned id);
    static ScriptedInput Message(unsigned message, WPARAM wParam, LPARAM lParam);
};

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
    HWND window;
    HWND owner;
    std::string caption;
    std::string text;
    DWORD style;
    RECT rect; // the dialog's window rectangle when it was drawn
    std::string fontName;
    int pointSize;
    std::vector<ControlSeen> controls;
    int beepsBefore;     // MessageBeep calls seen before this box
    int inputsTaken = 0; // dialog: inputs the loop took while the box was open
    bool ended = false;  // dialog: closed by EndDialog (false: given up when the script ran out)
    INT_PTR result = 0;  // dialog: the value DialogBox returned
};

// Installs itself for its lifetime and puts back the presenter it replaced. Dialogs take
// inputs from the script in order; when it runs out the dialog is given up, so a test never
// hangs. Message boxes are answered with messageBoxAnswer and take no input.
class ScriptedPresenter {
public:
    explicit ScriptedPresenter(std::vector<ScriptedInput> script = {});
    ~ScriptedPresenter();
    ScriptedPresenter(const ScriptedPresenter&) = delete;
    ScriptedPresenter& operator=(const ScriptedPresenter&) = delete;

    void Script(std::vector<ScriptedInput> script);
    size_t InputsLeft() const { return script_.size() - next_; }

    int messageBoxAnswer = IDOK;
    std::vector<BoxSeen> boxes;
    std::vector<UINT> beeps; // the uType of every MessageBeep

    // Boxes of one kind.
    std::vector<BoxSeen> MessageBoxes() const;
    std::vector<BoxSeen> Dialogs() const;

private:
    static int ShowMessageBox(void* self, const KrlwinBox* box);
    static void ShowDialog(void* self, const KrlwinBox* box);
    static int NextInput(void* self, const KrlwinBox* box, KrlwinInput* input);
    static void CloseDialog(void* self, const KrlwinBox* box, int ended, INT_PTR result);
    static void Beep(void* self, UINT type);
    BoxSeen* Open(HWND window);

    std::vector<ScriptedInput> script_;
    size_t next_ = 0;
    KrlwinPresenter previous_;
};

} // namespace krl
