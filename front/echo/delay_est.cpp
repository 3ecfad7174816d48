/*
 * Estimates the echo delay between microphone and reference in blocks of 64 samples, then shifts
 * one of the two signals so that the echo trails the reference by a small margin. Each block goes
 * into rings, both sides are reduced to one bit per band, and the microphone bits are compared
 * with a history of reference bits. The mismatch of each lag is averaged, the lag with the lowest
 * average gains weight in a histogram, and a lag that wins there becomes last_delay.
 * EngineDelayEstInit must run first, because it sizes the rings and makes the transform state.
 */
#include "front/echo/delay_est.h"

#include <algorithm>
#include <cmath>

namespace qel::front {
namespace {

using St = tagDelayEstEngine;

// Corrects by one ring length only, so larger distances must be reduced beforehand.
inline int Wrap(int i) { return i < 0 ? i + St::kRing : (i >= St::kRing ? i - St::kRing : i); }

// Running mean per bin; a side's mean starts from half its first positive magnitudes.
void UpdateMeans(const float* mag, float* mean, bool& ready) {
  // A frame without a positive magnitude leaves the side unseeded and the next frame tries again.
  // A first magnitude of 100 seeds 50, which the update below turns into 50.78, so that band's
  // first bit is 1.
  if (!ready) {
    for (int j = 0; j < St::kBands; ++j) {
      if (mag[j] > 0.0f) {
        mean[j] = mag[j] * 0.5f;
        ready = true;
      }
    }
  }
  for (int j = 0; j < St::kBands; ++j) mean[j] = mean[j] * 0.984375f + mag[j] * 0.015625f;
}

void UpdateHistogram(St* st, int E, int best, int valley) {
  const float depth = static_cast<float>(valley) / 16384.0f;
  // A candidate below the current delay needs 10 consecutive hits to wear the old peak down at
  // full depth, a later one 1000.
  const int limit = E < st->last_delay ? 10 : 1000;
  if (E == st->last_candidate) {
    ++st->candidate_hits;
  } else {
    st->last_candidate = static_cast<std::int16_t>(E);
    st->candidate_hits = 1;
  }
  st->candidate_hits = std::min<std::int16_t>(st->candidate_hits, 30000);
  st->histogram[E] = std::min(st->histogram[E] + depth, 3000.0f);
  float decrease = depth;
  if (st->candidate_hits < limit) {
    // Until then the old peak loses only the gap between its own mismatch and the best one: means
    // of 6000 and 5000 give 1000 / 16384 = 0.06 per step. The gap is zero while compare_lag is
    // itself the best lag.
    decrease = static_cast<float>(st->mean_bit_counts[st->compare_lag] - best) / 16384.0f;
  }
  for (int x = 0; x < St::kHistory; ++x) {
    // The old peak's neighbourhood takes precedence where the two ranges overlap. E itself is in
    // neither decreasing branch, so its bin can only grow here.
    const bool in_last = x >= st->last_delay - 2 && x <= st->last_delay + 1 && x != E;
    const bool in_cand = x >= E - 2 && x <= E + 1;
    if (in_last) {
      st->histogram[x] -= decrease;
    } else if (!in_cand) {
      st->histogram[x] -= depth;
    }
    if (st->histogram[x] < 0.0f) st->histogram[x] = 0.0f;
  }
}

// Makes E the current delay. The old compare_lag bin is cut down to E's height so that it does not
// outweigh the new delay at once; compare_lag must therefore be overwritten last.
void Accept(St* st, int E, int best) {
  st->last_delay_histogram = static_cast<std::int16_t>(std::min(st->histogram[E], 250.0f));
  if (st->histogram[E] < st->histogram[st->compare_lag]) st->histogram[st->compare_lag] = st->histogram[E];
  st->last_delay = static_cast<std::int16_t>(E);
  st->last_delay_probability = std::min(st->last_delay_probability, best);
  st->compare_lag = static_cast<std::int16_t>(E);
}

}  // namespace

// The 128 samples give 65 bins, so kFirstBin + kBands must not exceed 65. No window is applied.
void aec_rdft_forward_128(tagDelayEstEngine* st, const float* frame, float* magnitudes) {
  float re[65], im[65];
  uxfft_fft_r2c_1d_rrriii_float32_neon(re, im, frame, st->fft.get());
  for (int j = 0; j < St::kBands; ++j) {
    const int k = St::kFirstBin + j;
    magnitudes[j] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
  }
}

int EngineDelayEstInit(tagDelayEstEngine* st, int mics, int refs, const DELAY_Config* config) {
  if (st == nullptr) return 2;
  *st = tagDelayEstEngine();
  st->M = mics;
  st->R = refs;
  st->config = config;
  st->mic_ring.assign(static_cast<std::size_t>(mics) * St::kRing, 0.0f);
  // One channel is allocated even without references; the copies to and from this ring are skipped
  // when R is 0.
  st->ref_ring.assign(static_cast<std::size_t>(std::max(refs, 1)) * St::kRing, 0.0f);
  st->far_history.assign(St::kHistory * St::kBands, 0);
  std::fill(std::begin(st->mean_bit_counts), std::end(st->mean_bit_counts), 10240);
  st->fft.reset(uxfft_fft_alloc_r2c_float32(128));
  return 0;
}

int EngineDelayEstUninit(tagDelayEstEngine* st) {
  if (st == nullptr) return 2;
  st->mic_ring = {};
  st->ref_ring = {};
  st->fft.reset();
  return 0;
}

int EngineDelayEstAudioAppend(tagDelayEstEngine* st, const float* mics, std::int16_t n_mic, const float* refs,
                              std::int16_t n_ref) {
  if (st == nullptr) return 2;
  const int M = st->M, R = st->R;
  for (int t = 0; t < n_mic; ++t) {
    std::copy(mics + t * M, mics + (t + 1) * M,
              st->mic_ring.data() + static_cast<std::size_t>(st->mic_write) * M);
    st->mic_write = Wrap(st->mic_write + 1);
  }
  for (int t = 0; t < n_ref && R > 0; ++t) {
    std::copy(refs + t * R, refs + (t + 1) * R,
              st->ref_ring.data() + static_cast<std::size_t>(st->ref_write) * R);
    st->ref_write = Wrap(st->ref_write + 1);
  }
  // The estimator's microphone block is read 121 blocks back, so that lags 0 .. 239 cover echo delays
  // from -120 to +119 blocks.
  std::copy(st->near_frame + 64, st->near_frame + 128, st->near_frame);
  // mic_write is already past the new block, so 121 blocks back is the block 120 before the
  // newest. A reference block k steps old then matches an echo delay of k - 120 blocks.
  int pos = st->mic_write - 121 * n_mic;
  while (pos < 0) pos += St::kRing;
  st->est_read = pos;
  for (int i = 0; i < 64; ++i)
    st->near_frame[64 + i] = st->mic_ring[static_cast<std::size_t>(Wrap((pos + i) % St::kRing)) * M];
  // n_ref may be at most 128, or keep turns negative. Only the first channel of each side feeds
  // the estimator.
  const int keep = 128 - n_ref;
  std::copy(st->far_frame + n_ref, st->far_frame + 128, st->far_frame);
  for (int i = 0; i < n_ref; ++i) st->far_frame[keep + i] = R > 0 ? refs[i * R] : 0.0f;
  return 0;
}

int EngineDelayEstDoStep(tagDelayEstEngine* st, int a, std::int16_t* loud_out) {
  if (st == nullptr) {
    if (loud_out) *loud_out = 0;
    return 2;
  }
  aec_rdft_forward_128(st, st->near_frame, st->near_mag);
  aec_rdft_forward_128(st, st->far_frame, st->far_mag);
  UpdateMeans(st->near_mag, st->near_mean, st->near_mean_ready);
  UpdateMeans(st->far_mag, st->far_mean, st->far_mean_ready);
  std::int16_t far_ones = 0;
  for (int j = 0; j < St::kBands; ++j) {
    st->near_bits[j] = st->near_mag[j] > st->near_mean[j] ? 1 : 0;
    st->far_bits[j] = st->far_mag[j] > st->far_mean[j] ? 1 : 0;
    far_ones = static_cast<std::int16_t>(far_ones + st->far_bits[j]);
  }
  std::copy_backward(st->far_bit_counts, st->far_bit_counts + St::kHistory - 1,
                     st->far_bit_counts + St::kHistory);
  st->far_bit_counts[0] = far_ones;
  std::copy(st->far_bits, st->far_bits + St::kBands, st->far_history.begin() + st->history_write);
  st->history_write = (st->history_write + St::kBands) % (St::kHistory * St::kBands);

  // Walks back from the row just written, so k = 0 is the newest reference block.
  int read = st->history_write;
  for (int k = 0; k < St::kHistory; ++k) {
    read -= St::kBands;
    if (read < 0) read += St::kHistory * St::kBands;
    int differ = 0;
    for (int j = 0; j < St::kBands; ++j) differ += st->near_bits[j] != st->far_history[read + j];
    st->bit_counts[k] = static_cast<std::int16_t>(512 * differ);
  }
  for (int k = 0; k < St::kHistory; ++k) {
    // A reference block with no set bits says nothing about the echo, so its lag keeps its mean.
    if (st->far_bit_counts[k] <= 0) continue;
    // More set bits adapt faster: 16 bits give a shift of 10, 1 bit a shift of 13. Negative
    // differences are shifted as magnitudes so that both directions round toward zero.
    const int shift = 13 - ((3 * st->far_bit_counts[k]) >> 4);
    const int diff = st->bit_counts[k] - st->mean_bit_counts[k];
    st->mean_bit_counts[k] += diff >= 0 ? diff >> shift : -((-diff) >> shift);
  }
  int best = 16384, worst = 0, E = -1;
  for (int k = 0; k < St::kHistory; ++k) {
    // The strict comparison gives ties to the smallest lag.
    if (st->mean_bit_counts[k] < best) {
      best = st->mean_bit_counts[k];
      E = k;
    }
    worst = std::max(worst, st->mean_bit_counts[k]);
  }
  const int valley = E >= 0 ? worst - best : 0;
  // min_probability only ever falls, and not below 8704; a best of 8000 proposes 9024.
  if (st->min_probability > 8704 && valley > 2816) {
    const int threshold = std::max(best + 1024, 8704);
    if (threshold < st->min_probability) st->min_probability = threshold;
  }
  // Creeps up by one per step, so an old match slowly becomes easier to beat.
  st->last_delay_probability = std::min(st->last_delay_probability + 1, 1 << 30);
  const bool instant = valley > 1024 && (best < st->min_probability || best < st->last_delay_probability);

  float energy = 0.0f;
  // Only the latest 64 reference samples decide whether this step may change the histogram.
  for (int i = 64; i < 128; ++i) energy += st->far_frame[i] * st->far_frame[i];
  const bool loud = energy > 3000.0f;
  if (loud_out) *loud_out = loud ? 1 : 0;
  if (E < 0) return 0;  // no lag below the start value: nothing to decide on

  if (loud) UpdateHistogram(st, E, best, valley);
  st->allowed_offset = static_cast<std::int16_t>(2 * a);
  const int diff = E - st->last_delay;
  float fraction = 1.0f;
  // Sets the share of the current peak a candidate must reach. With a = 4, a lag 12 later is 4
  // beyond the allowed 8 and needs 0.8; a lag 3 earlier needs 0.4.
  if (diff > st->allowed_offset) {
    fraction = std::max(1.0f - 0.05f * static_cast<float>(diff - st->allowed_offset), 0.5f);
  } else if (diff < 0) {
    fraction = std::min(0.25f - 0.05f * static_cast<float>(diff), 1.0f);
  }
  const float threshold = std::max(fraction * st->histogram[st->compare_lag], 1.5f);
  const bool valid = st->histogram[E] >= threshold && st->candidate_hits > 10;
  if (valid && st->last_delay >= 0) {
    if (E == st->last_delay) {
      st->last_delay_probability = std::min(st->last_delay_probability, best);
      st->compare_lag = static_cast<std::int16_t>(E);
    } else if (st->histogram[E] > st->last_delay_histogram || instant) {
      Accept(st, E, best);
    }
  } else if (valid || (st->last_delay < 0 && instant)) {
    if (st->last_delay < 0) Accept(st, E, best);
  }
  return 0;
}

int EngineDelayEst(tagDelayEstEngine* st, float* mics, float* refs, int n_mic, int n_ref, int a) {
  const int M = st->M, R = st->R;
  for (int i = 0; i < n_mic / 64; ++i) {
    // The first block absorbs the difference in lengths: 256 microphone and 320 reference samples
    // give reference counts of 128, 64, 64, 64. n_mic must be a multiple of 64, or its tail is not
    // stored.
    const int ref_first = i == 0 ? 0 : n_ref - n_mic + 64 * i;
    const int ref_count = i == 0 ? n_ref - n_mic + 64 : 64;
    EngineDelayEstAudioAppend(st, mics + static_cast<std::size_t>(64 * i) * M, 64,
                              refs + static_cast<std::size_t>(ref_first) * R,
                              static_cast<std::int16_t>(ref_count));
    std::int16_t loud = 0;
    EngineDelayEstDoStep(st, a, &loud);
  }
  int c = st->current_shift;
  if (st->last_delay == -2) {
    if (c > -6) c = -6;
  } else {
    // Lag 120 is zero delay, and six further blocks are kept as margin. Lag 130, a delay of 10
    // blocks, gives a shift of 4 and leaves the echo 6 blocks behind the reference.
    const int t = st->last_delay - 126;
    // NOLINTNEXTLINE(bugprone-branch-clone): moved back, or far enough forward: two rules
    if (t < c) {
      c = t;
    } else if (t > c &&
               ((st->last_delay < 120 && t - c >= a) || (st->last_delay >= 120 && t - c >= (3 * a) / 4))) {
      c = t;
    }
  }
  st->current_shift = static_cast<std::int16_t>(c);
  // A positive shift delays the reference, a negative one the microphones; the other signal is
  // read back as it came in.
  if (c >= 0) {
    st->ref_read = st->ref_write - 64 * c - n_ref;
    st->mic_read = st->mic_write - n_mic;
  } else {
    st->ref_read = st->ref_write - n_ref;
    st->mic_read = st->mic_write - n_mic + 64 * c;
  }
  while (st->ref_read < 0) st->ref_read += St::kRing;
  while (st->mic_read < 0) st->mic_read += St::kRing;
  // Overwrites the caller's input, so all blocks must already be in the rings.
  for (int t = 0; t < n_mic; ++t) {
    const float* src = st->mic_ring.data() + static_cast<std::size_t>((st->mic_read + t) % St::kRing) * M;
    std::copy(src, src + M, mics + static_cast<std::size_t>(t) * M);
  }
  for (int t = 0; t < n_ref && R > 0; ++t) {
    const float* src = st->ref_ring.data() + static_cast<std::size_t>((st->ref_read + t) % St::kRing) * R;
    std::copy(src, src + R, refs + static_cast<std::size_t>(t) * R);
  }
  return 0;
}

}  // namespace qel::front
