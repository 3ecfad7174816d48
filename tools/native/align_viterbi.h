/* Forced alignment for the trainers: the best path through a left-to-right state sequence. */
#ifndef QEL_TOOLS_ALIGN_VITERBI_H
#define QEL_TOOLS_ALIGN_VITERBI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* score: frames x states scores of the sequence's states (row-major). Each state lasts one frame or more;
 * a state marked optional may be skipped, the first one too, and the path may end in the last state or,
 * when that one is optional, the one before. Writes the sequence position of every frame to path and
 * returns 0, or -1 when no path exists. */
int qel_align_viterbi(const float* score, const uint8_t* optional, int frames, int states, int32_t* path);

#ifdef __cplusplus
}
#endif

#endif
