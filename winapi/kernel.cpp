// The KERNEL file calls over POSIX descriptors: the handle is the descriptor itself. Reads
// and writes move the whole count even when the system transfers it in pieces or is
// interrupted, and come up short only at end of file or on an error.
#include <cerrno>
#include <climits>
#include <unistd.h>

#include "fault_plan.h"
#include "include/krlwin.h"

namespace {

static_assert(krlwin_internal::FaultPlans::kOps == krlwinOpCount);
krlwin_internal::FaultPlans plans;
long unlockSegmentCalls = 0;

bool FaultNow(KrlwinFileOp op) { return plans.FailNow(op); }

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

void krlwin_FailNth(KrlwinFileOp op, long k) { plans.FailNth(op, k); }

long krlwin_CallCount(KrlwinFileOp op) { return plans.Calls(op); }

void krlwin_ResetCounters(void) {
    plans.Reset();
    unlockSegmentCalls = 0;
}

long krlwin_UnlockSegmentCalls(void) { return unlockSegmentCalls; }

} // extern "C"
