/*
 * Checks the page layout byte by byte. The tests cover make's defaults, encode's offsets, round
 * trips for all five type tags, flags passing through untouched, and the type names. Damaged
 * images confirm which decode check fires first and where CRC coverage begins. A wrong body length
 * must stop the process.
 */
#include "core/storage/page.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/util/crc32.h"

namespace qv {
namespace {

Page sample_page() {
  Page page = Page::make(7, PageType::Data);
  page.write_seq = 42;
  // The bytes wrap modulo 256 and vary along the body, so a shifted or truncated body cannot
  // compare equal. For example, i=0 gives 1, i=1 gives 32, and i=9 gives 280 mod 256 = 24.
  for (size_t i = 0; i < BODY_SIZE; ++i) page.body[i] = static_cast<uint8_t>(i * 31 + 1);
  return page;
}

TEST(PageTest, MakeGivesAZeroBodyAndTheDefaults) {
  const Page page = Page::make(3, PageType::Meta);
  EXPECT_EQ(page.body, Bytes(BODY_SIZE, 0));
  EXPECT_EQ(page.page_id, 3u);
  EXPECT_EQ(page.write_seq, 0u);
  EXPECT_EQ(page.format_version, 1);
  EXPECT_EQ(page.flags, 0);
  EXPECT_EQ(page.page_type, PageType::Meta);
}

TEST(PageTest, EncodeWritesTheHeaderLayout) {
  Page page = sample_page();
  page.flags = 9;
  const Bytes image = page.encode();
  ASSERT_EQ(image.size(), PAGE_SIZE);
  EXPECT_EQ(as_text(ByteView(image).first(4)), "QVPG");
  EXPECT_EQ(load_le<uint16_t>(&image[4]), 1);
  EXPECT_EQ(image[6], 1);
  EXPECT_EQ(image[7], 9);
  EXPECT_EQ(load_le<uint64_t>(&image[8]), 7u);
  EXPECT_EQ(load_le<uint64_t>(&image[16]), 42u);
  // The coverage runs from byte 32 to the end, 8160 bytes, matching the layout comment.
  EXPECT_EQ(load_le<uint32_t>(&image[24]), crc32_of(ByteView(image).subspan(32)));
  EXPECT_EQ(Bytes(image.begin() + 28, image.begin() + 128), Bytes(100, 0));
  EXPECT_EQ(Bytes(image.begin() + 128, image.end()), page.body);
}

TEST(PageTest, RoundTripKeepsEveryFieldAndEveryType) {
  for (uint8_t tag = 0; tag < 5; ++tag) {
    Page page = sample_page();
    page.page_type = static_cast<PageType>(tag);
    // encode() returns a temporary, so this calls the Bytes&& overload that reuses the buffer; the
    // damage cases below pass an lvalue and use the ByteView one.
    const auto decoded = Page::decode(page.encode());
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(decoded->body, page.body);
    EXPECT_EQ(decoded->page_id, 7u);
    EXPECT_EQ(decoded->write_seq, 42u);
    EXPECT_EQ(decoded->format_version, 1);
    EXPECT_EQ(decoded->page_type, page.page_type);
  }
}

TEST(PageTest, FlagsOf255AreKeptThroughDecodeAndEncode) {
  Page page = sample_page();
  page.flags = 255;
  const auto decoded = Page::decode(page.encode());
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->flags, 255);
  // Byte 7 is read back but never validated, so any flags value survives decode and a second
  // encode.
  EXPECT_EQ(decoded->encode()[7], 255);
}

TEST(PageTest, TypeNames) {
  EXPECT_STREQ(page_type_name(PageType::Free), "Free");
  EXPECT_STREQ(page_type_name(PageType::Data), "Data");
  EXPECT_STREQ(page_type_name(PageType::Index), "Index");
  EXPECT_STREQ(page_type_name(PageType::Overflow), "Overflow");
  EXPECT_STREQ(page_type_name(PageType::Meta), "Meta");
}

// Each case damages a good image; the first failing check in the decode order
// names the error, so cases with several faults show which check comes first.
struct DecodeCase {
  const char* name;
  std::function<void(Bytes&)> damage;
  ErrorKind kind;
  std::string message;
};

TEST(PageTest, DecodeChecksInOrderAndStopsAtTheFirstFailure) {
  const Bytes good = sample_page().encode();
  const uint32_t good_crc = load_le<uint32_t>(&good[24]);
  // This flips the stored CRC byte at 24, outside coverage, so stored and computed differ while
  // every covered byte is intact.
  auto bad_crc = [](Bytes& image) { image[24] ^= 0xff; };
  const DecodeCase cases[] = {
      {"one byte short", [](Bytes& image) { image.pop_back(); }, ErrorKind::InvalidPageSize,
       "invalid page size: expected 8192 bytes, got 8191"},
      {"one byte long", [](Bytes& image) { image.push_back(0); }, ErrorKind::InvalidPageSize,
       "invalid page size: expected 8192 bytes, got 8193"},
      {"empty", [](Bytes& image) { image.clear(); }, ErrorKind::InvalidPageSize,
       "invalid page size: expected 8192 bytes, got 0"},
      {"bad magic, version and crc",
       [&](Bytes& image) {
         // The magic check comes first, so it wins even though the version and CRC are also wrong.
         image[0] = 'X';
         image[4] = 2;
         bad_crc(image);
       },
       ErrorKind::InvalidMagic, "invalid magic bytes: got [88, 86, 80, 71]"},
      {"bad version and crc",
       [&](Bytes& image) {
         // A bad tag and a bad CRC come too, yet the version check reports before either.
         image[4] = 2;
         image[6] = 9;
         bad_crc(image);
       },
       ErrorKind::UnsupportedFormatVersion, "unsupported format version: 2"},
      {"version 0", [](Bytes& image) { image[4] = 0; }, ErrorKind::UnsupportedFormatVersion,
       "unsupported format version: 0"},
      {"tag 5 and bad crc",
       [&](Bytes& image) {
         // 5 is the first tag past Meta, the smallest value that fails.
         image[6] = 5;
         bad_crc(image);
       },
       ErrorKind::InvalidPageType, "invalid page type tag: 5"},
      {"tag 255", [](Bytes& image) { image[6] = 255; }, ErrorKind::InvalidPageType,
       "invalid page type tag: 255"},
      {"body byte", [](Bytes& image) { image[5000] ^= 1; }, ErrorKind::ChecksumMismatch, ""},
      {"last body byte", [](Bytes& image) { image[8191] ^= 0x80; }, ErrorKind::ChecksumMismatch,
       ""},
      {"covered header zero byte", [](Bytes& image) { image[32] = 1; }, ErrorKind::ChecksumMismatch,
       ""},
      {"header zero byte 127", [](Bytes& image) { image[127] = 1; }, ErrorKind::ChecksumMismatch,
       ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case damages a fresh copy, so no case's damage leaks into the next.
    Bytes image = good;
    test.damage(image);
    // An lvalue goes through the ByteView overload, which is why images of 8191, 8193 or 0 bytes
    // can be passed without a resize.
    const auto decoded = Page::decode(image);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().kind(), test.kind);
    // Checksum cases leave the message empty, so only their kind and the three numbers below are
    // compared.
    if (!test.message.empty()) {
      EXPECT_EQ(decoded.error().message(), test.message);
    }
    if (test.kind == ErrorKind::ChecksumMismatch) {
      // The damage in these cases leaves page_id 7 and the stored CRC alone, while the third
      // number is recomputed over the damaged bytes.
      EXPECT_EQ(decoded.error().first(), 7u);
      EXPECT_EQ(decoded.error().second(), good_crc);
      EXPECT_EQ(decoded.error().third(), crc32_of(ByteView(image).subspan(32)));
    }
  }
}

TEST(PageTest, ChecksumMismatchNamesThePageIdFromTheHeader) {
  Bytes image = sample_page().encode();
  // page_id is outside the CRC, so this change alone still decodes; the body flip at 200 forces
  // the mismatch, which then reports 99.
  store_le<uint64_t>(&image[8], 99);
  image[200] ^= 1;
  const auto decoded = Page::decode(image);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().first(), 99u);
}

TEST(PageTest, FieldsOutsideTheCrcCanChangeAndAreReported) {
  Bytes image = sample_page().encode();
  store_le<uint64_t>(&image[8], 123456);      // page_id
  store_le<uint64_t>(&image[16], 987654321);  // write_seq
  image[28] = 0xaa;                           // bytes 28..31 are neither covered nor examined
  image[31] = 0x55;
  const auto decoded = Page::decode(image);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->page_id, 123456u);
  EXPECT_EQ(decoded->write_seq, 987654321u);
}

TEST(PageDeathTest, EncodingABodyOfAnotherSizeStops) {
  Page page = Page::make(1, PageType::Data);
  page.body.resize(BODY_SIZE - 1);
  // EXPECT_DEATH matches the text against the child's stderr, which encode writes before abort.
  EXPECT_DEATH((void)page.encode(), "page body must be BODY_SIZE");
}

}  // namespace
}  // namespace qv
