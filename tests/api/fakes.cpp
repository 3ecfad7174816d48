/*
 * Stands in for the engines with deterministic code: appended float blocks come back as 16-bit
 * samples, and wake-ups are decided by frame count. The front engine is a table of free functions
 * whose switches and counters live in one process-wide stats object, while each wake-up wrapper
 * reports into a Shared that its FakeBinding owns. Constructing a FakeBinding clears the front
 * stats and installs both fakes for later instances. The remaining helpers make seeded audio,
 * reference bytes and INI text.
 */
#include "tests/api/fakes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <random>

#include "api/log.h"

namespace qel::api::testing {
namespace {

struct FakeFront {
  std::vector<float> block = std::vector<float>(kFrames * kChannels);
  // RunStep hands out a pointer into this buffer, so its samples last only until the next step or
  // Del.
  std::vector<short> out = std::vector<short>(kFrames * 4);
};

int Create(void** handle, const char*) {
  FrontStats().log_level_at_create = getLogLevel();
  // Runs before the throw and the allocation, so the hook also sees creations that then fail.
  if (FrontStats().on_create) FrontStats().on_create();
  if (FrontStats().throw_at_create) throw std::bad_alloc();
  *handle = new FakeFront;
  // A creation that returns a nonzero create_result is counted too and has stored its handle; one
  // that throws does neither.
  ++FrontStats().creates;
  return FrontStats().create_result;
}

int AddResource(void*, ResType kind, const char*, unsigned) {
  FakeFrontStats& stats = FrontStats();
  {
    std::lock_guard lock(stats.mutex);
    // Recorded before the refusal is decided, so a refused kind is listed as well.
    stats.added_kinds.push_back(kind);
  }
  return kind == stats.refuse_kind ? 1 : 0;
}

int Append(void* handle, const void* data, short frames) {
  // Each call overwrites the block from its start; nothing accumulates, and frames may be at most
  // kFrames.
  std::memcpy(static_cast<FakeFront*>(handle)->block.data(), data, sizeof(float) * frames * kChannels);
  return 0;
}

int RunStep(void* handle, short** out, short* lengths, short* channels) {
  auto* front = static_cast<FakeFront*>(handle);
  if (FrontStats().steps == FrontStats().throw_at_step) {
    // The failing step counts too; otherwise the next call would match throw_at_step again and
    // throw forever.
    ++FrontStats().steps;
    throw std::bad_alloc();
  }
  const int length = FrontStats().output_length;
  for (int c = 0; c < 4; ++c) {
    lengths[c] = static_cast<short>(length);
    for (int i = 0; i < length; ++i) {
      const float v = std::round(front->block[(i % kFrames) * kChannels + c]);
      // Output is planar although the input is interleaved: with length 512, channel 1 starts at
      // index 512. Clamping comes before the cast, so 32768.0 becomes 32767 rather than going out
      // of range.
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
  if (id == KOB_PARAM_BEAM_CHOICE && length >= sizeof(KOBBeamChoice)) {
    auto* choice = static_cast<KOBBeamChoice*>(buffer);
    // The caller fills in channel before the call; it is read here, not written.
    choice->beam = choice->channel + 3;  // physical beam 3..5 for output channels 0..2
    choice->energy = 1.5f;
    return 0;
  }
  if (id == KOB_PARAM_DOA_WINDOW && length >= sizeof(KOBDoaWindow)) {
    static_cast<KOBDoaWindow*>(buffer)->angle = 60 * static_cast<KOBDoaWindow*>(buffer)->sector;
    return 0;
  }
  return 2;
}

int Del(void* handle) {
  delete static_cast<FakeFront*>(handle);
  ++FrontStats().deletes;
  return 0;
}

int AngleBeam(void*, int*, int*) { return 0; }
int BeamPower(void*, int, float*, float*) { return 6; }
int BeamStatus(void*, tagBeamInfor*, int) { return 0; }
int AngleByWakeUp(void*, tagKOBInforDOA*) { return 0; }

// The entries are positional, so their order must follow the fields of KobEngineTable.
constexpr KobEngineTable kTable = {Create, AddResource, Append,    RunStep,    SetParam,     GetParam,
                                   Del,    AngleBeam,   BeamPower, BeamStatus, AngleByWakeUp};
const std::uint8_t kModelBytes[4] = {1, 2, 3, 4};

}  // namespace

void FakeFrontStats::Reset() {
  creates = deletes = steps = 0;
  create_result = 0;
  refuse_kind = -1;
  output_length = 512;
  chief_beam = -100;
  // Steps count from 0, so -1 matches none.
  throw_at_step = -1;
  throw_at_create = false;
  log_level_at_create = 0;
  on_create = nullptr;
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
  if (decide_at_end && result_cb != nullptr) {
    result_cb(decision, result_user);
    ready_ = true;
  }
  return 0;
}

int FakeZuv::setZuvReslutCB(ZuvResultCallback fn, void* user) {
  result_cb = fn;
  result_user = user;
  return 0;
}

int FakeZuv::writeAudio(const char* frame, int bytes, int samples) {
  std::unique_lock lock(shared_.mutex);
  // Whoever clears hold must do so under the mutex and notify cv, or the writer stays blocked
  // here.
  shared_.cv.wait(lock, [&] { return !shared_.hold; });
  if (bytes != samples * 2 * settings.zuv_num) return 600133;  // one block an instance, as the real one
  if (shared_.keep_bytes) shared_.bytes.append(frame, static_cast<std::size_t>(bytes));
  ++shared_.frames;
  // Released before the callback, which may then take the same mutex without deadlock.
  lock.unlock();
  ++written_;
  if (decide_every > 0 && written_ % decide_every == 0) {
    // With decide_every 30, frame 30 gives an end of 28 * 32 = 896 ms and a start of 896 - 640 =
    // 256 ms.
    decision.end_ms = static_cast<std::uint64_t>(written_ - 2) * 32;
    decision.start_ms = decision.end_ms - 20 * 32;
  } else if (written_ != decide_at) {
    return 0;
  }
  if (result_cb != nullptr) {
    result_cb(decision, result_user);
    // Set after the callback returns, so getSelectFrame called from inside it still finds nothing.
    ready_ = true;
  }
  return 0;
}

int FakeZuv::getSelectFrame(WakeUpInfo& info, bool) {
  if (!ready_) return 1;
  // Each decision is handed out once; a second call returns 1 until another is made.
  ready_ = false;
  info = decision;
  return 0;
}

int FakeZuv::getKeywordInfo(std::string& out) {
  // The added zero byte is part of the string and counts in its size.
  out = std::string("computer, id: 0, nCm: 1000\n") + '\0';
  return 0;
}

FakeBinding::FakeBinding(bool with_zuv) {
  FrontStats().Reset();
  EngineBinding binding;
  binding.front = &FakeFrontTable();
  binding.models = FakeModels();
  if (with_zuv) {
    // The settings are read when a wrapper is made, so a test may set them after constructing the
    // binding. Capturing this requires the binding to outlive every such call.
    binding.make_zuv = [this] {
      auto fake = std::make_unique<FakeZuv>(zuv);
      // Not an owner: the pointer dangles once the receiver destroys the wrapper.
      last_zuv = fake.get();
      fake->decide_at = decide_at;
      fake->decide_every = decide_every;
      fake->decide_at_end = decide_at_end;
      fake->decision = decision;
      return fake;
    };
  }
  SetEngineBinding(std::move(binding));
}

FakeBinding::~FakeBinding() { SetEngineBinding(BuiltInEngineBinding()); }

std::vector<std::int16_t> Samples(int blocks, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> dist(-32768, 32767);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(blocks) * kFrames * kChannels);
  for (auto& s : samples) s = static_cast<std::int16_t>(dist(rng));
  return samples;
}

std::vector<char> Channel(const std::vector<std::int16_t>& samples, int channel) {
  std::vector<char> bytes;
  for (std::size_t i = static_cast<std::size_t>(channel); i < samples.size(); i += kChannels)
    bytes.insert(bytes.end(), reinterpret_cast<const char*>(&samples[i]),
                 reinterpret_cast<const char*>(&samples[i]) + 2);
  return bytes;
}

std::vector<char> Encode(const std::vector<std::int16_t>& samples, int width) {
  std::vector<char> bytes(samples.size() * static_cast<std::size_t>(width));
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (width == 2) {
      std::memcpy(&bytes[2 * i], &samples[i], 2);
    } else {
      // Shifting as unsigned keeps the sign bits well defined: -1 becomes 0xFFFF0000, which is
      // -65536.
      const std::int32_t wide = static_cast<std::int32_t>(static_cast<std::uint32_t>(samples[i]) << 16);
      std::memcpy(&bytes[4 * i], &wide, 4);
    }
  }
  return bytes;
}

std::string Config(const std::string& kob, const std::string& zuv, const std::string& engine) {
  return "[kob]\n" + kob + "\n[zuv]\n" + zuv + "\n[kobEngine]\n" + engine + "\n";
}

}  // namespace qel::api::testing
