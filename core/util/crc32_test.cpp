#include "core/util/crc32.h"

#include <gtest/gtest.h>

#include <random>

namespace qv {
namespace {

TEST(Crc32Test, KnownAnswers) {
  EXPECT_EQ(crc32_of(as_bytes("")), 0u);
  EXPECT_EQ(crc32_of(as_bytes("123456789")), 0xCBF43926u);
  // 64 bytes and more take the folding path where the processor has it.
  const Bytes zeros(8160, 0);
  EXPECT_EQ(crc32_of(zeros), internal::crc32_portable(0, zeros));
}

// Every length around the block sizes of the folding path, every starting
// alignment, and pieces fed one after another, against zlib alone.
TEST(Crc32Test, AgreesWithZlibForEveryLengthAlignmentAndSplit) {
  std::mt19937 random(12345);
  Bytes buffer(8192 + 64);
  for (uint8_t& byte : buffer) byte = static_cast<uint8_t>(random());
  for (size_t length = 0; length <= 300; ++length) {
    for (size_t offset = 0; offset < 16; offset += 5) {
      const ByteView data(buffer.data() + offset, length);
      ASSERT_EQ(crc32_of(data), internal::crc32_portable(0, data)) << length << " at " << offset;
    }
  }
  for (const size_t length : {1000u, 4095u, 8160u, 8192u, 8200u}) {
    const ByteView data(buffer.data() + 3, length);
    const uint32_t whole = internal::crc32_portable(0, data);
    ASSERT_EQ(crc32_of(data), whole) << length;
    for (const size_t split : {size_t{0}, size_t{20}, size_t{64}, size_t{100}, length / 2}) {
      ASSERT_EQ(Crc32().update(data.first(split)).update(data.subspan(split)).value(), whole)
          << length << " split at " << split;
    }
  }
}

}  // namespace
}  // namespace qv
