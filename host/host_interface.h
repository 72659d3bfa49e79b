/* Host interface of a format module: the records that cross the boundary between a host
 * image editor and the module, the host callbacks, the selectors and the result codes.
 * Everything here is plain C: little-endian, packed with no padding, pointer and routine
 * fields as wide as a pointer on the platform (4 bytes on 32-bit builds, 8 on 64-bit).
 * The static_asserts at the end pin every offset for both widths. */
#ifndef KRL_HOST_HOST_INTERFACE_H
#define KRL_HOST_HOST_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define KRL_CALLBACK __cdecl
#else
#define KRL_CALLBACK
#endif

typedef int16_t int16;
typedef int32_t int32;
typedef uint8_t uint8;
typedef uint16_t uint16;
typedef uint32_t uint32;

typedef uint8_t Boolean; /* 0 false, anything else true; the module passes 1 */
typedef int32_t Fixed;   /* 16.16 fixed point */
typedef uint32_t OSType; /* four characters, first in the high byte */
typedef int16_t OSErr;

typedef char* Ptr;   /* address of bytes */
typedef Ptr* Handle; /* address of a master pointer that holds the address of a block */

/* The host's identifier of a pixel buffer. The module never dereferences it; null means
 * "no buffer". */
typedef struct BufferRec* BufferID;

#pragma pack(push, 1)

/* bottom and right are exclusive */
typedef struct Rect {
    int16 top;
    int16 left;
    int16 bottom;
    int16 right;
} Rect;

typedef struct Point {
    int16 v;
    int16 h;
} Point;

typedef struct PlatformData {
    uint16 hwnd; /* the host window that owns the module's boxes */
} PlatformData;

typedef struct PlugInMonitor {
    Fixed gamma;
    Fixed redX, redY;
    Fixed greenX, greenY;
    Fixed blueX, blueY;
    Fixed whiteX, whiteY;
    Fixed ambient;
} PlugInMonitor;

#pragma pack(pop)

/* Selectors: the first argument of the entry point. */
enum {
    selectorAbout = 0,
    selectorReadPrepare = 1,
    selectorReadStart = 2,
    selectorReadContinue = 3,
    selectorReadFinish = 4,
    selectorOptionsPrepare = 5,
    selectorOptionsStart = 6,
    selectorOptionsContinue = 7,
    selectorOptionsFinish = 8,
    selectorEstimatePrepare = 9,
    selectorEstimateStart = 10,
    selectorEstimateContinue = 11,
    selectorEstimateFinish = 12,
    selectorWritePrepare = 13,
    selectorWriteStart = 14,
    selectorWriteContinue = 15,
    selectorWriteFinish = 16
};

/* Result codes: the last argument of the entry point. Negative codes are failures that the
 * host reports; positive codes end an operation silently. Any other code is one that the
 * host's allocateProc returned. */
enum {
    resultOk = 0,
    resultCanceled = 1,
    errSeekFailed = -1,
    errReadFailed = -19,
    errWriteFailed = -20,
    errOutOfMemory = -108,
    errBadParameters = -30500,
    errCannotRead = -30501
};

/* Calls of the general host procedure. */
enum {
    hostProcAvailable = 0,
    hostProcGetNudge = 12,
    hostProcSetNudge = 13
};

typedef Boolean(KRL_CALLBACK* TestAbortProc)(void);
typedef void(KRL_CALLBACK* ProgressProc)(int32 done, int32 total);
typedef Handle(KRL_CALLBACK* NewPIHandleProc)(int32 size);
typedef void(KRL_CALLBACK* DisposePIHandleProc)(Handle h);
/* Call 0 passes the address of an int32 holding the number of the call asked about. Calls
 * 12 and 13 pass the address of a pointer-wide value that holds the address of the nudge
 * block: two Fixed values, vertical first. */
typedef void(KRL_CALLBACK* HostProc)(int16 selector, int32* data);
typedef void(KRL_CALLBACK* ProcessEventProc)(void* event);
typedef OSErr(KRL_CALLBACK* DisplayPixelsProc)(const void* source, const void* srcRect, int32 dstRow,
                                                int32 dstCol, void* platformContext);

typedef OSErr(KRL_CALLBACK* AllocateBufferProc)(int32 size, BufferID* bufferID);
typedef Ptr(KRL_CALLBACK* LockBufferProc)(BufferID bufferID, Boolean moveHigh);
typedef void(KRL_CALLBACK* UnlockBufferProc)(BufferID bufferID);
typedef void(KRL_CALLBACK* FreeBufferProc)(BufferID bufferID);
typedef int32(KRL_CALLBACK* BufferSpaceProc)(void);

#pragma pack(push, 1)

typedef struct BufferProcs {
    int16 bufferProcsVersion;
    int16 numBufferProcs;
    AllocateBufferProc allocateProc;
    LockBufferProc lockProc;
    UnlockBufferProc unlockProc;
    FreeBufferProc freeProc;
    BufferSpaceProc spaceProc;
} BufferProcs;

typedef struct AboutRecord {
    PlatformData* platformData;
    char reserved[252];
} AboutRecord;

typedef struct FormatRecord {
    int32 serialNumber;
    TestAbortProc abortProc;
    ProgressProc progressProc;
    int32 maxData;
    int32 minDataBytes;
    int32 maxDataBytes;
    int32 minRsrcBytes;
    int32 maxRsrcBytes;
    int32 dataFork; /* low 16 bits: the operating system's handle of the open file */
    int32 rsrcFork;
    void* fileSpec;
    int16 imageMode;
    Point imageSize;
    int16 depth;
    int16 planes;
    Fixed imageHRes;
    Fixed imageVRes;
    uint8 redLUT[256];
    uint8 greenLUT[256];
    uint8 blueLUT[256];
    Ptr data;
    Rect theRect;
    int16 loPlane;
    int16 hiPlane;
    int16 colBytes;
    int32 rowBytes;
    int32 planeBytes;
    int16 planeMap[16];
    Boolean canTranspose;
    Boolean needTranspose;
    OSType hostSig;
    HostProc hostProc;
    int16 hostModes;
    Handle revertInfo;
    NewPIHandleProc hostNewHdl;
    DisposePIHandleProc hostDisposeHdl;
    Handle imageRsrcData;
    int32 imageRsrcSize;
    PlugInMonitor monitor;
    PlatformData* platformData;
    BufferProcs* bufferProcs;
    void* resourceProcs;
    ProcessEventProc processEvent;
    DisplayPixelsProc displayPixels;
    void* handleProcs;
    char reserved[248];
} FormatRecord;

#pragma pack(pop)

/* The module's one door. With selectorAbout, stuff points to an AboutRecord. data is the
 * slot in which the module keeps the handle of its state: null on the first call, passed
 * back unchanged afterwards. */
typedef void(KRL_CALLBACK* PluginEntryProc)(int16 selector, FormatRecord* stuff, Handle* data,
                                            int16* result);

/* Registration on platforms without resource files (the ELF build).
 *
 * A module exports, besides ENTRYPOINT1, ABOUTDLGPROC and WEP, one lookup of its resources:
 *
 *     const void* KrlFindResource(const char* type, uint16 id, uint32* size);
 *
 * It returns the bytes of the resource of that type and id and stores their count in *size,
 * or returns null (size 0) for a resource that the module does not have. The bytes belong to
 * the module and stay valid while it is loaded. Types are matched exactly (case counts).
 * The registration records are found as
 *     type "PIMI",  id 1: the registration record: int16 3, the format name and its zero
 *                   (10 bytes), FormatInfo from byte 12 (its extension list ends at its
 *                   offset 82, byte 94), zeros to the storage size of 96 bytes
 *     type "_QPIF", id 1: 32 bytes, int16 3 then the format name, zeros
 *     type "VERSION", id 1: the version block (16-bit Windows layout: length, value length,
 *                   ANSI key, value, children, each aligned to four bytes)
 *     type "DESCRIPTION", id 0: the module description, a zero-terminated string
 *     type "STRING", id n: string n of the string table, zero-terminated (the size counts
 *                   the zero)
 *     type "DIALOG", id n: dialog template n (16-bit Windows layout)
 * On Windows the same records are ordinary resources found with FindResource. */
#define KRL_RESOURCE_LOOKUP_NAME "KrlFindResource"
typedef const void*(KRL_CALLBACK* KrlFindResourceProc)(const char* type, uint16 id, uint32* size);

#ifdef __cplusplus
}
#endif

/* ---- Layout checks. P is the width of a pointer or routine field. ---- */
#ifdef __cplusplus
#define KRL_STATIC_ASSERT static_assert
#else
#define KRL_STATIC_ASSERT _Static_assert
#endif
#define KRL_P ((size_t)sizeof(void*))

KRL_STATIC_ASSERT(sizeof(Rect) == 8, "Rect");
KRL_STATIC_ASSERT(offsetof(Rect, top) == 0 && offsetof(Rect, left) == 2 && offsetof(Rect, bottom) == 4 &&
                      offsetof(Rect, right) == 6,
                  "Rect fields");
KRL_STATIC_ASSERT(sizeof(Point) == 4 && offsetof(Point, v) == 0 && offsetof(Point, h) == 2, "Point");
KRL_STATIC_ASSERT(sizeof(PlatformData) == 2 && offsetof(PlatformData, hwnd) == 0, "PlatformData");
KRL_STATIC_ASSERT(sizeof(PlugInMonitor) == 40, "PlugInMonitor");
KRL_STATIC_ASSERT(sizeof(Boolean) == 1 && sizeof(Fixed) == 4 && sizeof(OSType) == 4 && sizeof(OSErr) == 2,
                  "scalar widths");

KRL_STATIC_ASSERT(offsetof(BufferProcs, bufferProcsVersion) == 0, "BufferProcs");
KRL_STATIC_ASSERT(offsetof(BufferProcs, numBufferProcs) == 2, "BufferProcs");
KRL_STATIC_ASSERT(offsetof(BufferProcs, allocateProc) == 4, "BufferProcs");
KRL_STATIC_ASSERT(offsetof(BufferProcs, lockProc) == 4 + KRL_P, "BufferProcs");
KRL_STATIC_ASSERT(offsetof(BufferProcs, unlockProc) == 4 + 2 * KRL_P, "BufferProcs");
KRL_STATIC_ASSERT(offsetof(BufferProcs, freeProc) == 4 + 3 * KRL_P, "BufferProcs");
KRL_STATIC_ASSERT(offsetof(BufferProcs, spaceProc) == 4 + 4 * KRL_P, "BufferProcs");
KRL_STATIC_ASSERT(sizeof(BufferProcs) == 4 + 5 * KRL_P, "BufferProcs size");

KRL_STATIC_ASSERT(offsetof(AboutRecord, platformData) == 0, "AboutRecord");
KRL_STATIC_ASSERT(offsetof(AboutRecord, reserved) == KRL_P, "AboutRecord");
KRL_STATIC_ASSERT(sizeof(AboutRecord) == 252 + KRL_P, "AboutRecord size");

KRL_STATIC_ASSERT(offsetof(FormatRecord, serialNumber) == 0, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, abortProc) == 4, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, progressProc) == 4 + KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, maxData) == 4 + 2 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, minDataBytes) == 8 + 2 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, maxDataBytes) == 12 + 2 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, minRsrcBytes) == 16 + 2 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, maxRsrcBytes) == 20 + 2 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, dataFork) == 24 + 2 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, rsrcFork) == 28 + 2 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, fileSpec) == 32 + 2 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, imageMode) == 32 + 3 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, imageSize) == 34 + 3 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, depth) == 38 + 3 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, planes) == 40 + 3 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, imageHRes) == 42 + 3 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, imageVRes) == 46 + 3 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, redLUT) == 50 + 3 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, greenLUT) == 306 + 3 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, blueLUT) == 562 + 3 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, data) == 818 + 3 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, theRect) == 818 + 4 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, loPlane) == 826 + 4 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, hiPlane) == 828 + 4 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, colBytes) == 830 + 4 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, rowBytes) == 832 + 4 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, planeBytes) == 836 + 4 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, planeMap) == 840 + 4 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, canTranspose) == 872 + 4 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, needTranspose) == 873 + 4 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, hostSig) == 874 + 4 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, hostProc) == 878 + 4 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, hostModes) == 878 + 5 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, revertInfo) == 880 + 5 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, hostNewHdl) == 880 + 6 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, hostDisposeHdl) == 880 + 7 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, imageRsrcData) == 880 + 8 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, imageRsrcSize) == 880 + 9 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, monitor) == 884 + 9 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, platformData) == 924 + 9 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, bufferProcs) == 924 + 10 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, resourceProcs) == 924 + 11 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, processEvent) == 924 + 12 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, displayPixels) == 924 + 13 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, handleProcs) == 924 + 14 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(offsetof(FormatRecord, reserved) == 924 + 15 * KRL_P, "FormatRecord");
KRL_STATIC_ASSERT(sizeof(FormatRecord) == 1172 + 15 * KRL_P, "FormatRecord size");

/* Where pointers are 4 bytes the formulas above give the host interface's own table. */
#if UINTPTR_MAX == 0xFFFFFFFFu
KRL_STATIC_ASSERT(sizeof(FormatRecord) == 1232, "FormatRecord is 1232 bytes on 32-bit");
KRL_STATIC_ASSERT(offsetof(FormatRecord, data) == 830 && offsetof(FormatRecord, hostProc) == 894 &&
                      offsetof(FormatRecord, revertInfo) == 900 && offsetof(FormatRecord, platformData) == 960 &&
                      offsetof(FormatRecord, reserved) == 984,
                  "32-bit offsets");
KRL_STATIC_ASSERT(sizeof(BufferProcs) == 24 && sizeof(AboutRecord) == 256, "32-bit record sizes");
#else
KRL_STATIC_ASSERT(sizeof(FormatRecord) == 1292, "FormatRecord is 1292 bytes with 8-byte pointers");
KRL_STATIC_ASSERT(sizeof(BufferProcs) == 44 && sizeof(AboutRecord) == 260, "64-bit record sizes");
#endif

#endif
