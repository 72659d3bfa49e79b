/* Control of the stand-in operating system, for hosts and tests: module instances and their
 * resources, fault injection on the file calls, and call counters. None of this exists on
 * real Windows; the module itself uses only krlwin_RegisterModule / krlwin_UnregisterModule
 * from its load and unload hooks, in place of the loader handing it an instance handle. */
#ifndef KRL_WINAPI_KRLWIN_H
#define KRL_WINAPI_KRLWIN_H

#include "windows.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Resource lookup of one module: bytes of resource (type, id), or null. */
typedef const void* (*KrlwinResourceLookup)(const char* type, uint16_t id, uint32_t* size);

/* Gives a loaded module its instance handle (a small non-zero number) and records where its
 * resources are found; LoadString and DialogBox look resources up through it. A process has
 * 1024 registrations; past them the handle is null. Unregistering is safe at any point of
 * the process's exit, also after this library's static objects were destroyed. */
KRLWIN_EXPORT HINSTANCE krlwin_RegisterModule(KrlwinResourceLookup lookup);
KRLWIN_EXPORT void krlwin_UnregisterModule(HINSTANCE instance);
KRLWIN_EXPORT KrlwinResourceLookup krlwin_ModuleResources(HINSTANCE instance);

/* File operations that a fault plan can make fail. */
typedef enum KrlwinFileOp { krlwinSeek = 0, krlwinRead = 1, krlwinWrite = 2, krlwinOpCount = 3 } KrlwinFileOp;

/* Makes the k-th call (from 1) of op, counted from now, fail as the operating system
 * reports a failure (-1); 0 clears the plan for op. Reads and writes count both the 16-bit
 * and the 32-bit calls. */
KRLWIN_EXPORT void krlwin_FailNth(KrlwinFileOp op, long k);
/* Calls of op since the last krlwin_ResetCounters. */
KRLWIN_EXPORT long krlwin_CallCount(KrlwinFileOp op);
KRLWIN_EXPORT void krlwin_ResetCounters(void);
KRLWIN_EXPORT long krlwin_UnlockSegmentCalls(void);

/* ---- Files in memory ----
 * A file held in memory in place of a descriptor, for a host that feeds the module many small
 * files (the fuzz targets): no system call, the same results. The record is the caller's. */
typedef struct KrlwinMemoryFile {
    unsigned char* bytes;
    long size;     /* bytes in the file */
    long capacity; /* bytes that writes may fill; a write past it moves what fits, as on a full disk */
    long position; /* where the next read or write starts; a seek may put it past size */
    int readOnly;  /* writes fail, as on a file opened for reading only */
} KrlwinMemoryFile;

/* From now on the file calls on handle (_llseek, _lread, _hread, _lwrite, _hwrite) work on
 * file as they would on a descriptor holding its bytes: reads stop at size, a write past size
 * fills the space between with zeros, a seek before the start fails. The fault plans count and
 * fail these calls as any other. file must stay valid until krlwin_UseMemoryFile(handle, null)
 * ends the registration. Four handles at a time; returns 0 when no place is free, else 1. */
KRLWIN_EXPORT int krlwin_UseMemoryFile(HFILE handle, KrlwinMemoryFile* file);

/* ---- USER: windows and the screen ---- */
/* A window at rect (screen coordinates) whose parent is parent (null: a top-level window).
 * Its client area is the whole rectangle until krlwin_SetClientInsets gives it a frame. The
 * handle fits in 16 bits, as the host's PlatformData.hwnd needs; null when none is free. */
KRLWIN_EXPORT HWND krlwin_CreateWindow(HWND parent, const RECT* rect);
/* Frame widths: the client area is the window rectangle less these on each side. */
KRLWIN_EXPORT BOOL krlwin_SetClientInsets(HWND window, int left, int top, int right, int bottom);
KRLWIN_EXPORT BOOL krlwin_DestroyWindow(HWND window);
/* The desktop's size, which GetSystemMetrics reports; 640 x 480 until set. */
KRLWIN_EXPORT void krlwin_SetScreenSize(int cx, int cy);
/* Calls of MessageBeep since the start. */
KRLWIN_EXPORT long krlwin_MessageBeepCalls(void);

/* ---- USER: presenters ---- */
/* How boxes appear. The stand-in builds each box and its dialog window; a presenter installed
 * by the host draws it and supplies the user's input to the modal loop. Without one, a box is
 * written to standard error and closes as if OK were pressed. */
typedef enum KrlwinBoxKind { krlwinMessageBox = 0, krlwinDialogBox = 1 } KrlwinBoxKind;

/* One control of a dialog, as its template gives it; x, y, cx, cy in pixels relative to the
 * dialog's client area. */
typedef struct KrlwinControl {
    int x, y, cx, cy;
    int id;        /* the template's id as an int16: -1 for 0xFFFF */
    DWORD style;
    int classAtom; /* 0x80 button ... 0x82 static ...; 0 for a class given by name */
    const char* className; /* the class name when classAtom is 0, else "" */
    const char* text;
} KrlwinControl;

typedef struct KrlwinBox {
    KrlwinBoxKind kind;
    HWND window;         /* the dialog window; null for a message box */
    HWND owner;          /* the window that owns the box, as the caller passed it */
    const char* caption; /* message box caption, or the dialog template's caption */
    const char* text;    /* message box text (a CR byte breaks a line); "" for a dialog */
    DWORD style;         /* message box uType, or the dialog template's style */
    RECT rect;           /* the dialog's window rectangle once WM_INITDIALOG has run; zero for a message box */
    const char* fontName; /* dialog font face ("" without DS_SETFONT) and size in points */
    int pointSize;
    int controlCount;
    const KrlwinControl* controls;
} KrlwinBox;

/* Input for a dialog's modal loop, delivered as a dialog manager does:
 *   krlwinKeyEnter  -> WM_COMMAND, wParam IDOK, lParam 0
 *   krlwinKeyEscape -> WM_COMMAND, wParam IDCANCEL, lParam 0
 *   krlwinClick     -> WM_LBUTTONDOWN, wParam MK_LBUTTON, lParam MAKELPARAM(x, y) (client coordinates)
 *   krlwinCommand   -> WM_COMMAND, wParam id, lParam 0
 *   krlwinMessage   -> message with wParam and lParam as given */
typedef enum KrlwinInputKind {
    krlwinKeyEnter = 0,
    krlwinKeyEscape = 1,
    krlwinClick = 2,
    krlwinCommand = 3,
    krlwinMessage = 4
} KrlwinInputKind;

typedef struct KrlwinInput {
    KrlwinInputKind kind;
    int x, y;     /* krlwinClick */
    UINT id;      /* krlwinCommand */
    UINT message; /* krlwinMessage */
    WPARAM wParam;
    LPARAM lParam;
} KrlwinInput;

typedef struct KrlwinPresenter {
    void* context;
    /* Shows a message box until the user answers; returns the button (IDOK). */
    int (*ShowMessageBox)(void* context, const KrlwinBox* box);
    /* Draws a dialog; called once, after WM_INITDIALOG. */
    void (*ShowDialog)(void* context, const KrlwinBox* box);
    /* The next input for an open dialog: fills *input and returns 1, or returns 0 when the
     * user can give none (end of input). The stand-in then gives the dialog up, so no modal
     * loop waits for ever. */
    int (*NextInput)(void* context, const KrlwinBox* box, KrlwinInput* input);
    /* The dialog has gone: ended with result by EndDialog, or given up (ended 0, result -1). */
    void (*CloseDialog)(void* context, const KrlwinBox* box, int ended, INT_PTR result);
    /* MessageBeep(uType); may be null. */
    void (*Beep)(void* context, UINT uType);
} KrlwinPresenter;

/* Installs presenter (copied) and returns the one it replaces; null restores the default. */
KRLWIN_EXPORT KrlwinPresenter krlwin_SetPresenter(const KrlwinPresenter* presenter);
/* The default presenter: writes each box to standard error, answers OK and closes a dialog
 * with Enter. A presenter may hand boxes to it when it has no terminal. */
KRLWIN_EXPORT KrlwinPresenter krlwin_DefaultPresenter(void);

#ifdef __cplusplus
}
#endif

#endif
