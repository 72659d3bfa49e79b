// The USER calls over an in-memory desktop: windows with rectangles and owners, the string
// table and dialog templates of registered modules, the message box, and modal dialogs whose
// drawing and input come from the installed presenter. Owns every window and the presenter.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "winapi/include/box_text.h"
#include "winapi/include/krlwin.h"

namespace {

// The system font's dialog base units: a dialog unit is a quarter of the width and an eighth
// of the height of this cell.
constexpr int kBaseUnitX = 8;
constexpr int kBaseUnitY = 16;

// Handle 1 lies below kFirstHandle, the lowest number NewWindow gives out, so no created window
// can be mistaken for the desktop, and 0 stays free as the null handle.
constexpr uintptr_t kDesktop = 1;
constexpr uintptr_t kFirstHandle = 0x10;

struct Window {
    HWND parent = nullptr;
    RECT rect{};   // screen coordinates
    // All zero until krlwin_SetClientInsets is called, which makes the client area the whole
    // window rectangle.
    RECT insets{}; // frame widths around the client area
};

// Keyed by handle number. The desktop has no entry here; Find supplies it. Map nodes stay put on
// insertion, so a Window pointer lives until that window is erased.
std::map<uintptr_t, Window> windows;
uintptr_t nextHandle = kFirstHandle;
int screenCx = 640;
int screenCy = 480;
long beepCalls = 0;

uintptr_t NumberOf(HWND h) { return reinterpret_cast<uintptr_t>(h); }
HWND HandleOf(uintptr_t n) { return reinterpret_cast<HWND>(n); }

// The desktop is a window like the others but always as large as the screen.
Window* Find(HWND h) {
    static Window desktop;
    if (NumberOf(h) == kDesktop) {
        // Refilled on each lookup, so a change made by krlwin_SetScreenSize shows at the next
        // call.
        desktop.rect = RECT{0, 0, screenCx, screenCy};
        return &desktop;
    }
    auto it = windows.find(NumberOf(h));
    return it == windows.end() ? nullptr : &it->second;
}

// Searches for a free number from nextHandle onwards, so a destroyed window's handle is not given
// out again until the counter has wrapped from 0xFFFF back to 0x10.
HWND NewWindow(HWND parent, const RECT& rect) {
    // Handles stay below 0x10000: the host passes the owner window in 16 bits.
    for (uintptr_t tries = 0; tries < 0x10000; ++tries) {
        uintptr_t n = nextHandle;
        nextHandle = nextHandle >= 0xFFFF ? kFirstHandle : nextHandle + 1;
        if (windows.count(n) == 0) {
            Window w;
            // An unknown parent is stored as null instead of failing the creation; the desktop
            // handle is accepted because Find knows it.
            w.parent = Find(parent) != nullptr ? parent : nullptr;
            w.rect = rect;
            windows[n] = w;
            return HandleOf(n);
        }
    }
    // Reached only when every number from 0x10 to 0xFFFF is taken: the loop makes more tries than
    // there are handles.
    return nullptr;
}

// ---- The default presenter: standard error, OK at once ----

using krlwin::Lines;

int DefaultShowMessageBox(void*, const KrlwinBox* box) {
    std::fprintf(stderr, "%s: %s\n", box->caption, Lines(box->text).c_str());
    std::fflush(stderr);
    return IDOK;
}

void DefaultShowDialog(void*, const KrlwinBox* box) {
    if (box->caption[0] != '\0')
        std::fprintf(stderr, "%s\n", box->caption);
    for (int i = 0; i < box->controlCount; ++i)
        if (box->controls[i].text[0] != '\0')
            std::fprintf(stderr, "%s\n", Lines(box->controls[i].text).c_str());
    std::fflush(stderr);
}

// One Enter per dialog; after that there is no more input and the loop gives up.
std::vector<HWND> enterGiven;

// Returning 0 means no more input, which ends the modal loop in DialogBoxParamA even if the dialog
// procedure did not end the dialog. Remembering the window rather than a single flag gives a
// nested dialog its own Enter.
int DefaultNextInput(void*, const KrlwinBox* box, KrlwinInput* input) {
    if (std::find(enterGiven.begin(), enterGiven.end(), box->window) != enterGiven.end())
        return 0;
    enterGiven.push_back(box->window);
    *input = KrlwinInput{};
    input->kind = krlwinKeyEnter;
    return 1;
}

void DefaultCloseDialog(void*, const KrlwinBox* box, int, INT_PTR) {
    // Handle numbers come round again after a wrap; an entry left behind would deny a later dialog
    // with the same number its Enter.
    std::erase(enterGiven, box->window);
}

constexpr KrlwinPresenter kDefaultPresenter = {nullptr, &DefaultShowMessageBox, &DefaultShowDialog,
                                               &DefaultNextInput, &DefaultCloseDialog, nullptr};

KrlwinPresenter presenter = kDefaultPresenter;

// ---- Dialog templates, 16-bit layout ----

struct Control {
    int x, y, cx, cy; // dialog units
    int id;
    DWORD style;
    // Zero when the class is given by name; then className holds it.
    int classAtom;
    std::string className;
    std::string text;
};

struct DialogTemplate {
    DWORD style = 0;
    int x = 0, y = 0, cx = 0, cy = 0; // dialog units
    std::string menu, className, caption, fontName;
    int pointSize = 0;
    std::vector<Control> controls;
};

// Reads little-endian fields; any read past the end marks the reader failed.
class Reader {
public:
    // The bytes are not copied, so they must outlive the reader.
    Reader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
    bool ok() const { return ok_; }
    uint8_t U8() {
        // A failed read yields 0 and does not advance, so callers can read a whole run of fields
        // and test ok() once at the end.
        if (at_ >= size_) {
            ok_ = false;
            return 0;
        }
        return bytes_[at_++];
    }
    uint16_t U16() {
        // The low byte is read in its own statement because the operands of | have no fixed order
        // of evaluation. Bytes 34 12 give 0x1234.
        uint16_t lo = U8();
        return static_cast<uint16_t>(lo | U8() << 8);
    }
    uint32_t U32() {
        uint32_t lo = U16();
        return lo | static_cast<uint32_t>(U16()) << 16;
    }
    // A zero-terminated string whose first byte has already been read.
    std::string StringFrom(uint8_t first) {
        std::string s;
        // A string with no terminator stops at the end of the data, where U8 clears ok_; an empty
        // string stops before the first append.
        for (uint8_t c = first; ok_ && c != 0; c = U8())
            s += static_cast<char>(c);
        return s;
    }
    std::string String() { return StringFrom(U8()); }
    // A name, or 0xFF and an ordinal (given as "#n").
    std::string NameOrOrdinal() {
        uint8_t first = U8();
        // The bytes FF 05 00 give "#5".
        if (first == 0xFF) {
            std::string ordinal = "#";
            ordinal += std::to_string(U16());
            return ordinal;
        }
        return StringFrom(first);
    }
    void Skip(size_t n) {
        // Compares with what is left instead of adding to at_, so a large n cannot overflow. With
        // 10 bytes and at_ at 7, skipping 3 succeeds and lands on the end, while skipping 4 fails.
        if (n > size_ - std::min(at_, size_))
            ok_ = false;
        else
            at_ += n;
    }

private:
    const uint8_t* bytes_;
    size_t size_;
    size_t at_ = 0;
    bool ok_ = true;
};

constexpr DWORD kDsSetFont = 0x40;

// Reads the fields strictly in stored order, since each one starts where the last ended. On false,
// the template may be partly filled and must not be used.
bool ParseTemplate(const uint8_t* bytes, size_t size, DialogTemplate* t) {
    Reader r(bytes, size);
    t->style = r.U32();
    int count = r.U8();
    // Coordinates are signed: the stored word 0xFFF6 becomes -10, not 65526.
    t->x = static_cast<int16_t>(r.U16());
    t->y = static_cast<int16_t>(r.U16());
    t->cx = static_cast<int16_t>(r.U16());
    t->cy = static_cast<int16_t>(r.U16());
    t->menu = r.NameOrOrdinal();
    t->className = r.NameOrOrdinal();
    t->caption = r.String();
    // The font fields are present only when this style bit is set; reading them regardless would
    // consume the start of the first control.
    if ((t->style & kDsSetFont) != 0) {
        t->pointSize = r.U16();
        t->fontName = r.String();
    }
    for (int i = 0; i < count && r.ok(); ++i) {
        Control c;
        c.x = static_cast<int16_t>(r.U16());
        c.y = static_cast<int16_t>(r.U16());
        c.cx = static_cast<int16_t>(r.U16());
        c.cy = static_cast<int16_t>(r.U16());
        c.id = static_cast<int16_t>(r.U16());
        c.style = r.U32();
        // This byte does two jobs: from 0x80 up it is the class atom itself, below that it is the
        // first character of a class name, so it is handed on to StringFrom.
        uint8_t cls = r.U8();
        c.classAtom = cls >= 0x80 ? cls : 0;
        if (cls < 0x80)
            c.className = r.StringFrom(cls);
        c.text = r.NameOrOrdinal();
        r.Skip(r.U8()); // creation data
        t->controls.push_back(std::move(c));
    }
    return r.ok();
}

// Multiplying before dividing keeps the integer result exact. With these base units both axes come
// to 2 pixels per unit, so 160 by 100 units is 320 by 200 pixels.
int PixelsX(int units) { return units * kBaseUnitX / 4; }
int PixelsY(int units) { return units * kBaseUnitY / 8; }

// A dialog in its modal loop.
struct Dialog {
    HWND window;
    bool ended = false;
    INT_PTR result = 0;
};
// One entry per running dialog, so a dialog procedure may start another dialog. That push can move
// the elements: do not keep a pointer from FindDialog across a call to a dialog procedure or
// presenter.
std::vector<Dialog> dialogs;

Dialog* FindDialog(HWND h) {
    for (Dialog& d : dialogs)
        if (d.window == h)
            return &d;
    return nullptr;
}

// Turns presenter input into the message a dialog procedure expects. Enter and Escape arrive as
// the OK and Cancel commands whatever the other fields hold; an unknown kind delivers nothing, and
// the procedure's return value is ignored.
void Deliver(DLGPROC proc, HWND window, const KrlwinInput& in) {
    switch (in.kind) {
    case krlwinKeyEnter:
        proc(window, WM_COMMAND, IDOK, 0);
        break;
    case krlwinKeyEscape:
        proc(window, WM_COMMAND, IDCANCEL, 0);
        break;
    case krlwinClick:
        proc(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(in.x, in.y));
        break;
    case krlwinCommand:
        proc(window, WM_COMMAND, in.id, 0);
        break;
    case krlwinMessage:
        proc(window, in.message, in.wParam, in.lParam);
        break;
    }
}

} // namespace

extern "C" {

// ---- Control ----

HWND krlwin_CreateWindow(HWND parent, const RECT* rect) {
    return NewWindow(parent, rect != nullptr ? *rect : RECT{});
}

BOOL krlwin_SetClientInsets(HWND window, int left, int top, int right, int bottom) {
    Window* w = Find(window);
    if (w == nullptr || NumberOf(window) == kDesktop)
        return FALSE;
    w->insets = RECT{left, top, right, bottom};
    return TRUE;
}

// The desktop is not in the map, so trying to destroy it returns FALSE.
BOOL krlwin_DestroyWindow(HWND window) { return windows.erase(NumberOf(window)) != 0 ? TRUE : FALSE; }

void krlwin_SetScreenSize(int cx, int cy) {
    screenCx = cx;
    screenCy = cy;
}

long krlwin_MessageBeepCalls(void) { return beepCalls; }

KrlwinPresenter krlwin_SetPresenter(const KrlwinPresenter* p) {
    // Returned by value, so the caller can hand it back later to restore it. Passing null installs
    // the default presenter.
    KrlwinPresenter previous = presenter;
    presenter = p != nullptr ? *p : kDefaultPresenter;
    return previous;
}

KrlwinPresenter krlwin_DefaultPresenter(void) { return kDefaultPresenter; }

// ---- Windows ----

int WINAPI GetSystemMetrics(int nIndex) {
    switch (nIndex) {
    case SM_CXSCREEN:
        return screenCx;
    case SM_CYSCREEN:
        return screenCy;
    default:
        return 0;
    }
}

HWND WINAPI GetDesktopWindow(void) { return HandleOf(kDesktop); }

HWND WINAPI GetParent(HWND hWnd) {
    Window* w = Find(hWnd);
    return w != nullptr ? w->parent : nullptr;
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
    Window* w = Find(hWnd);
    if (w == nullptr || lpRect == nullptr)
        return FALSE;
    *lpRect = w->rect;
    return TRUE;
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
    Window* w = Find(hWnd);
    if (w == nullptr || lpRect == nullptr)
        return FALSE;
    // A window from 100 to 300 with insets of 4 on each side has a client width of 192. Insets
    // wider than the window would go negative, hence the clamp to 0 below.
    LONG width = w->rect.right - w->rect.left - w->insets.left - w->insets.right;
    LONG height = w->rect.bottom - w->rect.top - w->insets.top - w->insets.bottom;
    *lpRect = RECT{0, 0, std::max<LONG>(width, 0), std::max<LONG>(height, 0)};
    return TRUE;
}

BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint) {
    Window* w = Find(hWnd);
    if (w == nullptr || lpPoint == nullptr)
        return FALSE;
    lpPoint->x += w->rect.left + w->insets.left;
    lpPoint->y += w->rect.top + w->insets.top;
    return TRUE;
}

BOOL WINAPI SetWindowPos(HWND hWnd, HWND /*hWndInsertAfter*/, int X, int Y, int cx, int cy, UINT uFlags) {
    Window* w = Find(hWnd);
    if (w == nullptr || NumberOf(hWnd) == kDesktop)
        return FALSE;
    // There is no stacking order here, so SWP_NOZORDER changes nothing.
    LONG width = w->rect.right - w->rect.left;
    // The size is taken before the move, so that with SWP_NOSIZE a window spanning 10 to 110 and
    // moved to 50 ends up spanning 50 to 150.
    LONG height = w->rect.bottom - w->rect.top;
    if ((uFlags & SWP_NOSIZE) == 0) {
        width = cx;
        height = cy;
    }
    if ((uFlags & SWP_NOMOVE) == 0) {
        w->rect.left = X;
        w->rect.top = Y;
    }
    w->rect.right = w->rect.left + width;
    w->rect.bottom = w->rect.top + height;
    return TRUE;
}

// ---- Resources ----

int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax) {
    if (lpBuffer == nullptr || cchBufferMax <= 0)
        return 0;
    // Done before the lookup, so a missing module or string leaves the caller an empty string.
    lpBuffer[0] = '\0';
    KrlwinResourceLookup lookup = krlwin_ModuleResources(hInstance);
    if (lookup == nullptr || uID > 0xFFFF)
        return 0;
    uint32_t size = 0;
    const char* text = static_cast<const char*>(lookup("STRING", static_cast<uint16_t>(uID), &size));
    if (text == nullptr)
        return 0;
    // The text may lack a terminator, so the search for one is bounded by the resource size.
    size_t length = strnlen(text, size);
    // One byte is kept for the terminator: "Hello" into a buffer of 4 gives "Hel" and returns 3.
    size_t n = std::min(length, static_cast<size_t>(cchBufferMax - 1));
    std::memcpy(lpBuffer, text, n);
    lpBuffer[n] = '\0';
    return static_cast<int>(n);
}

// ---- Message box ----

BOOL WINAPI MessageBeep(UINT uType) {
    ++beepCalls;
    if (presenter.Beep != nullptr)
        presenter.Beep(presenter.context, uType);
    return TRUE;
}

int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType) {
    KrlwinBox box{};
    box.kind = krlwinMessageBox;
    box.owner = hWnd;
    box.caption = lpCaption != nullptr ? lpCaption : "Error"; // what Windows shows for no caption
    box.text = lpText != nullptr ? lpText : "";
    box.style = uType;
    box.fontName = "";
    // A local copy, so replacing the presenter while the box is up does not affect this call. The
    // fallback swaps the whole structure, keeping context and functions matched.
    KrlwinPresenter p = presenter;
    if (p.ShowMessageBox == nullptr)
        p = kDefaultPresenter;
    return p.ShowMessageBox(p.context, &box);
}

// ---- Dialogs ----

INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent, DLGPROC lpDialogFunc,
                               LPARAM dwInitParam) {
    // Only templates named by number are supported. Each failure before the dialog starts returns
    // -1.
    if (lpDialogFunc == nullptr || !IS_INTRESOURCE(lpTemplateName))
        return -1;
    KrlwinResourceLookup lookup = krlwin_ModuleResources(hInstance);
    if (lookup == nullptr)
        return -1;
    uint32_t size = 0;
    const void* bytes = lookup("DIALOG", LOWORD(lpTemplateName), &size);
    DialogTemplate t;
    if (bytes == nullptr || !ParseTemplate(static_cast<const uint8_t*>(bytes), size, &t))
        return -1;

    // The template places the dialog relative to its owner's client area.
    POINT origin{PixelsX(t.x), PixelsY(t.y)};
    // Without a known owner, the origin stays as computed and is taken as screen coordinates.
    if (Find(hWndParent) == nullptr || !ClientToScreen(hWndParent, &origin))
        hWndParent = nullptr;
    RECT rect{origin.x, origin.y, origin.x + PixelsX(t.cx), origin.y + PixelsY(t.cy)};
    HWND window = NewWindow(hWndParent, rect);
    if (window == nullptr)
        return -1;

    // These entries point into the strings of t, so t must stay alive and unchanged until
    // CloseDialog has returned.
    std::vector<KrlwinControl> controls;
    for (const Control& c : t.controls)
        controls.push_back(KrlwinControl{PixelsX(c.x), PixelsY(c.y), PixelsX(c.cx), PixelsY(c.cy), c.id, c.style,
                                         c.classAtom, c.className.c_str(), c.text.c_str()});

    // Fixed for the whole dialog, so ShowDialog, NextInput and CloseDialog go to the same
    // presenter even if the dialog procedure installs another.
    KrlwinPresenter p = presenter;
    if (p.ShowDialog == nullptr || p.NextInput == nullptr)
        p = kDefaultPresenter;

    // Must come before WM_INITDIALOG: EndDialog finds the dialog through this list, and the
    // procedure may call it while starting.
    dialogs.push_back(Dialog{window});
    lpDialogFunc(window, WM_INITDIALOG, 0, dwInitParam);

    KrlwinBox box{};
    box.kind = krlwinDialogBox;
    box.window = window;
    box.owner = hWndParent;
    box.caption = t.caption.c_str();
    box.text = "";
    box.style = t.style;
    // Read after WM_INITDIALOG, so a move or resize made by the procedure is what the presenter is
    // shown.
    GetWindowRect(window, &box.rect);
    box.fontName = t.fontName.c_str();
    box.pointSize = t.pointSize;
    box.controlCount = static_cast<int>(controls.size());
    box.controls = controls.data();

    bool shown = !FindDialog(window)->ended; // a dialog ended while it starts is never shown
    if (shown) {
        p.ShowDialog(p.context, &box);
        KrlwinInput input{};
        // The ended flag is tested first, so no input is requested once EndDialog has been called.
        while (!FindDialog(window)->ended && p.NextInput(p.context, &box, &input) != 0)
            Deliver(lpDialogFunc, window, input);
    }
    // Copied out because the erase below removes the entry.
    Dialog done = *FindDialog(window);
    std::erase_if(dialogs, [&](const Dialog& d) { return d.window == window; });
    krlwin_DestroyWindow(window);
    // Input that runs out before EndDialog gives -1. The flag passed to CloseDialog tells this
    // apart from a dialog that ended with -1 itself.
    INT_PTR result = done.ended ? done.result : -1;
    if (shown && p.CloseDialog != nullptr)
        p.CloseDialog(p.context, &box, done.ended ? 1 : 0, result);
    return result;
}

BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
    Dialog* d = FindDialog(hDlg);
    if (d == nullptr)
        return FALSE;
    // Only marks the dialog; the modal loop notices after the procedure returns. Until then a
    // second call replaces the result.
    d->ended = true;
    d->result = nResult;
    return TRUE;
}

} // extern "C"
