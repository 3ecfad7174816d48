// Graph parsing, blob loading and execution.
#include <rapidjson/document.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "common/byte_reader.h"
#include "common/file_util.h"
#include "front/nn/operators.h"
#include "front/nn/runtime.h"

namespace qel::nn {

namespace {

// Turns a blob into runnable graphs and runs them. Loading reads the parameter records first, then
// builds the requested number of graph instances from one JSON description, all initialised
// against the same parameters. Nodes may refer to earlier nodes only, so index order is execution
// order, and parsing counts how often each result is read. Exec keeps one slot per node, counts
// those reads down on a private copy and returns a block to the pool after its last use. Graphs
// have to be dropped before the parameters their operators point into.
template <typename T>
std::unique_ptr<Operator<float>> Make() {
  return std::make_unique<T>();
}

struct OpName {
  std::string_view op;
  std::unique_ptr<Operator<float>> (*make)();
};

// In the order in which names are compared.
constexpr OpName kOperators[] = {
    {"Convolution", MakeConvolution},
    {"ComplexConv", MakeComplexConv},
    {"Deconvolution", MakeDeconvolution},
    {"ComplexDeconv", MakeComplexDeconv},
    {"ComplexFsmn", MakeComplexFsmn},
    {"FC", MakeFullyConnected},
    {"DnnShuffle", MakeDnnShuffle},
    {"BatchNorm", Make<BatchNorm>},
    {"InstanceNorm", Make<InstanceNorm>},
    {"Concat", MakeConcat},
    {"LeakyRelu", Make<LeakyRelu>},
    {"Relu", Make<Relu>},
    {"Sigmoid", Make<Sigmoid>},
    {"Clip", Make<Clip>},
    {"Pad", MakePad},
    {"Lstm", MakeLstm},
    {"GRU", MakeGru},
    {"FSMN", MakeFsmn},
    {"Add", MakeAdd},
    {"AddConst", MakeAddConst},
    {"Transpose", MakeTranspose},
    {"MatrixTrans", MakeMatrixTrans},
    {"Repeat", MakeRepeat},
};

// Width of the name field in a record; a name must be shorter than this, so 63 characters is the
// longest accepted.
constexpr std::size_t kNameBytes = 64;

// An array of integers as sizes (each read as a signed 32-bit value and widened); false for anything else.
bool ToSizes(const rapidjson::Value& array, std::vector<std::size_t>& out) {
  out.clear();
  for (const auto& v : array.GetArray()) {
    if (!v.IsInt()) return false;
    // The sign is kept while widening, so -1 becomes the largest size; as a node input it then
    // fails the check against the node's own index.
    out.push_back(static_cast<std::size_t>(static_cast<std::int64_t>(v.GetInt())));
  }
  return true;
}

// Stores one attribute by kind; false for a malformed array.
bool StoreAttribute(Operator<float>& op, const std::string& key, const rapidjson::Value& v) {
  if (v.IsArray()) {
    std::vector<std::size_t> sizes;
    if (!ToSizes(v, sizes)) return false;
    // This copy must come before the move on the next line, which empties sizes.
    if (key == "inputs") op.inputs = sizes;
    op.shape_attrs[key] = std::move(sizes);
  } else if (v.IsDouble()) {
    const double d = v.GetDouble();
    // A number outside the float range is dropped without failing the load, so the operator sees
    // the attribute as absent. Integers, nulls and objects match no branch and are dropped as
    // well.
    if (std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max())) {
      op.float_attrs[key] = static_cast<float>(d);
    }
  } else if (v.IsBool()) {
    op.bool_attrs[key] = v.GetBool();
  } else if (v.IsString()) {
    op.string_attrs[key] = v.GetString();
  }
  return true;
}

// Builds one graph instance; -1 on anything malformed, with graph left empty.
int GraphParse(const rapidjson::Document& doc, Graph& graph, ParamMap& params,
               std::vector<std::int32_t>& consumers, const MlpContext& ctx) {
  const auto nodes_it = doc.FindMember("nodes");
  if (nodes_it == doc.MemberEnd() || !nodes_it->value.IsArray()) return -1;
  const auto& nodes = nodes_it->value;
  Graph built;
  consumers.assign(nodes.Size(), 0);
  for (rapidjson::SizeType i = 0; i < nodes.Size(); ++i) {
    const auto& node = nodes[i];
    if (!node.IsObject()) return -1;
    const auto op_it = node.FindMember("op");
    if (op_it == node.MemberEnd() || !op_it->value.IsString()) return -1;
    std::unique_ptr<Operator<float>> op = MakeOperator(op_it->value.GetString());
    if (!op) {
      // An unknown operator keeps an empty place so that indices still match the JSON. Exec does
      // not run such a node; its slot can be filled from the caller's inputs.
      built.push_back(nullptr);
      continue;
    }
    const auto attrs = node.FindMember("attrs");
    if (attrs != node.MemberEnd()) {
      if (!attrs->value.IsObject()) return -1;
      for (const auto& m : attrs->value.GetObject()) {
        if (!StoreAttribute(*op, m.name.GetString(), m.value)) return -1;
      }
    }
    const auto inputs = node.FindMember("inputs");
    const auto name = node.FindMember("name");
    if (inputs == node.MemberEnd() || !inputs->value.IsArray() || name == node.MemberEnd() ||
        !name->value.IsString()) {
      return -1;
    }
    std::vector<std::size_t> in;
    if (!ToSizes(inputs->value, in)) return -1;
    for (std::size_t k : in) {
      if (k >= i) return -1;  // only earlier nodes have a result when this one runs
    }
    // The node's own input list replaces an attribute of the same name. Inputs, name and context
    // are set before InitParam, which looks up its parameters by name and reads the kernel mode.
    op->inputs = in;
    op->shape_attrs["inputs"] = in;
    op->string_attrs["name"] = name->value.GetString();
    op->ctx = ctx;
    if (op->InitParam(params) != 0) return -1;
    op->index = i;
    // A node that lists the same input twice counts twice, matching the two count-downs in Exec.
    for (std::size_t k : in) ++consumers[k];
    built.push_back(std::move(op));
  }
  // Reached only when all nodes were accepted, so a failure leaves the caller's graph as it was.
  graph = std::move(built);
  return 0;
}

// Parses the parameter records into map; false when a record is truncated or malformed.
bool LoadRecords(ByteReader reader, ParamMap& map) {
  while (reader.remaining() > 0) {
    const std::string name = reader.Text(kNameBytes);
    const auto element_size = reader.Get<std::int32_t>();
    const auto ndim = reader.Get<std::int32_t>();
    std::int32_t dims[4];
    // All four dimensions are present in a record whatever ndim says; those past ndim are ignored.
    for (auto& d : dims) d = reader.Get<std::int32_t>();
    if (!reader.ok() || name.empty() || name.size() >= kNameBytes) return false;
    if (element_size != 1 && element_size != 2 && element_size != 4) return false;
    if (ndim < 1 || ndim > 4) return false;
    Shape shape;
    std::uint64_t length = static_cast<std::uint64_t>(element_size);
    // Comparing after each factor keeps the product from wrapping, because length stays within the
    // remaining bytes before the next multiplication by a value below 2^31. Four-byte elements in
    // a 16 by 8 shape need 512 bytes. A zero dimension gives an empty tensor, which is why
    // operators check count().
    for (int d = 0; d < ndim; ++d) {
      if (dims[d] < 0) return false;
      shape.push_back(static_cast<std::size_t>(dims[d]));
      length *= static_cast<std::uint64_t>(dims[d]);
      if (length > reader.remaining()) return false;
    }
    auto data = reader.Bytes(static_cast<std::size_t>(length));
    if (!reader.ok()) return false;
    map.Put(name, shape, element_size, data.data());
  }
  return reader.ok();
}

}  // namespace

std::unique_ptr<Operator<float>> MakeOperator(std::string_view op) {
  // Names must match exactly, including case; GraphParse turns a null result into an empty place.
  for (const auto& entry : kOperators) {
    if (entry.op == op) return entry.make();
  }
  return nullptr;
}

int LoadNNResourceCnn(const char* data, unsigned long size, ParamMap& params, std::vector<Graph>& graphs,
                      std::vector<std::int32_t>& consumers, MlpContext* ctx) {
  if (data == nullptr || ctx == nullptr || ctx->pool == nullptr) return -1;
  for (const Graph& g : graphs) {
    if (!g.empty()) return -1;  // operators would point into the parameters being replaced
  }
  ByteReader reader(data, size);
  const auto json_length = reader.Get<std::uint32_t>();
  auto json = reader.Bytes(json_length);
  const auto records_length = reader.Get<std::uint32_t>();
  auto records = reader.Sub(records_length);
  // The blob is a 32-bit length and the JSON, then a 32-bit length and the records; trailing bytes
  // are refused.
  if (!reader.ok() || reader.remaining() != 0) return -1;

  // Parameters, graphs and counts are built in locals, so a failed load leaves the caller's
  // objects unchanged.
  ParamMap loaded;
  if (!LoadRecords(records, loaded)) return -1;
  const std::string text(json.begin(), json.end());
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject()) return -1;

  // The size of the caller's vector decides how many instances are built.
  std::vector<Graph> built(graphs.size());
  std::vector<std::int32_t> counts;
  for (Graph& g : built) {
    // Instances initialise one after another on the same parameters, so in-place changes such as
    // packing must be marked in the tensor. The counts are reset for each instance and come out
    // equal, since the description is the same.
    if (GraphParse(doc, g, loaded, counts, *ctx) != 0) return -1;
  }
  params = std::move(loaded);
  graphs = std::move(built);
  consumers = std::move(counts);
  return 0;
}

int LoadNNResourceCnn(const char* path, ParamMap& params, std::vector<Graph>& graphs,
                      std::vector<std::int32_t>& consumers, MlpContext* ctx) {
  if (path == nullptr) return -1;
  auto bytes = ReadFile(path);
  if (!bytes || bytes->empty()) return -1;
  return LoadNNResourceCnn(reinterpret_cast<const char*>(bytes->data()), bytes->size(), params, graphs,
                           consumers, ctx);
}

void UnloadNNResourceCnn(ParamMap& params, std::vector<Graph>& graphs) {
  // Operators go first because they hold pointers into the parameters.
  for (Graph& g : graphs) g.clear();
  params.Clear();
}

std::vector<std::int32_t> OutputNodes(const std::vector<std::int32_t>& consumers, const Graph& graph) {
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i < consumers.size() && i < graph.size(); ++i) {
    // Counts of {2, 1, 0} make node 2 the sole output; an unread place without an operator is not
    // listed.
    if (consumers[i] == 0 && graph[i]) out.push_back(static_cast<std::int32_t>(i));
  }
  return out;
}

namespace {
bool IsOutput(const std::vector<std::int32_t>& output_nodes, std::size_t k) {
  for (std::int32_t o : output_nodes) {
    if (o >= 0 && static_cast<std::size_t>(o) == k) return true;
  }
  return false;
}
}  // namespace

int Exec(const Graph& graph, const std::vector<Tensor<float>>& inputs, std::vector<Tensor<float>>& outputs,
         const std::vector<std::int32_t>& consumers, const std::vector<std::int32_t>& output_nodes,
         MemPool* pool, std::int32_t start) {
  if (pool == nullptr || consumers.size() != graph.size() || outputs.size() < output_nodes.size() ||
      start < 0) {
    return -1;
  }
  auto& scratch = pool->exec_scratch();
  auto& slots = scratch.slots;
  slots.assign(graph.size(), Tensor<float>());
  // The count-down needs its own copy, as consumers is reused for the next run.
  scratch.counts.assign(consumers.begin(), consumers.end());
  auto& counts = scratch.counts;
  // Inputs are matched by position: input k stands for the result of node k. With a start above 0,
  // they can replace the results of nodes that are skipped.
  for (std::size_t k = 0; k < inputs.size() && k < slots.size(); ++k) slots[k] = inputs[k];

  // On failure every block of this run goes back to the pool (the pool ignores repeats and graph inputs).
  auto fail = [&](float* extra) {
    pool->Free(extra);
    for (std::size_t k = 0; k < slots.size(); ++k) {
      if (graph[k]) pool->Free(slots[k].data);
    }
    return -1;
  };
  for (std::size_t i = static_cast<std::size_t>(start); i < graph.size(); ++i) {
    Operator<float>* op = graph[i].get();
    if (op == nullptr) continue;
    auto& in = scratch.inputs;
    in.clear();
    for (std::size_t k : op->inputs) {
      if (slots[k].data == nullptr) return fail(nullptr);  // an input that was never given or computed
      in.push_back(slots[k]);
    }
    // Must be noted before a private copy replaces the pointer, since the release step below
    // compares against it.
    const float* original = in.empty() ? nullptr : in[0].data;
    float* copy = nullptr;
    if (op->InPlace() && !in.empty()) {
      const std::size_t k = op->inputs[0];
      // An in-place operator may overwrite its input only if nobody else needs it: not the caller
      // who supplied it, not a second reader and not the final output copy.
      const bool shared = graph[k] == nullptr || counts[k] > 1 || IsOutput(output_nodes, k);
      if (shared) {
        const std::size_t bytes = in[0].count() * sizeof(float);
        copy = static_cast<float*>(pool->Malloc(bytes));
        std::memcpy(copy, in[0].data, bytes);
        in[0].data = copy;
      }
    }
    if (op->Forward(in, slots[i]) != 0) return fail(copy);
    // An unchanged pointer means the operator worked in place on the original block, which now
    // belongs to this slot and must not be freed. After a private copy the pointers differ, so the
    // original is counted down as usual.
    if (slots[i].data != original) {
      for (std::size_t k : op->inputs) {
        // The count is compared before it drops, so the block goes back when its last reader has
        // finished; output blocks are kept for the copy below.
        if (counts[k]-- == 1 && graph[k] && !IsOutput(output_nodes, k)) pool->Free(slots[k].data);
      }
    }
  }
  int status = 0;
  for (std::size_t j = 0; j < output_nodes.size(); ++j) {
    const std::int32_t node = output_nodes[j];
    if (node < 0 || static_cast<std::size_t>(node) >= slots.size()) return fail(nullptr);
    Tensor<float>& s = slots[node];
    Tensor<float>& out = outputs[j];
    // An output without a buffer, or a node without a result, is skipped and does not count as an
    // error.
    if (out.data != nullptr && s.data != nullptr) {
      // A buffer that is too small makes the call return -1, but the remaining outputs are still
      // copied and the blocks released.
      if (s.count() > out.count()) {
        status = -1;
      } else {
        std::memcpy(out.data, s.data, s.count() * sizeof(float));
        out.ReSet(out.data, s.shape);
      }
    }
  }
  // Releasing waits until all outputs are copied, because one node may be listed for several of
  // them.
  for (std::int32_t node : output_nodes) {
    if (node >= 0 && static_cast<std::size_t>(node) < slots.size() && graph[node])
      pool->Free(slots[node].data);
  }
  return status;
}

}  // namespace qel::nn
