/* What the software runtime offers beyond the Media SDK API: extension
 * buffers of its own, which another runtime does not know (its Query refuses
 * them or it ignores them), so a caller attaches them only to talk to this
 * one. Plain C, like the API headers. */
#ifndef MFXSW_EXT_H
#define MFXSW_EXT_H

#include <mfx/mfxstructures.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The messages of the decoding library for one decoder. Attached to the
 * parameters of MFXVideoDECODE_Init, it routes every message that the library
 * writes while it decodes for this decoder (on any of its threads) to the
 * callback, instead of the process's standard error. The callback runs only
 * on the thread that called into the decoder (Init, DecodeFrameAsync, Close),
 * before that call returns, with one line without line feed; it must not call
 * back into the session. Level: MFXSW_MESSAGE_ERROR, _WARNING or _INFO.
 * Count: the messages that the line stands for: 1, or more for a line that
 * says how many were dropped because too many came at once. The buffer need
 * not outlive Init, the callback's user data must outlive Close. Without the
 * buffer, a decoder writes the first few messages to standard error and
 * counts the rest silently. */
enum { MFXSW_EXTBUFF_DECODER_MESSAGES = MFX_MAKEFOURCC('X', 'D', 'M', 'G') };

enum {
  MFXSW_MESSAGE_ERROR = 0,
  MFXSW_MESSAGE_WARNING = 1,
  MFXSW_MESSAGE_INFO = 2
};

typedef void (*mfxswMessageCallback)(void* user_data, int level, const char* line, mfxU32 count);

typedef struct {
  mfxExtBuffer Header;
  mfxswMessageCallback Callback;
  void* UserData;
} mfxswExtDecoderMessages;

#ifdef __cplusplus
}
#endif

#endif
