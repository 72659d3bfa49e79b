// Fault plans and call counters on the module's file calls, the same for every test on every
// system. Over the stand-in system (file_faults_posix.cpp) the stand-in counts and fails its own
// calls; on Windows (file_faults_win32.cpp) the module calls the real system, so its imports of
// the file calls lead through counters of the test's own, installed when the program starts.
// Only the module's calls count. A planned failure answers as the system does when it fails,
// without touching the file.
#pragma once

namespace krltest {

enum class FileCall { seek = 0, read = 1, write = 2 };

// Makes the k-th call (from 1) of op, counted from now, fail; 0 clears the plan for op.
void FailNthCall(FileCall op, long k);
// Calls of op since the last ResetCallCounts.
long CallCount(FileCall op);
// Clears the counters and the plans.
void ResetCallCounts();
// UnlockSegment calls (GlobalUnfix on Windows) since the last ResetCallCounts.
long UnlockSegmentCalls();

} // namespace krltest
