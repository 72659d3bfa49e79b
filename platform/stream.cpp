// File, stream and rectangle primitives over the KERNEL file calls. The file is the host's;
// every primitive works at its current position. Multi-byte values are big-endian, composed
// and split byte by byte.
#include "krluiwin.h"

int16 FileOf(GlobalData* data) { return static_cast<int16>(data->gStuff->dataFork & 0xFFFF); }

namespace {

// The system's handle for the 16 bits the host gave: taken without sign, so that a handle
// value from 0x8000 to 0xFFFF (a real one on Windows) is not turned negative.
HFILE SystemFile(int16 file) { return static_cast<HFILE>(static_cast<uint16>(file)); }

} // namespace

int16 SetFPos(int16 file, int16 origin, FileOffset offset) {
#ifdef _WIN32
    // _llseek takes 32 bits here; frame offsets of large sequences pass 2 GiB. The handle
    // that _lopen gives is the system's file handle, which takes a 64-bit seek.
    LARGE_INTEGER distance;
    distance.QuadPart = offset;
    const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(SystemFile(file)));
    return SetFilePointerEx(handle, distance, nullptr, origin == fsFromEnd ? FILE_END : FILE_BEGIN) ? resultOk
                                                                                                    : errSeekFailed;
#else
    const LONG narrowed = static_cast<LONG>(offset);
    if (static_cast<FileOffset>(narrowed) != offset) // beyond what this platform's seek takes
        return errSeekFailed;
    return _llseek(SystemFile(file), narrowed, origin) == -1 ? errSeekFailed : resultOk;
#endif
}

int16 FSRead(int16 file, int32* count, void* buf) {
    return _hread(SystemFile(file), buf, *count) == static_cast<long>(*count) ? resultOk : errReadFailed;
}

int16 FSWrite(int16 file, int32* count, const void* buf) {
    return _hwrite(SystemFile(file), static_cast<LPCCH>(buf), *count) == static_cast<long>(*count) ? resultOk
                                                                                                   : errWriteFailed;
}

uint16 readWORD(GlobalData* data) {
    uint8 b[2];
    if (_lread(SystemFile(FileOf(data)), b, 2) != 2) {
        data->gResult = errReadFailed;
        return 0;
    }
    return static_cast<uint16>(b[0] << 8 | b[1]);
}

uint32 readDWORD(GlobalData* data) {
    uint8 b[4];
    if (_lread(SystemFile(FileOf(data)), b, 4) != 4) {
        data->gResult = errReadFailed;
        return 0;
    }
    return static_cast<uint32>(b[0]) << 24 | static_cast<uint32>(b[1]) << 16 | static_cast<uint32>(b[2]) << 8 | b[3];
}

void readCount(GlobalData* data, void* buf, uint16 count) {
    if (_lread(SystemFile(FileOf(data)), buf, count) != count)
        data->gResult = errReadFailed;
}

void writeWORD(GlobalData* data, uint16 cdata) {
    const char b[2] = {static_cast<char>(cdata >> 8), static_cast<char>(cdata & 0xFF)};
    if (_lwrite(SystemFile(FileOf(data)), b, 2) != 2)
        data->gResult = errWriteFailed;
}

void writeDWORD(GlobalData* data, uint32 cdata) {
    const char b[4] = {static_cast<char>(cdata >> 24), static_cast<char>((cdata >> 16) & 0xFF),
                       static_cast<char>((cdata >> 8) & 0xFF), static_cast<char>(cdata & 0xFF)};
    if (_lwrite(SystemFile(FileOf(data)), b, 4) != 4)
        data->gResult = errWriteFailed;
}

void writeCount(GlobalData* data, const void* buf, uint16 count) {
    if (_lwrite(SystemFile(FileOf(data)), static_cast<LPCCH>(buf), count) != count)
        data->gResult = errWriteFailed;
}

void MacOffsetRect(Rect* r, int16 dh, int16 dv) {
    r->left = static_cast<int16>(r->left + dh);
    r->right = static_cast<int16>(r->right + dh);
    r->top = static_cast<int16>(r->top + dv);
    r->bottom = static_cast<int16>(r->bottom + dv);
}

void MacSetRect(Rect* r, int16 left, int16 top, int16 right, int16 bottom) {
    r->left = left;
    r->top = top;
    r->right = right;
    r->bottom = bottom;
}
