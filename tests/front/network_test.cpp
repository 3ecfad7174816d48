/*
 * Covers the two network wrappers, from the features they compute to the gains they apply, and how
 * models are loaded, refused and replaced. The usual path is Initialize, AddResource,
 * Trans2Feature for each half of a period, one Forward, then gains or GetOutPut. Some tests cut it
 * short by writing the feature or gain buffers directly, so that one stage is checked by itself.
 * Networks keep memories between periods, so comparisons must step both sides the same number of
 * times.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "front/kob_engine.h"
#include "front/mlp_fsmn.h"
#include "front/nn/carried_models.h"
#include "tests/front/nn/front_nets.h"
#include "tests/front/nn/one_op.h"

namespace qel::front {
namespace {

const char* PtBlob() { return reinterpret_cast<const char*>(mlp_pt6_resource); }
const char* AesBlob() { return reinterpret_cast<const char*>(mlp_aes_resource); }

// Microphone m carries microphone 0's spectrum turned by -0.3 m radians: the band phases of microphone 0
// against m come out as 0.3 m, and the log powers as ln(band power + 1).
TEST(MlpPt, FeaturesAreLogBandPowersThenBandPhases) {
  MLP_Config config;
  MlpPt pt(&config);
  ASSERT_EQ(pt.Initialize(1), 0);
  std::vector<float> re(6 * 513), im(6 * 513), beams_re(6 * 513, 0.0f), beams_im(6 * 513, 0.0f);
  for (int m = 0; m < 6; ++m) {
    for (int k = 0; k < 513; ++k) {
      const auto x = std::polar(10.0 + k % 5, 0.01 * k - 0.3 * m);
      re[m * 513 + k] = static_cast<float>(x.real());
      im[m * 513 + k] = static_cast<float>(x.imag());
    }
  }
  ASSERT_EQ(pt.Trans2Feature(re.data(), im.data(), beams_re.data(), beams_im.data(), 1), 0);
  // A half has 768 values: 64 log powers of microphone 0, six beams of 64 up to 448, then five
  // phase blocks of 64, one for each of microphones 1 to 5.
  const float* f = pt.features(1);
  for (int m = 1; m < 6; ++m)
    for (int j = 0; j < 64; ++j) ASSERT_NEAR(f[448 + 64 * (m - 1) + j], 0.3f * m, 0.005f) << m << " " << j;
  for (int j = 64; j < 448; ++j) ASSERT_EQ(f[j], 0.0f);  // silent beams: ln(0 + 1)
  std::vector<float> power(512), bands(64);
  for (int k = 0; k < 512; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
  MelFilterBank fb;
  fb.Initialize(16000, 512, 64);
  fb.Freq2Bark(power.data(), bands.data());
  for (int j = 0; j < 64; ++j) EXPECT_NEAR(f[j], std::log(bands[j] + 1.0f), 1e-5f);
  EXPECT_EQ(pt.features(0)[0], 0.0f);  // half 0 untouched
}

// Opens up the output buffer, so that gains can be set by hand without a model or a Forward call.
struct TestAes : MlpAES {
  using MlpAES::MlpAES;
  float* gains_out() { return output_.data(); }
};

TEST(MlpAES, GainsMultiplyBinsBelow512OfBothHalves) {
  MLP_Config config;
  config.aes_freq_dim = 512;
  TestAes aes(&config);
  ASSERT_EQ(aes.Initialize(-1), 0);
  EXPECT_EQ(aes.channels(), 3);
  // Rows of 600 are wider than the 512 bins in use, so the second half starts at 600 and bin 512
  // exists to show that it is left alone.
  std::vector<float> re(2 * 600, 2.0f), im(2 * 600, -3.0f);
  // Gain 1 has to come before 0, because GetOutPut multiplies in place: after a pass with 0
  // nothing would be left for the pass with 1 to check.
  for (float g : {1.0f, 0.0f}) {
    std::fill(aes.gains_out() + 2 * 256, aes.gains_out() + 3 * 256, g);  // channel 2's gains
    ASSERT_EQ(aes.GetOutPut(2, re.data(), im.data(), 600), 0);
    for (int h = 0; h < 2; ++h) {
      for (int k = 0; k < 512; ++k) ASSERT_EQ(re[h * 600 + k], g * 2.0f) << h << " " << k;
      EXPECT_EQ(re[h * 600 + 512], 2.0f);
      EXPECT_EQ(im[h * 600 + 512], -3.0f);
    }
  }
}

TEST(NetworkWrappers, OneModelEachAndTheConfiguredFileWins) {
  MLP_Config config;
  MlpPt pt(&config);
  ASSERT_EQ(pt.Initialize(1), 0);
  EXPECT_FALSE(pt.has_model());
  EXPECT_NE(pt.Forward(0), 0);
  ASSERT_EQ(pt.AddResource(PtBlob(), static_cast<unsigned>(mlp_pt6_resource_size)), 0);
  ASSERT_EQ(pt.AddResource(PtBlob(), static_cast<unsigned>(mlp_pt6_resource_size)), 0);  // replaces
  EXPECT_EQ(pt.Forward(0), 0);
  EXPECT_NE(pt.AddResource(AesBlob(), static_cast<unsigned>(mlp_aes_resource_size)), 0);  // wrong sizes
  EXPECT_EQ(pt.Forward(0), 0);  // the earlier model stays

  const auto path =
      (std::filesystem::temp_directory_path() / ("aes_" + std::to_string(::getpid()) + ".blob")).string();
  // The stream is a temporary, closed and flushed at the end of this statement, so the file is
  // complete before Initialize reads it.
  std::ofstream(path, std::ios::binary).write(AesBlob(), static_cast<std::streamsize>(mlp_aes_resource_size));
  config.aes_model = path;
  MlpAES aes(&config);
  EXPECT_EQ(aes.Initialize(4), 0);
  EXPECT_TRUE(aes.has_model());
  EXPECT_EQ(aes.AddResource(PtBlob(), static_cast<unsigned>(mlp_pt6_resource_size)), 0);  // ignored
  EXPECT_EQ(aes.Forward(0), 0);
  std::filesystem::remove(path);
  config.aes_model = "/nonexistent/model.blob";
  MlpAES missing(&config);
  EXPECT_NE(missing.Initialize(4), 0);
}

TEST(NetworkWrappers, EngineGivesOneEchoNetworkMemoryPerChannel) {
  KOBEngine_6Mic engine;
  ASSERT_EQ(engine.EngineInit("[KOB]\nnOutNum=3\n"), 0);
  // Three outputs make four channels, and all four share a single graph.
  EXPECT_EQ(engine.aes()->channels(), 4);
  EXPECT_EQ(engine.partition()->graph_count(), 1u);
}

// The channels run through the network together, yet each channel's gains are what a network of its own
// gives from that channel's spectra alone, period after period (the memories stay apart).
TEST(MlpAES, ChannelsRunTogetherAsIfEachHadItsOwnNetwork) {
  constexpr int kChannels = 4, kBins = 513;
  MLP_Config config;
  MlpAES all(&config);
  ASSERT_EQ(all.Initialize(kChannels), 0);
  ASSERT_EQ(all.AddResource(AesBlob(), static_cast<unsigned>(mlp_aes_resource_size)), 0);
  std::vector<std::unique_ptr<MlpAES>> alone;
  for (int c = 0; c < kChannels; ++c) {
    alone.push_back(std::make_unique<MlpAES>(&config));
    ASSERT_EQ(alone.back()->Initialize(1), 0);
    ASSERT_EQ(alone.back()->AddResource(AesBlob(), static_cast<unsigned>(mlp_aes_resource_size)), 0);
  }
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> level(-3000.0f, 3000.0f);
  auto spectrum = [&](float scale) {
    std::vector<float> v(2 * kBins);
    for (float& x : v) x = scale * level(rng);
    return v;
  };
  for (int period = 0; period < 6; ++period) {
    const std::vector<float> echo_re = spectrum(1.0f), echo_im = spectrum(1.0f);
    for (int c = 0; c < kChannels; ++c) {
      // Scales of 0.3, 0.6, 0.9 and 1.2 make the channels differ, so gains stored under the wrong
      // channel would show up; the echo is common to all.
      const std::vector<float> re = spectrum(0.3f * (c + 1)), im = spectrum(0.3f * (c + 1));
      for (int h = 0; h < 2; ++h) {
        const auto at = static_cast<std::size_t>(h) * kBins;
        ASSERT_EQ(all.Trans2Feature(c, &re[at], &im[at], &echo_re[at], &echo_im[at], h), 0);
        ASSERT_EQ(alone[c]->Trans2Feature(0, &re[at], &im[at], &echo_re[at], &echo_im[at], h), 0);
      }
      ASSERT_EQ(alone[c]->Forward(0), 0);
    }
    // One call runs every channel, so it must wait until the features of all four are in place.
    ASSERT_EQ(all.Forward(0), 0);
    for (int c = 0; c < kChannels; ++c) {
      for (int h = 0; h < 2; ++h) {
        const std::vector<float> got(all.gains(c, h), all.gains(c, h) + MlpAES::kBands);
        const std::vector<float> want(alone[c]->gains(0, h), alone[c]->gains(0, h) + MlpAES::kBands);
        ASSERT_EQ(got, want) << "period " << period << " channel " << c << " half " << h;
      }
    }
  }
  // Without this, networks that gave the same gains for any input would pass the comparison above.
  EXPECT_NE(std::vector<float>(all.gains(0, 0), all.gains(0, 0) + MlpAES::kBands),
            std::vector<float>(all.gains(3, 0), all.gains(3, 0) + MlpAES::kBands));
  // Valid channels are 0 to 3. The null pointers mean that the index must be turned down before
  // any spectrum is read.
  EXPECT_EQ(all.Trans2Feature(kChannels, nullptr, nullptr, nullptr, nullptr, 0), -1);
}

// The check that runs a new model once leaves no trace in its memories: from the first period the wrapper
// gives what the bare network gives. A model whose output has the wrong size is refused after that check
// and the model in use carries on, memories and all.
TEST(NetworkWrappers, ALoadedModelStartsWithEmptyMemoriesAndARefusedOneChangesNothing) {
  MLP_Config config;
  MlpAES aes(&config);
  ASSERT_EQ(aes.Initialize(1), 0);
  ASSERT_EQ(aes.AddResource(AesBlob(), static_cast<unsigned>(mlp_aes_resource_size)), 0);
  nn::testing::CarriedNet bare(AesBlob(), mlp_aes_resource_size, 1);
  ASSERT_TRUE(bare.loaded);

  using nn::testing::BlobBuilder;
  // Joining the two 256-value inputs gives 512 values, where the wrapper takes 256 gains per
  // channel.
  BlobBuilder wrong(
      nn::testing::GraphJson(2, R"({"op":"Concat","name":"c","inputs":[0,1],"attrs":{"axis":[1]}})"));
  wrong.Record("mean", {256}, std::vector<float>(256, 0.0f))
      .Record("std", {256}, std::vector<float>(256, 1.0f));
  const std::vector<char> wrong_blob = wrong.Build();

  std::mt19937 rng(4);
  for (int period = 0; period < 4; ++period) {
    // By now the memories hold two periods, so the comparisons at periods 2 and 3 would fail if
    // the refused model had cleared or changed them.
    if (period == 2) {
      EXPECT_NE(aes.AddResource(wrong_blob.data(), static_cast<unsigned>(wrong_blob.size())), 0);
    }
    std::vector<float> in = nn::testing::Uniform(rng, 2 * 256, -2.0f, 2.0f), want(256);
    // Features go straight into the wrapper's buffers, so both networks get identical input.
    std::copy_n(in.begin(), 256, aes.features(0, 0));
    std::copy_n(in.begin() + 256, 256, aes.features(0, 1));
    ASSERT_EQ(aes.Forward(0), 0);
    const nn::Shape shape{1, 1, 256, 1};
    std::vector<nn::Tensor<float>> outs = {nn::Tensor<float>(want.data(), {2, 128})};
    ASSERT_EQ(
        nn::Exec(bare.graphs[0], {nn::Tensor<float>(in.data(), shape), nn::Tensor<float>(&in[256], shape)},
                 outs, bare.consumers, bare.outputs, &bare.pool),
        0);
    // The gains of half 1 follow those of half 0, so 256 values from the start of half 0 cover
    // both.
    ASSERT_EQ(std::vector<float>(aes.gains(0, 0), aes.gains(0, 0) + 256), want) << "period " << period;
  }
}

}  // namespace
}  // namespace qel::front
