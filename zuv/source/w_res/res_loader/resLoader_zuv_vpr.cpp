// The voiceprint back-end model ("ZUV_VID") and the enrolled vectors of one speaker ("ZUV_IVECTOR").
//
// ZUV_VID is a container whose last "VPR_MODEL" sub-block is a model block of keyword models: "name_%d",
// "threshold_%d", "weight_%d" (G components), "mean_%d" (G x Fd), "var_%d", "t_%d", "t_var_%d" (G blocks
// of D x Fd), "t_var_t_trans_%d" (G blocks of D x D), and optionally the PLDA back end "mat0_%d",
// "pldamean_%d", "mu_%d", "P_%d", "Q_%d", "vv_%d".
//
// ZUV_IVECTOR is a container of one sub-block a vector, its data substituted byte by byte. Vectors go
// into two rings of wres_param_register_ivector_maxnum slots: the first takes them all, or, with
// wres_param_register_ivector_way set, the first capacity - 1, the second the later ones; entry 0 of each
// is the mean of the vectors it holds.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/include/vpr/ivec_res.h"
#include "zuv/include/vpr/vid_res.h"
#include "zuv/source/w_res/res_loader/loaders.h"
#include "zuv/source/w_res/res_loader/mlp_header.h"
#include "zuv/source/w_res/res_log.h"
#include "zuv/source/w_res/util/packed.h"

namespace ZUV {
namespace {

// Adds storage for the keyword names. The models' name pointers refer to these strings, so the
// vector must not change once they are set.
struct VidModelRes : VidResZuv {
  std::vector<std::string> names;
};

std::string Indexed(const char* base, int i) { return base + std::to_string(i); }

// The record, or null when a table is missing or its size does not fit the others.
std::unique_ptr<VidModelRes> GenerateRes(const MlpResHeaderParserV3& t) {
  const char* fn = "generate_res";
  auto vid = std::make_unique<VidModelRes>();
  // Room for every table at 4 bytes an element plus 10 percent, then 4096 bytes for each possible
  // model and 1024 more. 1,000,000 elements give 4,400,000 bytes before the fixed part.
  const double bytes = double(t.get_none_vec_align_element_count()) * 4 * 1.1;
  const auto size = std::size_t(bytes) + 64 * 64 * VidResZuv::kMaxModels + 1024;
  vid->block.reset(uxMemalign(size));
  if (!vid->block) {
    reslog::Fail(fn, 0, " | malloc size ", size, " Failed");
    return nullptr;
  }
  const int n = t.parse_nlayers("mean_*");
  // Without mean tables the record is returned as it stands. It is not null, so load_imp accepts
  // it.
  if (n <= 0) return vid;
  if (n > VidResZuv::kMaxModels) {
    reslog::Fail(fn, 0, " | ", n, " keyword models, more than ", VidResZuv::kMaxModels);
    return nullptr;
  }
  ModelBlockWriter w(vid->block.get(), size);
  // The code logged here is 0; the null result is what makes load_imp answer
  // WRES_ERROR_INVALID_RES.
  auto fail = [&] {
    reslog::Fail(fn, 0, " | Unmatched VPR input FEA dim.");
    return nullptr;
  };
  for (int i = 0; i < n; ++i) {
    VidSubModel& m = vid->models[i];
    const auto* name = t.find(Indexed("name_", i));
    if (name == nullptr) return fail();
    const auto text = t.bytes_of(*name);
    // The length is bounded by the table size, as the stored name may lack a terminating zero.
    vid->names.emplace_back(reinterpret_cast<const char*>(text.data()),
                            strnlen(reinterpret_cast<const char*>(text.data()), text.size()));
    // The threshold table is optional, and a model without one gets 0.
    const auto threshold = t.find(Indexed("threshold_", i)) ? w.padded<float>(t, Indexed("threshold_", i))
                                                            : std::span<const float>();
    m.threshold = threshold.empty() ? 0.0f : threshold[0];
    const auto weight = w.packed<float>(t, Indexed("weight_", i));
    const auto mean = w.packed<float>(t, Indexed("mean_", i));
    const auto var = w.packed<float>(t, Indexed("var_", i));
    const auto tm = w.packed<float>(t, Indexed("t_", i));
    const auto t_var = w.packed<float>(t, Indexed("t_var_", i));
    const auto tt = w.packed<float>(t, Indexed("t_var_t_trans_", i));
    // One check covers all the tables packed above, before their sizes are compared.
    if (!w.ok()) return fail();
    const int fd = t.register_noalign_dim(Indexed("mean_", i)).first;
    const int g = t.register_noalign_dim(Indexed("weight_", i)).second;
    // The first model fixes fea_dim and ivec_dim for the whole record, and later models must agree
    // with both.
    if (i == 0) vid->fea_dim = fd;
    // The first dimension of t_ is D times Fd, so 24000 with Fd 60 gives D = 400. fea_dim must be
    // set before this line; a zero there gives D = 0, which is refused below.
    const int d = vid->fea_dim > 0 ? t.register_noalign_dim(Indexed("t_", i)).first / vid->fea_dim : 0;
    if (i == 0) vid->ivec_dim = d;
    const auto G = std::size_t(g), F = std::size_t(fd), D = std::size_t(d);
    // weight may be longer than G, but the mean, var, t_var and t_var_t_trans tables must fit
    // exactly. With G = 2, Fd = 60 and D = 400, t_var needs 48000 values and t_var_t_trans 320000.
    if (fd != vid->fea_dim || d != vid->ivec_dim || g < 1 || d < 1 || weight.size() < G ||
        mean.size() != G * F || var.size() != G * F || t_var.size() != G * D * F || tt.size() != G * D * D)
      return fail();
    m.components = g;
    // The model keeps pointers to the packed tables, not copies, so the record's block has to live
    // as long as the models are read.
    m.weight = weight.data(), m.mean = mean.data(), m.var = var.data(), m.t = tm.data();
    m.t_var = t_var.data(), m.t_var_t_trans = tt.data();
    // mat0 alone decides whether a model has the PLDA back end. Once it is present the other five
    // tables are required, and a wrong size among them rejects the whole record.
    if (t.find(Indexed("mat0_", i)) != nullptr) {
      const auto mat0 = w.packed<float>(t, Indexed("mat0_", i));
      const auto pmean = w.packed<float>(t, Indexed("pldamean_", i));
      const auto mu = w.packed<float>(t, Indexed("mu_", i));
      const auto P = w.packed<float>(t, Indexed("P_", i));
      const auto Q = w.packed<float>(t, Indexed("Q_", i));
      const auto vv = w.packed<float>(t, Indexed("vv_", i));
      if (!w.ok() || pmean.size() != D || mu.size() != D || P.size() != D * D || Q.size() != D * D ||
          vv.size() != D * D)
        return fail();
      m.plda = {mat0.data(), pmean.data(), mu.data(), P.data(), Q.data(), vv.data(), d};
    }
  }
  // Done after the loop because adding a name can reallocate the vector and move short strings,
  // which would leave earlier c_str pointers dangling.
  for (int i = 0; i < n; ++i) vid->models[i].name = vid->names[std::size_t(i)].c_str();
  vid->count = n;
  return vid;
}

// Checks the container's length and its data digest.
int CheckContainer(std::span<const std::uint8_t> data, const char* type, Res_Header_V3* head) {
  qel::ByteReader r(data);
  // The header size is bounded before the subtraction, which is unsigned and would wrap if the
  // header claimed more bytes than there are.
  if (!head->Read(r) || head->header_size < Res_Header_V3::kSize || head->header_size > data.size() ||
      head->data_length != data.size() - head->header_size)
    return reslog::Fail("load_imp", WRES_ERROR_INVALID_RES, " | load res may be destroyed");
  // The digest covers the bytes as stored, so this check has to run before load_imp decrypts them.
  if (STDMD5::Md5Hex(data.subspan(head->header_size)) != head->md5)
    return reslog::Fail(nullptr, RES_MGR_ERROR_INVALID_PARA_VALUE, "Res ", head->name, " is InValid");
  (void)type;
  return 0;
}

// ---- enrolled vectors -----------------------------------------------------------------------------------

struct IvecSet : IvecResZuv {
  static constexpr int kSets = 2;
  int capacity = 5;
  // Filled slots of each ring, at most capacity.
  int held[kSets] = {0, 0};
  // Vectors ever added to each ring. It keeps growing after the ring is full and gives the next
  // slot to write.
  int written[kSets] = {0, 0};
  std::vector<std::vector<float>> slots[kSets];  // entry 0: the mean

  IvecSet() {
    // At least 1, since Add takes a remainder by the capacity.
    capacity = std::max(1, CFG_RES::get_inst().get_int(CFG_RES::kRegisterIvectorMaxnum));
    for (auto& s : slots) s.resize(std::size_t(capacity) + 1);
  }
  static bool Way() { return CFG_RES::get_inst().get_int(CFG_RES::kRegisterIvectorWay) != 0; }
  // With the way setting on and capacity 5, four vectors go to ring 0. Its count then stays at 4,
  // so the fifth and all later ones go to ring 1.
  int Choose() const { return Way() && written[0] >= capacity - 1 ? 1 : 0; }
  void Add(int set, const float* v) {
    // The + 1 steps over the mean in entry 0. With capacity 5 the sixth vector has written = 5,
    // and 5 % 5 + 1 = 1, so it replaces the oldest.
    auto& entry = slots[set][std::size_t(written[set] % capacity) + 1];
    entry.assign(v, v + nIvecDim);
    ++written[set];
    held[set] = std::min(written[set], capacity);
    Mean(set);
  }
  // Sums the held vectors afresh each time, so that a replaced vector drops out of the mean. Held
  // vectors {1, 3} and {3, 5} give {2, 4}; an empty ring gives zeros, as the divisor is at least
  // 1.
  void Mean(int set) {
    auto& m = slots[set][0];
    m.assign(std::size_t(nIvecDim), 0.0f);
    for (int j = 1; j <= held[set]; ++j)
      for (int d = 0; d < nIvecDim; ++d) m[std::size_t(d)] += slots[set][std::size_t(j)][std::size_t(d)];
    for (auto& x : m) x /= float(std::max(held[set], 1));
  }
  // The pointers voice identification reads.
  void Publish() {
    // Must run again after vectors are added, since the counts change and a first assignment
    // allocates a slot's buffer. registered gets the mean's entry even when nothing is held, while
    // dynamic stays empty until ring 1 has a vector.
    registerWavNum = CFG_RES::get_inst().get_int(CFG_RES::kConvertWavNum);
    registered.clear();
    dynamic.clear();
    for (int j = 0; j <= held[0]; ++j) registered.push_back(slots[0][std::size_t(j)].data());
    if (held[1] > 0)
      for (int j = 0; j <= held[1]; ++j) dynamic.push_back(slots[1][std::size_t(j)].data());
  }
};

// The dot product over the two lengths, so scale does not matter: {3, 4} and {6, 8} give 50 / (5 *
// 10) = 1. A zero vector gives 0 / 0, which is not a number, and the caller has to allow for it.
float Cosine(const float* a, const float* b, int n) {
  float dot = 0, na = 0, nb = 0;
  for (int i = 0; i < n; ++i) {
    dot = std::fmaf(a[i], b[i], dot);
    na = std::fmaf(a[i], a[i], na);
    nb = std::fmaf(b[i], b[i], nb);
  }
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

}  // namespace

int ResLoader_ZuvVpr::load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set, ResDeps,
                               int) {
  if (data.empty())
    return reslog::Fail(nullptr, RES_MGR_ERROR_INVALID_PARA_VALUE, "resType ", set.szResType_, " is NULL");
  Res_Header_V3 head;
  if (const int r = CheckContainer(data, set.szResType_, &head); r != 0) return r;
  // Decryption works in place and the caller's bytes are read-only, hence the copy. The container
  // header stays in the clear, as its marker tells whether the rest is encrypted.
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  if (head.marker == "ENCRYPT") decrypt_data(std::span(copy).subspan(head.header_size));
  const auto blocks = ReadSubBlocks(copy);
  const SubBlock* model = nullptr;
  // The search goes on after a match, which is what makes the last block of that name win.
  if (blocks)
    for (const auto& b : *blocks)
      if (b.header.name == "VPR_MODEL") model = &b;
  if (model == nullptr) {
    reslog::Fail("load_res", 0, " | InValid VPR Res.");
    return WRES_ERROR_INVALID_RES;
  }
  const auto parser = MlpResHeaderParserV3::Parse(model->data, MlpResFileHeaderV3);
  if (!parser || parser->type_text() != "VPR_RES") return WRES_ERROR_INVALID_RES;
  auto vid = GenerateRes(*parser);
  if (vid == nullptr) return WRES_ERROR_INVALID_RES;
  // Reached only after every check has passed, so a failed load hands no object to the resource.
  res.set_built(std::move(vid));
  return 0;
}

int ResLoader_ZuvIvec::load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET&, ResDeps,
                                int) {
  auto set = std::make_unique<IvecSet>();
  // Empty input is not an error here: it gives a set without vectors, into which update can enrol
  // the first one.
  if (data.empty()) {
    set->Publish();
    res.set_built(std::move(set));
    return 0;
  }
  qel::ByteReader r(data);
  Res_Header_V3 head;
  if (!head.Read(r) || head.header_size < Res_Header_V3::kSize || head.header_size > data.size() ||
      head.data_length != data.size() - head.header_size)
    return reslog::Fail("load_imp", WRES_ERROR_INVALID_RES, " | load res may be destroyed");
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  const auto body = std::span(copy).subspan(head.header_size);
  // Unlike the model container, the body is decrypted before the digest check, because save takes
  // the digest of the plain body and encrypts afterwards.
  decrypt_data(body);
  if (STDMD5::Md5Hex(body) != head.md5) {
    reslog::Fail(nullptr, 0, "Res ", head.name, " is InValid");
    return WRES_ERROR_INVALID_RES;
  }
  const auto blocks = ReadSubBlocks(copy);
  if (!blocks || blocks->empty()) {
    reslog::Fail(nullptr, 0, "Invalid RES.");
    return WRES_ERROR_INVALID_RES;
  }
  for (const SubBlock& b : *blocks) {
    const auto n = int(b.data.size() / 4);
    // The first vector fixes the dimension and the others must match it; a block of 1600 bytes is
    // a vector of 400 floats.
    if (set->nIvecDim == 0) set->nIvecDim = n;
    if (n != set->nIvecDim || n < 1) {
      reslog::Fail(nullptr, 0, "Invalid input i-vector dim.");
      return WRES_ERROR_INVALID_RES;
    }
    std::vector<float> v(static_cast<std::size_t>(n));
    std::memcpy(v.data(), b.data.data(), 4 * std::size_t(n));
    // Stored vectors are replayed through the same choice as new ones, so the current settings
    // decide their ring. If there are more than a ring holds, the later ones replace the earlier.
    set->Add(set->Choose(), v.data());
  }
  set->Publish();
  res.set_built(std::move(set));
  return 0;
}

// Adds one vector to a loaded set. All the checks come before the first change, so a refused
// vector leaves the rings, means and published pointers as they were.
int ResLoader_ZuvIvec::update(Res& res, std::span<const std::uint8_t> data, ResDeps) {
  auto* set = res.built<IvecSet>();
  if (set == nullptr)
    return reslog::Fail(nullptr, RES_MGR_ERROR_NULL_HANDLE, " | Resource link should not be NULL.");
  const auto n = int(data.size() / 4);
  if (n < 1 || data.size() % 4 != 0 || (set->nIvecDim != 0 && n != set->nIvecDim))
    return reslog::Fail(nullptr, RES_MGR_ERROR_INVALID_PARA_VALUE, " | Invalid RES len.");
  std::vector<float> v(static_cast<std::size_t>(n));
  std::memcpy(v.data(), data.data(), data.size());
  if (set->nIvecDim != 0) {
    const float threshold = float(CFG_RES::get_inst().get_float(CFG_RES::kRegisterThreshold));
    for (int s = 0; s < IvecSet::kSets; ++s) {
      // An empty ring has no mean to compare with. When both rings hold vectors, the new one must
      // reach the threshold against both means.
      if (set->held[s] == 0) continue;
      // A vector that is not a number against the mean (a zero vector) fails the test as well.
      if (!(Cosine(set->slots[s][0].data(), v.data(), n) >= threshold))
        return reslog::Fail(nullptr, WRES_ERROR_NOT_SAME_SPEAKER, " | not the same register person.");
    }
  } else {
    // The first vector of an empty set is taken without a comparison and fixes the dimension for
    // later ones.
    set->nIvecDim = n;
  }
  set->Add(set->Choose(), v.data());
  set->Publish();
  return 0;
}

int ResLoader_ZuvIvec::save(Res& res, char* buf, std::size_t len, std::uint32_t& out_len) {
  const auto* set = res.built<IvecSet>();
  if (set == nullptr)
    return reslog::Fail("save", RES_MGR_ERROR_INVALID_PARA_VALUE, " | Resource link should not be NULL");
  out_len = 0;
  if (set->held[0] == 0) return reslog::Fail(nullptr, WRES_ERROR_NOT_LOADED, " | Invalid RES");
  const bool way = IvecSet::Way();
  const std::size_t vec = 4 * std::size_t(set->nIvecDim);
  const int count = set->held[0] + (way ? set->held[1] : 0);
  // One 128-byte header for the container and one for each vector. Three vectors of 400 floats
  // take 128 + 3 * (128 + 1600) = 5312 bytes.
  const std::size_t size = 128 + std::size_t(count) * (128 + vec);
  out_len = std::uint32_t(size);
  // A null buffer asks for the size. The answer is one byte more than is written, since the check
  // below wants len to be greater than size: 5313 for the example above.
  if (buf == nullptr) {
    out_len = std::uint32_t(size + 1);
    return 0;
  }
  if (size >= len)
    return reslog::Fail("save", WRES_ERROR_BUFFER_SMALL, " | Input buffer length is not enough");
  std::vector<std::uint8_t> body;
  for (int s = 0; s < (way ? 2 : 1); ++s) {
    // Starts at 1 because the mean is not stored; loading works it out again.
    for (int j = 1; j <= set->held[s]; ++j) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(set->slots[s][std::size_t(j)].data());
      const std::vector<std::uint8_t> bytes(p, p + vec);
      Res_Header_V3 h;
      h.sub_blocks = 1;
      h.data_length = vec;
      h.md5 = STDMD5::Md5Hex(bytes);
      const auto head = h.Write();
      body.insert(body.end(), head.begin(), head.end());
      body.insert(body.end(), bytes.begin(), bytes.end());
    }
  }
  Res_Header_V3 h;
  h.sub_blocks = std::uint16_t(count);
  h.data_length = body.size();
  // The digest and the header are made from the plain body, so both must come before encrypt_data,
  // matching the order in which load_imp undoes them.
  h.md5 = STDMD5::Md5Hex(body);
  const auto head = h.Write();
  encrypt_data(body);
  std::memcpy(buf, head.data(), head.size());
  std::memcpy(buf + head.size(), body.data(), body.size());
  return 0;
}

}  // namespace ZUV
