// Multichannel short-time Fourier transform service of one front engine: windowed forward real FFTs of
// several channels at once, inverse FFTs with overlap-add whose state lives in the service under a
// caller-chosen name, the 512-to-1024-point converter, and optional 16-bit PCM dumps of time signals and
// spectra. Not thread-safe: the engine's processing thread is its only user.
//
// Layouts for C channels, with the type's frame N, hop H = N/2 and bins B = N/2 + 1:
//   time frames (forward input)  channel c at c*N, N floats;
//   spectra                       channel c at c*B in the real array and at c*B in the imaginary array;
//   time output (inverse)         channel c at c*H, H floats.
// Samples are floats on the 16-bit scale. The window is sin(pi (n+1) / (N+1)) for analysis and synthesis,
// and no other normalisation is applied: forward then inverse gives back the windowed frame.
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "front/dsp/real_fft.h"

namespace qel::front {

// Transform sizes of the service: N = 256 << type.
enum FFT_Type : int { FFT_256 = 0, FFT_512 = 1, FFT_1024 = 2, FFT_2048 = 3 };

// The type-1 analysis window, sin(pi (n+1) / 513), n = 0 .. 511.
extern const float* const FFT_win;

class MC_STFT {
 public:
  MC_STFT() = default;
  ~MC_STFT();
  MC_STFT(const MC_STFT&) = delete;
  MC_STFT& operator=(const MC_STFT&) = delete;

  // Builds the windows and transform states. A state that cannot be made prints "FFT_ASM init error \n";
  // the service must then not be used for that size. Returns whether all states were made.
  bool Initialization();
  void Uninitialization();

  // Forward transforms of C channels (layouts above).
  void FFT_r2c(const float* in, float* re, float* im, FFT_Type type, int channels);
  // Inverse transforms with overlap-add under name: H output samples per channel. The first hop of a name
  // sees a zero history. A name must keep its type and channel count.
  void FFT_c2r(const float* re, const float* im, float* out, FFT_Type type, int channels,
               std::string_view name);
  // The same with the overlap buffer given (N floats per channel).
  void FFT_c2r(const float* re, const float* im, float* out, FFT_Type type, int channels, float* overlap);

  // Two consecutive 257-bin sub-frames per channel (sub-frame s of channel c at (s*stride + c)*257) become
  // one 513-bin spectrum per channel (channel c at c*513). Each call advances the 1024-point analysis by 512
  // samples; the first call's frame begins with 512 zeros. Inputs are expected from type-1 analysis.
  void FFT_Convert512To1024(const float* re_in, const float* im_in, float* re_out, float* im_out, int stride,
                            int channels, std::string_view name);
  void FFT_Convert512To1024(const float* re_in, const float* im_in, float* re_out, float* im_out,
                            int channels, std::string_view name) {
    FFT_Convert512To1024(re_in, im_in, re_out, im_out, channels, channels, name);
  }

  // The name's buffer of length * channels floats, zeroed when new; resizing keeps the old values.
  float* GetOverlapAddr(std::string_view name, int length, int channels);

  // The name's dump files ("<name>_01.pcm" ... in the debug directory), opened on first use; a later call
  // returns the first list whatever channels is. An entry is null when its file could not be opened.
  std::vector<std::FILE*>& GetOfs(std::string_view name, int channels);

  // Dumps, only while the switch is on: count time samples truncated toward zero and saturated to 16 bits,
  // or C spectra turned back into one hop of time signal each (rounded half away from zero, saturated).
  void LogTimeSignal(const float* samples, int count, std::string_view name);
  void LogFrequencySignal(const float* re, const float* im, FFT_Type type, int channels,
                          std::string_view name);

  // Set by the engine: the text "null" switches dumps off, any other text is the directory.
  std::string debug_dir = "./";
  bool dump_on = false;

  // The dump path of a file name inside a directory (separators normalised); empty when too long.
  static std::string JoinDumpPath(const std::string& dir, const std::string& file);

 private:
  struct Row {
    int n = 0, hop = 0, bins = 0;
    std::vector<float> window;
    uxfft_fft_r2c_state_float32_t* forward = nullptr;
    uxfft_fft_r2c_state_float32_t* inverse = nullptr;
  };
  struct FileCloser {
    void operator()(std::FILE* f) const {
      if (f != nullptr) std::fclose(f);
    }
  };

  void InverseAdd(const float* re, const float* im, const Row& row, float* buf);

  Row table_[4];
  std::unique_ptr<uxfft_fft_r2c_state_float32_t, RealFftDeleter> states_[5];
  std::map<std::string, std::vector<float>, std::less<>> overlap_;
  std::map<std::string, std::vector<std::FILE*>, std::less<>> dumps_;
};

}  // namespace qel::front
