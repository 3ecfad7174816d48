#include "zuv/source/w_fea/filter_bank_tables.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace ZUV {
namespace {

double Mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

// Centres equally spaced on the mel axis between 0 and Mel(8000), the outer edges. The 24-band weights
// round down, the others to nearest, as the models were trained with.
MelBandTable MakeMelBandTable(int bands, bool round_down) {
  MelBandTable t;
  t.bands = bands;
  const double top = Mel(8000.0);
  auto centre = [&](int b) { return (b + 1) * top / (bands + 1); };
  for (int k = 0; k < 255; ++k) {
    const double m = Mel((k + 1) * 31.25);
    int index = 0;
    while (index < bands && centre(index) <= m) ++index;
    const double lower = index > 0 ? centre(index - 1) : 0.0;
    const double upper = index < bands ? centre(index) : top;
    const double w = 32768.0 * (upper - m) / (upper - lower);
    t.weight[k] = static_cast<std::int16_t>(round_down ? std::floor(w) : std::floor(w + 0.5));
    t.index[k] = static_cast<std::uint8_t>(index);
  }
  return t;
}

FrontEndTables MakeTables() {
  using std::numbers::pi;
  FrontEndTables t;
  for (int k = 0; k < 384; ++k) {
    const double c = std::trunc(32768.0 * std::cos(2.0 * pi * k / 512.0));
    t.cosine[k] = static_cast<std::int16_t>(std::clamp(c, -32767.0, 32767.0));
  }
  t.cosine[313] = -25072;  // one unit off the formula, kept for bit-exact features
  for (int i = 0; i < 400; ++i) {
    const double w = std::trunc(32768.0 * (0.54 - 0.46 * std::cos(2.0 * pi * i / 399.0)));
    t.hamming[i] = static_cast<std::int16_t>(std::min(w, 32767.0));
  }
  t.hamming[85] = 14225;  // one unit off the formula, kept for bit-exact features
  t.hamming[0] = 79;      // 2621 * (1 - 31785 / 32768): window and pre-emphasis of the first sample
  for (int j = 0; j < 128; ++j) {
    int r = 0;
    for (int b = 0; b < 7; ++b) r |= ((j >> b) & 1) << (6 - b);
    t.bit_reverse[j] = static_cast<std::uint8_t>(2 * r);
  }
  for (int i = 0; i < 1024; ++i) {
    t.log_mantissa[i] = static_cast<std::int16_t>(std::lround(32768.0 * std::log(1.0 + i / 1024.0)));
  }
  t.fb24 = MakeMelBandTable(24, true);
  t.fb40 = MakeMelBandTable(40, false);
  t.fb64 = MakeMelBandTable(64, false);
  return t;
}

}  // namespace

const FrontEndTables& GetFrontEndTables() {
  static const FrontEndTables tables = MakeTables();
  return tables;
}

const MelBandTable* MelBandTableFor(int bands) {
  const FrontEndTables& t = GetFrontEndTables();
  switch (bands) {
    case 24:
      return &t.fb24;
    case 40:
      return &t.fb40;
    case 64:
      return &t.fb64;
    default:
      return nullptr;
  }
}

}  // namespace ZUV
