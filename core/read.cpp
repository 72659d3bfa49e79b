// Opening a Kinorelle file: read prepare settles memory, read start reads the trailer and
// describes the grid image, read continue hands over one cell, one column gap or the end of
// the transfer per call, and read finish returns the buffer.
#include "../platform/krluiwin.h"
#include "kinorelle.h"

namespace {

void DescribeImage(FormatRecord* stuff, const TKinoRelle* trailer, const KinoGrid& grid) {
    stuff->imageMode = 3;
    stuff->imageSize.v = grid.imageHeight;
    stuff->imageSize.h = grid.imageWidth;
    stuff->depth = 8;
    stuff->planes = 4;
    stuff->imageHRes = 0;
    stuff->imageVRes = 0;
    stuff->theRect.top = 0;
    stuff->theRect.left = 0;
    stuff->theRect.bottom = grid.frameHeight;
    stuff->theRect.right = trailer->width;
    stuff->loPlane = 0;
    stuff->hiPlane = 3;
    stuff->colBytes = 4;
    stuff->rowBytes = static_cast<int32>(trailer->width) * 4;
    stuff->planeBytes = 1;
}

// Cell call: frame into the buffer (or zeros past the last frame), then on to the next cell.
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
        Rect next = data->theRect;
        stuff->theRect = next;
        MacOffsetRect(&next, static_cast<int16>(trailer->vskip + (next.right - next.left)), 0);
        stuff->rowBytes = static_cast<int32>(next.right - next.left) * 4;
        if (--data->columncount == 0) {
            MacOffsetRect(&next, static_cast<int16>(-next.left), static_cast<int16>(next.bottom - next.top));
            data->columncount = trailer->columns;
            if (--data->rowcount == 0)
                data->state = stateFinish;
        } else {
            data->state = stateEdge;
        }
        data->theRect = next;
    }

    stuff->progressProc(frame + 1, static_cast<int32>(trailer->rows) * trailer->columns);
}

// Gap call: the strip of cGapWidth pixels left of the next cell, every byte cGapValue.
void DeliverGap(GlobalData* data, const TKinoRelle* trailer) {
    FormatRecord* stuff = data->gStuff;
    stuff->theRect = data->theRect;
    stuff->theRect.right = stuff->theRect.left;
    stuff->theRect.left = static_cast<int16>(stuff->theRect.left - cGapWidth);
    stuff->rowBytes = static_cast<int32>(trailer->vskip) * 4;
    FillMem(stuff->data, (stuff->theRect.bottom - stuff->theRect.top) * stuff->rowBytes, cGapValue);
    data->state = stateFrames;
}

} // namespace

void DoReadPrepare(GlobalData* data) { TakeBackMemoryOffer(data, 1); }

void DoReadStart(GlobalData* data) {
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
    data->nudgeWidth = static_cast<int16>(trailer->width + trailer->vskip);
    data->nudgeHeight = grid.frameHeight;
    data->framesize = grid.framesize;
    // The buffer holds a frame and also a column gap, which is wider than a frame narrower
    // than the gap.
    const int32 gapsize = static_cast<int32>(grid.frameHeight) * cGapWidth * 4;
    data->blocksize = grid.framesize > gapsize ? grid.framesize : gapsize;

    BorrowBuffer(data);
}

void DoReadContinue(GlobalData* data) {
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
