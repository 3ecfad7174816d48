/*
 * Reads small byte arrays through ByteReader to pin down its bounds: a read past the end yields
 * zero or nothing and marks the reader as failed from then on.
 */
#include "common/byte_reader.h"

#include <gtest/gtest.h>

#include <array>

namespace qel {
namespace {

TEST(ByteReader, ReadsLittleEndianAndStopsAtTheEnd) {
  const std::array<std::uint8_t, 7> bytes{0x01, 0x02, 0x03, 0x04, 'a', 'b', 0};
  ByteReader r(bytes);
  EXPECT_EQ(r.Get<std::uint32_t>(), 0x04030201u);
  // The terminating zero is consumed but not returned.
  EXPECT_EQ(r.Text(3), "ab");
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_EQ(r.Get<std::int16_t>(), 0);
  EXPECT_FALSE(r.ok());
}

TEST(ByteReader, FailureIsSticky) {
  const std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};
  ByteReader r(bytes);
  EXPECT_TRUE(r.Bytes(8).empty());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.Get<std::uint8_t>(), 0);  // nothing is read after a failure
  EXPECT_FALSE(r.Seek(0));
}

TEST(ByteReader, SubReaderIsBounded) {
  const std::array<std::uint8_t, 6> bytes{1, 2, 3, 4, 5, 6};
  ByteReader r(bytes);
  ByteReader sub = r.Sub(2);
  // Sub moves the parent past the two bytes; overrunning the sub-reader leaves the parent intact.
  EXPECT_EQ(sub.Get<std::uint16_t>(), 0x0201);
  EXPECT_EQ(sub.Get<std::uint8_t>(), 0);
  EXPECT_FALSE(sub.ok());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.Get<std::uint8_t>(), 3);
  // Asking for too much fails both readers.
  EXPECT_FALSE(r.Sub(10).ok());
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace qel
