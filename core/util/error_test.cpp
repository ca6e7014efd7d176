/*
 * Checks four things: each CoreError factory's message is exactly its template with the given
 * values; kinds keep their fixed numbering; wrapping an IoError keeps its category and errno; and
 * magic bytes come back in the order given. The message cases use boundary values such as zero,
 * the largest uint16_t and uint64_t, and all-ones checksums to exercise padding and width.
 */
#include "core/util/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// One factory result paired with the exact text message() must return.
struct MessageCase {
  CoreError error;
  const char* message;
};

TEST(CoreErrorTest, MessagesFillTheTemplatesAndAddNothing) {
  // Two checksum cases pin hex32's zero padding ("0x000000ff") and its full width ("0xffffffff");
  // the errno cases expect the system's own message text followed by "(os error N)".
  const MessageCase cases[] = {
      {CoreError::invalid_magic({0, 0, 0, 0}), "invalid magic bytes: got [0, 0, 0, 0]"},
      {CoreError::invalid_magic({1, 2, 3, 4}), "invalid magic bytes: got [1, 2, 3, 4]"},
      {CoreError::unsupported_format_version(65535), "unsupported format version: 65535"},
      {CoreError::invalid_page_type(5), "invalid page type tag: 5"},
      {CoreError::invalid_page_size(8192, 100), "invalid page size: expected 8192 bytes, got 100"},
      {CoreError::buffer_too_small(28, 3), "buffer too small: need at least 28 bytes, got 3"},
      {CoreError::checksum_mismatch(7, 255, 4096),
       "checksum mismatch on page 7: expected 0x000000ff, got 0x00001000"},
      {CoreError::checksum_mismatch(0, 0, 0xffffffffu),
       "checksum mismatch on page 0: expected 0x00000000, got 0xffffffff"},
      {CoreError::wal_invalid_op_code(0), "WAL invalid op code: 0"},
      {CoreError::wal_invalid_magic({81, 86, 87, 0}), "WAL invalid magic: got [81, 86, 87, 0]"},
      {CoreError::wal_truncated(), "WAL record is truncated"},
      {CoreError::wal_checksum_mismatch(1, 0xabcdef12u),
       "WAL checksum mismatch: expected 0x00000001, got 0xabcdef12"},
      {CoreError::wal_unknown_tx(18446744073709551615ull),
       "WAL operation on unknown tx_id 18446744073709551615"},
      {CoreError::key_derivation(), "key derivation failed"},
      {CoreError::ciphertext_too_short(28, 27),
       "ciphertext is too short: need at least 28 bytes, got 27"},
      {CoreError::decryption_failed(), "decryption failed: authentication tag mismatch"},
      {CoreError::payload_too_large(9000, 7972), "record payload too large: 9000 bytes, max 7972"},
      {CoreError::collection_name_too_long(65, 64), "collection name too long: 65 bytes, max 64"},
      {CoreError::unknown_collection("notes"), "unknown collection: notes"},
      {CoreError::record_not_found(0), "record not found: id 0"},
      {CoreError::meta_invalid("expected Meta page, got Data"),
       "meta page is invalid: expected Meta page, got Data"},
      {CoreError::schema_version_mismatch(2, 1),
       "schema version mismatch: db is v2, code expects v1"},
      {CoreError::serialization("record id mismatch: expected 5, found 6"),
       "serialization error: record id mismatch: expected 5, found 6"},
      {CoreError::export_format("x"), "export format error: x"},
      {CoreError::import_format("missing field `format` at line 1 column 2"),
       "import format error: missing field `format` at line 1 column 2"},
      {CoreError::io(IoError::engine(IoCategory::InvalidInput, "page offset overflow")),
       "I/O error: page offset overflow"},
      {CoreError::io(IoError::from_errno(11)),
       "I/O error: Resource temporarily unavailable (os error 11)"},
  };
  // EXPECT_EQ rather than ASSERT_EQ, so every mismatching case is reported in one run.
  for (const auto& [error, message] : cases) {
    EXPECT_EQ(error.message(), message);
  }
}

// Samples the first, a middle and the last kind, so inserting or reordering enumerators shows up
// here.
TEST(CoreErrorTest, KindsAreNumberedInTheirFixedOrder) {
  EXPECT_EQ(static_cast<int>(CoreError::invalid_magic({}).kind()), 0);
  EXPECT_EQ(static_cast<int>(CoreError::record_not_found(1).kind()), 17);
  EXPECT_EQ(static_cast<int>(CoreError::io(IoError::from_errno(2)).kind()), 23);
}

// Wraps an errno-based error the way a file layer adds context. It then checks that the errno
// survives and that the CoreError message is just the wrapped text behind "I/O error: ".
TEST(CoreErrorTest, WrappedIoErrorKeepsItsCategoryAndCode) {
  const IoError os = IoError::from_errno(2);
  EXPECT_EQ(os.text, "No such file or directory (os error 2)");
  const IoError wrapped = os.wrapped("failed to open main file /x: " + os.text);
  EXPECT_EQ(wrapped.category, IoCategory::Os);
  EXPECT_EQ(wrapped.os_code, 2);
  EXPECT_EQ(CoreError::io(wrapped).message(),
            "I/O error: failed to open main file /x: No such file or directory (os error 2)");
}

// Round-trips through pack_magic and magic(): the bytes must return in the order given, not
// reversed by the packing.
TEST(CoreErrorTest, MagicValuesComeBackInFileOrder) {
  const CoreError error = CoreError::invalid_magic({0x51, 0x56, 0x50, 0x47});
  EXPECT_EQ(error.magic(), (CoreError::Magic{0x51, 0x56, 0x50, 0x47}));
}

}  // namespace
}  // namespace qv
