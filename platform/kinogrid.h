/* The Kinorelle trailer record and the grid rule: which trailers describe an image, the grid
 * of frames they are shown as and where each frame lies in it. The trailer codec beside this
 * file applies the rule; core/grid.cpp defines it as plain arithmetic over the host's types,
 * calling nothing else, so that a host can link the same rule the module applies (the library
 * krl_grid). */
#ifndef KRL_PLATFORM_KINOGRID_H
#define KRL_PLATFORM_KINOGRID_H

#include "host/host_interface.h"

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

/* The grid a trailer is shown as. */
typedef struct KinoGrid {
    int16 frameHeight; /* height + leading */
    int16 rows;
    int16 columns;
    int16 imageWidth;  /* width * columns + cGapWidth * (columns - 1) */
    int16 imageHeight; /* frameHeight * rows */
    int32 framesize;   /* width * frameHeight * 4 */
} KinoGrid;

/* Derives the grid of a trailer from its width, height, leading and numFrames. Returns 0 and
 * leaves *grid unspecified when the trailer lies outside what an image can describe. The
 * signature plays no part: the trailer reader and the save validation test it themselves. */
Boolean KinoGridOf(const TKinoRelle* trailer, KinoGrid* grid);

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

#endif
