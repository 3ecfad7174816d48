// The network runtime of the front engine: tensors, the working-memory pool, the run settings, the
// operator interface, the model-blob loader and the graph executor.
//
// A model blob is: uint32 N, N bytes of JSON graph ("nodes": op, name, attrs, inputs), uint32 M, M bytes of
// named parameter records (64-byte name, int32 element size 1/2/4, int32 ndim 1..4, int32 dims[4], data).
// Loading copies every record into a ParamMap and builds the graph once into every graph instance the
// caller has sized; instances share the parameters but each keeps its own operator state (memories).
// Everything here is single-threaded: one thread builds, runs and destroys a network.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel::nn {

// Dimensions of a tensor, outermost first; at most kMaxDims, stored inline so copying a tensor never
// allocates.
class Shape {
 public:
  static constexpr std::size_t kMaxDims = 6;
  Shape() = default;
  Shape(std::initializer_list<std::size_t> dims);
  Shape(const std::vector<std::size_t>& dims);  // NOLINT: a shape vector converts freely

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t operator[](std::size_t i) const { return dims_[i]; }
  std::size_t& operator[](std::size_t i) { return dims_[i]; }
  const std::size_t* begin() const { return dims_.data(); }
  const std::size_t* end() const { return dims_.data() + size_; }
  std::size_t back() const { return dims_[size_ - 1]; }
  void push_back(std::size_t d);
  // Product of the dimensions; 1 for none.
  std::size_t count() const;
  bool operator==(const Shape& other) const;

 private:
  std::array<std::size_t, kMaxDims> dims_{};
  std::size_t size_ = 0;
};

// A view over data owned elsewhere (the pool, the parameter map or the caller), row-major.
template <typename T>
struct Tensor {
  T* data = nullptr;
  Shape shape;
  std::size_t ndim = 0;
  std::size_t innermost = 0;
  bool packed = false;       // parameter rewritten into its kernel's packed layout (shared by all users)
  bool narrow = false;       // packed 8-bit weights, none of them -128 (a faster product applies)
  bool int8 = false;         // record held 1-byte elements: data are std::int8_t despite the element type
  bool folded = false;       // batch-norm weight with its running statistics folded in
  bool memory_half = false;  // the buffer holds a second block of count() values behind the first
  int element_size = 4;      // bytes per stored element: 4 (float or int32 codes), 2 (int16 codes) or 1

  Tensor() = default;
  Tensor(T* d, Shape s) : data(d), shape(s), ndim(s.size()), innermost(s.empty() ? 0 : s.back()) {}

  // Points the view at new data; an empty shape keeps the innermost size. Flags stay.
  void ReSet(T* d, const Shape& s) {
    data = d;
    shape = s;
    ndim = s.size();
    if (!s.empty()) innermost = s.back();
  }
  // Sub-tensor along dimension 0 (needs at least two dimensions); flags clear.
  Tensor operator[](std::int64_t index) const {
    Shape inner;
    for (std::size_t i = 1; i < shape.size(); ++i) inner.push_back(shape[i]);
    return Tensor(data + index * static_cast<std::int64_t>(inner.count()), inner);
  }
  std::size_t count() const { return shape.count(); }
  // The data as the integer codes a record may hold in place of floats.
  std::int8_t* i8() const { return reinterpret_cast<std::int8_t*>(data); }
  std::int16_t* i16() const { return reinterpret_cast<std::int16_t*>(data); }
  std::int32_t* i32() const { return reinterpret_cast<std::int32_t*>(data); }
};

// Activation buffers of one network. Malloc reuses the first free block of capacity B with
// B >= size >= B * 192 / 256; blocks go back to the system only at destruction. One grow-only work space
// serves every operator as scratch, valid until the next WorkSpace call.
class MemPool {
 public:
  MemPool();
  ~MemPool();
  MemPool(const MemPool&) = delete;
  MemPool& operator=(const MemPool&) = delete;

  void* Malloc(std::size_t size, bool zero = false);
  // Returns a block; a pointer the pool did not hand out (or already took back) is ignored.
  void Free(void* block);
  void* WorkSpace(std::size_t size);

  std::size_t work_space_size() const { return work_space_size_; }
  std::size_t system_allocations() const { return system_allocations_; }

  struct Block {
    std::size_t size;  // capacity: the size first allocated
    void* data;
  };
  const std::vector<Block>& in_use() const { return in_use_; }
  const std::vector<Block>& free_blocks() const { return free_; }

  // Scratch of the executor, kept here so that a warm run allocates nothing.
  struct ExecScratch {
    std::vector<Tensor<float>> slots;
    std::vector<std::int32_t> counts;
    std::vector<Tensor<float>> inputs;
  };
  ExecScratch& exec_scratch() { return scratch_; }

 private:
  static void* Allocate(std::size_t size);
  static void Release(void* block);
  void Clear(std::vector<Block>& list);

  static constexpr std::uint32_t kReuseRatio = 192;
  std::vector<Block> in_use_;
  std::vector<Block> free_;
  std::size_t work_space_size_ = 0;
  void* work_space_ = nullptr;
  std::size_t system_allocations_ = 0;
  ExecScratch scratch_;
};

// Which 8-bit kernel family the fully connected, memory and recurrent operators bind.
enum class KernelMode : std::int32_t {
  kPacked = 0,  // away rounding, wrapping codes, float bias
  kShift = 1,   // 16-bit biases, power-of-two scales
  kNormal = 2,  // 32-bit biases, outputs fake-quantised to 8 bits: the front engine's mode
  kSingle = 3,  // 32-bit biases, row by row, never packed
};

struct MlpContext {
  MemPool* pool = nullptr;
  KernelMode mode = KernelMode::kShift;
  std::int32_t streams = 1;  // independent streams interleaved along dimension 0
  bool flag = false;         // selects AddConst's first bias table
};

// Parameter records by name. The map owns the data; tensors handed out point into it and stay valid until
// Clear. A repeated name replaces the earlier record.
class ParamMap {
 public:
  Tensor<float>* Find(std::string_view name);
  const Tensor<float>* Find(std::string_view name) const;
  // Copies the bytes into storage of the map; element_size is 1, 2 or 4.
  Tensor<float>& Put(const std::string& name, const Shape& shape, int element_size, const void* bytes);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<std::string> names() const;
  void Clear() { entries_.clear(); }

 private:
  struct Entry {
    Tensor<float> tensor;
    std::unique_ptr<float[]> storage;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

template <typename T>
class Operator;

// One graph node. Forward returns 0, or -1 when its inputs do not fit what InitParam set up (the executor
// then stops). InitParam returns 0, or -1 when an attribute or parameter is missing or a shape is refused;
// the loader fails the whole load then.
template <>
class Operator<float> {
 public:
  virtual ~Operator() = default;
  virtual int Forward(const std::vector<Tensor<float>>& inputs, Tensor<float>& output) = 0;
  virtual int InitParam(ParamMap& params) = 0;
  // Clears recurrent state where the operator defines it.
  virtual void Reset() {}
  // True for operators that rewrite their first input and hand it on as their output. The executor gives
  // them a private copy when that buffer is a graph input or has another consumer still to run.
  virtual bool InPlace() const { return false; }

  std::int64_t index = 0;
  std::vector<std::size_t> inputs;
  std::map<std::string, std::vector<std::size_t>, std::less<>> shape_attrs;
  std::map<std::string, std::string, std::less<>> string_attrs;
  std::map<std::string, float, std::less<>> float_attrs;
  std::map<std::string, bool, std::less<>> bool_attrs;
  MlpContext ctx;

 protected:
  const std::string& name() const;
  // Parameter "<prefix>.<what>", or null.
  static Tensor<float>* Param(ParamMap& params, std::string_view prefix, std::string_view what);
  const std::vector<std::size_t>* ShapeAttr(std::string_view key) const;
  const float* FloatAttr(std::string_view key) const;
  bool BoolAttr(std::string_view key, bool fallback) const;
  std::string StringAttr(std::string_view key) const;
  MemPool& pool() const { return *ctx.pool; }
};

// One graph instance: an operator per node, null for graph inputs.
using Graph = std::vector<std::unique_ptr<Operator<float>>>;

// Loads a blob into params and builds it into every instance of graphs (sized by the caller, each empty).
// consumers receives, per node, how many nodes read it. Returns 0, or -1 for a truncated or inconsistent
// blob, bad JSON, an unknown or malformed node, or an operator that refuses its parameters; on failure
// params, graphs and consumers are left as they were.
int LoadNNResourceCnn(const char* data, unsigned long size, ParamMap& params, std::vector<Graph>& graphs,
                      std::vector<std::int32_t>& consumers, MlpContext* ctx);
// The same from a file read whole; -1 when it cannot be read.
int LoadNNResourceCnn(const char* path, ParamMap& params, std::vector<Graph>& graphs,
                      std::vector<std::int32_t>& consumers, MlpContext* ctx);
// Frees every operator of every instance, then the parameters.
void UnloadNNResourceCnn(ParamMap& params, std::vector<Graph>& graphs);

// Runs one graph instance: inputs[k] feeds node k; the result of node output_nodes[j] is copied into
// outputs[j] (whose shape gives its capacity; a null data pointer skips the copy) and outputs[j] takes the
// result's shape. Intermediate buffers come from the pool and return to it. Returns 0, or -1 when an
// operator fails or a result does not fit its output (that output is then left untouched).
int Exec(const Graph& graph, const std::vector<Tensor<float>>& inputs, std::vector<Tensor<float>>& outputs,
         const std::vector<std::int32_t>& consumers, const std::vector<std::int32_t>& output_nodes,
         MemPool* pool, std::int32_t start = 0);

// Node indices that no node consumes, in node order: the graph's outputs.
std::vector<std::int32_t> OutputNodes(const std::vector<std::int32_t>& consumers, const Graph& graph);

}  // namespace qel::nn
