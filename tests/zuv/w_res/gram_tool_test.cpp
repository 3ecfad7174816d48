// The grammar that tools/gram writes for the sample model loads here, and words come out on the model's
// states: dictionary words with their pronunciation, other words with the phones that the Python side of
// the grapheme-to-phoneme transducer finds, each phone on its three states.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "zuv/include/iRes_mgr/iRes_mgr.h"
#include "zuv/include/res_loader/state_arc_net.h"

namespace {

// The script keeps one word in 250 of the sorted dictionary and holds back one in 40 of those,
// from index 3 on. The held-back words never enter training, so only the transducer can supply
// their phones. Each line of probe.txt is text|state ids|index of the first state of each word:
// with three states per phone, a two-phone word followed by another gives the starts "0 6".
const char* kWriter = R"PY(
from tools.gram import g2p, grammar
from tools.train_kws import states
words = g2p.read_dictionary()
small = dict(sorted(words.items())[::250])
probe = sorted(small)[3::40]
train = {w: p for w, p in small.items() if w not in probe}
letters, phones, arcs, finals = g2p.train(train, em_words=len(train), log=lambda m: None)
open("gram.bin", "wb").write(grammar.english(train, g2p.model_block(letters, phones, arcs, finals)))
def line(text, prons):
    ids, starts = [], []
    for p in prons:
        starts.append(len(ids))
        for ph in p:
            ids += states.phone_states(ph)
    return text + "|" + " ".join(map(str, ids)) + "|" + " ".join(map(str, starts)) + "\n"
with open("probe.txt", "w") as f:
    for w in probe:
        f.write(line(w, [g2p.decode(w, letters, phones, arcs, finals)]))
    known = sorted(train)[7]
    f.write(line(known, [train[known][0]]))
    f.write(line(probe[0] + " " + known, [g2p.decode(probe[0], letters, phones, arcs, finals), train[known][0]]))
)PY";

// Reads up to the first token that is not an integer; empty text gives an empty vector.
std::vector<int> Numbers(const std::string& text) {
  std::vector<int> v;
  std::istringstream in(text);
  for (int x; in >> x;) v.push_back(x);
  return v;
}

TEST(GramTool, WordsComeOutOnTheModelStates) {
#ifdef QEL_NO_HOST_PYTHON
  // GTEST_SKIP returns from the test body, so nothing below runs in such a build.
  GTEST_SKIP() << "the writer runs on the build machine";
#endif
  namespace fs = std::filesystem;
  // The process id keeps test runs that overlap on one machine out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("qel_gram_tool_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the script is fully on disk before
  // the shell starts.
  std::ofstream(dir / "writer.py") << kWriter;
  // The cd matters because the script opens gram.bin and probe.txt by relative name; PYTHONPATH
  // lets it import the tools package from the source tree.
  const std::string command =
      "cd " + dir.string() + " && PYTHONPATH=" + QEL_SOURCE_DIR + " /usr/bin/python3 writer.py";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir / "gram.bin", std::ios::binary);
  const std::vector<char> gram{std::istreambuf_iterator<char>(in), {}};
  auto* mgr = ZUV::createResMgr("/nonexistent/zuv_g.cfg");
  const auto gset = ZUV::MakeResSet(4, "ZUV_GRAM");
  ASSERT_EQ(mgr->Res_addM(gset, gram.data(), gram.size(), nullptr, 0, 0), 0);
  std::ifstream probe(dir / "probe.txt");
  // Also the offset of the content id: each line loads under its own key, 100, 101 and so on,
  // beside the one grammar they all depend on.
  int checked = 0;
  for (std::string line; std::getline(probe, line);) {
    const std::size_t a = line.find('|'), b = line.find('|', a + 1);
    const std::string text = line.substr(0, a);
    const std::vector<int> want = Numbers(line.substr(a + 1, b - a - 1));
    const auto cset = ZUV::MakeResSet(100 + checked, "ZUV_CONTENT");
    ASSERT_EQ(mgr->Res_addM(cset, text.data(), text.size(), &gset, 1, 0), 0) << text;
    const auto* net = mgr->Res_query(cset)->built<ZUV::KeywordNet>();
    ASSERT_GE(net->nArcNum, 1);
    const auto& arc = net->pArc[0];
    EXPECT_EQ(std::vector<int>(arc.stateId.begin(), arc.stateId.begin() + arc.nStateNum), want) << text;
    // For the line that joins two words, wordEnd holds where each word starts: 0, then the second
    // entry of the starts field.
    if (text.find(' ') != std::string::npos) {
      ASSERT_EQ(arc.nWordNum, 2);
      EXPECT_EQ(arc.wordEnd[0], 0);
      EXPECT_EQ(arc.wordEnd[1], Numbers(line.substr(b + 1))[1]) << text;
    }
    ++checked;
  }
  // Two lines come from known words, so this asks for at least three held-back ones and fails if
  // probe.txt is empty.
  EXPECT_GE(checked, 5);
  EXPECT_EQ(ZUV::destroyResMgr(mgr), 0);
  fs::remove_all(dir);
}

}  // namespace
