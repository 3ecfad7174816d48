// The three dereverberation variants over the WPE core (der_wpe.h).
//   DerByAwpe        (type 1) microphone 0 plus microphones 1, 2, 4 by a rotating pattern, 7/5/4 taps,
//                    2 x 2 blocks of P, bins 0-255.
//   DerByAwpeFull    (type 2) microphone 0 plus 0, 1, 3, whole P per bin, bins 1-256, noise-floored weight.
//   DerByAwpe2MicTV  (type 3) microphones 0 and 1 only over nOrder positions (10-24, rounded up to even;
//                    20 otherwise) in every band, 2 x 2 blocks, faster forgetting, noise-floored weight.
#pragma once

#include "front/dereverb/der_wpe.h"

namespace qel::front {

class DerByAwpe : public DerWpe {
 public:
  explicit DerByAwpe(const DER_Config* config) { config_ = config; }
  using DerWpe::SetParamater;
  void SetParamater() override;
  void Initialization(DerByAwpe_IO* io) override;

 protected:
  Traits GetTraits() const override;
};

class DerByAwpeFull : public DerWpe {
 public:
  explicit DerByAwpeFull(const DER_Config* config) { config_ = config; }
  using DerWpe::SetParamater;
  void SetParamater() override;
  void Initialization(DerByAwpe_IO* io) override;

 protected:
  Traits GetTraits() const override;
};

class DerByAwpe2MicTV : public DerWpe {
 public:
  explicit DerByAwpe2MicTV(const DER_Config* config) { config_ = config; }
  using DerWpe::SetParamater;
  void SetParamater() override;
  void Initialization(DerByAwpe_IO* io) override;
  // Prediction length from nOrder.
  static int FilterLength(int order) { return order >= 10 && order <= 24 ? (order + 1) & ~1 : 20; }

 protected:
  Traits GetTraits() const override;
};

}  // namespace qel::front
