// The F(2 x 2, 3 x 3) transform of 8-bit 3 x 3 kernels: U = G g G' with G twice the usual kernel
// transform, so each value is four times the usual one; tables laid out for eight, four and single
// output channels at a time.
#include <cstddef>

#include "zuv/include/vpr/vpr_fully_fix_res.h"

namespace ZUV {

void conv3x3s1_winograd23_transform_kernel_int8_neon(const std::int8_t* kernels,
                                                     std::vector<std::vector<std::int16_t>>& tables, int inch,
                                                     int outch) {
  static constexpr std::int16_t G[4][3] = {{2, 0, 0}, {1, 1, 1}, {1, -1, 1}, {0, 0, 2}};
  const auto n = std::size_t(inch) * std::size_t(outch);
  std::vector<std::int16_t> all(n * 16);
  for (std::size_t k = 0; k < n; ++k) {
    const std::int8_t* g = kernels + k * 9;
    std::int16_t t[4][3];
    for (int j = 0; j < 4; ++j)
      for (int m = 0; m < 3; ++m)
        t[j][m] = std::int16_t(G[j][0] * g[m * 3] + G[j][1] * g[m * 3 + 1] + G[j][2] * g[m * 3 + 2]);
    for (int j = 0; j < 4; ++j) {
      for (int i = 0; i < 4; ++i)
        all[k * 16 + std::size_t(4 * j + i)] =
            std::int16_t(t[j][0] * G[i][0] + t[j][1] * G[i][1] + t[j][2] * G[i][2]);
    }
  }
  const int blocks = outch / 8 + (outch % 8) / 4 + outch % 4;
  for (int r = 0; r < 4; ++r) {
    std::vector<std::int16_t> table(std::size_t(blocks) * 32 * std::size_t(inch), 0);
    auto put = [&](int block, int q, int slot, int p) {
      const std::int16_t* v = all.data() + (std::size_t(p) * std::size_t(inch) + std::size_t(q)) * 16 + 4 * r;
      std::int16_t* dst =
          table.data() + (std::size_t(block) * std::size_t(inch) + std::size_t(q)) * 32 + 4 * slot;
      for (int i = 0; i < 4; ++i) dst[i] = v[i];
    };
    int p = 0;
    for (; p + 7 < outch; p += 8)
      for (int q = 0; q < inch; ++q)
        for (int s = 0; s < 8; ++s) put(p / 8, q, s, p + s);
    for (; p + 3 < outch; p += 4)
      for (int q = 0; q < inch; ++q)
        for (int s = 0; s < 4; ++s) put(p / 8 + (p % 8) / 4, q, s, p + s);
    for (; p < outch; ++p)
      for (int q = 0; q < inch; ++q) put(p / 8 + (p % 8) / 4 + p % 4, q, 0, p);
    tables.push_back(std::move(table));
  }
}

}  // namespace ZUV
