// Embeds the carried model blobs as read-only data. QEL_CARRIED_DIR is set by front/front.cmake, which
// also makes this file depend on the blobs.
#include "front/nn/carried_models.h"

#include "common/embed.h"

#ifndef QEL_CARRIED_DIR
#error "QEL_CARRIED_DIR must name the folder of the carried models"
#endif

QEL_EMBED(mlp_aes_resource, QEL_CARRIED_DIR "/mlp_aes.blob");
QEL_EMBED(mlp_pt6_resource, QEL_CARRIED_DIR "/mlp_pt6.blob");
