/* A decoder of 64 kbit/s G.722 streams (sub-band ADPCM, 16 kHz), for the trainers' recorded prompts and
 * music, which are shipped in that form. */
#ifndef QEL_TOOLS_G722_DECODE_H
#define QEL_TOOLS_G722_DECODE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Decodes `bytes` codes into 2 * bytes samples at out. Returns the number of samples. */
int qel_g722_decode(const uint8_t* codes, int bytes, int16_t* out);

#ifdef __cplusplus
}
#endif

#endif
