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
 * resources are found; LoadString and DialogBox look resources up through it. */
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

#ifdef __cplusplus
}
#endif

#endif
