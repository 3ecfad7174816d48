#include "zuv/include/res_loader/aes_enc_dec.h"

#include <cstring>
#include <memory>

#include "zuv/include/log/zuv_log.h"
#include "zuv/source/w_aes/aes_def.h"

namespace ZUV {

namespace {
// Logs function, text and value, then " ERROR: ret = " and the code; returns the code.
int Fail(const char* function, const char* text, int value, int code) {
  ZLOG(ERROR) << function << text << value << " ERROR: ret = " << code;
  return code;
}
int Fail(const char* function, const char* text, int code) { return Fail(function, text, code, code); }
const std::uint8_t* Bytes(const char* p) { return reinterpret_cast<const std::uint8_t*>(p); }
std::uint8_t* Bytes(char* p) { return reinterpret_cast<std::uint8_t*>(p); }
}  // namespace

// The cipher object: AES-128 with the key setting, in its mode and padding; a zero initial vector.
class AesEncDec final : public AesEncDecInst {
 public:
  AesEncDec() : AesEncDec(AES_ECB, AES_PKCS7) {}
  AesEncDec(int mode, int padding)
      : info_(std::make_unique<AES_ALG_INFO>()), mode_(mode), padding_(padding) {}

  int aes_encode(const char* src, int len, char* out, int* out_len) override {
    if (src == nullptr)
      return Fail("",
                  "para srcString is NULL. WAES_ERROR_INVALID_PARA_VALUE=", WAES_ERROR_INVALID_PARA_VALUE);
    if (len <= 0) return Fail("aes_encode", " | encode srclen = ", len, WAES_ERROR_INVALID_PARA_VALUE);
    if (int r = InitEncodeAlgInfo(); r != 0) return Fail("aes_encode", "init ret = ", r);
    if (out == nullptr) {
      *out_len = len / 16 * 16 + 40;
      return 0;
    }
    std::uint32_t a = 0, b = 0;
    int r = AES_EncInit(info_.get());
    if (r == 0)
      r = AES_EncUpdate(info_.get(), Bytes(src), static_cast<std::uint32_t>(len), Bytes(out) + 4, &a);
    if (r == 0) r = AES_EncFinal(info_.get(), Bytes(out) + 4 + a, &b);
    if (r != 0) return Fail("aes_encode", "encode ret = ", r);
    const std::int32_t total = static_cast<std::int32_t>(4 + a + b);
    std::memcpy(out, &total, 4);
    *out_len = total;
    return 0;
  }

  int aes_decode(const char* src, char* out, int* out_len) override {
    if (src == nullptr)
      return Fail("",
                  "para srcString is NULL. WAES_ERROR_INVALID_PARA_VALUE=", WAES_ERROR_INVALID_PARA_VALUE);
    std::int32_t total = 0;
    std::memcpy(&total, src, 4);
    if (int r = InitDecodeAlgInfo(); r != 0) return Fail("aes_decode", "init ret = ", r);
    if (total < 4) return Fail("aes_decode", "decode ret = ", WAES_ERROR_CIPHER_LENGTH);
    if (out == nullptr) {
      *out_len = (total - 4) + 2;
      return 0;
    }
    std::uint32_t a = 0, b = 0;
    int r = AES_DecInit(info_.get());
    if (r == 0)
      r = AES_DecUpdate(info_.get(), Bytes(src) + 4, static_cast<std::uint32_t>(total - 4), Bytes(out), &a);
    if (r == 0) r = AES_DecFinal(info_.get(), Bytes(out) + a, &b);
    if (r != 0) return Fail("aes_decode", "decode ret = ", r);
    *out_len = static_cast<int>(a + b);
    return 0;
  }

  void xor_encode(char* buf, int len) override {
    if (buf == nullptr) {
      ZLOG(ERROR) << "xor_encode | xor_encode pSrc is NULL";
      return;
    }
    if (len <= 0) {
      ZLOG(ERROR) << "xor_encode | xor_encode nSrcSize = " << len;
      return;
    }
    const std::string& key = CipherKeys::get_inst().xor_key;
    Xor(key.data(), static_cast<int>(key.size()), buf, len);
  }

  static void Xor(const char* key, int key_len, char* buf, int len) {
    if (key_len <= 0) return;
    for (int k = 0; k < len; ++k) buf[k] = static_cast<char>(buf[k] ^ key[k % key_len]);
  }

 private:
  int InitEncodeAlgInfo() {
    AES_SetAlgInfo(mode_, padding_, nullptr, info_.get());
    const std::string& key = CipherKeys::get_inst().aes_key;
    return AES_EncKeySchedule(Bytes(key.data()), static_cast<int>(key.size()), info_.get());
  }
  int InitDecodeAlgInfo() {
    AES_SetAlgInfo(mode_, padding_, nullptr, info_.get());
    const std::string& key = CipherKeys::get_inst().aes_key;
    return AES_DecKeySchedule(Bytes(key.data()), static_cast<int>(key.size()), info_.get());
  }

  std::unique_ptr<AES_ALG_INFO> info_;
  int mode_;
  int padding_;
};

}  // namespace ZUV

int wAesCreateInst(AesEncDecInst** out) {
  if (out == nullptr) return WAES_ERROR_INVALID_PARA_VALUE;
  *out = std::make_unique<ZUV::AesEncDec>().release();
  return 0;
}

int wAesDestroyInst(AesEncDecInst* inst) {
  std::unique_ptr<AesEncDecInst> owned(inst);
  return 0;
}
