// The KERNEL file calls over POSIX descriptors: the handle is the descriptor itself. Reads
// and writes move the whole count even when the system transfers it in pieces or is
// interrupted, and come up short only at end of file or on an error.
#include <cerrno>
#include <climits>
#include <unistd.h>

#include "include/krlwin.h"

namespace {

struct FaultPlan {
    long calls = 0;  // calls since the last reset
    long failAt = 0; // 0: no fault planned; else the call (counted from when it was planned)
    long plannedAt = 0;
};

FaultPlan plans[krlwinOpCount];
long unlockSegmentCalls = 0;

// Counts one call of op and tells whether the plan wants it to fail.
bool FaultNow(KrlwinFileOp op) {
    FaultPlan& plan = plans[op];
    ++plan.calls;
    if (plan.failAt != 0 && plan.calls - plan.plannedAt == plan.failAt) {
        plan.failAt = 0;
        return true;
    }
    return false;
}

// Transfers up to count bytes in as many system calls as it takes; -1 when the first call
// already fails, otherwise the bytes moved before end of file or an error.
template <typename Transfer>
long TransferAll(Transfer transfer, long count) {
    if (count < 0)
        return -1;
    long done = 0;
    while (done < count) {
        ssize_t n = transfer(done, static_cast<size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return done == 0 ? -1 : done;
        }
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

long ReadAll(HFILE file, void* buffer, long count) {
    char* bytes = static_cast<char*>(buffer);
    return TransferAll([&](long at, size_t n) { return ::read(file, bytes + at, n); }, count);
}

long WriteAll(HFILE file, const char* buffer, long count) {
    return TransferAll([&](long at, size_t n) { return ::write(file, buffer + at, n); }, count);
}

} // namespace

extern "C" {

LONG WINAPI _llseek(HFILE hFile, LONG lOffset, int iOrigin) {
    if (FaultNow(krlwinSeek))
        return -1;
    int whence = iOrigin == FILE_BEGIN ? SEEK_SET : iOrigin == FILE_END ? SEEK_END : SEEK_CUR;
    off_t at = ::lseek(hFile, static_cast<off_t>(lOffset), whence);
    return at < 0 ? -1 : static_cast<LONG>(at);
}

UINT WINAPI _lread(HFILE hFile, LPVOID lpBuffer, UINT uBytes) {
    if (FaultNow(krlwinRead))
        return static_cast<UINT>(HFILE_ERROR);
    return static_cast<UINT>(ReadAll(hFile, lpBuffer, static_cast<long>(uBytes)));
}

UINT WINAPI _lwrite(HFILE hFile, LPCCH lpBuffer, UINT uBytes) {
    if (FaultNow(krlwinWrite))
        return static_cast<UINT>(HFILE_ERROR);
    return static_cast<UINT>(WriteAll(hFile, lpBuffer, static_cast<long>(uBytes)));
}

long WINAPI _hread(HFILE hFile, LPVOID lpBuffer, long lBytes) {
    if (FaultNow(krlwinRead))
        return HFILE_ERROR;
    return ReadAll(hFile, lpBuffer, lBytes);
}

long WINAPI _hwrite(HFILE hFile, LPCCH lpBuffer, long lBytes) {
    if (FaultNow(krlwinWrite))
        return HFILE_ERROR;
    return WriteAll(hFile, lpBuffer, lBytes);
}

void WINAPI UnlockSegment(UINT) { ++unlockSegmentCalls; }

void krlwin_FailNth(KrlwinFileOp op, long k) {
    if (op < 0 || op >= krlwinOpCount)
        return;
    plans[op].failAt = k;
    plans[op].plannedAt = plans[op].calls;
}

long krlwin_CallCount(KrlwinFileOp op) { return op >= 0 && op < krlwinOpCount ? plans[op].calls : 0; }

void krlwin_ResetCounters(void) {
    for (FaultPlan& plan : plans)
        plan = FaultPlan{};
    unlockSegmentCalls = 0;
}

long krlwin_UnlockSegmentCalls(void) { return unlockSegmentCalls; }

} // extern "C"
