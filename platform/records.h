/* What the two layers of the module share, kept in the lower one: the trailer record and the
 * grid rule (kinogrid.h), the persistent state, and the few routines of the portable part that
 * the platform layer calls: the dispatcher the entry point hands every call to, the byte fill
 * and the way to the revert block. Nothing of the handlers; those are in core/kinorelle.h. */
#ifndef KRL_PLATFORM_RECORDS_H
#define KRL_PLATFORM_RECORDS_H

#include "host/host_interface.h"
#include "kinogrid.h"

/* States of the read transfer. */
enum : int16 { stateFrames = 0, stateEdge = 1, stateFinish = 2 };
/* Which transfer holds the pixel buffer: set by the start step that locked it, cleared by
 * the finish step that frees it. */
enum : int16 { transferNone = 0, transferRead = 1, transferWrite = 2 };

/* The module's persistent state, one per handle slot of the host. */
typedef struct GlobalData {
    FormatRecord* gStuff;  /* the host record of the current call */
    int16 gResult;         /* the outcome of the current call */
    BufferID idImageBuffer; /* the borrowed pixel buffer, null when none is held */
    int16 state;           /* read transfer: stateFrames, stateEdge, stateFinish */
    int32 currframe;       /* frames written so far (32 bits: a sequence may exceed 32767 frames) */
    int32 blocksize;       /* bytes in the pixel buffer */
    int32 framesize;       /* bytes in one stored frame: the stride between frames in the file */
    int16 rowcount;        /* grid rows still to deliver */
    int16 columncount;     /* cells still to deliver in the current grid row */
    Rect theRect;          /* the grid cell that the next read continue delivers */
    int16 nudgeWidth;      /* horizontal pitch of the grid */
    int16 nudgeHeight;     /* vertical pitch of the grid */
    int16 transfer;        /* transferNone, transferRead, transferWrite */
} GlobalData;

/* ---- Dispatcher ---- */
void Dispatch(int16 selector, FormatRecord* stuff, GlobalData* data, int16* result);
void InitGlobals(GlobalData* data);

/* ---- Memory ---- */
void FillMem(void* dest, int32 count, uint8 value);

/* The trailer in the revert block; the block is reached afresh on every call. */
inline TKinoRelle* RevertTrailer(GlobalData* data) {
    return reinterpret_cast<TKinoRelle*>(*data->gStuff->revertInfo);
}

#endif
