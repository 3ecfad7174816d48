// The example host's refusals: one line on standard error and a non-zero exit.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Result {
  int exit_code;
  std::string err;
};

Result RunHost(const std::string& args) {
  // One file a test: the tests of this file may run at the same time.
  const std::string err_path = ::testing::TempDir() + "/host_err_" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".txt";
  const std::string command = std::string(QEL_HOST) + " " + args + " >/dev/null 2>" + err_path;
  const int status = std::system(command.c_str());
  std::ifstream err(err_path);
  return {WEXITSTATUS(status), std::string(std::istreambuf_iterator<char>(err), {})};
}

// A 16-bit PCM WAV of silence.
std::string Wav(const std::string& name, int channels, int rate, int frames) {
  std::string path = ::testing::TempDir() + "/" + name;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const std::uint32_t data = static_cast<std::uint32_t>(frames * channels * 2);
  out << "RIFF";
  u32(36 + data);
  out << "WAVEfmt ";
  u32(16);
  u16(1);
  u16(static_cast<std::uint16_t>(channels));
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(rate * channels * 2));
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out << "data";
  u32(data);
  out << std::string(data, '\0');
  return path;
}

// A configuration that starts without engines, so the host's own checks are reached.
const std::string kBare = "'[kob]\nkob_enable = 0\n'";

TEST(ExampleHost, RefusesBadInputInOneLine) {
  struct Case {
    std::string args;
    int exit_code;
    std::string says;
  } cases[] = {
      {kBare + " /no/such.wav", 1, "cannot open /no/such.wav"},
      {kBare + " " + Wav("six.wav", 6, 16000, 512), 1, "has 6 channels, the configuration needs 8"},
      {kBare + " " + Wav("fast.wav", 8, 48000, 512), 1, "is sampled at 48000 Hz"},
      {"'one line without line feed' " + Wav("ok.wav", 8, 16000, 512), 1,
       "the library did not start with one line without line feed (600002)"},
      {"", 2, "usage: qel_host"},
      {"--add-word 'smart mirror' " + kBare + " " + Wav("ok.wav", 8, 16000, 512), 1,
       "no wake word from \"smart mirror\" (600602)"},
  };
  for (const Case& c : cases) {
    const Result r = RunHost(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args;
    // The host's own refusal is one line, the last; the library's log records come before it.
    const std::size_t last = r.err.rfind('\n', r.err.size() - 2) + 1;
    EXPECT_EQ(r.err.find(c.says), r.err.find(c.says, last)) << r.err;
    EXPECT_NE(r.err.find(c.says, last), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n', last), r.err.size() - 1) << r.err;
  }
  // "its log says why": the library's record of the refusal reaches standard error too.
  EXPECT_NE(RunHost(cases[3].args).err.find("createKOB open file:[one line without line feed] failed."),
            std::string::npos);
}

TEST(ExampleHost, ShowsOnlyWarningsAndErrorsUnlessAskedForMore) {
  const std::string args = "'[kob]\ninput_audio_unit = 2\n' " + Wav("quiet.wav", 8, 16000, 4 * 512);
  const Result quiet = RunHost(args);
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_NE(quiet.err.find("qel_host: 4 output blocks"), std::string::npos) << quiet.err;
  // The start-up's own records show at every level; the later ones below warnings do not.
  EXPECT_NE(quiet.err.find("][DEBUG][readFrontAudioParam:"), std::string::npos) << quiet.err;
  EXPECT_EQ(quiet.err.find("][INFO][destroyKob:"), std::string::npos) << quiet.err;

  const Result chatty = RunHost("--log-level 1 " + args);
  EXPECT_EQ(chatty.exit_code, 0) << chatty.err;
  EXPECT_NE(chatty.err.find("][INFO][destroyKob:"), std::string::npos) << chatty.err;
}

}  // namespace
