/* The portable part of the Kinorelle format module: the handlers of every selector and the
 * helpers they share, over the records both layers know (records.h). Handlers take the state,
 * return nothing and leave their outcome in gResult. */
#ifndef KRL_CORE_KINORELLE_H
#define KRL_CORE_KINORELLE_H

#include "platform/records.h"

/* ---- Handlers, one per selector ---- */
void DoReadPrepare(GlobalData* data);
void DoReadStart(GlobalData* data);
void DoReadContinue(GlobalData* data);
void DoReadFinish(GlobalData* data);
void DoOptionsPrepare(GlobalData* data);
void DoOptionsStart(GlobalData* data);
void DoOptionsContinue(GlobalData* data);
void DoOptionsFinish(GlobalData* data);
void DoEstimatePrepare(GlobalData* data);
void DoEstimateStart(GlobalData* data);
void DoEstimateContinue(GlobalData* data);
void DoEstimateFinish(GlobalData* data);
void DoWritePrepare(GlobalData* data);
void DoWriteStart(GlobalData* data);
void DoWriteContinue(GlobalData* data);
void DoWriteFinish(GlobalData* data);

/* ---- Revert information ---- */
int16 AllocateRevertInfo(GlobalData* data);
void ValidateInfo(GlobalData* data);

/* ---- Memory ---- */
/* Prepare steps: hands the host's memory offer back (maxData 0, data null); with
 * requireMinimum, an offer below 1,000,000 bytes is refused with errOutOfMemory instead. */
void TakeBackMemoryOffer(GlobalData* data, Boolean requireMinimum);
/* The layout of a cell in the pixel buffer, for read and write alike: the four channels of a
 * pixel one byte apart, pixels four bytes apart, lines of width pixels. */
void SetBufferLayout(FormatRecord* stuff, int16 width);
/* Start steps, first of all: a start while a buffer is held (the transfer before was not
 * finished) is refused with errBadParameters and changes nothing. */
Boolean StartAllowed(GlobalData* data);
/* Start steps: borrows blocksize bytes into idImageBuffer and locks them into data for the
 * transfer named. No buffer or no address is errOutOfMemory, unless allocateProc reported a
 * code of its own. */
void BorrowBuffer(GlobalData* data, int16 transfer);
/* Continue steps, first of all: only within the transfer named, while its buffer is held, data
 * is non-null and the revert block is there; anything else is refused with errBadParameters. */
Boolean ContinueAllowed(GlobalData* data, int16 transfer);
/* Finish steps: data null, and the buffer freed when one is held. */
void ReleaseBuffer(GlobalData* data);

/* ---- Nudge exchange with the host, run by the last read continue ---- */
void SetHostNudge(GlobalData* data);

#endif
