/*
 * Tests the snapshot text both ways: the exact bytes and lengths snapshot_text writes, a round
 * trip through parse_snapshot, the inputs that make it skip a snapshot, and the members it reads
 * leniently. Every comparison relies on VersionEntry's defaulted equality.
 */
#include "core/db/snapshot.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

constexpr int64_t kThirteenDigits = 1700000000000;

TEST(SnapshotText, MembersInKeyOrderWithoutBlanks) {
  EXPECT_EQ(snapshot_text(kThirteenDigits, "notes", as_bytes("hi"), 12, 3),
            "{\"created_at\":1700000000000,\"original_collection\":\"notes\",\"payload\":\"aGk=\","
            "\"record_id\":12,\"version\":3}");
  EXPECT_EQ(snapshot_text(-1, "a\"\\\n\x01/\xC3\xA9", {}, 18446744073709551615u, 4294967295u),
            "{\"created_at\":-1,\"original_collection\":\"a\\\"\\\\\\n\\u0001/"
            "\xC3\xA9\",\"payload\":\"\","
            "\"record_id\":18446744073709551615,\"version\":4294967295}");
}

TEST(SnapshotText, LengthsAtTheLimit) {
  // The 97 bytes: 26 for created_at, 29 for the collection, 12, 13 and 11 for payload, record_id
  // and version, four commas and two braces.
  EXPECT_EQ(snapshot_text(kThirteenDigits, "notes", {}, 1, 1).size(), 97u);
  // 5904 bytes take 7872 Base64 characters; one more byte takes four more.
  EXPECT_EQ(snapshot_text(kThirteenDigits, "notes", Bytes(5904, 'x'), 1, 1).size(), 7969u);
  // 5905 bytes need 1969 groups of four characters, so 97 + 7876 = 7973, one past the limit.
  EXPECT_EQ(snapshot_text(kThirteenDigits, "notes", Bytes(5905, 'x'), 1, 1).size(), 7973u);
  EXPECT_LE(7969u, kMaxSnapshotText);
  EXPECT_GT(7973u, kMaxSnapshotText);
}

TEST(ParseSnapshot, ReadsWhatSnapshotTextWrites) {
  const Bytes not_utf8{0xFF, 0xFE, 0x00, 0xC3};
  // 9007199254740993 is 2^53 + 1, which no double holds exactly, so the equality below needs
  // record_id read as an integer; the non-UTF-8 payload comes back through Base64 unchanged.
  const std::string text = snapshot_text(kThirteenDigits, "notes", not_utf8, 9007199254740993u, 7);
  const auto entry = parse_snapshot(as_bytes(text));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(*entry, (VersionEntry{9007199254740993u, 7, kThirteenDigits, "notes", not_utf8}));
}

TEST(ParseSnapshot, SkipsWhatItCannotRead) {
  // Each case breaks one skip rule: not exactly one JSON document, not an object, a required
  // member missing, record_id or version negative, out of range or not a plain integer, or payload
  // not a string of canonical Base64.
  const std::string cases[] = {
      "not json",
      "{\"record_id\":1,\"version\":1,\"payload\":\"\"",  // cut short
      "{\"record_id\":1,\"version\":1,\"payload\":\"\"} x",
      "[1,1,\"\"]",
      "\"text\"",
      "null",
      "{\"version\":1,\"payload\":\"aGk=\"}",
      "{\"record_id\":1,\"payload\":\"aGk=\"}",
      "{\"record_id\":1,\"version\":1}",
      "{\"record_id\":-1,\"version\":1,\"payload\":\"aGk=\"}",
      "{\"record_id\":1.0,\"version\":1,\"payload\":\"aGk=\"}",
      "{\"record_id\":1e0,\"version\":1,\"payload\":\"aGk=\"}",
      "{\"record_id\":\"1\",\"version\":1,\"payload\":\"aGk=\"}",
      "{\"record_id\":18446744073709551616,\"version\":1,\"payload\":\"aGk=\"}",
      "{\"record_id\":1,\"version\":null,\"payload\":\"aGk=\"}",
      "{\"record_id\":1,\"version\":-1,\"payload\":\"aGk=\"}",
      "{\"record_id\":1,\"version\":1,\"payload\":5}",
      "{\"record_id\":1,\"version\":1,\"payload\":\"aGk\"}",      // no padding
      "{\"record_id\":1,\"version\":1,\"payload\":\"aGl=\"}",     // stray bits
      "{\"record_id\":1,\"version\":1,\"payload\":\"aGk=\\n\"}",  // line break
      "{\"record_id\":1,\"version\":1,\"payload\":\"aG k=\"}",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(parse_snapshot(as_bytes(text)), std::nullopt) << text;
  }
  // Invalid UTF-8 is refused even between a pair of braces.
  const Bytes not_utf8{'{', 0xFF, '}'};
  EXPECT_EQ(parse_snapshot(not_utf8), std::nullopt);
}

TEST(ParseSnapshot, LenientMembers) {
  // 4294967297 is 2^32 + 1, so version keeps 1; created_at given as a string, 1.5, 1e3 or 2^63
  // (one past the int64 maximum) reads as 0; member order does not matter and unknown members of
  // any shape are ignored.
  const struct {
    std::string text;
    VersionEntry entry;
  } cases[] = {
      {"{\"record_id\":2,\"version\":4294967297,\"payload\":\"aGk=\"}",
       {2, 1, 0, "", to_bytes("hi")}},
      {"{\"payload\":\"\",\"version\":0,\"record_id\":0,\"created_at\":\"5\",\"original_"
       "collection\":7}",
       {0, 0, 0, "", {}}},
      {"{\"record_id\":2,\"version\":3,\"payload\":\"\",\"created_at\":1.5}", {2, 3, 0, "", {}}},
      {"{\"record_id\":2,\"version\":3,\"payload\":\"\",\"created_at\":1e3}", {2, 3, 0, "", {}}},
      {"{\"record_id\":2,\"version\":3,\"payload\":\"\",\"created_at\":9223372036854775808}",
       {2, 3, 0, "", {}}},
      {"{\"record_id\":2,\"version\":3,\"payload\":\"\",\"created_at\":-7,\"original_collection\":"
       "\"x\","
       "\"other\":[{}]}",
       {2, 3, -7, "x", {}}},
      {"{\"record_id\":2,\"version\":3,\"payload\":\"\",\"original_collection\":null}",
       {2, 3, 0, "", {}}},
      // Repeated keys: the first of them counts.
      {"{\"record_id\":2,\"record_id\":\"x\",\"version\":3,\"version\":4,\"payload\":\"\","
       "\"payload\":5}",
       {2, 3, 0, "", {}}},
  };
  for (const auto& c : cases) {
    const auto entry = parse_snapshot(as_bytes(c.text));
    ASSERT_TRUE(entry.has_value()) << c.text;
    EXPECT_EQ(*entry, c.entry) << c.text;
  }
}

}  // namespace
}  // namespace qv
