/* The fault plans and call counters of the stand-in system's control API (winapi/include/
 * krlwin.h), for the Windows build. On Linux the stand-in itself counts and fails its file
 * calls; here the module calls the real system, so its imports of the file calls lead through
 * counters of the test's own (import address table hooks, installed when the program starts):
 * seeks are SetFilePointerEx (and _llseek), reads _lread and _hread, writes _lwrite and
 * _hwrite; UnlockSegment is GlobalUnfix there. A planned failure answers as the system does
 * when it fails, without touching the file. Only the module's calls count, as on Linux; for
 * a test program that links the module's code itself (krl_win_hooks_program), the program's
 * own calls are the ones hooked. */
#ifndef KRL_TESTS_WINDOWS_KRLWIN_H
#define KRL_TESTS_WINDOWS_KRLWIN_H

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KrlwinFileOp { krlwinSeek = 0, krlwinRead = 1, krlwinWrite = 2, krlwinOpCount = 3 } KrlwinFileOp;

/* Makes the k-th call (from 1) of op, counted from now, fail; 0 clears the plan for op. */
void krlwin_FailNth(KrlwinFileOp op, long k);
/* Calls of op since the last krlwin_ResetCounters. */
long krlwin_CallCount(KrlwinFileOp op);
/* Clears the counters and the plans. */
void krlwin_ResetCounters(void);
long krlwin_UnlockSegmentCalls(void);

#ifdef __cplusplus
}
#endif

#endif
