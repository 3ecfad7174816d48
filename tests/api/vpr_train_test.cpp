// Voiceprint enrolment over the empty voiceprint engine: its whole protocol, the status reports and the
// empty voiceprint file it saves.
#include "api/vpr_train.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <tuple>
#include <vector>

namespace qel::api {
namespace {

using Report = std::tuple<int, int, int>;

// The user pointer carries the test's own vector, so reports are kept in the order they arrive,
// and the vector has to outlive the training that reports into it.
void Collect(int status, int recordings, int reserved, void* user) {
  static_cast<std::vector<Report>*>(user)->emplace_back(status, recordings, reserved);
}

std::string TempPath(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

TEST(VprTrain, FiveRecordingsSaveAnEmptyVoiceprint) {
  VprTrain t;
  ASSERT_EQ(t.init("", 5), 0);
  const std::string path = TempPath("qel_vpr_train_test.bin");
  std::vector<Report> seen;
  ASSERT_EQ(t.StartVprTrain(path.c_str(), Collect, &seen), 0);
  const std::vector<char> audio(4096, 1);
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(t.SaveWakeupAudio(audio.data(), int(audio.size())), 0);
  EXPECT_EQ(t.SaveWakeupAudio(audio.data(), 0), VprTrain::kSaved);  // a wake word shorter than a block
  // The start itself reports with a count of 0, then each recording reports once; the fifth
  // reaches the number given to init, so its status is 2 instead of 1.
  const std::vector<Report> want = {{1, 0, 0}, {1, 1, 0}, {1, 2, 0}, {1, 3, 0}, {1, 4, 0}, {2, 5, 0}};
  EXPECT_EQ(seen, want);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  // Starting at -1 shows that the 0 expected below was really written: after the save the count is
  // back at 0, although the last report carried 5.
  int status = 0, recordings = -1, most = 0;
  ASSERT_EQ(t.GetVprStatus(status, recordings, most), 0);
  EXPECT_EQ(std::tuple(status, recordings, most), std::tuple(2, 0, 5));
  std::filesystem::remove(path);
  EXPECT_EQ(t.uinit(), 0);
}

TEST(VprTrain, AFileThatCannotBeCreatedEndsInFailure) {
  VprTrain t;
  // With one recording required, the first one already triggers the save. The start accepts the
  // path, so the failure shows only there.
  ASSERT_EQ(t.init("", 1), 0);
  std::vector<Report> seen;
  ASSERT_EQ(t.StartVprTrain("/nonexistent-dir/vpr.bin", Collect, &seen), 0);
  const char audio[4] = {};
  EXPECT_EQ(t.SaveWakeupAudio(audio, 4), VprTrain::kFailed);
  EXPECT_EQ(seen.back(), Report(3, 1, 0));
}

TEST(VprTrain, StopDiscardsAndRefusalsGiveTheirCodes) {
  VprTrain t;
  int s, r, m;
  EXPECT_EQ(t.GetVprStatus(s, r, m), kErrVprTrainNotInit);
  EXPECT_EQ(t.StartVprTrain("x", nullptr, nullptr), kErrVprTrainNotInit);
  ASSERT_EQ(t.init("", 5), 0);
  EXPECT_EQ(t.StartVprTrain(nullptr, nullptr, nullptr), kErrVprSavePath);
  std::vector<Report> seen;
  ASSERT_EQ(t.StartVprTrain(TempPath("qel_vpr_unused.bin").c_str(), Collect, &seen), 0);
  // One byte over the limit is refused, while 2048 bytes of the same buffer are taken below.
  const std::vector<char> big(VprTrain::kMaxRecordingBytes + 1);
  EXPECT_EQ(t.SaveWakeupAudio(big.data(), int(big.size())), kErrVprRecording);
  EXPECT_EQ(t.SaveWakeupAudio(nullptr, 10), kErrVprRecording);
  EXPECT_EQ(t.SaveWakeupAudio(big.data(), 2048), 0);
  EXPECT_EQ(t.StopVprTrain(), 0);
  // The one accepted recording is dropped by the stop, so the count is 0 and not 1.
  EXPECT_EQ(seen.back(), Report(4, 0, 0));
  ASSERT_EQ(t.GetVprStatus(s, r, m), 0);
  EXPECT_EQ(std::tuple(s, r), std::tuple(4, 0));
}

}  // namespace
}  // namespace qel::api
