// The stand-in's USER calls on their own: windows and the screen, LoadString's cut to the
// buffer, the message box and a dialog's modal loop with and without a presenter. A test
// module registered here supplies the strings and templates.
#include <krlwin.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/scripted_presenter.h"
#include "tests/support/test_support.h"

namespace {

using krl::ScriptedInput;
using krl::ScriptedPresenter;

// A 16-bit dialog template: no DS_SETFONT, a caption, a class given by name, a button with
// creation data, then a static text.
const uint8_t kPlainDialog[] = {
    0x00, 0x00, 0x00, 0x80,             // WS_POPUP
    2,                                  // two controls
    10, 0, 20, 0, 100, 0, 50, 0,        // at 10, 20, 100 x 50 units
    0,                                  // no menu
    'M', 'y', 'C', 0,                   // class by name
    'T', 'i', 't', 'l', 'e', 0,         // caption
    1, 0, 2, 0, 30, 0, 10, 0, 7, 0,     // control: 1, 2, 30 x 10, id 7
    0x00, 0x00, 0x01, 0x50,             // style
    0x80,                               // button
    'O', 'K', 0,                        // text
    2, 0xAA, 0xBB,                      // two bytes of creation data
    4, 0, 8, 0, 40, 0, 8, 0, 0xFF, 0xFF, // control: 4, 8, 40 x 8, id -1
    0x01, 0x00, 0x02, 0x50,             // style
    'E', 'd', 'i', 't', 0,              // class by name
    'h', 'i', 0,                        // text
    0,                                  // no creation data
};
// The header announces three controls but the bytes stop halfway through the dialog's height, so a
// reader that checks bounds has to give up before the menu, class and caption.
const uint8_t kTruncatedDialog[] = {0x00, 0x00, 0x00, 0x80, 3, 0, 0, 0, 0, 10, 0, 10};

// Sixteen characters; sizeof also counts the closing zero, so the resource is 17 bytes long.
const char kLongString[] = "0123456789abcdef";

const void* TestResources(const char* type, uint16_t id, uint32_t* size) {
    struct Entry {
        const char* type;
        uint16_t id;
        const void* bytes;
        uint32_t size;
    } const entries[] = {
        {"DIALOG", 1, kPlainDialog, sizeof kPlainDialog},
        {"DIALOG", 2, kTruncatedDialog, sizeof kTruncatedDialog},
        {"STRING", 5, kLongString, sizeof kLongString},
    };
    for (const Entry& e : entries) {
        if (std::strcmp(e.type, type) == 0 && e.id == id) {
            *size = e.size;
            // The table is local, but its pointers lead to arrays of static lifetime, so the bytes
            // stay valid after the return.
            return e.bytes;
        }
    }
    *size = 0;
    return nullptr;
}

class StandIn : public ::testing::Test {
protected:
    // Registering gives the instance handle under which LoadString and the dialog calls reach
    // TestResources.
    void SetUp() override { instance = krlwin_RegisterModule(&TestResources); }
    void TearDown() override {
        krlwin_UnregisterModule(instance);
        // The screen size outlives a test, and other tests count on 640 x 480, so it is put back
        // even after a test that changed it.
        krlwin_SetScreenSize(640, 480);
    }
    HINSTANCE instance = nullptr;
};

// A dialog procedure that closes on IDOK with 42 and counts what it was sent.
struct Calls {
    int init = 0;
    std::vector<UINT> messages;
    LPARAM initParam = 0;
};
// A dialog procedure is a plain function with no object to write to, so its record is kept here. A
// test that looks at it first resets it with calls = {}.
Calls calls;

// Only IDOK ends the dialog, and 42 then becomes the return value of the DialogBox call. Other
// commands are recorded and leave it open.
INT_PTR CALLBACK CountingProc(HWND hDlg, UINT msg, WPARAM wParam, LPARAM lParam) {
    calls.messages.push_back(msg);
    if (msg == WM_INITDIALOG) {
        ++calls.init;
        calls.initParam = lParam;
    }
    if (msg == WM_COMMAND && wParam == IDOK)
        EndDialog(hDlg, 42);
    return 0;
}

// Ends the dialog during its own start, before it is shown or takes any input.
INT_PTR CALLBACK EndsAtOnceProc(HWND hDlg, UINT msg, WPARAM, LPARAM) {
    if (msg == WM_INITDIALOG)
        EndDialog(hDlg, 9);
    return 0;
}

TEST_F(StandIn, LoadStringCutsToTheBufferAsWindowsDoes) {
    struct Case {
        HINSTANCE (*which)(HINSTANCE);
        // 0x10005 has 5 in its low 16 bits and must still find nothing: an id is not cut down to
        // 16 bits.
        UINT id;
        // The size includes the closing zero: 17 holds all 16 characters, 16 holds 15 of them, 1
        // holds only the zero, and 0 leaves no room to write anything.
        int bufferSize;
        int returned;
        const char* text; // null: the buffer is left untouched
    } const cases[] = {
        {[](HINSTANCE i) { return i; }, 5, 64, 16, "0123456789abcdef"},
        {[](HINSTANCE i) { return i; }, 5, 17, 16, "0123456789abcdef"},
        {[](HINSTANCE i) { return i; }, 5, 16, 15, "0123456789abcde"},
        {[](HINSTANCE i) { return i; }, 5, 2, 1, "0"},
        {[](HINSTANCE i) { return i; }, 5, 1, 0, ""},
        {[](HINSTANCE i) { return i; }, 5, 0, 0, nullptr},
        {[](HINSTANCE i) { return i; }, 6, 64, 0, ""},
        {[](HINSTANCE i) { return i; }, 0x10005, 64, 0, ""},
        {[](HINSTANCE) { return static_cast<HINSTANCE>(nullptr); }, 5, 64, 0, ""},
    };
    for (const Case& c : cases) {
        char buffer[80];
        // The filler shows how far a call wrote. The buffer is larger than the biggest size passed
        // (64), so the byte after the text can be read in each case.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(LoadString(c.which(instance), c.id, buffer, c.bufferSize), c.returned)
            << "id " << c.id << " into " << c.bufferSize;
        if (c.text != nullptr) {
            EXPECT_STREQ(buffer, c.text) << "id " << c.id << " into " << c.bufferSize;
            EXPECT_EQ(buffer[std::strlen(c.text) + 1], '#') << "nothing written after the zero";
        } else {
            EXPECT_EQ(buffer[0], '#');
        }
    }
}

TEST_F(StandIn, WindowsKeepTheirRectanglesClientAreasAndOwners) {
    const RECT frame{100, 50, 420, 290};
    HWND owner = krlwin_CreateWindow(nullptr, &frame);
    ASSERT_NE(owner, nullptr);
    EXPECT_LE(reinterpret_cast<uintptr_t>(owner), 0xFFFFu) << "fits the host's 16-bit hwnd";
    ASSERT_TRUE(krlwin_SetClientInsets(owner, 3, 25, 3, 3));
    const RECT popupRect{0, 0, 50, 40};
    HWND popup = krlwin_CreateWindow(owner, &popupRect);

    EXPECT_EQ(GetParent(popup), owner);
    EXPECT_EQ(GetParent(owner), nullptr);
    EXPECT_EQ(GetParent(GetDesktopWindow()), nullptr);

    RECT r{};
    ASSERT_TRUE(GetClientRect(owner, &r));
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    // The frame is 320 x 240 and the insets are 3, 25, 3 and 3 for left, top, right and bottom:
    // 320 - 3 - 3 = 314 and 240 - 25 - 3 = 212.
    EXPECT_EQ(r.right, 314);
    EXPECT_EQ(r.bottom, 212);
    POINT p{10, 20};
    ASSERT_TRUE(ClientToScreen(owner, &p));
    // The client origin on the screen is the frame's corner plus the left and top insets: 100 + 3
    // + 10 = 113 and 50 + 25 + 20 = 95.
    EXPECT_EQ(p.x, 113);
    EXPECT_EQ(p.y, 95);

    // The rows build on one another and must stay in this order. The second keeps the first's 70 x
    // 80 and so ends at 71, 82; the third keeps the corner 1, 2 and ends at 31, 22; the last
    // changes nothing.
    struct Move {
        int x, y, cx, cy;
        UINT flags;
        RECT after;
    } const moves[] = {
        {5, 6, 70, 80, SWP_NOZORDER, {5, 6, 75, 86}},
        {1, 2, 10, 10, SWP_NOZORDER | SWP_NOSIZE, {1, 2, 71, 82}},
        {9, 9, 30, 20, SWP_NOMOVE, {1, 2, 31, 22}},
        {7, 7, 1, 1, SWP_NOMOVE | SWP_NOSIZE, {1, 2, 31, 22}},
    };
    for (const Move& m : moves) {
        ASSERT_TRUE(SetWindowPos(popup, nullptr, m.x, m.y, m.cx, m.cy, m.flags));
        ASSERT_TRUE(GetWindowRect(popup, &r));
        EXPECT_EQ(r.left, m.after.left) << "flags " << m.flags;
        EXPECT_EQ(r.top, m.after.top) << "flags " << m.flags;
        EXPECT_EQ(r.right, m.after.right) << "flags " << m.flags;
        EXPECT_EQ(r.bottom, m.after.bottom) << "flags " << m.flags;
    }

    EXPECT_TRUE(krlwin_DestroyWindow(popup));
    EXPECT_FALSE(GetWindowRect(popup, &r)) << "a destroyed window is gone";
    // Destroying a window a second time reports failure, so a stale handle is noticed.
    EXPECT_FALSE(krlwin_DestroyWindow(popup));
    EXPECT_TRUE(krlwin_DestroyWindow(owner));
}

TEST_F(StandIn, TheDesktopIsTheScreen) {
    RECT r{};
    ASSERT_TRUE(GetWindowRect(GetDesktopWindow(), &r));
    EXPECT_EQ(r.right, 640);
    EXPECT_EQ(r.bottom, 480);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 640);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 480);
    // The desktop rectangle and the system metrics must both follow the new size. TearDown
    // restores the old one.
    krlwin_SetScreenSize(1280, 1024);
    ASSERT_TRUE(GetClientRect(GetDesktopWindow(), &r));
    EXPECT_EQ(r.right, 1280);
    EXPECT_EQ(r.bottom, 1024);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1280);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1024);
    EXPECT_FALSE(SetWindowPos(GetDesktopWindow(), nullptr, 1, 1, 1, 1, 0)) << "the desktop does not move";
}

TEST_F(StandIn, DialogFromATemplateWithoutFontAndWithNamedClasses) {
    const RECT frame{200, 100, 600, 400};
    HWND owner = krlwin_CreateWindow(nullptr, &frame);
    calls = {};
    // Escape arrives as a command that CountingProc ignores and Enter as IDOK. That accounts for
    // the two WM_COMMAND messages and the two inputs taken.
    ScriptedPresenter presenter({ScriptedInput::Escape(), ScriptedInput::Enter()});
    EXPECT_EQ(DialogBoxParam(instance, MAKEINTRESOURCE(1), owner, &CountingProc, 77), 42);
    EXPECT_EQ(calls.init, 1);
    EXPECT_EQ(calls.initParam, 77);
    EXPECT_EQ(calls.messages, (std::vector<UINT>{WM_INITDIALOG, WM_COMMAND, WM_COMMAND}));

    ASSERT_EQ(presenter.boxes.size(), 1u);
    const krl::BoxSeen& box = presenter.boxes[0];
    EXPECT_EQ(box.caption, "Title");
    EXPECT_EQ(box.fontName, "");
    EXPECT_EQ(box.owner, owner);
    // Placed at 10, 20 units (20, 40 pixels) from the owner's client origin.
    EXPECT_EQ(box.rect.left, 220);
    // 40 pixels below the owner's top at 100. The size of 100 x 50 units is 200 x 100 pixels,
    // which gives 420 and 240 for the far edges.
    EXPECT_EQ(box.rect.top, 140);
    EXPECT_EQ(box.rect.right, 420);
    EXPECT_EQ(box.rect.bottom, 240);
    ASSERT_EQ(box.controls.size(), 2u);
    EXPECT_EQ(box.controls[0].text, "OK");
    EXPECT_EQ(box.controls[0].id, 7);
    EXPECT_EQ(box.controls[0].classAtom, 0x80);
    EXPECT_EQ(box.controls[0].rect.left, 2);
    // Control rectangles are relative to the dialog: 2 units down is 4 pixels and 10 units high is
    // 20.
    EXPECT_EQ(box.controls[0].rect.bottom, 4 + 20);
    EXPECT_EQ(box.controls[1].text, "hi") << "read past the first control's creation data";
    // The template stores the id as 0xFF, 0xFF, which reads as a signed 16-bit -1.
    EXPECT_EQ(box.controls[1].id, -1);
    // This control's class is given by name, so there is no atom to report.
    EXPECT_EQ(box.controls[1].classAtom, 0);
    EXPECT_TRUE(box.ended);
    EXPECT_EQ(box.result, 42);
    EXPECT_EQ(box.inputsTaken, 2);
    krlwin_DestroyWindow(owner);
}

TEST_F(StandIn, DialogsThatCannotBeMadeOrEndAtOnce) {
    // The single Enter is bait: it must still be there at the end, as no case gets as far as
    // asking for input.
    ScriptedPresenter presenter({ScriptedInput::Enter()});
    calls = {};
    struct Case {
        const char* name;
        HINSTANCE instance;
        LPCSTR name_or_id;
        DLGPROC proc;
        // -1 stands for a dialog that could not be made. The last case is made but ends while
        // starting, so it returns the 9 from its procedure, again without reaching the presenter.
        INT_PTR result;
    } const cases[] = {
        {"no such template", instance, MAKEINTRESOURCE(3), &CountingProc, -1},
        {"a truncated template", instance, MAKEINTRESOURCE(2), &CountingProc, -1},
        {"a template by name", instance, "ABOUT", &CountingProc, -1},
        {"an unknown instance", nullptr, MAKEINTRESOURCE(1), &CountingProc, -1},
        {"no dialog procedure", instance, MAKEINTRESOURCE(1), nullptr, -1},
        {"ended while it starts", instance, MAKEINTRESOURCE(1), &EndsAtOnceProc, 9},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DialogBox(c.instance, c.name_or_id, nullptr, c.proc), c.result) << c.name;
    // Only CountingProc adds to this counter, so the case that ends at once does not disturb it.
    EXPECT_EQ(calls.init, 0) << "no procedure saw a dialog that could not be made";
    EXPECT_TRUE(presenter.boxes.empty()) << "none of them was shown";
    EXPECT_EQ(presenter.InputsLeft(), 1u);
}

TEST_F(StandIn, WithoutAPresenterBoxesGoToStandardErrorAndCloseAsOk) {
    calls = {};
    // The call returns the presenter that was set before. It is kept and put back below so that
    // later tests find it again.
    KrlwinPresenter none = krlwin_SetPresenter(nullptr);
    testing::internal::CaptureStderr();
    const int answer = MessageBox(nullptr, "first line\rsecond line", "Caption", MB_OK | MB_ICONINFORMATION);
    const INT_PTR result = DialogBox(instance, MAKEINTRESOURCE(1), nullptr, &CountingProc);
    const std::string err = testing::internal::GetCapturedStderr();
    krlwin_SetPresenter(&none);

    EXPECT_EQ(answer, IDOK);
    EXPECT_EQ(result, 42) << "closed by Enter";
    // In the message text the carriage return comes out as a newline. The dialog prints its
    // caption and then the text of each control, one to a line.
    EXPECT_EQ(err, "Caption: first line\nsecond line\nTitle\nOK\nhi\n");
}

TEST_F(StandIn, TheDefaultGivesUpADialogThatEnterDoesNotClose) {
    KrlwinPresenter none = krlwin_SetPresenter(nullptr);
    testing::internal::CaptureStderr();
    // It never calls EndDialog, so the default's Enter has no effect and the call must return by
    // itself.
    auto ignoresEverything = [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return 0; };
    const INT_PTR result = DialogBox(instance, MAKEINTRESOURCE(1), nullptr, ignoresEverything);
    // The text is not needed, but the capture has to be ended.
    testing::internal::GetCapturedStderr();
    krlwin_SetPresenter(&none);
    EXPECT_EQ(result, -1) << "no host hangs on a box";
}

TEST_F(StandIn, MessageBoxHandsEverythingToThePresenter) {
    const RECT frame{0, 0, 10, 10};
    HWND owner = krlwin_CreateWindow(nullptr, &frame);
    ScriptedPresenter presenter;
    // Different from the IDOK given without a presenter, so the answer below can only have come
    // from this field.
    presenter.messageBoxAnswer = IDCANCEL;
    const long beeps = krlwin_MessageBeepCalls();
    // Sounded before the box opens, so the box must report one beep before it.
    EXPECT_TRUE(MessageBeep(0x30));
    EXPECT_EQ(MessageBox(owner, "text", nullptr, MB_OKCANCEL | MB_ICONEXCLAMATION), IDCANCEL);
    ASSERT_EQ(presenter.boxes.size(), 1u);
    EXPECT_EQ(presenter.boxes[0].caption, "Error") << "what Windows shows without a caption";
    EXPECT_EQ(presenter.boxes[0].text, "text");
    EXPECT_EQ(presenter.boxes[0].style, static_cast<DWORD>(MB_OKCANCEL | MB_ICONEXCLAMATION));
    EXPECT_EQ(presenter.boxes[0].owner, owner);
    EXPECT_EQ(presenter.boxes[0].beepsBefore, 1);
    EXPECT_EQ(presenter.beeps, (std::vector<UINT>{0x30}));
    EXPECT_EQ(krlwin_MessageBeepCalls(), beeps + 1);
    krlwin_DestroyWindow(owner);
}

} // namespace
