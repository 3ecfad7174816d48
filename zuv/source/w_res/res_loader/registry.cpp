#include <functional>

#include "zuv/source/w_res/res_loader/loaders.h"
#include "zuv/source/w_res/res_loader/loaders_gram.h"
#include "zuv/source/w_res/res_loader/loaders_wfst.h"

namespace ZUV {

namespace {

template <typename Loader>
std::unique_ptr<ResLoader> Make(Res_mgr* mgr) {
  return std::make_unique<Loader>(mgr);
}

using Creator = std::unique_ptr<ResLoader> (*)(Res_mgr*);

// The loader class of each kind; kinds without one are refused as unknown.
constexpr std::array<Creator, WREC_RES_TYPE_COUNT> kCreators = [] {
  std::array<Creator, WREC_RES_TYPE_COUNT> c{};
  c[WREC_RES_FILLER] = &Make<ResLoader_Filler>;
  c[WREC_RES_KEYWORD] = &Make<ResLoader_KeyWord>;
  c[WREC_RES_SPEECH] = &Make<ResLoader_KeyWord>;
  c[WREC_RES_GRAM] = &Make<ResLoader_ZuvGram>;
  c[WREC_RES_CONTENT] = &Make<ResLoader_ZuvContent>;
  c[WREC_RES_MLP] = &Make<ResLoader_ZuvMlp>;
  c[WREC_RES_VID] = &Make<ResLoader_ZuvVpr>;
  c[WREC_RES_IVECTOR] = &Make<ResLoader_ZuvIvec>;
  c[WREC_RES_AGE] = &Make<ResLoader_ZuvMlp>;
  c[WREC_RES_GENDER] = &Make<ResLoader_ZuvMlp>;
  c[WREC_RES_GENDER_MLP] = &Make<ResLoader_ZuvCnnVector>;
  c[WREC_RES_CNN_AGE] = &Make<ResLoader_ZuvCnnVector>;
  c[WREC_RES_VPR_MLP] = &Make<ResLoader_ZuvCnnVector>;
  c[WREC_RES_WFST] = &Make<ResLoader_Wfst>;
  c[WREC_RES_TRIPHO2STATEID] = &Make<ResLoader_TriPhone2StateId>;
  c[WREC_RES_TRIPHONESYMS] = &Make<ResLoader_Triphone>;
  c[WREC_RES_WORDSYMS] = &Make<SubResLoader_WordSyms>;
  return c;
}();

}  // namespace

std::unique_ptr<ResLoader> Create_ResLoader(int type, Res_mgr* mgr) {
  if (type < 0 || type >= WREC_RES_TYPE_COUNT || kCreators[type] == nullptr) return nullptr;
  return kCreators[type](mgr);
}

}  // namespace ZUV
