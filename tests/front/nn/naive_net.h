// A plain evaluation of the carried graphs, written apart from the runtime: it reads the JSON nodes and the
// records itself and computes every layer by its formula, one value at a time, in kernel mode 2.
#pragma once

#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace qel::nn::testing {

// Keeps a record's values as raw bytes and decodes them on request. The caller picks the accessor
// that fits the element size; none of them checks the type or the index.
struct NaiveRecord {
  std::vector<std::int32_t> dims;
  int size = 4;
  std::vector<char> bytes;
  float f(std::size_t i) const {
    float v;
    // Copied out because a char buffer may not be read through a float pointer.
    std::memcpy(&v, bytes.data() + 4 * i, 4);
    return v;
  }
  std::int32_t i32(std::size_t i) const {
    std::int32_t v;
    std::memcpy(&v, bytes.data() + 4 * i, 4);
    return v;
  }
  // Plain char may be unsigned on some platforms; the cast makes byte 0xFF read as -1 and not 255.
  int i8(std::size_t i) const { return static_cast<signed char>(bytes[i]); }
};

// Parses the blob once, then evaluates the nodes in listed order on each Step. Memory layers carry
// history from one call to the next, so periods must be fed in sequence and a new stream needs a
// new object.
class NaiveNet {
 public:
  // Expects an intact blob and checks no lengths: a 4-byte length, the graph text, another 4-byte
  // length, then the records. A record is a 64-byte name ended by a zero, six integers (element
  // size, number of dimensions, up to four dimensions) and the values.
  explicit NaiveNet(const std::vector<char>& blob) {
    std::uint32_t n, m;
    std::memcpy(&n, blob.data(), 4);
    std::memcpy(&m, blob.data() + 4 + n, 4);
    doc_.Parse(std::string(blob.data() + 4, n).c_str());
    std::size_t p = 8 + n;
    while (p < 8 + n + m) {
      std::string name(blob.data() + p);
      NaiveRecord r;
      std::int32_t hdr[6];
      std::memcpy(hdr, blob.data() + p + 64, 24);
      r.size = hdr[0];
      std::size_t count = 1;
      for (int d = 0; d < hdr[1]; ++d) {
        r.dims.push_back(hdr[2 + d]);
        count *= static_cast<std::size_t>(hdr[2 + d]);
      }
      r.bytes.assign(blob.data() + p + 88, blob.data() + p + 88 + count * r.size);
      records_[name] = r;
      p += 88 + count * r.size;
    }
    const auto& nodes = doc_["nodes"];
    values_.resize(nodes.Size());
    memory_.resize(nodes.Size());
    frames_.assign(nodes.Size(), 0);
  }

  // One period: returns the value vector of every node.
  const std::vector<std::vector<float>>& Step(const std::vector<float>& in0, const std::vector<float>& in1) {
    const auto& nodes = doc_["nodes"];
    for (rapidjson::SizeType i = 0; i < nodes.Size(); ++i) {
      const auto& node = nodes[i];
      const std::string op = node["op"].GetString();
      std::vector<std::size_t> in;
      for (const auto& v : node["inputs"].GetArray()) in.push_back(v.GetUint());
      const std::string name = node.HasMember("name") ? node["name"].GetString() : "";
      auto& out = values_[i];
      if (op == "null") {
        // The first input has to be node 0; any other null node receives the second.
        out = i == 0 ? in0 : in1;
      } else if (op == "FC") {
        out = Fc(name, values_[in[0]], node["attrs"]["group"][0].GetUint());
      } else if (op == "Relu") {
        out = values_[in[0]];
        for (float& v : out) v = v < 0 ? 0 : v;
      } else if (op == "Clip") {
        const auto& a = node["attrs"];
        // A limit written as an integer counts as 0, matching how the runtime treats it.
        const float lo = a.HasMember("min") && a["min"].IsDouble() ? float(a["min"].GetDouble()) : 0.0f;
        const float hi = a.HasMember("max") && a["max"].IsDouble() ? float(a["max"].GetDouble()) : 0.0f;
        out = values_[in[0]];
        for (float& v : out) v = std::min(std::max(v, lo), hi);
      } else if (op == "Concat") {
        out = values_[in[0]];
        out.insert(out.end(), values_[in[1]].begin(), values_[in[1]].end());
      } else if (op == "FSMN") {
        // The second input supplies its memory sums, not its output. They are already from this
        // period, because that node comes earlier in the list.
        out = Fsmn(i, name, values_[in[0]], in.size() > 1 ? &memory_[in[1]] : nullptr);
      } else if (op == "BatchNorm") {
        out = values_[in[0]];
        for (std::size_t c = 0; c < out.size(); ++c) {
          const float var = static_cast<float>(double(R(name, "running_var").f(c)) + 0.00001);
          const float scale = R(name, "weight").f(c) / std::sqrt(var);
          // Folds the mean into the bias, so each value costs one fused step. With mean 2,
          // variance 4, weight 1 and bias 0, scale is about 0.5 and bias about -1, so 6 becomes
          // about 2.
          const float bias = std::fma(-R(name, "running_mean").f(c), scale, R(name, "bias").f(c));
          out[c] = std::fma(scale, out[c], bias);
        }
      } else if (op == "Sigmoid") {
        out = values_[in[0]];
        for (float& v : out) v = 1.0f / (std::exp(-v) + 1.0f);
      }
    }
    // Refers to live storage that the next Step overwrites; copy it to compare periods.
    return values_;
  }

  const NaiveRecord& R(const std::string& layer, const std::string& what) const {
    return records_.at(layer + "." + what);
  }

 private:
  // Rounds halves upwards and then saturates: at scale 16, an input of 10 gives 160 and is held at
  // 127.
  static int Code(float v, float s) {
    const float t = std::floor(std::fma(v, s, 0.5f));
    return static_cast<int>(std::min(std::max(t, -128.0f), 127.0f));
  }
  static float Requantise(std::int64_t sum, float sx, float sw, float so) {
    // The sum is reduced to 32 bits first, as an integer accumulator would wrap.
    const auto wrapped = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum));
    // With sx 8, sw 4 and so 16 the factor is 0.5, so a sum of 100 becomes code 50 and returns
    // 3.125.
    float q = std::floor(std::fma(static_cast<float>(wrapped), so / (sx * sw), 0.5f));
    q = std::min(std::max(q, -128.0f), 127.0f);
    return q * (1.0f / so);
  }

  std::vector<float> Fc(const std::string& name, const std::vector<float>& x, std::size_t groups) const {
    const NaiveRecord& w = R(name, "weight");
    const std::size_t outs = w.dims[0], per = w.dims[1];
    const float sx = R(name, "scale_x").f(0), sw = R(name, "scale_w").f(0), so = R(name, "scale_o").f(0);
    const bool bias = records_.count(name + ".bias") != 0;
    std::vector<float> y(outs);
    for (std::size_t o = 0; o < outs; ++o) {
      // With 64 outputs in 4 groups, output 20 falls in group 1 and reads the second run of per
      // inputs. The number of groups must divide the outputs.
      const std::size_t g = o / (outs / groups);
      std::int64_t sum = bias ? R(name, "bias").i32(o) : 0;
      for (std::size_t k = 0; k < per; ++k) sum += Code(x[g * per + k], sx) * w.i8(o * per + k);
      y[o] = Requantise(sum, sx, sw, so);
    }
    return y;
  }

  // Output and memory sums of a memory layer; history of input codes and skip inputs kept per node.
  std::vector<float> Fsmn(std::size_t node, const std::string& name, const std::vector<float>& x,
                          const std::vector<float>* cross) {
    const NaiveRecord& w = R(name, "weight");
    const std::size_t c = w.dims[0], taps = w.dims[3];
    // The subtraction is unsigned, so a layer needs at least 21 taps; 41 taps give a delay of 10
    // periods.
    const std::size_t delay = (taps - 21) / 2;
    const float sx = R(name, "scale_x").f(0), sw = R(name, "scale_w").f(0), so = R(name, "scale_o").f(0);
    auto& st = state_[node];
    std::vector<int> codes(c);
    // Only the codes drop negative inputs; the skip path below uses the input as it came.
    for (std::size_t i = 0; i < c; ++i) codes[i] = Code(std::max(x[i], 0.0f), sx);
    st.codes.push_back(codes);
    st.inputs.push_back(x);
    // Zeros stand in for an absent second input, keeping the three histories equally long.
    st.cross.push_back(cross ? *cross : std::vector<float>(c, 0.0f));
    const std::size_t t = frames_[node]++;
    std::vector<float> m(c, 0.0f), y(c);
    if (t >= delay) {
      for (std::size_t ch = 0; ch < c; ++ch) {
        std::int64_t sum = 0;
        // The newest code meets the last weight. Stopping at k = t treats periods before the start
        // as zero.
        for (std::size_t k = 0; k < taps && k <= t; ++k) {
          sum += st.codes[st.codes.size() - 1 - k][ch] * w.i8(ch * taps + (taps - 1 - k));
        }
        m[ch] = Requantise(sum, sx, sw, so);
      }
    }
    for (std::size_t ch = 0; ch < c; ++ch) {
      const bool old = t >= delay;
      // With a delay of 10, period 12 adds the input of period 2; the first ten periods output
      // only zeros.
      const float skip = old ? st.inputs[st.inputs.size() - 1 - delay][ch] : 0.0f;
      y[ch] = m[ch] + skip;
      if (cross) y[ch] += old ? st.cross[st.cross.size() - 1 - delay][ch] : 0.0f;
    }
    // Stores the sums without the skip terms, for later memory layers in the same period.
    memory_[node] = m;
    return y;
  }

  // Grows by one entry per period and is not trimmed, so long runs cost memory.
  struct FsmnState {
    std::vector<std::vector<int>> codes;
    std::vector<std::vector<float>> inputs, cross;
  };
  rapidjson::Document doc_;
  std::map<std::string, NaiveRecord> records_;
  std::vector<std::vector<float>> values_, memory_;
  std::vector<std::size_t> frames_;
  std::map<std::size_t, FsmnState> state_;
};

}  // namespace qel::nn::testing
