// krlhost: open and save files through format modules from the command line.
#include "cli.h"

#include <cstdio>
#include <cstdlib> // says which C library this is
#if defined(__GLIBC__)
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#endif

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // The workers decode and encode frame after frame in buffers of a few megabytes. By default
    // glibc returns such memory to the system as soon as it is freed (and shrinks each thread's
    // heap), so every frame's buffers came back as fresh pages, each cleared by a page fault,
    // while the module's writes wait for the same page allocator: a join of 1 GB spent a sixth
    // of its processor time there. Kept in the process instead, up to 256 MB free at the top of
    // a heap; blocks of 32 MB and more are still mapped and unmapped on their own.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // Under a limit on the address space (ulimit -v) what is only reserved counts as much as
    // what is used. Each thread that allocates would get a heap of its own, 64 MB reserved
    // and kept to the end, and each thread a stack of 8 MB (the stack limit's size), which the
    // C library keeps for reuse after the thread ends (up to 40 MB): a few threads would take
    // the room a command needs, the more the more cores. There, every thread allocates from the
    // one heap, and the workers, whose buffers are all on the heap, get stacks of 256 KB.
    rlimit space{};
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        mallopt(M_ARENA_MAX, 1);
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) == 0) {
            if (pthread_attr_setstacksize(&attributes, size_t{256} << 10) == 0)
                pthread_setattr_default_np(&attributes);
            pthread_attr_destroy(&attributes);
        }
    }
#endif
    // The C++ runtime sets aside, as the program starts, the memory it throws an exception in
    // when the heap has none left; where even that found no room (a limit only just above what
    // the libraries take), the first refused allocation would end the process. A heap that
    // cannot lend a little now is such a case, told in krlhost's words.
    void* volatile room = std::malloc(256 << 10); // volatile: the probe is never optimised away
    if (room == nullptr) {
        std::fputs("krlhost: not enough memory to start\n", stderr);
        return 1;
    }
    std::free(room);
    return krlhost::RunKrlhost(argc, argv);
}
