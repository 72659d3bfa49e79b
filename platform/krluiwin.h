/* The module's layer over the operating system: besides the primitives that the portable
 * core calls (primitives.h), the routines that deal in the system's own types: the About
 * box's dialog procedure and centring, the library's load and unload, its instance handle. */
#ifndef KRL_PLATFORM_KRLUIWIN_H
#define KRL_PLATFORM_KRLUIWIN_H

#include <windows.h>

#include "records.h"
#include "resources/resource_texts.h"
#include "primitives.h"

/* ---- Boxes ---- */
enum : int16 {
    aboutDialogID = KRL_ABOUT_DIALOG_ID,
    invalidImageStringID = KRL_INVALID_IMAGE_STRING_ID,
    titleStringID = KRL_TITLE_STRING_ID
};
void DoAbout1(AboutRecord* stuff);
INT_PTR CALLBACK AboutDlgProc(HWND hDlg, UINT wMsg, WPARAM wParam, LPARAM lParam);
void CenterWindow(HWND hChild, UINT wHow);

/* ---- The library's life ---- */
extern HINSTANCE myInstance; /* recorded at load; strings and the dialog come from it */
int WINAPI LibMain(HINSTANCE hInstance, WORD wDataSegment, WORD wHeapSize, LPSTR lpszCmdLine);
extern "C" int WINAPI WEP(int nParam);

#endif
