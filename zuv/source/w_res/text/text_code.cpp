#include "zuv/include/res_loader/text_code.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

struct CodePair {
  unsigned short key, value;
};
#include "gbk_tables.inc"

template <std::size_t N>
int Find(const CodePair (&table)[N], unsigned short key) {
  const auto* end = table + N;
  const auto* it =
      std::lower_bound(table, end, key, [](const CodePair& p, unsigned short k) { return p.key < k; });
  return it != end && it->key == key && it->value != 0 ? static_cast<int>(it - table) : -1;
}

}  // namespace

int IsGBKCode(unsigned short gbk) { return Find(kGbkToUcs, gbk); }
int IsUniCode(unsigned short code) { return Find(kUcsToGbk, code); }
unsigned short GB2Unicode(unsigned short gbk) {
  const int i = IsGBKCode(gbk);
  return i < 0 ? 0 : kGbkToUcs[i].value;
}
unsigned short Unicode2GB(unsigned short code) {
  const int i = IsUniCode(code);
  return i < 0 ? 0 : kUcsToGbk[i].value;
}

int gbk2wchar(const char* src, int len, unsigned short* dst, int count) {
  int n = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  for (int i = 0; i < len && n + 1 < count;) {
    if (s[i] < 0x80) {
      dst[n++] = s[i++];
      continue;
    }
    if (i + 1 >= len) break;  // a lead byte without its trail byte is dropped
    if (const unsigned short u = GB2Unicode(static_cast<unsigned short>(s[i] << 8 | s[i + 1])); u != 0)
      dst[n++] = u;
    i += 2;
  }
  if (count > 0) dst[n] = 0;
  return n;
}

int wchar2gbk(const unsigned short* src, int count, char* dst, int len) {
  int n = 0;
  for (int i = 0; i < count; ++i) {
    if (src[i] < 0x80) {
      if (n + 1 >= len) break;
      dst[n++] = static_cast<char>(src[i]);
      continue;
    }
    if (n + 2 >= len) break;
    if (const unsigned short g = Unicode2GB(src[i]); g != 0) {
      dst[n++] = static_cast<char>(g >> 8);
      dst[n++] = static_cast<char>(g & 0xff);
    }
  }
  if (len > 0) dst[n] = 0;
  return n;
}

int ucs2utf8(unsigned short u, char* dst) {
  int n;
  if (u < 0x80) {
    dst[0] = static_cast<char>(u), n = 1;
  } else if (u < 0x800) {
    dst[0] = static_cast<char>(0xC0 | u >> 6), dst[1] = static_cast<char>(0x80 | (u & 0x3F)), n = 2;
  } else {
    dst[0] = static_cast<char>(0xE0 | u >> 12), dst[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    dst[2] = static_cast<char>(0x80 | (u & 0x3F)), n = 3;
  }
  dst[n] = 0;
  return n;
}

int ucs2utf8s(const unsigned short* src, char* dst) {
  int n = 0;
  dst[0] = 0;
  for (; *src != 0; ++src) n += ucs2utf8(*src, dst + n);
  return n;
}

int utf8ucs2(const char* src, unsigned short* dst) {
  const auto* s = reinterpret_cast<const unsigned char*>(src);
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  unsigned short u = s[0];
  int used = 1;
  if (s[0] >= 0xC0 && s[0] <= 0xDF && cont(s[1])) {
    u = static_cast<unsigned short>((s[0] & 0x1F) << 6 | (s[1] & 0x3F)), used = 2;
  } else if (s[0] >= 0xE0 && s[0] <= 0xEF && cont(s[1]) && cont(s[2])) {
    u = static_cast<unsigned short>((s[0] & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F)), used = 3;
  }
  if (dst != nullptr) *dst = u;
  return used;
}

int utf8ucs2s(const char* src, unsigned short* dst, int count) {
  int n = 0;
  while (n < count && *src != 0) src += utf8ucs2(src, dst + n++);
  dst[n] = 0;
  return n;
}

int ucs2utf8(unsigned short* src, int, char* dst, int) { return ucs2utf8s(src, dst); }
int utf8ucs2(const char* src, int, unsigned short* dst, int count) { return utf8ucs2s(src, dst, count); }

std::string gbk2utf8(const char* text) {
  const int n = static_cast<int>(std::strlen(text));
  std::vector<unsigned short> units(n + 1);
  gbk2wchar(text, n, units.data(), n + 1);
  std::vector<char> out(3 * static_cast<std::size_t>(n) + 3);
  ucs2utf8s(units.data(), out.data());
  return out.data();
}

std::string utf8gbk(const char* text) {
  const int n = static_cast<int>(std::strlen(text)) + 1;
  std::vector<unsigned short> units(n + 1);
  const int count = utf8ucs2s(text, units.data(), n);
  std::vector<char> out(n);
  wchar2gbk(units.data(), count, out.data(), n);
  return out.data();
}

int u16len(const unsigned short* s) {
  int n = 0;
  while (s[n] != 0) ++n;
  return n;
}

int u16cpy(unsigned short* dst, const unsigned short* src) {
  const int n = u16len(src);
  std::memcpy(dst, src, (n + 1) * sizeof(unsigned short));
  return n;
}

int u16ncpy(unsigned short* dst, const unsigned short* src, int n) {
  if (n > 0) std::memcpy(dst, src, n * sizeof(unsigned short));
  return n;
}

int u16cmp(const unsigned short* a, const unsigned short* b) {
  for (; *a != 0 && *a == *b; ++a, ++b) {
  }
  return *a == *b ? 0 : 1;
}
