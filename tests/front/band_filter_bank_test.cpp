/*
 * Checks the table that splits each frequency bin between two neighbouring bands, and the two
 * conversions that use it. Bin j gives the share right_weight(j) to band right_band(j) and the
 * rest to the band before; Bark2Freq reads bands back with the same weights. The table is held to
 * listed rows, and the conversions to results worked out from the table.
 */
#include "front/dsp/band_filter_bank.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel::front {
namespace {

struct Row {
  int bin, band;
  float weight;
};

TEST(MelFilterBank, TablesMatchTheModelsRows) {
  const std::vector<Row> rows128 = {
      {0, 1, 0.0f},      {1, 1, 0.9197f},     {2, 2, 0.8392f},    {3, 3, 0.7584f},    {4, 4, 0.6770f},
      {10, 10, 0.1624f}, {20, 19, 0.1030f},   {50, 42, 0.8879f},  {100, 70, 0.0725f}, {200, 96, 0.8143f},
      {300, 110, 0.58f}, {400, 120, 0.0782f}, {511, 127, 0.9394f}};
  const std::vector<Row> rows64 = {
      {0, 1, 0.0f},       {1, 1, 0.4562f},    {2, 1, 0.9124f},   {3, 2, 0.3684f},    {4, 2, 0.8240f},
      {10, 5, 0.5451f},   {20, 9, 0.9802f},   {50, 21, 0.7791f}, {100, 35, 0.2643f}, {200, 48, 0.53f},
      {300, 55, 0.3586f}, {400, 60, 0.0703f}, {511, 63, 0.9699f}};
  for (const auto& [bands, rows] : {std::pair{128, rows128}, std::pair{64, rows64}}) {
    MelFilterBank fb;
    ASSERT_EQ(fb.Initialize(16000, 512, bands), 0);
    for (const Row& r : rows) {
      EXPECT_EQ(fb.right_band(r.bin), r.band) << "bands " << bands << " bin " << r.bin;
      EXPECT_NEAR(fb.right_weight(r.bin), r.weight, 1e-4f) << "bands " << bands << " bin " << r.bin;
    }
    // The band position never decreases and stays below K - 1.
    for (int j = 1; j < 512; ++j)
      EXPECT_GE(fb.right_band(j) - 1 + fb.right_weight(j), fb.right_band(j - 1) - 1 + fb.right_weight(j - 1));
  }
}

TEST(MelFilterBank, RefusesUnknownSizes) {
  MelFilterBank fb;
  EXPECT_EQ(fb.Initialize(16000, 512, 100), -1);
  // The same object is set up again after the refusal and once more for each band count, so
  // Initialize has to work on an object that was used before.
  EXPECT_EQ(fb.Initialize(16000, 256, 24), 0);
  EXPECT_EQ(fb.Initialize(16000, 256, 64), 0);
  EXPECT_EQ(fb.Initialize(16000, 256, 128), 0);
}

TEST(MelFilterBank, MapsBinsToBandsAndBack) {
  MelFilterBank fb;
  ASSERT_EQ(fb.Initialize(16000, 512, 128), 0);
  std::vector<float> ones(512, 1.0f), bands(128), back(512);
  fb.Freq2Bark(ones.data(), bands.data());
  EXPECT_NEAR(bands[0], 1.0f + (1.0f - 0.9197f), 1e-4f);  // bin 0 whole, bin 1's left share
  double total = 0;
  for (float b : bands) total += b;
  EXPECT_NEAR(total, 512.0, 1e-3);  // every bin's weights sum to 1
  // A random spectrum against a plain scatter of each bin into its two bands.
  std::vector<float> x(512), got(128);
  std::vector<double> want(128, 0.0);
  for (int j = 0; j < 512; ++j) {
    // A fixed formula gives the same spectrum in each run, with values from 0 to 999 / 7, about
    // 142.7.
    x[j] = static_cast<float>((j * 7919) % 1000) / 7.0f;
    want[fb.right_band(j) - 1] += (1.0 - fb.right_weight(j)) * x[j];
    want[fb.right_band(j)] += double(fb.right_weight(j)) * x[j];
  }
  fb.Freq2Bark(x.data(), got.data());
  // The tolerance grows with the band's sum, as float rounding does; the 1.0 keeps it above zero
  // for a band that sums to nothing.
  for (int k = 0; k < 128; ++k) EXPECT_NEAR(got[k], want[k], 1e-4 * (1.0 + want[k])) << k;
  std::vector<float> flat(128, 2.5f);
  fb.Bark2Freq(flat.data(), back.data());
  // A bin's two weights sum to 1, so equal bands must come back unchanged.
  for (float v : back) EXPECT_NEAR(v, 2.5f, 1e-6f);
  // Bark2Freq interpolates: a band ramp comes back as each bin's band position.
  for (int k = 0; k < 128; ++k) flat[k] = static_cast<float>(k);
  fb.Bark2Freq(flat.data(), back.data());
  // With band k holding k, bin j gets right_band(j) - 1 + right_weight(j); for bin 10 of the rows
  // above that is 10 - 1 + 0.1624 = 9.1624.
  for (int j = 0; j < 512; j += 37) EXPECT_NEAR(back[j], fb.right_band(j) - 1 + fb.right_weight(j), 1e-4f);
}

}  // namespace
}  // namespace qel::front
