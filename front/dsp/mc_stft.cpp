/*
 * Converts between samples and half spectra for four frame sizes with half-frame hops, and writes
 * debug dumps as 16-bit samples. Initialization builds one table row per size, with window and
 * transform states, and must come before any transform. The inverse direction goes through
 * InverseAdd, which carries unfinished samples from call to call in an overlap buffer, given by
 * the caller or kept here under a name. Dumps of spectra use the same named buffers, so each name
 * must belong to a single stream.
 */
#include "front/dsp/mc_stft.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "common/arith.h"
#include "common/diag.h"
#include "common/simd.h"

namespace qel::front {
namespace {

using namespace qel::simd;

constexpr int kMaxFrame = 2048;

// A sine without zeros at its ends. It is applied before the forward and after the inverse
// transform, so each sample is weighted by the sine squared, and two frames half a frame apart add
// up to nearly one.
void MakeWindow(std::vector<float>& w, int n) {
  w.resize(n);
  for (int i = 0; i < n; ++i) {
    w[i] = std::sin(static_cast<float>(std::numbers::pi) * static_cast<float>(i + 1) /
                    static_cast<float>(n + 1));
  }
}

const float* Window512() {
  static const std::vector<float> w = [] {
    std::vector<float> v;
    MakeWindow(v, 512);
    return v;
  }();
  return w.data();
}

// Normalises separators: every '\' becomes '/', runs collapse to one; two leading '\' stay as they are.
std::string NormaliseSeparators(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
    out = "\\\\";
    i = 2;
  }
  for (; i < s.size(); ++i) {
    const char c = s[i] == '\\' ? '/' : s[i];
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

const float* const FFT_win = Window512();

MC_STFT::~MC_STFT() { Uninitialization(); }

bool MC_STFT::Initialization() {
  bool ok = true;
  // States: 256, 512 forward, 512 inverse, 1024, 2048.
  const int sizes[5] = {256, 512, 512, 1024, 2048};
  for (int i = 0; i < 5; ++i) {
    // A failed allocation leaves its state null and the loop goes on; the caller learns of it from
    // the false return value.
    states_[i].reset(uxfft_fft_alloc_r2c_float32(sizes[i]));
    if (!states_[i]) {
      QEL_DIAG("FFT_ASM init error \n");
      ok = false;
    }
  }
  for (int t = 0; t < 4; ++t) {
    Row& row = table_[t];
    // The FFT_Type value is the index into this table. Row 1, for example, has n = 512, hop = 256
    // and 257 bins.
    row.n = 256 << t;
    row.hop = row.n / 2;
    row.bins = row.hop + 1;
    MakeWindow(row.window, row.n);
  }
  // The rows borrow these pointers and states_ owns them. Size 512 has one state per direction,
  // while the other sizes share one for both.
  table_[0].forward = table_[0].inverse = states_[0].get();
  table_[1].forward = states_[1].get();
  table_[1].inverse = states_[2].get();
  table_[2].forward = table_[2].inverse = states_[3].get();
  table_[3].forward = table_[3].inverse = states_[4].get();
  overlap_.clear();
  return ok;
}

void MC_STFT::Uninitialization() {
  for (Row& row : table_) {
    row.window.clear();
    row.forward = row.inverse = nullptr;
  }
  for (auto& s : states_) s.reset();
  overlap_.clear();
  for (auto& [name, files] : dumps_) {
    for (std::FILE* f : files) FileCloser{}(f);
  }
  dumps_.clear();
}

void MC_STFT::FFT_r2c(const float* in, float* re, float* im, FFT_Type type, int channels) {
  const Row& row = table_[type];
  alignas(16) float work[kMaxFrame];
  for (int c = 0; c < channels; ++c) {
    const float* x = in + c * row.n;
    // The windowed copy goes to the stack, so the caller's samples stay unchanged;
    // FFT_Convert512To1024 relies on this when it reuses its frames.
    for (int i = 0; i < row.n; i += 4) Store(work + i, Mul(Load(x + i), Load(&row.window[i])));
    uxfft_fft_r2c_1d_rrriii_float32_neon(re + c * row.bins, im + c * row.bins, work, row.forward);
  }
}

// Shifts the overlap buffer by a hop, then adds the windowed inverse transform of one spectrum.
void MC_STFT::InverseAdd(const float* re, const float* im, const Row& row, float* buf) {
  alignas(16) float work[kMaxFrame];
  const int h = row.hop;
  // With n = 512, samples 256-511 move to 0-255 and the upper half is cleared. After the addition
  // below, the lower half has both of its frames and is finished, while the upper half waits for
  // the next one. Each spectrum must therefore pass exactly once and in order, and the first hop
  // must be read before the next call.
  for (int i = 0; i < h; i += 4) {
    Store(buf + i, Load(buf + h + i));
    Store(buf + h + i, Zero());
  }
  uxfft_fft_c2r_1d_rrriii_float32_neon(work, re, im, row.inverse);
  for (int i = 0; i < row.n; i += 4) Store(buf + i, Fma(Load(buf + i), Load(&row.window[i]), Load(work + i)));
}

void MC_STFT::FFT_c2r(const float* re, const float* im, float* out, FFT_Type type, int channels,
                      float* overlap) {
  const Row& row = table_[type];
  for (int c = 0; c < channels; ++c) {
    // Each channel needs n values of overlap, which must survive unchanged until the next call.
    float* buf = overlap + c * row.n;
    InverseAdd(re + c * row.bins, im + c * row.bins, row, buf);
    std::copy(buf, buf + row.hop, out + c * row.hop);
  }
}

void MC_STFT::FFT_c2r(const float* re, const float* im, float* out, FFT_Type type, int channels,
                      std::string_view name) {
  FFT_c2r(re, im, out, type, channels, GetOverlapAddr(name, table_[type].n, channels));
}

void MC_STFT::FFT_Convert512To1024(const float* re_in, const float* im_in, float* re_out, float* im_out,
                                   int stride, int channels, std::string_view name) {
  // One named buffer holds two parts: 512 overlap samples per channel, then a 1024-sample frame
  // per channel whose first half is the previous call's output.
  float* store = GetOverlapAddr(name, 512 + 1024, channels);
  float* frames = store + 512 * channels;
  const Row& small = table_[FFT_512];
  for (int s = 0; s < 2; ++s) {
    for (int c = 0; c < channels; ++c) {
      // stride is the number of channels stored per sub-frame and may exceed the number converted.
      // With stride 6, channel 2 of the second sub-frame starts at 8 * 257 = 2056.
      const int at = (s * stride + c) * 257;
      float* buf = store + c * 512;
      InverseAdd(re_in + at, im_in + at, small, buf);
      std::copy(buf, buf + 256, frames + c * 1024 + 512 + 256 * s);
    }
  }
  FFT_r2c(frames, re_out, im_out, FFT_1024, channels);
  for (int c = 0; c < channels; ++c) {
    float* f = frames + c * 1024;
    // The new half becomes the old half of the next frame. This has to wait until the transform
    // has read the samples it overwrites.
    std::copy(f + 512, f + 1024, f);
  }
}

float* MC_STFT::GetOverlapAddr(std::string_view name, int length, int channels) {
  const std::size_t want = static_cast<std::size_t>(length) * static_cast<std::size_t>(channels);
  auto it = overlap_.find(name);
  if (it == overlap_.end()) it = overlap_.emplace(std::string(name), std::vector<float>()).first;
  // resize() zero-fills what it adds and keeps the rest.
  if (it->second.size() != want) it->second.resize(want, 0.0f);
  return it->second.data();
}

std::string MC_STFT::JoinDumpPath(const std::string& dir_in, const std::string& file_in) {
  std::string dir = NormaliseSeparators(dir_in);
  std::string file = NormaliseSeparators(file_in);
  // The empty result makes GetOfs store a null file, and nothing is dumped for that channel.
  if (dir.size() + file.size() > 1024) return {};
  struct stat st {};
  if (!dir.empty() && dir.back() != '/' && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dir += '/';
  if (dir.empty()) return file;
  if (dir.back() != '/') dir += '/';
  // Prevents a doubled separator: "out\run" and "/der_01.pcm" give "out/run/der_01.pcm".
  if (!file.empty() && file.front() == '/') file.erase(0, 1);
  return dir + file;
}

std::vector<std::FILE*>& MC_STFT::GetOfs(std::string_view name, int channels) {
  auto it = dumps_.find(name);
  // The first call for a name fixes the number of files; later values of channels are ignored.
  // Failed opens stay in the list as null and are not tried again.
  if (it != dumps_.end()) return it->second;
  std::vector<std::FILE*> files;
  for (int i = 1; i <= channels; ++i) {
    char file[200];
    std::snprintf(file, sizeof file, "%.*s_%02d.pcm", static_cast<int>(name.size()), name.data(), i);
    const std::string path = JoinDumpPath(debug_dir, file);
    files.push_back(path.empty() ? nullptr : std::fopen(path.c_str(), "wb"));
  }
  return dumps_.emplace(std::string(name), std::move(files)).first->second;
}

void MC_STFT::LogTimeSignal(const float* samples, int count, std::string_view name) {
  if (!dump_on) return;
  std::FILE* f = GetOfs(name, 1).front();
  if (f == nullptr) return;
  std::int16_t chunk[256];
  for (int i = 0; i < count;) {
    // 600 samples go out as chunks of 256, 256 and 88.
    const int n = std::min(count - i, 256);
    for (int j = 0; j < n; ++j) chunk[j] = Saturate<std::int16_t>(TruncSat32(samples[i + j]));
    std::fwrite(chunk, sizeof chunk[0], static_cast<std::size_t>(n), f);
    i += n;
  }
}

void MC_STFT::LogFrequencySignal(const float* re, const float* im, FFT_Type type, int channels,
                                 std::string_view name) {
  if (!dump_on) return;
  const Row& row = table_[type];
  float* overlap = GetOverlapAddr(name, row.n, channels);
  std::vector<std::FILE*>& files = GetOfs(name, channels);
  std::int16_t pcm[kMaxFrame / 2];
  // The file list may be shorter than channels if the name was first used with fewer, hence the
  // second bound.
  for (int c = 0; c < channels && c < static_cast<int>(files.size()); ++c) {
    if (files[c] == nullptr) continue;
    float* buf = overlap + c * row.n;
    InverseAdd(re + c * row.bins, im + c * row.bins, row, buf);
    for (int i = 0; i < row.hop; ++i) pcm[i] = RoundToInt16Sat(buf[i]);
    std::fwrite(pcm, sizeof pcm[0], static_cast<std::size_t>(row.hop), files[c]);
  }
}

}  // namespace qel::front
