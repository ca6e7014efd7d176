/*
 * Tests the meta page codec and the next_id bound. The tests pin the body offsets by reading each
 * field back with load_le, and round-trip a sample through a full page image. They show that
 * next_id and the costs pass decode unchecked. Table-driven cases of damaged pages and of next_id
 * values check both the ErrorKind and the exact message. Some damage cases spoil two fields at
 * once, which fixes the order of decode's checks.
 */
#include "core/storage/meta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace qv {
namespace {

// Every field at a value no other field holds, so that a field written at
// the wrong offset or read from the wrong one shows.
DbMeta sample_meta() {
  DbMeta meta;
  meta.next_id = 0x0102030405060708;
  // The salt bytes rise one by one from 0xA0, so copying from an offset even one byte off changes
  // the compared salt.
  for (size_t i = 0; i < meta.salt.size(); ++i) meta.salt[i] = static_cast<uint8_t>(0xA0 + i);
  meta.m_cost = 0x11121314;
  meta.t_cost = 0x21222324;
  meta.p_cost = 0x31323334;
  return meta;
}

TEST(MetaPageTest, EncodeWritesTheBodyLayout) {
  const DbMeta meta = sample_meta();
  const Page page = encode_meta_page(meta);
  EXPECT_EQ(page.page_type, PageType::Meta);
  EXPECT_EQ(page.page_id, 0u);
  EXPECT_EQ(page.format_version, 1);
  EXPECT_EQ(page.flags, 0);
  ASSERT_EQ(page.body.size(), BODY_SIZE);

  const uint8_t* body = page.body.data();
  EXPECT_EQ(as_text(ByteView(page.body).first(4)), "QVMT");
  EXPECT_EQ(load_le<uint32_t>(body + 4), 1u);
  EXPECT_EQ(load_le<uint32_t>(body + 8), 1u);
  EXPECT_EQ(load_le<uint64_t>(body + 12), meta.next_id);
  EXPECT_EQ(Bytes(body + 20, body + 52), Bytes(meta.salt.begin(), meta.salt.end()));
  EXPECT_EQ(load_le<uint32_t>(body + 52), meta.m_cost);
  EXPECT_EQ(load_le<uint32_t>(body + 56), meta.t_cost);
  EXPECT_EQ(load_le<uint32_t>(body + 60), meta.p_cost);
  // Everything after p_cost, BODY_SIZE - 64 bytes, must be zero.
  EXPECT_EQ(Bytes(body + 64, body + BODY_SIZE), Bytes(BODY_SIZE - 64, 0));
}

TEST(MetaPageTest, DecodeGivesBackWhatWasEncodedThroughThePageImage) {
  const DbMeta meta = sample_meta();
  Page page = encode_meta_page(meta);
  page.write_seq = 99;  // stamped by the transaction; not part of the meta record
  // Encoding and then decoding passes the page through its whole byte image, header fields
  // included.
  const auto read = Page::decode(page.encode());
  ASSERT_TRUE(read.ok()) << read.error().message();
  const auto decoded = decode_meta_page(*read);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, meta);
}

TEST(MetaPageTest, NextIdAndCostsAreTakenAsStored) {
  // Bounding them is the open's business (check_next_id, kdf_cost_refusal).
  DbMeta meta;
  meta.next_id = 0;
  meta.m_cost = UINT32_MAX;
  meta.t_cost = 0;
  meta.p_cost = UINT32_MAX;
  const auto decoded = decode_meta_page(encode_meta_page(meta));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, meta);
}

TEST(MetaPageTest, EachDamagedFieldIsRefused) {
  const struct {
    const char* name;
    std::function<void(Page&)> damage;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"page type", [](Page& page) { page.page_type = PageType::Data; }, ErrorKind::MetaInvalid,
       "meta page is invalid: expected Meta page, got Data"},
      {"page id", [](Page& page) { page.page_id = 5; }, ErrorKind::MetaInvalid,
       "meta page is invalid: expected page id 0, got 5"},
      {"magic", [](Page& page) { page.body[3] = 'X'; }, ErrorKind::MetaInvalid,
       "meta page is invalid: bad magic: got [81, 86, 77, 88]"},
      {"zero magic", [](Page& page) { std::fill_n(page.body.begin(), 4, 0); },
       ErrorKind::MetaInvalid, "meta page is invalid: bad magic: got [0, 0, 0, 0]"},
      {"format version", [](Page& page) { store_le<uint32_t>(page.body.data() + 4, 2); },
       ErrorKind::MetaInvalid, "meta page is invalid: unsupported meta format version 2"},
      {"schema version", [](Page& page) { store_le<uint32_t>(page.body.data() + 8, 0); },
       ErrorKind::SchemaVersionMismatch, "schema version mismatch: db is v0, code expects v1"},
      // The checks run in the order above: the first damaged field is named.
      {"type before id",
       [](Page& page) {
         page.page_type = PageType::Free;
         page.page_id = 1;
       },
       ErrorKind::MetaInvalid, "meta page is invalid: expected Meta page, got Free"},
      {"id before magic",
       [](Page& page) {
         page.page_id = 1;
         page.body[0] = 0;
       },
       ErrorKind::MetaInvalid, "meta page is invalid: expected page id 0, got 1"},
      {"magic before versions",
       [](Page& page) {
         // Only the first magic byte is zeroed, so the other three stored bytes still appear in
         // the message.
         page.body[0] = 0;
         store_le<uint32_t>(page.body.data() + 4, 7);
         store_le<uint32_t>(page.body.data() + 8, 7);
       },
       ErrorKind::MetaInvalid, "meta page is invalid: bad magic: got [0, 86, 77, 84]"},
      {"format before schema",
       [](Page& page) {
         store_le<uint32_t>(page.body.data() + 4, 7);
         store_le<uint32_t>(page.body.data() + 8, 7);
       },
       ErrorKind::MetaInvalid, "meta page is invalid: unsupported meta format version 7"},
  };
  // Each case starts from a fresh valid page, so only its own damage applies.
  for (const auto& c : cases) {
    Page page = encode_meta_page(sample_meta());
    c.damage(page);
    const auto decoded = decode_meta_page(page);
    ASSERT_FALSE(decoded.ok()) << c.name;
    EXPECT_EQ(decoded.error().kind(), c.kind) << c.name;
    EXPECT_EQ(decoded.error().message(), c.message) << c.name;
  }
}

TEST(MetaPageTest, NextIdMustLieWithinOneToOnePastTheLargestRecordId) {
  // check_next_id accepts exactly when next_id - 1 <= 1000, that is, next_id from 1 through 1001.
  constexpr uint64_t kLargest = 1000;
  const struct {
    uint64_t next_id;
    const char* refusal;  // nullptr: accepted
  } cases[] = {
      {0, "meta page is invalid: next_id is 0"},
      {1, nullptr},
      {kLargest + 1, nullptr},
      {kLargest + 2, "meta page is invalid: next_id 1002 is beyond the largest record id 1000"},
      {UINT64_MAX,
       "meta page is invalid: next_id 18446744073709551615 is beyond the largest record id 1000"},
  };
  for (const auto& c : cases) {
    DbMeta meta;
    meta.next_id = c.next_id;
    const Result<void> checked = check_next_id(meta, kLargest);
    if (c.refusal == nullptr) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is not
      // reached on success.
      EXPECT_TRUE(checked.ok()) << c.next_id << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked.ok()) << c.next_id;
      EXPECT_EQ(checked.error().kind(), ErrorKind::MetaInvalid);
      EXPECT_EQ(checked.error().message(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace qv
