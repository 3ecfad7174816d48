// Conversion of keyword texts between GBK, UCS-2 (16-bit units of the Basic Multilingual Plane) and
// UTF-8, always through UCS-2. Characters that cannot be represented are dropped.
#pragma once

#include <string>

std::string gbk2utf8(const char* text);
std::string utf8gbk(const char* text);

// GBK to UCS-2: converts len bytes into dst of count units (terminator included); returns units written.
int gbk2wchar(const char* src, int len, unsigned short* dst, int count);
inline int gbk2ucs(const char* src, int len, unsigned short* dst, int count) {
  return gbk2wchar(src, len, dst, count);
}
// UCS-2 to GBK: converts count units into dst of len bytes (terminator included); returns bytes written.
int wchar2gbk(const unsigned short* src, int count, char* dst, int len);
inline int ucs2gbk(const unsigned short* src, int count, char* dst, int len) {
  return wchar2gbk(src, count, dst, len);
}
// UCS-2 to UTF-8; dst holds three bytes a unit plus one. Returns bytes written before the terminator.
int ucs2utf8s(const unsigned short* src, char* dst);
int ucs2utf8(unsigned short unit, char* dst);
int ucs2utf8(unsigned short* src, int unused, char* dst, int unused_length);
// UTF-8 to UCS-2, at most count characters; dst holds count + 1 units. Returns units written.
int utf8ucs2s(const char* src, unsigned short* dst, int count);
int utf8ucs2(const char* src, unsigned short* dst);  // one character, dst may be null; returns bytes consumed
int utf8ucs2(const char* src, int unused, unsigned short* dst, int count);

int IsGBKCode(unsigned short gbk);              // index in the GBK table, or -1
int IsUniCode(unsigned short code);             // index in the Unicode table, or -1
unsigned short GB2Unicode(unsigned short gbk);  // 0 when absent
unsigned short Unicode2GB(unsigned short code);

// The wide-string routines over 16-bit code units (wchar_t is 32 bits here), zero-terminated.
int u16len(const unsigned short* s);
int u16cpy(unsigned short* dst, const unsigned short* src);
int u16ncpy(unsigned short* dst, const unsigned short* src, int n);
int u16cmp(const unsigned short* a, const unsigned short* b);  // 0 equal, 1 otherwise
