/*
 * Turns a packed model into the network object for its kind. The data is unpacked, the model
 * header's mark and digest are checked, the inner container header is read and its data decrypted
 * where marked. A kind text in the model header then picks the CNN, LSTM or DNN builder. With the
 * SNPE setting on, all of this is passed over and the raw bytes are kept.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "zuv/include/res_loader/cfg_res.h"
#include "zuv/include/res_loader/md5.h"
#include "zuv/source/w_res/res_loader/cnn_builders.h"
#include "zuv/source/w_res/res_loader/dnn_builders.h"
#include "zuv/source/w_res/res_loader/loaders.h"
#include "zuv/source/w_res/res_loader/lstm_builder.h"
#include "zuv/source/w_res/res_log.h"
#include "zuv/source/w_res/util/packed.h"

namespace ZUV {

namespace {

constexpr std::size_t kModelHeader = 84;

}  // namespace

int ResLoader_ZuvMlp::load_imp(Res& res, std::span<const std::uint8_t> data, const WREC_RES_SET& set,
                               ResDeps /*deps*/, int /*flag*/) {
  const char* fn = "load_imp";
  if (data.size() <= 4)
    return reslog::Fail(nullptr, RES_MGR_ERROR_INVALID_PARA_VALUE, "resType ", set.szResType_, " is NULL");
  if (CFG_RES::get_inst().get_bool(CFG_RES::kUseSnpe)) {
    auto raw = std::make_unique<RawModelBlock>();
    // Copied, because the caller's block need not outlive the load.
    raw->bytes.assign(data.begin(), data.end());
    res.set_built(std::move(raw));
    return 0;
  }
  auto unpacked = ZuvUnzip(data);
  const std::size_t n = unpacked ? unpacked->size() : 0;
  if (n <= kModelHeader) return reslog::Fail(nullptr, WRES_ERROR_UNPACK, "data_size = ", n);
  char rate[32];
  std::snprintf(rate, sizeof(rate), "%.1f", static_cast<double>(float(data.size()) / float(n)));
  WRES_LOG_INFO(fn) << " | Zip rate = " << rate;
  std::vector<std::uint8_t> model = std::move(*unpacked);
  // A view of model, so the decryption below shows through it; model must not be resized from here
  // on.
  const std::span<const std::uint8_t> bytes(model);
  if (FieldText(bytes, 0, 10) != "morvane")
    return reslog::Fail(nullptr, WRES_ERROR_INVALID_RES, "Res ", set.szResType_, " Head Error!");
  // The digest covers everything behind the model header as stored, so it is checked before
  // decryption.
  if (STDMD5::Md5Hex(bytes.subspan(kModelHeader)) != FieldText(bytes, 20, 33))
    return reslog::Fail(nullptr, WRES_ERROR_INVALID_RES, "Res ", set.szResType_, " is InValid");
  qel::ByteReader reader(bytes.subspan(kModelHeader));
  Res_Header_V3 header;
  // A header_size that is too large makes the unsigned subtraction wrap; the last test refuses
  // that case.
  if (!header.Read(reader) || header.header_size < Res_Header_V3::kSize ||
      n - kModelHeader - header.header_size != header.data_length || header.header_size > n - kModelHeader)
    return reslog::Fail(fn, WRES_ERROR_BAD_DATA, " | Res has desrupt.");
  if (header.field38 == 3 && header.marker == "ENCRYPT")
    decrypt_data({model.data() + kModelHeader + header.header_size, header.data_length});
  const std::string kind = FieldText(bytes, 10, 10);
  // The age and gender tables sit at a fixed place.
  std::unique_ptr<ZuvMemResBase> built;
  // The CNN and LSTM builders are given the container header as well, the default DNN case only
  // the data behind it. The min turns a short model into an empty span instead of one out of
  // range.
  if (kind == "MLP_ENN")
    built = generate_res_cnn(bytes.subspan(kModelHeader));
  else if (kind == "MLP_AGE" || kind == "MLP_GEND")
    built = generate_res_dnn(bytes.subspan(std::min<std::size_t>(444, n)));
  else if (kind == "MLP_LSTM")
    built = generate_res_lstm(bytes.subspan(kModelHeader));
  else
    built = generate_res_dnn(bytes.subspan(kModelHeader + header.header_size));
  if (built == nullptr)
    return reslog::Fail(fn, WRES_ERROR_INVALID_RES, " | Res ", set.szResType_, " builds no model");
  res.set_built(std::move(built));
  return 0;
}

}  // namespace ZUV
