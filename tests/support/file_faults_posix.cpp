// The stand-in system counts and fails its own file calls.
#include "file_faults.h"

#include <krlwin.h>

namespace krltest {

namespace {
KrlwinFileOp OpOf(FileCall op) { return static_cast<KrlwinFileOp>(static_cast<int>(op)); }
} // namespace

void FailNthCall(FileCall op, long k) { krlwin_FailNth(OpOf(op), k); }
long CallCount(FileCall op) { return krlwin_CallCount(OpOf(op)); }
void ResetCallCounts() { krlwin_ResetCounters(); }
long UnlockSegmentCalls() { return krlwin_UnlockSegmentCalls(); }

} // namespace krltest
