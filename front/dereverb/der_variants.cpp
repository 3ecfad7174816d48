/*
 * Sets up three variants of one prediction core, which differ in microphones, prediction lengths
 * and numeric traits. Each Initialization loads the variant's defaults if no parameters were
 * given, settles the layout of three band groups and passes it to Build with the list of further
 * microphones.
 */
#include "front/dereverb/der_variants.h"

#include <algorithm>
#include <vector>

namespace qel::front {
namespace {

// Fields not set here keep the initial values of the struct, including the 7/5/4 taps.
DerByAwpeParsSet Defaults(float forget, int extra) {
  DerByAwpeParsSet s;
  s.nExtraChans = extra;
  s.fForget = forget;
  return s;
}

constexpr float kDeltaSmall = 3.0517578e-06f;  // 0.1 / 32768
constexpr float kDeltaLarge = 1000.0f / 32768.0f;
constexpr float kRescaleSlow = 1.0025039f;  // 1 / 0.9995^5
constexpr float kRescaleFast = 1.0253794f;  // 1 / 0.995^5

}  // namespace

void DerByAwpe::SetParamater() { DerWpe::SetParamater(Defaults(0.9995f, 1)); }

DerWpe::Traits DerByAwpe::GetTraits() const { return {0, kDeltaSmall, kRescaleSlow, false, false, false}; }

void DerByAwpe::Initialization(DerByAwpe_IO* io) {
  if (!have_pars_) SetParamater();
  // These four values override whatever the caller set; of the given set, nChannels still decides
  // the microphone choice below.
  pars_.nExtraChans = 3;
  pars_.nTapsLow = 7;
  pars_.nTapsMid = 5;
  pars_.nTapsHigh = 4;
  const std::vector<int> further =
      pars_.nChannels > 4 ? std::vector<int>{1, 2, 4} : std::vector<int>{1, 2, 3};
  const Layout l[3] = {CalcRefLocation(7, 3, true), CalcRefLocation(5, 3, true), CalcRefLocation(4, 3, true)};
  Build(l, further, io);
}

void DerByAwpeFull::SetParamater() { DerWpe::SetParamater(Defaults(0.995f, 2)); }

DerWpe::Traits DerByAwpeFull::GetTraits() const { return {1, kDeltaLarge, kRescaleFast, true, true, false}; }

void DerByAwpeFull::Initialization(DerByAwpe_IO* io) {
  if (!have_pars_) SetParamater();
  // The clamp keeps the range copied from `all` within its three entries. The default of 2 selects
  // microphones 0 and 1; pars_ itself keeps the unclamped value.
  const int extra = std::clamp(pars_.nExtraChans, 0, 3);
  const std::vector<int> all{0, 1, 3};
  const std::vector<int> further(all.begin(), all.begin() + extra);
  const Layout l[3] = {CalcRefLocation(pars_.nTapsLow, extra, false),
                       CalcRefLocation(pars_.nTapsMid, extra, false),
                       CalcRefLocation(pars_.nTapsHigh, extra, false)};
  Build(l, further, io);
}

void DerByAwpe2MicTV::SetParamater() { DerWpe::SetParamater(Defaults(0.995f, 1)); }

DerWpe::Traits DerByAwpe2MicTV::GetTraits() const {
  return {0, kDeltaLarge, kRescaleFast, true, false, true};
}

void DerByAwpe2MicTV::Initialization(DerByAwpe_IO* io) {
  if (!have_pars_) SetParamater();
  // The order is read here, not at construction: 11 gives 12, while 9 or 25 falls back to 20.
  const int L = FilterLength(config_ != nullptr ? config_->nOrder : 20);
  pars_.nExtraChans = 1;
  pars_.nTapsLow = pars_.nTapsMid = pars_.nTapsHigh = L;
  Layout one;
  one.rows = L;
  one.stride = 2;
  // Positions are used in plain order, 0 to L - 1, and the same layout serves all three band
  // groups.
  for (int i = 0; i < L; ++i) one.index.push_back(i);
  const Layout l[3] = {one, one, one};
  Build(l, {1}, io);
}

}  // namespace qel::front
