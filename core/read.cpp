// Opening a Kinorelle file: read prepare settles memory, read start reads the trailer and
// describes the grid image, read continue hands over one cell, one column gap or the end of
// the transfer per call, and read finish returns the buffer.
#include "platform/primitives.h"
#include "checked.h"
#include "kinorelle.h"

namespace {

void DescribeImage(FormatRecord* stuff, const TKinoRelle* trailer, const KinoGrid& grid) {
    stuff->imageMode = cImageMode;
    stuff->imageSize.v = grid.imageHeight;
    stuff->imageSize.h = grid.imageWidth;
    stuff->depth = cImageDepth;
    stuff->planes = cImagePlanes;
    stuff->imageHRes = 0;
    stuff->imageVRes = 0;
    stuff->theRect.top = 0;
    stuff->theRect.left = 0;
    stuff->theRect.bottom = grid.frameHeight;
    stuff->theRect.right = trailer->width;
    SetBufferLayout(stuff, trailer->width);
}

// Cell call: frame into the buffer (or zeros past the last frame), then on to the next cell.
// The next cell is placed from its grid index, not by moving this one: a move past the right
// edge of a wide frame would wrap in 16 bits. After the last cell the rectangle stays.
void DeliverCell(GlobalData* data, const TKinoRelle* trailer) {
    FormatRecord* stuff = data->gStuff;
    const int32 frame = (static_cast<int32>(trailer->rows) - data->rowcount + 1) * trailer->columns - data->columncount;

    if (frame >= trailer->numFrames) {
        FillMem(stuff->data, data->framesize, 0);
    } else {
        data->gResult = SetFPos(FileOf(data), fsFromStart, static_cast<FileOffset>(frame) * data->framesize);
        if (data->gResult == resultOk) {
            int32 count = data->framesize;
            data->gResult = FSRead(FileOf(data), &count, stuff->data);
        }
    }

    if (data->gResult == resultOk) {
        const Rect cell = data->theRect;
        stuff->theRect = cell;
        stuff->rowBytes = static_cast<int32>(cell.right - cell.left) * cImagePlanes;
        if (--data->columncount == 0) {
            data->columncount = trailer->columns;
            if (--data->rowcount == 0)
                data->state = stateFinish;
        } else {
            data->state = stateEdge;
        }
        // Fails only for a revert block that no longer holds the trailer read start checked.
        if (data->state != stateFinish && !KinoCellOf(trailer, frame + 1, &data->theRect))
            data->gResult = errBadParameters;
    }

    stuff->progressProc(frame + 1, static_cast<int32>(trailer->rows) * trailer->columns);
}

// Gap call: the strip of cGapWidth pixels left of the next cell, every byte cGapValue.
void DeliverGap(GlobalData* data, const TKinoRelle* trailer) {
    FormatRecord* stuff = data->gStuff;
    stuff->theRect = data->theRect;
    stuff->theRect.right = stuff->theRect.left;
    stuff->theRect.left = static_cast<int16>(stuff->theRect.left - cGapWidth);
    stuff->rowBytes = static_cast<int32>(trailer->vskip) * cImagePlanes;
    FillMem(stuff->data, (stuff->theRect.bottom - stuff->theRect.top) * stuff->rowBytes, cGapValue);
    data->state = stateFrames;
}

} // namespace

void DoReadPrepare(GlobalData* data) { TakeBackMemoryOffer(data, 1); }

void DoReadStart(GlobalData* data) {
    if (!StartAllowed(data))
        return;
    FormatRecord* stuff = data->gStuff;
    stuff->data = nullptr;
    if (AllocateRevertInfo(data) == resultOk)
        ReadTrailer(data);
    if (data->gResult != resultOk)
        return;

    const TKinoRelle* trailer = RevertTrailer(data);
    KinoGrid grid;
    if (!KinoGridOf(trailer, &grid)) { // ReadTrailer refuses such trailers; kept as a guard
        data->gResult = errCannotRead;
        return;
    }
    DescribeImage(stuff, trailer, grid);

    data->theRect = stuff->theRect;
    data->rowcount = trailer->rows;
    data->columncount = trailer->columns;
    data->state = stateFrames;
    // The horizontal pitch reaches the host only for a grid of several columns, where it lies
    // inside the image; for one column it may not fit an int16 and is not kept.
    const int64_t pitch = static_cast<int64_t>(trailer->width) + trailer->vskip;
    data->nudgeWidth = FitsInt16(pitch) ? static_cast<int16>(pitch) : 0;
    data->nudgeHeight = grid.frameHeight;
    data->framesize = grid.framesize;
    // The buffer holds a frame and also a column gap, which is wider than a frame narrower
    // than the gap.
    const int32 gapsize = static_cast<int32>(grid.frameHeight) * cGapWidth * cImagePlanes;
    data->blocksize = grid.framesize > gapsize ? grid.framesize : gapsize;

    BorrowBuffer(data, transferRead);
}

void DoReadContinue(GlobalData* data) {
    if (!ContinueAllowed(data, transferRead))
        return;
    FormatRecord* stuff = data->gStuff;
    if (stuff->abortProc()) {
        data->gResult = resultCanceled;
        return;
    }
    const TKinoRelle* trailer = RevertTrailer(data);
    switch (data->state) {
    case stateFrames:
        DeliverCell(data, trailer);
        break;
    case stateEdge:
        DeliverGap(data, trailer);
        break;
    default:
        SetHostNudge(data);
        stuff->data = nullptr;
        break;
    }
}

void DoReadFinish(GlobalData* data) { ReleaseBuffer(data); }
