// The wake-up engine's INI reader over a file of any bytes: every section is read, GBK double-byte
// characters included, and the parameter tables take what converts.
#include <cstdint>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/util/cfg_zuv.h"
#include "zuv/include/util/ini_section.h"
#include "zuv/source/w_fea/cfg_fea.h"
#include "zuv/source/w_mlp/cfg_mlp.h"
#include "zuv/source/w_vad/cfg_vad.h"

namespace {

template <typename Table>
void Init(const char* path) {
  Table table;
  table.init(path);
  for (int i = 0; i < table.size(); ++i) (void)table.get_text(i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qel::fuzz::MemoryFile file(data, size);
  spZuv::ini_section log;
  log.open(file.path(), "log");
  int level = 0;
  bool flag = false;
  log.get_int_value("wlog_loglevel", level);
  log.get_bool_value("wlog_alsologtostderr", flag);
  for (const auto& entry : log.entries()) {
    std::string value = entry.val;
    spZuv::trim_str(value, " \t");
    std::vector<std::string> pieces;
    spZuv::split_full_str(value, pieces, ", ");
    std::string half;
    spZuv::quanjiao_to_banjiao(value, half);
  }
  Init<CFG_ZUV>(file.path());
  Init<CFG_RES>(file.path());
  Init<CFG_FEA>(file.path());
  Init<CFG_MLP>(file.path());
  Init<CFG_VAD>(file.path());
  return 0;
}
