/*
 * Computes convolutions as matrix products. The forward kernels spread each input patch into a
 * buffer with one row per kernel tap and one column per output position, then multiply each
 * group's weights by it; the transposed one multiplies first and then adds the product back into
 * overlapping output positions. Batch items are handled one after another and reuse the same work
 * space. The kernels return nothing and do not check shapes, so a caller has to run ReadGeometry
 * and the size checks before calling them.
 */
#include "front/nn/conv_kernels.h"

#include <cstring>

#include "common/arith.h"
#include "front/nn/kernels.h"

namespace qel::nn {

namespace {
// Values beyond the second are ignored, and h and w keep their old values when the result is
// false.
bool Pair(const std::map<std::string, std::vector<std::size_t>, std::less<>>& attrs, const char* key,
          std::size_t& h, std::size_t& w) {
  const auto it = attrs.find(key);
  if (it == attrs.end() || it->second.size() < 2 || it->second[0] > kMaxGeometry ||
      it->second[1] > kMaxGeometry) {
    return false;
  }
  h = it->second[0];
  w = it->second[1];
  return true;
}
}  // namespace

// The group count has no upper limit here; GeometryInRange rejects only 0 for it, along with zero
// strides. When the result is false, g may already be partly overwritten, so callers should drop
// it.
bool ReadGeometry(const std::map<std::string, std::vector<std::size_t>, std::less<>>& attrs,
                  ConvGeometry& g) {
  const auto group = attrs.find("group");
  if (group == attrs.end() || group->second.empty()) return false;
  g.groups = group->second[0];
  return Pair(attrs, "pad", g.pad_h, g.pad_w) && Pair(attrs, "stride", g.stride_h, g.stride_w) &&
         Pair(attrs, "dilation", g.dil_h, g.dil_w) && GeometryInRange(g);
}

bool ReadGeometry(const std::map<std::string, std::vector<std::size_t>, std::less<>>& attrs,
                  DeconvGeometry& g) {
  // The cast to the base type selects the other overload; passing g as it is would call this
  // function again without end.
  return ReadGeometry(attrs, static_cast<ConvGeometry&>(g)) && Pair(attrs, "opad", g.opad_h, g.opad_w);
}

bool ConvOutputSize(const ConvGeometry& g, std::size_t ih, std::size_t iw, std::size_t kh, std::size_t kw,
                    std::size_t& oh, std::size_t& ow) {
  // Zero kernel sides are turned away before kh - 1 and kw - 1, which would wrap around in
  // unsigned arithmetic.
  if (g.stride_h == 0 || g.stride_w == 0 || kh == 0 || kw == 0) return false;
  // The span is the distance a dilated kernel covers: 3 taps at dilation 2 cover 2 * 2 + 1 = 5
  // rows.
  const std::size_t span_h = g.dil_h * (kh - 1) + 1;
  const std::size_t span_w = g.dil_w * (kw - 1) + 1;
  if (ih + 2 * g.pad_h < span_h || iw + 2 * g.pad_w < span_w) return false;
  // The division rounds down, so trailing rows that do not fill a whole stride are dropped: height
  // 6, pad 1, span 3 and stride 2 give (6 + 2 - 3) / 2 + 1 = 3. An empty input gives an empty
  // output, even where the padding alone would hold the kernel.
  oh = ih == 0 ? 0 : (ih + 2 * g.pad_h - span_h) / g.stride_h + 1;
  ow = iw == 0 ? 0 : (iw + 2 * g.pad_w - span_w) / g.stride_w + 1;
  return true;
}

namespace {

template <typename T>
void Transpose(T* dst, const T* src, std::size_t rows, std::size_t cols) {
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) dst[j * rows + i] = src[i * cols + j];
  }
}

// Both factors are passed with rows of k values: a has m rows, b has n rows, and c receives m rows
// of n sums. That is why callers transpose the second factor first.
template <typename T, typename A>
void Product(const T* a, const T* b, A* c, std::size_t m, std::size_t n, std::size_t k) {
  mat_mul(a, b, c, m, n, k);
}

}  // namespace

template <typename T, typename A>
void group_cnn_cpu(const Tensor<T>& x, const Tensor<T>& w, Tensor<A>& y, const ConvGeometry& g,
                   MemPool& pool) {
  const std::size_t n = x.shape[0], ic = x.shape[1], ih = x.shape[2], iw = x.shape[3];
  const std::size_t oc = w.shape[0], kh = w.shape[2], kw = w.shape[3];
  std::size_t oh = 0, ow = 0;
  // The result is not looked at: Convolution::Forward has made the same call and has already
  // refused a kernel that does not fit.
  ConvOutputSize(g, ih, iw, kh, kw, oh, ow);
  const std::size_t icg = ic / g.groups, ocg = oc / g.groups;
  const std::size_t k = icg * kh * kw, p = oh * ow;
  // One request covers both buffers: the columns of all groups, followed by room for one group's
  // transposed columns.
  auto* column = static_cast<T*>(pool.WorkSpace((g.groups * k * p + k * p) * sizeof(T)));
  T* scratch = column + g.groups * k * p;
  auto* out = static_cast<A*>(pool.Malloc(n * oc * p * sizeof(A)));
  y.ReSet(out, {n, oc, oh, ow});
  for (std::size_t b = 0; b < n; ++b) {
    const T* xb = x.data + b * ic * ih * iw;
    // The row counter follows channel, then kernel row, then kernel column, the order in which a
    // weight row is stored. With a 3 x 3 kernel, channel 1, tap (2, 0) lands in row 9 + 6 = 15;
    // with one channel per group that is tap 6 of group 1.
    std::size_t row = 0;
    for (std::size_t c = 0; c < ic; ++c) {
      for (std::size_t u = 0; u < kh; ++u) {
        for (std::size_t v = 0; v < kw; ++v, ++row) {
          for (std::size_t oy = 0; oy < oh; ++oy) {
            for (std::size_t ox = 0; ox < ow; ++ox) {
              // The pad is subtracted in signed arithmetic because taps over the top or left
              // border have negative positions: oy = 0, u = 0 and pad 1 give -1, which reads as
              // zero below. Unsigned values would wrap instead.
              const auto iy = static_cast<std::int64_t>(oy * g.stride_h + u * g.dil_h) -
                              static_cast<std::int64_t>(g.pad_h);
              const auto ix = static_cast<std::int64_t>(ox * g.stride_w + v * g.dil_w) -
                              static_cast<std::int64_t>(g.pad_w);
              const bool inside = iy >= 0 && ix >= 0 && iy < static_cast<std::int64_t>(ih) &&
                                  ix < static_cast<std::int64_t>(iw);
              column[row * p + oy * ow + ox] = inside ? xb[(c * ih + iy) * iw + ix] : T{0};
            }
          }
        }
      }
    }
    // Channels of a group are adjacent, so its k rows form one block of the column buffer, and its
    // weights and output are contiguous blocks too.
    for (std::size_t j = 0; j < g.groups; ++j) {
      Transpose(scratch, column + j * k * p, k, p);
      Product(w.data + j * ocg * k, scratch, out + (b * oc + j * ocg) * p, ocg, p, k);
    }
  }
}

// With a single tap per channel the column buffer would equal the input, so the input planes are
// transposed directly and only one group of scratch is needed. Stride and padding in g are not
// read; the caller must have made sure they are 1 and 0.
template <typename T, typename A>
void group_cnn_cpu_1x1(const Tensor<T>& x, const Tensor<T>& w, Tensor<A>& y, const ConvGeometry& g,
                       MemPool& pool) {
  const std::size_t n = x.shape[0], ic = x.shape[1], p = x.shape[2] * x.shape[3];
  const std::size_t oc = w.shape[0], icg = ic / g.groups, ocg = oc / g.groups;
  auto* scratch = static_cast<T*>(pool.WorkSpace(icg * p * sizeof(T)));
  auto* out = static_cast<A*>(pool.Malloc(n * oc * p * sizeof(A)));
  y.ReSet(out, {n, oc, x.shape[2], x.shape[3]});
  for (std::size_t b = 0; b < n; ++b) {
    for (std::size_t j = 0; j < g.groups; ++j) {
      Transpose(scratch, x.data + (b * ic + j * icg) * p, icg, p);
      Product(w.data + j * ocg * icg, scratch, out + (b * oc + j * ocg) * p, ocg, p, icg);
    }
  }
}

// The template bodies live in this file, so other files can link only against the type pairs
// instantiated here. A new pair needs its own line for both kernels.
template void group_cnn_cpu<float, float>(const Tensor<float>&, const Tensor<float>&, Tensor<float>&,
                                          const ConvGeometry&, MemPool&);
template void group_cnn_cpu<std::int8_t, std::int32_t>(const Tensor<std::int8_t>&, const Tensor<std::int8_t>&,
                                                       Tensor<std::int32_t>&, const ConvGeometry&, MemPool&);
template void group_cnn_cpu_1x1<float, float>(const Tensor<float>&, const Tensor<float>&, Tensor<float>&,
                                              const ConvGeometry&, MemPool&);
template void group_cnn_cpu_1x1<std::int8_t, std::int32_t>(const Tensor<std::int8_t>&,
                                                           const Tensor<std::int8_t>&, Tensor<std::int32_t>&,
                                                           const ConvGeometry&, MemPool&);

// Rows that would fall below hp are skipped, but columns are not clipped: wp must be at least
// pad_w + w, or a row copy runs into the next row.
void NCHW_2d_padding(const std::int8_t* src, std::size_t c, std::size_t h, std::size_t w, std::int8_t* dst,
                     std::size_t hp, std::size_t wp, std::size_t pad_h, std::size_t pad_w, std::int8_t fill) {
  for (std::size_t ch = 0; ch < c; ++ch) {
    std::int8_t* d = dst + ch * hp * wp;
    std::memset(d, fill, hp * wp);
    for (std::size_t r = 0; r < h && r + pad_h < hp; ++r) {
      std::memcpy(d + (r + pad_h) * wp + pad_w, src + (ch * h + r) * w, w);
    }
  }
}

// The strides, 1 down and 2 across, are fixed in the index, so oh and ow must have been computed
// with the same strides. For wp = 9 that gives ow = 3, and the last tap reads column 2 * 2 + 4 =
// 8, the last one of the row.
void convdw_5x5_s1_2_neon(const std::int8_t* padded, std::size_t channels, std::size_t hp, std::size_t wp,
                          std::int32_t* y, std::size_t oh, std::size_t ow, const std::int8_t* w, int shift,
                          const std::int16_t* bias16) {
  for (std::size_t c = 0; c < channels; ++c) {
    const std::int8_t* plane = padded + c * hp * wp;
    const std::int8_t* wc = w + 25 * c;
    for (std::size_t oy = 0; oy < oh; ++oy) {
      for (std::size_t ox = 0; ox < ow; ++ox) {
        std::int32_t acc = 0;
        for (std::size_t r = 0; r < 5; ++r) {
          for (std::size_t t = 0; t < 5; ++t) acc += wc[5 * r + t] * plane[(oy + r) * wp + 2 * ox + t];
        }
        // Saturation comes before the bias, so the stored sum may leave the 16-bit range: acc =
        // 70000 with shift 1 gives 35000, which is cut to 32767, and a bias of 10 makes it 32777.
        y[(c * oh + oy) * ow + ox] = Saturate<std::int16_t>(acc >> shift) + bias16[c];
      }
    }
  }
}

void depthwise_cnn_cpu(const Tensor<std::int8_t>& x, const Tensor<std::int8_t>& w, Tensor<std::int32_t>& y,
                       const ConvGeometry& g, int shift, const std::int16_t* bias16, MemPool& pool) {
  const std::size_t n = x.shape[0], c = x.shape[1], ih = x.shape[2], iw = x.shape[3];
  std::size_t oh = 0, ow = 0;
  ConvOutputSize(g, ih, iw, 5, 5, oh, ow);
  const std::size_t hp = ih + 2 * g.pad_h, wp = iw + 2 * g.pad_w;
  auto* padded = static_cast<std::int8_t*>(pool.WorkSpace(c * hp * wp));
  auto* out = static_cast<std::int32_t*>(pool.Malloc(n * c * oh * ow * sizeof(std::int32_t)));
  y.ReSet(out, {n, c, oh, ow});
  for (std::size_t b = 0; b < n; ++b) {
    // The padded copy is rebuilt for each batch item, which lets the inner loops read every tap
    // without a border test.
    NCHW_2d_padding(x.data + b * c * ih * iw, c, ih, iw, padded, hp, wp, g.pad_h, g.pad_w, 0);
    convdw_5x5_s1_2_neon(padded, c, hp, wp, out + b * c * oh * ow, oh, ow, w.data, shift, bias16);
  }
}

void group_deconv_cpu(const Tensor<float>& x, Tensor<float>& y, const Tensor<float>& w,
                      const DeconvGeometry& g, std::size_t ocg, std::size_t kh, std::size_t kw,
                      bool transposed_weight, MemPool& pool) {
  const std::size_t n = x.shape[0], ic = x.shape[1], ih = x.shape[2], iw = x.shape[3];
  const std::size_t icg = ic / g.groups, oc = ocg * g.groups;
  // Inverts the convolution size: 4 rows, kernel 4, stride 2, pad 1 give 6 + 3 + 0 + 1 - 2 = 8.
  // The arithmetic is unsigned, so ih and iw must be at least 1 and the padding must not exceed
  // the rest; Deconvolution::Forward checks both.
  const std::size_t oh = g.stride_h * (ih - 1) + g.dil_h * (kh - 1) + g.opad_h + 1 - 2 * g.pad_h;
  const std::size_t ow = g.stride_w * (iw - 1) + g.dil_w * (kw - 1) + g.opad_w + 1 - 2 * g.pad_w;
  const std::size_t m = ocg * kh * kw, p = ih * iw;
  // The block must start at zero because the loops below add into it, and rows or columns gained
  // from output padding may receive no contribution at all.
  auto* out = static_cast<float*>(pool.Malloc(n * oc * oh * ow * sizeof(float), true));
  y.ReSet(out, {n, oc, oh, ow});
  auto* column = static_cast<float*>(pool.WorkSpace((g.groups * m * p + p * icg + m * icg) * sizeof(float)));
  float* xt = column + g.groups * m * p;
  float* wt = xt + p * icg;
  for (std::size_t b = 0; b < n; ++b) {
    for (std::size_t j = 0; j < g.groups; ++j) {
      Transpose(xt, x.data + (b * ic + j * icg) * p, icg, p);
      // A group holds icg * m weights in either layout, so the offset is the same for both.
      const float* wj = w.data + j * icg * m;
      if (!transposed_weight) {
        Transpose(wt, wj, icg, m);  // [ICg][M] as stored, to M rows of ICg
        wj = wt;
      }
      mat_mul(wj, xt, column + j * m * p, m, p, icg);
    }
    float* yb = out + b * oc * oh * ow;
    for (std::size_t c = 0; c < oc; ++c) {
      for (std::size_t u = 0; u < kh; ++u) {
        for (std::size_t v = 0; v < kw; ++v) {
          const float* col = column + (c * kh * kw + u * kw + v) * p;
          for (std::size_t i = 0; i < ih; ++i) {
            const auto r =
                static_cast<std::int64_t>(i * g.stride_h + u * g.dil_h) - static_cast<std::int64_t>(g.pad_h);
            // Padding crops the output here: with stride 2 and pad 1, i = 0 and u = 0 give row -1
            // and are dropped, while i = 0, u = 2 and i = 1, u = 0 both reach row 1 and add up.
            if (r < 0 || r >= static_cast<std::int64_t>(oh)) continue;
            for (std::size_t q = 0; q < iw; ++q) {
              const auto s = static_cast<std::int64_t>(q * g.stride_w + v * g.dil_w) -
                             static_cast<std::int64_t>(g.pad_w);
              if (s >= 0 && s < static_cast<std::int64_t>(ow)) yb[(c * oh + r) * ow + s] += col[i * iw + q];
            }
          }
        }
      }
    }
  }
}

}  // namespace qel::nn
