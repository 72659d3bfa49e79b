// krlhost: open and save files through format modules from the command line.
#include "cli.h"

#include <cstdlib> // says which C library this is
#if defined(__GLIBC__)
#include <malloc.h>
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
#endif
    return krl::RunKrlhost(argc, argv);
}
