// Convolution kernels over NCHW tensors: grouped convolution by im2col and matrix product, its one-by-one
// form, the 8-bit 5 x 5 depthwise form, border padding, and grouped transposed convolution by matrix
// product and col2im. Each kernel gives its output tensor its shape and a block from the pool; scratch
// comes from the pool's work space. Instances: float in and out, and 8-bit in with int32 sums out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "front/nn/runtime.h"

namespace qel::nn {

// Geometry of one convolution: [height, width] pairs and the group count.
struct ConvGeometry {
  std::size_t pad_h = 0, pad_w = 0, stride_h = 1, stride_w = 1, dil_h = 1, dil_w = 1, groups = 1;
};

// Transposed convolution: also the output padding.
struct DeconvGeometry : ConvGeometry {
  std::size_t opad_h = 0, opad_w = 0;
};

// Largest pad, stride, dilation or output padding a model may name: bounds keep the size arithmetic exact.
inline constexpr std::size_t kMaxGeometry = 1 << 12;
inline bool GeometryInRange(const ConvGeometry& g) {
  for (std::size_t v : {g.pad_h, g.pad_w, g.stride_h, g.stride_w, g.dil_h, g.dil_w}) {
    if (v > kMaxGeometry) return false;
  }
  return g.stride_h != 0 && g.stride_w != 0 && g.groups != 0;
}

// Reads "pad", "stride", "dilation" (each [height, width]) and "group" of a node, and with deconv also
// "opad"; false when one is missing or out of range.
bool ReadGeometry(const std::map<std::string, std::vector<std::size_t>, std::less<>>& attrs, ConvGeometry& g);
bool ReadGeometry(const std::map<std::string, std::vector<std::size_t>, std::less<>>& attrs,
                  DeconvGeometry& g);

// Output height and width of a convolution; false when the kernel does not fit the padded input or a
// stride is 0.
bool ConvOutputSize(const ConvGeometry& g, std::size_t ih, std::size_t iw, std::size_t kh, std::size_t kw,
                    std::size_t& oh, std::size_t& ow);

// Y[n][j*OCg + o][p] = sum over the group's K = ICg*KH*KW taps of W[j*OCg + o][k] * column[j*K + k][p].
template <typename T, typename A>
void group_cnn_cpu(const Tensor<T>& x, const Tensor<T>& w, Tensor<A>& y, const ConvGeometry& g,
                   MemPool& pool);
// One-by-one kernel, pad 0, stride 1: position p of the output reads position p of the input.
template <typename T, typename A>
void group_cnn_cpu_1x1(const Tensor<T>& x, const Tensor<T>& w, Tensor<A>& y, const ConvGeometry& g,
                       MemPool& pool);
// 8-bit depthwise 5 x 5, vertical stride 1, horizontal stride 2: y = sat16(acc >> shift) + bias16[c].
void depthwise_cnn_cpu(const Tensor<std::int8_t>& x, const Tensor<std::int8_t>& w, Tensor<std::int32_t>& y,
                       const ConvGeometry& g, int shift, const std::int16_t* bias16, MemPool& pool);
void convdw_5x5_s1_2_neon(const std::int8_t* padded, std::size_t channels, std::size_t hp, std::size_t wp,
                          std::int32_t* y, std::size_t oh, std::size_t ow, const std::int8_t* w, int shift,
                          const std::int16_t* bias16);
// Copies [C, H, W] into [C, Hp, Wp] with pad_h rows and pad_w columns of fill on each side.
void NCHW_2d_padding(const std::int8_t* src, std::size_t c, std::size_t h, std::size_t w, std::int8_t* dst,
                     std::size_t hp, std::size_t wp, std::size_t pad_h, std::size_t pad_w, std::int8_t fill);
// Transposed convolution into a zeroed output. With transposed_weight the weight holds per group M rows of
// ICg values (M = OCg*KH*KW); otherwise it is as stored, [IC, OCg, KH, KW]. oc_per_group, kh, kw from it.
void group_deconv_cpu(const Tensor<float>& x, Tensor<float>& y, const Tensor<float>& w,
                      const DeconvGeometry& g, std::size_t oc_per_group, std::size_t kh, std::size_t kw,
                      bool transposed_weight, MemPool& pool);

}  // namespace qel::nn
