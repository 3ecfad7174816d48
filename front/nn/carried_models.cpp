// Embeds the carried model blobs as read-only data. QEL_CARRIED_DIR is set by front/front.cmake, which
// also makes this file depend on the blobs.
#include "front/nn/carried_models.h"

#ifndef QEL_CARRIED_DIR
#error "QEL_CARRIED_DIR must name the folder of the carried models"
#endif

#define QEL_EMBED(symbol, file)                            \
  asm(".section .rodata\n"                                 \
      ".balign 64\n"                                       \
      ".global " #symbol                                   \
      "\n"                                                 \
      ".hidden " #symbol                                   \
      "\n"                                                 \
      ".type " #symbol ", %object\n" #symbol               \
      ":\n"                                                \
      ".incbin \"" QEL_CARRIED_DIR "/" file "\"\n" #symbol \
      "_end:\n"                                            \
      ".balign 8\n"                                        \
      ".global " #symbol                                   \
      "_size\n"                                            \
      ".hidden " #symbol                                   \
      "_size\n"                                            \
      ".type " #symbol "_size, %object\n" #symbol          \
      "_size:\n"                                           \
      ".quad " #symbol "_end - " #symbol                   \
      "\n"                                                 \
      ".previous\n")

QEL_EMBED(mlp_aes_resource, "mlp_aes.blob");
QEL_EMBED(mlp_pt6_resource, "mlp_pt6.blob");
