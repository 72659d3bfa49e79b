// Revert information: the trailer kept in a host handle from an open to a later save, and the
// check that an image still has the geometry that its trailer gave it.
#include "platform/primitives.h"
#include "kinorelle.h"

namespace {
const int32 kRevertSize = static_cast<int32>(sizeof(TKinoRelle));
}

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
// hold a trailer that read start accepts, by the trailer reader's own two tests (the signature
// and the grid rule), with the vskip and grid that read start gives it; otherwise a save could
// write a file that does not open, or be computed from sizes that were never checked.
void ValidateInfo(GlobalData* data) {
    const FormatRecord* stuff = data->gStuff;
    const TKinoRelle* trailer = RevertTrailer(data);
    KinoGrid grid;
    const bool ok = stuff->imageMode == cImageMode && stuff->depth == cImageDepth && stuff->planes == cImagePlanes &&
                    SignatureOk(trailer->signature) && KinoGridOf(trailer, &grid) && trailer->vskip == cGapWidth &&
                    trailer->rows == grid.rows && trailer->columns == grid.columns &&
                    grid.imageWidth == stuff->imageSize.h && grid.imageHeight == stuff->imageSize.v;
    if (!ok)
        data->gResult = resultCanceled;
}
