// The triphone table: (left, centre, right) phone triples to triphone ids, and phone names to phone ids.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zuv/include/res_loader/res_object.h"

namespace ZUV {

class TriphoneSymsBase : public ResObject {
 public:
  virtual int load_mem_res(std::span<const std::uint8_t> image) = 0;
  virtual int get_triphoneID(int left, int centre, int right) const = 0;
  virtual int get_siltriphoneID() const = 0;
  virtual int get_blanktriphoneID() const = 0;
  virtual int get_phone(const char* text, std::size_t length) const = 0;
  virtual int get_phone(const char* text) const = 0;
  virtual const char* get_phone(int id) const = 0;
};

class TriphsymsChineseRes final : public TriphoneSymsBase {
 public:
  // 0, or -1 when the image's sizes do not fit it; nothing is kept then.
  int load_mem_res(std::span<const std::uint8_t> image) override;
  int get_triphoneID(int left, int centre, int right) const override;
  int get_siltriphoneID() const override { return sil_triphone_; }
  int get_blanktriphoneID() const override { return -1; }
  int get_phone(const char* text, std::size_t length) const override;
  int get_phone(const char* text) const override;
  const char* get_phone(int id) const override;
  int binary_find_triphone_id(int first, int count, int right) const;

  int phone_count() const { return static_cast<int>(names_.size()); }
  int sil_phone() const { return sil_phone_; }

 private:
  std::vector<std::uint32_t> table_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, int> ids_;
  int sil_triphone_ = -1;
  int sil_phone_ = 0;
};

// The triphone symbol table in text form: one entry a line, a monophone or left-centre+right. A
// triphone's id is its line's entry number; the table holds at most 180 distinct phones.
class TriphoneSyms final : public TriphoneSymsBase {
 public:
  static constexpr int kMaxPhones = 180;
  // 0, or 60001 for an entry with an unknown or empty phone, more than 180 phones, a (left, centre) pair
  // whose triphones are not on consecutive lines, or a triphone listed twice.
  int load_mem_res(std::span<const std::uint8_t> image) override;
  int get_triphoneID(int left, int centre, int right) const override;
  int get_siltriphoneID() const override { return silTriphoneId; }
  int get_blanktriphoneID() const override { return -1; }
  int get_phone(const char* text, std::size_t length) const override;
  int get_phone(const char* text) const override;
  const char* get_phone(int id) const override;

  std::int32_t nPhone = 0;
  std::int32_t silPhone = -1;
  std::int32_t silTriphoneId = -1;
  std::int32_t nEntry = 0;

 private:
  struct Row {
    std::array<std::uint8_t, kMaxPhones> right;
    std::int32_t base = 0;
  };
  std::unordered_map<std::string, int> phoneIndex;
  std::vector<std::string> phoneName;
  std::vector<std::int32_t> entryOfTriphone;
  // (left, centre) to its row; rows are made only for pairs that have triphones.
  std::unordered_map<std::int32_t, Row> rows_;
};

}  // namespace ZUV
