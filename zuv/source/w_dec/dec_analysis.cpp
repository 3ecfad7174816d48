#include "zuv/source/w_dec/dec_analysis.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/diag.h"
#include "zuv/source/w_dec/dec_log.h"

namespace ZUV {

int DecoderAnalysis::Write2Txt(const char* sid, const KeyWord_ActiveArc& line,
                               std::span<const PathStateFa> path, std::int32_t iduration) {
  const char* slash = sid ? std::strrchr(sid, '/') : nullptr;
  const std::string name =
      std::string(slash ? slash + 1 : (sid ? sid : "")) + "_dec_" + std::to_string(counter_) + ".txt";
  const int states = std::min<int>(line.state_count(), static_cast<int>(path.size()));
  std::int64_t total = 0;
  for (int i = 0; i < states; ++i) total += path[i].frames;
  if (total != iduration || total > line.trace_frames() || total < 0) {
    QEL_DIAG("Write2Txt | path frames %lld differ from duration %d or the trace\n",
             static_cast<long long>(total), iduration);
    return -1;
  }
  std::FILE* f = std::fopen(name.c_str(), "w");
  if (!f) {
    declog::Error("Write2Txt | can't open file " + name + " ERROR: ret = -1");
    return -1;
  }
  const int frames = static_cast<int>(total);
  std::fputs("FA=|", f);
  for (int i = 0; i < states; ++i) std::fprintf(f, "%d,%d,%d|", line.state_id(i), path[i].frames, path[i].ac);
  std::fprintf(f, "\nFrameNum=%d\nFillerScore=|", iduration);
  for (int k = frames; k >= 1; --k) {
    const FillerResultInfo& r = line.filler_back(k);
    std::fprintf(f, "%d,%d,%d|", r.score, r.ac, r.lm);
  }
  std::fputs("\nKeywordScore=|", f);
  int k = frames;
  for (int i = 0; i < states; ++i)
    for (int n = 0; n < path[i].frames; ++n, --k)
      std::fprintf(f, "%d,%d|", line.state_score_back(i, k), path[i].id);
  std::fputs("\n", f);
  const bool ok = std::fclose(f) == 0;
  if (!ok) {
    declog::Error("Write2Txt | can't open file " + name + " ERROR: ret = -1");
    return -1;
  }
  ++counter_;
  return 0;
}

}  // namespace ZUV
