#include "zuv/include/util/param_table.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/diag.h"
#include "zuv/include/log/zuv_log.h"
#include "zuv/include/util/ini_section.h"

namespace spZuv {
namespace {

std::uint32_t DefaultBits(const ParamSpec& s) {
  switch (s.type) {
    case ParamType::kInt:
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(s.number));
    case ParamType::kBool:
      return s.number != 0 ? 1u : 0u;
    case ParamType::kFloat:
      return std::bit_cast<std::uint32_t>(static_cast<float>(s.number));
    case ParamType::kText:
      return 0;
  }
  return 0;
}

// Floats as "%.9g" (get) or with 6 significant digits (dump), independent of the host locale.
std::string FloatText(float v, int precision) {
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, double(v), std::chars_format::general, precision);
  return std::string(buf, ptr);
}

}  // namespace

ParamTable::ParamTable(const ParamLayout& layout)
    : layout_(&layout),
      bits_(std::make_unique<std::atomic<std::uint32_t>[]>(layout.fields.size())),
      texts_(layout.fields.size()) {
  reset_defaults();
}

ParamTable::ParamTable(const ParamTable& other)
    : layout_(other.layout_),
      bits_(std::make_unique<std::atomic<std::uint32_t>[]>(other.layout_->fields.size())),
      texts_(other.layout_->fields.size()) {
  copy_from(other);
}

ParamTable& ParamTable::operator=(const ParamTable& other) {
  if (this != &other) {
    if (layout_ != other.layout_) {
      layout_ = other.layout_;
      bits_ = std::make_unique<std::atomic<std::uint32_t>[]>(layout_->fields.size());
      std::lock_guard<std::mutex> lock(text_mutex_);
      texts_.assign(layout_->fields.size(), std::string());
    }
    copy_from(other);
  }
  return *this;
}

void ParamTable::copy_from(const ParamTable& other) {
  const std::size_t n = layout_->fields.size();
  for (std::size_t i = 0; i < n; ++i) bits_[i].store(other.bits_[i].load(std::memory_order_relaxed));
  std::vector<std::string> texts;
  {
    std::lock_guard<std::mutex> lock(other.text_mutex_);
    texts = other.texts_;
  }
  std::lock_guard<std::mutex> lock(text_mutex_);
  texts_ = std::move(texts);
}

void ParamTable::reset_defaults() {
  const auto& f = layout_->fields;
  for (std::size_t i = 0; i < f.size(); ++i) bits_[i].store(DefaultBits(f[i]));
  std::lock_guard<std::mutex> lock(text_mutex_);
  for (std::size_t i = 0; i < f.size(); ++i) texts_[i] = f[i].type == ParamType::kText ? f[i].text : "";
}

int ParamTable::find(const char* key, int first, int last) const {
  if (key == nullptr) return -1;
  const int end = std::min<int>(last, int(layout_->names.size()) - 1);
  for (int i = std::max(first, 0); i <= end; ++i)
    if (std::strcmp(layout_->names[i], key) == 0) return i;
  return -1;
}

float ParamTable::get_float(int i) const {
  return std::bit_cast<float>(bits_[i].load(std::memory_order_relaxed));
}
void ParamTable::set_float(int i, float v) { bits_[i].store(std::bit_cast<std::uint32_t>(v)); }

std::string ParamTable::get_text(int i) const {
  std::lock_guard<std::mutex> lock(text_mutex_);
  return texts_[i];
}

void ParamTable::set_text(int i, std::string v) {
  std::lock_guard<std::mutex> lock(text_mutex_);
  texts_[i] = std::move(v);
}

bool ParamTable::store_converted(int i, const char* value) {
  switch (layout_->fields[i].type) {
    case ParamType::kInt:
      if (auto v = parse_int(value)) return set_int(i, *v), true;
      return false;
    case ParamType::kBool:
      if (auto v = parse_bool(value)) return set_bool(i, *v), true;
      return false;
    case ParamType::kFloat:
      if (auto v = parse_double(value)) return set_float(i, static_cast<float>(*v)), true;
      return false;
    case ParamType::kText:
      set_text(i, value);
      return true;
  }
  return false;
}

SetResult ParamTable::set_value(const char* key, const char* value) {
  const int i = find(key, layout_->first_settable, layout_->last_settable);
  if (i < 0 || i >= size()) {
    ZLOG(INFO) << "set_para_value | para not suitable for normal operation, param = " << (key ? key : "");
    return SetResult::kUnknownKey;
  }
  if (value == nullptr || !store_converted(i, value)) return SetResult::kBadValue;
  return SetResult::kOk;
}

std::string ParamTable::text_of(int i) const {
  switch (layout_->fields[i].type) {
    case ParamType::kInt:
      return std::to_string(get_int(i));
    case ParamType::kBool:
      return layout_->bool_as_word ? (get_bool(i) ? "true" : "false") : (get_bool(i) ? "1" : "0");
    case ParamType::kFloat:
      return FloatText(get_float(i), 9);
    case ParamType::kText:
      return get_text(i);
  }
  return {};
}

bool ParamTable::get_para_value(const char* key, char* buffer, unsigned length) const {
  const int i = find(key, layout_->first_gettable, layout_->last_gettable);
  if (i < 0 || i >= size()) {
    ZLOG(INFO) << "get_para_value | para not suitable for normal operation, param = " << (key ? key : "");
    return false;
  }
  const std::string text = text_of(i);
  if (buffer == nullptr || text.size() + 1 > length) {
    ZLOG(ERROR) << "get_para_value | err, param = " << key << ", need buff = " << text.size() + 1
                << " ERROR: ret = " << 0;
    return false;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

bool ParamTable::init(const char* path) {
  const char* p = path != nullptr ? path : "./zuv_g.cfg";
  if (!spZuv::config_file_readable(p)) {
    ZLOG(INFO) << "init | Couldn't find cfg_file " << p;
    return false;
  }
  ini_section s;
  s.open(p, layout_->section);
  for (const auto& e : s.entries())
    if (find(e.attr.c_str(), 0, layout_->last_known) < 0)
      QEL_DIAG("%s | para not suitable for normal operation, param = %s\n", "init", e.attr.c_str());
  for (int i = 0; i < size(); ++i) {
    const ParamSpec& f = layout_->fields[i];
    const attr_val_t* e = s.find(f.key);
    if (e == nullptr || e->val.empty()) continue;
    switch (f.type) {
      case ParamType::kInt:
        set_int(i, parse_int(e->val.c_str()).value_or(0));
        break;
      case ParamType::kBool:
        set_bool(i, parse_bool(e->val.c_str()).value_or(false));
        break;
      case ParamType::kFloat:
        set_float(i, static_cast<float>(parse_double(e->val.c_str()).value_or(0.0)));
        break;
      case ParamType::kText: {
        std::string v = e->val;
        trim_str(v, "\"");
        set_text(i, std::move(v));
        break;
      }
    }
  }
  return true;
}

std::string ParamTable::dump() const {
  std::string out;
  for (int i = 0; i < size(); ++i) {
    const ParamSpec& f = layout_->fields[i];
    out += f.key;
    out += ':';
    switch (f.type) {
      case ParamType::kBool:
        out += get_bool(i) ? '1' : '0';
        break;
      case ParamType::kFloat:
        out += FloatText(get_float(i), 6);
        break;
      default:
        out += text_of(i);
    }
    out += ',';
  }
  return out;
}

}  // namespace spZuv
