/*
 * Loads model blobs, runs graphs built from them, and parses an older layer-record format. A blob
 * passes through LoadNNResourceCnn into the parameters, graphs and consumer list of a Net, and
 * Exec then runs one graph with buffers from that Net's pool. Loading is all or nothing: a refused
 * blob returns -1 and leaves the containers as they were, which lets a test retry on the same Net.
 * Once a load has succeeded, a second one into the same graphs is refused. Bad input is made by
 * cutting, extending or overwriting a good blob, or by building one with a fault in it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "front/nn/carried_models.h"
#include "front/nn/layer_records.h"
#include "front/nn/runtime.h"
#include "tests/front/nn/blob_builder.h"

namespace qel::nn {
namespace {

using testing::BlobBuilder;

// Owns what a loaded graph needs. The pool is declared first and therefore destroyed last, after
// the graphs that were built through ctx. A copied Net would still hold the address of the
// original's pool, so pass it by reference.
struct Net {
  MemPool pool;
  MlpContext ctx{&pool, KernelMode::kNormal, 1, false};
  ParamMap params;
  std::vector<Graph> graphs;
  std::vector<std::int32_t> consumers;

  // The size of graphs tells the loader how many separate instances to build from one blob.
  explicit Net(std::size_t instances = 1) : graphs(instances) {}
  int Load(const std::vector<char>& blob) {
    return LoadNNResourceCnn(blob.data(), blob.size(), params, graphs, consumers, &ctx);
  }
  int Load(const unsigned char* data, std::size_t size) {
    return LoadNNResourceCnn(reinterpret_cast<const char*>(data), size, params, graphs, consumers, &ctx);
  }
};

TEST(Loader, CarriedModelsParseToTheirGraphs) {
  struct Case {
    const unsigned char* data;
    std::size_t size;
    std::size_t nodes, records;
    std::vector<std::int32_t> outputs;
  };
  const Case cases[] = {
      {mlp_aes_resource, mlp_aes_resource_size, 39, 95, {38}},
      {mlp_pt6_resource, mlp_pt6_resource_size, 75, 206, {38, 44, 50, 56, 62, 68, 74}},
  };
  for (const Case& c : cases) {
    Net net(3);
    ASSERT_EQ(net.Load(c.data, c.size), 0);
    // One entry per record also means that no two records of a carried model share a name.
    EXPECT_EQ(net.params.size(), c.records);
    for (const Graph& g : net.graphs) EXPECT_EQ(g.size(), c.nodes);
    EXPECT_EQ(net.consumers.size(), c.nodes);
    // The output nodes come from the consumer list; the second model has seven, six nodes apart.
    EXPECT_EQ(OutputNodes(net.consumers, net.graphs[0]), c.outputs);
    EXPECT_TRUE(net.params.Find("Block1_dnn1.weight")->int8);
    // Weights are 8-bit, but biases are 32-bit because they are added to the integer sums of
    // products.
    EXPECT_EQ(net.params.Find("Block1_dnn1.bias")->element_size, 4);
    EXPECT_NE(net.params.Find("mean"), nullptr);
    EXPECT_NE(net.params.Find("std"), nullptr);
    // Instances need operators of their own: layers that remember earlier periods would otherwise
    // mix their streams.
    EXPECT_NE(net.graphs[0][2].get(), net.graphs[1][2].get());
  }
}

TEST(Loader, TruncatedBlobsFailAndChangeNothing) {
  const std::vector<char> whole = testing::CopyBytes(mlp_aes_resource, mlp_aes_resource_size);
  Net net;
  // A marker value: a failed load must not even clear the consumer list.
  net.consumers = {42};
  std::vector<std::size_t> lengths;
  // Tries every short length, which cuts through the start of the blob, then strides of 997 bytes
  // and finally one byte less than the whole.
  for (std::size_t n = 0; n < 200; ++n) lengths.push_back(n);
  for (std::size_t n = 200; n < whole.size(); n += 997) lengths.push_back(n);
  lengths.push_back(whole.size() - 1);
  for (std::size_t n : lengths) {
    std::vector<char> cut(whole.begin(), whole.begin() + static_cast<long>(n));
    ASSERT_EQ(net.Load(cut), -1) << n;
    EXPECT_TRUE(net.params.empty());
    EXPECT_TRUE(net.graphs[0].empty());
    EXPECT_EQ(net.consumers, std::vector<std::int32_t>{42});
  }
  std::vector<char> longer = whole;
  // A surplus byte is refused too, so the stored lengths have to account for the blob exactly.
  longer.push_back(0);
  EXPECT_EQ(net.Load(longer), -1);
}

// A one-layer graph whose parts the cases below corrupt.
std::string FcGraph(const std::string& inputs = "[0]", const std::string& extra = "") {
  // Both arguments are spliced in as raw JSON. The extra text lands inside attrs after the group
  // entry, so it has to begin with a comma.
  return R"({"nodes":[{"op":"null","name":"x","inputs":[]},{"op":"FC","name":"fc","attrs":{"group":[1])" +
         extra + R"(},"inputs":)" + inputs + "}]}";
}
// A float layer of two outputs by three inputs without bias; an input of ones gives 6 and 15.
BlobBuilder FloatFc(const std::string& json) {
  BlobBuilder b(json);
  b.Record<float>("fc.weight", {2, 3, 1, 1}, {1, 2, 3, 4, 5, 6});
  return b;
}

TEST(Loader, CorruptedBlobsFail) {
  struct Case {
    const char* what;
    std::vector<char> blob;
  };
  // Takes the blob by value, so the good one stays intact for the next case.
  auto patched = [](std::vector<char> blob, std::size_t at, std::int32_t v) {
    std::memcpy(blob.data() + at, &v, 4);
    return blob;
  };
  const std::vector<char> good = FloatFc(FcGraph()).Build();
  // The 8 covers two 4-byte lengths, one before the graph text and one after it.
  const std::size_t rec = 8 + FcGraph().size();  // first record
  // Within a record, the element size sits at byte 64, the number of dimensions at 68 and the
  // first dimension at 72. Setting that dimension to 1000 claims 1000 * 3 * 4 = 12000 bytes where
  // the record holds 24.
  const Case cases[] = {
      {"bad json", FloatFc("{\"nodes\":[").Build()},
      {"root not an object", FloatFc("[1,2]").Build()},
      {"nodes missing", FloatFc("{\"graph\":[]}").Build()},
      {"input of a later node", FloatFc(FcGraph("[1]")).Build()},
      {"input out of range", FloatFc(FcGraph("[7]")).Build()},
      {"non-integer shape", FloatFc(FcGraph("[0]", R"(,"axis":[1.5])")).Build()},
      {"missing name",
       FloatFc(R"({"nodes":[{"op":"null","inputs":[]},{"op":"Relu","inputs":[0]}]})").Build()},
      {"missing weight", BlobBuilder(FcGraph()).Build()},
      {"weight and input disagree",
       [] {
         // The bias has one value, while the weight calls for two outputs.
         BlobBuilder b(FcGraph());
         b.Record<float>("fc.weight", {2, 3, 1, 1}, {1, 2, 3, 4, 5, 6}).Record<float>("fc.bias", {1}, {1});
         return b.Build();
       }()},
      {"element size 3", patched(good, rec + 64, 3)},
      {"ndim 0", patched(good, rec + 68, 0)},
      {"ndim 5", patched(good, rec + 68, 5)},
      {"negative dim", patched(good, rec + 72, -2)},
      {"record longer than the block", patched(good, rec + 72, 1000)},
      {"json length past the end", patched(good, 0, 100000)},
  };
  for (const Case& c : cases) {
    Net net;
    EXPECT_EQ(net.Load(c.blob), -1) << c.what;
    EXPECT_TRUE(net.params.empty()) << c.what;
    EXPECT_TRUE(net.graphs[0].empty()) << c.what;
  }
  // The unpatched blob must load, or the refusals above would prove nothing about the damage.
  Net ok;
  EXPECT_EQ(ok.Load(good), 0);
}

TEST(Loader, RecordsAndAttributes) {
  const std::string json = R"({"nodes":[{"op":"null","name":"x","inputs":[]},
    {"op":"Clip","name":"clip","attrs":{"min":0,"max":7.9375},"inputs":[0]},
    {"op":"Clip","name":"clip","attrs":{"min":-1.0,"max":1.0,"inputs":[5]},"inputs":[1]}]})";
  BlobBuilder b(json);
  b.Record<float>("a", {256}, std::vector<float>(256, 1.0f)).Record<float>("dup", {1}, {1.0f});
  // A later record replaces an earlier one of the same name, so dup ends with two values.
  b.Record<float>("dup", {2}, {2.0f, 3.0f});
  Net net;
  ASSERT_EQ(net.Load(b.Build()), 0);
  const Tensor<float>* a = net.params.Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->shape, Shape{256});
  EXPECT_EQ(a->innermost, 256u);
  EXPECT_EQ(net.params.Find("dup")->count(), 2u);
  EXPECT_EQ(net.params.Find("dup")->data[1], 3.0f);
  const Operator<float>& clip1 = *net.graphs[0][1];
  EXPECT_EQ(clip1.float_attrs.count("max"), 1u);
  EXPECT_EQ(clip1.float_attrs.at("min"), 0.0f);  // an integer is not stored; the clip reads 0
  EXPECT_EQ(net.graphs[0][2]->inputs, std::vector<std::size_t>{1});  // the node's own inputs win
  // The first two nodes are read once each and the last by none, which makes node 2 the output
  // passed to Exec below.
  EXPECT_EQ(net.consumers, (std::vector<std::int32_t>{1, 1, 0}));

  float x[5] = {-3, -0.5f, 0.5f, 9, 4};
  float y[5] = {};
  std::vector<Tensor<float>> outs = {Tensor<float>(y, {1, 5, 1, 1})};
  ASSERT_EQ(Exec(net.graphs[0], {Tensor<float>(x, {1, 5, 1, 1})}, outs, net.consumers, {2}, &net.pool), 0);
  // The value 9 is cut to 7.9375 by the first clip and to 1 by the second; -3 becomes 0 in the
  // first and passes the second unchanged.
  const float want[5] = {0, 0, 0.5f, 1, 1};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(y[i], want[i]);
  EXPECT_EQ(x[0], -3.0f);  // the graph input is never written
  EXPECT_TRUE(net.pool.in_use().empty());
}

TEST(Loader, EmptyRecordBlockStillBuildsTheGraph) {
  Net net;
  // Relu needs no weights, so a blob without records is valid here, whereas an FC node without its
  // weight is refused.
  ASSERT_EQ(net.Load(BlobBuilder(R"({"nodes":[{"op":"null","name":"x","inputs":[]},
    {"op":"Relu","name":"relu","inputs":[0]}]})")
                         .Build()),
            0);
  EXPECT_TRUE(net.params.empty());
  EXPECT_EQ(net.graphs[0].size(), 2u);
}

TEST(Loader, FileFormReadsTheWholeFile) {
  const std::vector<char> blob = FloatFc(FcGraph()).Build();
  const std::string path = ::testing::TempDir() + "/nn_loader_test.blob";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(blob.data(), 1, blob.size(), f);
  std::fclose(f);
  Net net;
  // Without a size argument the pointer is a file path; with one it is the blob itself.
  EXPECT_EQ(LoadNNResourceCnn(path.c_str(), net.params, net.graphs, net.consumers, &net.ctx), 0);
  Net missing;
  EXPECT_EQ(LoadNNResourceCnn("/nonexistent/model.blob", missing.params, missing.graphs, missing.consumers,
                              &missing.ctx),
            -1);
  EXPECT_EQ(LoadNNResourceCnn(path.c_str(), net.params, net.graphs, net.consumers, &net.ctx), -1)
      << "a second load into built graphs is refused";
  std::remove(path.c_str());
}

TEST(Exec, RefusesAResultLargerThanItsOutput) {
  Net net;
  ASSERT_EQ(net.Load(FloatFc(FcGraph()).Build()), 0);
  float x[3] = {1, 1, 1};
  float y[2] = {-1, -1};
  // Capacity is judged by the tensor's shape, not by the array behind it: y has room for two
  // values, but the shape admits one. The check comes before any write, so y[0] keeps its -1.
  std::vector<Tensor<float>> small = {Tensor<float>(y, {1})};
  EXPECT_EQ(Exec(net.graphs[0], {Tensor<float>(x, {1, 3, 1, 1})}, small, net.consumers, {1}, &net.pool), -1);
  EXPECT_EQ(y[0], -1.0f);
  std::vector<Tensor<float>> fits = {Tensor<float>(y, {2})};
  EXPECT_EQ(Exec(net.graphs[0], {Tensor<float>(x, {1, 3, 1, 1})}, fits, net.consumers, {1}, &net.pool), 0);
  EXPECT_EQ(y[0], 6.0f);
  EXPECT_EQ(y[1], 15.0f);
  // Exec replaces the caller's shape {2} with the four-dimensional shape of the result.
  EXPECT_EQ(fits[0].shape, (Shape{1, 1, 2, 1}));
  // An output tensor without data is accepted, and the run still returns 0.
  std::vector<Tensor<float>> skipped = {Tensor<float>()};
  EXPECT_EQ(Exec(net.graphs[0], {Tensor<float>(x, {1, 3, 1, 1})}, skipped, net.consumers, {1}, &net.pool), 0);
  EXPECT_EQ(Exec(net.graphs[0], {}, fits, net.consumers, {1}, &net.pool), -1) << "an input never given";
  // Buffers must be back in the pool after refused runs as well as after successful ones.
  EXPECT_TRUE(net.pool.in_use().empty());
}

}  // namespace
}  // namespace qel::nn

namespace qel::nn {
namespace {

// One older-format layer: parameters of (kind, element type, values as bytes).
struct OldParam {
  // The element count is stored apart from the bytes, since the layer header records both.
  std::int32_t kind, type, count;
  std::vector<std::uint8_t> bytes;
};
// Builds a 188-byte header followed by the parameter values. The name starts at byte 12, the
// number of parameters is at 52, the kinds, types and counts start at 56, 88 and 120, and the
// total value length is at 184. The spacing leaves room for eight parameters and for a name of 39
// bytes plus its zero.
std::vector<std::uint8_t> OldLayer(const std::string& name, const std::vector<OldParam>& params) {
  std::vector<std::uint8_t> h(188, 0);
  std::memcpy(h.data() + 12, name.data(), name.size());
  auto put = [&](std::size_t at, std::int32_t v) { std::memcpy(h.data() + at, &v, 4); };
  put(52, static_cast<std::int32_t>(params.size()));
  std::int32_t length = 0;
  for (std::size_t j = 0; j < params.size(); ++j) {
    put(56 + 4 * j, params[j].kind);
    put(88 + 4 * j, params[j].type);
    put(120 + 4 * j, params[j].count);
    length += static_cast<std::int32_t>(params[j].bytes.size());
  }
  put(184, length);
  for (const auto& p : params) h.insert(h.end(), p.bytes.begin(), p.bytes.end());
  return h;
}
std::vector<std::uint8_t> Int32Bytes(std::int32_t v) {
  std::vector<std::uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

TEST(LayerRecords, NamesGroupsAndBorrowedWeights) {
  std::vector<std::uint8_t> blob;
  for (const auto& layer :
       {OldLayer("fc1", {{0, 4, 2, std::vector<std::uint8_t>(8, 7)}, {1, 0, 3, {1, 2, 3}}}),
        OldLayer("lstm_g2_fw", {{2, 2, 2, {0, 1, 0, 2}}}), OldLayer("fc2", {{0, 4, 1, Int32Bytes(0)}})}) {
    blob.insert(blob.end(), layer.begin(), layer.end());
  }
  NNResInfo info;
  ASSERT_EQ(LoadNNResource(blob.data(), blob.size(), &info, true), 0u);
  EXPECT_EQ(info.layer_count, 3);
  EXPECT_EQ(info.names.at("fc2"), 2);
  ASSERT_EQ(info.recurrent_groups.size(), 2u);
  // The g2 part of the name selects the second group, at index 1, and is dropped from the key.
  EXPECT_EQ(info.recurrent_groups[1].at("lstm_fw"), 1);
  EXPECT_TRUE(info.layers[0].has_kind1);
  // Kind 1 starts 8 bytes in, right after the two 4-byte values of kind 0.
  EXPECT_EQ(info.layers[0].params.at(1).first, info.layers[0].data + 8);
  EXPECT_TRUE(info.layers[2].borrows_kind0);
  // The single value 0 in fc2 names layer 0 as the lender, and the two layers then share one
  // pointer instead of a copy.
  EXPECT_EQ(info.layers[2].params.at(0).first, info.layers[0].params.at(0).first);

  // In order: a blob one byte short, a g3 name on its own, an element type of 12, and a loan from
  // layer 5 in a blob of one layer.
  std::vector<std::vector<std::uint8_t>> bad = {
      std::vector<std::uint8_t>(blob.begin(), blob.end() - 1),
      OldLayer("lstm_g3_fw", {{2, 2, 1, {0, 0}}}),
      OldLayer("fc", {{0, 12, 1, {0}}}),
      OldLayer("fc", {{0, 4, 1, Int32Bytes(5)}}),
  };
  for (const auto& b : bad) {
    NNResInfo untouched;
    EXPECT_EQ(LoadNNResource(b.data(), b.size(), &untouched, true), 0xffffffffu);
    EXPECT_EQ(untouched.layer_count, 0);
    EXPECT_TRUE(untouched.layers.empty());
  }
  EXPECT_EQ(LoadNNResource(nullptr, 10, &info, true), 0xffffffffu);
}

}  // namespace
}  // namespace qel::nn

namespace qel::nn {
namespace {

TEST(Loader, DamagedGraphsAndHeadersNeverRunOutOfBounds) {
  const std::vector<char> whole = testing::CopyBytes(mlp_aes_resource, mlp_aes_resource_size);
  std::uint32_t n;
  std::memcpy(&n, whole.data(), 4);
  // Positions worth damaging: the graph text and every record header.
  std::vector<std::size_t> spots;
  for (std::size_t i = 0; i < 4 + n; ++i) spots.push_back(i);
  // Walks the undamaged copy, stepping over each 88-byte header and its values, so that only
  // header bytes are collected and not weights.
  for (std::size_t p = 8 + n; p + 88 <= whole.size();) {
    for (std::size_t i = 0; i < 88; ++i) spots.push_back(p + i);
    std::int32_t hdr[6];
    std::memcpy(hdr, whole.data() + p + 64, 24);
    std::size_t length = static_cast<std::size_t>(hdr[0]);
    for (int d = 0; d < hdr[1]; ++d) length *= static_cast<std::size_t>(hdr[2 + d]);
    p += 88 + length;
  }
  std::mt19937 rng(77);
  const char digits[] = "0123456789[],.-e\"";
  int loaded = 0;
  for (int trial = 0; trial < 600; ++trial) {
    std::vector<char> blob = whole;
    for (int k = 0; k < 3; ++k) {
      const std::size_t at = spots[rng() % spots.size()];
      // Graph bytes are replaced by characters common in JSON, which leaves some texts parseable;
      // header bytes may take any value. The -1 leaves out the string's closing zero.
      blob[at] = at < 4 + n ? digits[rng() % (sizeof digits - 1)] : static_cast<char>(rng());
    }
    Net net(4);
    if (net.Load(blob) != 0) continue;
    ++loaded;
    std::vector<float> a(256, 0.5f), b(256, -0.5f), y(256);
    // A second period makes layers work on what the first one left in their memory. The result of
    // Exec is ignored, because a damaged graph may rightly be refused; the run only has to finish.
    for (int period = 0; period < 2; ++period) {
      // Rebuilt for each period, since Exec may have rewritten the shape.
      std::vector<Tensor<float>> outs = {Tensor<float>(y.data(), {y.size()})};
      Exec(net.graphs[0], {Tensor<float>(a.data(), {1, 1, 256, 1}), Tensor<float>(b.data(), {1, 1, 256, 1})},
           outs, net.consumers, OutputNodes(net.consumers, net.graphs[0]), &net.pool);
    }
  }
  RecordProperty("loaded", loaded);
  // Without one successful load the Exec calls above would not have been exercised at all.
  EXPECT_GT(loaded, 0) << "some damage (in weight-free places) still loads";
}

}  // namespace
}  // namespace qel::nn
