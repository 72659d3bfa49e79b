// The module's two boxes: the invalid-image message and the About box, with the routine that
// centres a window over its parent. Both boxes are modal and owned by the host window; their
// texts and the dialog come from the module's own resources through myInstance.
#include "krluiwin.h"

// Defined beside its users; LibMain records it at load.
HINSTANCE myInstance = nullptr;

namespace {

// The host passes its window in 16 bits; a host without platform data owns no box.
HWND OwnerOf(const PlatformData* platform) {
    return platform != nullptr ? reinterpret_cast<HWND>(static_cast<uintptr_t>(platform->hwnd)) : nullptr;
}

} // namespace

void DoDialog(GlobalData* data, int16 nResourceID, Boolean doBeep) {
    char szMessage[256] = "";
    char szTitle[128] = "";
    LoadString(myInstance, static_cast<uint16>(nResourceID), szMessage, sizeof szMessage);
    LoadString(myInstance, titleStringID, szTitle, sizeof szTitle);
    if (doBeep)
        MessageBeep(0);
    MessageBox(OwnerOf(data->gStuff->platformData), szMessage, szTitle, MB_OK | MB_ICONINFORMATION);
}

void DoAbout(GlobalData* data) { DoAbout1(reinterpret_cast<AboutRecord*>(data->gStuff)); }

void DoAbout1(AboutRecord* stuff) {
    DialogBox(myInstance, MAKEINTRESOURCE(aboutDialogID), OwnerOf(stuff->platformData), AboutDlgProc);
}

INT_PTR CALLBACK AboutDlgProc(HWND hDlg, UINT wMsg, WPARAM wParam, LPARAM /*lParam*/) {
    int16 answer = 0;
    switch (wMsg) {
    case WM_INITDIALOG:
        CenterWindow(hDlg, 0x0103);
        break;
    case WM_COMMAND:
        // The command id is the whole 16-bit wParam; the template has no button, so IDOK is
        // the dialog manager's answer to Enter.
        if (static_cast<uint16>(wParam) == IDOK) {
            EndDialog(hDlg, 0);
            answer = 1;
        }
        break;
    case WM_LBUTTONDOWN:
        EndDialog(hDlg, 0);
        answer = 1;
        break;
    default:
        break;
    }
    return answer;
}

// Only the right and bottom screen edges are enforced, and never to a negative origin.
void CenterWindow(HWND hChild, UINT wHow) {
    HWND hParent = GetParent(hChild);
    if (hParent == nullptr)
        hParent = GetDesktopWindow();

    RECT rcParent = {0, 0, 0, 0};
    if (wHow & 0x0100) {
        GetWindowRect(hParent, &rcParent);
    } else {
        GetClientRect(hParent, &rcParent);
        POINT topLeft = {rcParent.left, rcParent.top};
        POINT bottomRight = {rcParent.right, rcParent.bottom};
        ClientToScreen(hParent, &topLeft);
        ClientToScreen(hParent, &bottomRight);
        rcParent = RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
    }
    const int16 parentLeft = static_cast<int16>(rcParent.left);
    const int16 parentTop = static_cast<int16>(rcParent.top);
    const int16 parentRight = static_cast<int16>(rcParent.right);
    const int16 parentBottom = static_cast<int16>(rcParent.bottom);

    RECT rcChild = {0, 0, 0, 0};
    GetWindowRect(hChild, &rcChild);
    const int16 nWidth = static_cast<int16>(static_cast<int16>(rcChild.right) - static_cast<int16>(rcChild.left));
    const int16 nHeight = static_cast<int16>(static_cast<int16>(rcChild.bottom) - static_cast<int16>(rcChild.top));

    int16 xOrigin;
    if (wHow & 0x0001) {
        int16 free = static_cast<int16>(parentRight - parentLeft - nWidth);
        if (free < 0)
            free = 0;
        xOrigin = static_cast<int16>(parentLeft + free / 2);
        const int16 xScreen = static_cast<int16>(GetSystemMetrics(SM_CXSCREEN));
        if (static_cast<int16>(xOrigin + nWidth) > xScreen) {
            xOrigin = static_cast<int16>(xScreen - nWidth);
            if (xOrigin < 0)
                xOrigin = 0;
        }
    } else {
        xOrigin = static_cast<int16>(rcChild.left);
    }

    int16 yOrigin;
    if (wHow & 0x0002) {
        const int16 yScreen = static_cast<int16>(GetSystemMetrics(SM_CYSCREEN));
        int16 free = static_cast<int16>(parentBottom - parentTop - nHeight);
        if (free < 0)
            free = 0;
        const int16 divisor = (wHow & 0x0010) ? 3 : 2;
        yOrigin = static_cast<int16>(parentTop + free / divisor);
        if (static_cast<int16>(yOrigin + nHeight) > yScreen) {
            yOrigin = static_cast<int16>(yScreen - nHeight);
            if (yOrigin < 0)
                yOrigin = 0;
        }
    } else {
        yOrigin = static_cast<int16>(rcChild.top);
    }

    SetWindowPos(hChild, nullptr, xOrigin, yOrigin, nWidth, nHeight, SWP_NOZORDER);
}
