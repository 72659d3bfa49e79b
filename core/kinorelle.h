/* The portable part of the Kinorelle format module: the persistent state, the trailer record,
 * the handlers of every selector and the helpers they share. Handlers take the state, return
 * nothing and leave their outcome in gResult. */
#ifndef KRL_CORE_KINORELLE_H
#define KRL_CORE_KINORELLE_H

#include "host_interface.h"

/* The trailer record, 36 bytes. Big-endian on disk; in the revert block in the processor's
 * byte order, same fields, same widths, no gaps (the natural layout has none). */
typedef struct TKinoRelle {
    int32 signature; /* "Rand" */
    int32 numFrames;
    int32 duration;  /* carried unchanged */
    int16 width;
    int16 height;
    int16 leading;      /* further lines stored with every frame */
    int16 framesPerSec; /* carried unchanged */
    int16 vskip;        /* gap between grid columns; 10 once read */
    int16 rows;
    int16 columns;
    char spare[10]; /* carried unchanged */
} TKinoRelle;

static_assert(sizeof(TKinoRelle) == 36, "TKinoRelle");
static_assert(offsetof(TKinoRelle, numFrames) == 4 && offsetof(TKinoRelle, duration) == 8 &&
                  offsetof(TKinoRelle, width) == 12 && offsetof(TKinoRelle, height) == 14 &&
                  offsetof(TKinoRelle, leading) == 16 && offsetof(TKinoRelle, framesPerSec) == 18 &&
                  offsetof(TKinoRelle, vskip) == 20 && offsetof(TKinoRelle, rows) == 22 &&
                  offsetof(TKinoRelle, columns) == 24 && offsetof(TKinoRelle, spare) == 26,
              "TKinoRelle fields");

enum : int32 { cSig = 0x52616E64 };             /* "Rand" */
enum : int16 { cGapWidth = 10, cGapValue = 191 }; /* column gap: pixels wide, value of every byte */
enum : int16 { cMaxGridLines = 30000 };           /* a grid column holds at most this many lines */

/* States of the read transfer. */
enum : int16 { stateFrames = 0, stateEdge = 1, stateFinish = 2 };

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
} GlobalData;

/* ---- Dispatcher ---- */
void Dispatch(int16 selector, FormatRecord* stuff, GlobalData* data, int16* result);
void InitGlobals(GlobalData* data);

/* ---- Handlers, one per selector ---- */
void DoReadPrepare(GlobalData* data);
void DoReadStart(GlobalData* data);
void DoReadContinue(GlobalData* data);
void DoReadFinish(GlobalData* data);
void DoOptionsPrepare(GlobalData* data);
void DoOptionsStart(GlobalData* data);
void DoOptionsContinue(GlobalData* data);
void DoOptionsFinish(GlobalData* data);
void DoEstimatePrepare(GlobalData* data);
void DoEstimateStart(GlobalData* data);
void DoEstimateContinue(GlobalData* data);
void DoEstimateFinish(GlobalData* data);
void DoWritePrepare(GlobalData* data);
void DoWriteStart(GlobalData* data);
void DoWriteContinue(GlobalData* data);
void DoWriteFinish(GlobalData* data);

/* ---- Revert information ---- */
int16 AllocateRevertInfo(GlobalData* data);
void ValidateInfo(GlobalData* data);
/* The trailer in the revert block; the block is reached afresh on every call. */
TKinoRelle* RevertTrailer(GlobalData* data);

/* ---- Grid geometry, shared by read start and the save validation ---- */
typedef struct KinoGrid {
    int16 frameHeight; /* height + leading */
    int16 rows;
    int16 columns;
    int16 imageWidth;  /* width * columns + cGapWidth * (columns - 1) */
    int16 imageHeight; /* frameHeight * rows */
    int32 framesize;   /* width * frameHeight * 4 */
} KinoGrid;

/* Derives the grid of a trailer from its width, height, leading and numFrames. Returns 0 and
 * leaves *grid unspecified when the trailer lies outside what an image can describe. */
Boolean KinoGridOf(const TKinoRelle* trailer, KinoGrid* grid);

/* The fewest columns that keep every column within maxrows frames, then the fewest rows
 * that hold all frames in them. Defined for 1 <= frameHeight <= 30000 and
 * 0 <= numFrames <= 32767 * (30000 / frameHeight). */
void DeriveGrid(int32 numFrames, int16 frameHeight, int16* rows, int16* columns);

/* ---- Memory ---- */
void FillMem(void* dest, int32 count, uint8 value);
/* Prepare steps: hands the host's memory offer back (maxData 0, data null); with
 * requireMinimum, an offer below 1,000,000 bytes is refused with errOutOfMemory instead. */
void TakeBackMemoryOffer(GlobalData* data, Boolean requireMinimum);
/* Start steps: borrows blocksize bytes into idImageBuffer and locks them into data. */
void BorrowBuffer(GlobalData* data);
/* Finish steps: data null, and the buffer freed when one is held. */
void ReleaseBuffer(GlobalData* data);

/* ---- Nudge exchange with the host, run by the last read continue ---- */
void SetHostNudge(GlobalData* data);

#endif
