/*
 * Runs the convolutions, dot products and zero padding of an int8 network as plain loops over
 * buffers the caller owns. Nothing is kept between calls; the order that matters is padding first,
 * since the 3 x 3 windows reach two rows and two columns past the output size. Results depend on
 * how sums are narrowed: the 1 x 1 convolution saturates to 16 bits along the way, the others
 * deliver 32 bits.
 */
#include "zuv/source/w_vpr/vpr_int8_kernels64.h"

#include <algorithm>
#include <cstring>

namespace ZUV {
namespace {

std::int16_t Sat16(std::int32_t v) { return static_cast<std::int16_t>(std::clamp(v, -32768, 32767)); }

}  // namespace

void calc_neon_cnn_kernel1x1_char_2(const std::int8_t* in, const std::int8_t* w,
                                    const VprShuffleLayerInt& layer, int, int, int a, int b,
                                    std::int32_t* out) {
  const int K = layer.in_channels;
  const int N = layer.out_channels;
  std::memset(out, 0, sizeof(std::int32_t) * static_cast<std::size_t>(a) * N * b);
  for (int n = 0; n < N; ++n) {
    // The 64-bit sum cannot overflow for any int K. Only out[0] to out[N - 1] receive sums; the
    // rest of the cleared values stay 0.
    std::int64_t acc = 0;
    for (int k = 0; k < K; ++k) acc += in[k] * w[n * K + k];
    out[n] = static_cast<std::int32_t>(static_cast<std::uint32_t>(acc));
  }
}

void calc_neon_cnn_kernel1x1_char(const std::int8_t* in, const std::int8_t* w,
                                  const VprShuffleLayerInt& layer, int in_width, int in_height, int out_width,
                                  int out_height, std::int16_t* out) {
  const int K = layer.in_channels;
  const int N = layer.out_channels;
  const int P = out_width * out_height;
  const int plane = in_width * in_height;
  const int blocked = P / 8 * 8;
  std::memset(out, 0, sizeof(std::int16_t) * static_cast<std::size_t>(N) * P);
  for (int n = 0; n < N; ++n) {
    const std::int8_t* wr = w + n * K;
    std::int16_t* o = out + n * P;
    for (int p = 0; p < blocked; ++p) {
      std::int16_t s = 0;
      // Clamping after each product makes the order of k part of the result: products 16129,
      // 16129, 16129, -16129 run 16129, 32258, 32767 (from 48387), 16638.
      for (int k = 0; k < K; ++k) s = Sat16(s + in[k * plane + p] * wr[k]);
      o[p] = s;
    }
    for (int p = blocked; p < P; ++p) {
      std::int16_t s = 0;
      // The same four products give 32258 here, since the pairs 32258 and 0 are added whole. With
      // an odd K the last pair is a single product.
      for (int k = 0; k < K; k += 2) {
        std::int32_t pair = in[k * plane + p] * wr[k];
        if (k + 1 < K) pair += in[(k + 1) * plane + p] * wr[k + 1];
        s = Sat16(s + pair);
      }
      o[p] = s;
    }
  }
}

void calc_neon_cnn_kernel3x3_short(const std::int16_t* in, const std::int16_t* w,
                                   const VprShuffleLayerInt& layer, int padded_width, int padded_height,
                                   int out_width, int out_height, std::int32_t* out) {
  const int K = layer.in_channels;
  const int N = layer.out_channels;
  const int plane = padded_width * padded_height;
  for (int n = 0; n < N; ++n) {
    for (int y = 0; y < out_height; ++y) {
      for (int x = 0; x < out_width; ++x) {
        std::uint32_t acc = 0;
        for (int k = 0; k < K; ++k) {
          const std::int16_t* g = w + (n * K + k) * 9;
          const std::int16_t* p = in + k * plane + y * padded_width + x;
          for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
              // One product is at most 2^30 and fits an int; the sum of 9 K of them may not, so it
              // accumulates unsigned, where wrapping is defined.
              acc += static_cast<std::uint32_t>(g[i * 3 + j] * p[i * padded_width + j]);
            }
          }
        }
        out[(n * out_height + y) * out_width + x] = static_cast<std::int32_t>(acc);
      }
    }
  }
}

void cnn_convdw3x3s1_8bit(const std::int8_t* in, const std::int8_t* w, unsigned padded_width,
                          unsigned padded_height, unsigned out_width, unsigned out_height, unsigned channels,
                          std::int32_t* out) {
  for (unsigned c = 0; c < channels; ++c) {
    const std::int8_t* g = w + c * 9;
    for (unsigned y = 0; y < out_height; ++y) {
      for (unsigned x = 0; x < out_width; ++x) {
        const std::int8_t* p = in + c * padded_width * padded_height + y * padded_width + x;
        std::int32_t acc = 0;
        for (unsigned i = 0; i < 3; ++i) {
          for (unsigned j = 0; j < 3; ++j) acc += g[i * 3 + j] * p[i * padded_width + j];
        }
        out[(c * out_height + y) * out_width + x] = acc;
      }
    }
  }
}

void do_padding(const std::int8_t* in, std::int8_t* out, int height, int width, int channels, int pad_h,
                int pad_w) {
  const int pw = width + 2 * pad_w;
  const int ph = height + 2 * pad_h;
  std::memset(out, 0, static_cast<std::size_t>(channels) * pw * ph);
  for (int c = 0; c < channels; ++c) {
    for (int y = 0; y < height; ++y) {
      // With height 2, width 3 and pads of 1, planes are 4 x 5 and the first input row lands at
      // offset 6.
      std::memcpy(out + (c * ph + pad_h + y) * pw + pad_w, in + (c * height + y) * width, width);
    }
  }
}

}  // namespace ZUV
