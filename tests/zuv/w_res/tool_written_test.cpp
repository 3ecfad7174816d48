// Resources written by the Python writers of tools/zres load here: both sides agree on every format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/mem_res.h"
#include "zuv/include/res_loader/state_arc_net.h"

namespace {

// The keyword line closes each of its two words with -1, so the list 4, 5, -1, 6, 7, -1 holds four
// states and two words. In the model, six means and three priors stand behind the dimensions 6 and
// 3 expected below.
const char* kWriter = R"PY(
import numpy as np
from tools.zres import writers
open("tool_filler.bin", "wb").write(writers.filler("1 2,300,sil\n3\n4\n5\n6\n"))
line = writers.keyword_line([4, 5, -1, 6, 7, -1], "hello", 7, cm=650, sub_cm=[(1, 300)])
open("tool_keyword.bin", "wb").write(writers.keyword(line + "\n"))
v = [writers.variable("mean", np.arange(6, dtype=np.int32)), writers.variable("var", np.ones(6, np.int32)),
     writers.variable("pri", np.array([-3, -4, -5], np.int32)), writers.variable("QBias", np.array([1], np.int8)),
     writers.variable("QWeight", np.array([2], np.int32)), writers.variable("conv0_bias", np.array([5, 6], np.int32)),
     writers.variable("conv0_weight", np.arange(6, dtype=np.int16).reshape(2, 3))]
text = "layer { name: conv0 num_output: 2 kernel_h: 3 } layer { name: pool1 bottom: conv0 }"
open("tool_model.bin", "wb").write(writers.model("MLP_RES_CNN_FIX_V2", v, text))
)PY";

// A file that cannot be opened gives an empty vector rather than an error.
std::vector<std::uint8_t> Read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ToolWritten, ResourcesLoad) {
#ifdef QEL_NO_HOST_PYTHON
  // The skip returns from the test here, so no directory is made and no Python is started.
  GTEST_SKIP() << "the writers run on the build machine";
#endif
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("qel_tool_written_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before Python reads it.
  std::ofstream(dir / "tool_writer.py") << kWriter;
  // The script opens its outputs by bare name, so the change of directory decides where they land;
  // PYTHONPATH lets it import tools.zres from the source tree.
  const std::string command =
      "cd " + dir.string() + " && PYTHONPATH=" + QEL_SOURCE_DIR + " /usr/bin/python3 tool_writer.py";
  ASSERT_EQ(std::system(command.c_str()), 0);
  auto* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  const struct {
    const char *type, *path;
  } files[] = {
      {"ZUV_FILLER", "tool_filler.bin"}, {"ZUV_KEYWORD", "tool_keyword.bin"}, {"ZUV_MLP", "tool_model.bin"}};
  for (const auto& f : files) {
    // These bytes are gone after each turn, while the checks below still read the built objects,
    // so a load must leave nothing pointing into them.
    const auto bytes = Read((dir / f.path).c_str());
    ASSERT_EQ(mgr->Res_addM(ZUV::MakeResSet(1, f.type), bytes.data(), bytes.size(), nullptr, 0, 0), 0)
        << f.type;
  }
  const auto* filler = mgr->Res_query(ZUV::MakeResSet(1, "ZUV_FILLER"))->built<ZUV::FillerNet>();
  EXPECT_EQ(filler->nArcNum, 5);
  EXPECT_EQ(filler->pArc[0].value, 300);
  const auto* keyword = mgr->Res_query(ZUV::MakeResSet(1, "ZUV_KEYWORD"))->built<ZUV::KeywordNet>();
  ASSERT_EQ(keyword->nArcNum, 1);
  EXPECT_EQ(keyword->pArc[0].nStateNum, 4);
  EXPECT_EQ(keyword->pArc[0].nWordNum, 2);
  EXPECT_EQ(keyword->pArc[0].nCM, 650);
  EXPECT_EQ(keyword->pArc[0].nID, 7);
  EXPECT_STREQ(keyword->name(keyword->pArc[0].nNameIdx), "hello");
  const auto* model = mgr->Res_query(ZUV::MakeResSet(1, "ZUV_MLP"))->built<ZUV::CNNMemResFix>();
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->get_fea_dim(), 6);
  EXPECT_EQ(model->get_outdim(), 3);
  EXPECT_EQ(model->layers[0].wide_weights.size(), 6u);
  EXPECT_EQ(model->layers[0].wide_weights[5], 5);
  // The array of shape (2, 3) comes back as 3 rows and 2 columns: rows count the weights of one
  // output, columns the outputs.
  EXPECT_EQ(model->layers[0].weight_rows, 3);
  EXPECT_EQ(model->layers[0].weight_cols, 2);
  // The pointers queried above belong to the manager, so it is destroyed after the last check.
  EXPECT_EQ(ZUV::destroyResMgr(mgr), 0);
  fs::remove_all(dir);
}

}  // namespace
