/* What the portable core calls in the platform layer: the file, stream and rectangle
 * primitives, the trailer codec and the two boxes. Plain declarations over the host's types,
 * free of the operating system's headers; the layer's own part lives in krluiwin.h. */
#ifndef KRL_PLATFORM_PRIMITIVES_H
#define KRL_PLATFORM_PRIMITIVES_H

#include "host/host_interface.h"

struct GlobalData;

/* A position in a file, as wide as the platform's file offsets: frame offsets of large
 * sequences pass 2 GiB. */
typedef int64_t FileOffset;

/* ---- Files: the handle is the low 16 bits of FormatRecord.dataFork ---- */
enum : int16 { fsFromStart = 0, fsFromEnd = 2 };
int16 FileOf(GlobalData* data);
int16 SetFPos(int16 file, int16 origin, FileOffset offset);
int16 FSRead(int16 file, int32* count, void* buf);
int16 FSWrite(int16 file, int32* count, const void* buf);

/* ---- Big-endian stream: a short transfer sets gResult and never clears it ---- */
uint16 readWORD(GlobalData* data);
uint32 readDWORD(GlobalData* data);
void readCount(GlobalData* data, void* buf, uint16 count);
void writeWORD(GlobalData* data, uint16 cdata);
void writeDWORD(GlobalData* data, uint32 cdata);
void writeCount(GlobalData* data, const void* buf, uint16 count);

/* ---- Rectangles ---- */
void MacOffsetRect(Rect* r, int16 dh, int16 dv);
void MacSetRect(Rect* r, int16 left, int16 top, int16 right, int16 bottom);

/* ---- Trailer codec ---- */
void ReadTrailer(GlobalData* data);
Boolean SignatureOk(int32 signature);
void WriteTrailer(GlobalData* data);

/* ---- Memory ---- */
int16 MemError(void);

/* ---- Boxes: the invalid-image message, and the About box of selectorAbout ---- */
void DoDialog(GlobalData* data, int16 nResourceID, Boolean doBeep);
void DoAbout(GlobalData* data);

#endif
