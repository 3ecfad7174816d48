#include "zuv/source/w_dec/dec_confidence.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "zuv/source/w_dec/dec_log.h"

namespace ZUV {
namespace {

// e^(k/10 - 15) for k = 0..150, to six decimal places.
const std::array<float, 151>& TabE() {
  static const std::array<float, 151> table = [] {
    std::array<float, 151> t{};
    for (int k = 0; k <= 150; ++k)
      t[k] = static_cast<float>(std::round(std::exp(k / 10.0 - 15.0) * 1e6) / 1e6);
    return t;
  }();
  return table;
}

std::int32_t Shl(std::int32_t v, int n) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << n);
}
std::int32_t WrapAdd(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t WrapMul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}
bool ShiftOk(int n) { return n >= 0 && n < 32; }

void LogZero(const std::string& text) { declog::Error(text + " ERROR: ret = 0"); }

}  // namespace

void ConfidenceHistory::start(int w) {
  width = std::max(w, 0);
  rows.assign(static_cast<std::size_t>(kConfidenceHistoryRows) * width, 0);
  pos = 0;
}

void ConfidenceHistory::push(const std::int16_t* frame) {
  if (width == 0 || !frame) return;
  std::memcpy(&rows[static_cast<std::size_t>(pos) * width], frame, sizeof(std::int16_t) * width);
  pos = (pos + 1) % kConfidenceHistoryRows;
}

int buildInput_max_state(ConfidenceHistory& h, std::span<const std::uint8_t> durations,
                         const std::int16_t* bounds, std::vector<std::int32_t>& input) {
  const int d = h.width;
  const int n = static_cast<int>(durations.size());
  std::vector<std::int32_t> means(static_cast<std::size_t>(n) * d, 0);
  int read = h.pos;  // walks back from the newest row
  for (int s = n - 1; s >= 0; --s) {
    const int frames = durations[s] < 128 ? durations[s] : durations[s] - 256;  // stored as signed bytes
    if (frames <= 0) continue;
    std::vector<std::int32_t> sum(d, 0);
    for (int k = 0; k < frames; ++k) {
      read = (read - 1 + kConfidenceHistoryRows) % kConfidenceHistoryRows;
      const std::int16_t* row = &h.rows[static_cast<std::size_t>(read) * d];
      for (int j = 0; j < d; ++j) sum[j] += row[j];
    }
    for (int j = 0; j < d; ++j) means[static_cast<std::size_t>(s) * d + j] = sum[j] / frames;
    h.pos = read;  // the frames that follow overwrite the examined keyword
  }
  std::vector<std::int32_t> seg_rows, seg_dur;
  int state = 0;
  for (int i = 0; state < n; ++i) {
    int count = i + 1 < kConfidenceBounds ? bounds[i + 1] - bounds[i] : 0;
    if (count <= 0) count = n - state;
    count = std::min(count, n - state);
    std::int32_t dur = 0;
    std::vector<std::int32_t> row(means.begin() + static_cast<std::ptrdiff_t>(state) * d,
                                  means.begin() + static_cast<std::ptrdiff_t>(state + 1) * d);
    for (int s = state; s < state + count; ++s) {
      for (int j = 0; j < d; ++j) row[j] = std::max(row[j], means[static_cast<std::size_t>(s) * d + j]);
      dur += static_cast<std::int8_t>(durations[s]);
    }
    seg_rows.insert(seg_rows.end(), row.begin(), row.end());
    seg_dur.push_back(dur);
    state += count;
  }
  input = std::move(seg_rows);
  input.insert(input.end(), seg_dur.begin(), seg_dur.end());
  return static_cast<int>(seg_dur.size());
}

std::vector<std::int32_t> RunConfidenceNet(const DNNMemResDecConfidenceFix& net,
                                           std::vector<std::int32_t> input) {
  const int layers = net.nlayers;
  if (layers < 1 || layers > DNNMemResDecConfidenceFix::kMaxLayers) return {};
  const std::size_t in = input.size();
  const auto& ns = net.norm_shift;
  const int up = ns[0] - ns[1];
  const int down = ns[2] + ns[3] - net.in_shift;
  if (!ShiftOk(up) || !ShiftOk(down) || net.mean.size() < in || net.var.size() < in) return {};
  std::vector<std::int8_t> x(in);
  for (std::size_t j = 0; j < in; ++j) {
    const std::int64_t wide = static_cast<std::int64_t>(input[j]) << up;
    const std::int32_t v = static_cast<std::int32_t>(std::clamp<std::int64_t>(wide, INT32_MIN, INT32_MAX));
    const std::int32_t scaled = WrapMul(WrapAdd(v, -net.mean[j]), net.var[j]) >> down;
    x[j] = static_cast<std::int8_t>(std::clamp(scaled, -128, 127));
  }
  std::vector<std::int32_t> y;
  for (int l = 0; l < layers; ++l) {
    const std::size_t rows = static_cast<std::size_t>(std::max(net.layer_dim[l], 0));
    const int p = net.shift[l][0];
    const int q = net.shift[l][1];
    if (rows == 0 || net.weights[l].size() != rows * x.size() || net.bias[l].size() < rows ||
        !ShiftOk(p - q) || !ShiftOk(p))
      return {};
    y.assign(rows, 0);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::int8_t* w = &net.weights[l][r * x.size()];
      std::int32_t acc = 0;
      for (std::size_t c = 0; c < x.size(); ++c) acc += w[c] * x[c];
      y[r] = acc;
    }
    if (l == layers - 1) {
      for (std::size_t r = 0; r < rows; ++r) y[r] = WrapAdd(net.bias[l][r], Shl(y[r], p - q)) >> p;
      return y;
    }
    const int a = p - net.act_shift[l];
    if (!ShiftOk(a)) return {};
    x.assign(rows, 0);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::int32_t v = std::max(WrapAdd(Shl(y[r], p - q), net.bias[l][r]), 0) >> a;
      x[r] = static_cast<std::int8_t>(std::min(v, 127));
    }
  }
  return y;
}

void vec_softmax(const std::int32_t* values, float* out, int count) {
  if (count < 1) return;
  const std::int32_t m = *std::max_element(values, values + count);
  float sum = 0.0f;
  for (int i = 0; i < count; ++i) {
    const float d = static_cast<float>(static_cast<std::int64_t>(values[i]) - m);
    out[i] = d <= -15.0f ? 0.0f : TabE()[static_cast<int>(std::trunc((d + 15.0f) * 10.0f + 0.5f))];
    sum += out[i];
  }
  for (int i = 0; i < count; ++i) out[i] /= sum;
}

int is_false_wakeup(std::span<const ZuvMemResBase* const> nets, const char* keyword, std::int32_t iduration,
                    ConfidenceHistory& h, std::span<const std::uint8_t> durations, const std::int16_t* bounds,
                    float& confidence, std::vector<std::int32_t>* dumped, int* segments) {
  if (nets.empty()) {
    LogZero("is_false_wakeup | have not dec confidenceRes");
    return 0;
  }
  if (iduration > 255) {
    LogZero("is_false_wakeup | duration too big, is " + std::to_string(iduration));
    return 0;
  }
  // The network that lists the keyword judges it.
  const DNNMemResDecConfidenceFix* net = nullptr;
  for (const ZuvMemResBase* any : nets) {
    const auto* candidate = dynamic_cast<const DNNMemResDecConfidenceFix*>(any);
    if (candidate == nullptr) continue;
    const int count = std::clamp(candidate->keyword_num, 0, DNNMemResDecConfidenceFix::kMaxKeywords);
    for (int k = 0; k < count && !net && keyword; ++k)
      if (std::strncmp(candidate->keyword[k].data(), keyword, 32) == 0 && std::strlen(keyword) < 32)
        net = candidate;
    if (net) break;
  }
  if (!net) {
    LogZero("keyword not in decConfidence res");
    return 0;
  }
  if (h.width == 0 || durations.empty()) {
    LogZero("is_false_wakeup | dec confidence type err");
    return 0;
  }
  std::vector<std::int32_t> input;
  const int s = buildInput_max_state(h, durations, bounds, input);
  if (dumped) *dumped = input;
  if (segments) *segments = s;
  const std::vector<std::int32_t> logits = RunConfidenceNet(*net, std::move(input));
  if (logits.size() < 2) {
    LogZero("is_false_wakeup | network does not fit its input");
    return 0;
  }
  std::vector<float> out(logits.size());
  vec_softmax(logits.data(), out.data(), static_cast<int>(out.size()));
  confidence = out[1];
  return confidence <= net->thresh ? 1 : 0;
}

}  // namespace ZUV

namespace ZUV {

void DumpConfidenceInput(const std::string& path, const std::vector<std::int32_t>& input, int segments,
                         int d) {
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return;
  for (int i = 0; i < segments; ++i) {
    for (int j = 0; j < d; ++j)
      std::fprintf(f, j + 1 < d ? "%d " : "%d\n", input[static_cast<std::size_t>(i) * d + j]);
  }
  for (int i = 0; i < segments; ++i)
    std::fprintf(f, "%d ", input[static_cast<std::size_t>(segments) * d + i]);
  std::fclose(f);
}

}  // namespace ZUV

namespace spZuv {

bool is_dir_exist(const char* path) {
  struct stat st {};
  return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int path_to_dir_tree(const char* path, std::vector<std::string>& out) {
  if (!path || !*path) return -1;
  const std::string p = path;
  std::size_t i = 0;
  if (p.size() > 2) {
    if (p[0] == '/') {
      i = 1;
    } else if (p[0] == '\\' && p[1] == '\\') {
      i = 2;
    } else if (p[1] == ':') {
      i = 3;
    }
  }
  for (; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/' && p[i] != '\\') continue;
    out.push_back(p.substr(0, i));
    if (i + 1 == p.size()) break;
  }
  return 0;
}

}  // namespace spZuv
