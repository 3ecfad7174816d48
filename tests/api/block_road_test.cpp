// The block road through the exports, over the fake front engine: whole blocks out whatever the write
// sizes, both sample widths, both strategies, teardown with audio still queued, two handles at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "include/qel/qel_vuv6_vivara.h"
#include "tests/api/fakes.h"

namespace qel::api::testing {
namespace {

struct Host {
  std::vector<char> output;  // kind 200, in order
  int output_events = 0;
  int zuv_events = 0;
};

int Collect(qel_common_callback_type_e kind, void* data, int length, void*, int, void* user) {
  auto* host = static_cast<Host*>(user);
  if (kind == QEL_CB_OUTPUT_AUDIO) {
    ++host->output_events;
    host->output.insert(host->output.end(), static_cast<char*>(data), static_cast<char*>(data) + length);
  } else if (kind == QEL_CB_ZUV_AUDIO) {
    ++host->zuv_events;
  }
  return 0;
}

// Writes the bytes in pieces of random size (1 byte to 2.5 blocks).
void WriteInPieces(void* handle, const std::vector<char>& bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(1, 40000);
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min(size(rng), bytes.size() - at);
    ASSERT_EQ(KOBAudioWrite(handle, bytes.data() + at, static_cast<unsigned>(n)), 0);
    at += n;
  }
}

void* Create(Host& host, const std::string& config) {
  void* handle = nullptr;
  EXPECT_EQ(KOBNewModern(&handle, config.c_str(), "", Collect, &host), 0);
  return handle;
}

// The host's side of the samples written in random pieces, at both sample widths with two piece
// sequences each, in that order.
std::vector<Host> EveryWidthAndPieces(const std::vector<std::int16_t>& samples) {
  std::vector<Host> hosts;
  hosts.reserve(4);  // each host is a callback's user until its handle is gone
  for (int width : {2, 4}) {
    for (unsigned seed : {1u, 2u}) {
      Host& host = hosts.emplace_back();
      void* handle = Create(host, Config("input_audio_unit=" + std::to_string(width)));
      if (handle == nullptr) {
        ADD_FAILURE() << "width " << width;
        return hosts;
      }
      WriteInPieces(handle, Encode(samples, width), seed);
      EXPECT_EQ(KOBDestroy(handle), 0);
    }
  }
  return hosts;
}

TEST(BlockRoad, EveryBlockComesOutOnceWhateverThePiecesAndWidth) {
  FakeBinding fakes;
  const auto samples = Samples(300, 7);
  const auto expected = Channel(samples, 1);
  const auto hosts = EveryWidthAndPieces(samples);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(hosts[i].output_events, 300) << "run " << i;
    EXPECT_TRUE(hosts[i].output == expected) << "run " << i;
  }
  EXPECT_EQ(FrontStats().creates, FrontStats().deletes);
}

TEST(BlockRoad, TeardownDeliversEveryQueuedFrameToTheWakeUpEngine) {
  for (int strategy : {1, 2}) {
    FakeBinding fakes(true);
    Host host;
    void* handle =
        Create(host, Config("process_data_strategy=" + std::to_string(strategy), "zuv_enable=1\nres_path=x"));
    ASSERT_NE(handle, nullptr);
    const auto bytes = Encode(Samples(50, 3), 4);
    ASSERT_EQ(KOBAudioWrite(handle, bytes.data(), static_cast<unsigned>(bytes.size())), 0);
    EXPECT_EQ(KOBDestroy(handle), 0);
    EXPECT_EQ(fakes.zuv.frames, 50) << "strategy " << strategy;
    EXPECT_EQ(host.zuv_events, 50);
    EXPECT_EQ(host.output_events, 50);
    EXPECT_EQ(fakes.zuv.live, 0);
  }
}

TEST(BlockRoad, CreateWriteDestroyCyclesInBothStrategies) {
  for (int strategy : {1, 2}) {
    FakeBinding fakes(true);
    const auto bytes = Encode(Samples(3, 5), 4);
    for (int cycle = 0; cycle < 200; ++cycle) {
      Host host;
      void* handle = Create(
          host, Config("process_data_strategy=" + std::to_string(strategy), "zuv_enable=1\nres_path=x"));
      ASSERT_NE(handle, nullptr);
      ASSERT_EQ(KOBAudioWrite(handle, bytes.data(), static_cast<unsigned>(bytes.size())), 0);
      ASSERT_EQ(KOBDestroy(handle), 0);
      ASSERT_EQ(host.output_events, 3);
    }
    EXPECT_EQ(FrontStats().creates, 200);
    EXPECT_EQ(FrontStats().deletes, 200);
    EXPECT_EQ(fakes.zuv.frames, 600);
    EXPECT_EQ(fakes.zuv.live, 0);
  }
}

TEST(BlockRoad, StrategyTwoHoldsTheNextBlockUntilTheWakeUpEngineHasTheLast) {
  FakeBinding fakes(true);
  Host host;
  void* handle = Create(host, Config("process_data_strategy=2", "zuv_enable=1\nres_path=x"));
  ASSERT_NE(handle, nullptr);
  const auto bytes = Encode(Samples(2, 9), 4);
  const unsigned block = static_cast<unsigned>(bytes.size() / 2);
  {
    std::lock_guard lock(fakes.zuv.mutex);
    fakes.zuv.hold = true;
  }
  ASSERT_EQ(KOBAudioWrite(handle, bytes.data(), block), 0);
  std::atomic<bool> second_done{false};
  std::thread writer([&] {
    KOBAudioWrite(handle, bytes.data() + block, block);
    second_done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(second_done);
  EXPECT_EQ(FrontStats().steps, 1);
  {
    std::lock_guard lock(fakes.zuv.mutex);
    fakes.zuv.hold = false;
  }
  fakes.zuv.cv.notify_all();
  writer.join();
  EXPECT_EQ(KOBDestroy(handle), 0);
  EXPECT_EQ(FrontStats().steps, 2);
  EXPECT_EQ(fakes.zuv.frames, 2);
}

TEST(BlockRoad, ShortEngineOutputIsCutIntoWholeFramesWithoutHoldingStrategyTwo) {
  FakeBinding fakes(true);
  FrontStats().output_length = 256;
  Host host;
  void* handle = Create(host, Config("process_data_strategy=2", "zuv_enable=1\nres_path=x"));
  ASSERT_NE(handle, nullptr);
  const auto bytes = Encode(Samples(6, 4), 4);
  ASSERT_EQ(KOBAudioWrite(handle, bytes.data(), static_cast<unsigned>(bytes.size())), 0);
  EXPECT_EQ(KOBDestroy(handle), 0);
  EXPECT_EQ(FrontStats().steps, 6);
  EXPECT_EQ(fakes.zuv.frames, 3);  // two half-length outputs make one frame
}

TEST(BlockRoad, TwoHandlesAtOnceKeepTheirOwnAudio) {
  FakeBinding fakes;
  const auto a = Samples(100, 11), b = Samples(100, 12);
  Host host_a, host_b;
  void* handle_a = Create(host_a, Config());
  void* handle_b = Create(host_b, Config());
  std::thread ta([&] { WriteInPieces(handle_a, Encode(a, 4), 3); });
  std::thread tb([&] { WriteInPieces(handle_b, Encode(b, 4), 4); });
  ta.join();
  tb.join();
  EXPECT_EQ(KOBDestroy(handle_a), 0);
  EXPECT_EQ(KOBDestroy(handle_b), 0);
  EXPECT_TRUE(host_a.output == Channel(a, 1));
  EXPECT_TRUE(host_b.output == Channel(b, 1));
  EXPECT_EQ(FrontStats().creates, 2);
  EXPECT_EQ(FrontStats().deletes, 2);
}

TEST(BlockRoad, BuiltInFrontEngineGivesTheSameAudioWhateverThePiecesAndWidth) {
  if (BuiltInEngineBinding().front == nullptr || BuiltInEngineBinding().models.aes.empty())
    GTEST_SKIP() << "this build has no front engine";
  SetEngineBinding(BuiltInEngineBinding());
  // Random samples at a sixteenth of full scale on every channel.
  auto samples = Samples(40, 17);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(samples[i] / 16);
  const auto hosts = EveryWidthAndPieces(samples);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    EXPECT_EQ(hosts[i].output_events, 40) << "run " << i;
    EXPECT_TRUE(hosts[i].output == hosts[0].output) << "run " << i;
  }
}

std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BlockRoad, DebugRecordingsHoldTheInputAndTheFourOutputs) {
  FakeBinding fakes;
  const auto samples = Samples(3, 8);
  const auto input = Encode(samples, 2);
  for (const char* suffix : {"", "/"}) {
    const std::string dir = ::testing::TempDir() + "/qel_debug_recordings";
    mkdir(dir.c_str(), 0755);
    Host host;
    void* handle = Create(host, Config("input_audio_unit=2\nsave_audio=1\nsave_audio_path=" + dir + suffix));
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(KOBAudioWrite(handle, input.data(), static_cast<unsigned>(input.size())), 0);
    ASSERT_EQ(KOBAudioWrite(handle, input.data(), 100), 0);  // a partial block is not recorded
    ASSERT_EQ(KOBDestroy(handle), 0);
    const std::string base = dir + "/";
    EXPECT_TRUE(ReadAll(base + "origin.pcm") == input);
    for (int c = 0; c < 3; ++c)
      EXPECT_TRUE(ReadAll(base + "engine_zuv" + std::to_string(c) + ".pcm") == Channel(samples, c)) << c;
    EXPECT_TRUE(ReadAll(base + "engine_dov.pcm") == Channel(samples, 3));
  }
}

}  // namespace
}  // namespace qel::api::testing
