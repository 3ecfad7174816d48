/*
 * Computes a fixed-length voice embedding (i-vector) for a spoken keyword. start binds the keyword
 * arcs to the voiceprint models by name and sizes the buffers; push turns each frame of acoustic
 * scores into state posteriors in a ring; flush picks the model, and calculate_ivector combines
 * the posteriors with the stored features. The accumulators are shared by all models, so one
 * computation runs at a time. Each flush drops the collected frames, whatever its result.
 */
#include "zuv/source/w_vpr/dnn_ivector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "zuv/include/log/zuv_log.h"
#include "zuv/include/res_loader/dnn_res.h"
#include "zuv/source/w_vpr/vpr_codes.h"

namespace ZUV {
namespace {

// The priors of an acoustic model with 16-bit priors; empty for any other resource.
std::span<const std::int16_t> Priors(const void* res) {
  // The cast from void* holds only if the pointer was stored as a ResObject*, and dynamic_cast
  // then tells the two model classes apart.
  const auto* o = static_cast<const ResObject*>(res);
  if (const auto* m = dynamic_cast<const DNNMemResZuvFix*>(o)) return m->get_prior();
  if (const auto* m = dynamic_cast<const DNNMemResZuvSparseFix*>(o)) return m->get_prior();
  return {};
}

// Checks the counts and pointers that later size the buffers and drive the loops, so the
// computation itself does not test them again.
bool ModelOk(const VidResZuv& v) {
  if (v.count < 1 || v.count > VidResZuv::kMaxModels || v.fea_dim != VprLPCC::kPlpSize || v.ivec_dim < 1 ||
      v.ivec_dim > 4096)
    return false;
  for (int k = 0; k < v.count; ++k) {
    const VidSubModel& m = v.models[k];
    if (m.name == nullptr || m.components < 1 || m.components > kKeywordMaxStates || !m.weight || !m.mean ||
        !m.t_var || !m.t_var_t_trans)
      return false;
  }
  return true;
}

// The set removes repeated states and sorts them. The order matters: component g of a model
// belongs to the g-th smallest state, so states 9, 4, 9, 17 give 4, 9, 17.
std::vector<std::int16_t> DistinctStates(const KeyWord_Arc& a) {
  std::set<std::int16_t> s;
  for (int i = 0; i < std::min<int>(a.nStateNum, kKeywordMaxStates); ++i) s.insert(a.stateId[std::size_t(i)]);
  return {s.begin(), s.end()};
}

}  // namespace

// Takes the arcs of the keyword resources whose names the voiceprint models carry, each with the states
// of its model, and gathers those states in `all`; false when an arc's states do not fit its model.
bool DNN_iVector::bind_arcs(const ZUV_VPR_SET* sets, int count, std::set<std::int16_t>& all) {
  // Stops as soon as there are as many bound arcs as models.
  for (int i = 0; i < count && int(arcs_.size()) < vid_->count; ++i) {
    if (!TypeIs(sets[i], "ZUV_KEYWORD")) continue;
    const auto* net = dynamic_cast<const KeywordNet*>(static_cast<const ResObject*>(sets[i].res));
    if (net == nullptr) {
      ZLOG(WARNING) << "Keyword Res is NULL, strType: " << sets[i].type << ", nId: " << sets[i].id;
      continue;
    }
    for (int a = 0; a < net->nArcNum && a < int(net->pArc.size()); ++a) {
      const KeyWord_Arc& arc = net->pArc[std::size_t(a)];
      for (int k = 0; k < vid_->count && int(arcs_.size()) < vid_->count; ++k) {
        if (std::strcmp(net->name(arc.nNameIdx), vid_->models[k].name) != 0) continue;
        const auto states = DistinctStates(arc);
        // One Gaussian component per distinct state is required, otherwise the statistics could
        // not be matched to the model's means.
        if (int(states.size()) != vid_->models[k].components) return false;
        for (std::int16_t s : states) {
          // push uses the state as an index into prior_ and the scores, so it is bounded here
          // once. prior_ must be filled before this call.
          if (s < 0 || std::size_t(s) >= prior_.size()) return false;
          all.insert(s);
        }
        arcs_.push_back(arc);
        // arc_model_ runs parallel to arcs_: entry a names the model of arc a.
        arc_model_.push_back(k);
      }
    }
  }
  return true;
}

int DNN_iVector::start(const ZUV_VPR_SET* sets, int count) {
  PerfLogRpt trace("start");
  // A restart drops the earlier binding first, so a failed start leaves nothing bound.
  stop();
  const void* mlp = nullptr;
  bool have_mlp = false, have_vid = false;
  for (int i = 0; i < count; ++i) {
    if (TypeIs(sets[i], "ZUV_MLP")) {
      if (sets[i].res == nullptr) return Fail("MLP Res is NULL", WVPR_ERROR_START_FAIL);
      mlp = sets[i].res, have_mlp = true;
    } else if (TypeIs(sets[i], "ZUV_VID")) {
      if (sets[i].res == nullptr) return Fail("VID Res is NULL", WVPR_ERROR_START_FAIL);
      // vid_ keeps pointing at the model resource, which has to stay alive until stop. If several
      // sets of one type are given, the last one counts.
      vid_ = AsVidModel(sets[i].res), have_vid = true;
    }
  }
  if (!have_mlp) return Fail("MLP Res is NULL", WVPR_ERROR_START_FAIL);
  if (!have_vid) return Fail("VID Res is NULL", WVPR_ERROR_START_FAIL);
  const auto priors = Priors(mlp);
  if (vid_ == nullptr || !ModelOk(*vid_) || priors.empty()) {
    vid_ = nullptr;
    return Fail("Invalid VPR_RES", WVPR_ERROR_START_FAIL);
  }
  prior_.assign(priors.begin(), priors.end());
  // At least an acoustic model, a voiceprint model and a keyword resource are needed.
  if (count < 3) {
    vid_ = nullptr;
    return Fail("Invalid VPR_RES", WVPR_ERROR_START_FAIL);
  }
  std::set<std::int16_t> all;
  // bind_arcs may fail after binding some arcs, so stop() clears them again.
  if (!bind_arcs(sets, count, all)) {
    stop();
    return Fail("Unmatched VPR-RES and KEYWORD-RES", WVPR_ERROR_RES_MISMATCH);
  }
  if (all.empty()) {
    stop();
    return Fail("Invalid VPR_RES", WVPR_ERROR_START_FAIL);
  }
  // Gives each bound state a dense column in ascending order: states 4, 9 and 17 become columns 0,
  // 1 and 2. The ring then stores only these instead of every state of the acoustic model.
  for (std::int16_t s : all) column_.emplace(s, int(column_.size()));
  states_ = int(column_.size());
  ring_.assign(std::size_t(kRing) * std::size_t(states_), 0.0f);
  // The statistics buffers are sized for the largest model, so the smaller ones use the front part
  // and no resizing is needed per keyword.
  int g_max = 0;
  for (int k = 0; k < vid_->count; ++k) g_max = std::max(g_max, vid_->models[k].components);
  const auto d = std::size_t(vid_->ivec_dim);
  n_.assign(std::size_t(g_max), 0.0f);
  f_.assign(std::size_t(g_max) * std::size_t(vid_->fea_dim), 0.0f);
  l_.assign(d * d, 0.0f);
  linv_.assign(d * d, 0.0f);
  b_.assign(d, 0.0f);
  clear_frames();
  return WVPR_SUCCESS;
}

// Setting states_ to 0 turns push into a no-op. The ring and the matrix buffers are left as they
// are, and the next start assigns them anew.
int DNN_iVector::stop() {
  vid_ = nullptr;
  prior_.clear();
  arcs_.clear();
  arc_model_.clear();
  column_.clear();
  states_ = 0;
  clear_frames();
  return WVPR_SUCCESS;
}

// Frame numbers start again at 0; the ring contents need no clearing because reads stay between
// oldest_ and next_.
void DNN_iVector::clear_frames() { oldest_ = next_ = 0; }

int DNN_iVector::push(const std::int16_t* scores) {
  if (scores == nullptr) {
    ZLOG(ERROR) << "para pPosterior is NULL. WVPR_ERROR_INVALID_PARA_VALUE=" << WVPR_ERROR_INVALID_PARA_VALUE;
    return WVPR_ERROR_INVALID_PARA_VALUE;
  }
  // Without a bound model there is nothing to collect, which counts as success.
  if (states_ == 0) return WVPR_SUCCESS;
  // When the ring is full, the oldest frame gives way to the new one.
  if (next_ - oldest_ >= kRing) ++oldest_;
  float* p = ring_.data() + std::size_t(next_ % kRing) * std::size_t(states_);
  // Posteriors over the bound states. The largest log value is taken out first, which leaves the shares
  // as they are and keeps exp within range for any score.
  float top = -1e30f;
  for (const auto& [state, c] : column_) {
    // Subtracts a quarter of the state's prior and scales by 1/256: score 512 with prior 1024
    // gives (512 - 256) / 256 = 1.0.
    p[c] = (float(scores[state]) - 0.25f * float(prior_[std::size_t(state)])) * 0.00390625f;
    top = std::max(top, p[c]);
  }
  float sum = 0;
  // The largest entry becomes exp(0) = 1, so sum is at least 1 and the division below cannot be by
  // zero.
  for (int c = 0; c < states_; ++c) sum += (p[c] = std::exp(p[c] - top));
  for (int c = 0; c < states_; ++c) p[c] /= sum;
  ++next_;
  return WVPR_SUCCESS;
}

// Frame numbers outside the held range give the nearest held frame. At least one frame must be
// held, since the clamp bounds would otherwise cross; calculate_ivector checks this first.
const float* DNN_iVector::frame_at(int n) const {
  n = std::clamp(n, oldest_, next_ - 1);
  return ring_.data() + std::size_t(n % kRing) * std::size_t(states_);
}

// calculate_ivector adds into these buffers, so values of the previous keyword must be gone before
// it begins.
int DNN_iVector::reset() {
  std::fill(n_.begin(), n_.end(), 0.0f);
  std::fill(f_.begin(), f_.end(), 0.0f);
  std::fill(l_.begin(), l_.end(), 0.0f);
  std::fill(linv_.begin(), linv_.end(), 0.0f);
  std::fill(b_.begin(), b_.end(), 0.0f);
  return WVPR_SUCCESS;
}

int DNN_iVector::calculate_ivector(int k, const KeyWord_Arc& arc, const VprLPCC& store, int first, int end,
                                   float* out) {
  // Gathers n_, the posterior mass per component, and f_, the feature sums centred on the means.
  // It then solves L * out = b, where L is the identity plus the mass-weighted T'T matrices and b
  // is the sum of T times f_.
  const VidSubModel& m = vid_->models[k];
  const auto states = DistinctStates(arc);
  if (int(states.size()) != m.components) return Fail("Gauss number is unmatched", WVPR_ERROR_RES_MISMATCH);
  if (next_ == oldest_ || store.get_plp_end() == 0 || first >= end)
    return Fail("calculate_ivector | no frame to gather statistics from", WVPR_ERROR_NO_FEATURE);
  reset();
  const int G = m.components, Fd = vid_->fea_dim, D = vid_->ivec_dim;
  std::vector<int> col(std::size_t(G), 0);
  // Looks the columns up once, outside the frame loops. bind_arcs has registered every state of a
  // bound arc, so at() finds them.
  for (int g = 0; g < G; ++g) col[std::size_t(g)] = column_.at(states[std::size_t(g)]);
  for (int t = first; t < end; ++t) {
    const float* p = frame_at(t);
    for (int g = 0; g < G; ++g) n_[std::size_t(g)] += p[col[std::size_t(g)]];
  }
  for (int l = 0; l < Fd; ++l) {
    for (int g = 0; g < G; ++g) {
      float& f = f_[std::size_t(l) * std::size_t(G) + std::size_t(g)];
      // Taking off mean * n once equals centring each frame. With posteriors 0.5 and 1, features 2
      // and 4 and mean 3, n is 1.5 and f is -4.5 + 1 + 4 = 0.5, the same as 0.5 * (-1) + 1 * 1.
      f -= m.mean[std::size_t(g) * std::size_t(Fd) + std::size_t(l)] * n_[std::size_t(g)];
      // The two sources count differently: posteriors use the stream's frame number t, while the
      // stored features start at 0 for frame first.
      for (int t = first; t < end; ++t)
        f += store.get_plp_at(t - first)[l] * frame_at(t)[col[std::size_t(g)]];
    }
  }
  // The identity is the standard normal prior of the embedding. It keeps L positive definite even
  // where little mass was gathered, which the Cholesky step relies on.
  for (int i = 0; i < D; ++i) l_[std::size_t(i) * std::size_t(D) + std::size_t(i)] = 1.0f;
  for (int g = 0; g < G; ++g) {
    // Components of negligible weight add to neither L nor b. The negated test also skips a weight
    // that is not a number.
    if (!(double(m.weight[g]) > 1e-5)) continue;
    const float* tt = m.t_var_t_trans + std::size_t(g) * std::size_t(D) * std::size_t(D);
    for (std::size_t i = 0; i < std::size_t(D) * std::size_t(D); ++i) l_[i] += n_[std::size_t(g)] * tt[i];
    const float* tv = m.t_var + std::size_t(g) * std::size_t(D) * std::size_t(Fd);
    for (int j = 0; j < D; ++j) {
      float s = 0;
      for (int l = 0; l < Fd; ++l)
        s += tv[std::size_t(j) * std::size_t(Fd) + std::size_t(l)] *
             f_[std::size_t(l) * std::size_t(G) + std::size_t(g)];
      b_[std::size_t(j)] += s;
    }
  }
  // l_ serves as working storage during the inversion and no longer holds L afterwards.
  if (invert_matrix(l_.data(), linv_.data(), D) != 0)
    return Fail("Invert_matrix fail", WVPR_ERROR_MATRIX_INVERT);
  for (int i = 0; i < D; ++i) {
    float s = 0;
    for (int j = 0; j < D; ++j)
      s += linv_[std::size_t(i) * std::size_t(D) + std::size_t(j)] * b_[std::size_t(j)];
    out[i] = s;
  }
  return WVPR_SUCCESS;
}

int DNN_iVector::flush(const VprLPCC* store, const char* keyword, int keyword_length, int first, int end,
                       int* index, float* embedding) {
  PerfLogRpt trace("flush");
  // The destructor clears the collected frames on every way out, error returns included, so the
  // next keyword starts with an empty ring.
  struct Drop {
    DNN_iVector* self;
    ~Drop() { self->clear_frames(); }
  } drop{this};
  if (store == nullptr || index == nullptr || embedding == nullptr) {
    ZLOG(ERROR) << "para pLPCC is NULL. WVPR_ERROR_INVALID_PARA_VALUE=" << WVPR_ERROR_INVALID_PARA_VALUE;
    return WVPR_ERROR_INVALID_PARA_VALUE;
  }
  *index = -1;
  if (vid_ == nullptr) return WVPR_SUCCESS;
  // Runs the first arc bound to model k and returns its result code and whether such an arc
  // exists. An unbound model gives code 0 and false and leaves embedding untouched.
  auto run = [&](int k, const char* name) {
    for (std::size_t a = 0; a < arcs_.size(); ++a) {
      if (arc_model_[a] != k) continue;
      const int r = calculate_ivector(k, arcs_[a], *store, first, end, embedding);
      if (r != 0) ZLOG(ERROR) << "calculate i-vector fail, keyword = " << name << " ERROR: ret = " << r;
      return std::pair{r, true};
    }
    return std::pair{0, false};
  };
  const std::string text =
      keyword && keyword_length > 0 ? std::string(keyword, std::size_t(keyword_length)) : "";
  // A named keyword selects one model. An empty text or "undefine" tries every model further
  // below.
  if (!text.empty() && text != "undefine") {
    for (int k = 0; k < vid_->count; ++k) {
      if (text != vid_->models[k].name) continue;
      const auto [r, bound] = run(k, text.c_str());
      // A known model without a bound arc is not an error: the call succeeds and index stays -1,
      // which tells the caller that embedding holds no result.
      if (!bound) {
        ZLOG(INFO) << "WARNING: KEYWORD RES is NOT found for \"" << text << "\" INFO: ret = " << 0;
        return WVPR_SUCCESS;
      }
      *index = k;
      return r;
    }
    ZLOG(INFO) << "WARNING: VPR RES is NOT found for \"" << text << "\" INFO: ret = " << 0;
    return WVPR_SUCCESS;
  }
  // Every bound model writes to the same embedding buffer, so the last one wins: with models 0 and
  // 2 bound out of three, index becomes 2. A failure ends the loop and names the failing model.
  int last = -1;
  for (int k = 0; k < vid_->count; ++k) {
    const auto [r, bound] = run(k, vid_->models[k].name);
    if (r != 0) {
      *index = k;
      return r;
    }
    if (bound) last = k;
  }
  // Only a model that computed is named: its embedding is the one left in the buffer.
  *index = last;
  return WVPR_SUCCESS;
}

void DNN_iVector::get_plda_res(const PldaRes** plda, int index) const {
  // Without a matching model or a PLDA matrix, *plda keeps its earlier value, so the caller must
  // set it beforehand.
  if (vid_ == nullptr || index < 0 || index >= vid_->count) return;
  if (vid_->models[index].plda.mat0 != nullptr) *plda = &vid_->models[index].plda;
}

void DNN_iVector::get_keyword_info(int index, const char** name, float* threshold) const {
  // On a bad index both outputs stay unchanged. The name otherwise points into the model resource
  // and is not a copy.
  if (vid_ == nullptr || index < 0 || index >= vid_->count) return;
  *name = vid_->models[index].name;
  *threshold = vid_->models[index].threshold;
}

// Cholesky factor, the inverse of the factor by rows, and its transpose times itself.
int invert_matrix(float* a, float* out, int n) {
  // The input must be symmetric and positive definite, and a is overwritten. For rows (4, 2) and
  // (2, 5) the factor is (2, 0) and (1, 2), its inverse (0.5, 0) and (-0.25, 0.5), and the result
  // (0.3125, -0.125) and (-0.125, 0.25).
  const auto N = std::size_t(n);
  std::vector<float> lf(N * N, 0.0f);
  auto A = [&](int i, int j) -> float& { return a[std::size_t(i) * N + std::size_t(j)]; };
  auto L = [&](int i, int j) -> float& { return lf[std::size_t(i) * N + std::size_t(j)]; };
  for (int i = 0; i < n; ++i) {
    // Only the lower triangle of a is read.
    for (int j = 0; j <= i; ++j) {
      float v = A(i, j);
      for (int m = 0; m < j; ++m) v -= L(i, m) * L(j, m);
      if (i == j) {
        // A pivot of zero or less means that the matrix is not positive definite; returning here
        // also keeps sqrt off negative values.
        if (v <= 0) return 1;
        L(i, i) = std::sqrt(v);
      } else {
        if (L(j, j) == 0) return 2;
        L(i, j) = v / L(j, j);
      }
    }
  }
  // X = inverse of the factor, built in a's storage.
  float* x = a;
  // Overwriting a is possible now because the whole factor is in lf.
  std::fill(x, x + N * N, 0.0f);
  for (int i = 0; i < n; ++i) x[std::size_t(i) * N + std::size_t(i)] = 1.0f;
  // Forward elimination: row j is scaled to a unit diagonal and then subtracted from the rows
  // below, while the same steps turn the identity in x into the inverse.
  for (int j = 0; j < n; ++j) {
    const float c = L(j, j);
    if (std::fabs(c) < 1e-30f) return 1;
    for (int m = 0; m <= j; ++m) x[std::size_t(j) * N + std::size_t(m)] *= 1.0f / c;
    L(j, j) = 1.0f;
    for (int r = j + 1; r < n; ++r) {
      const float f = L(r, j);
      if (f == 0) continue;
      // Both rows are zero to the right of column r, so the loop can end there.
      for (int m = 0; m <= r; ++m)
        x[std::size_t(r) * N + std::size_t(m)] -= f * x[std::size_t(j) * N + std::size_t(m)];
      L(r, j) = 0;
    }
  }
  std::fill(out, out + N * N, 0.0f);
  for (int j = 0; j < n; ++j) {
    for (int m = j; m < n; ++m) {
      float s = 0;
      // x is lower triangular, so rows above m would add only zeros. The product is symmetric, so
      // each sum fills two mirrored elements.
      for (int i = m; i < n; ++i)
        s += x[std::size_t(i) * N + std::size_t(j)] * x[std::size_t(i) * N + std::size_t(m)];
      out[std::size_t(j) * N + std::size_t(m)] = out[std::size_t(m) * N + std::size_t(j)] = s;
    }
  }
  return 0;
}

}  // namespace ZUV
