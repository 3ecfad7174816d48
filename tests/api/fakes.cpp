#include "tests/api/fakes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qel::api::testing {
namespace {

constexpr int kChannels = 8;  // 6 microphones and 2 references
constexpr int kFrames = 512;

struct FakeFront {
  std::vector<float> block = std::vector<float>(kFrames * kChannels);
  std::vector<short> out = std::vector<short>(kFrames * 4);
};

int Create(void** handle, const char*) {
  *handle = new FakeFront;
  ++FrontStats().creates;
  return FrontStats().create_result;
}

int AddResource(void*, ResType kind, const char*, unsigned) {
  FakeFrontStats& stats = FrontStats();
  {
    std::lock_guard lock(stats.mutex);
    stats.added_kinds.push_back(kind);
  }
  return kind == stats.refuse_kind ? 1 : 0;
}

int Append(void* handle, const void* data, short frames) {
  std::memcpy(static_cast<FakeFront*>(handle)->block.data(), data, sizeof(float) * frames * kChannels);
  return 0;
}

int RunStep(void* handle, short** out, short* lengths, short* channels) {
  auto* front = static_cast<FakeFront*>(handle);
  const int length = FrontStats().output_length;
  for (int c = 0; c < 4; ++c) {
    lengths[c] = static_cast<short>(length);
    for (int i = 0; i < length; ++i) {
      const float v = std::round(front->block[(i % kFrames) * kChannels + c]);
      front->out[c * length + i] = static_cast<short>(std::clamp(v, -32768.0f, 32767.0f));
    }
  }
  *out = front->out.data();
  *channels = 4;
  ++FrontStats().steps;
  return 0;
}

int SetParam(void*, unsigned id, const void* value) {
  if (id == KOB_PARAM_CHIEF_BEAM) FrontStats().chief_beam = *static_cast<const int*>(value);
  return 0;
}

int GetParam(void*, unsigned id, void* buffer, unsigned length) {
  if (id == KOB_PARAM_VERSION && length >= 5) {
    std::memcpy(buffer, "fake", 5);
    return 0;
  }
  return id == KOB_PARAM_BEAM_CHOICE || id == KOB_PARAM_DOA_WINDOW ? 0 : 2;
}

int Del(void* handle) {
  delete static_cast<FakeFront*>(handle);
  ++FrontStats().deletes;
  return 0;
}

constexpr KobEngineTable kTable = {Create, AddResource, Append, RunStep, SetParam, GetParam, Del};
const std::uint8_t kModelBytes[4] = {1, 2, 3, 4};

}  // namespace

void FakeFrontStats::Reset() {
  creates = deletes = steps = 0;
  create_result = 0;
  refuse_kind = -1;
  output_length = 512;
  chief_beam = -100;
  std::lock_guard lock(mutex);
  added_kinds.clear();
}

FakeFrontStats& FrontStats() {
  static FakeFrontStats stats;
  return stats;
}

const KobEngineTable& FakeFrontTable() { return kTable; }
CarriedModels FakeModels() { return {kModelBytes, kModelBytes}; }

int FakeZuv::init(const ZuvSettings& s) {
  settings = s;
  ++shared_.inits;
  return shared_.init_result;
}

int FakeZuv::uinit() {
  ++shared_.uinits;
  return 0;
}

int FakeZuv::setZuvReslutCB(ZuvResultCallback fn, void* user) {
  result_cb = fn;
  result_user = user;
  return 0;
}

int FakeZuv::writeAudio(const char*, int, int) {
  std::unique_lock lock(shared_.mutex);
  shared_.cv.wait(lock, [&] { return !shared_.hold; });
  ++shared_.frames;
  return 0;
}

int FakeZuv::getSelectFrame(WakeUpInfo& info, bool) {
  if (decisions.empty()) return 1;
  info = decisions.front();
  decisions.pop_front();
  return 0;
}

int FakeZuv::getKeywordInfo(std::string& out) {
  out = std::string("computer, id: 0, nCm: 1000\n") + '\0';
  return 0;
}

FakeBinding::FakeBinding(bool with_zuv) {
  FrontStats().Reset();
  EngineBinding binding;
  binding.front = &FakeFrontTable();
  binding.models = FakeModels();
  if (with_zuv)
    binding.make_zuv = [this] {
      auto fake = std::make_unique<FakeZuv>(zuv);
      last_zuv = fake.get();
      return fake;
    };
  SetEngineBinding(std::move(binding));
}

FakeBinding::~FakeBinding() { SetEngineBinding(BuiltInEngineBinding()); }

std::string Config(const std::string& kob, const std::string& zuv, const std::string& engine) {
  return "[kob]\n" + kob + "\n[zuv]\n" + zuv + "\n[kobEngine]\n" + engine + "\n";
}

}  // namespace qel::api::testing
