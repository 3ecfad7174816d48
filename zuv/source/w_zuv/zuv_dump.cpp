// Engine instance: debug dumps of the acoustic model's output and of the voiceprint's front frames.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "zuv/include/util/ini_section.h"
#include "zuv/source/w_zuv/zuv_inst.h"

namespace ZUV {
namespace {

// Relative, so the files land under the process's working directory at the time of the dump.
constexpr const char* kMlpDir = "./mlpDumpOut/";

// mkdir's result is not looked at: if the directory cannot be made, the later fopen fails and the
// dump is skipped.
void EnsureMlpDir() {
  struct stat st {};
  if (stat(kMlpDir, &st) == 0 && S_ISDIR(st.st_mode)) return;
  mkdir(kMlpDir, 0755);
}

// Shifting makes the byte order independent of the host: 100000 is 0x000186A0 and goes out as 00
// 01 86 A0.
void PutBigEndian(std::FILE* f, std::uint32_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) std::fputc(int((v >> (8 * i)) & 0xFF), f);
}

}  // namespace

void dump_mlp_out(const std::string& sid, const std::string& text) {
  EnsureMlpDir();
  const std::string path = kMlpDir + spZuv::pathname_to_noextname(sid.c_str()) + "_mlp.txt";
  if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

void dump_binMlp_out(const std::string& sid, const std::int16_t* values, int count) {
  EnsureMlpDir();
  const std::string path = kMlpDir + spZuv::pathname_to_noextname(sid.c_str()) + "_mlp.bin";
  // Opened for appending, so calls for the same name add up in one file. The values keep the
  // host's byte order, unlike the HTK file.
  if (std::FILE* f = std::fopen(path.c_str(), "ab")) {
    std::fwrite(values, sizeof(std::int16_t), std::size_t(count), f);
    std::fclose(f);
  }
}

// HTK feature file: frame count, period 100000 (10 ms in 100 ns), 160 bytes a frame, kind 9; then 40
// big-endian float32 values a frame.
void dump_ftrHtk_out(const std::string& sid, const float* frames, int count) {
  const std::string path = spZuv::pathname_to_noextname(sid.c_str()) + "_ftr_htk.bin";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  PutBigEndian(f, std::uint32_t(count), 4);
  PutBigEndian(f, 100000u, 4);
  PutBigEndian(f, 160u, 2);
  PutBigEndian(f, 9u, 2);
  for (int i = 0; i < count * 40; ++i) {
    std::uint32_t bits;
    // Copies the float's bit pattern without a type-punning cast; 1.0 is written as 3F 80 00 00.
    std::memcpy(&bits, &frames[i], 4);
    PutBigEndian(f, bits, 4);
  }
  std::fclose(f);
}

void ZuvInst::dump_frame(const std::int16_t* scores, bool binary) {
  if (flag(CFG_ZUV::kDumpMlpOut)) {
    for (int i = 0; i < dump_dim_; ++i) {
      mlp_text_ += std::to_string(scores[i]);
      mlp_text_ += ' ';
    }
    mlp_text_ += '\n';
    // A single-channel instance writes each frame's line at once; a multichannel one gathers text
    // until write_dumps_at_stop.
    if (!multichannel_) {
      dump_mlp_out(sid_, mlp_text_);
      mlp_text_.clear();
    }
  }
  // The size of mlp_values_ sets how many scores are copied, and an empty one turns the binary
  // dump off.
  if (binary && !multichannel_ && flag(CFG_ZUV::kDumpBinMlpOut) && !mlp_values_.empty()) {
    std::copy(scores, scores + mlp_values_.size(), mlp_values_.begin());
    dump_binMlp_out(sid_, mlp_values_.data(), int(mlp_values_.size()));
  }
}

void ZuvInst::write_dumps_at_stop() {
  if (flag(CFG_ZUV::kDumpMlpOut) || !mlp_text_.empty()) {
    if (!mlp_text_.empty()) dump_mlp_out(sid_, mlp_text_);
    mlp_text_.clear();
  }
  mlp_values_.clear();
  // ftr_dump_ must hold 40 floats for each frame in ftr_count_. Both are cleared so that a second
  // stop does not write the same frames again.
  if (!ftr_dump_.empty()) {
    dump_ftrHtk_out(sid_, ftr_dump_.data(), ftr_count_);
    ftr_dump_.clear();
    ftr_count_ = 0;
  }
}

}  // namespace ZUV
