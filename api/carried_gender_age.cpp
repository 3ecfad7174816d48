// QEL_CARRIED_DIR is set by api/CMakeLists.txt, which also makes this file depend on the two models.
#include "api/carried_gender_age.h"

#include "common/embed.h"

#ifndef QEL_CARRIED_DIR
#error "QEL_CARRIED_DIR must name the folder of the carried models"
#endif

QEL_EMBED(out_zip_gender_shufflev2, QEL_CARRIED_DIR "/gender_shufflev2.bin");
QEL_EMBED(out_zip_age_shufflev2, QEL_CARRIED_DIR "/age_shufflev2.bin");
