// The write phase: frames are asked for one cell at a time in file layout and written as they
// arrive, each in one write, then the trailer block closes the file. The file is never
// positioned: the host hands it over at its start.
#include "platform/primitives.h"
#include "kinorelle.h"

namespace {

// The cell of frame k: row k / columns, column k mod columns. Fails only for a revert block
// that no longer holds the trailer write start validated.
void RequestFrame(GlobalData* data, const TKinoRelle* trailer, int32 frame) {
    if (!KinoCellOf(trailer, frame, &data->gStuff->theRect))
        data->gResult = errBadParameters;
}

} // namespace

void DoWritePrepare(GlobalData* data) { TakeBackMemoryOffer(data, 0); }

void DoWriteStart(GlobalData* data) {
    if (!StartAllowed(data))
        return;
    FormatRecord* stuff = data->gStuff;
    if (stuff->revertInfo == nullptr) {
        data->gResult = errBadParameters;
        return;
    }
    ValidateInfo(data);
    if (data->gResult != resultOk)
        return;

    const TKinoRelle* trailer = RevertTrailer(data);
    KinoGrid grid;
    if (!KinoGridOf(trailer, &grid)) { // ValidateInfo refuses such blocks; kept as a guard
        data->gResult = errBadParameters;
        return;
    }
    SetBufferLayout(stuff, trailer->width);
    RequestFrame(data, trailer, 0);
    if (data->gResult != resultOk)
        return;

    data->framesize = grid.framesize;
    const int32 trailerSize = TrailerSize(trailer->width);
    data->blocksize = data->framesize > trailerSize ? data->framesize : trailerSize;
    data->currframe = 0;

    BorrowBuffer(data, transferWrite);
}

void DoWriteContinue(GlobalData* data) {
    if (!ContinueAllowed(data, transferWrite))
        return;
    FormatRecord* stuff = data->gStuff;
    const TKinoRelle* trailer = RevertTrailer(data);
    if (data->currframe >= trailer->numFrames) { // every frame is written already
        data->gResult = errBadParameters;
        return;
    }
    if (stuff->abortProc()) {
        data->gResult = resultCanceled;
        return;
    }
    int32 count = data->framesize;
    data->gResult = FSWrite(FileOf(data), &count, stuff->data);
    if (data->gResult == resultOk) {
        ++data->currframe;
        if (data->currframe < trailer->numFrames) {
            RequestFrame(data, trailer, data->currframe);
        } else {
            WriteTrailer(data);
            MacSetRect(&stuff->theRect, 0, 0, 0, 0);
            stuff->data = nullptr;
        }
    }
    stuff->progressProc(data->currframe, trailer->numFrames);
}

void DoWriteFinish(GlobalData* data) { ReleaseBuffer(data); }
