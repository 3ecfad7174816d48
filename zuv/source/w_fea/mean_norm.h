// Per-band mean normalisation of the main filter-bank frames, in place. A normaliser counts the frames
// that are final; consumers of the static builder see a frame only once it is final.
//   none:      every frame is final at once and unchanged;
//   recursive: mean = 0.985 mean + 0.015 x per band, then x - mean; final at once;
//   global:    the mean of all frames so far, blended with a prior mean for the first 200 frames; frames
//              wait until 100 have been taken (or the flush) and are final from then on as they come.
// Values are Q14 log energies.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <span>

#include "zuv/include/util/fix_containers.h"
#include "zuv/source/w_fea/fea_builders.h"

namespace ZUV {

// Prior band means of log energies in Q14 for 24, 40 or 64 bands (the 64 interpolated on the mel axis
// from the 40). Empty for other counts.
std::span<const std::int32_t> PriorBandMeans(int bands);

template <typename Frame>
class FeaCmnBuilderBase {
 public:
  // The static builder's ring of main frames, held by value.
  using Ring = FixSizeVec<Frame>;
  virtual ~FeaCmnBuilderBase() = default;
  virtual void reset() = 0;
  // Normalises what the ring's new frames allow; flush finishes every pending frame. Returns the number
  // of final frames.
  virtual int doFilterBankCMN(Ring& ring, int flush) = 0;
  virtual int getCMNFrameNum() const = 0;
  virtual void disableCMN() = 0;
};

template <typename Frame>
class FeaCmnBuilderNULL final : public FeaCmnBuilderBase<Frame> {
 public:
  using typename FeaCmnBuilderBase<Frame>::Ring;
  void reset() override { final_ = 0; }
  int doFilterBankCMN(Ring& ring, int) override { return final_ = static_cast<int>(ring.tail()); }
  int getCMNFrameNum() const override { return final_; }
  void disableCMN() override {}

 private:
  int final_ = 0;
};

template <typename Frame>
class FeaCmnBuilderRecursion final : public FeaCmnBuilderBase<Frame> {
 public:
  using typename FeaCmnBuilderBase<Frame>::Ring;
  static constexpr int kBands = Frame::kBands;
  static_assert(kBands == 24 || kBands == 40, "recursive normalisation exists for 24 and 40 bands");

  FeaCmnBuilderRecursion() { reset(); }
  void reset() override;
  int doFilterBankCMN(Ring& ring, int flush) override;
  int getCMNFrameNum() const override { return final_; }
  void disableCMN() override { enabled_ = false; }

 private:
  static constexpr float kForget = 0.985f;
  bool enabled_ = true;
  int next_ = 0;
  int final_ = 0;
  std::array<std::int32_t, kBands> mean_{};
};

template <typename Frame>
class FeaCmnBuilderGlobal final : public FeaCmnBuilderBase<Frame> {
 public:
  using typename FeaCmnBuilderBase<Frame>::Ring;
  static constexpr int kBands = Frame::kBands;

  FeaCmnBuilderGlobal() { reset(); }
  void reset() override;
  int doFilterBankCMN(Ring& ring, int flush) override;
  int getCMNFrameNum() const override { return final_; }
  // Stops normalising: sums and priors become 0, so the mean subtracted is 0.
  void disableCMN() override;
  // Makes every accumulated frame final with the mean of the frames so far.
  void flushFilterBankCMN(Ring& ring);

 private:
  static constexpr int kDelayFrames = 100;   // frames taken before any is made final
  static constexpr int kPriorHorizon = 200;  // frames after which the prior no longer counts
  static constexpr float kPriorRate = 0.005f;
  static constexpr float kPriorWeight = 0.6f;

  int last_taken_ = -1;
  int accumulated_ = 0;
  int final_ = 0;
  std::array<std::int32_t, kBands> prior_{};
  std::array<std::int64_t, kBands> sum_{};  // 64 bits: 80 s of frames would overflow 32
  std::deque<int> pending_;
};

}  // namespace ZUV
