// Save negotiation: the options phase takes back the memory offer and decides whether the
// image may be saved at all; the estimate phase announces its size. No save options exist.
#include "kinorelle.h"

void DoOptionsPrepare(GlobalData* data) { TakeBackMemoryOffer(data, 1); }

void DoOptionsStart(GlobalData* data) {
    FormatRecord* stuff = data->gStuff;
    stuff->data = nullptr;
    if (stuff->revertInfo == nullptr) {
        data->gResult = errBadParameters;
        return;
    }
    ValidateInfo(data);
}

void DoOptionsContinue(GlobalData*) {}
void DoOptionsFinish(GlobalData*) {}

void DoEstimatePrepare(GlobalData* data) { TakeBackMemoryOffer(data, 0); }

// The whole grid at four bytes per pixel; an image too large for an int32 announces the
// largest int32 rather than a wrapped count.
void DoEstimateStart(GlobalData* data) {
    FormatRecord* stuff = data->gStuff;
    stuff->data = nullptr;
    int64_t bytes = static_cast<int64_t>(stuff->imageSize.v) * stuff->imageSize.h * cImagePlanes;
    int32 announced = bytes > INT32_MAX ? INT32_MAX : static_cast<int32>(bytes);
    stuff->minDataBytes = announced;
    stuff->maxDataBytes = announced;
}

void DoEstimateContinue(GlobalData*) {}
void DoEstimateFinish(GlobalData*) {}
