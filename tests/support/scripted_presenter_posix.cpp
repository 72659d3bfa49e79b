// The scripted presenter over the stand-in system: a C callback table over the presenter
// object, which the stand-in calls while a box is up.
#include "scripted_presenter.h"

#include <algorithm>
#include <utility>

namespace krl {

ScriptedInput ScriptedInput::Enter() {
    ScriptedInput s;
    s.input.kind = krlwinKeyEnter;
    return s;
}

ScriptedInput ScriptedInput::Escape() {
    ScriptedInput s;
    s.input.kind = krlwinKeyEscape;
    return s;
}

ScriptedInput ScriptedInput::Click(int x, int y) {
    ScriptedInput s;
    s.input.kind = krlwinClick;
    s.input.x = x;
    s.input.y = y;
    return s;
}

ScriptedInput ScriptedInput::Command(unsigned id) {
    ScriptedInput s;
    s.input.kind = krlwinCommand;
    s.input.id = id;
    return s;
}

ScriptedInput ScriptedInput::Message(unsigned message, WPARAM wParam, LPARAM lParam) {
    ScriptedInput s;
    s.input.kind = krlwinMessage;
    s.input.message = message;
    s.input.wParam = wParam;
    s.input.lParam = lParam;
    return s;
}

namespace {

// Copies the box into values the test can keep. The initializers go by position in BoxSeen: the
// empty braces are controls, filled below, and the 0 is dialogId, so a field inserted before
// beepsBefore shifts what follows.
BoxSeen Seen(const KrlwinBox* box, int beepsBefore) {
    BoxSeen seen{box->kind,
                 box->window,
                 box->owner,
                 box->caption,
                 box->text,
                 box->style,
                 box->rect,
                 box->fontName,
                 box->pointSize,
                 {},
                 0,
                 beepsBefore};
    for (int i = 0; i < box->controlCount; ++i) {
        const KrlwinControl& c = box->controls[i];
        // Position and size become edges: x 10 with cx 50 gives left 10, right 60.
        seen.controls.push_back({RECT{c.x, c.y, c.x + c.cx, c.y + c.cy}, c.id, c.style, c.classAtom, c.text});
    }
    return seen;
}

ScriptedPresenter& Self(void* self) { return *static_cast<ScriptedPresenter*>(self); }

} // namespace

ScriptedPresenter::ScriptedPresenter(std::vector<ScriptedInput> script) : script_(std::move(script)) {
    KrlwinPresenter p{};
    p.context = this;
    p.ShowMessageBox = &ShowMessageBox;
    p.ShowDialog = &ShowDialog;
    p.NextInput = &NextInput;
    p.CloseDialog = &CloseDialog;
    p.Beep = &Beep;
    // The table holds a raw pointer to this object, so nested presenters must be destroyed in
    // reverse order; otherwise a destructor reinstates the table of one already gone.
    previous_ = krlwin_SetPresenter(&p);
}

ScriptedPresenter::~ScriptedPresenter() { krlwin_SetPresenter(&previous_); }

void ScriptedPresenter::Script(std::vector<ScriptedInput> script) {
    script_ = std::move(script);
    // Without this reset, a two-input script set after five were taken would count as used up, and
    // InputsLeft would wrap below zero.
    next_ = 0;
}

std::vector<BoxSeen> ScriptedPresenter::MessageBoxes() const {
    std::vector<BoxSeen> out;
    std::copy_if(boxes.begin(), boxes.end(), std::back_inserter(out),
                 [](const BoxSeen& b) { return b.kind == krlwinMessageBox; });
    return out;
}

std::vector<BoxSeen> ScriptedPresenter::Dialogs() const {
    std::vector<BoxSeen> out;
    std::copy_if(boxes.begin(), boxes.end(), std::back_inserter(out),
                 [](const BoxSeen& b) { return b.kind == krlwinDialogBox; });
    return out;
}

// Searches newest first, so if two recorded dialogs share a window value the later one is found.
// The pointer goes into boxes and is valid only until the next box is appended.
BoxSeen* ScriptedPresenter::Open(HWND window) {
    for (auto it = boxes.rbegin(); it != boxes.rend(); ++it)
        if (it->kind == krlwinDialogBox && it->window == window)
            return &*it;
    return nullptr;
}

int ScriptedPresenter::ShowMessageBox(void* self, const KrlwinBox* box) {
    ScriptedPresenter& s = Self(self);
    s.boxes.push_back(Seen(box, static_cast<int>(s.beeps.size())));
    return s.messageBoxAnswer;
}

void ScriptedPresenter::ShowDialog(void* self, const KrlwinBox* box) {
    ScriptedPresenter& s = Self(self);
    s.boxes.push_back(Seen(box, static_cast<int>(s.beeps.size())));
}

int ScriptedPresenter::NextInput(void* self, const KrlwinBox* box, KrlwinInput* input) {
    ScriptedPresenter& s = Self(self);
    // With the script used up, 0 is returned and input is left unwritten.
    if (s.next_ >= s.script_.size())
        return 0;
    *input = s.script_[s.next_++].input;
    if (BoxSeen* seen = s.Open(box->window))
        ++seen->inputsTaken;
    return 1;
}

void ScriptedPresenter::CloseDialog(void* self, const KrlwinBox* box, int ended, INT_PTR result) {
    if (BoxSeen* seen = Self(self).Open(box->window)) {
        seen->ended = ended != 0;
        seen->result = result;
    }
}

void ScriptedPresenter::Beep(void* self, UINT type) { Self(self).beeps.push_back(type); }

} // namespace krl
