// The KERNEL file calls over POSIX descriptors: the handle is the descriptor itself. Reads
// and writes move the whole count even when the system transfers it in pieces or is
// interrupted, and come up short only at end of file or on an error. A handle registered with
// krlwin_UseMemoryFile works on the caller's bytes instead, with the same results.
#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

#include "fault_plan.h"
#include "winapi/include/krlwin.h"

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

// ---- Files in memory ----

struct MemoryHandle {
    HFILE handle;
    KrlwinMemoryFile* file; // null: the place is free
};
MemoryHandle memoryHandles[4] = {};
int memoryHandlesInUse = 0;

KrlwinMemoryFile* MemoryFileOf(HFILE file) {
    if (memoryHandlesInUse == 0) // the descriptor path pays one comparison
        return nullptr;
    for (const MemoryHandle& m : memoryHandles)
        if (m.file != nullptr && m.handle == file)
            return m.file;
    return nullptr;
}

long MemorySeek(KrlwinMemoryFile* f, long offset, int origin) {
    const long base = origin == FILE_BEGIN ? 0 : origin == FILE_END ? f->size : f->position;
    if ((offset < 0 && base < LONG_MIN - offset) || (offset > 0 && base > LONG_MAX - offset) || base + offset < 0)
        return -1;
    f->position = base + offset;
    return f->position;
}

long MemoryRead(KrlwinMemoryFile* f, void* buffer, long count) {
    if (count < 0)
        return -1;
    if (f->position >= f->size)
        return 0;
    const long n = count < f->size - f->position ? count : f->size - f->position;
    std::memcpy(buffer, f->bytes + f->position, static_cast<size_t>(n));
    f->position += n;
    return n;
}

long MemoryWrite(KrlwinMemoryFile* f, const char* buffer, long count) {
    if (count < 0 || f->readOnly)
        return -1;
    if (count == 0)
        return 0;
    const long room = f->capacity > f->position ? f->capacity - f->position : 0;
    if (room == 0)
        return -1; // nothing fits: the system's "no space"
    const long n = count < room ? count : room;
    if (f->position > f->size)
        std::memset(f->bytes + f->size, 0, static_cast<size_t>(f->position - f->size));
    std::memcpy(f->bytes + f->position, buffer, static_cast<size_t>(n));
    f->position += n;
    if (f->position > f->size)
        f->size = f->position;
    return n;
}

} // namespace

extern "C" {

int krlwin_UseMemoryFile(HFILE handle, KrlwinMemoryFile* file) {
    MemoryHandle* vacant = nullptr;
    for (MemoryHandle& m : memoryHandles) {
        if (m.file != nullptr && m.handle == handle) {
            m.file = file;
            memoryHandlesInUse -= file == nullptr ? 1 : 0;
            return 1;
        }
        if (m.file == nullptr && vacant == nullptr)
            vacant = &m;
    }
    if (file == nullptr)
        return 1;
    if (vacant == nullptr)
        return 0;
    *vacant = {handle, file};
    ++memoryHandlesInUse;
    return 1;
}

LONG WINAPI _llseek(HFILE hFile, LONG lOffset, int iOrigin) {
    if (FaultNow(krlwinSeek))
        return -1;
    if (KrlwinMemoryFile* f = MemoryFileOf(hFile))
        return MemorySeek(f, lOffset, iOrigin);
    int whence = iOrigin == FILE_BEGIN ? SEEK_SET : iOrigin == FILE_END ? SEEK_END : SEEK_CUR;
    off_t at = ::lseek(hFile, static_cast<off_t>(lOffset), whence);
    return at < 0 ? -1 : static_cast<LONG>(at);
}

UINT WINAPI _lread(HFILE hFile, LPVOID lpBuffer, UINT uBytes) {
    if (FaultNow(krlwinRead))
        return static_cast<UINT>(HFILE_ERROR);
    if (KrlwinMemoryFile* f = MemoryFileOf(hFile))
        return static_cast<UINT>(MemoryRead(f, lpBuffer, static_cast<long>(uBytes)));
    return static_cast<UINT>(ReadAll(hFile, lpBuffer, static_cast<long>(uBytes)));
}

UINT WINAPI _lwrite(HFILE hFile, LPCCH lpBuffer, UINT uBytes) {
    if (FaultNow(krlwinWrite))
        return static_cast<UINT>(HFILE_ERROR);
    if (KrlwinMemoryFile* f = MemoryFileOf(hFile))
        return static_cast<UINT>(MemoryWrite(f, lpBuffer, static_cast<long>(uBytes)));
    return static_cast<UINT>(WriteAll(hFile, lpBuffer, static_cast<long>(uBytes)));
}

long WINAPI _hread(HFILE hFile, LPVOID lpBuffer, long lBytes) {
    if (FaultNow(krlwinRead))
        return HFILE_ERROR;
    if (KrlwinMemoryFile* f = MemoryFileOf(hFile))
        return MemoryRead(f, lpBuffer, lBytes);
    return ReadAll(hFile, lpBuffer, lBytes);
}

long WINAPI _hwrite(HFILE hFile, LPCCH lpBuffer, long lBytes) {
    if (FaultNow(krlwinWrite))
        return HFILE_ERROR;
    if (KrlwinMemoryFile* f = MemoryFileOf(hFile))
        return MemoryWrite(f, lpBuffer, lBytes);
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
