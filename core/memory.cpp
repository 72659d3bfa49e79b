// Memory: the byte fill over the host's pixel buffer, the memory offer of the prepare steps,
// the layout of a cell in the buffer, and borrowing and returning the one pixel buffer of an
// open or a save, with the checks that keep a careless host's steps out of order harmless.
#include <string.h>

#include "kinorelle.h"

namespace {
const int32 kMinMemoryOffer = 1000000;
}

void FillMem(void* dest, int32 count, uint8 value) {
    if (count > 0)
        memset(dest, value, static_cast<size_t>(count));
}

void TakeBackMemoryOffer(GlobalData* data, Boolean requireMinimum) {
    FormatRecord* stuff = data->gStuff;
    if (requireMinimum && stuff->maxData < kMinMemoryOffer) {
        data->gResult = errOutOfMemory;
        return;
    }
    stuff->maxData = 0;
    stuff->data = nullptr;
}

void SetBufferLayout(FormatRecord* stuff, int16 width) {
    stuff->loPlane = 0;
    stuff->hiPlane = cImagePlanes - 1;
    stuff->colBytes = cImagePlanes;
    stuff->rowBytes = static_cast<int32>(width) * cImagePlanes;
    stuff->planeBytes = 1;
}

Boolean StartAllowed(GlobalData* data) {
    if (data->idImageBuffer == nullptr)
        return 1;
    data->gResult = errBadParameters;
    return 0;
}

// Whether to lock is decided by the identifier, not by the code: a host may return a
// buffer together with an error, and the module must still free it. A buffer that cannot be
// had or cannot be locked is a failure even when allocateProc said none: the transfer has
// nowhere to put a pixel.
void BorrowBuffer(GlobalData* data, int16 transfer) {
    FormatRecord* stuff = data->gStuff;
    stuff->data = nullptr;
    data->gResult = stuff->bufferProcs->allocateProc(data->blocksize, &data->idImageBuffer);
    if (data->idImageBuffer != nullptr)
        stuff->data = stuff->bufferProcs->lockProc(data->idImageBuffer, 1);
    if (stuff->data == nullptr && data->gResult == resultOk)
        data->gResult = errOutOfMemory;
    data->transfer = stuff->data != nullptr ? transfer : static_cast<int16>(transferNone);
}

Boolean ContinueAllowed(GlobalData* data, int16 transfer) {
    const FormatRecord* stuff = data->gStuff;
    if (data->transfer == transfer && data->idImageBuffer != nullptr && stuff->data != nullptr &&
        stuff->revertInfo != nullptr)
        return 1;
    data->gResult = errBadParameters;
    return 0;
}

// Safe in any state: frees only a buffer that is held. The buffer is still locked; the host's
// freeProc accepts that.
void ReleaseBuffer(GlobalData* data) {
    FormatRecord* stuff = data->gStuff;
    stuff->data = nullptr;
    data->transfer = transferNone;
    if (data->idImageBuffer != nullptr) {
        stuff->bufferProcs->freeProc(data->idImageBuffer);
        data->idImageBuffer = nullptr;
    }
}
