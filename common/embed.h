// Embeds a file as read-only data at build time: `symbol` (its bytes, 64-byte aligned) and `symbol`_size
// (a std::size_t), both hidden inside the library. The path is a string literal; the build makes the
// embedding source depend on the file.
#pragma once

#include <cstddef>

#define QEL_EMBED(symbol, file)                   \
  asm(".section .rodata\n"                        \
      ".balign 64\n"                              \
      ".global " #symbol                          \
      "\n"                                        \
      ".hidden " #symbol                          \
      "\n"                                        \
      ".type " #symbol ", %object\n" #symbol      \
      ":\n"                                       \
      ".incbin \"" file "\"\n" #symbol            \
      "_end:\n"                                   \
      ".balign 8\n"                               \
      ".global " #symbol                          \
      "_size\n"                                   \
      ".hidden " #symbol                          \
      "_size\n"                                   \
      ".type " #symbol "_size, %object\n" #symbol \
      "_size:\n"                                  \
      ".quad " #symbol "_end - " #symbol          \
      "\n"                                        \
      ".previous\n")

namespace qel {

// Drops this process's pages that lie wholly inside embedded data once it has been parsed, so that a model
// kept in the heap in its working form is not resident twice. Embedded data is read-only and mapped from
// the library's file, so a later read maps the same bytes again. Only for such data: on memory that was
// ever written it would lose the writes.
void ReleaseEmbedded(const void* data, std::size_t size);

}  // namespace qel
