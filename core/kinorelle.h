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
/* A grid column holds at most this many lines. A fuzzing build alone defines KRL_MAX_GRID_LINES
 * smaller, so that grids of several columns come from small files; every other build keeps 30000. */
#ifndef KRL_MAX_GRID_LINES
#define KRL_MAX_GRID_LINES 30000
#endif
enum : int16 { cMaxGridLines = KRL_MAX_GRID_LINES };
/* The image the grid is shown as: RGB (mode 3), 8 bits a channel, four channels, which lie
 * interleaved in the pixel buffer as in a stored frame. */
enum : int16 { cImageMode = 3, cImageDepth = 8, cImagePlanes = 4 };
/* The trailer block closing a file: width * cTrailerBlockFactor bytes, zeros and then the
 * trailer record in its last 36. */
enum : int32 { cTrailerBlockFactor = 64 };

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

/* The one rule by which a trailer is one the module opens: its signature and a grid that
 * KinoGridOf describes. Read start applies it to the trailer it reads, the save validation to
 * the revert block it is handed, so that every file a save writes opens again. */
Boolean TrailerAccepted(const TKinoRelle* trailer, KinoGrid* grid);

/* Sets *cell to the grid cell of index (row * columns + column) of the trailer's grid: left
 * column * (width + vskip), top row * (height + leading), width by height + leading. Every
 * side is computed in 32 bits; returns 0, leaving *cell alone, when one does not fit an int16. */
Boolean KinoCellOf(const TKinoRelle* trailer, int32 index, Rect* cell);

/* Bytes of the trailer block that closes a file of frames width pixels wide. */
int32 TrailerSize(int16 width);

/* The fewest columns that keep every column within maxrows frames, then the fewest rows
 * that hold all frames in them. Defined for 1 <= frameHeight <= 30000 and
 * 0 <= numFrames <= 32767 * (30000 / frameHeight). */
void DeriveGrid(int32 numFrames, int16 frameHeight, int16* rows, int16* columns);

/* ---- Memory ---- */
void FillMem(void* dest, int32 count, uint8 value);
/* Prepare steps: hands the host's memory offer back (maxData 0, data null); with
 * requireMinimum, an offer below 1,000,000 bytes is refused with errOutOfMemory instead. */
void TakeBackMemoryOffer(GlobalData* data, Boolean requireMinimum);
/* The layout of a cell in the pixel buffer, for read and write alike: the four channels of a
 * pixel one byte apart, pixels four bytes apart, lines of width pixels. */
void SetBufferLayout(FormatRecord* stuff, int16 width);
/* Start steps, first of all: a start while a buffer is held (the transfer before was not
 * finished) is refused with errBadParameters and changes nothing. */
Boolean StartAllowed(GlobalData* data);
/* Start steps: borrows blocksize bytes into idImageBuffer and locks them into data for the
 * transfer named. No buffer or no address is errOutOfMemory, unless allocateProc reported a
 * code of its own. */
void BorrowBuffer(GlobalData* data, int16 transfer);
/* Continue steps, first of all: only within the transfer named, while its buffer is held, data
 * is non-null and the revert block is there; anything else is refused with errBadParameters. */
Boolean ContinueAllowed(GlobalData* data, int16 transfer);
/* Finish steps: data null, and the buffer freed when one is held. */
void ReleaseBuffer(GlobalData* data);

/* ---- Nudge exchange with the host, run by the last read continue ---- */
void SetHostNudge(GlobalData* data);

#endif
