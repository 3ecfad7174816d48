// The engine instance: one audio stream (or, in multichannel mode, several planar channels) through voice
// activity, features and acoustic model, decoder and voiceprint, with the two-level wake-up, the
// multitask pass and the result callbacks. It reaches the modules only through the module tables and
// the decoder's interface. One thread at a time; callbacks run on it, inside wZuvWrite or wZuvStop.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/include/util/cfg_zuv.h"
#include "zuv/include/zuv_interface.h"
#include "zuv/include/zuv_modules.h"

namespace ZUV {

// Binds an instance to loaded resources: one reference each, and a read lock on the updatable kinds.
class ZuvResParser {
 public:
  static constexpr int kMaxRes = 128;
  // Per-kind counts of the bound resources, in the order of the minimum table.
  enum Count { kFiller, kAcoustic, kKeyword, kSpeaker, kIvector, kAgeSex, kWfst, kCountKinds };

  int start(const ZUV_RES_SET* list, int count, int mode);
  int stop();
  const std::vector<Res*>& resources() const { return res_; }
  Res* first_of(const char* type) const;

 private:
  std::vector<Res*> res_;
  std::vector<spZuv::CountedRwLock*> locks_;
};

class ZuvInst final : public ZuvInstBase {
 public:
  enum Slot { kRltWarmUp, kRltWakeUp, kRltVprIvec, kRltVprScore, kRltDecState, kRltLogPcm, kRltPreWakeup };
  enum Callback {
    kCbWakeUp,
    kCbWarmUp,
    kCbDecState,
    kCbVadBegin,
    kCbVprRlt,
    kCbLogPcm,
    kCbPreWakeup,
    kCbVadEnd
  };
  static constexpr int kChunk = 320;  // bytes of one 10 ms frame of 16-bit audio

  ZuvInst();
  ~ZuvInst() override;
  // 0, or the code of the construction step that failed (nothing is then held).
  int init_result() const { return init_result_; }
  bool isStart() const { return started_; }

  int wZuvSetParameter(const char* name, const char* value) override;
  int wZuvGetParameter(const char* name, char* buffer, int length) override;
  int wZuvGetResult(const char* key, char* buffer, int length, int& out_length) override;
  int wZuvRegisterCallBacks(const char* type, ZuvCallBackFunc func, void* user) override;
  int wZuvUnRegisterCallBacks(const char* type) override;
  int wZuvStart(const ZUV_RES_SET* resources, int count) override;
  int wZuvStop() override;
  int wZuvWrite(const char* data, int bytes, int status) override;

 private:
  struct ResultSlot {
    std::vector<char> buf;
    int length = 0;
  };
  // Rows of fixed length written in a circle (the second-confirm audio, the sound location).
  template <typename T>
  struct Ring {
    std::vector<T> data;
    int rows = 0, row_length = 0, cursor = 0;
    void init(int r, int len) {
      rows = r;
      row_length = len;
      cursor = 0;
      data.assign(std::size_t(r) * std::size_t(len), T{});
    }
    bool empty() const { return rows == 0; }
    void write(const T* row, int n) {
      if (cursor >= rows) cursor = 0;
      std::copy(row, row + std::min(n, row_length), data.begin() + std::ptrdiff_t(cursor) * row_length);
      ++cursor;
    }
    const T* back(int k) const {  // k = 1: the newest row
      int r = cursor - k;
      while (r < 0) r += rows;
      return data.data() + std::ptrdiff_t(r % rows) * row_length;
    }
  };
  // The tail of a write that did not fill a whole chunk.
  struct RestData {
    std::array<char, kChunk> data{};
    int fill = 0;
  };

  int construct();
  void destroy_modules();
  void resetCallBack();
  void reset_run_state();
  int route(const char* name) const;
  int set_sid(const char* value);
  void deliver(int slot, int callback, const char* text);
  void process_rlt_str(int slot, const char* text);

  // start and stop
  // What differs between starting one channel and several.
  struct StartLayout {
    const char* name;           // in the trace and the log lines
    std::span<VadHandle> vads;  // the speech detectors to start
    int last_model_mode;        // the features get the acoustic model up to this mode
    DecInst* dec;               // the decoder to start
    bool dump_settings;         // log the settings once started, in debug mode
  };
  int start_modules(const ZUV_RES_SET* list, int count, const StartLayout& layout);
  int start_single(const ZUV_RES_SET* list, int count);
  int start_multi(const ZUV_RES_SET* list, int count);
  int start_features(bool with_model, const char* type);
  int build_dec_res(std::array<tagDecResSet, 16>& out, int& count);
  int build_vpr_res(std::vector<ZUV_VPR_SET>& out, int capacity);
  void stop_quietly();

  // audio path
  int write_single(const char* data, int n, bool vad);
  int write_chunk(const char* chunk, int n, bool vad);
  int write_no_vad(const char* chunk, int n);
  int write_vad(const char* chunk, int n);
  int drain_vad();
  int write_multi(const char* data, int n, bool vad);
  int push();
  int push_multi();
  int vpr_push(const std::int16_t* scores, const char* name);
  void vpr_push_front(const void* front, const std::int16_t* scores, const char* name);
  // Every queued integer front frame that the acoustic model no longer holds, with no score frame.
  void vpr_push_model_frames(const char* name);
  int dec_one_frame(const std::int16_t* scores);
  int dec_one_frame_multi(const std::int16_t* scores, int channel);
  void flush();
  void flush_multi();
  void dec_flush();
  // The voiceprint result of a wake-up text: flush, embedding into its slot, result text into `result`
  // (true when there is one). Taken before anything decodes again, so that the segment and the keyword
  // are this wake-up's.
  bool vpr_take_result(const char* text, std::array<char, 1024>& result);
  void vpr_result_after_wakeup(const char* text);
  const char* front_frame_name() const;
  int mode() const { return cfg_.get_int(CFG_ZUV::kMode); }
  bool flag(CFG_ZUV::Key k) const { return cfg_.get_bool(k); }

  // two-level wake-up and results
  int procPreWakeup(char* text, int size);
  // With `voiceprint` (mode 1) the voiceprint result of this wake-up follows its text.
  int procWakeup(char* text, int size, bool voiceprint);
  int switch_wakeup_state(const char* type);
  int stop_fea_mlp_dec();
  int write_history_fea(int n);
  int write_buff_wav(int rows);
  void multitask_decode();
  int dec_one_frame_multitask(const std::int16_t* scores);
  void sound_location(char* text, int size);
  int sound_location_index(int duration) const;
  void apply_second_level_limit(int& result);

  // dumps
  void dump_frame(const std::int16_t* scores, bool binary);
  void write_dumps_at_stop();

  int init_result_ = 0;
  std::array<ZuvCallBackFunc, 8> funcs_{};
  std::array<void*, 8> users_{};
  DecInst* dec_ = nullptr;
  FeaHandle fea_ = nullptr;
  VadHandle vad_ = nullptr;
  VprHandle vpr_ = nullptr;
  AesEncDecInst* aes_ = nullptr;
  std::array<char, 1024> vad_buf_{};
  STDMD5::MD5 md5_;
  bool started_ = false;
  CFG_ZUV cfg_;
  std::int32_t seg_start_ = 0;
  std::string sid_;
  std::array<ResultSlot, 7> slots_;
  int vpr_type_ = 0;
  ZuvResParser parser_;
  Ring<std::int32_t> location_;
  Ring<char> confirm_audio_;
  std::vector<DecInst*> ch_dec_;
  std::vector<VadHandle> ch_vad_;
  std::vector<std::array<char, 1024>> ch_vad_buf_;
  std::vector<VadReadStatus> ch_points_;
  RestData rest_;
  std::int64_t frame_counter_ = 0;
  std::string mlp_text_;
  std::vector<std::int16_t> mlp_values_;
  std::vector<float> ftr_dump_;
  int ftr_count_ = 0;
  int dump_dim_ = 0;  // score values a frame that the dumps may read
  int channels_ = 1;
  bool multichannel_ = false;
  bool second_level_ = false;
  int second_write_count_ = 0;
  bool decoding_enabled_ = true;
  std::int64_t start_offset_ = 0;
  int mt_state_ = 0;
  std::int64_t mt_count_ = 0;
  bool mt_head_active_ = false;     // the model evaluates its second head
  std::uint64_t switch_epoch_ = 0;  // grows at every level switch and re-feed
  std::array<char, 1024> text_{};   // result text of the current poll
};

// Debug dump files named after the sid's base name: appended network-output text and values under
// ./mlpDumpOut/, and the voiceprint's front frames as an HTK feature file in the working directory.
void dump_mlp_out(const std::string& sid, const std::string& text);
void dump_binMlp_out(const std::string& sid, const std::int16_t* values, int count);
void dump_ftrHtk_out(const std::string& sid, const float* frames, int count);

// The value after key in a result text ("\"istart\":" -> 123); -1 when the key is absent.
int getValue(const char* text, const char* key);
// Writes ,"name":"value"}]} (or ,"name":N}]}) over the text's closing characters.
void appendResult(char* text, const char* name, const char* value, int size);
void appendResult(char* text, const char* name, long long value, int size);

}  // namespace ZUV
