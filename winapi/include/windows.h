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

#ifdef __cplusplus
}
#endif

#endif
