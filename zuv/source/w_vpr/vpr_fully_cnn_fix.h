// Speaker-embedding network type 3: the 8-bit form of the fully convolutional network. 16-bit values
// enter the first layer, 8-bit values pass between layers, 32-bit sums are aligned by the model's
// per-layer exponents and requantised through a folded batch normalisation; the 3 x 3 layers after the
// first run as F(2 x 2, 3 x 3) Winograd convolutions, the other products on the matrix thread pool. An age
// head (child, middle, old) and a gender head (female, male) are networks of the same kind with a small
// integer classifier.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "zuv/include/vpr/vpr_fully_fix_res.h"
#include "zuv/source/w_vpr/ivector_base.h"
#include "zuv/source/w_vpr/matrix_thread_pool.h"

namespace ZUV {

class FulllyCnnFix_iVector : public IVectorBase {
 public:
  static constexpr int kMaxFrames = 256;
  static constexpr int kBands = 40;
  static constexpr int kAgeHead = 0;
  static constexpr int kGenderHead = 1;

  explicit FulllyCnnFix_iVector(int threads);
  // Binds "ZUV_VPR_MLP", "ZUV_CNN_AGE", "ZUV_GENDER_MLP" and the "ZUV_KEYWORD" lines; 0, or 90008 when
  // nothing is given or a model is null or does not fit.
  int start(const ZUV_VPR_SET* sets, int count) override;
  int stop() override;
  int push(const std::int16_t*) override { return 0; }
  int reset() override { return 0; }
  int flush(const VprLPCC* store, const char* keyword, int keyword_length, int first, int end, int* index,
            float* embedding) override;
  int get_dim() const override;
  void get_plda_res(const PldaRes**, int) const override {}
  void get_keyword_info(int index, const char** name, float* threshold) const override;
  int get_age_gender_rlt(char* text, int capacity) const override;

  const float* scores(int head) const { return scores_[head]; }
  int calculate_ivector(const FullyCnnVectorFixRes& net, const VprLPCC& store, int first, int end,
                        float* out);

 private:
  static bool Fits(const FullyCnnVectorFixRes& net, bool head, int classes);
  void Conv(const FullyCnnVectorFixRes& net, int l, int& T, int& H);
  void Winograd(const FullyFixLayer& l, const std::int8_t* in, int T, int H, std::int32_t* out);

  MatrixMulThreadPool pool_;
  const FullyFixModelRes* speaker_ = nullptr;
  std::map<int, const FullyFixModelRes*> heads_;
  std::vector<std::string> arc_names_;
  float scores_[2][3] = {{0, 0, 0}, {0, 0, 0}};
  std::vector<std::int32_t> a_, b_, c_;
  std::vector<std::int16_t> tiles_;
  std::vector<std::int32_t> products_;
};

}  // namespace ZUV
