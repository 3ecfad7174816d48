/*
 * Supplies the storage and lookup code that operators build on. MemPool moves blocks between an
 * in-use and a free list, so that repeated calls can avoid the system allocator, and keeps one
 * separate scratch block that is replaced when it must grow. ParamMap holds parameter bytes in
 * storage of its own and hands out tensors pointing into it. The Operator helpers read attributes
 * by key and fall back to null, a given default or an empty string when the key is absent.
 */
#include "front/nn/runtime.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace qel::nn {

// ---- Shape ----

Shape::Shape(std::initializer_list<std::size_t> dims) {
  for (std::size_t d : dims) push_back(d);
}

Shape::Shape(const std::vector<std::size_t>& dims) {
  for (std::size_t d : dims) push_back(d);
}

void Shape::push_back(std::size_t d) {
  // Dimensions beyond kMaxDims are dropped, so count() and comparison see just the ones kept.
  if (size_ < kMaxDims) dims_[size_++] = d;
}

std::size_t Shape::count() const {
  // A shape without dimensions therefore counts 1, and a zero dimension makes the count 0.
  std::size_t n = 1;
  for (std::size_t i = 0; i < size_; ++i) n *= dims_[i];
  return n;
}

bool Shape::operator==(const Shape& other) const {
  if (size_ != other.size_) return false;
  for (std::size_t i = 0; i < size_; ++i) {
    if (dims_[i] != other.dims_[i]) return false;
  }
  return true;
}

// ---- MemPool ----

namespace {
constexpr std::size_t kInitialWorkSpace = 5120;
constexpr std::align_val_t kBlockAlignment{64};
}  // namespace

void* MemPool::Allocate(std::size_t size) { return ::operator new(size == 0 ? 1 : size, kBlockAlignment); }

// Memory from aligned new must be deleted with the same alignment, so blocks have to be released
// through here.
void MemPool::Release(void* block) { ::operator delete(block, kBlockAlignment); }

MemPool::MemPool() : work_space_size_(kInitialWorkSpace), work_space_(Allocate(kInitialWorkSpace)) {
  in_use_.reserve(64);
  free_.reserve(64);
}

MemPool::~MemPool() {
  Clear(in_use_);
  Clear(free_);
  Release(work_space_);
}

void MemPool::Clear(std::vector<Block>& list) {
  for (const Block& b : list) Release(b.data);
  list.clear();
}

void* MemPool::Malloc(std::size_t size, bool zero) {
  Block taken{0, nullptr};
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    // Takes the first free block that is large enough but not wastefully large. If kReuseRatio
    // were 192, a block of 1000 bytes would serve requests from 750 to 1000.
    if (it->size >= size && size >= ((it->size * kReuseRatio) >> 8)) {
      taken = *it;
      free_.erase(it);
      break;
    }
  }
  if (taken.data == nullptr) {
    taken = {size, Allocate(size)};
    ++system_allocations_;
  }
  // The entry keeps the block's full size, not the requested one, so reuse does not shrink it for
  // later requests.
  in_use_.push_back(taken);
  if (zero) std::memset(taken.data, 0, size);
  return taken.data;
}

// The block goes to the free list and not back to the system; a pointer that is not in use, null
// included, is ignored.
void MemPool::Free(void* block) {
  for (auto it = in_use_.begin(); it != in_use_.end(); ++it) {
    if (it->data == block) {
      free_.push_back(*it);
      in_use_.erase(it);
      return;
    }
  }
}

void* MemPool::WorkSpace(std::size_t size) {
  if (work_space_size_ >= size) return work_space_;
  // Growing discards the old contents and invalidates pointers from earlier calls.
  Release(work_space_);
  work_space_ = Allocate(size);
  work_space_size_ = size;
  ++system_allocations_;
  return work_space_;
}

// ---- ParamMap ----

Tensor<float>* ParamMap::Find(std::string_view name) {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second.tensor;
}

const Tensor<float>* ParamMap::Find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second.tensor;
}

Tensor<float>& ParamMap::Put(const std::string& name, const Shape& shape, int element_size,
                             const void* bytes) {
  const std::size_t length = shape.count() * static_cast<std::size_t>(element_size);
  Entry entry;
  // Rounds the byte length up to whole floats and adds one spare: 10 bytes give 13 / 4 + 1 = 4
  // floats. make_unique zeroes them, so the tail past the data is 0.
  entry.storage = std::make_unique<float[]>((length + 3) / 4 + 1);
  if (length != 0) std::memcpy(entry.storage.get(), bytes, length);
  entry.tensor = Tensor<float>(entry.storage.get(), shape);
  entry.tensor.int8 = element_size == 1;
  entry.tensor.element_size = element_size;
  auto& slot = entries_[name];
  // Moving the entry keeps its heap array in place, so the tensor's pointer stays right; an
  // earlier entry of this name loses its storage.
  slot = std::move(entry);
  return slot.tensor;
}

std::vector<std::string> ParamMap::names() const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : entries_) out.push_back(name);
  return out;
}

// ---- Operator helpers ----

const std::string& Operator<float>::name() const {
  // Static, so the reference returned for an unnamed operator outlives the call.
  static const std::string kNone;
  auto it = string_attrs.find("name");
  return it == string_attrs.end() ? kNone : it->second;
}

Tensor<float>* Operator<float>::Param(ParamMap& params, std::string_view prefix, std::string_view what) {
  std::string key(prefix);
  key += '.';
  key += what;
  return params.Find(key);
}

const std::vector<std::size_t>* Operator<float>::ShapeAttr(std::string_view key) const {
  auto it = shape_attrs.find(key);
  return it == shape_attrs.end() ? nullptr : &it->second;
}

const float* Operator<float>::FloatAttr(std::string_view key) const {
  auto it = float_attrs.find(key);
  return it == float_attrs.end() ? nullptr : &it->second;
}

bool Operator<float>::BoolAttr(std::string_view key, bool fallback) const {
  auto it = bool_attrs.find(key);
  return it == bool_attrs.end() ? fallback : it->second;
}

std::string Operator<float>::StringAttr(std::string_view key) const {
  auto it = string_attrs.find(key);
  return it == string_attrs.end() ? std::string() : it->second;
}

}  // namespace qel::nn
