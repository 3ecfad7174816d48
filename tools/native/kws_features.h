/* The keyword front end as the trainers see it: 16 kHz PCM to the integer log-mel frames that the
 * acoustic models get, computed by the shipped fixed-point code. */
#ifndef QEL_TOOLS_KWS_FEATURES_H
#define QEL_TOOLS_KWS_FEATURES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Frames of 400 samples every 160, each `bands` (24, 40 or 64) natural-log band energies in Q14, without
 * mean normalisation. Writes at most max_frames frames to out (max_frames * bands values) and returns the
 * number of frames the audio gives, (samples - 400) / 160 + 1, or 0 for fewer than 400 samples; -1 for a
 * band count that does not exist. */
int qel_kws_log_mel(const int16_t* pcm, int samples, int bands, int32_t* out, int max_frames);

#ifdef __cplusplus
}
#endif

#endif
