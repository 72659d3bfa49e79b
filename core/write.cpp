// The write phase: frames are asked for one cell at a time in file layout and written as they
// arrive, each in one write, then the trailer block closes the file. The file is never
// positioned: the host hands it over at its start.
#include "../platform/krluiwin.h"
#include "kinorelle.h"

namespace {

// Cell of frame k: row k / columns, column k mod columns. Every value fits an int16 because
// the image it lies in was validated.
void RequestFrame(GlobalData* data, const TKinoRelle* trailer, int32 frame) {
    const int16 frameHeight = static_cast<int16>(trailer->height + trailer->leading);
    const int16 row = static_cast<int16>(frame / trailer->columns);
    const int16 column = static_cast<int16>(frame % trailer->columns);
    const int16 left = static_cast<int16>(column * (trailer->width + trailer->vskip));
    const int16 top = static_cast<int16>(row * frameHeight);
    MacSetRect(&data->gStuff->theRect, left, top, static_cast<int16>(left + trailer->width),
               static_cast<int16>(top + frameHeight));
}

} // namespace

void DoWritePrepare(GlobalData* data) { TakeBackMemoryOffer(data, 0); }

void DoWriteStart(GlobalData* data) {
    FormatRecord* stuff = data->gStuff;
    if (stuff->revertInfo == nullptr) {
        data->gResult = errBadParameters;
        return;
    }
    ValidateInfo(data);
    if (data->gResult != resultOk)
        return;

    const TKinoRelle* trailer = RevertTrailer(data);
    stuff->planeBytes = 1;
    stuff->hiPlane = 3;
    stuff->colBytes = 4;
    stuff->rowBytes = static_cast<int32>(trailer->width) * 4;
    stuff->loPlane = 0;
    RequestFrame(data, trailer, 0);

    data->framesize = static_cast<int32>(trailer->width) * static_cast<int32>(trailer->height + trailer->leading) * 4;
    const int32 trailerSize = static_cast<int32>(trailer->width) * 64;
    data->blocksize = data->framesize > trailerSize ? data->framesize : trailerSize;
    data->currframe = 0;

    BorrowBuffer(data);
}

void DoWriteContinue(GlobalData* data) {
    FormatRecord* stuff = data->gStuff;
    if (stuff->abortProc()) {
        data->gResult = resultCanceled;
        return;
    }
    const TKinoRelle* trailer = RevertTrailer(data);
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
