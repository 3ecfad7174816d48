// Result codes of the orchestration layer that the public header does not list (internal steps).
#pragma once

#include "include/qel/qel_vuv6_vivara.h"

namespace qel::api {

constexpr int kOk = 0;
constexpr int kErrFrontInit = 600005;      // front wrapper: empty text, create or model load failed
constexpr int kErrZuvResultUser = 600024;  // result callback without its work object
constexpr int kErrCarriedModels = 600029;  // the front engine refused a carried model
constexpr int kErrZuvInit = 600104;        // the wake-up engine did not initialise
constexpr int kErrNoZuvProxy = 600145;     // reload handed over no wake-up wrapper
constexpr int kErrNoVprProxy = 600522;     // reload handed over no voiceprint wrapper
constexpr int kErrRemoteArgs = 600300;     // audio around the wake word: bad range or beam
constexpr int kErrRemoteRange = 600301;    // audio around the wake word: longer than the history
constexpr int kErrGenderInit = 600135;     // gender and age recognition did not start
constexpr int kErrVprNotInit = 600521;     // voiceprint enrolment is not initialised
constexpr int kErrVprInit = 600500;        // voiceprint wrapper did not start
constexpr int kErrGenerWordInit = 600600;  // keyword generator did not start; no engine
constexpr int kErrGramRes = 600601;        // the keyword generator's grammar is unreadable or refused
constexpr int kFrontMissing = 3;           // front wrapper without handle or pointer

}  // namespace qel::api
