/*
 * Checks the helpers that the resource loaders rest on: the MD5 digest, the byte substitution, the
 * unpacking of compressed blocks and the Murmur hash. The tests share no state and need no
 * resource file.
 */
#include <gtest/gtest.h>

#include <string>

#include "zuv/include/res_loader/md5.h"
#include "zuv/source/w_res/util/packed.h"

namespace {

TEST(Md5, MatchesPublishedVectors) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"}};
  for (const auto& [text, hex] : cases)
    EXPECT_EQ(STDMD5::MD5(text.data(), text.size()).hexdigest(), hex) << text;
  // A million 'a', fed in uneven pieces through update.
  STDMD5::MD5 md5;
  const std::string chunk(999, 'a');
  // 999 is no multiple of MD5's 64-byte block, so update has to carry partial blocks over. After
  // 1001 pieces one byte is left, and min cuts the last piece to it.
  for (int done = 0; done < 1000000; done += 999) md5.update(chunk.data(), std::min(999, 1000000 - done));
  md5.finalize();
  EXPECT_EQ(md5.hexdigest(), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, UnfinishedContextWritesNothing) {
  STDMD5::MD5 md5;
  char out[33] = "untouched";
  md5.hexdigest(out);
  EXPECT_STREQ(out, "untouched");
}

TEST(Substitution, IsAPermutationThatIsNotItsOwnInverse) {
  // Counts the bytes that two decryptions bring back. All 256 would mean that encrypting and
  // decrypting are the same operation, and a mix-up of the two would go unseen.
  int fixed_by_twice = 0;
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(ZUV::kSubstitution.encrypt[ZUV::kSubstitution.decrypt[b]], b);
    fixed_by_twice += ZUV::kSubstitution.decrypt[ZUV::kSubstitution.decrypt[b]] == b;
  }
  EXPECT_LT(fixed_by_twice, 256);
}

TEST(Unzip, RefusesAWrongLengthFieldAndTruncatedData) {
  std::vector<std::uint8_t> block = {0, 0, 0, 0, 5, 16, 'h', 'e', 'l', 'l', 'o'};  // varint 5, literal of 5
  // The length field counts itself: 4 + 1 + 1 + 5 = 11.
  block[0] = static_cast<std::uint8_t>(block.size());
  const auto out = ZUV::ZuvUnzip(block);
  ASSERT_TRUE(out);
  EXPECT_EQ(std::string(out->begin(), out->end()), "hello");
  block[0] += 1;
  EXPECT_FALSE(ZUV::ZuvUnzip(block));
  // The length field is made to agree again, so the refusal must come from the compressed data,
  // whose literal promises five bytes and has four.
  block.pop_back();
  block[0] = static_cast<std::uint8_t>(block.size());
  EXPECT_FALSE(ZUV::ZuvUnzip(block));
}

TEST(Murmur, MixesTailBytesAsUnsigned) {
  const std::uint8_t high[] = {0x80};
  const std::uint8_t low[] = {0x7f};
  EXPECT_NE(MurmurHash::MurmurHash64A(high, 1), MurmurHash::MurmurHash64A(low, 1));
  EXPECT_EQ(MurmurHash::MurmurHash64A("", 0), 0u);  // seed 0, no input: every step keeps 0
}

}  // namespace
