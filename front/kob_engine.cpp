/*
 * Moves parameters and input audio between untyped caller memory and the engine's members. The
 * base class stores settings and splits each interleaved input frame into the microphone and
 * reference buffers that the next run step consumes. The six-microphone getter answers direction
 * and beam queries itself and hands other ids to the base getter.
 */
#include "front/kob_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "front/kob_engine_api.h"

namespace qel::front {

KOBEngine::KOBEngine() = default;
KOBEngine::~KOBEngine() = default;

int KOBEngine::EngineSetParam(unsigned int id, const void* value) {
  // The two flag ids carry no value: their arrival alone sets the flag, so null is accepted for
  // them.
  if (value == nullptr && id != KOB_PARAM_FLAG_4 && id != KOB_PARAM_FLAG_5) return KOB_RESULT_BAD_ARGUMENT;
  switch (id) {
    case KOB_PARAM_CHIEF_BEAM: {
      std::int32_t beam;
      std::memcpy(&beam, value, sizeof beam);
      if (beam < -1 || beam >= beam_count_) return KOB_RESULT_BAD_ARGUMENT;
      chief_beam_ = beam;
      return 0;
    }
    case KOB_PARAM_DEBUG_DIR: {
      const char* text = static_cast<const char*>(value);
      // The word "null" stops dumping but keeps the last directory; other text becomes the
      // directory and starts dumping.
      if (std::strcmp(text, "null") == 0) {
        stft_.dump_on = false;
      } else {
        stft_.debug_dir = text;
        stft_.dump_on = true;
      }
      return 0;
    }
    case KOB_PARAM_PRE_WK_INFO:
      std::memcpy(stored_.pre_wake.data(), value, sizeof stored_.pre_wake);
      stored_.pre_wake_present = true;
      return 0;
    case KOB_PARAM_BEAM_POWER_PACKET:  // feeds a beam power history this engine does not keep
      return 0;
    case KOB_PARAM_STORED_1:
      std::memcpy(stored_.id1.data(), value, sizeof stored_.id1);
      stored_.id1_present = true;
      return 0;
    case KOB_PARAM_STORED_3:
      std::memcpy(&stored_.id3, value, 1);
      return 0;
    case KOB_PARAM_FLAG_4:
      stored_.flag4 = true;
      return 0;
    case KOB_PARAM_FLAG_5:
      stored_.flag5 = true;
      return 0;
    case KOB_PARAM_STORED_9:
      std::memcpy(&stored_.id9, value, sizeof stored_.id9);
      return 0;
    default:
      return KOB_RESULT_BAD_ARGUMENT;
  }
}

int KOBEngine::EngineGetParam(unsigned int id, void* buffer, unsigned int length) {
  switch (id) {
    case KOB_PARAM_VERSION:
      // The terminator must fit as well: the 18 characters of the base version need 19 bytes.
      if (buffer == nullptr || length < version_.size() + 1) return KOB_RESULT_BAD_ARGUMENT;
      std::memcpy(buffer, version_.c_str(), version_.size() + 1);
      return 0;
    case KOB_PARAM_AUDIO_FORMAT:
      if (buffer == nullptr || length < sizeof audio_format_) return KOB_RESULT_BAD_ARGUMENT;
      std::memcpy(buffer, audio_format_.data(), sizeof audio_format_);
      return 0;
    default:
      return KOB_RESULT_BAD_ARGUMENT;
  }
}

int KOBEngine::EngineAppendAudio(const void* data, short frames) {
  // Too many frames is an error, while none, or buffers not yet allocated, is a quiet success. A
  // short block overwrites only the leading frames.
  if (frames > KOB_BLOCK_FRAMES) return KOB_RESULT_BAD_ARGUMENT;
  const int mics = config.nMicNum, refs = config.nRefNum;
  if (frames < 1 || mic_in_.empty()) return 0;
  // n6mic_flag: word 0 is skipped, microphone m is word 1 + m and reference r is word 6 + r.
  const bool shifted = config.n6mic_flag != 0;
  // With two references a plain frame has 6 + 2 = 8 words. In the shifted layout the last
  // microphone is word 6, which lies inside the frame only if refs is at least 1;
  // KOBConfig::Problem enforces that.
  const int stride = shifted ? refs + 6 : mics + refs;
  const int first_mic = shifted ? 1 : 0, first_ref = shifted ? 6 : mics;
  const auto* words = static_cast<const float*>(data);
  // A non-finite sample would poison every adaptive state for good: it enters as silence.
  auto clean = [](float v) { return std::isfinite(v) ? v : 0.0f; };
  for (int f = 0; f < frames; ++f) {
    const float* frame = words + static_cast<std::ptrdiff_t>(f) * stride;
    for (int m = 0; m < mics; ++m) mic_in_[f * mics + m] = clean(frame[first_mic + m]);
    for (int r = 0; r < refs; ++r) ref_in_[f * refs + r] = clean(frame[first_ref + r]);
  }
  return 0;
}

int KOBEngine_6Mic::beam_choice(int c, int back) const {
  back = std::clamp(back, 0, kRing - 1);
  // The newest entry sits just before ring_position_. Adding kRing keeps the index from going
  // negative: position 0 with back 0 gives slot 63, and with back 63 slot 0. The caller must have
  // checked c.
  return rings_[c][(ring_position_ + kRing - back - 1) % kRing];
}

int KOBEngine_6Mic::EngineGetParam(unsigned int id, void* buffer, unsigned int length) {
  switch (id) {
    case KOB_PARAM_DOA_ANGLE:
    case KOB_PARAM_DOA_ANGLE_ALT:
      if (buffer == nullptr || length < sizeof(std::int32_t)) return KOB_RESULT_BAD_ARGUMENT;
      std::memcpy(buffer, &direction_, sizeof direction_);
      return 0;
    case KOB_PARAM_DOA_WINDOW: {
      if (buffer == nullptr || length < sizeof(KOBDoaWindow) || !initialised_) return KOB_RESULT_BAD_ARGUMENT;
      KOBDoaWindow w;
      std::memcpy(&w, buffer, sizeof w);
      w.window /= 16;  // one direction estimate per 16 ms
      w.offset /= 16;
      // One value out of range replaces both: 880 ms and 80 ms become 55 and 5, the same pair used
      // as the fallback. The record goes back holding these counts.
      if (w.window < 31 || w.window > 219 || w.offset < 1 || w.offset > 31) {
        w.window = 55;
        w.offset = 5;
      }
      const int angle = doa_.GetDoaEstResult(w.window, w.offset, w.sector);
      w.angle = angle < 0 ? angle + 360 : angle;
      std::memcpy(buffer, &w, sizeof w);
      return 0;
    }
    case KOB_PARAM_BEAM_CHOICE: {
      if (buffer == nullptr || length < sizeof(KOBBeamChoice) || !initialised_)
        return KOB_RESULT_BAD_ARGUMENT;
      KOBBeamChoice c;
      std::memcpy(&c, buffer, sizeof c);
      if (c.channel < 0 || c.channel >= outputs_) return KOB_RESULT_BAD_ARGUMENT;
      // A ring entry covers one period, two blocks of 512 samples at 16 kHz or 64 ms: 200 ms back
      // is entry 3. Negative times mean the newest.
      c.beam = beam_choice(c.channel, std::min(kRing, std::max(c.ms_back, 0) / 64));
      // Energies have no history, so this is the beam's present energy even for an old choice.
      c.energy = energy_[c.beam];
      std::memcpy(buffer, &c, sizeof c);
      return 0;
    }
    default:
      return KOBEngine::EngineGetParam(id, buffer, length);
  }
}

}  // namespace qel::front
