// The nudge exchange: at the end of an open the host's two nudge distances become the pitch of
// the grid along every axis that has more than one cell.
#include "kinorelle.h"

namespace {
Fixed WholePixels(int16 v) { return static_cast<Fixed>(static_cast<uint32>(static_cast<uint16>(v)) << 16); }
} // namespace

void SetHostNudge(GlobalData* data) {
    FormatRecord* stuff = data->gStuff;
    if (stuff->hostProc == nullptr)
        return;
    int32 callID = hostProcSetNudge;
    stuff->hostProc(hostProcAvailable, &callID);
    if (callID == 0)
        return;

    Fixed size[2] = {0, 0}; // vertical, horizontal
    Ptr ptr = reinterpret_cast<Ptr>(size);
    callID = hostProcGetNudge;
    stuff->hostProc(hostProcAvailable, &callID);
    if (callID != 0)
        stuff->hostProc(hostProcGetNudge, reinterpret_cast<int32*>(&ptr));

    const TKinoRelle* trailer = RevertTrailer(data);
    if (trailer->rows > 1)
        size[0] = WholePixels(data->nudgeHeight);
    if (trailer->columns > 1)
        size[1] = WholePixels(data->nudgeWidth);
    stuff->hostProc(hostProcSetNudge, reinterpret_cast<int32*>(&ptr));
}
