// The process-wide module tables and objects of the engine.
#include "zuv/include/zuv_modules.h"

namespace ZUV {
FeaTable g_fea;
ResMgrTable g_res;
VadTable g_vad;
VprTable g_vpr;
DecTable g_dec;
AesTable g_aes;
ZuvInterface* pGlobalZuvMgr = nullptr;
IRes_mgr* pGlobalResMgr = nullptr;
DecInterface* pGlobalDecMgr = nullptr;
}  // namespace ZUV
