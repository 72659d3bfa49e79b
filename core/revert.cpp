// Revert information: the trailer kept in a host handle from an open to a later save, and the
// check that an image still has the geometry that its trailer gave it.
#include "kinorelle.h"

namespace {
const int32 kRevertSize = static_cast<int32>(sizeof(TKinoRelle));
}

TKinoRelle* RevertTrailer(GlobalData* data) { return reinterpret_cast<TKinoRelle*>(*data->gStuff->revertInfo); }

int16 AllocateRevertInfo(GlobalData* data) {
    FormatRecord* stuff = data->gStuff;
    if (stuff->revertInfo != nullptr)
        return data->gResult;
    stuff->revertInfo = stuff->hostNewHdl(kRevertSize);
    if (stuff->revertInfo == nullptr)
        data->gResult = errOutOfMemory;
    else
        FillMem(*stuff->revertInfo, kRevertSize, 0);
    return data->gResult;
}

// The block is the host's data and may have been kept outside the program, so it must also
// hold a trailer that read start accepts, with the grid that read start derives; otherwise no
// save could be computed safely from it.
void ValidateInfo(GlobalData* data) {
    const FormatRecord* stuff = data->gStuff;
    const TKinoRelle* trailer = RevertTrailer(data);
    bool ok = stuff->imageMode == 3 && stuff->depth == 8 && stuff->planes == 4;

    KinoGrid grid;
    ok = ok && KinoGridOf(trailer, &grid) && trailer->vskip == cGapWidth && trailer->rows == grid.rows &&
         trailer->columns == grid.columns;
    if (ok) {
        int16 expectedWidth = static_cast<int16>(trailer->width * trailer->columns + (trailer->columns - 1) * trailer->vskip);
        int16 expectedHeight = static_cast<int16>((trailer->height + trailer->leading) * trailer->rows);
        ok = expectedWidth == stuff->imageSize.h && expectedHeight == stuff->imageSize.v;
    }
    if (!ok)
        data->gResult = resultCanceled;
}
