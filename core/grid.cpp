// Grid geometry of a trailer. A trailer is accepted when its grid can be described to the
// host and delivered without wrapping any int16 or int32:
//   1 <= width, 1 <= height + leading <= 30000 (summed without wrapping), 1 <= numFrames;
//   numFrames <= 32767 * maxrows, so the column count fits an int16;
//   image width  width * columns + 10 * (columns - 1) <= 32767;
//   image height (height + leading) * rows           <= 32767;
//   frame bytes  width * (height + leading) * 4      <= 2^31 - 1.
// Everything else is refused before it becomes a size. Cells are placed from their grid index
// in 32 bits, so no coordinate wraps on the way to one that fits.
// Nothing here calls the platform layer: hosts link this file alone to apply the same rule.
#include "platform/kinogrid.h"

#include "checked.h"

void DeriveGrid(int32 numFrames, int16 frameHeight, int16* rows, int16* columns) {
    int16 maxrows = static_cast<int16>(cMaxGridLines / frameHeight);
    if (numFrames > static_cast<int32>(maxrows)) {
        int16 c = static_cast<int16>(numFrames / maxrows);
        if (numFrames % maxrows != 0)
            c = static_cast<int16>(c + 1);
        int16 r = static_cast<int16>(numFrames / static_cast<int32>(c));
        if (numFrames % static_cast<int32>(c) != 0)
            r = static_cast<int16>(r + 1);
        *columns = c;
        *rows = r;
    } else {
        *rows = static_cast<int16>(numFrames);
        *columns = 1;
    }
}

Boolean KinoGridOf(const TKinoRelle* trailer, KinoGrid* grid) {
    const int64_t width = trailer->width;
    const int64_t frameHeight = static_cast<int64_t>(trailer->height) + trailer->leading;
    const int64_t numFrames = trailer->numFrames;
    if (width < 1 || frameHeight < 1 || frameHeight > cMaxGridLines || numFrames < 1)
        return 0;
    const int64_t maxrows = cMaxGridLines / frameHeight;
    if (numFrames > INT16_MAX * maxrows)
        return 0;

    int16 rows = 0;
    int16 columns = 0;
    DeriveGrid(static_cast<int32>(numFrames), static_cast<int16>(frameHeight), &rows, &columns);
    const int64_t imageWidth = width * columns + int64_t{cGapWidth} * (columns - 1);
    const int64_t imageHeight = frameHeight * rows;
    int32 framesize = 0;
    if (!FitsInt16(imageWidth) || !FitsInt16(imageHeight) || !CheckedMul32(width * frameHeight, cImagePlanes, &framesize))
        return 0;

    grid->frameHeight = static_cast<int16>(frameHeight);
    grid->rows = rows;
    grid->columns = columns;
    grid->imageWidth = static_cast<int16>(imageWidth);
    grid->imageHeight = static_cast<int16>(imageHeight);
    grid->framesize = framesize;
    return 1;
}

Boolean KinoCellOf(const TKinoRelle* trailer, int32 index, Rect* cell) {
    if (trailer->columns < 1 || index < 0)
        return 0;
    const int64_t frameHeight = static_cast<int64_t>(trailer->height) + trailer->leading;
    const int64_t left = index % trailer->columns * (static_cast<int64_t>(trailer->width) + trailer->vskip);
    const int64_t top = index / trailer->columns * frameHeight;
    const int64_t right = left + trailer->width;
    const int64_t bottom = top + frameHeight;
    if (!FitsInt16(left) || !FitsInt16(top) || !FitsInt16(right) || !FitsInt16(bottom))
        return 0;
    cell->top = static_cast<int16>(top);
    cell->left = static_cast<int16>(left);
    cell->bottom = static_cast<int16>(bottom);
    cell->right = static_cast<int16>(right);
    return 1;
}

int32 TrailerSize(int16 width) { return static_cast<int32>(width) * cTrailerBlockFactor; }
