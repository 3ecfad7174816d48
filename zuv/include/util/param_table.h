// One parameter-table class for the seven tables of the wake-up modules (CFG_ZUV, CFG_FEA, CFG_MLP,
// CFG_DEC, CFG_RES, CFG_VAD, CFG_VPR). A table is a list of typed fields (int32, bool, float, text), each
// with its key ("w" + module + "_param_" + name) and its default, written once in param_keys.h; a layout
// says which keys a setter and a getter accept and how its texts read.
//
// Threads: numeric fields are atomics (a process-wide table may be set from a host thread while the
// instances' builders read it per frame); texts are guarded by the table's own mutex. Copies are taken
// under the source's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace spZuv {

enum class ParamType : std::uint8_t { kInt, kBool, kFloat, kText };

struct ParamSpec {
  const char* key;
  ParamType type;
  double number = 0;      // default of int, bool (0 or 1) and float fields
  const char* text = "";  // default of text fields
};

constexpr ParamSpec IntParam(const char* key, int v) { return {key, ParamType::kInt, double(v), ""}; }
constexpr ParamSpec BoolParam(const char* key, bool v) { return {key, ParamType::kBool, v ? 1.0 : 0.0, ""}; }
constexpr ParamSpec FloatParam(const char* key, double v) { return {key, ParamType::kFloat, v, ""}; }
constexpr ParamSpec TextParam(const char* key, const char* v) { return {key, ParamType::kText, 0, v}; }

// How a table reads and writes its texts.
struct ParamLayout {
  std::span<const ParamSpec> fields;   // the table's fields, in order
  std::span<const char* const> names;  // every key of the table: the fields' keys, then special keys
  int first_settable, last_settable;   // index range that set_para_value accepts
  int first_gettable, last_gettable;   // index range that get_para_value answers
  int last_known;                      // init reports file keys outside names[0..last_known]
  const char* section;                 // INI section read by init
  bool bool_as_word = false;           // get_para_value writes "true"/"false" instead of "1"/"0"
};

enum class SetResult { kOk, kUnknownKey, kBadValue };

class ParamTable {
 public:
  explicit ParamTable(const ParamLayout& layout);
  ParamTable(const ParamTable& other);
  ParamTable& operator=(const ParamTable& other);
  virtual ~ParamTable() = default;

  const ParamLayout& layout() const { return *layout_; }
  int size() const { return static_cast<int>(layout_->fields.size()); }
  // Index of key among names[first..last] (exact, case-sensitive), or -1.
  int find(const char* key, int first, int last) const;
  int find(const char* key) const { return find(key, 0, static_cast<int>(layout_->names.size()) - 1); }

  // Sets a field from a text. An unknown key logs the "para not suitable" line. A value that does not
  // convert leaves the field as it was.
  SetResult set_value(const char* key, const char* value);
  bool set_para_value(const char* key, const char* value) { return set_value(key, value) == SetResult::kOk; }
  // Writes a field as text with its terminator; false for an unknown key or a buffer that is too short
  // (logged with the size needed; the buffer is then untouched).
  bool get_para_value(const char* key, char* buffer, unsigned length) const;
  // Text of field i: ints decimal, bools as the layout says, floats "%.9g", texts as stored.
  std::string text_of(int i) const;

  // Reads the table's section of the file (path, or "./zuv_g.cfg" when null). Absent keys and empty
  // values keep their fields; values that do not convert store 0 or false. Returns false when the file
  // cannot be opened (logged; the table keeps its values).
  bool init(const char* path);
  // "key:value," for every field, with no separator; floats with 6 significant digits.
  std::string dump() const;
  // Every field back to its default.
  void reset_defaults();

  int get_int(int i) const { return static_cast<int>(bits_[i].load(std::memory_order_relaxed)); }
  bool get_bool(int i) const { return bits_[i].load(std::memory_order_relaxed) != 0; }
  float get_float(int i) const;
  std::string get_text(int i) const;
  void set_int(int i, int v) { bits_[i].store(static_cast<std::uint32_t>(v), std::memory_order_relaxed); }
  void set_bool(int i, bool v) { bits_[i].store(v ? 1u : 0u, std::memory_order_relaxed); }
  void set_float(int i, float v);
  void set_text(int i, std::string v);

 private:
  bool store_converted(int i, const char* value);  // false when the value does not convert
  void copy_from(const ParamTable& other);

  const ParamLayout* layout_;
  std::unique_ptr<std::atomic<std::uint32_t>[]> bits_;  // int, bool and float (bit pattern) fields
  std::vector<std::string> texts_;                      // text fields, by field index (others empty)
  mutable std::mutex text_mutex_;
};

}  // namespace spZuv
