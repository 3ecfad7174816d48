// Generalised-eigenvector beamformer of one fixed beam. Per bin it tracks the spatial covariance of
// noise (frames judged free of speech) and of speech (frames with speech, weighted by the beam's mask),
// each over a sliding window of 20 blocks of 60 frames, and refreshes the weights of ten bins after
// every update: principal generalised eigenvector by power iteration, normalised to microphone 0, scaled
// by blind analytic normalisation. Until its first sweep of all bins has finished the tracker is not
// ready and its owner uses the masked fixed beam instead.
//
// A covariance of one bin is packed: the real parts of the diagonal and upper triangle row by row
// ((0,0), (0,1) .. (0,M-1), (1,1) ..), then the imaginary parts of the strict upper triangle; entry
// (j, l) sums conj(x_j) x_l. Accumulators are entry-major: entry e of bin k at e * K + k.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::front {

// Real and imaginary parts of n complex values, zeroed.
struct ComplexArray {
  explicit ComplexArray(std::size_t size = 0) : re(size, 0.0f), im(size, 0.0f), n(size) {}
  std::vector<float> re, im;
  std::size_t n;
};

// out[k] = re[k]^2 + im[k]^2.
void PowerSpectrum(const float* re, const float* im, float* out, int n);
// Sorts values ascending in place by insertion (stable: equal values keep their order) and fills
// indices with the original position of each sorted value.
void Inser_sort(float* values, std::int16_t* indices, int n);
void vec_add(float* a, const float* b, int n);                  // a += b
void vec_sub(const float* a, const float* b, int n, float* c);  // c = a - b
void vec_scale(float* dst, const float* src, float x, int n);   // dst = src * x
// Full M x M (row-major) real symmetric / imaginary antisymmetric matrices from packed parts.
void mat_resum_r(float* dst, const float* packed, int M);
void mat_resum_i(float* dst, const float* packed, int M);
// out = A^-1 for a complex M x M row-major matrix, by Gauss-Jordan on [A^T | I] without row exchanges;
// a pivot below 1e-6 in squared magnitude borrows a row from below. Work arrays: 2 M^2 floats each.
void ux_mat_inv_opt(const float* a_re, const float* a_im, float* out_re, float* out_im, float* work_re,
                    float* work_im, int M);

// Packed covariance conj(x_j) x_l of one frame for bins 3 .. K-1, entry-major (entry e, bin k at e * K + k);
// microphone m's bin k at m * K + k. Out holds M^2 * K floats.
void PackedCovariance(const float* re, const float* im, int M, int K, float* out);

class Gevd_V1 {
 public:
  static constexpr int kBlockFrames = 60;
  static constexpr int kWindowBlocks = 20;
  static constexpr int kBinsPerRefresh = 10;
  static constexpr int kFirstBin = 3;

  // M microphones, room for `classes` mask rows, K bins. The reference microphone of the relative
  // transfer function is 2 when classes is 1 and mode is not -1, else 0.
  Gevd_V1(int mics, int classes, int bins, int mode);

  void set_classes(int classes) { classes_ = classes; }
  // Clears every accumulator, ring and counter; weights back to 1/M.
  void Reset();
  void CountUpdate() { ++updates_; }
  // One frame: microphone m's bin k at m * K + k; mask[k]; flag 1 when the frame is known to hold speech.
  void Update(const float* re, const float* im, const float* mask, int flag);
  // The same from the frame's packed covariance (PackedCovariance), shared by the trackers of one frame.
  void UpdateWithCovariance(const float* covariance, const float* mask, int flag);
  // Refreshes up to ten bins of the weights (run after every Update).
  void RefreshWeights();

  bool ready() const { return ready_; }
  int sweeps() const { return sweeps_; }
  // Weights, microphone m's bin k at m * K + k; apply as y = sum_m conj(W_m) X_m.
  const ComplexArray& weights() const { return weights_; }
  int block_length() const { return kBlockFrames; }
  int noise_frames() const { return noise_total_; }
  int speech_frames() const { return speech_total_; }
  // Noise window total of packed entry e at bin k.
  float noise_window(int e, int k) const { return noise_.total[static_cast<std::size_t>(e) * K_ + k]; }

 private:
  struct Window {  // one sliding window of covariance blocks
    std::vector<float> block, total, ring;
    std::vector<float> mask_block, mask_total, mask_ring;  // speech only
    std::vector<std::int32_t> ring_frames;
    std::int32_t block_frames = 0, total_frames = 0, stored = 0, position = 0;
  };
  void CloseBlock(Window& w);
  void RefreshBin(int k);

  int M_, K_, P_, Q_, classes_, reference_;
  int updates_ = 0, noise_total_ = 0, speech_total_ = 0;
  int cursor_ = kFirstBin, sweeps_ = 0;
  bool sweeping_ = false, ready_ = false;
  Window noise_, speech_;
  std::vector<float> instant_;  // the frame's packed covariance, entry-major (Update only)
  ComplexArray weights_;
};

}  // namespace qel::front
