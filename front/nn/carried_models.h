// The two network models carried inside the library, embedded at build time from resources/carried/:
// the echo-suppression network and the beam-partition network, each a whole model blob (runtime.h).
#pragma once

#include <cstddef>

extern "C" {
extern const unsigned char mlp_aes_resource[];
extern const std::size_t mlp_aes_resource_size;
extern const unsigned char mlp_pt6_resource[];
extern const std::size_t mlp_pt6_resource_size;
}
