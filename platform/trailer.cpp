// The trailer codec. A Kinorelle file is its frames, then a trailer block of width * 64 bytes:
// zeros and, in its last 36 bytes, the big-endian trailer record.
//
// A trailer is valid when its signature is exactly "Rand" and its geometry lies in the range
// that KinoGridOf accepts (see grid.cpp): at least one frame, width at least 1, frame height
// 1 to 30000 lines, and a grid image whose sides and frame size fit the host's int16 and int32
// fields. The save validation applies the same two tests to the revert block it is handed.
// Anything else is refused with errCannotRead before any size is computed from it.
// The stored vskip, rows and columns are not trusted: they are replaced by 10 and the grid
// that the frame count and height give.
#include "krluiwin.h"

namespace {
const int32 kTrailerRecordSize = 36;
}

Boolean SignatureOk(int32 signature) { return signature == cSig ? 1 : 0; }

void ReadTrailer(GlobalData* data) {
    if (SetFPos(FileOf(data), fsFromEnd, -kTrailerRecordSize) != resultOk) {
        data->gResult = errCannotRead;
        return;
    }
    TKinoRelle* trailer = RevertTrailer(data);
    // Each field lands in the block as soon as it is read; the first short one ends the read.
    int32* const dwords[] = {&trailer->signature, &trailer->numFrames, &trailer->duration};
    int16* const words[] = {&trailer->width, &trailer->height, &trailer->leading, &trailer->framesPerSec,
                            &trailer->vskip,  &trailer->rows,   &trailer->columns};
    for (int32* field : dwords) {
        *field = static_cast<int32>(readDWORD(data));
        if (data->gResult != resultOk) {
            data->gResult = errCannotRead;
            return;
        }
    }
    for (int16* field : words) {
        *field = static_cast<int16>(readWORD(data));
        if (data->gResult != resultOk) {
            data->gResult = errCannotRead;
            return;
        }
    }
    readCount(data, trailer->spare, sizeof(trailer->spare));
    if (data->gResult != resultOk) {
        data->gResult = errCannotRead;
        return;
    }

    KinoGrid grid;
    if (!SignatureOk(trailer->signature) || !KinoGridOf(trailer, &grid)) {
        data->gResult = errCannotRead;
        return;
    }
    data->gResult = SetFPos(FileOf(data), fsFromStart, 0);
    if (data->gResult != resultOk)
        return;
    trailer->vskip = cGapWidth;
    trailer->rows = grid.rows;
    trailer->columns = grid.columns;
}

void WriteTrailer(GlobalData* data) {
    const TKinoRelle* trailer = RevertTrailer(data);
    int32 count = TrailerSize(trailer->width) - kTrailerRecordSize;
    FillMem(data->gStuff->data, count, 0);
    data->gResult = FSWrite(FileOf(data), &count, data->gStuff->data);
    if (data->gResult != resultOk)
        return;

    const uint32 dwords[] = {static_cast<uint32>(trailer->signature), static_cast<uint32>(trailer->numFrames),
                             static_cast<uint32>(trailer->duration)};
    const int16 words[] = {trailer->width, trailer->height, trailer->leading, trailer->framesPerSec,
                           trailer->vskip, trailer->rows,   trailer->columns};
    for (uint32 v : dwords) {
        writeDWORD(data, v);
        if (data->gResult != resultOk)
            return;
    }
    for (int16 v : words) {
        writeWORD(data, static_cast<uint16>(v));
        if (data->gResult != resultOk)
            return;
    }
    writeCount(data, trailer->spare, sizeof(trailer->spare));
}
