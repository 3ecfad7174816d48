// The float convolutional speaker networks.
//
// Type 1 (Cnn_iVector): the segment is cut into windows of 128 frames x 40 bands, each normalised
// position by position and run through 3 x 3 convolutions, each with ReLU, batch normalisation and 2 x 2
// pooling (max between layers, mean after the last); a speaker layer maps each window to an embedding and
// the windows' embeddings are averaged.
//
// Type 2 (FulllyCnn_iVector): the whole segment (up to 384 frames), normalised band by band, runs through
// convolutions on the matrix thread pool that halve the bands (and, before the projection, the frames
// too); a two-tap transposed projection, averaged over time, gives the embedding. A gender network of the
// same kind, with a two-class head, gives female and male scores.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/vpr/vpr_cnn_res.h"
#include "zuv/source/w_vpr/ivector_base.h"
#include "zuv/source/w_vpr/matrix_thread_pool.h"

namespace ZUV {

// What both float networks share: the bound speaker model, the keyword lines that name its sub-networks
// and the choice of sub-network at a flush.
class CnnFloatNetwork : public IVectorBase {
 public:
  int stop() override;
  int push(const std::int16_t*) override { return 0; }
  int reset() override { return 0; }
  int flush(const VprLPCC* store, const char* keyword, int keyword_length, int first, int end, int* index,
            float* embedding) override;
  int get_dim() const override;
  void get_plda_res(const PldaRes** plda, int index) const override;
  void get_keyword_info(int index, const char** name, float* threshold) const override;

  // The embedding of one sub-network over frames [first, end); 0 or 90013.
  virtual int calculate_ivector(const CnnVectorRes_Float& net, const VprLPCC& store, int first, int end,
                                float* out) = 0;

 protected:
  static int EmbeddingSize(const CnnVectorRes_Float& net, int kind);
  // Binds the speaker model of `kind` (and the keyword lines); 0 or 90008.
  int BindSpeaker(const ZUV_VPR_SET* sets, int count, int kind, bool* found);
  virtual bool Fits(const CnnVectorRes_Float& net) const = 0;
  virtual int PreFlush(const VprLPCC&, int, int) { return 0; }

  const CnnFloatModelRes* speaker_ = nullptr;
  int current_ = -1;
  std::vector<std::string> arc_names_;
};

class Cnn_iVector : public CnnFloatNetwork {
 public:
  static constexpr int kFrames = 128;
  static constexpr int kBands = 40;

  Cnn_iVector() { PerfLogRpt trace("Cnn_iVector"); }
  ~Cnn_iVector() override { PerfLogRpt trace("~Cnn_iVector"); }
  // Binds "ZUV_VPR_MLP" and the "ZUV_KEYWORD" lines; 0, or 90008 for a missing, null or mismatched model.
  int start(const ZUV_VPR_SET* sets, int count) override;
  int calculate_ivector(const CnnVectorRes_Float& net, const VprLPCC& store, int first, int end,
                        float* out) override;
  int get_age_gender_rlt(char*, int) const override { return 0; }

 private:
  bool Fits(const CnnVectorRes_Float& net) const override;
  // Fills window_ from the cursor; false when no frame is left.
  bool BuildInput(const VprLPCC& store, int& cursor, int end);
  void Conv(const CnnFloatLayer& l, int frames, int bands, bool last);

  bool full_window_ = false;
  std::vector<float> map_[2];
  std::vector<float> columns_;
};

class FulllyCnn_iVector : public CnnFloatNetwork {
 public:
  static constexpr int kMaxFrames = 384;
  static constexpr int kBands = 40;

  explicit FulllyCnn_iVector(int threads);
  // Binds "ZUV_VPR_MLP", "ZUV_GENDER_MLP" and the "ZUV_KEYWORD" lines; 0, or 90008 when neither model is
  // given or one is null or mismatched.
  int start(const ZUV_VPR_SET* sets, int count) override;
  int stop() override;
  int calculate_ivector(const CnnVectorRes_Float& net, const VprLPCC& store, int first, int end,
                        float* out) override;
  int get_age_gender_rlt(char* text, int capacity) const override;
  const float* gender_scores() const { return gender_; }

 private:
  bool Fits(const CnnVectorRes_Float& net) const override;
  int PreFlush(const VprLPCC& store, int first, int end) override;
  void Conv(const CnnFloatLayer& l, int frames, int bands, bool last);

  MatrixMulThreadPool pool_;
  const CnnFloatModelRes* gender_model_ = nullptr;
  float gender_[2] = {0, 0};
  std::vector<float> map_[2];
  std::vector<float> columns_;
};

}  // namespace ZUV
