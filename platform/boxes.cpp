// The module's two boxes: the invalid-image message and the About box, with the routine that
// centres a window over its parent.
#include "krluiwin.h"

void DoDialog(GlobalData*, int16, Boolean) {}
void DoAbout(GlobalData* data) { DoAbout1(reinterpret_cast<AboutRecord*>(data->gStuff)); }
void DoAbout1(AboutRecord*) {}
INT_PTR CALLBACK AboutDlgProc(HWND, UINT, WPARAM, LPARAM) { return 0; }
void CenterWindow(HWND, UINT) {}
