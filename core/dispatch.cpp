// The dispatcher: one host call, one handler. Stores the host's record, runs the handler of
// the selector and hands the result back.
#include <string.h>

#include "platform/primitives.h"
#include "kinorelle.h"

namespace {

typedef void (*Handler)(GlobalData*);

// Indexed by selector.
const Handler handlers[] = {
    nullptr, // selectorAbout: DoAbout, in the platform layer, is called apart, see below
    DoReadPrepare,     DoReadStart,     DoReadContinue,     DoReadFinish,
    DoOptionsPrepare,  DoOptionsStart,  DoOptionsContinue,  DoOptionsFinish,
    DoEstimatePrepare, DoEstimateStart, DoEstimateContinue, DoEstimateFinish,
    DoWritePrepare,    DoWriteStart,    DoWriteContinue,    DoWriteFinish,
};
static_assert(sizeof(handlers) / sizeof(handlers[0]) == selectorWriteFinish + 1, "one handler per selector");

} // namespace

void InitGlobals(GlobalData* data) { memset(data, 0, sizeof(GlobalData)); }

void Dispatch(int16 selector, FormatRecord* stuff, GlobalData* data, int16* result) {
    data->gStuff = stuff;
    data->gResult = resultOk;
    if (selector == selectorAbout)
        DoAbout(data);
    else if (selector > selectorAbout && selector <= selectorWriteFinish)
        handlers[selector](data);
    else
        data->gResult = errBadParameters;
    *result = data->gResult;
}
