/* A fault injector preloaded into a program under test (LD_PRELOAD): the Nth call of one kind
 * that it intercepts fails with a chosen errno, every other call goes through. Set by the
 * environment, read once when the library loads:
 *
 *   KRL_FAULT_CALL   fsync, fdatasync, rename (rename, renameat and renameat2 together) or close
 *   KRL_FAULT_AT     which call of that kind fails, from 1; without it nothing fails
 *   KRL_FAULT_ERRNO  the errno it fails with (EIO when unset)
 *   KRL_FAULT_LOG    a file that gets one line when the fault is injected: the call and what it
 *                    was made on, "fsync folder", "fsync file", "close file", "close folder",
 *                    "rename"; no line means the run never reached the Nth call
 *
 * Only the calls that reach these symbols count: glibc's own internal closes (fclose,
 * closedir) do not. A close counts only for a descriptor whose close can lose data or report a
 * sync: a regular file open for writing, or a folder opened for reading (not O_PATH); closes of
 * inputs are passed over, so the count follows the program's outputs.
 *
 * Threads call these at once, and a signal handler may: the count is one atomic, the real calls
 * are resolved before main, and the log is written with open and write alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum call { call_none, call_fsync, call_fdatasync, call_rename, call_close };

static enum call fault_call = call_none;
static long fault_at = 0;
static int fault_errno = EIO;
static char fault_log[4096];
static atomic_long seen = 0;

static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_close)(int);
static int (*real_rename)(const char*, const char*);
static int (*real_renameat)(int, const char*, int, const char*);
static int (*real_renameat2)(int, const char*, int, const char*, unsigned);

/* As POSIX has it for dlsym: the address stored through an object pointer. */
#define RESOLVE(pointer, name) (*(void**)&(pointer) = dlsym(RTLD_NEXT, name))

__attribute__((constructor)) static void read_plan(void) {
    RESOLVE(real_fsync, "fsync");
    RESOLVE(real_fdatasync, "fdatasync");
    RESOLVE(real_close, "close");
    RESOLVE(real_rename, "rename");
    RESOLVE(real_renameat, "renameat");
    RESOLVE(real_renameat2, "renameat2");
    const char* call = getenv("KRL_FAULT_CALL");
    const char* at = getenv("KRL_FAULT_AT");
    const char* err = getenv("KRL_FAULT_ERRNO");
    const char* log = getenv("KRL_FAULT_LOG");
    if (call == NULL || at == NULL)
        return;
    if (strcmp(call, "fsync") == 0)
        fault_call = call_fsync;
    else if (strcmp(call, "fdatasync") == 0)
        fault_call = call_fdatasync;
    else if (strcmp(call, "rename") == 0)
        fault_call = call_rename;
    else if (strcmp(call, "close") == 0)
        fault_call = call_close;
    fault_at = strtol(at, NULL, 10);
    if (err != NULL)
        fault_errno = (int)strtol(err, NULL, 10);
    if (log != NULL && strlen(log) < sizeof fault_log)
        strcpy(fault_log, log);
}

static int is_folder(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

static void note(const char* line) {
    if (fault_log[0] == '\0')
        return;
    const int fd = open(fault_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const ssize_t n = write(fd, line, strlen(line));
    (void)n;
    if (real_close != NULL)
        real_close(fd);
}

/* Whether this call of kind is the one that fails; counts it. */
static int hit(enum call kind) {
    if (fault_call != kind || fault_at <= 0)
        return 0;
    return atomic_fetch_add(&seen, 1) + 1 == fault_at;
}

int fsync(int fd) {
    if (hit(call_fsync)) {
        note(is_folder(fd) ? "fsync folder\n" : "fsync file\n");
        errno = fault_errno;
        return -1;
    }
    return real_fsync(fd);
}

int fdatasync(int fd) {
    if (hit(call_fdatasync)) {
        note(is_folder(fd) ? "fdatasync folder\n" : "fdatasync file\n");
        errno = fault_errno;
        return -1;
    }
    return real_fdatasync(fd);
}

/* A close that can lose data or report a folder's sync: see the top. */
static int counted_close(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return 0;
#ifdef O_PATH
    if (flags & O_PATH)
        return 0;
#endif
    struct stat st;
    if (fstat(fd, &st) != 0)
        return 0;
    if (S_ISDIR(st.st_mode))
        return 1;
    return S_ISREG(st.st_mode) && (flags & O_ACCMODE) != O_RDONLY;
}

int close(int fd) {
    if (fault_call == call_close && counted_close(fd) && hit(call_close)) {
        const int folder = is_folder(fd);
        real_close(fd); /* as Linux does: the descriptor is gone even when close reports an error */
        note(folder ? "close folder\n" : "close file\n");
        errno = fault_errno;
        return -1;
    }
    return real_close(fd);
}

int rename(const char* from, const char* to) {
    if (hit(call_rename)) {
        note("rename\n");
        errno = fault_errno;
        return -1;
    }
    return real_rename(from, to);
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    if (hit(call_rename)) {
        note("rename\n");
        errno = fault_errno;
        return -1;
    }
    return real_renameat(fromFolder, from, toFolder, to);
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
    if (hit(call_rename)) {
        note("rename\n");
        errno = fault_errno;
        return -1;
    }
    return real_renameat2(fromFolder, from, toFolder, to, flags);
}
