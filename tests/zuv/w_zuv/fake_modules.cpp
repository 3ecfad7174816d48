/*
 * Builds a module table whose entries do no signal work: they log calls in one shared World, count
 * live instances and return canned results. Step sits behind the traced calls, and it is where a
 * test hooks in or injects a failure. Audio written to the fea functions becomes numbered scores,
 * which wait in batches, are read out and, when handed to the dec instance, are logged as decoded
 * frames. World and the current resource manager are globals used without a lock, so callers must
 * keep their calls from overlapping.
 */
#include "tests/zuv/w_zuv/fake_modules.h"

#include <cstring>

#include "zuv/include/res_loader/aes_enc_dec.h"

namespace ZUV {
// Completes the type behind FeaHandle. A score goes from held to out, and is copied into batch
// when read.
class FeaInstBase {
 public:
  bool started = false;
  int generation = 0;
  int frames = 0;                // feature frames made since the start
  std::vector<fake::Score> out;  // scored frames; out[read..] are unread
  std::size_t read = 0;
  std::vector<fake::Score> held;  // scored in batches of 4, like an acoustic model
  // Survives a new start, unlike the other queues, so a rewrite can reach back to frames of an
  // earlier start.
  std::vector<fake::Score> history;
  // Read pointers aim here and not into out, which may be cleared or grow; they hold until the
  // next read. A read may ask for nine frames at most.
  std::array<fake::Score, 9> batch{};
  std::deque<fake::Score> front;  // frames the model has let go of, for the front-frame reader
  fake::Score front_out{};
};
}  // namespace ZUV

namespace fake {
namespace {

// Instances without state: a handle needs no more than an address of its own.
struct FakeVad {};
struct FakeVpr {};
ZUV::VadHandle AsVad(FakeVad* v) { return reinterpret_cast<ZUV::VadHandle>(v); }
ZUV::VprHandle AsVpr(FakeVpr* v) { return reinterpret_cast<ZUV::VprHandle>(v); }

World g_world;
// Set when a manager is created and null again once it is destroyed; a refused destroy leaves it
// as it is.
FakeResMgr* g_res = nullptr;

// Traces a call and answers its injected failure.
int Step(const char* name) {
  // Logged before the failure check, so a failing call still shows in the trace.
  g_world.trace.push_back(name);
  if (g_world.on_step) g_world.on_step(name);
  if (g_world.fail == name) {
    // A failure fires once: in the threads test the first dec.init fails and the second engine's
    // dec.init succeeds.
    g_world.fail.clear();
    return g_world.fail_code;
  }
  return 0;
}

class FakeDec final : public ZUV::DecInst {
 public:
  // An empty resource set is refused before Step, so it leaves no trace entry.
  int wDecStart(const tagDecResSet*, int count) override { return count > 0 ? Step("dec.start") : 30003; }
  int wDecStop() override { return Step("dec.stop"); }
  int wDecSetParameter(const char* name, const char* value) override {
    g_world.dec_params.push_back(std::string(name) + "=" + value);
    return 0;
  }
  int wDecGetParameter(const char*, char* buf, int) override { return buf[0] = 0, 0; }
  int wDecProcessFrame(const std::int16_t* s, int) override {
    // The first three values are the frame number, the generation of its start, and the mark that
    // FeaRewrite sets.
    const DecodedFrame f{s[0], s[1], s[2] != 0};
    if (!g_world.record) return 0;
    g_world.decoded.push_back(f);
    // The script sees a count that already includes this frame, so it starts at 1. A later answer
    // of the same kind replaces one not yet collected.
    if (g_world.script)
      for (auto& r : g_world.script(f, int(g_world.decoded.size()))) pending_[r.first] = r.second;
    return 0;
  }
  int wDecGetCallBackResult(int, int kind, char* buf, int len) override {
    auto it = pending_.find(kind);
    if (it == pending_.end()) return 0;
    // The buffer must have room for len characters and the terminator.
    std::snprintf(buf, std::size_t(len) + 1, "%s", it->second.c_str());
    // A result is handed out once; asking again gives 0 until the script supplies another.
    pending_.erase(it);
    return 1;
  }
  int wDecFlush() override { return 0; }
  int wDecReset(int) override { return Step("dec.reset"); }
  int wDecGetResult(char* buf, int len) override {
    if (g_world.dec_state.empty()) return 1;
    return std::snprintf(buf, std::size_t(len), "%s", g_world.dec_state.c_str()), 0;
  }
  int wDecProcessFrameMultitask(const std::int16_t*, int) override { return 0; }
  int wDecGetCallBackResultMultitask(int, int, char*, int) override { return 0; }
  void copyMultitaskTtoT16() override { Step("dec.to_multitask"); }
  void copyMultitaskT16toT() override { Step("dec.from_multitask"); }
  int get_reset_throw_low_wake_up() override { return 0; }

 private:
  std::map<int, std::string> pending_;
};

class FakeDecMgr final : public ZUV::DecInterface {
 public:
  int wDecCreate(ZUV::DecInst** out) override {
    // A failure returns before the allocation, so the live count stays balanced and a leftover
    // count means a leaked instance.
    if (int r = Step("dec.create")) return r;
    *out = new FakeDec();
    ++g_world.live_instances;
    return 0;
  }
  int wDecDestroy(ZUV::DecInst* d) override {
    delete d;
    --g_world.live_instances;
    return 0;
  }
};

class FakeAes final : public AesEncDecInst {
 public:
  int aes_encode(const char*, int, char*, int*) override { return 0; }
  int aes_decode(const char*, char*, int*) override { return 0; }
  void xor_encode(char*, int) override {}
};

using ZUV::FeaHandle;

int FeaStart(FeaHandle h, const tagZUV_FEA_SET*, int) {
  if (int r = Step("fea.start")) return r;
  h->started = true;
  // The counter is shared by all instances, so two starts never carry the same number within one
  // world, whichever instance they belong to.
  h->generation = ++g_world.generation;
  h->frames = 0;
  h->out.clear();
  h->read = 0;
  h->held.clear();
  h->front.clear();
  return 0;
}
void Release(FeaHandle h) {
  for (const Score& s : h->held) {
    h->out.push_back(s);
    // Front frames are queued just for tests that record and have a nonzero vpr type; otherwise
    // the queue stays empty.
    if (g_world.record && g_world.vpr_type != 0) h->front.push_back(s);
  }
  h->held.clear();
}
int FeaWrite(FeaHandle h, const char* bytes, int n) {
  for (int i = 0; i < n; i += 320) {
    std::int16_t first = 0;
    // A short tail still makes a frame: 330 bytes give two, the second from the last 10 bytes.
    // With a single byte left nothing is copied and the sample stays 0.
    std::memcpy(&first, bytes + i, n - i >= 2 ? 2 : 0);
    if (g_world.record) {
      std::string e(1, 'a');
      e.append(std::to_string(first));
      g_world.events.push_back(std::move(e));
    }
    const Score s{std::int16_t(h->frames++), std::int16_t(h->generation)};
    h->held.push_back(s);
    if (g_world.record) h->history.push_back(s);
    // After six frames four are readable and two wait for two more frames or a flush.
    if (h->held.size() == 4) Release(h);
  }
  return 0;
}
int FeaRead(FeaHandle h, const std::int16_t** frames, int n) {
  int k = 0;
  for (; k < n && h->read < h->out.size(); ++k) {
    h->batch[std::size_t(k)] = h->out[h->read++];
    frames[k] = h->batch[std::size_t(k)].data();
  }
  // Rewinding once all is read keeps out from growing over a long run.
  if (h->read == h->out.size()) {
    h->out.clear();
    h->read = 0;
  }
  return k;
}
int FeaRewrite(FeaHandle h, int k) {
  // Logged before the range checks, so refused requests are seen too.
  g_world.rewrites.push_back(k);
  if (k > 256) return 20006;
  if (k > int(h->history.size())) return 20006;
  // Counts back from the newest and needs k of at least 1: with 10 frames in history, k = 3 picks
  // index 7.
  Score s = h->history[h->history.size() - std::size_t(k)];
  // The frame may come from an earlier start, so it is stamped as belonging to the current one.
  s[1] = std::int16_t(h->generation);
  s[2] = 1;
  // Goes straight to out, past the batch of four, so it can be read ahead of newer frames still
  // held.
  h->out.push_back(s);
  return 0;
}

}  // namespace

World& world() { return g_world; }
// Replaces log, hook, pending failure and counters together, but leaves the resource manager
// pointer alone.
void reset_world() { g_world = World(); }
FakeResMgr* res_mgr() { return g_res; }

ZUV::Res* FakeResMgr::add(int id, const char* type) {
  // The manager owns the link; the returned pointer stays good as the vector grows, since the link
  // itself does not move.
  links.push_back(std::make_unique<ZUV::GeneralResourceLink>(ZUV::MakeResSet(id, type), "mem"));
  return links.back().get();
}
// Both id and type must match; of duplicates the first added wins, and null means none.
ZUV::Res* FakeResMgr::Res_query(const ZUV::WREC_RES_SET& set) {
  for (auto& l : links) {
    if (l->get_res_set().nResID_ == set.nResID_ &&
        std::strcmp(l->get_res_set().szResType_, set.szResType_) == 0)
      return l.get();
  }
  return nullptr;
}

ZUV::ModuleSet modules() {
  ZUV::ModuleSet m;
  m.fea.wZuvFeaUninitialize_ = [] { return Step("fea.uninit"); };
  m.fea.wZuvFeaInitialize_ = [](const char*) { return Step("fea.init"); };
  m.fea.wZuvFeaCreateInst_ = [](FeaHandle* out) {
    if (int r = Step("fea.create")) return r;
    *out = new ZUV::FeaInstBase();
    ++g_world.live_instances;
    return 0;
  };
  m.fea.wZuvFeaDestroyInst_ = [](FeaHandle h) {
    delete h;
    --g_world.live_instances;
    return 0;
  };
  m.fea.wZuvFeaSetParameter_ = [](FeaHandle, const char*, const char*) { return 0; };
  m.fea.wZuvFeaGetParameter_ = [](FeaHandle, const char*, char* b, int) { return b[0] = 0, 0; };
  m.fea.wZuvFeaStart_ = FeaStart;
  m.fea.wZuvFeaStop_ = [](FeaHandle h) {
    h->started = false;
    return Step("fea.stop");
  };
  m.fea.wZuvFeaAudioWrite_ = FeaWrite;
  m.fea.wZuvFeaFeatureRead_ = FeaRead;
  m.fea.wZuvFeaReadFrontFea_ = [](FeaHandle h, const void** out, const char* name) {
    // Both names draw on the same queue, so a read under one name uses up the frame for the other.
    if (h->front.empty() || (std::strcmp(name, "fb_40") != 0 && std::strcmp(name, "fb_64") != 0)) return 0;
    h->front_out = h->front.front();
    h->front.pop_front();
    *out = h->front_out.data();
    return 1;
  };
  m.fea.wZuvFeaFlush_ = [](FeaHandle h) { return Release(h), 0; };
  m.fea.wZuvFeaGetParam_ = [](const char*, char*, int) { return 0; };
  m.fea.wZuvFeaSetParam_ = [](const char* k, const char* v) {
    g_world.fea_params.push_back(std::string(k) + "=" + v);
    return 0;
  };
  m.fea.wZuvFeaReset_ = [](FeaHandle) { return 0; };
  m.fea.wZuvFeaRewriteHistory_ = FeaRewrite;
  m.fea.wZuvFeaResetMlp_ = [](FeaHandle) { return Step("fea.resetmlp"); };
  m.fea.wZuvFeaMultiTaskSwitch_ = [](FeaHandle, int head) {
    return Step(head == 1 ? "fea.head2" : "fea.head1");
  };

  m.res.createResMgr_ = [](const char*) -> ZUV::IRes_mgr* {
    if (Step("res.create") != 0) return nullptr;
    return g_res = new FakeResMgr();
  };
  m.res.destroyResMgr_ = [](ZUV::IRes_mgr* mgr) {
    // While a link is still referenced the manager is kept alive and the refusal is traced under
    // its own name, which exposes a resource released too late.
    for (auto& l : static_cast<FakeResMgr*>(mgr)->links)
      if (l->get_ref_count() > 0) return Step("res.destroy.refused"), int(ZUV::WRES_ERROR_IN_USE);
    delete mgr;
    g_res = nullptr;
    // Traced after the deletion, so a hook on this step already finds res_mgr() null.
    return Step("res.destroy");
  };

  // Filled by position, so the entries must follow the member order of the table.
  m.vad = {[](const char*) { return Step("vad.init"); },
           [] { return Step("vad.uninit"); },
           [](ZUV::VadHandle* out) {
             if (int r = Step("vad.create")) return r;
             *out = AsVad(new FakeVad());
             ++g_world.live_instances;
             return 0;
           },
           [](ZUV::VadHandle h) {
             delete reinterpret_cast<FakeVad*>(h);
             --g_world.live_instances;
             return 0;
           },
           [](ZUV::VadHandle, const char*, const char*) { return 0; },
           [](ZUV::VadHandle, const char*, char* b, int) { return b[0] = 0, 0; },
           [](ZUV::VadHandle) { return Step("vad.start"); },
           [](ZUV::VadHandle) { return Step("vad.stop"); },
           [](ZUV::VadHandle, const char*, int) { return 0; },
           [](ZUV::VadHandle) { return 0; },
           [](ZUV::VadHandle, char*, int, int* n, VadReadStatus* st) {
             // Reports no audio and no segment, whatever was written.
             return *n = 0, *st = {-1, 0}, 0;
           }};

  m.vpr = {[](const char*) { return Step("vpr.init"); },
           [] { return Step("vpr.uninit"); },
           [](ZUV::VprHandle* out) {
             if (int r = Step("vpr.create")) return r;
             *out = AsVpr(new FakeVpr());
             ++g_world.live_instances;
             return 0;
           },
           [](ZUV::VprHandle h) {
             delete reinterpret_cast<FakeVpr*>(h);
             --g_world.live_instances;
             return 0;
           },
           [](ZUV::VprHandle, const char*, const char*) { return 0; },
           [](ZUV::VprHandle, const char* name, char* b, int) {
             const bool type = std::strcmp(name, "wvpr_param_nIvectorType") == 0;
             return std::snprintf(b, 128, "%d", type ? g_world.vpr_type : 0), 0;
           },
           [](ZUV::VprHandle, const ZUV_VPR_SET*, int) { return Step("vpr.start"); },
           [](ZUV::VprHandle) { return Step("vpr.stop"); },
           [](ZUV::VprHandle, const void* front, const std::int16_t*) {
             // A missing front frame is logged as -1 and then answered with an error; otherwise
             // the frame number is logged.
             if (g_world.record)
               g_world.vpr_fronts.push_back(front ? static_cast<const std::int16_t*>(front)[0] : -1);
             return front ? 0 : 90006;
           },
           [](ZUV::VprHandle, char*, int, int* n) { return *n = 0, 0; },
           [](ZUV::VprHandle, const char* text) {
             // A null text is stored as an empty one, so the flush still counts.
             if (g_world.record) g_world.vpr_flushes.push_back(text ? text : "");
             return 0;
           },
           [](ZUV::VprHandle) { return 0; },
           [](ZUV::VprHandle, char* b, int n) {
             // The answer is built from the latest flush, so 0 means no flush has been recorded.
             if (g_world.vpr_flushes.empty()) return 0;
             return std::snprintf(b, std::size_t(n), "vpr of %s", g_world.vpr_flushes.back().c_str()), 1;
           }};

  static FakeDecMgr* dec_mgr = nullptr;
  m.dec.wZuvDecInitialize_ = [](ZUV::DecInterface** out, const char*) {
    if (int r = Step("dec.init")) return r;
    *out = dec_mgr = new FakeDecMgr();
    return 0;
  };
  m.dec.wZuvDecUninitialize_ = [](ZUV::DecInterface* f) {
    delete f;
    return Step("dec.uninit");
  };
  m.aes.wAesCreateInst_ = [](AesEncDecInst** out) {
    if (int r = Step("aes.create")) return r;
    *out = new FakeAes();
    ++g_world.live_instances;
    return 0;
  };
  // Destroying an instance is not traced; it shows in the live count.
  m.aes.wAesDestroyInst_ = [](AesEncDecInst* a) {
    delete a;
    --g_world.live_instances;
    return 0;
  };
  return m;
}

}  // namespace fake
