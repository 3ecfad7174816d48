// The model block: a header that names and shapes up to N variables, then their elements packed one
// after another. MlpResHeaderParserV3 reads it through the bounded reader and refuses a header whose
// counts, shapes or offsets do not fit the block.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace ZUV {

// Where the fields of one header layout lie.
struct MlpHeaderLayout {
  std::size_t size;
  int slots;
  std::size_t run_lengths, run_counts, names, types;
  std::size_t fix_a = 0, fix_b = 0, param_count = 0, param_names = 0, param_values = 0;  // 0: absent
};
inline constexpr MlpHeaderLayout MlpResFileHeaderV3{13400, 128,   84,    596,   1108, 9300,
                                                    11348, 11860, 12372, 12376, 12888};
inline constexpr MlpHeaderLayout MlpResFileHeaderV3CNN{25688, 256, 84, 1108, 2132, 18516};
// The speaker networks' layout keeps its fixed-point pairs and 32 text parameters after the type names.
inline constexpr MlpHeaderLayout MlpResFileHeaderV5{50264, 512,   84,    2132,  4180, 36948,
                                                    41044, 43092, 45140, 45144, 45656};

// Element size of a type name ("double" 8, "float" 4, "int" 4, "short" 2, "ushort" 2, "uchar" 1,
// "char" 1); 0 for any other.
int ElementSize(const std::string& type_name);
// x when x is 1 or a multiple of 32, else the next multiple of 32.
inline std::int64_t Padded(std::int64_t x) { return x == 1 || x % 32 == 0 ? x : (x / 32 + 1) * 32; }

class MlpResHeaderParserV3 {
 public:
  struct Variable {
    std::string name;
    std::int32_t run_length = 0;  // "rows": elements of one run
    std::int32_t run_count = 0;   // "cols": number of runs
    std::string type_name;
    int element_size = 0;  // of the first variable bearing this name
    std::int32_t fix_a = 0, fix_b = 0;
    std::uint64_t offset = 0;  // bytes from the start of the data area
  };

  // Reads the header at the start of block, which must outlive the parser; the data area follows it. Nothing
  // when the header is short, a count exceeds its table, a shape is negative or a variable runs past the
  // block.
  static std::optional<MlpResHeaderParserV3> Parse(std::span<const std::uint8_t> block,
                                                   const MlpHeaderLayout& layout);

  const std::string& type_text() const { return type_; }
  const std::vector<Variable>& variables() const { return vars_; }
  const Variable* find(const std::string& name) const;
  std::span<const std::uint8_t> bytes_of(const Variable& v) const;

  int parse_nlayers(const std::string& pattern) const;
  int parse_var_layer_count(const std::string& prefix) const;
  int parse_var_layer_count_regular(const std::string& pattern) const;
  // Elements of every variable padded to its runs, at most 2^40.
  std::int64_t get_none_vec_align_element_count() const;
  std::int64_t get_var_offset(int index) const;
  std::pair<std::int32_t, std::int32_t> get_fixQ_char(const std::string& name) const;  // (-1, -1) when absent
  const std::string* get_param_value(const std::string& name) const;
  // (run count, run length) of the variable, (-1, -1) when absent.
  std::pair<std::int32_t, std::int32_t> register_noalign_dim(const std::string& name) const;

 private:
  std::string type_;
  std::vector<Variable> vars_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::span<const std::uint8_t> data_;
};

// Matches name against a pattern: letters without case, '?' one character, '*' any run.
bool WildcardMatch(const std::string& pattern, const std::string& name);

// Copies variables one after another into a model block of fixed capacity.
class ModelBlockWriter {
 public:
  ModelBlockWriter(std::uint8_t* block, std::size_t capacity) : block_(block), capacity_(capacity) {}
  bool ok() const { return ok_; }

  // The variable in padded form (every run at a 32-element boundary, the rest zero); its span covers the
  // run-length × run-count elements when either is 1, else the whole padded region. Empty and failed
  // when the variable is absent or stored with another element size.
  template <typename T>
  std::span<const T> padded(const MlpResHeaderParserV3& parser, const std::string& name);
  // The variable packed as stored.
  template <typename T>
  std::span<const T> packed(const MlpResHeaderParserV3& parser, const std::string& name);

 private:
  template <typename T>
  T* Reserve(std::size_t elements);

  std::uint8_t* block_;
  std::size_t capacity_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

}  // namespace ZUV
