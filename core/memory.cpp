// Memory: the byte fill over the host's pixel buffer, the memory offer of the prepare steps,
// and borrowing and returning the one pixel buffer of an open or a save.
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

// Whether to lock is decided by the identifier, not by the code: a host may return a
// buffer together with an error, and the module must still free it.
void BorrowBuffer(GlobalData* data) {
    FormatRecord* stuff = data->gStuff;
    data->gResult = stuff->bufferProcs->allocateProc(data->blocksize, &data->idImageBuffer);
    if (data->idImageBuffer != nullptr)
        stuff->data = stuff->bufferProcs->lockProc(data->idImageBuffer, 1);
}

// Safe in any state: frees only a buffer that is held. The buffer is still locked; the host's
// freeProc accepts that.
void ReleaseBuffer(GlobalData* data) {
    FormatRecord* stuff = data->gStuff;
    stuff->data = nullptr;
    if (data->idImageBuffer != nullptr) {
        stuff->bufferProcs->freeProc(data->idImageBuffer);
        data->idImageBuffer = nullptr;
    }
}
