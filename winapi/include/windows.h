/* The operating-system calls that the module's platform layer makes, provided on this
 * machine by our own stand-in library (libkrlwin). Each call keeps the name and signature of
 * the Windows call it stands in for, so the same platform code compiles against the real
 * Windows headers. Only what the module uses is declared. */
#ifndef KRL_WINAPI_WINDOWS_H
#define KRL_WINAPI_WINDOWS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WINAPI
#define CALLBACK
#define KRLWIN_EXPORT __attribute__((visibility("default")))

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef long LONG; /* as wide as the platform's file offsets here */
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef const char* LPCCH;
typedef void* LPVOID;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef intptr_t INT_PTR;

typedef int HFILE;
#define HFILE_ERROR ((HFILE)-1)

typedef struct HINSTANCE__* HINSTANCE;
typedef struct HWND__* HWND;
typedef HINSTANCE HMODULE;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

/* ---- KERNEL: files ---- */
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

KRLWIN_EXPORT LONG WINAPI _llseek(HFILE hFile, LONG lOffset, int iOrigin);
KRLWIN_EXPORT UINT WINAPI _lread(HFILE hFile, LPVOID lpBuffer, UINT uBytes);
KRLWIN_EXPORT UINT WINAPI _lwrite(HFILE hFile, LPCCH lpBuffer, UINT uBytes);
KRLWIN_EXPORT long WINAPI _hread(HFILE hFile, LPVOID lpBuffer, long lBytes);
KRLWIN_EXPORT long WINAPI _hwrite(HFILE hFile, LPCCH lpBuffer, long lBytes);

/* ---- KERNEL: memory ---- */
/* Unlocks a data segment; -1 names the caller's own. There are no movable segments here,
 * so the stand-in only counts the calls. */
KRLWIN_EXPORT void WINAPI UnlockSegment(UINT uSegment);

/* ---- USER: windows ---- */
/* Every window rectangle here is in screen coordinates; a window's parent is its owner (the
 * module's boxes are pop-ups owned by the host window). Window handles are small numbers,
 * so they survive the 16-bit hwnd of the host's PlatformData. */
typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *LPRECT;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT, *LPPOINT;

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1

#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004

KRLWIN_EXPORT int WINAPI GetSystemMetrics(int nIndex);
KRLWIN_EXPORT HWND WINAPI GetDesktopWindow(void);
KRLWIN_EXPORT HWND WINAPI GetParent(HWND hWnd);
KRLWIN_EXPORT BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect);
KRLWIN_EXPORT BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect);
KRLWIN_EXPORT BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint);
KRLWIN_EXPORT BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);

/* ---- USER: resources ---- */
#define MAKEINTRESOURCEA(i) ((LPSTR)(uintptr_t)(WORD)(i))
#define MAKEINTRESOURCE MAKEINTRESOURCEA
#define IS_INTRESOURCE(r) ((((uintptr_t)(r)) >> 16) == 0)

/* Copies string uID of the module hInstance into lpBuffer, cut to cchBufferMax - 1
 * characters and ended with a zero; returns the characters copied, 0 when there is no such
 * string. */
KRLWIN_EXPORT int WINAPI LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);
#define LoadString LoadStringA

/* ---- USER: message box ---- */
#define MB_OK 0x00000000
#define MB_OKCANCEL 0x00000001
#define MB_ICONHAND 0x00000010
#define MB_ICONQUESTION 0x00000020
#define MB_ICONEXCLAMATION 0x00000030
#define MB_ICONASTERISK 0x00000040
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_TYPEMASK 0x0000000F
#define MB_ICONMASK 0x000000F0

#define IDOK 1
#define IDCANCEL 2

KRLWIN_EXPORT BOOL WINAPI MessageBeep(UINT uType);
KRLWIN_EXPORT int WINAPI MessageBoxA(HWND hWnd, LPCSTR lpText, LPCSTR lpCaption, UINT uType);
#define MessageBox MessageBoxA

/* ---- USER: dialogs ---- */
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_LBUTTONDOWN 0x0201
#define WM_RBUTTONDOWN 0x0204
#define MK_LBUTTON 0x0001

#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_GROUP 0x00020000L
#define DS_SETFONT 0x40L
#define DS_MODALFRAME 0x80L
#define SS_CENTER 0x00000001L

#define LOWORD(l) ((WORD)((uintptr_t)(l) & 0xffff))
#define HIWORD(l) ((WORD)(((uintptr_t)(l) >> 16) & 0xffff))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)(((WORD)(l)) | (((DWORD)(WORD)(h)) << 16)))

typedef INT_PTR(CALLBACK* DLGPROC)(HWND, UINT, WPARAM, LPARAM);

/* Builds the dialog from template lpTemplateName of hInstance (the 16-bit layout, sized with
 * dialog base units of 8 x 16 pixels, placed relative to the owner's client area), sends it
 * WM_INITDIALOG with dwInitParam and runs a modal loop that hands the user's input to
 * lpDialogFunc until EndDialog; returns the value given to EndDialog, -1 when the dialog could
 * not be made or its input ran out first. An owner that is not a window counts as none. */
KRLWIN_EXPORT INT_PTR WINAPI DialogBoxParamA(HINSTANCE hInstance, LPCSTR lpTemplateName, HWND hWndParent,
                                             DLGPROC lpDialogFunc, LPARAM dwInitParam);
#define DialogBoxParam DialogBoxParamA
#define DialogBoxA(i, t, w, p) DialogBoxParamA(i, t, w, p, 0)
#define DialogBox DialogBoxA
KRLWIN_EXPORT BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult);

#ifdef __cplusplus
}
#endif

#endif
