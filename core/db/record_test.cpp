/*
 * Checks the record encoding byte for byte, checks the round trip, and checks that each malformed
 * input fails with a Serialization error.
 */
#include "core/db/record.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

Record sample() { return Record{7, "notes", 3, 1'700'000'000'000, -1000, true, to_bytes("hi")}; }

TEST(RecordEncodingTest, LayoutIsFixedFieldsAroundCollectionAndPayload) {
  const Bytes bytes = *record_to_bytes(sample());
  // The sample has a 5-byte collection and a 2-byte payload: 45 + 5 + 2 = 52.
  ASSERT_EQ(bytes.size(), kRecordFixedSize + 5 + 2);
  EXPECT_EQ(load_le<uint64_t>(&bytes[0]), 7u);
  EXPECT_EQ(load_le<uint64_t>(&bytes[8]), 5u);
  EXPECT_EQ(as_text(ByteView(bytes).subspan(16, 5)), "notes");
  // With L = 5, every field after the collection moves up by five: version at 16 + 5 = 21,
  // created_at 25, updated_at 33, deleted 41, P at 42 and payload at 50.
  EXPECT_EQ(load_le<uint32_t>(&bytes[21]), 3u);
  EXPECT_EQ(load_le<int64_t>(&bytes[25]), 1'700'000'000'000);
  EXPECT_EQ(load_le<int64_t>(&bytes[33]), -1000);
  EXPECT_EQ(bytes[41], 1);
  EXPECT_EQ(load_le<uint64_t>(&bytes[42]), 2u);
  EXPECT_EQ(as_text(ByteView(bytes).subspan(50)), "hi");
}

TEST(RecordEncodingTest, RoundTripsAndIgnoresBytesAfterThePayload) {
  Bytes bytes = *record_to_bytes(sample());
  bytes.push_back(0);
  bytes.push_back(0);
  EXPECT_EQ(*record_from_bytes(bytes), sample());
  EXPECT_EQ(*record_from_bytes(*record_to_bytes(Record{})), Record{});
}

TEST(RecordEncodingTest, BadEncodingsFailWithSerialization) {
  const Bytes good = *record_to_bytes(sample());
  Bytes cut(good.begin(), good.end() - 1);
  Bytes bad_flag = good;
  bad_flag[41] = 2;
  Bytes bad_utf8 = good;
  // 0xFF never appears in UTF-8, so changing the first collection byte breaks validation without
  // touching any length.
  bad_utf8[16] = 0xFF;
  Bytes huge_length = good;
  // A collection length of 2^64 - 1 must be refused by take rather than wrap the bounds check.
  store_le<uint64_t>(&huge_length[8], ~uint64_t{0});
  for (const Bytes& bytes : {cut, bad_flag, bad_utf8, huge_length, Bytes{}}) {
    const auto result = record_from_bytes(bytes);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), ErrorKind::Serialization);
  }
}

}  // namespace
}  // namespace qv
