// Model variable tables and containers written by the network tests: seeded elements, the fixed-offset
// variable table that the model builders parse, and the LSTM container around it.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "zuv/source/w_res/util/packed.h"

namespace ZUV::test {

using Bytes = std::vector<std::uint8_t>;

struct Var {
  std::string name, type;
  int rows, cols;  // run length, run count
  Bytes data;
  int qa = 0, qb = 0;
};

template <typename T>
Var MakeVar(const std::string& name, const char* type, int rows, int cols, const std::vector<T>& v,
            int qa = 0, int qb = 0) {
  Var out{name, type, rows, cols, Bytes(v.size() * sizeof(T)), qa, qb};
  std::memcpy(out.data.data(), v.data(), out.data.size());
  return out;
}

inline void Put(Bytes& b, std::size_t at, const void* p, std::size_t n) { std::memcpy(b.data() + at, p, n); }

// The 13400-byte variable table followed by the variables' elements.
inline Bytes Table(const std::string& type, const std::vector<Var>& vars,
                   const std::vector<std::pair<std::string, std::string>>& params = {}) {
  Bytes t(13400, 0);
  const std::int32_t nparams = static_cast<std::int32_t>(params.size());
  Put(t, 12372, &nparams, 4);
  for (std::size_t i = 0; i < params.size(); ++i) {
    Put(t, 12376 + 16 * i, params[i].first.data(), params[i].first.size());
    Put(t, 12888 + 16 * i, params[i].second.data(), params[i].second.size());
  }
  Put(t, 16, type.data(), type.size());
  const std::int32_t count = static_cast<std::int32_t>(vars.size());
  Put(t, 48, &count, 4);
  for (std::size_t i = 0; i < vars.size(); ++i) {
    Put(t, 84 + 4 * i, &vars[i].rows, 4);
    Put(t, 596 + 4 * i, &vars[i].cols, 4);
    Put(t, 1108 + 64 * i, vars[i].name.data(), vars[i].name.size());
    Put(t, 9300 + 8 * i, vars[i].type.data(), vars[i].type.size());
    Put(t, 11348 + 4 * i, &vars[i].qa, 4);
    Put(t, 11860 + 4 * i, &vars[i].qb, 4);
  }
  for (const Var& v : vars) t.insert(t.end(), v.data.begin(), v.data.end());
  return t;
}

template <typename T>
std::vector<T> Seeded(std::mt19937& g, std::size_t n, double lo, double hi) {
  std::uniform_real_distribution<double> d(lo, hi);
  std::vector<T> v(n);
  for (auto& x : v) x = static_cast<T>(d(g));
  return v;
}

// An LSTM container: a leading sub-block the builder skips, then "ENN_PARAM" with 104 unread bytes
// before the variable table.
inline Bytes LstmContainer(const std::vector<Var>& vars) {
  Bytes blocks;
  auto append = [&blocks](const char* name, const Bytes& data) {
    Res_Header_V3 h;
    h.name = name;
    h.data_length = data.size();
    const auto bytes = h.Write();
    blocks.insert(blocks.end(), bytes.begin(), bytes.end());
    blocks.insert(blocks.end(), data.begin(), data.end());
  };
  append("ENN_MODEL", Bytes(10, 1));
  Bytes param(104, 7);
  const Bytes table = Table("ANY", vars);
  param.insert(param.end(), table.begin(), table.end());
  append("ENN_PARAM", param);
  Res_Header_V3 outer;
  outer.name = "MLP_LSTM";
  outer.sub_blocks = 2;
  outer.data_length = blocks.size();
  const auto head = outer.Write();
  Bytes out(head.size() + blocks.size());
  std::memcpy(out.data(), head.data(), head.size());
  std::memcpy(out.data() + head.size(), blocks.data(), blocks.size());
  return out;
}

// A [N][K] weight matrix in the order the pointwise product reads it: blocks of 8 rows interleaved
// column by column, then the rows past the last whole block as they are.
inline std::vector<std::int8_t> PackColumns(const std::vector<std::int8_t>& w, int N, int K) {
  std::vector<std::int8_t> packed;
  for (int j = 0; j < N / 8; ++j) {
    for (int k = 0; k < K; ++k)
      for (int n = 0; n < 8; ++n) packed.push_back(w[(8 * j + n) * K + k]);
  }
  for (int n = N / 8 * 8; n < N; ++n)
    for (int k = 0; k < K; ++k) packed.push_back(w[n * K + k]);
  return packed;
}

}  // namespace ZUV::test
