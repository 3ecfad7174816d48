// Single-precision real FFT of the front engine. A real transform of N points runs as a complex FFT of
// M = N/2 points over the (even, odd) sample pairs followed by a split step. States are made once per size;
// a transform allocates nothing and uses the state's work buffers, so a state serves one transform at a time.
//
// Conventions every caller relies on:
//   forward  X[k] = sum_n x[n] e^(-2 pi i k n / N), k = 0 .. N/2, unnormalised; Im X[0] = Im X[N/2] = 0;
//   inverse  x[n] = (1/N) (X[0] + (-1)^n X[N/2] + 2 sum_{k=1}^{N/2-1} Re(X[k] e^(2 pi i k n / N))), the
//            imaginary parts of bins 0 and N/2 are ignored.
// Sizes: N a power of two, N >= 16.
//
// Two spectrum layouts:
//   "rrriii"        re[0 .. N/2] and im[0 .. N/2] in two arrays;
//   "rirrrriiiiri"  one array of N + 4 floats: floats 0, 1 hold X[0] and 0; then M/4 groups of eight floats
//                   (four real parts, then four imaginary parts); floats N + 2, N + 3 hold X[N/2] and 0.
//                   Groups g < M/8 hold bins 4g+1 .. 4g+4, groups g >= M/8 hold bins 4g .. 4g+3, so bin M/2
//                   is stored twice (last of group M/8 - 1, first of group M/8). The inverse transform reads
//                   the second copy and writes it over the first one in its input.
#pragma once

#include <cstddef>
#include <vector>

namespace qel::front {

struct uxfft_fft_cpx_float32_t {
  float r;
  float i;
};

// One stage of the inner complex FFT: radix 4 or 2, with its twiddles in split form.
struct FftStage {
  int radix = 4;
  int span = 0;                     // length of the sub-transform this stage splits
  int stride = 0;                   // distance between columns
  std::vector<float> tw_re, tw_im;  // (radix - 1) x span / radix twiddles, row k = w^k
  // A radix-4 stage of stride 4 only: each twiddle repeated over the four columns it multiplies.
  std::vector<float> tw4_re, tw4_im;
};

// State of a real transform of N points.
struct uxfft_fft_r2c_state_float32_t {
  int n = 0;  // real points N
  int m = 0;  // complex points M = N/2
  std::vector<FftStage> stages;
  std::vector<float> split_re, split_im;  // e^(-i pi (k/M + 1/2)), k = 1 .. M/2
  // Work: two split-complex buffers of M values each (the transform alternates between them).
  std::vector<float> a_re, a_im, b_re, b_im;
};

// A new state for N real points, or nullptr when N is not a power of two >= 16 or memory runs out.
uxfft_fft_r2c_state_float32_t* uxfft_fft_alloc_r2c_float32(int n);
void uxfft_fft_destroy_r2c_float32(uxfft_fft_r2c_state_float32_t* state);

// "rrriii": re and im hold N/2 + 1 values each. The inputs are left unchanged.
void uxfft_fft_r2c_1d_rrriii_float32_neon(float* re, float* im, const float* in,
                                          uxfft_fft_r2c_state_float32_t* state);
void uxfft_fft_c2r_1d_rrriii_float32_neon(float* out, const float* re, const float* im,
                                          uxfft_fft_r2c_state_float32_t* state);

// "rirrrriiiiri": out holds N + 4 floats. The inverse rewrites the first copy of bin M/2 in its input.
void uxfft_fft_r2c_1d_rirrrriiiiri_float32_neon(float* out, const float* in,
                                                uxfft_fft_r2c_state_float32_t* state);
void uxfft_fft_c2r_1d_rirrrriiiiri_float32_neon(float* out, float* in, uxfft_fft_r2c_state_float32_t* state);

// Owning handle for a state.
struct RealFftDeleter {
  void operator()(uxfft_fft_r2c_state_float32_t* s) const { uxfft_fft_destroy_r2c_float32(s); }
};

}  // namespace qel::front
