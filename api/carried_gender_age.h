// The gender and age networks carried inside the library, embedded at build time from resources/carried/
// (stored speaker-network resources, trained by tools/train_gender).
#pragma once

#include <cstddef>

extern "C" {
extern const unsigned char out_zip_gender_shufflev2[];
extern const std::size_t out_zip_gender_shufflev2_size;
extern const unsigned char out_zip_age_shufflev2[];
extern const std::size_t out_zip_age_shufflev2_size;
}
