/*
 * Computes speaker embeddings and age and gender scores from stored feature frames with 8-bit
 * fixed-point shuffle networks. start binds the models, walks each one against the fixed unit
 * layout to check shapes and shifts, and sizes the shared buffers; flush then runs
 * calculate_ivector for the heads and the chosen speaker sub-networks. That pass normalises frames
 * to int8 and hands the map from unit to unit, with r as the next layer record and s as the
 * current shape. Passes share net_, pool_counter_, speaker_pass_ and the scratch buffers, so they
 * must run one after another.
 */
#include "zuv/source/w_vpr/vpr_shuffle_fb40_fix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/arith.h"
#include "zuv/include/log/zuv_log.h"
#include "zuv/include/res_loader/state_arc_net.h"
#include "zuv/source/w_vpr/shuffle_units.h"
#include "zuv/source/w_vpr/vpr_codes.h"
#include "zuv/source/w_vpr/vpr_int8_kernels.h"

namespace ZUV {
namespace {

using enum ShuffleUnit;

// Shifts through unsigned so that a negative or overflowing value wraps modulo 2^32. n has to stay
// in 0..31, which RequantOk ensures by limiting g.
inline std::int32_t ShiftLeft32(std::int32_t v, int n) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << n);
}
inline std::int32_t Add32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// The biased sum with max(qb, a + qw) fraction bits.
inline std::int32_t BiasedSum(std::int32_t v, std::int32_t bias, int g) {
  // Whichever operand has fewer fraction bits is shifted up. With g = 2, v = 1000 and bias = 96
  // the sum is 4000 + 96 = 4096; with g = -2 it is 1000 + 384 = 1384.
  return g > 0 ? Add32(ShiftLeft32(v, g), bias) : Add32(v, ShiftLeft32(bias, -g));
}

// Fixed-point plan for the sums of one layer: align bias and sum by g, then drop shift bits. Where
// a speaker embedding goes to float, shift is not used and m gives the scale.
struct Requant {
  int g;      // bias bits less input and weight bits
  int shift;  // down to the output bits
  int m;      // bits of the biased sum
};

Requant MakeRequant(int in_bits, int qw, int qb, int qo) {
  // Input bits 5, weight bits 6, bias bits 13 and output bits 4 give g = 2, m = 13 and shift = 9,
  // so a biased sum of 4096 (0.5 at 13 bits) becomes 8 (0.5 at 4 bits).
  const int m = std::max(qb, in_bits + qw);
  return {qb - in_bits - qw, m - qo, m};
}

// A negative shift means the output asks for more fraction bits than the sum has. It is refused,
// as are amounts above 31, because shifting an int32 by either is undefined.
bool RequantOk(const Requant& q) { return q.g >= -31 && q.g <= 31 && q.shift >= 0 && q.shift <= 31; }

// Per channel c of `channels` planes of `plane` sums: int8 with qo fraction bits, ReLU or not.
void RequantPlanes(const std::int32_t* acc, std::int8_t* out, int channels, int plane, const short* bias,
                   const Requant& q, bool relu) {
  for (int c = 0; c < channels; ++c) {
    for (int i = 0; i < plane; ++i) {
      // The right shift rounds toward minus infinity, so -1 stays -1 instead of becoming 0; with
      // relu the clamp then turns it into 0.
      const std::int32_t t = BiasedSum(acc[c * plane + i], bias[c], q.g) >> q.shift;
      out[c * plane + i] =
          relu ? static_cast<std::int8_t>(std::clamp(t, 0, 127)) : qel::Saturate<std::int8_t>(t);
    }
  }
}

// Turns planes into position-major data for the matrix kernel, and its 32-bit sums back into
// planes. Element (r, c) moves to (c, r), so in and out must be different buffers.
template <typename T>
void Transpose(const T* in, T* out, int rows, int cols) {
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) out[c * rows + r] = in[r * cols + c];
  }
}

// Zero-padded copy of `channels` planes into (frames + 2 pf) x (bands + 2 pb) planes.
void Pad(const std::int8_t* in, std::int8_t* out, int channels, int frames, int bands, int pf, int pb) {
  // The first input row of a plane starts at pf * pbands + pb: 40 bands with pf = 3 and pb = 1
  // give rows of 42 values and an offset of 127.
  const int pbands = bands + 2 * pb;
  const int pframes = frames + 2 * pf;
  std::memset(out, 0, static_cast<std::size_t>(channels) * pbands * pframes);
  for (int c = 0; c < channels; ++c) {
    for (int y = 0; y < frames; ++y) {
      std::memcpy(out + (c * pframes + y + pf) * pbands + pb, in + (c * frames + y) * bands, bands);
    }
  }
}

// Interleaves two stacks of n planes: out 2i = a[i], out 2i + 1 = b[i].
void Shuffle(const std::int8_t* a, const std::int8_t* b, std::int8_t* out, int n, int plane) {
  // Interleaving spreads both stacks over the whole map, so from n = 2 on, the half that a
  // following split unit convolves holds planes of each. For n = 2 the order is a0, b0, a1, b1.
  for (int i = 0; i < n; ++i) {
    std::memcpy(out + (2 * i) * plane, a + i * plane, plane);
    std::memcpy(out + (2 * i + 1) * plane, b + i * plane, plane);
  }
}

// Max pooling with kernel = stride, no padding (checked at start); a partial window at the end is dropped.
void MaxPool(const std::int8_t* in, std::int8_t* out, int channels, int frames, int bands, int sf, int sb,
             int out_frames, int out_bands) {
  for (int c = 0; c < channels; ++c) {
    const std::int8_t* p = in + c * frames * bands;
    std::int8_t* o = out + c * out_frames * out_bands;
    // Output frame i covers input frames i * sf to i * sf + sf - 1. With 5 frames and sf = 2 the
    // caller passes 2 output frames, and input frame 4 is not read.
    for (int i = 0; i < out_frames; ++i) {
      for (int j = 0; j < out_bands; ++j) {
        int best = -128;
        for (int y = i * sf; y < i * sf + sf; ++y) {
          for (int x = j * sb; x < j * sb + sb; ++x) best = std::max<int>(best, p[y * bands + x]);
        }
        o[i * out_bands + j] = static_cast<std::int8_t>(best);
      }
    }
  }
}

// Fixes the padding along with the kernel: 3 frames and 1 band per side keep the map size, and the
// units rely on it when they pass frames + 6 and bands + 2 to the kernels.
bool Is7x3(const VprShuffleLayerShort& l) {
  return l.kernel_frames == 7 && l.kernel_bands == 3 && l.stride_frames == 1 && l.stride_bands == 1 &&
         l.pad_frames == 3 && l.pad_bands == 1;
}
bool Is1x1(const VprShuffleLayerShort& l) {
  return l.kernel_frames == 1 && l.kernel_bands == 1 && l.stride_frames == 1 && l.stride_bands == 1 &&
         l.pad_frames == 0 && l.pad_bands == 0;
}
bool HasArrays(const VprShuffleLayerShort& l) { return l.weight != nullptr && l.bias != nullptr; }

void WriteScores(char* text, int capacity, int* written, const char* format, const float* v, int n) {
  // Room excludes the terminator. snprintf returns the untruncated length, so the advance is
  // capped: with room for 59 characters a piece of 70 moves written by 59, and the next call finds
  // no room and returns.
  const int room = capacity - *written - 1;
  if (room <= 0) return;
  const int k = n == 3 ? std::snprintf(text + *written, room + 1, format, v[0], v[1], v[2])
                       : std::snprintf(text + *written, room + 1, format, v[0], v[1]);
  if (k > 0) *written += std::min(k, room);
}

}  // namespace

// ---- checking and sizing ------------------------------------------------------------------------------

// A model's units walked against the layout in order, with the map and padded-input sizes each needs.
struct Vpr_ShuffleV2_Fb40_iVector_fix::Walk {
  const CnnVectorShuffleFixRes_Short& net;
  int out_size;
  bool head;
  std::size_t* map_size;
  std::size_t* pad_size;
  // Starts from kMaxFrames, the most frames calculate_ivector passes on, so the sizes found here
  // also cover shorter input.
  Shape s{1, kMaxFrames, kBands};
  int r = 0;
  int pools = 0;

  bool requant_ok(int k, int in, int qo) const {
    return RequantOk(MakeRequant(in, net.QWeight[k], net.QBias[k], qo));
  }
  // Fraction bits of a unit's input map: 5 for the normalised features, otherwise the output bits
  // of the record before it.
  int in_bits(int k) const { return k == 0 ? 5 : static_cast<int>(net.QOut[k - 1]); }
  static void grow(std::size_t n, std::size_t* to) { *to = std::max(*to, n); }
  // Counts 3 + 3 frames and 1 + 1 bands of padding, so it has to run while s still describes the
  // map being convolved.
  void grow_pad(int channels) const {
    grow(static_cast<std::size_t>(channels) * (s.frames + 6) * (s.bands + 2), pad_size);
  }

  bool Pure() {
    const auto& l = net.layers[r];
    if (!Is7x3(l) || l.in_channels != 1 || l.out_channels < 1 || !requant_ok(r, 5, net.QOut[r])) return false;
    grow_pad(1);
    s.channels = l.out_channels;
    r += 1;
    return true;
  }
  // Records r to r + 3 form two depthwise and pointwise branches over the same input. That is why
  // record r + 2 is checked with in_bits(r) and not with the output bits of r + 1. Both branches
  // must give n channels, since Shuffle pairs their planes.
  bool Double() {
    const auto &d1 = net.layers[r], &p1 = net.layers[r + 1], &d2 = net.layers[r + 2], &p2 = net.layers[r + 3];
    const int c = s.channels;
    const int n = p1.out_channels;
    if (!Is7x3(d1) || !Is7x3(d2) || !Is1x1(p1) || !Is1x1(p2) || d1.in_channels != c || d1.out_channels != c ||
        d2.in_channels != c || d2.out_channels != c || p1.in_channels != c || p2.in_channels != c || n < 1 ||
        p2.out_channels != n || !requant_ok(r, in_bits(r), net.QOut[r]) ||
        !requant_ok(r + 1, net.QOut[r], net.QOut[r + 1]) || !requant_ok(r + 2, in_bits(r), net.QOut[r + 2]) ||
        !requant_ok(r + 3, net.QOut[r + 2], net.QOut[r + 3])) {
      return false;
    }
    grow_pad(c);
    // A branch buffer holds c planes after a depthwise step and n after a pointwise step, so the
    // larger count decides.
    grow(static_cast<std::size_t>(std::max(c, n)) * s.positions(), map_size);
    s.channels = 2 * n;
    r += 4;
    return true;
  }
  // Only half of the channels pass through the two layers, and the result must again have c planes
  // so that it can be interleaved with the untouched half.
  bool Split() {
    const auto &d = net.layers[r], &p = net.layers[r + 1];
    const int c = s.channels / 2;
    if (s.channels % 2 != 0 || !Is7x3(d) || !Is1x1(p) || d.in_channels != c || d.out_channels != c ||
        p.in_channels != c || p.out_channels != c || !requant_ok(r, in_bits(r), net.QOut[r]) ||
        !requant_ok(r + 1, net.QOut[r], net.QOut[r + 1])) {
      return false;
    }
    // Taken before Pool shrinks s, because the convolution runs on the map before pooling.
    grow_pad(c);
    if (p.flags[0] != 0 && !Pool()) return false;
    r += 2;
    return true;
  }
  // The pooling record that follows a split unit: whole strides of 1 or 2 frames and 2 bands.
  bool Pool() {
    if (pools >= net.pool_count) return false;
    // Pooling records lie behind the layer_count layer records and are used up in order. Check
    // bounds pool_count so that this index stays below kMaxRecords.
    const auto& q = net.layers[net.layer_count + pools];
    const bool frames_ok = q.stride_frames == 1 || q.stride_frames == 2;
    if (!frames_ok || q.stride_bands != 2 || q.kernel_frames != q.stride_frames ||
        q.kernel_bands != q.stride_bands || q.pad_frames != 0 || q.pad_bands != 0) {
      return false;
    }
    s.frames /= q.stride_frames;
    s.bands /= 2;
    ++pools;
    return true;
  }
  bool Deconv() {
    // Has to sit right before the two fully connected records. The channel count must be a
    // multiple of 8 because decov2x1_int8 ignores a remainder.
    const auto& l = net.layers[r];
    if (r != net.layer_count - 3 || l.kernel_frames != 2 || l.kernel_bands != 1 || l.stride_frames != 2 ||
        l.stride_bands != 1 || l.pad_frames != 0 || l.pad_bands != 0 || l.in_channels != s.channels ||
        l.out_channels < 1 || s.channels % 8 != 0 || !requant_ok(r, in_bits(r), net.QOut[r])) {
      return false;
    }
    s.channels = l.out_channels;
    s.frames *= 2;
    r += 1;
    return true;
  }
  bool Fc() {
    // Statistics pooling doubles the input: 64 channels need f1.in_channels = 128, a mean and a
    // deviation for each. q0 may exceed the bits of the incoming map by 0 to 30, so pooled values
    // are scaled up or kept, not reduced.
    const auto &f1 = net.layers[r], &f2 = net.layers[r + 1];
    const int q0 = net.Qfc[0], q1 = net.Qfc[1];
    if (f1.in_channels != 2 * s.channels || f1.out_channels < 1 || f2.in_channels != f1.out_channels ||
        f2.out_channels != out_size || q0 < net.QOut[r - 1] || q0 - net.QOut[r - 1] > 30 || q1 > 31 ||
        (head && (!f1.bn_scale || !f1.bn_shift))) {
      return false;
    }
    // A head leaves fixed point after its first layer, while the speaker path requantises to q1
    // bits and does so after the second. Asking for 0 output bits makes shift equal to m, so this
    // also limits m to 31.
    if (head ? !RequantOk(MakeRequant(q0, net.QWeight[r], net.QBias[r], 0)) || net.QBias[r + 1] > 31
             : !requant_ok(r, q0, q1) ||
                   !RequantOk(MakeRequant(q1, net.QWeight[r + 1], net.QBias[r + 1], 0))) {
      return false;
    }
    grow(static_cast<std::size_t>(std::max(f1.in_channels, f1.out_channels)), map_size);
    grow(static_cast<std::size_t>(out_size), map_size);
    r += 2;
    return true;
  }
};

// Validates a network before it is run, since the units read layer records and shift by derived
// amounts without testing them again. The two sizes only grow, so calling this for several models
// leaves the maximum over all of them.
bool Vpr_ShuffleV2_Fb40_iVector_fix::Check(const CnnVectorShuffleFixRes_Short& net, int out_size, bool head,
                                           std::size_t* map_size, std::size_t* pad_size) const {
  const int L = net.layer_count;
  if (L != kLayers || net.layer_count2 != L || net.pool_count < 0 ||
      net.pool_count > CnnVectorShuffleFixRes_Short::kMaxRecords - L || net.out_size != out_size ||
      out_size <= 0 || !net.mean || !net.var || !net.QBias || !net.QWeight || !net.QOut || !net.Qfc) {
    return false;
  }
  for (int r = 0; r < L; ++r) {
    if (!HasArrays(net.layers[r]) || net.QOut[r] > 31 || net.QWeight[r] < 0 || net.QWeight[r] > 31)
      return false;
  }
  Walk walk{net, out_size, head, map_size, pad_size};
  for (ShuffleUnit u : kShuffleUnits) {
    // The map must stay non-empty for kMaxFrames. Shorter input can still run out of frames, which
    // UnitSplit tests during the pass.
    if (!StepUnit(walk, u) || walk.s.frames < 1 || walk.s.bands < 1) return false;
    Walk::grow(static_cast<std::size_t>(walk.s.size()), map_size);
  }
  return walk.r == L;
}

// Sizes count elements, not bytes. Buffers do not shrink, so a later start with smaller models
// keeps the larger ones.
void Vpr_ShuffleV2_Fb40_iVector_fix::Reserve(std::size_t map_size, std::size_t pad_size) {
  auto fit = [](auto& v, std::size_t n) {
    if (v.size() < n) v.assign(n, 0);
  };
  for (auto& m : map_) fit(m, map_size);
  for (auto& b : branch_) fit(b, map_size);
  fit(pos_, map_size);
  fit(pad_, pad_size);
  fit(acc_, map_size);
  fit(acc2_, map_size);
  fit(acc16_, map_size);
}

// Binds the models first and checks them afterwards. Each failure path leaves no model bound, so a
// later flush computes nothing. Model pointers are kept, so the resources have to stay valid until
// the next start.
int Vpr_ShuffleV2_Fb40_iVector_fix::start(const ZUV_VPR_SET* sets, int count) {
  PerfLogRpt trace("start");
  heads_.clear();
  speaker_ = nullptr;
  if (sets == nullptr || count <= 0) count = 0;
  for (int i = 0; i < count; ++i) {
    const ZUV_VPR_SET& e = sets[i];
    const ShuffleFixModel* model = e.res != nullptr ? AsShuffleFixModel(e.res) : nullptr;
    const char* null_text = nullptr;
    if (TypeIs(e, "ZUV_VPR_MLP")) {
      // With several entries of this type the last one is used.
      if (model) speaker_ = model;
      null_text = "VID Res is NULL";
    } else if (TypeIs(e, "ZUV_GENDER_MLP")) {
      if (model) heads_.emplace(kGenderHead, model);
      null_text = "gender res is NULL";
    } else if (TypeIs(e, "ZUV_CNN_AGE")) {
      if (model) heads_.emplace(kAgeHead, model);
      null_text = "age res is NULL";
    } else {
      continue;
    }
    // A recognised entry without a usable model fails the whole start, even if other models were
    // bound before it; entries of other types never get here.
    if (model == nullptr) {
      ZLOG(ERROR) << null_text << " ERROR: ret = " << WVPR_ERROR_START_FAIL;
      speaker_ = nullptr;
      heads_.clear();
      return WVPR_ERROR_START_FAIL;
    }
  }
  if (speaker_ == nullptr && heads_.empty()) {
    ZLOG(ERROR) << "start"
                << " | CNNVector Res is NULL"
                << " ERROR: ret = " << WVPR_ERROR_START_FAIL;
    return WVPR_ERROR_START_FAIL;
  }
  // Every bound model must fit the layout; the buffers hold the largest map of any of them.
  std::size_t map_size = 0;
  std::size_t pad_size = 0;
  bool ok = true;
  if (speaker_) {
    ok = speaker_->subnet_count >= 1 && speaker_->subnet_count <= ShuffleFixModel::kMaxSubnets;
    for (int j = 0; ok && j < speaker_->subnet_count; ++j) {
      // A speaker sub-network may have any positive embedding size, so its own out_size is passed
      // as the expected one. Heads are held to 3 or 2 scores below, the counts get_age_gender_rlt
      // prints.
      ok = Check(speaker_->subnets[j], speaker_->subnets[j].out_size, false, &map_size, &pad_size);
    }
  }
  for (const auto& [key, head] : heads_) {
    ok = ok && head->subnet_count >= 1 &&
         Check(head->subnets[0], key == kAgeHead ? 3 : 2, true, &map_size, &pad_size);
  }
  if (!ok) {
    ZLOG(ERROR) << "start"
                << " | model does not fit the network layout"
                << " ERROR: ret = " << WVPR_ERROR_START_FAIL;
    speaker_ = nullptr;
    heads_.clear();
    return WVPR_ERROR_START_FAIL;
  }
  Reserve(map_size, pad_size);
  MatchKeywordLines(sets, count);
  return WVPR_SUCCESS;
}

void Vpr_ShuffleV2_Fb40_iVector_fix::MatchKeywordLines(const ZUV_VPR_SET* sets, int count) {
  // Old names stay in place when no speaker model is bound; flush returns before reading them in
  // that case.
  if (speaker_ == nullptr) return;
  arc_names_.clear();
  const auto s = static_cast<std::size_t>(speaker_->subnet_count);
  int keyword_entries = 0;
  // An entry with a null resource counts towards the limit too. Both the entries examined and the
  // names collected are capped at the number of sub-networks.
  for (int i = 0; i < count && keyword_entries < speaker_->subnet_count && arc_names_.size() < s; ++i) {
    if (!TypeIs(sets[i], "ZUV_KEYWORD")) continue;
    ++keyword_entries;
    const auto* net = static_cast<const KeywordNet*>(sets[i].res);
    if (net == nullptr) {
      ZLOG(WARNING) << "Keyword Res is NULL, strType: " << sets[i].type << ", nId: " << sets[i].id;
      continue;
    }
    for (int a = 0; a < net->nArcNum && a < static_cast<int>(net->pArc.size()); ++a) {
      const char* line_name = net->name(net->pArc[a].nNameIdx);
      for (std::size_t j = 0; j < s && arc_names_.size() < s; ++j) {
        const char* sub = speaker_->keyword[j];
        if (sub != nullptr && std::strcmp(sub, line_name) == 0) arc_names_.emplace_back(sub);
      }
    }
  }
}

// Keeps models and buffers, so a flush after it still works.
int Vpr_ShuffleV2_Fb40_iVector_fix::stop() {
  PerfLogRpt trace("stop");
  return WVPR_SUCCESS;
}

// Takes the largest size over the sub-networks, so one buffer of this many floats fits whichever
// of them flush selects.
int Vpr_ShuffleV2_Fb40_iVector_fix::get_dim() const {
  if (speaker_ == nullptr) return 0;
  int dim = 0;
  for (int j = 0; j < speaker_->subnet_count; ++j) dim = std::max(dim, speaker_->subnets[j].out_size);
  return dim;
}

// For an index out of range, or without a speaker model, both outputs stay untouched, so the
// caller has to preset them.
void Vpr_ShuffleV2_Fb40_iVector_fix::get_keyword_info(int index, const char** name, float* threshold) const {
  if (speaker_ == nullptr || index < 0 || index >= speaker_->subnet_count) return;
  *name = speaker_->keyword[index];
  *threshold = speaker_->thresh[index];
}

// Leaves the output untouched in the same cases. The pointer refers into the bound model and is
// valid only as long as that model.
void Vpr_ShuffleV2_Fb40_iVector_fix::get_plda_res(const PldaRes** plda, int index) const {
  if (speaker_ == nullptr || index < 0 || index >= speaker_->subnet_count) return;
  *plda = &speaker_->subnets[index].plda;
}

// ---- flush --------------------------------------------------------------------------------------------

int Vpr_ShuffleV2_Fb40_iVector_fix::flush(const VprLPCC* store, const char* keyword, int keyword_length,
                                          int first, int end, int* index, float* embedding) {
  PerfLogRpt trace("flush");
  int code = WVPR_SUCCESS;
  for (const auto& [key, head] : heads_) {
    // Selects the score ending of UnitFullyConnect. It has to be set before each pass because the
    // speaker passes below switch it to true and it keeps its value between calls.
    speaker_pass_ = false;
    float* scores = key == kAgeHead ? age_ : gender_;
    const int r = calculate_ivector(head->subnets[0], *store, first, end, scores);
    // A failed head does not stop the rest; its code is returned unless a later failing pass
    // replaces it.
    if (r != WVPR_SUCCESS) code = r;
  }
  if (speaker_ == nullptr) return code;
  // Only the whole word "undefine" stands for no keyword; a prefix of it is a keyword like any other.
  const std::string_view text =
      keyword != nullptr && keyword_length > 0 ? std::string_view(keyword, std::size_t(keyword_length)) : "";
  if (!text.empty() && text != "undefine") {
    *index = -1;
    // The first sub-network with this name is used. If none matches, the index stays -1, the
    // embedding buffer is left as it was, and no error is added.
    for (int j = 0; j < speaker_->subnet_count; ++j) {
      const char* name = speaker_->keyword[j];
      if (name != nullptr && text == name) {
        *index = j;
        speaker_pass_ = true;
        const int r = calculate_ivector(speaker_->subnets[j], *store, first, end, embedding);
        if (r != WVPR_SUCCESS) *index = -1;  // nothing was computed
        return r != WVPR_SUCCESS ? r : code;
      }
    }
    ZLOG(INFO) << "WARNING: VPR RES is NOT found for \"" << text << "\" INFO: ret = " << 0;
    return code;
  }
  // The index names the last sub-network whose embedding the buffer holds.
  *index = -1;
  // The passes write the same buffer one after another. If sub-networks 0 and 2 are named and both
  // succeed, the index is 2; if 2 fails, its values are zeroed, the index is -1 and its code is
  // returned.
  for (int j = 0; j < speaker_->subnet_count; ++j) {
    const char* name = speaker_->keyword[j];
    bool named = false;
    for (const auto& n : arc_names_) named = named || (name != nullptr && n == name);
    if (!named) continue;
    speaker_pass_ = true;
    const int r = calculate_ivector(speaker_->subnets[j], *store, first, end, embedding);
    if (r != WVPR_SUCCESS) {
      code = r;
      *index = -1;
    } else {
      *index = j;
    }
  }
  return code;
}

int Vpr_ShuffleV2_Fb40_iVector_fix::calculate_ivector(const CnnVectorShuffleFixRes_Short& net,
                                                      const VprLPCC& store, int first, int end, float* out) {
  PerfLogRpt trace("calculate_ivector");
  // Cleared before any test, so that a failed pass leaves zeros and not an older result.
  std::fill(out, out + net.out_size, 0.0f);
  if (first >= end || store.get_fb_end() == 0 || store.dim() != kBands) {
    ZLOG(ERROR) << "calculate_ivector"
                << "| Fea Stack is Null"
                << " ERROR: ret = " << WVPR_ERROR_NO_FEATURE;
    return WVPR_ERROR_NO_FEATURE;
  }
  net_ = &net;
  // UnitSplit advances this counter at each pooling, so it has to restart with every network.
  pool_counter_ = 0;
  // The normalised input: (x - mean) * var >> 20, low 16 bits saturated to int8 (5 fraction bits).
  Shape s{1, std::min(end - first, kMaxFrames), kBands};
  std::int8_t* in = map_[0].data();
  for (int t = 0; t < s.frames; ++t) {
    const std::int32_t* x = store.get_fb_frame(first + t);
    for (int b = 0; b < kBands; ++b) {
      // A difference of 1024 with var 32768 gives 2^25, shifted down to 32, which is 1.0 at 5
      // fraction bits. The shifted value lies in -2048..2047, so the 16-bit cast changes nothing
      // and the saturation does the limiting.
      const std::int32_t y = static_cast<std::int32_t>(static_cast<std::uint32_t>(x[b] - net.mean[b]) *
                                                       static_cast<std::uint32_t>(net.var[b])) >>
                             20;
      in[t * kBands + b] =
          qel::Saturate<std::int8_t>(static_cast<std::int16_t>(static_cast<std::uint16_t>(y)));
    }
  }
  int r = 0;
  int cur = 0;
  for (ShuffleUnit u : kShuffleUnits) {
    // Two maps take turns as source and target, because units such as UnitSplit still read their
    // input while they write. Each unit moves r past its own records, and all but the last update
    // s to the shape they wrote.
    const std::int8_t* src = map_[cur].data();
    std::int8_t* dst = map_[1 - cur].data();
    int code = WVPR_SUCCESS;
    switch (u) {
      case kPure:
        code = UnitPureConv(src, dst, r, s);
        break;
      case kDouble:
        code = UnitDouble(src, dst, r, s);
        break;
      case kSplit:
        code = UnitSplit(src, dst, r, s);
        break;
      case kDeconv:
        code = UnitDeconv(src, dst, r, s);
        break;
      case kFc:
        code = UnitFullyConnect(src, r, s, out);
        break;
    }
    if (code != WVPR_SUCCESS) {
      // A unit can fail halfway when frames run out, so the output is cleared again here.
      std::fill(out, out + net.out_size, 0.0f);
      return code;
    }
    cur = 1 - cur;
  }
  return WVPR_SUCCESS;
}

// ---- units --------------------------------------------------------------------------------------------

int Vpr_ShuffleV2_Fb40_iVector_fix::UnitPureConv(const std::int8_t* in, std::int8_t* out, int& r, Shape& s) {
  PerfLogRpt trace("unit_pure_conv");
  // Expects one plane with 5 fraction bits, as calculate_ivector prepares it. ReLU is applied, so
  // the map handed on holds 0 to 127.
  const auto& l = net_->layers[r];
  Pad(in, pad_.data(), 1, s.frames, s.bands, l.pad_frames, l.pad_bands);
  calc_neon_cnn_kernel3x7_8bit(pad_.data(), l.weight, l, s.bands + 2, s.frames + 6, s.bands, s.frames,
                               acc_.data());
  RequantPlanes(acc_.data(), out, l.out_channels, s.positions(), l.bias,
                MakeRequant(5, net_->QWeight[r], net_->QBias[r], net_->QOut[r]), true);
  s.channels = l.out_channels;
  r += 1;
  return WVPR_SUCCESS;
}

// Reads the padded map the caller has put in pad_ and leaves it intact, which lets UnitDouble run
// it twice on one padding. The result keeps its sign, as no ReLU follows, and acc_ is overwritten.
void Vpr_ShuffleV2_Fb40_iVector_fix::Depthwise(int r, int in_bits, const Shape& s, std::int8_t* out) {
  const auto& l = net_->layers[r];
  cnn_convdw3x7s1_8bit(pad_.data(), l.weight, s.bands + 2, s.frames + 6, s.bands, s.frames, l.out_channels,
                       acc_.data());
  RequantPlanes(acc_.data(), out, l.out_channels, s.positions(), l.bias,
                MakeRequant(in_bits, net_->QWeight[r], net_->QBias[r], net_->QOut[r]), false);
}

// Goes through position-major order for the matrix kernel: the input to pos_, the sums to acc2_,
// then back to planes in acc_, where the bias is applied per channel.
void Vpr_ShuffleV2_Fb40_iVector_fix::Pointwise(int r, int in_bits, const std::int8_t* in, const Shape& s,
                                               std::int8_t* out) {
  const auto& l = net_->layers[r];
  Transpose(in, pos_.data(), l.in_channels, s.positions());
  calc_neon_cnn_kernel1x1_char_gemm(pos_.data(), l.weight, acc2_.data(), l, s.frames, s.bands);
  Transpose(acc2_.data(), acc_.data(), s.positions(), l.out_channels);
  RequantPlanes(acc_.data(), out, l.out_channels, s.positions(), l.bias,
                MakeRequant(in_bits, net_->QWeight[r], net_->QBias[r], net_->QOut[r]), true);
}

// The input is padded once for both branches. branch_[0] is free again as soon as the first
// pointwise step has read it, so the second depthwise step reuses it; the branch results wait in
// branch_[1] and branch_[2].
int Vpr_ShuffleV2_Fb40_iVector_fix::UnitDouble(const std::int8_t* in, std::int8_t* out, int& r, Shape& s) {
  const int c = s.channels;
  const int n = net_->layers[r + 3].out_channels;
  const int unit_bits = InBits(r);
  Pad(in, pad_.data(), c, s.frames, s.bands, 3, 1);
  Depthwise(r, unit_bits, s, branch_[0].data());
  Pointwise(r + 1, net_->QOut[r], branch_[0].data(), s, branch_[1].data());
  Depthwise(r + 2, unit_bits, s, branch_[0].data());
  Pointwise(r + 3, net_->QOut[r + 2], branch_[0].data(), s, branch_[2].data());
  Shuffle(branch_[1].data(), branch_[2].data(), out, n, s.positions());
  s.channels = 2 * n;
  r += 4;
  return WVPR_SUCCESS;
}

// Planes 0 to c - 1 are convolved and planes c to 2c - 1 pass unchanged. With c = 2 the output
// order is in2, conv0, in3, conv1.
int Vpr_ShuffleV2_Fb40_iVector_fix::UnitSplit(const std::int8_t* in, std::int8_t* out, int& r, Shape& s) {
  const int c = s.channels / 2;
  const int plane = s.positions();
  Pad(in, pad_.data(), c, s.frames, s.bands, 3, 1);
  Depthwise(r, InBits(r), s, branch_[0].data());
  Pointwise(r + 1, net_->QOut[r], branch_[0].data(), s, branch_[1].data());
  const bool pooled = net_->layers[r + 1].flags[0] != 0;
  // With pooling the shuffled map needs a buffer of its own, as MaxPool reads it while writing
  // out.
  std::int8_t* shuffled = pooled ? branch_[2].data() : out;
  Shuffle(in + c * plane, branch_[1].data(), shuffled, c, plane);
  if (pooled) {
    const auto& q = net_->layers[net_->layer_count + pool_counter_];
    const int frames = s.frames / q.stride_frames;
    const int bands = s.bands / 2;
    // The check in start covers kMaxFrames only. A 3-frame input halved twice goes 3, 1, 0 and
    // ends here.
    if (frames < 1 || bands < 1) return WVPR_ERROR_NO_FEATURE;
    MaxPool(shuffled, out, s.channels, s.frames, s.bands, q.stride_frames, 2, frames, bands);
    s.frames = frames;
    s.bands = bands;
    ++pool_counter_;
  }
  r += 2;
  return WVPR_SUCCESS;
}

// Each position p yields values 2p and 2p + 1 of an output plane, so a plane grows to twice its
// length.
int Vpr_ShuffleV2_Fb40_iVector_fix::UnitDeconv(const std::int8_t* in, std::int8_t* out, int& r, Shape& s) {
  PerfLogRpt trace("unit_deconv");
  const auto& l = net_->layers[r];
  const int c = l.out_channels;
  const int p = s.positions();
  Transpose(in, pos_.data(), s.channels, p);
  decov2x1_int8(pos_.data(), l.weight, acc16_.data(), p, c, s.channels);
  const Requant q = MakeRequant(InBits(r), net_->QWeight[r], net_->QBias[r], net_->QOut[r]);
  for (int ch = 0; ch < c; ++ch) {
    const std::int16_t bias = l.bias[ch];
    for (int i = 0; i < 2 * p; ++i) {
      const std::int16_t v = acc16_[ch * 2 * p + i];
      // Alignment and sum are kept to 16 bits and wrap: v = 20000 with g = 1 becomes 40000 - 65536
      // = -25536, which the clamp turns into 0. Doing this in 32 bits, as BiasedSum does, would
      // change the output.
      const std::int16_t sum = q.g > 0
                                   ? static_cast<std::int16_t>(static_cast<std::uint16_t>(v) << q.g) + bias
                                   : v + static_cast<std::int16_t>(static_cast<std::uint16_t>(bias) << -q.g);
      const std::int16_t t = static_cast<std::int16_t>(static_cast<std::int16_t>(sum) >> q.shift);
      out[ch * 2 * p + i] = static_cast<std::int8_t>(std::clamp<int>(t, 0, 127));
    }
  }
  s.channels = c;
  s.frames *= 2;
  r += 1;
  return WVPR_SUCCESS;
}

int Vpr_ShuffleV2_Fb40_iVector_fix::UnitFullyConnect(const std::int8_t* in, int& r, const Shape& s,
                                                     float* out) {
  const auto& f1 = net_->layers[r];
  const auto& f2 = net_->layers[r + 1];
  const int c = s.channels;
  const int total = s.positions();
  // Leaves out padding_frames_ positions at each end: 40 positions with a padding of 2 use
  // positions 2 to 37.
  const int n = total - 2 * padding_frames_;
  if (padding_frames_ < 0 || n <= 0) {
    ZLOG(ERROR) << "calculate_ivector"
                << "| Fea Stack is Null"
                << " ERROR: ret = " << WVPR_ERROR_NO_FEATURE;
    return WVPR_ERROR_NO_FEATURE;
  }
  // Statistics pooling: mean and deviation of each plane, in Qfc[0] fraction bits.
  const float scale = std::ldexp(1.0f, net_->Qfc[0] - net_->QOut[r - 1]);
  // Negative values move down by one before conversion. With truncation toward zero, -2.5 becomes
  // -3, and so does the whole value -2.0.
  auto to_int8 = [scale](float v) {
    float x = v * scale;
    if (x < 0) x -= 1.0f;
    return static_cast<std::int8_t>(std::clamp(qel::TruncSat32(x), -128, 127));
  };
  std::int8_t* pooled = pos_.data();
  for (int ch = 0; ch < c; ++ch) {
    const std::int8_t* p = in + ch * total + padding_frames_;
    std::int64_t sum = 0;
    for (int i = 0; i < n; ++i) sum += p[i];
    const float mean = static_cast<float>(static_cast<double>(sum) / n);
    // The squares are divided by n, not n - 1, so a single position gives a deviation of 0 and no
    // division by zero.
    float squares = 0.0f;
    for (int i = 0; i < n; ++i) squares += (p[i] - mean) * (p[i] - mean);
    // Means fill entries 0 to c - 1 and deviations c to 2c - 1, together the 2c inputs that
    // Walk::Fc requires of f1.
    pooled[ch] = to_int8(mean);
    pooled[c + ch] = to_int8(std::sqrt(squares / static_cast<float>(n)));
  }
  const int q0 = net_->Qfc[0];
  const int q1 = net_->Qfc[1];
  calc_neon_cnn_kernel1x1_char_2(pooled, f1.weight, f1, 1, 1, acc_.data());
  if (speaker_pass_) {
    std::int8_t* hidden = branch_[0].data();
    RequantPlanes(acc_.data(), hidden, f1.out_channels, 1, f1.bias,
                  MakeRequant(q0, net_->QWeight[r], net_->QBias[r], q1), true);
    // Reuses acc_, which is possible because the first layer's sums are already requantised into
    // hidden.
    calc_neon_cnn_kernel1x1_char_2(hidden, f2.weight, f2, 1, 1, acc_.data());
    const Requant q = MakeRequant(q1, net_->QWeight[r + 1], net_->QBias[r + 1], 0);
    // The embedding is the biased sum divided by 2^m: with m = 12 a sum of 4096 gives 1.0. No
    // activation follows, so values keep their sign.
    const float unit = static_cast<float>(1.0 / std::ldexp(1.0, q.m));
    for (int k = 0; k < f2.out_channels; ++k)
      out[k] = static_cast<float>(BiasedSum(acc_[k], f2.bias[k], q.g)) * unit;
  } else {
    const Requant q = MakeRequant(q0, net_->QWeight[r], net_->QBias[r], 0);
    const float unit = 1.0f / std::ldexp(1.0f, net_->QBias[r]);
    float* z = reinterpret_cast<float*>(acc2_.data());
    for (int k = 0; k < f1.out_channels; ++k) {
      // fma rounds once, so replacing it with a separate multiplication and addition can change
      // the last bit of the scores.
      z[k] = std::fma(static_cast<float>(BiasedSum(acc_[k], f1.bias[k], q.g)), unit * f1.bn_scale[k],
                      f1.bn_shift[k]);
    }
    // Three elements are enough because start accepts only heads with 2 or 3 outputs.
    float logits[3];
    calc_floatIn_charWeight_floatOut_add_bias(z, f2.weight, net_->QWeight[r + 1], net_->QBias[r + 1], f2,
                                              logits);
    float weights[3];
    float sum = 0.0f;
    for (int k = 0; k < f2.out_channels; ++k) {
      weights[k] = HeadWeight(logits[k]);
      sum += weights[k];
    }
    // Every logit below the table's floor: no class is preferred.
    for (int k = 0; k < f2.out_channels; ++k) {
      // Weights 3 and 1 give 0.75 and 0.25. With a sum of 0, two classes get 0.5 each, which also
      // avoids dividing by zero.
      out[k] = sum > 0.0f ? weights[k] / sum : 1.0f / static_cast<float>(f2.out_channels);
    }
  }
  r += 2;
  return WVPR_SUCCESS;
}

// ---- result piece -------------------------------------------------------------------------------------

int Vpr_ShuffleV2_Fb40_iVector_fix::get_age_gender_rlt(char* text, int capacity) const {
  // Formats the scores left by the latest flush, age before gender, and only for heads that are
  // bound. With none bound the text is empty.
  int written = 0;
  if (text == nullptr || capacity <= 0) return WVPR_SUCCESS;
  text[0] = '\0';
  if (heads_.count(kAgeHead)) {
    // Each piece starts with a comma, ready to follow an earlier JSON element. Text beyond
    // capacity - 1 characters is cut, while the return value stays WVPR_SUCCESS.
    WriteScores(text, capacity, &written,
                ",{\"age\":[{\"child\":\"%.4f\",\"middle\":\"%.4f\",\"old\":\"%.4f\"}]}", age_, 3);
  }
  if (heads_.count(kGenderHead)) {
    WriteScores(text, capacity, &written, ",{\"gender\":[{\"female\":\"%.4f\",\"male\":\"%.4f\"}]}", gender_,
                2);
  }
  return WVPR_SUCCESS;
}

}  // namespace ZUV
