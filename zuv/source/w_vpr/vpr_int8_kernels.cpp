#include "zuv/source/w_vpr/vpr_int8_kernels.h"

#include <cmath>
#include <cstring>

#include "common/arith.h"

namespace ZUV {
namespace {

inline std::int32_t Wrap16(std::int32_t v) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
}
inline std::int32_t Add32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline std::int16_t Sat16(std::int32_t v) { return qel::Saturate<std::int16_t>(v); }

// Products of kernel rows [r0, r1) at output (y, x) of one plane.
inline std::int32_t RowsSum(const std::int8_t* in, const std::int8_t* w, int stride, int y, int x, int r0,
                            int r1) {
  std::int32_t s = 0;
  for (int r = r0; r < r1; ++r) {
    const std::int8_t* row = in + (y + r) * stride + x;
    for (int t = 0; t < 3; ++t) s += row[t] * w[r * 3 + t];
  }
  return s;
}

// One 7 x 3 window: grouped (16-bit group sums) on the pair path, exact elsewhere.
inline std::int32_t Window7x3(const std::int8_t* in, const std::int8_t* w, int stride, int y, int x,
                              bool grouped) {
  if (!grouped) return RowsSum(in, w, stride, y, x, 0, 7);
  return Wrap16(RowsSum(in, w, stride, y, x, 0, 3)) + Wrap16(RowsSum(in, w, stride, y, x, 3, 6)) +
         Wrap16(RowsSum(in, w, stride, y, x, 6, 7));
}

// Adds one plane's 7 x 3 convolution into out (out_frames x out_bands).
void AccumulatePlane(const std::int8_t* in, const std::int8_t* w, int padded_bands, int out_bands,
                     int out_frames, std::int32_t* out) {
  const int pair_rows = out_frames / 2 * 2;
  const int group_cols = out_bands / 8 * 8;
  for (int y = 0; y < out_frames; ++y) {
    std::int32_t* o = out + y * out_bands;
    for (int x = 0; x < out_bands; ++x) {
      const bool grouped = y < pair_rows && x < group_cols;
      o[x] = Add32(o[x], Window7x3(in, w, padded_bands, y, x, grouped));
    }
  }
}

}  // namespace

void cnn_convdw3x7s1_8bit(const std::int8_t* in, const std::int8_t* w, int padded_bands, int padded_frames,
                          int out_bands, int out_frames, int channels, std::int32_t* out) {
  const int in_plane = padded_bands * padded_frames;
  const int out_plane = out_bands * out_frames;
  for (int c = 0; c < channels; ++c) {
    std::int32_t* o = out + c * out_plane;
    std::memset(o, 0, sizeof(std::int32_t) * static_cast<std::size_t>(out_plane));
    AccumulatePlane(in + c * in_plane, w + c * 21, padded_bands, out_bands, out_frames, o);
  }
}

void calc_neon_cnn_kernel3x7_8bit(const std::int8_t* in, const std::int8_t* w,
                                  const VprShuffleLayerShort& layer, int padded_bands, int padded_frames,
                                  int out_bands, int out_frames, std::int32_t* out) {
  const int K = layer.in_channels;
  const int N = layer.out_channels;
  const int in_plane = padded_bands * padded_frames;
  const int out_plane = out_bands * out_frames;
  std::memset(out, 0, sizeof(std::int32_t) * static_cast<std::size_t>(N) * out_plane);
  for (int o = 0; o < N; ++o) {
    for (int i = 0; i < K; ++i) {
      AccumulatePlane(in + i * in_plane, w + (o * K + i) * 21, padded_bands, out_bands, out_frames,
                      out + o * out_plane);
    }
  }
}

void calc_neon_cnn_kernel1x1_char_gemm(const std::int8_t* in, const std::int8_t* w, std::int32_t* out,
                                       const VprShuffleLayerShort& layer, int rows, int cols) {
  const int M = rows * cols;
  const int K = layer.in_channels;
  const int N = layer.out_channels;
  const int blocks = N / 8;
  const int whole_k = K / 8 * 8;
  for (int m = 0; m < M; ++m) {
    const std::int8_t* x = in + m * K;
    std::int32_t* o = out + m * N;
    for (int b = 0; b < blocks; ++b) {
      const std::int8_t* wb = w + b * 8 * K;  // K rows of the block's 8 outputs
      for (int j = 0; j < 8; ++j) {
        std::int32_t total = 0;
        for (int k0 = 0; k0 < whole_k; k0 += 8) {
          std::int32_t group = 0;
          for (int k = k0; k < k0 + 8; ++k) group += x[k] * wb[k * 8 + j];
          total = Add32(total, Wrap16(group));
        }
        for (int k = whole_k; k < K; ++k) total = Add32(total, x[k] * wb[k * 8 + j]);
        o[b * 8 + j] = total;
      }
    }
    const std::int8_t* tail = w + blocks * 8 * K;
    for (int n = blocks * 8; n < N; ++n) {
      const std::int8_t* wr = tail + (n - blocks * 8) * K;
      std::int32_t total = 0;
      for (int k = 0; k < K; ++k) total = Add32(total, x[k] * wr[k]);
      o[n] = total;
    }
  }
}

void decov2x1_int8(const std::int8_t* in, const std::int8_t* w, std::int16_t* out, int positions,
                   int out_channels, int in_channels) {
  const int groups = in_channels / 8;
  for (int c = 0; c < out_channels; ++c) {
    for (int p = 0; p < positions; ++p) {
      const std::int8_t* x = in + p * in_channels;
      for (int t = 0; t < 2; ++t) {
        const std::int8_t* wr = w + (c * 2 + t) * in_channels;
        std::int16_t lane[8] = {};
        for (int g = 0; g < groups; ++g) {
          for (int j = 0; j < 8; ++j) lane[j] = Sat16(lane[j] + x[g * 8 + j] * wr[g * 8 + j]);
        }
        std::int32_t sum = 0;
        for (int j = 0; j < 4; ++j) sum += Sat16(lane[j] + lane[j + 4]);
        out[c * 2 * positions + 2 * p + t] = Sat16(sum);
      }
    }
  }
}

void calc_neon_cnn_kernel1x1_char_2(const std::int8_t* in, const std::int8_t* w,
                                    const VprShuffleLayerShort& layer, int rows, int cols,
                                    std::int32_t* out) {
  const int K = layer.in_channels;
  const int N = layer.out_channels;
  std::memset(out, 0, sizeof(std::int32_t) * static_cast<std::size_t>(rows) * cols * N);
  for (int n = 0; n < N; ++n) {
    std::int32_t total = 0;
    for (int k = 0; k < K; ++k) total = Add32(total, in[k] * w[n * K + k]);
    out[n] = total;
  }
}

void calc_floatIn_charWeight_floatOut_add_bias(const float* in, const std::int8_t* w, int qw, int qb,
                                               const VprShuffleLayerShort& layer, float* out) {
  const int K = layer.in_channels;
  const int N = layer.out_channels;
  const float f = 1.0f / std::ldexp(1.0f, qw);
  const float fb = std::ldexp(1.0f, qb);
  for (int n = 0; n < N; ++n) {
    float acc = 0.0f;
    for (int k = 0; k < K; ++k) acc = std::fma(in[k], static_cast<float>(w[n * K + k]) * f, acc);
    out[n] = static_cast<float>(layer.bias[n]) / fb + acc;
  }
}

}  // namespace ZUV

namespace ZUV {

void cnn_convdw3x7s1_8bit_sum_to_int(const std::int8_t* in, const std::int8_t* w, int padded_bands,
                                     int padded_frames, int out_bands, int out_frames, int channels,
                                     std::int32_t* out) {
  const int in_plane = padded_bands * padded_frames;
  const int out_plane = out_bands * out_frames;
  for (int c = 0; c < channels; ++c) {
    for (int y = 0; y < out_frames; ++y) {
      for (int x = 0; x < out_bands; ++x) {
        out[c * out_plane + y * out_bands + x] =
            Window7x3(in + c * in_plane, w + c * 21, padded_bands, y, x, false);
      }
    }
  }
}

void calc_neon_cnn_kernel1x1_char_gemm(const std::int8_t* in, const std::int8_t* w, std::int32_t* out,
                                       const VprShuffleLayer<signed char, int>& layer, int rows, int cols) {
  VprShuffleLayerShort shape;
  shape.in_channels = layer.in_channels;
  shape.out_channels = layer.out_channels;
  calc_neon_cnn_kernel1x1_char_gemm(in, w, out, shape, rows, cols);
}

void calc_neon_cnn_kernel1x1_char_gemm_sum_to_int(const std::int8_t* in, const std::int8_t* w,
                                                  std::int32_t* out,
                                                  const VprShuffleLayer<signed char, int>& layer, int rows,
                                                  int cols) {
  const int M = rows * cols;
  const int K = layer.in_channels;
  const int N = layer.out_channels;
  const int blocks = N / 8;
  for (int m = 0; m < M; ++m) {
    for (int n = 0; n < N; ++n) {
      std::int32_t total = 0;
      for (int k = 0; k < K; ++k) {
        const std::int8_t wv = n < blocks * 8 ? w[(n / 8) * 8 * K + k * 8 + n % 8]
                                              : w[blocks * 8 * K + (n - blocks * 8) * K + k];
        total = Add32(total, in[m * K + k] * wv);
      }
      out[m * N + n] = total;
    }
  }
}

void calc_neon_cnn_kernel1x1_char(const std::int8_t* in, const std::int8_t* w, std::int32_t* out,
                                  const VprShuffleLayer<signed char, int>& layer, int rows, int cols) {
  const int P = rows * cols;
  const int K = layer.in_channels;
  const int N = layer.out_channels;
  std::memset(out, 0, sizeof(std::int32_t) * static_cast<std::size_t>(N) * P);
  for (int n = 0; n + 1 < N; n += 2) {
    for (int k = 0; k + 1 < K; k += 2) {
      for (int p = 0; p < P; ++p) {
        for (int o = n; o < n + 2; ++o) {
          const std::int32_t s = in[k * P + p] * w[o * K + k] + in[(k + 1) * P + p] * w[o * K + k + 1];
          out[o * P + p] = Add32(out[o * P + p], s);
        }
      }
    }
  }
}

void calc_neon_fullconnect_char(const std::int8_t* in, const std::int8_t* w, std::int16_t* out,
                                const VprShuffleLayer<signed char, int>& layer, int positions) {
  const int K = layer.in_channels;
  const int N = layer.out_channels;
  std::memset(out, 0, sizeof(std::int16_t) * static_cast<std::size_t>(N) * positions);
  for (int p = 0; p < positions; ++p) {
    const std::int8_t* x = in + p * K;
    for (int n = 0; n + 1 < N; n += 2) {
      for (int o = n; o < n + 2; ++o) {
        std::int16_t lane[8] = {};
        for (int g = 0; g < K / 8; ++g) {
          for (int j = 0; j < 8; ++j) lane[j] = Sat16(lane[j] + x[g * 8 + j] * w[o * K + g * 8 + j]);
        }
        std::int32_t sum = 0;
        for (int j = 0; j < 8; ++j) sum += lane[j];
        out[o * positions + p] = Sat16(sum);
      }
    }
  }
}

}  // namespace ZUV
