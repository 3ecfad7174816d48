// AES (FIPS-197) over 32-bit lookup tables, and the block-cipher modes ECB, CBC, OFB and CFB-128 (NIST
// SP 800-38A) with buffering between calls and optional PKCS#7 padding.
#pragma once

#include <cstdint>

namespace ZUV {

enum AesMode : int { AES_ECB = 1, AES_CBC = 2, AES_OFB = 3, AES_CFB = 4 };
enum AesPadding : int { AES_NO_PADDING = 1, AES_PKCS7 = 2 };

// The state of one encryption or decryption.
struct AES_ALG_INFO {
  int mode = AES_ECB;
  int padding = AES_PKCS7;
  std::uint8_t iv[16] = {};
  std::uint8_t chain[16] = {};
  std::uint8_t buffer[16] = {};
  std::uint32_t buffered = 0;
  std::uint32_t round_keys[68] = {};  // [0]: key length in words (4, 6 or 8); the round keys follow
  bool decrypting = false;            // the schedule holds decryption keys
};

// The key expansion; false unless the key is 16, 24 or 32 bytes.
bool RIJNDAEL_KeySchedule(const std::uint8_t* key, int key_bytes, std::uint32_t* round_keys);
// One 16-byte block in place; round_keys of the matching schedule.
void AES_Encrypt(const std::uint32_t* round_keys, std::uint8_t block[16]);
void AES_Decrypt(const std::uint32_t* round_keys, std::uint8_t block[16]);

void AES_SetAlgInfo(int mode, int padding, const std::uint8_t* iv, AES_ALG_INFO* info);
int AES_EncKeySchedule(const std::uint8_t* key, int key_bytes, AES_ALG_INFO* info);
int AES_DecKeySchedule(const std::uint8_t* key, int key_bytes, AES_ALG_INFO* info);
int AES_EncInit(AES_ALG_INFO* info);
int AES_DecInit(AES_ALG_INFO* info);
int AES_EncUpdate(AES_ALG_INFO* info, const std::uint8_t* in, std::uint32_t in_len, std::uint8_t* out,
                  std::uint32_t* out_len);
int AES_DecUpdate(AES_ALG_INFO* info, const std::uint8_t* in, std::uint32_t in_len, std::uint8_t* out,
                  std::uint32_t* out_len);
int AES_EncFinal(AES_ALG_INFO* info, std::uint8_t* out, std::uint32_t* out_len);
int AES_DecFinal(AES_ALG_INFO* info, std::uint8_t* out, std::uint32_t* out_len);

}  // namespace ZUV
