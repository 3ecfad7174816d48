// The triphone table: (left, centre, right) phone triples to triphone ids, and phone names to phone ids.
#pragma once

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

}  // namespace ZUV
