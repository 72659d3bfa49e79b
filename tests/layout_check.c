/* Compiles the host records as C, so their layout checks run for every pointer width this
 * compiler targets: the CI builds this file with -m32, and both Windows builds compile it with
 * their own compilers. 64-bit Windows keeps long at 4 bytes beside 8-byte pointers (LLP64),
 * where 64-bit Linux makes it 8 (LP64): the records hold no long, so their sizes follow the
 * pointer width alone, and the checks below pin both models. */
#include "host/host_interface.h"

#if defined(_WIN64)
KRL_STATIC_ASSERT(sizeof(long) == 4 && sizeof(void*) == 8, "64-bit Windows is LLP64");
KRL_STATIC_ASSERT(sizeof(FormatRecord) == 1292 && sizeof(BufferProcs) == 44 && sizeof(AboutRecord) == 260,
                  "64-bit Windows records");
KRL_STATIC_ASSERT(offsetof(FormatRecord, data) == 842 && offsetof(FormatRecord, hostProc) == 910 &&
                      offsetof(FormatRecord, revertInfo) == 920 && offsetof(FormatRecord, platformData) == 996 &&
                      offsetof(FormatRecord, reserved) == 1044,
                  "64-bit Windows offsets");
#elif defined(_WIN32)
KRL_STATIC_ASSERT(sizeof(long) == 4 && sizeof(void*) == 4, "32-bit Windows is ILP32");
KRL_STATIC_ASSERT(sizeof(FormatRecord) == 1232, "32-bit Windows records");
#endif

int krl_layout_check_formatrecord_size(void) { return (int)sizeof(FormatRecord); }
