// Convolutions, transposed convolutions and the complex streaming operators against direct sums.
#include <gtest/gtest.h>

#include <cmath>

#include "front/nn/conv_kernels.h"
#include "tests/front/nn/one_op.h"

namespace qel::nn {
namespace {

using testing::BlobBuilder;
using testing::Codes;
using testing::GraphJson;
using testing::SmallNet;
using testing::Uniform;

// "[a,b]", built by appending (GCC 12 misjudges chains of string additions).
std::string List(std::size_t a, std::size_t b) {
  std::string s = "[";
  s.append(std::to_string(a)).append(",").append(std::to_string(b)).append("]");
  return s;
}

// Brace lists fill this by position: padding, stride and dilation, height before width in each
// pair, then the group count. {1, 1, 2, 2, 1, 1, 1} is therefore pad 1, stride 2, dilation 1 and
// one group.
struct Geo {
  std::size_t ph, pw, sh, sw, dh, dw, g;
};

// Direct convolution sums: x [IC][IH][IW] (one item), w [OC][IC/g][KH][KW], values as doubles.
template <typename X, typename W>
std::vector<double> DirectConv(const std::vector<X>& x, std::size_t ic, std::size_t ih, std::size_t iw,
                               const std::vector<W>& w, std::size_t oc, std::size_t kh, std::size_t kw,
                               const Geo& g, std::size_t& oh, std::size_t& ow) {
  // Padded size minus the span of the dilated kernel, divided by the stride and rounded down, plus
  // one: 8 rows with pad 1, kernel 3 and stride 2 give (8 + 2 - 3) / 2 + 1 = 4. The arithmetic is
  // unsigned, so a padded input smaller than the span would wrap to a huge size.
  oh = (ih + 2 * g.ph - (g.dh * (kh - 1) + 1)) / g.sh + 1;
  ow = (iw + 2 * g.pw - (g.dw * (kw - 1) + 1)) / g.sw + 1;
  const std::size_t icg = ic / g.g, ocg = oc / g.g;
  std::vector<double> y(oc * oh * ow, 0.0);
  for (std::size_t o = 0; o < oc; ++o) {
    // With 4 inputs, 6 outputs and 2 groups, icg is 2 and ocg is 3, so output 4 lies in group 1
    // and reads inputs 2 and 3.
    const std::size_t grp = o / ocg;
    for (std::size_t oy = 0; oy < oh; ++oy) {
      for (std::size_t ox = 0; ox < ow; ++ox) {
        double s = 0;
        for (std::size_t c = 0; c < icg; ++c) {
          for (std::size_t u = 0; u < kh; ++u) {
            for (std::size_t v = 0; v < kw; ++v) {
              // The position becomes signed before the padding is taken off, because it falls
              // below zero at the top and left edges. An unsigned difference would wrap and never
              // test as negative.
              const long iy = long(oy * g.sh + u * g.dh) - long(g.ph),
                         ix = long(ox * g.sw + v * g.dw) - long(g.pw);
              if (iy < 0 || ix < 0 || iy >= long(ih) || ix >= long(iw)) continue;
              // The input index needs the absolute channel, while the weight index takes c alone,
              // since a filter stores just the channels of its own group.
              s += double(x[((grp * icg + c) * ih + iy) * iw + ix]) *
                   double(w[((o * icg + c) * kh + u) * kw + v]);
            }
          }
        }
        y[(o * oh + oy) * ow + ox] = s;
      }
    }
  }
  return y;
}

// The kernel numbers are output channels, input channels per group, height and width, and must
// agree with the dimensions of the weight record.
std::string ConvNode(const std::vector<std::size_t>& kernel, const Geo& g) {
  auto list = List;
  return R"({"op":"Convolution","name":"cv","attrs":{"kernel":[)" + std::to_string(kernel[0]) + "," +
         std::to_string(kernel[1]) + "," + std::to_string(kernel[2]) + "," + std::to_string(kernel[3]) +
         R"(],"pad":)" + list(g.ph, g.pw) + R"(,"stride":)" + list(g.sh, g.sw) + R"(,"dilation":)" +
         list(g.dh, g.dw) + R"(,"group":[)" + std::to_string(g.g) + R"(]},"inputs":[0]})";
}

struct ConvCase {
  std::size_t ic, ih, iw, oc, kh, kw;
  Geo geo;
  bool bias;
};

TEST(Convolution, FloatFormEqualsDirectSums) {
  const ConvCase cases[] = {
      {3, 8, 8, 6, 3, 3, {1, 1, 2, 2, 1, 1, 1}, true},  // [1, 6, 4, 4]
      {2, 4, 4, 3, 3, 3, {1, 1, 1, 1, 1, 1, 1}, false}, {2, 7, 5, 2, 3, 3, {2, 2, 1, 1, 2, 2, 1}, true},
      {4, 5, 3, 6, 3, 1, {1, 0, 1, 1, 1, 1, 2}, true},  {4, 3, 5, 5, 1, 1, {0, 0, 1, 1, 1, 1, 1}, true},
      {4, 5, 5, 2, 1, 1, {1, 1, 2, 2, 1, 1, 2}, true},  // one by one with pad and stride
  };
  std::mt19937 rng(31);
  for (const ConvCase& c : cases) {
    const auto x = Uniform(rng, c.ic * c.ih * c.iw);
    const auto w = Uniform(rng, c.oc * (c.ic / c.geo.g) * c.kh * c.kw);
    const auto bias = Uniform(rng, c.oc);
    BlobBuilder b(GraphJson(1, ConvNode({c.oc, c.ic / c.geo.g, c.kh, c.kw}, c.geo)));
    b.Record("cv.weight", {int(c.oc), int(c.ic / c.geo.g), int(c.kh), int(c.kw)}, w);
    if (c.bias) b.Record("cv.bias", {int(c.oc)}, bias);
    SmallNet net(b);
    ASSERT_EQ(net.status, 0);
    Shape s;
    const auto y = net.Run({{x, {1, c.ic, c.ih, c.iw}}}, &s);
    std::size_t oh, ow;
    const auto want = DirectConv(x, c.ic, c.ih, c.iw, w, c.oc, c.kh, c.kw, c.geo, oh, ow);
    ASSERT_EQ(s, (Shape{1, c.oc, oh, ow}));
    for (std::size_t i = 0; i < want.size(); ++i) {
      // Dividing the flat index by the plane size gives the output channel: with 4 x 4 planes,
      // value 20 belongs to channel 1 and takes bias[1].
      EXPECT_NEAR(y[i], want[i] + (c.bias ? bias[i / (oh * ow)] : 0.0f), 1e-4) << i;
    }
  }
}

// The expected value repeats the integer path: quantise the input, sum exactly, shift by s1 into
// 16 bits, add the bias, shift by s2 into 8 bits, scale back to float. Integer steps leave no room
// for tolerance, so results are compared for equality.
TEST(Convolution, EightBitFormRequantisesExactly) {
  const ConvCase cases[] = {
      {4, 6, 6, 4, 3, 3, {1, 1, 1, 1, 1, 1, 2}, true},   {3, 5, 4, 5, 1, 1, {0, 0, 1, 1, 1, 1, 1}, false},
      {3, 6, 13, 3, 5, 5, {2, 2, 1, 2, 1, 1, 3}, true},   // the 5 x 5 depthwise kernel
      {3, 6, 7, 3, 3, 3, {1, 1, 1, 1, 1, 1, 3}, true},    // another depthwise shape: the grouped kernel
      {3, 6, 13, 3, 5, 5, {2, 2, 1, 2, 1, 1, 3}, false},  // depthwise without bias
  };
  // Here xw is the product of the x and w scales. In the first row it is 16 * 64 = 1024, so s1 =
  // -floor(log2(32 / 1024)) = 5 and s2 = -floor(log2(8 / 32)) = 2. In the last row z = 100 is
  // first lowered to 2 * 4 = 8, which makes both ratios 1 and both shifts 0.
  struct Scales {
    float x, w, o, z;
    int s1, s2;  // -floor(log2(z / xw)) into 16 bits, -floor(log2(o / z)) to the output
  };
  const Scales scales[] = {
      {16, 64, 8, 32, 5, 2},
      {16, 64, 0.03f, 0.02f, 16, 0},  // z / xw below 1 / 32768, o / z just below 2
      {2, 4, 8, 100, 0, 0},           // z lowered to xw, o / z = 1
  };
  std::mt19937 rng(9);
  for (const auto& [sx, sw, so, sz, s1, s2] : scales) {
    for (const ConvCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.kh << "x" << c.kw << " g" << c.geo.g << " bias " << c.bias
                                        << " shifts " << s1 << " " << s2);
      const auto x = Uniform(rng, c.ic * c.ih * c.iw, -4, 4);
      const auto w = Codes<std::int8_t>(rng, c.oc * (c.ic / c.geo.g) * c.kh * c.kw, -60, 60);
      const auto bias = Codes<std::int16_t>(rng, c.oc, -300, 300);
      BlobBuilder b(GraphJson(1, ConvNode({c.oc, c.ic / c.geo.g, c.kh, c.kw}, c.geo)));
      b.Record("cv.weight", {int(c.oc), int(c.ic / c.geo.g), int(c.kh), int(c.kw)}, w);
      if (c.bias) b.Record("cv.bias", {int(c.oc)}, bias);
      b.Scalar("cv.scale_x", sx).Scalar("cv.scale_w", sw).Scalar("cv.scale_o", so).Scalar("cv.scale_z", sz);
      SmallNet net(b);
      ASSERT_EQ(net.status, 0);
      const auto y = net.Run({{x, {1, c.ic, c.ih, c.iw}}});
      std::vector<std::int32_t> q(x.size());
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Halves go up and the ends saturate: a scaled value of -0.5 gives 0, 0.5 gives 1 and 200
        // gives 127.
        q[i] = int(std::clamp(std::floor(std::fma(x[i], sx, 0.5f)), -128.0f, 127.0f));
      }
      std::size_t oh, ow;
      // DirectConv works in doubles, yet sums of products of codes this small are whole numbers
      // that a double holds exactly, so the later cast to 64 bits loses nothing.
      const auto acc = DirectConv(q, c.ic, c.ih, c.iw, w, c.oc, c.kh, c.kw, c.geo, oh, ow);
      ASSERT_EQ(y.size(), acc.size());
      for (std::size_t i = 0; i < acc.size(); ++i) {
        // The right shift rounds towards minus infinity, so -1 >> 5 stays -1. The bias is added
        // after the 16-bit clamp, in an int. For a sum of 1000, shifts 5 and 2 and a bias of 9: 31
        // + 9 = 40, then 40 >> 2 = 10, and at scale 8 the output is 1.25.
        const int v =
            std::clamp(int(std::int64_t(acc[i]) >> s1), -32768, 32767) + (c.bias ? bias[i / (oh * ow)] : 0);
        // Multiplying by the reciprocal can differ from dividing in the last bit when so is not a
        // power of two, such as 0.03, and the equality would then fail.
        EXPECT_EQ(y[i], std::clamp(v >> s2, -128, 127) * (1.0f / so)) << i;
      }
    }
  }
}

// The same 1 x 1 graph and weights load in the next test, so the scales alone decide the outcome
// here.
TEST(Convolution, ScalesThatNoRightShiftServesFailTheLoad) {
  for (const auto& [sx, sw, so, sz, why] : testing::DamagedShiftScales()) {
    BlobBuilder b(GraphJson(1, ConvNode({2, 1, 1, 1}, {0, 0, 1, 1, 1, 1, 1})));
    b.Record<std::int8_t>("cv.weight", {2, 1, 1, 1}, {1, 2});
    b.Scalar("cv.scale_x", sx).Scalar("cv.scale_w", sw).Scalar("cv.scale_o", so).Scalar("cv.scale_z", sz);
    EXPECT_EQ(SmallNet(b).status, -1) << why;
  }
}

TEST(Convolution, LowersAScaleZAboveTheProductIntoTheSharedRecord) {
  BlobBuilder b(GraphJson(1, ConvNode({2, 1, 1, 1}, {0, 0, 1, 1, 1, 1, 1})));
  b.Record<std::int8_t>("cv.weight", {2, 1, 1, 1}, {1, 2});
  b.Scalar("cv.scale_x", 2).Scalar("cv.scale_w", 4).Scalar("cv.scale_o", 8).Scalar("cv.scale_z", 100);
  SmallNet net(b);
  ASSERT_EQ(net.status, 0);
  // The product is 2 * 4 = 8. With z left at 100 the ratio 12.5 would give a first shift of -3, a
  // left shift. The load writes the lowered value into the parameter record itself, so later
  // readers of cv.scale_z see 8.
  EXPECT_EQ(net.params.Find("cv.scale_z")->data[0], 8.0f);
}

// The reference works the other way round from DirectConv: instead of gathering inputs for an
// output cell, it adds each input times the kernel into the cells it reaches.
TEST(Deconvolution, ScattersEveryInputThroughTheKernel) {
  struct Case {
    std::size_t ic, ih, iw, ocg, kh, kw, g;
    DeconvGeometry geo;
  };
  // With a 3 x 3 kernel these settings double the size: 3 rows give 2 * (3 - 1) + 3 + 1 - 2 = 6.
  DeconvGeometry doubling;
  doubling.pad_h = doubling.pad_w = 1;
  doubling.stride_h = doubling.stride_w = 2;
  doubling.opad_h = doubling.opad_w = 1;
  DeconvGeometry plain;
  const Case cases[] = {{2, 3, 3, 3, 3, 3, 1, doubling}, {4, 1, 5, 1, 2, 2, 2, plain}};
  std::mt19937 rng(14);
  for (Case c : cases) {
    c.geo.groups = c.g;
    const std::size_t oc = c.ocg * c.g;
    const auto x = Uniform(rng, c.ic * c.ih * c.iw);
    // The input channel comes first in this weight layout, followed by the output channels per
    // group, the reverse of Convolution.
    const auto w = Uniform(rng, c.ic * c.ocg * c.kh * c.kw);
    const auto bias = Uniform(rng, oc);
    auto list = List;
    BlobBuilder b(GraphJson(
        1, R"({"op":"Deconvolution","name":"dc","attrs":{"kernel":[)" + std::to_string(c.ic) + "," +
               std::to_string(c.ocg) + "," + std::to_string(c.kh) + "," + std::to_string(c.kw) +
               R"(],"pad":)" + list(c.geo.pad_h, c.geo.pad_w) + R"(,"opad":)" +
               list(c.geo.opad_h, c.geo.opad_w) + R"(,"stride":)" + list(c.geo.stride_h, c.geo.stride_w) +
               R"(,"dilation":[1,1],"group":[)" + std::to_string(c.g) + R"(]},"inputs":[0]})"));
    b.Record("dc.weight", {int(c.ic), int(c.ocg), int(c.kh), int(c.kw)}, w)
        .Record("dc.bias", {int(oc)}, bias);
    SmallNet net(b);
    ASSERT_EQ(net.status, 0);
    Shape s;
    const auto y = net.Run({{x, {1, c.ic, c.ih, c.iw}}}, &s);
    // Output padding adds cells at the bottom and right, since the scatter positions below do not
    // depend on it.
    const std::size_t oh = c.geo.stride_h * (c.ih - 1) + c.kh + c.geo.opad_h - 2 * c.geo.pad_h;
    const std::size_t ow = c.geo.stride_w * (c.iw - 1) + c.kw + c.geo.opad_w - 2 * c.geo.pad_w;
    ASSERT_EQ(s, (Shape{1, oc, oh, ow}));
    std::vector<double> want(oc * oh * ow);
    for (std::size_t o = 0; o < oc; ++o) {
      // The bias goes in once per cell before scattering, because cells receive differing numbers
      // of products.
      for (std::size_t i = 0; i < oh * ow; ++i) want[o * oh * ow + i] = bias[o];
    }
    const std::size_t icg = c.ic / c.g;
    for (std::size_t ci = 0; ci < c.ic; ++ci) {
      for (std::size_t o = 0; o < c.ocg; ++o) {
        const std::size_t out_c = (ci / icg) * c.ocg + o;
        for (std::size_t iy = 0; iy < c.ih; ++iy) {
          for (std::size_t ix = 0; ix < c.iw; ++ix) {
            for (std::size_t u = 0; u < c.kh; ++u) {
              for (std::size_t v = 0; v < c.kw; ++v) {
                // Padding crops the result here: with pad 1, input row 0 through kernel row 0
                // falls on row -1 and is dropped.
                const long r = long(iy * c.geo.stride_h + u) - long(c.geo.pad_h);
                const long q = long(ix * c.geo.stride_w + v) - long(c.geo.pad_w);
                if (r < 0 || q < 0 || r >= long(oh) || q >= long(ow)) continue;
                want[(out_c * oh + r) * ow + q] +=
                    double(x[(ci * c.ih + iy) * c.iw + ix]) * w[((ci * c.ocg + o) * c.kh + u) * c.kw + v];
              }
            }
          }
        }
      }
    }
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y[i], want[i], 1e-4) << i;
  }
}

// Batch normalisation records that fold to y = 2x + 0.5 on every channel.
void Norm(BlobBuilder& b, const std::string& prefix, int channels) {
  b.Record(prefix + ".weight", {channels}, std::vector<float>(channels, 2.0f));
  b.Record(prefix + ".bias", {channels}, std::vector<float>(channels, 0.5f));
}

// The first half of the channels is the real part and the second half the imaginary part, in the
// input and in the output. The layer gets one frame per call and remembers the one before, so the
// calls must run in order on one net. Before the first call that memory is zeros.
TEST(ComplexConv, CombinesFourRealProductsOverTheLastTwoFrames) {
  // Two complex channels of width 5; kernel 2 (time) x 3 (frequency), pad 1 in frequency.
  const std::size_t half = 2, w = 5, oc = 2;
  std::mt19937 rng(17);
  const auto wr = Uniform(rng, oc * half * 2 * 3), wi = Uniform(rng, oc * half * 2 * 3);
  const auto br = Uniform(rng, oc), bi = Uniform(rng, oc);
  BlobBuilder b(GraphJson(
      1,
      R"({"op":"ComplexConv","name":"cc","attrs":{"pad":[0,1],"stride":[1,1],"dilation":[1,1],"group":[1]},"inputs":[0]})"));
  b.Record("cc.0.real_conv.weight", {int(oc), int(half), 2, 3}, wr)
      .Record("cc.0.imag_conv.weight", {int(oc), int(half), 2, 3}, wi);
  b.Record("cc.0.real_conv.bias", {int(oc)}, br).Record("cc.0.imag_conv.bias", {int(oc)}, bi);
  Norm(b, "cc.1", int(2 * oc));
  b.Record<float>("cc.2.weight", {1}, {0.25f});
  SmallNet net(b);
  ASSERT_EQ(net.status, 0);
  std::vector<float> previous(2 * half * w, 0.0f);
  for (int call = 0; call < 3; ++call) {
    const auto x = Uniform(rng, 2 * half * w);
    Shape s;
    const auto y = net.Run({{x, {1, 2 * half, 1, w}}}, &s);
    ASSERT_EQ(s, (Shape{1, 2 * oc, 1, w}));
    // History planes: the previous frame's row, then this frame's row.
    std::vector<float> re(half * 2 * w), im(half * 2 * w);
    for (std::size_t c = 0; c < half; ++c) {
      for (std::size_t i = 0; i < w; ++i) {
        re[(c * 2) * w + i] = previous[c * w + i];
        re[(c * 2 + 1) * w + i] = x[c * w + i];
        im[(c * 2) * w + i] = previous[(half + c) * w + i];
        im[(c * 2 + 1) * w + i] = x[(half + c) * w + i];
      }
    }
    std::size_t oh, ow;
    const Geo g{0, 1, 1, 1, 1, 1, 1};
    // With no padding in time, a kernel two rows high over two rows gives one output row, so oh is
    // 1 and the index k below needs no row term.
    const auto a = DirectConv(re, half, 2, w, wr, oc, 2, 3, g, oh, ow),
               bb = DirectConv(re, half, 2, w, wi, oc, 2, 3, g, oh, ow);
    const auto cc = DirectConv(im, half, 2, w, wr, oc, 2, 3, g, oh, ow),
               d = DirectConv(im, half, 2, w, wi, oc, 2, 3, g, oh, ow);
    for (std::size_t o = 0; o < oc; ++o) {
      for (std::size_t i = 0; i < w; ++i) {
        const std::size_t k = o * w + i;
        // The real part is re * wr - im * wi, the imaginary part re * wi + im * wr. Both stored
        // convolutions are used twice and bring their bias each time, so the biases end up as br -
        // bi and bi + br.
        for (const auto& [part, v] : {std::pair{0, (a[k] + br[o]) - (d[k] + bi[o])},
                                      std::pair{1, (bb[k] + bi[o]) + (cc[k] + br[o])}}) {
          double z = 2.0 / std::sqrt(1.0 + 1e-5) * 0 + 2.0 * v +
                     0.5;  // no running statistics: weight and bias as stored
          z = z < 0 ? 0.25 * z : z;
          EXPECT_NEAR(y[(part * oc + o) * w + i], z, 1e-4) << "call " << call;
        }
      }
    }
    previous = x;
  }
}

// A transposed convolution of two rows with a kernel two rows high makes three rows. Row 1 is the
// one that both frames reach, and the layer must return that row. No bias is recorded, so the
// products stand alone.
TEST(ComplexDeconv, ReturnsTheCurrentFramesRow) {
  const std::size_t half = 2, w = 4, oc = 3;
  std::mt19937 rng(19);
  const auto wr = Uniform(rng, half * oc * 2 * 3), wi = Uniform(rng, half * oc * 2 * 3);
  BlobBuilder b(GraphJson(
      1,
      R"({"op":"ComplexDeconv","name":"cd","attrs":{"pad":[0,1],"opad":[0,0],"stride":[1,1],"dilation":[1,1],"group":[1]},"inputs":[0]})"));
  b.Record("cd.0.real_conv.weight", {int(half), int(oc), 2, 3}, wr)
      .Record("cd.0.imag_conv.weight", {int(half), int(oc), 2, 3}, wi);
  Norm(b, "cd.1", int(2 * oc));
  b.Record<float>("cd.2.weight", {1}, {0.5f});
  SmallNet net(b, KernelMode::kNormal, 1, 2);  // two instances: the weights are rearranged once
  ASSERT_EQ(net.status, 0);
  std::vector<float> previous(2 * half * w, 0.0f);
  for (int call = 0; call < 2; ++call) {
    const auto x = Uniform(rng, 2 * half * w);
    Shape s;
    const auto y = net.Run({{x, {1, 2 * half, 1, w}}}, &s, 1);
    ASSERT_EQ(s, (Shape{1, 2 * oc, 1, w}));
    // Row 1 of the transposed convolution over (previous, current): previous through kernel row 1, current
    // through kernel row 0.
    auto deconv_row = [&](const std::vector<float>& weight, std::size_t plane_offset, std::size_t o) {
      std::vector<double> row(w, 0.0);
      for (std::size_t c = 0; c < half; ++c) {
        for (std::size_t ix = 0; ix < w; ++ix) {
          for (std::size_t v = 0; v < 3; ++v) {
            const long q = long(ix + v) - 1;
            if (q < 0 || q >= long(w)) continue;
            row[q] += double(previous[(plane_offset + c) * w + ix]) * weight[((c * oc + o) * 2 + 1) * 3 + v] +
                      double(x[(plane_offset + c) * w + ix]) * weight[((c * oc + o) * 2 + 0) * 3 + v];
          }
        }
      }
      return row;
    };
    for (std::size_t o = 0; o < oc; ++o) {
      const auto a = deconv_row(wr, 0, o), bb = deconv_row(wi, 0, o), c = deconv_row(wr, half, o),
                 d = deconv_row(wi, half, o);
      for (std::size_t i = 0; i < w; ++i) {
        for (const auto& [part, v] : {std::pair{0, a[i] - d[i]}, std::pair{1, bb[i] + c[i]}}) {
          double z = 2.0 * v + 0.5;
          z = z < 0 ? 0.5 * z : z;
          EXPECT_NEAR(y[(part * oc + o) * w + i], z, 1e-4) << "call " << call;
        }
      }
    }
    previous = x;
  }
}

// A filter of 21 taps belongs to one channel at one frequency, hence 2 * 3 = 6 filters and group
// 6.
TEST(ComplexFsmn, RemembersTwentyFramesOfEveryChannel) {
  const std::size_t c = 2, w = 3, m = c * w;
  std::mt19937 rng(23);
  const auto weight = Uniform(rng, m * 21, -0.3f, 0.3f);
  const auto bias = Uniform(rng, m);
  BlobBuilder b(GraphJson(
      1,
      R"({"op":"ComplexFsmn","name":"cf","attrs":{"pad":[0,0],"stride":[1,1],"dilation":[1,1],"group":[6]},"inputs":[0]})"));
  b.Record("cf.fsmn.weight", {int(m), 1, 21, 1}, weight).Record("cf.fsmn.bias", {int(m)}, bias);
  Norm(b, "cf.BN", int(m));
  SmallNet net(b);
  ASSERT_EQ(net.status, 0);
  std::vector<std::vector<float>> frames;
  // Twenty-five calls outrun the 21 taps, so the last four also check that old frames drop out.
  for (int call = 0; call < 25; ++call) {
    frames.push_back(Uniform(rng, m, -4, 4));
    const auto y = net.Run({{frames.back(), {1, c, 1, w}}});
    for (std::size_t ch = 0; ch < m; ++ch) {
      double t = bias[ch];
      for (std::size_t k = 0; k < 21; ++k) {
        // On the first call f runs from -20 to 0 and just the last tap sees a frame; on the last
        // call it runs from 4 to 24.
        const long f = long(frames.size()) - 21 + long(k);  // oldest first
        if (f >= 0) t += double(frames[f][ch]) * weight[ch * 21 + k];
      }
      // The current frame counts twice: through the last tap and again directly, added before the
      // normalisation.
      const double z = 2.0 * (t + frames.back()[ch]) + 0.5;
      // The clamp comes after the normalisation, and inputs near 4 can reach it: t = 0 with a
      // frame value of 4 gives 8.5, cut to 7.9375.
      EXPECT_NEAR(y[ch], std::clamp(z, -8.0, 7.9375), 1e-4) << "call " << call;
    }
  }
}

}  // namespace
}  // namespace qel::nn
