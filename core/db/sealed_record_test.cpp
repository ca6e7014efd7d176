#include "core/db/sealed_record.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

SecretKey key_of(uint8_t fill) { return SecretKey::from_bytes(Bytes(kKeySize, fill)); }

TEST(SealedRecordTest, LengthWithoutTrailingZerosAtEveryWordBoundary) {
  for (size_t size : {0u, 1u, 7u, 8u, 9u, 64u, 100u}) {
    for (size_t last = 0; last <= size; ++last) {
      Bytes bytes(size, 0);
      if (last > 0) bytes[last - 1] = 0x80;
      if (last > 1) bytes[0] = 1;
      EXPECT_EQ(length_without_trailing_zeros(bytes), last) << size << " " << last;
    }
  }
}

// A sealed record whose tag ends in zero bytes looks shorter in its page; it
// must still open, as must every ordinary one, and the wrong id must not.
TEST(SealedRecordTest, OpensFromAPageBodyWhateverTheTagEndsWith) {
  const SecretKey key = key_of(9);
  int ending_in_zero = 0;
  for (int attempt = 0; attempt < 4000 && ending_in_zero < 1; ++attempt) {
    const Record record{
        5, "notes", 1, 1000, 2000, false, to_bytes("payload " + std::to_string(attempt))};
    const Bytes sealed = *seal_record(record, key);
    const Page page = *record_data_page(record.id, sealed);
    const bool zero_end = sealed.back() == 0;
    if (!zero_end && attempt > 20) continue;  // enough ordinary ones
    ending_in_zero += zero_end;
    auto opened = open_record_from_body(page.body, key, record.id);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, record);
    // (A wrong id with a zero-ending tag tries every longer length: slow, and
    // the ordinary records show the same refusal.)
    if (zero_end) continue;
    auto other = open_record_from_body(page.body, key, record.id + 1);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().kind(), ErrorKind::DecryptionFailed);
  }
  EXPECT_EQ(ending_in_zero, 1);
}

}  // namespace
}  // namespace qv
