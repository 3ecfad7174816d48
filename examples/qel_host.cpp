// Example host: streams an 8-channel recording (WAV, or raw PCM on standard input) through the library,
// prints every wake-up as one JSON line on standard output and writes the output audio as a WAV file.
//
//   qel_host [--log-level N] [--add-word TEXT] CONFIG INPUT.wav|- [OUTPUT.wav]
//
// --log-level sets the library's log threshold, 1 (debug) to 5; by default only warnings and errors show,
// after the library's start-up, whose own records show at every level.
// --add-word builds a wake word from its text (the configuration enables "gener_keyword_enable" and names
// "gram_path" in section "zuv") and adds it to the running wake-up instances before the audio starts.
//
// CONFIG is the product configuration (file or INI text). Raw input is interleaved little-endian PCM in
// the configuration's sample width ("input_audio_unit"), e.g. `arecord -c 8 -r 16000 -f S32_LE | ...`.
#include <sndfile.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qel/qel_vuv6_vivara.h"

namespace {

constexpr int kRate = 16000;
constexpr int kMicrophones = 6;
constexpr int kBlockFrames = 512;

struct Host {
  SNDFILE* output = nullptr;
  long output_blocks = 0;
  long wakeups = 0;
};

int OnEvent(qel_common_callback_type_e kind, void* data, int length, void*, int, void* user) {
  auto* host = static_cast<Host*>(user);
  if (kind == QEL_CB_WAKEUP_RESULT) {
    std::fwrite(data, 1, static_cast<std::size_t>(length), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    ++host->wakeups;
  } else if (kind == QEL_CB_OUTPUT_AUDIO) {
    if (host->output != nullptr) sf_write_short(host->output, static_cast<const short*>(data), length / 2);
    ++host->output_blocks;
  }
  return 0;
}

// The library's log records, each ending in its line feed, go to standard error beside the host's own.
void OnLog(const char* text, int length) { std::fwrite(text, 1, static_cast<std::size_t>(length), stderr); }

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "qel_host: %s\n", message.c_str());
  std::exit(1);
}

int GetInt(void* handle, int id) {
  int value = 0;
  if (KOBGetParameter(handle, id, reinterpret_cast<char*>(&value), sizeof value) != 0)
    Fail("cannot read parameter " + std::to_string(id));
  return value;
}

void Write(void* handle, const void* data, std::size_t bytes) {
  if (bytes == 0) return;
  if (const int ret = KOBAudioWrite(handle, data, static_cast<unsigned>(bytes)); ret != 0)
    Fail("KOBAudioWrite failed with " + std::to_string(ret));
}

void StreamWav(void* handle, const char* path, int channels, int width) {
  SF_INFO info{};
  SNDFILE* input = sf_open(path, SFM_READ, &info);
  if (input == nullptr) Fail(std::string("cannot open ") + path + ": " + sf_strerror(nullptr));
  if (info.channels != channels) {
    sf_close(input);
    Fail(std::string(path) + " has " + std::to_string(info.channels) + " channels, the configuration needs " +
         std::to_string(channels) + " (6 microphones, then the references)");
  }
  if (info.samplerate != kRate) {
    sf_close(input);
    Fail(std::string(path) + " is sampled at " + std::to_string(info.samplerate) + " Hz, 16000 Hz is needed");
  }
  std::vector<int> wide(static_cast<std::size_t>(kBlockFrames * channels));
  std::vector<short> narrow(wide.size());
  while (true) {
    // 32-bit samples carry the 16-bit scale in their upper half, as libsndfile's int reads give them.
    const sf_count_t frames = width == 4 ? sf_readf_int(input, wide.data(), kBlockFrames)
                                         : sf_readf_short(input, narrow.data(), kBlockFrames);
    if (frames <= 0) break;
    const std::size_t bytes = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels * width);
    Write(handle, width == 4 ? static_cast<const void*>(wide.data()) : narrow.data(), bytes);
  }
  sf_close(input);
}

void StreamRaw(void* handle) {
  std::vector<char> buffer(1 << 16);
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), stdin)) > 0) Write(handle, buffer.data(), got);
}

}  // namespace

void AddWord(void* handle, const char* text) {
  std::vector<char> resource(64 * 1024);
  int length = static_cast<int>(resource.size());
  if (const int ret =
          KOBGenerKeyword(handle, text, static_cast<int>(std::strlen(text)), resource.data(), &length);
      ret != 0)
    Fail(std::string("no wake word from \"") + text + "\" (" + std::to_string(ret) + ")");
  if (const int ret = KOBAddKeywordRes(handle, resource.data(), length); ret != 0)
    Fail(std::string("the wake word \"") + text + "\" was not added (" + std::to_string(ret) + ")");
}

int main(int argc, char** argv) {
  int log_level = QEL_LOG_WARN;
  const char* word = nullptr;
  int arg = 1;
  for (; arg + 1 < argc; arg += 2) {
    if (std::strcmp(argv[arg], "--log-level") == 0)
      log_level = std::atoi(argv[arg + 1]);
    else if (std::strcmp(argv[arg], "--add-word") == 0)
      word = argv[arg + 1];
    else
      break;
  }
  if (argc - arg < 2 || argc - arg > 3) {
    std::fprintf(stderr,
                 "usage: qel_host [--log-level N] [--add-word TEXT] CONFIG INPUT.wav|- [OUTPUT.wav]\n");
    return 2;
  }
  const char* config = argv[arg];
  const char* input = argv[arg + 1];
  const char* output = argc - arg == 3 ? argv[arg + 2] : nullptr;
  if (std::strcmp(input, "-") != 0) {
    std::FILE* probe = std::fopen(input, "rb");
    if (probe == nullptr) Fail(std::string("cannot open ") + input + ": " + std::strerror(errno));
    std::fclose(probe);
  }
  ResLogCB(OnLog);
  KOBSetShowLog(log_level);

  Host host;
  void* handle = nullptr;
  if (const int ret = KOBNewModern(&handle, config, "", OnEvent, &host); ret != 0)
    Fail(std::string("the library did not start with ") + config + " (" + std::to_string(ret) +
         "); its log says why");
  if (word != nullptr) AddWord(handle, word);
  const int channels = kMicrophones + GetInt(handle, QEL_GET_REF_NUM);
  const int width = GetInt(handle, QEL_GET_INPUT_AUDIO_UNIT);
  if (output != nullptr) {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    host.output = sf_open(output, SFM_WRITE, &info);
    if (host.output == nullptr) {
      KOBDestroy(handle);
      Fail(std::string("cannot write ") + output + ": " + sf_strerror(nullptr));
    }
  }
  if (std::strcmp(input, "-") == 0)
    StreamRaw(handle);
  else
    StreamWav(handle, input, channels, width);
  KOBDestroy(handle);  // the queued audio goes through before this returns
  if (host.output != nullptr) sf_close(host.output);
  std::fprintf(stderr, "qel_host: %ld output blocks, %ld wake-ups\n", host.output_blocks, host.wakeups);
  return 0;
}
