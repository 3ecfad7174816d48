// The cipher object of a wake-up instance: AES-128 with a length-framed ciphertext, and a repeating XOR.
// Its two keys are settings (CipherKeys); they are never logged.
#pragma once

#include <string>

// Result codes of the cipher.
enum WAesCode : int {
  WAES_SUCCESS = 0,
  WAES_ERROR_INVALID_PARA_VALUE = 70003,  // null source, or a length of 0 or below
  WAES_ERROR_NOT_BLOCKS = 70008,          // no padding and the data is not whole blocks
  WAES_ERROR_MODE = 70009,                // unknown mode or padding, or input and output are one buffer
  WAES_ERROR_PADDING = 70010,             // the padding of the last block is wrong
  WAES_ERROR_CIPHER_LENGTH = 70011,       // the ciphertext is not whole blocks
  WAES_ERROR_KEY_LENGTH = 70012,          // a key of other than 16, 24 or 32 bytes
};

class AesEncDecInst {
 public:
  virtual ~AesEncDecInst() = default;
  // Encrypts len bytes into a frame: a 4-byte little-endian total length, then the ciphertext. A null
  // out asks for the size that out must have.
  virtual int aes_encode(const char* src, int len, char* out, int* out_len) = 0;
  // Decrypts a frame; a null out asks for the size that out must have.
  virtual int aes_decode(const char* src, char* out, int* out_len) = 0;
  // XORs the buffer in place with the XOR key repeated.
  virtual void xor_encode(char* buf, int len) = 0;
};

int wAesCreateInst(AesEncDecInst** out);
int wAesDestroyInst(AesEncDecInst* inst);

// The secrets of the resource side, settings of section "res_key" of the wake-up configuration (keys
// "waes_key_aes", "waes_key_xor", "wres_key_password", read when the resource manager is made); each has
// a documented default and none is ever written to a log.
struct CipherKeys {
  std::string aes_key;       // 16 characters: the AES-128 key of the cipher object
  std::string xor_key;       // 8 characters
  std::string res_password;  // the password resource files are scrambled with (8 to 32 characters)

  static CipherKeys& get_inst();
  void reset();  // back to the documented defaults
};

// The password that the resources the library carries were scrambled with.
extern const char* const kCarriedResourcePassword;

// Descrambles (or scrambles: the operation is its own inverse) len bytes of data into out, which may be
// data itself. 0, or 1 null password, 2 password length outside 8..32, 3 null data, 4 len 0, 5 null out.
int iDecryptDoProcessV20190001(const char* password, int password_len, const unsigned char* data,
                               unsigned long len, unsigned char* out);
